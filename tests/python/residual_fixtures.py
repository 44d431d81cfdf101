"""Small synthetic compressor states for the residual-track tests.

The replays need a prepared layout, an engine, the block-slot map and the
metrics record. These helpers set that state directly on a compressor, with the
shared engine of testkit giving a fixed smooth field and plain NumPy versions of
the neighbouring helpers, so the residual track can be checked on its own.
"""
import contextlib
import io
import math

import numpy as np

import dazuze.encoder.compressor as comp
from testkit import FakeEngine, FakeSource, reference_block_slot_info, reference_transform, smooth_field


def field_engine(output_dim):
    """The engine of these states: a fixed smooth field of the coordinates."""
    return FakeEngine(output_dim=output_dim, field=smooth_field(output_dim))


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


def patch_helpers(monkeypatch):
    cls = comp.ZOLVCompressor
    monkeypatch.setattr(cls, "_native_block_slot_info", reference_block_slot_info, raising=False)
    monkeypatch.setattr(cls, "_finalize_numpy_metrics", finalize_metrics, raising=False)
    monkeypatch.setattr(cls, "_transform_native_streaming_pool", reference_transform, raising=False)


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
    obj.model = field_engine(S * C)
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
    valid, _ = reference_block_slot_info(obj, rows // (gh * gw), rows % (gh * gw))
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
    valid, pix = reference_block_slot_info(obj, frames, cells)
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
    obj.model = field_engine(bh * bw * C)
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
