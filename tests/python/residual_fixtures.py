"""Small synthetic compressor states for the residual-track tests.

The replays need a prepared layout, an engine, the block-slot map and the
metrics record. These helpers set that state directly on a compressor, with a
deterministic stand-in engine and plain NumPy versions of the neighbouring
helpers, so the residual track can be checked on its own.
"""
import contextlib
import io
import math

import numpy as np

import dazuze.encoder.compressor as comp


class FakeEngine:
    """Deterministic stand-in for the training engine: a fixed smooth field."""

    def __init__(self, out_dim, table=None):
        self.out_dim = out_dim
        self.table = table  # optional {(x, y, t): row} overrides
        self.calls = []

    def forward(self, coords):
        coords = np.asarray(coords)
        assert coords.dtype == np.float32 and coords.flags.c_contiguous and coords.shape[1] == 3
        self.calls.append(coords.shape[0])
        j = np.arange(self.out_dim, dtype=np.float32)
        out = (coords[:, :1] * np.float32(0.3) + coords[:, 1:2] * np.float32(0.5)
               + coords[:, 2:3] * np.float32(0.2) + j[None, :] * np.float32(0.01))
        return out.astype(np.float32)


def slot_info(obj, frame_indices, block_spatial_indices):
    """NumPy version of the block-slot map (valid slots, flat pixel indices)."""
    bh, bw = (int(v) for v in obj.config.get("block_size", [1, 1]))
    T, H, W = (int(v) for v in obj.meta_info["original_shape"][:3])
    gw = int(obj.meta_info["width"])
    f = np.asarray(frame_indices, dtype=np.int64)[:, None]
    cell = np.asarray(block_spatial_indices, dtype=np.int64)[:, None]
    s = np.arange(bh * bw, dtype=np.int64)[None, :]
    row = (cell // gw) * bh + s // bw
    col = (cell % gw) * bw + s % bw
    valid = (row < H) & (col < W)
    idx = (f * H + row) * W + col
    mask = getattr(obj, "_native_pixel_mask", None)
    if mask is not None:
        mask = np.asarray(mask).reshape(-1)
        valid &= mask[np.minimum(idx, mask.size - 1)]
    return valid, idx


def finalize_metrics(obj, sse, sae, max_error, count, source):
    if count <= 0:
        return None
    return {
        "unit": "physical",
        "source": source,
        "n_valid": int(count),
        "bands": [{"rmse": float((sse[b] / count) ** 0.5), "mae": float(sae[b] / count),
                   "max": float(max_error[b])} for b in range(len(sse))],
    }


def to_blocks(frames, bh, bw):
    """(n, H, W, C) frames to the block-row layout (n, gh, gw, bh*bw*C), zero padded."""
    n, H, W, C = frames.shape
    if (bh, bw) == (1, 1):
        return frames
    gh, gw = math.ceil(H / bh), math.ceil(W / bw)
    pad = np.zeros((n, gh * bh, gw * bw, C), dtype=np.float32)
    pad[:, :H, :W] = frames
    pad = pad.reshape(n, gh, bh, gw, bw, C).transpose(0, 1, 3, 2, 4, 5)
    return np.ascontiguousarray(pad.reshape(n, gh, gw, bh * bw * C))


def transform_pool(obj, pool):
    bh, bw = (int(v) for v in obj.config.get("block_size", [1, 1]))
    return to_blocks(np.ascontiguousarray(pool, dtype=np.float32), bh, bw)


def patch_helpers(monkeypatch):
    cls = comp.ZOLVCompressor
    monkeypatch.setattr(cls, "_native_block_slot_info", slot_info, raising=False)
    monkeypatch.setattr(cls, "_finalize_numpy_metrics", finalize_metrics, raising=False)
    monkeypatch.setattr(cls, "_transform_native_streaming_pool", transform_pool, raising=False)


def quiet_compressor():
    with contextlib.redirect_stdout(io.StringIO()):
        return comp.ZOLVCompressor(train_mode="native_cpu")


def grid_coords(gh, gw):
    j, i = np.meshgrid(np.arange(gw), np.arange(gh))
    return np.stack([(j.ravel() + 0.5) / gw, (i.ravel() + 0.5) / gh], axis=1).astype(np.float32)


def memory_state(T=3, H=5, W=4, C=2, block=(1, 1), seed=0, invalid_frac=0.2, use_log=False,
                 data_range=None):
    """A compressor holding an in-memory layout of random rows and a fake engine."""
    rng = np.random.default_rng(seed)
    bh, bw = block
    gh, gw = math.ceil(H / bh), math.ceil(W / bw)
    S = bh * bw
    obj = quiet_compressor()
    obj.config = {"block_size": [bh, bw]}
    obj.model = FakeEngine(S * C)
    if data_range is None:
        data_range = [[float(b), float(b) + 2.0 + b] for b in range(C)]
    obj.meta_info.update({
        "n_bands": C, "data_range": data_range, "timestamps": [f"t{i}" for i in range(T)],
        "height": gh, "width": gw, "original_shape": [T, H, W, C], "use_log": use_log,
    })
    pix_mask = rng.random(T * H * W) >= invalid_frac
    obj._native_pixel_mask = pix_mask
    obj.cpu_values = rng.random((T * gh * gw, S * C), dtype=np.float32)
    rows = np.arange(T * gh * gw)
    valid, _ = slot_info(obj, rows // (gh * gw), rows % (gh * gw))
    obj.cpu_mask = valid.any(axis=1)
    obj.xyz_cache = grid_coords(gh, gw)
    obj.time_lut = np.linspace(0.0, 1.0, T, dtype=np.float32)
    return obj


def physical(v, data_range, S, use_log):
    dr = np.asarray(data_range, dtype=np.float32)
    dmin = np.tile(dr[:, 0], S)
    scale = np.tile(dr[:, 1] - dr[:, 0], S)
    out = v.astype(np.float32) * scale + dmin
    return np.expm1(out) if use_log else out


def reference_track(obj, thresholds, targets_norm, frames, cells, C, S, pixel_ok=None):
    """Whole-dataset evaluation of the outlier rule, in scan order."""
    coords = np.concatenate([obj.xyz_cache[cells], obj.time_lut[frames][:, None]], axis=1).astype(np.float32)
    pred = physical(obj.model.forward(coords), obj.meta_info["data_range"], S, obj.meta_info.get("use_log", False))
    targ = physical(targets_norm, obj.meta_info["data_range"], S, obj.meta_info.get("use_log", False))
    d = (targ - pred).reshape(-1, S, C)
    valid, pix = slot_info(obj, frames, cells)
    if pixel_ok is not None:
        valid &= pixel_ok
    thr = np.asarray(thresholds, dtype=np.float32)
    out = ~(np.abs(d) < thr) & valid[:, :, None]
    index = (pix[:, :, None] * C + np.arange(C)[None, None, :])[out]
    values = d[out]
    vd = d[valid].astype(np.float64)
    deliv = np.where(np.abs(d[valid]) < thr, d[valid], 0.0).astype(np.float64)
    stats = {
        "n": int(valid.sum()),
        "model": (np.sum(vd ** 2, axis=0), np.sum(np.abs(vd), axis=0), np.max(np.abs(vd), axis=0)),
        "residual": (np.sum(deliv ** 2, axis=0), np.sum(np.abs(deliv), axis=0), np.max(np.abs(deliv), axis=0)),
    }
    return index.astype(np.int64), values.astype(np.float32), stats


class FakeSource:
    """Streaming source over an in-memory cube on the [0, 1] scale."""

    def __init__(self, cube):
        self.cube = np.ascontiguousarray(cube, dtype=np.float32)
        self.n_timesteps = self.cube.shape[0]
        self.n_bands = self.cube.shape[3]
        self.reads = []

    def read_timesteps(self, frame_indices):
        idx = np.asarray(frame_indices)
        assert idx.dtype == np.int64
        self.reads.append(idx.tolist())
        return self.cube[idx].copy()


def streaming_state(T=4, H=5, W=3, C=2, block=(1, 1), seed=1, use_log=False, nan_frac=0.0):
    rng = np.random.default_rng(seed)
    bh, bw = block
    gh, gw = math.ceil(H / bh), math.ceil(W / bw)
    cube = rng.random((T, H, W, C), dtype=np.float32)
    if nan_frac:
        holes = rng.random((T, H, W)) < nan_frac
        band = rng.integers(0, C, size=(T, H, W))
        cube[holes, band[holes]] = np.nan
    obj = quiet_compressor()
    obj.config = {"block_size": [bh, bw]}
    obj.model = FakeEngine(bh * bw * C)
    obj.streaming_source = FakeSource(cube)
    obj.meta_info.update({
        "data_range": [[0.0, 10.0 + b] for b in range(C)], "height": gh, "width": gw,
        "original_shape": [T, H, W, C], "use_log": use_log, "block_size": [bh, bw],
    })
    obj.xyz_cache = grid_coords(gh, gw)
    obj.time_lut = np.linspace(0.0, 1.0, T, dtype=np.float32)
    obj.cpu_values = None
    obj.cpu_mask = None
    return obj, cube


class FakeBar:
    instances = []

    def __init__(self, *args, **kwargs):
        assert not args, "progress bars take keywords only"
        self.kwargs = kwargs
        self.n = 0
        self.closed = False
        FakeBar.instances.append(self)

    def update(self, k=1):
        self.n += k

    def close(self):
        self.closed = True
