"""Fakes and NumPy references shared by the training and metrics tests.

The engine, the batch-size rules and the block-slot map are replaced here by
small stand-ins so that the driver, the prefetch producer and the replays can
be checked on their own; the end-to-end test uses the real ones.
"""
import math
import threading
import time

import numpy as np

import dazuze.encoder.compressor as comp

PREFETCH = "zolv-native-batch-prefetch"


class FakeEngine:
    """Records what the driver hands to the engine; loss and forward are pluggable."""

    def __init__(self, device="cpu", output_dim=1, storage_limit_bytes=0, loss=None, forward=None,
                 record_batches=True):
        self.device = device
        self.output_dim = output_dim
        self.storage_limit_bytes = storage_limit_bytes
        self.loss = loss if loss is not None else (lambda step: 1.0)
        self._forward = forward
        self.record_batches = record_batches
        self.loss_weights = []
        self.batches = []
        self.lrs = []
        self.forward_calls = []
        self.thread_names = set()

    def set_loss_weights(self, weights):
        self.loss_weights.append(weights)

    def train_step(self, coords, targets, lr):
        step = len(self.lrs)
        self.lrs.append(lr)
        if self.record_batches:
            self.batches.append((coords, targets))
        if step == 0:
            self.thread_names = {(t.name, t.daemon) for t in threading.enumerate()}
        return self.loss(step)

    def forward(self, coords):
        self.forward_calls.append(np.array(coords))
        if self._forward is not None:
            return self._forward(coords)
        return np.zeros((len(coords), self.output_dim), dtype=np.float32)


class FakeBar:
    """Stands in for tqdm and records its use."""

    instances = []

    def __init__(self, **kwargs):
        self.kwargs = kwargs
        self.updates = 0
        self.postfixes = []
        self.closed = 0
        FakeBar.instances.append(self)

    def update(self, n):
        self.updates += n

    def set_postfix(self, **kwargs):
        self.postfixes.append(list(kwargs.items()))

    def close(self):
        self.closed += 1


def make_compressor(T=3, H=4, W=5, C=1, mask=None, engine=None, seed=0, values=None):
    """A compressor with a prepared 1 x 1 block layout set directly on the object."""
    rng = np.random.default_rng(seed)
    z = comp.ZOLVCompressor(train_mode="native_cpu")
    rows = T * H * W
    z.cpu_values = values if values is not None else rng.random((rows, C), dtype=np.float32)
    z.cpu_mask = np.ones(rows, dtype=bool) if mask is None else np.asarray(mask, dtype=bool)
    z.xyz_cache = rng.random((H * W, 2), dtype=np.float32)
    z.time_lut = (np.arange(T, dtype=np.float32) + 0.5) / T
    z.meta_info.update({
        "n_bands": C, "height": H, "width": W, "timestamps": [f"t{i}" for i in range(T)],
        "data_range": [[0.0, 2.0] for _ in range(C)], "use_log": False,
        "original_shape": [T, H, W, C], "block_size": [1, 1],
    })
    z.config = {"block_size": [1, 1]}
    z._native_pixel_mask = z.cpu_mask.copy()
    z.model = engine if engine is not None else FakeEngine(output_dim=C)
    return z


def patch_policies(monkeypatch):
    """Batch-size rules that keep the request."""
    monkeypatch.setattr(comp, "_native_training_batch_size", lambda model, requested: (requested, None))
    monkeypatch.setattr(comp, "_native_workload_batch_size",
                        lambda batch_size, sample_count, epochs, min_steps=2005: (int(batch_size), None))


def reference_block_slot_info(self, frame_indices, block_spatial_indices):
    """The block-slot map: slot validity inside the image and in the pixel mask."""
    bh, bw = (int(v) for v in self.config.get("block_size", [1, 1]))
    H, W = int(self.meta_info["original_shape"][1]), int(self.meta_info["original_shape"][2])
    gw = int(self.meta_info["width"])
    f = np.asarray(frame_indices, dtype=np.int64)[:, None]
    c = np.asarray(block_spatial_indices, dtype=np.int64)[:, None]
    s = np.arange(bh * bw, dtype=np.int64)[None, :]
    row = (c // gw) * bh + s // bw
    col = (c % gw) * bw + s % bw
    pix = (f * H + row) * W + col
    valid = (row < H) & (col < W)
    mask = getattr(self, "_native_pixel_mask", None)
    if mask is not None:
        m = np.asarray(mask).reshape(-1)
        valid &= m[np.minimum(pix, m.size - 1)]
    return valid, pix


def reference_transform(self, pool):
    """Streaming pool transform without log: pad and pack into blocks."""
    bh, bw = (int(v) for v in self.config.get("block_size", [1, 1]))
    a = np.ascontiguousarray(pool, dtype=np.float32)
    if (bh, bw) == (1, 1):
        return a
    n, H, W, C = a.shape
    gh, gw = -(-H // bh), -(-W // bw)
    padded = np.zeros((n, gh * bh, gw * bw, C), dtype=np.float32)
    padded[:, :H, :W] = a
    out = padded.reshape(n, gh, bh, gw, bw, C).transpose(0, 1, 3, 2, 4, 5).reshape(n, gh, gw, bh * bw * C)
    return np.ascontiguousarray(out)


def reference_batches(values, valid_positions, xyz, tlut, spatial_size, B, S, total):
    """The producer's batch sequence without importance sampling, in NumPy."""
    rng = np.random.default_rng(42)
    N = len(valid_positions)
    offsets = np.arange(B, dtype=np.uint64)
    pass_index, stride, offset = -1, 1, 0
    for step in range(total):
        current = step // S
        if current != pass_index:
            pass_index = current
            if N <= 2:
                stride = 1
            else:
                stride = int(rng.integers(max(N // 4, 1), N))
                while math.gcd(stride, N) != 1:
                    stride += 1
            offset = int(rng.integers(0, N))
        local = step % S
        order = (np.uint64(offset) + (np.uint64(local) * np.uint64(B) + offsets) * np.uint64(stride)) % np.uint64(N)
        selected = valid_positions[order.astype(np.intp)]
        sel = selected.astype(np.uint64)
        frames = (sel // np.uint64(spatial_size)).astype(np.intp)
        cells = (sel % np.uint64(spatial_size)).astype(np.intp)
        coords = np.empty((B, 3), dtype=np.float32)
        coords[:, :2] = xyz[cells]
        coords[:, 2] = tlut[frames]
        yield coords, np.ascontiguousarray(values[selected.astype(np.intp)], dtype=np.float32)


def prefetch_threads():
    return [t for t in threading.enumerate() if t.name == PREFETCH and t.is_alive()]


def wait_no_prefetch(timeout=3.0):
    end = time.monotonic() + timeout
    while prefetch_threads() and time.monotonic() < end:
        time.sleep(0.02)
    return prefetch_threads()
