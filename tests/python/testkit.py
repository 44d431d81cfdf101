"""The stand-ins the Python tests share, and the NumPy references they compare against.

One place for each part a test replaces: the training engine (`FakeEngine` and its two variants),
the progress bar (`FakeBar`), the streaming source (`FakeSource`), and the objects the format
library reads (`FakeCRS`, `FakeTensor`). test_testkit.py holds each of them against the real
interface it stands for, so a method renamed on the real side fails there first.

The engine reference configuration is bench/reference_config.py: `R`, `R_MODEL` and
`model_settings()` are read from it.
"""
import importlib.util
import inspect
import math
import pathlib
import threading
import weakref

import numpy as np

from dazuze.encoder.streaming_sources import ZarrStreamingSource

ROOT = pathlib.Path(__file__).resolve().parents[2]


def _load_reference_config():
    found = importlib.util.spec_from_file_location("reference_config", ROOT / "bench" / "reference_config.py")
    module = importlib.util.module_from_spec(found)
    found.loader.exec_module(module)
    return module


_reference = _load_reference_config()
R = _reference.R
R_MODEL = _reference.R_MODEL


def model_settings(**changes):
    """The keywords of build_zolv_model: the reference model with the given settings changed."""
    unknown = sorted(set(changes) - set(R_MODEL))
    if unknown:
        raise KeyError(f"not a model setting of the reference configuration: {', '.join(unknown)}")
    return dict(R_MODEL, **changes)


def engine_config(**changes):
    """A whole engine configuration record: the reference one with the given entries changed."""
    unknown = sorted(set(changes) - set(R))
    if unknown:
        raise KeyError(f"not an entry of the reference configuration: {', '.join(unknown)}")
    return dict(R, **changes)


# Small models of the round-trip tests (a few seconds of training) and the tiniest one that trains.
ROUND_TRIP_MODEL = model_settings(xy_hash_size=2 ** 12, xy_base_resolution=8, xy_n_levels=4, t_hash_size=2 ** 10,
                                  t_base_resolution=2, t_n_levels=2, spatial_scale=1.0, decoder_hidden=16,
                                  n_hidden_layers=1)
TINY_MODEL = model_settings(xy_hash_size=2 ** 10, xy_base_resolution=8, xy_n_levels=2, t_hash_size=2 ** 8,
                            t_base_resolution=2, t_n_levels=2, spatial_scale=1.0, decoder_hidden=8, n_hidden_layers=1)


# The settings of ZOLVCompressor.fit with their defaults, in the order of its signature; the
# training drivers take the same ones.
FIT_DEFAULTS = dict(epochs=100, batch_size=524288, lr=0.01, lr_hash=None, loss_type="mse", early_stop=True,
                    early_stop_patience=10, early_stop_min_delta_rel=0.0001, early_stop_warmup_epochs=5,
                    early_stop_ema_alpha=0.3, importance_sampling=False, imp_warmup_frac=0.1, imp_alpha=1.0,
                    imp_refresh_epochs=5, min_steps=2005)


# ---- engine ------------------------------------------------------------------------------------

def zero_field(output_dim):
    def field(coords):
        return np.zeros((len(coords), output_dim), dtype=np.float32)
    return field


def smooth_field(output_dim):
    """A fixed smooth field: 0.3 x + 0.5 y + 0.2 t + 0.01 j for output j."""
    def field(coords):
        j = np.arange(output_dim, dtype=np.float32)
        out = (coords[:, :1] * np.float32(0.3) + coords[:, 1:2] * np.float32(0.5)
               + coords[:, 2:3] * np.float32(0.2) + j[None, :] * np.float32(0.01))
        return out.astype(np.float32)
    return field


def linear_field(output_dim):
    """One column per output: (j + 1) x + y - t / 2."""
    def field(coords):
        k = np.arange(1, output_dim + 1, dtype=np.float32)
        return coords[:, :1] * k + coords[:, 1:2] - coords[:, 2:3] * np.float32(0.5)
    return field


# A field that gives one value everywhere early in a run is drawn again, at most four times:
# the bias-only fakes are such fields, so their runs print these lines.
REDRAWN = "Native training: the field gives one value everywhere after"


def redraw_lines(*steps, first_seed=43):
    return [f"{REDRAWN} {n} steps (its decoder units no longer respond); drawn again from seed {first_seed + i}"
            for i, n in enumerate(steps)]


def without_redraws(lines):
    return [l for l in lines if not l.startswith(REDRAWN)]


def constant_field(output_dim, value=3.0):
    def field(coords):
        return np.full((coords.shape[0], output_dim), value, np.float32)
    return field


class FakeEngine:
    """Stands in for dazuze.encoder.native_trainer.NativeTrainer.

    It has every method the engine has, under the same parameter names; a method without
    behaviour here raises NotImplementedError, which fails the test that reached it.
    What the tests set: the engine's `device`, `output_dim` and `storage_limit_bytes`;
    the forward pass (`field`, a function of the coordinates, zeros by default); the loss
    each train_step returns (`loss`, a function of the step number); the weight export
    (`components`, a pair of arrays and names) and optionally `config_params`.
    What it records: `forward_calls` (a copy of each coordinate batch), `lrs` and
    `batches` of the train steps, the threads alive (name, daemon) at the first step,
    `loss_weights`, and the `seeds` of initialize_weights.
    """

    # What the fake holds beyond the engine's own properties: its settings and its records.
    RECORDS = ("config", "field", "loss", "components", "record_batches", "forward_calls", "lrs", "batches",
               "loss_weights", "seeds", "threads_at_first_step")

    def __init__(self, config=None, device="cpu", threads=None, simd=True, *, output_dim=1,
                 storage_limit_bytes=0, field=None, loss=None, components=None, config_params=None,
                 record_batches=True):
        self.config = config
        self.device = device
        self.output_dim = output_dim
        self.storage_limit_bytes = storage_limit_bytes
        self.field = field if field is not None else zero_field(output_dim)
        self.loss = loss if loss is not None else (lambda step: 1.0)
        self.components = components
        if config_params is not None:
            self.config_params = config_params
        self.record_batches = record_batches
        self.forward_calls = []
        self.lrs = []
        self.batches = []
        self.loss_weights = []
        self.seeds = []
        self.threads_at_first_step = set()

    @property
    def forward_sizes(self):
        return [len(c) for c in self.forward_calls]

    def forward(self, coords):
        coords = np.asarray(coords)
        assert coords.dtype == np.float32 and coords.flags.c_contiguous and coords.shape[1] == 3
        self.forward_calls.append(np.array(coords))
        return self.field(coords)

    def train_step(self, coords, targets, lr):
        step = len(self.lrs)
        self.lrs.append(lr)
        if self.record_batches:
            self.batches.append((coords, targets))
        if step == 0:
            self.threads_at_first_step = {(t.name, t.daemon) for t in threading.enumerate()}
        return self.loss(step)

    def set_loss_weights(self, weights):
        self.loss_weights.append(weights)

    def initialize_weights(self, seed=42):
        self.seeds.append(seed)

    def export_weight_components(self):
        if self.components is None:
            raise NotImplementedError("FakeEngine.export_weight_components: no components given")
        return self.components

    # The rest of the engine: no behaviour here.
    def load_weight_components(self, arrays):
        raise NotImplementedError("FakeEngine.load_weight_components")

    def sample_training_pool(self, n, importance=False):
        raise NotImplementedError("FakeEngine.sample_training_pool")

    def upload_training_pool(self, coords, targets):
        raise NotImplementedError("FakeEngine.upload_training_pool")

    def set_training_pool_importance_alpha(self, alpha):
        raise NotImplementedError("FakeEngine.set_training_pool_importance_alpha")

    def refresh_training_pool_cdf(self):
        raise NotImplementedError("FakeEngine.refresh_training_pool_cdf")

    def train_step_from_pool(self, n, lr, importance=False):
        raise NotImplementedError("FakeEngine.train_step_from_pool")

    def train_step_from_pool_async(self, n, lr, importance=False):
        raise NotImplementedError("FakeEngine.train_step_from_pool_async")

    def train_step_from_pool_range(self, start, stride, count, lr):
        raise NotImplementedError("FakeEngine.train_step_from_pool_range")

    def train_step_from_pool_range_async(self, start, stride, count, lr):
        raise NotImplementedError("FakeEngine.train_step_from_pool_range_async")


class BuiltEngine(FakeEngine):
    """The engine as the compressor builds it, through a stand-in engine module.

    `device_for` maps the requested device to the one the engine reports; a device other
    than the requested one reports `reason` as the fallback reason."""

    device_for = {"wgpu": "cpu", "cpu": "cpu"}
    reason = "no adapter"
    instances = []

    def __init__(self, config, device="wgpu", threads=None, simd=True):
        super().__init__(config, self.device_for[device], threads, simd)
        self.requested_device = device
        self.fallback_reason = self.reason if device != self.device else ""
        self.adapter_name = "stub adapter"
        self.cooperative_matrix_enabled = device == "wgpu" and self.device == "wgpu"
        BuiltEngine.instances.append(self)


class RecordingEngine(FakeEngine):
    """Records every training call in `calls` (name, arguments, keywords) and the threads
    that made them; with `learn`, fits one bias per output by gradient steps, so its loss falls.

    The resident pool is held in memory: draws and strided ranges come from its targets."""

    RECORDS = FakeEngine.RECORDS + ("learn", "keep_batches", "bias", "calls", "pool", "pool_rng", "thread_names",
                                    "fail_at_step", "fail_on_upload", "constant_loss", "steps")

    def __init__(self, outputs=1, device="cpu", storage_limit_bytes=0, learn=True, keep_batches=False):
        super().__init__(device=device, output_dim=outputs, storage_limit_bytes=storage_limit_bytes,
                         field=self._bias_field)
        self.learn = learn
        self.keep_batches = keep_batches
        self.bias = np.zeros(outputs, dtype=np.float64)
        self.calls = []
        self.pool = None
        self.pool_rng = np.random.default_rng(5)
        self.thread_names = set()
        self.fail_at_step = None
        self.fail_on_upload = None
        self.constant_loss = None
        self.steps = 0

    def _bias_field(self, coords):
        return np.repeat(self.bias[None, :].astype(np.float32), len(coords), axis=0)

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
        return self._bias_field(coords)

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


# ---- progress bar ------------------------------------------------------------------------------

class NoImportEngine:
    """A real engine seen without weight import: it exports its weights and predicts, so a
    save replays it as it is instead of the weights as a reader decodes them."""

    def __init__(self, engine):
        self._engine = engine

    def export_weight_components(self):
        return self._engine.export_weight_components()

    def forward(self, coords):
        return self._engine.forward(coords)


def _tqdm_keywords():
    import tqdm
    return set(inspect.signature(tqdm.tqdm.__init__).parameters) - {"self", "kwargs"}


class FakeBar:
    """Stands in for tqdm.tqdm and records its use: the keywords it was made with (each one
    tqdm takes), the count `n`, each postfix as (n, keywords) and how often it was closed."""

    instances = []
    _keywords = None

    def __init__(self, **kwargs):
        if FakeBar._keywords is None:
            FakeBar._keywords = _tqdm_keywords()
        unknown = set(kwargs) - FakeBar._keywords
        assert not unknown, f"tqdm takes no keyword {sorted(unknown)}"
        self.kwargs = kwargs
        self.n = 0
        self.postfixes = []
        self.closed = 0
        FakeBar.instances.append(self)

    def update(self, n=1):
        self.n += n

    def set_postfix(self, ordered_dict=None, refresh=True, **kwargs):
        assert ordered_dict is None, "postfixes are given as keywords"
        self.postfixes.append((self.n, dict(kwargs)))

    def close(self):
        self.closed += 1


def patch_bar(monkeypatch):
    """Puts FakeBar in the compressor module's place of tqdm; returns the list of bars made."""
    import dazuze.encoder.compressor as comp
    FakeBar.instances = []
    monkeypatch.setattr(comp, "tqdm", FakeBar)
    return FakeBar.instances


# ---- streaming source --------------------------------------------------------------------------

class FakeSource:
    """Stands in for dazuze.encoder.streaming_sources.ZarrStreamingSource: frames held in
    memory (values on the [0, 1] scale, NaN for no data), served as `dtype`.

    Records the frames asked for (`reads`, one list per call), the reading threads, how many
    reads ran at once and how many served arrays were alive when the next read came.
    `fail_on_read = k` makes the k-th read fail; with `readable=False` every read fails."""

    RECORDS = ("frames", "dtype", "meta", "readable", "reads", "read_threads", "fail_on_read", "alive",
               "max_alive_at_read", "concurrent", "max_concurrent")

    def __init__(self, frames, valid_range=(0.0, 1.0), dtype=np.float32, meta=None, readable=True):
        self.frames = np.ascontiguousarray(frames, dtype=np.float32)
        self.n_timesteps, self.height, self.width, self.n_bands = self.frames.shape
        self.valid_range = valid_range
        self.scale_factor = 1.0
        self.dtype = dtype
        self.meta = meta
        self.readable = readable
        self.reads = []
        self.read_threads = set()
        self.fail_on_read = None
        self.alive = 0
        self.max_alive_at_read = 0
        self.concurrent = 0
        self.max_concurrent = 0
        self._lock = threading.Lock()

    @classmethod
    def of_shape(cls, T, H, W, C, **kw):
        return cls(np.zeros((T, H, W, C), np.float32), **kw)

    def build_meta_info(self):
        if self.meta is None:
            raise NotImplementedError("FakeSource.build_meta_info: no meta given")
        return dict(self.meta)

    def read_timesteps(self, frame_indices):
        assert self.readable, "frames must not be read"
        with self._lock:
            self.concurrent += 1
            self.max_concurrent = max(self.max_concurrent, self.concurrent)
        try:
            self.read_threads.add(threading.current_thread().name)
            idx = np.asarray(frame_indices)
            assert idx.dtype == np.int64
            self.reads.append(idx.tolist())
            if self.fail_on_read is not None and len(self.reads) == self.fail_on_read:
                raise OSError("store went away")
            self.max_alive_at_read = max(self.max_alive_at_read, self.alive)
            out = self.frames[idx].astype(self.dtype)
            self.alive += 1
            weakref.finalize(out, self._released)
            return out
        finally:
            with self._lock:
                self.concurrent -= 1

    def _released(self):
        self.alive -= 1


# Read once: the tests that open a LoggingSource put it in the place of the real class.
_ZARR_SOURCE_KEYWORDS = set(inspect.signature(ZarrStreamingSource.__init__).parameters) - {"self"}


class LoggingSource(FakeSource):
    """A source the compressor opens itself (as ZarrStreamingSource): records the keywords it
    was opened with, in order, and logs in `log` each size it was asked for, the scale, each
    read (index dtype and values) and the metadata build. Sizes come from `frames` when asked;
    a subclass may fix them as class attributes."""

    instances = []

    def __init__(self, frames=None, **kw):  # the keywords of ZarrStreamingSource, kept in order
        unknown = set(kw) - _ZARR_SOURCE_KEYWORDS
        assert not unknown, f"ZarrStreamingSource takes no keyword {sorted(unknown)}"
        self.kw = list(kw.items())
        self.log = []
        self.frames = np.zeros((2, 3, 4, 1), np.float32) if frames is None else frames
        self.meta = {"n_bands": 1, "t_norms": [0.0, 1.0]}
        type(self).instances.append(self)

    def __getattr__(self, name):  # only reached for the sizes and the scale
        sizes = {"n_timesteps": 0, "height": 1, "width": 2, "n_bands": 3}
        if name in sizes:
            self.log.append(name)
            return self.frames.shape[sizes[name]]
        if name == "scale_factor":
            self.log.append(name)
            return 0.25
        raise AttributeError(name)

    def read_timesteps(self, frame_indices):
        self.log.append(("read", frame_indices.dtype, frame_indices.tolist()))
        return self.frames

    def build_meta_info(self):
        self.log.append("meta")
        return dict(self.meta)


# ---- format library ----------------------------------------------------------------------------

class FakeCRS:
    """Stands in for a rasterio coordinate reference system: its text form only."""

    def __init__(self, text="EPSG:4326"):
        self.text = text

    def to_string(self):
        return self.text


class FakeTensor:
    """Device-tensor stand-in: detach().cpu().numpy() gives the array with its own dtype."""

    def __init__(self, arr):
        self.arr = arr
        self.calls = []

    def detach(self):
        self.calls.append("detach")
        return self

    def cpu(self):
        self.calls.append("cpu")
        return self

    def numpy(self):
        self.calls.append("numpy")
        return self.arr


# ---- NumPy references --------------------------------------------------------------------------

def reference_block_slot_info(self, frame_indices, block_spatial_indices):
    """The block-slot map: flat pixel index of each block slot, and whether it lies inside the
    image and is valid in the pixel mask. Takes the compressor as the method does."""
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


def to_blocks(frames, bh, bw):
    """(n, H, W, C) frames to the block-row layout (n, gh, gw, bh*bw*C), zero padded."""
    a = np.ascontiguousarray(frames, dtype=np.float32)
    if (bh, bw) == (1, 1):
        return a
    n, H, W, C = a.shape
    gh, gw = math.ceil(H / bh), math.ceil(W / bw)
    padded = np.zeros((n, gh * bh, gw * bw, C), dtype=np.float32)
    padded[:, :H, :W] = a
    out = padded.reshape(n, gh, bh, gw, bw, C).transpose(0, 1, 3, 2, 4, 5).reshape(n, gh, gw, bh * bw * C)
    return np.ascontiguousarray(out)


def reference_transform(self, pool):
    """The streamed pool transform without log: pad and pack into blocks. Takes the compressor."""
    bh, bw = (int(v) for v in self.config.get("block_size", [1, 1]))
    return to_blocks(pool, bh, bw)


SAMPLER_BLOCK = 1048576


def reference_sampler(values, positions, coords, times, spatial_size, batch_size, alpha, forward):
    """The importance sampler written plainly: error weights in evaluation batches, then one
    float32 CDF per block of SAMPLER_BLOCK entries and the float64 CDF of the block totals."""
    n = len(positions)
    w = np.empty(n, np.float32)
    ev = max(min(int(batch_size) * 4, 65536), 8192)
    for s in range(0, n, ev):
        e = min(s + ev, n)
        sel = np.asarray(positions[s:e]).astype(np.uint64)
        f = (sel // np.uint64(spatial_size)).astype(np.intp)
        c = (sel % np.uint64(spatial_size)).astype(np.intp)
        xyz = np.empty((e - s, 3), np.float32)
        xyz[:, :2] = coords[c]
        xyz[:, 2] = times[f]
        pred = np.asarray(forward(xyz)).astype(np.float32, copy=False)
        tgt = values[sel.astype(np.intp)].astype(np.float32, copy=False)
        mse = np.mean((pred - tgt) ** 2, axis=1, dtype=np.float32)
        w[s:e] = np.power(np.maximum(mse, 0.0), np.float32(alpha)) + np.float32(1e-8)
    if not (np.isfinite(w.min()) and np.isfinite(w.max()) and w.max() > 0):
        w[:] = 1.0
    nb = -(-n // SAMPLER_BLOCK)
    totals = np.empty(nb)
    for b in range(nb):
        s, e = b * SAMPLER_BLOCK, min((b + 1) * SAMPLER_BLOCK, n)
        np.cumsum(w[s:e], out=w[s:e])
        totals[b] = float(w[e - 1])
    return w, np.cumsum(totals), totals, SAMPLER_BLOCK


def reference_draw(rng, sampler, sample_count, valid_count):
    """The hierarchical draw written plainly: a block by its float64 CDF, then an entry by the
    block's float32 CDF, the draws of each block sorted."""
    local_cdf, block_cdf, block_totals, size = sampler
    block_draws = rng.random(sample_count) * block_cdf[-1]
    selected = np.searchsorted(block_cdf, block_draws, side="left")
    within = rng.random(sample_count) * block_totals[selected]
    order = np.empty(sample_count, dtype=np.int64)
    cursor = 0
    for b in np.unique(selected):
        draws = within[selected == b].astype(np.float32)
        draws.sort()
        start = int(b) * size
        end = min(start + size, valid_count)
        local = np.searchsorted(local_cdf[start:end], draws, side="left")
        order[cursor:cursor + len(local)] = start + local
        cursor += len(local)
    np.minimum(order, valid_count - 1, out=order)
    return order
