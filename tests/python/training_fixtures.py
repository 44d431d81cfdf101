"""State and NumPy references of the training and metrics tests.

A compressor with a prepared layout set directly on the object, batch-size rules
that keep the request, and the producer's batch sequence in NumPy, so that the
driver, the prefetch producer and the replays can be checked on their own with
the shared engine of testkit; the end-to-end test uses the real engine.
"""
import math
import threading
import time

import numpy as np

import dazuze.encoder.compressor as comp
from testkit import FakeEngine

PREFETCH = "zolv-native-batch-prefetch"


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
