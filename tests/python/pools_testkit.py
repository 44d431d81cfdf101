"""Test doubles for resident-pool and streaming training.

A recording engine (optionally learning a per-output bias, so its loss falls), a fake
streaming source, a recording progress bar and plain NumPy stand-ins for the
neighbouring services that the training drivers look up at call time.
"""
import math
import threading

import numpy as np

import dazuze.encoder.compressor as comp


# ---- neighbouring services -------------------------------------------------------

def format_mb(byte_count):
    return f"{int(byte_count) / 1048576:.0f} MB"


def floor_multiple(value, multiple):
    value, multiple = int(value), int(multiple)
    if value <= 0:
        return 1
    if multiple <= 1:
        return value
    return max((value // multiple) * multiple, min(value, multiple))


def training_batch_size(model, requested_batch_size):
    return int(requested_batch_size), None


def workload_batch_size(batch_size, sample_count, epochs, min_steps=2005):
    return int(batch_size), None


def transform_pool(self, pool):
    values = np.ascontiguousarray(pool, dtype=np.float32)
    bh, bw = (int(v) for v in self.config.get("block_size", [1, 1]))
    if (bh, bw) == (1, 1):
        return values
    n, H, W, C = values.shape
    h, w = math.ceil(H / bh), math.ceil(W / bw)
    padded = np.zeros((n, h * bh, w * bw, C), dtype=np.float32)
    padded[:, :H, :W, :] = values
    return np.ascontiguousarray(
        padded.reshape(n, h, bh, w, bw, C).transpose(0, 1, 3, 2, 4, 5)).reshape(n, h, w, bh * bw * C)


def importance_sampler(self, values, valid_positions, spatial_coords, time_values, spatial_size, batch_size,
                       alpha):
    pos = np.asarray(valid_positions).astype(np.uint64)
    frame = pos // np.uint64(spatial_size)
    cell = pos % np.uint64(spatial_size)
    coords = np.empty((pos.size, 3), dtype=np.float32)
    coords[:, :2] = spatial_coords[cell.astype(np.intp)]
    coords[:, 2] = time_values[frame.astype(np.intp)]
    pred = np.asarray(self.model.forward(coords), dtype=np.float32)
    err = np.mean((pred - values[pos.astype(np.intp)].astype(np.float32)) ** 2, axis=1, dtype=np.float32)
    weights = (np.power(np.maximum(err, 0), alpha) + 1e-8).astype(np.float32)
    if not np.isfinite(weights.min()) or not np.isfinite(weights.max()) or weights.max() <= 0:
        weights[:] = 1.0
    block = 1048576
    totals = []
    for b in range(0, weights.size, block):
        np.cumsum(weights[b:b + block], out=weights[b:b + block])
        totals.append(float(weights[min(b + block, weights.size) - 1]))
    block_totals = np.asarray(totals, dtype=np.float64)
    return weights, np.cumsum(block_totals), block_totals, block


def sample_hierarchical_cdf(rng, sampler, sample_count, valid_count):
    local_cdf, block_cdf, block_totals, block = sampler
    draws = rng.random(sample_count) * block_cdf[-1]
    blocks = np.searchsorted(block_cdf, draws, side="left")
    within = rng.random(sample_count) * block_totals[blocks]
    out = np.empty(sample_count, dtype=np.int64)
    k = 0
    for b in np.unique(blocks):
        d = np.sort(within[blocks == b].astype(np.float32))
        start = int(b) * block
        end = min(start + block, valid_count)
        out[k:k + d.size] = start + np.searchsorted(local_cdf[start:end], d, side="left")
        k += d.size
    np.minimum(out, valid_count - 1, out=out)
    return out


def patch_services(monkeypatch):
    monkeypatch.setattr(comp, "_format_mb", format_mb)
    monkeypatch.setattr(comp, "_floor_multiple", floor_multiple)
    monkeypatch.setattr(comp, "_native_training_batch_size", training_batch_size)
    monkeypatch.setattr(comp, "_native_workload_batch_size", workload_batch_size)
    monkeypatch.setattr(comp, "_sample_hierarchical_cdf", sample_hierarchical_cdf)
    monkeypatch.setattr(comp.ZOLVCompressor, "_transform_native_streaming_pool", transform_pool)
    monkeypatch.setattr(comp.ZOLVCompressor, "_native_importance_sampler", importance_sampler)


# ---- progress bar ----------------------------------------------------------------

class RecordingBar:
    instances = []

    def __init__(self, *args, **kwargs):
        assert not args, "the bar takes keywords only"
        self.kwargs = kwargs
        self.n = 0
        self.postfixes = []
        self.closed = False
        RecordingBar.instances.append(self)

    def update(self, n=1):
        self.n += n

    def set_postfix(self, ordered_dict=None, refresh=True, **kwargs):
        self.postfixes.append((self.n, dict(kwargs)))

    def close(self):
        self.closed = True


def patch_bar(monkeypatch):
    RecordingBar.instances = []
    monkeypatch.setattr(comp, "tqdm", RecordingBar)
    return RecordingBar.instances


# ---- engine ----------------------------------------------------------------------

class RecordingEngine:
    """Records every call; with `learn`, fits one bias per output by gradient steps."""

    def __init__(self, outputs=1, device="cpu", storage_limit_bytes=0, learn=True, keep_batches=False):
        self.device = device
        self.storage_limit_bytes = storage_limit_bytes
        self.output_dim = outputs
        self.learn = learn
        self.keep_batches = keep_batches
        self.bias = np.zeros(outputs, dtype=np.float64)
        self.calls = []
        self.batches = []
        self.pool = None
        self.pool_rng = np.random.default_rng(5)
        self.thread_names = set()
        self.fail_at_step = None
        self.fail_on_upload = None
        self.constant_loss = None
        self.steps = 0

    def _record(self, name, *args, **kwargs):
        self.thread_names.add(threading.current_thread().name)
        self.calls.append((name, args, kwargs))

    def _step(self, targets, lr):
        self.steps += 1
        if self.fail_at_step is not None and self.steps == self.fail_at_step:
            raise RuntimeError("engine step failed")
        if self.constant_loss is not None:
            return self.constant_loss
        if not self.learn:
            return 0.5
        targets = np.asarray(targets, dtype=np.float64)
        if self.bias.size != targets.shape[1]:
            self.bias = np.zeros(targets.shape[1])
        diff = self.bias[None, :] - targets
        loss = float(np.mean(diff ** 2))
        self.bias -= 20 * lr * np.mean(diff, axis=0)
        return loss

    def forward(self, coords):
        return np.repeat(self.bias[None, :].astype(np.float32), len(coords), axis=0)

    def train_step(self, coords, targets, lr):
        self._record("train_step", lr)
        if self.keep_batches:
            self.batches.append((coords, targets))
        assert coords.dtype == np.float32 and coords.flags.c_contiguous and coords.shape[1] == 3
        assert targets.dtype == np.float32 and targets.flags.c_contiguous
        return self._step(targets, lr)

    def upload_training_pool(self, coords, targets):
        assert coords.dtype == np.float32 and coords.flags.c_contiguous and coords.shape[1] == 3
        assert targets.dtype == np.float32 and targets.flags.c_contiguous
        if self.fail_on_upload:
            raise self.fail_on_upload
        self._record("upload_training_pool", coords.copy(), targets.copy())
        self.pool = (coords.copy(), targets.copy())

    def set_training_pool_importance_alpha(self, alpha):
        self._record("set_training_pool_importance_alpha", alpha)

    def refresh_training_pool_cdf(self):
        self._record("refresh_training_pool_cdf")

    def _pool_draw(self, n):
        idx = self.pool_rng.integers(0, len(self.pool[1]), size=n)
        return self.pool[1][idx]

    def train_step_from_pool(self, n, lr, importance=False):
        self._record("train_step_from_pool", n, lr, importance=importance)
        return self._step(self._pool_draw(n), lr)

    def train_step_from_pool_async(self, n, lr, importance=False):
        self._record("train_step_from_pool_async", n, lr, importance=importance)
        self._step(self._pool_draw(n), lr)

    def _range(self, start, stride, count):
        size = len(self.pool[1])
        assert 0 <= start < size and stride >= 1 and 1 <= count
        return self.pool[1][(start + np.arange(count, dtype=np.int64) * stride) % size]

    def train_step_from_pool_range(self, start, stride, count, lr):
        self._record("train_step_from_pool_range", start, stride, count, lr)
        return self._step(self._range(start, stride, count), lr)

    def train_step_from_pool_range_async(self, start, stride, count, lr):
        self._record("train_step_from_pool_range_async", start, stride, count, lr)
        self._step(self._range(start, stride, count), lr)

    def names(self):
        return [c[0] for c in self.calls]


# ---- streaming source --------------------------------------------------------------

class FakeSource:
    """Frames held in memory (values on the [0, 1] scale, NaN for no data)."""

    def __init__(self, frames, valid_range=(0.0, 1.0)):
        self.frames = np.asarray(frames, dtype=np.float32)
        self.n_timesteps, self.height, self.width, self.n_bands = self.frames.shape
        self.valid_range = valid_range
        self.scale_factor = 1.0
        self.reads = []
        self.read_threads = set()
        self.fail_on_read = None
        self.alive = 0
        self.max_alive_at_read = 0
        self.concurrent = 0
        self.max_concurrent = 0
        self._lock = threading.Lock()

    def read_timesteps(self, frame_indices):
        with self._lock:
            self.concurrent += 1
            self.max_concurrent = max(self.max_concurrent, self.concurrent)
        try:
            self.read_threads.add(threading.current_thread().name)
            idx = np.asarray(frame_indices)
            assert idx.dtype == np.int64
            self.reads.append(idx.copy())
            if self.fail_on_read is not None and len(self.reads) == self.fail_on_read:
                raise OSError("store went away")
            self.max_alive_at_read = max(self.max_alive_at_read, self.alive)
            out = self.frames[idx].copy()
            self.alive += 1
            import weakref
            weakref.finalize(out, self._released)
            return out
        finally:
            with self._lock:
                self.concurrent -= 1

    def _released(self):
        self.alive -= 1


def make_streaming_compressor(source, engine, block_size=(1, 1), t_norms=None):
    """A compressor in the state the streaming preparation and the model build leave."""
    c = comp.ZOLVCompressor(train_mode="native_cpu")
    bh, bw = block_size
    T, H, W, C = source.n_timesteps, source.height, source.width, source.n_bands
    h, w = math.ceil(H / bh), math.ceil(W / bw)
    c.streaming_source = source
    c.model = engine
    c.config = {"block_size": [bh, bw]}
    c.meta_info.update({"height": h, "width": w, "block_size": [bh, bw], "original_shape": [T, H, W, C]})
    if t_norms is None:
        t_norms = np.linspace(0.0, 1.0, T)
    c.time_lut = np.asarray(t_norms, dtype=np.float32)
    gy, gx = np.meshgrid(np.arange(h), np.arange(w), indexing="ij")
    c.xyz_cache = np.stack([(gx.ravel() + 0.5) / w, (gy.ravel() + 0.5) / h], axis=1).astype(np.float32)
    return c


FIT_DEFAULTS = dict(epochs=10, batch_size=64, lr=0.01, lr_hash=None, loss_type="mse", early_stop=False,
                    early_stop_patience=10, early_stop_min_delta_rel=0.0001, early_stop_warmup_epochs=5,
                    early_stop_ema_alpha=0.3, importance_sampling=False, imp_warmup_frac=0.1, imp_alpha=1.0,
                    imp_refresh_epochs=5)


def stream_settings(**overrides):
    s = dict(FIT_DEFAULTS)
    s.update(overrides)
    return s


def producer_threads():
    return [t for t in threading.enumerate()
            if t.name in ("zolv-native-stream-io", "zolv-native-stream-batches") and t.is_alive()]
