"""Residual track timing on a cube of 10^7 samples (50 frames x 250 x 400 x 2 bands).

Prints the time of the in-memory replay, of the streaming replay and of the
"chunked_v1" section build, with a stand-in engine whose forward pass is a few
NumPy operations (so the figures are the replay's own cost), and, when the
training engine is built and the neighbouring helpers are available, with the
real engine as well.

    PYTHONPATH=src /usr/bin/python3 bench/bench_residual.py
"""
import contextlib
import io
import math
import os
import sys
import time

import numpy as np

sys.path.insert(0, os.path.join(os.path.dirname(__file__), "..", "tests", "python"))
import dazuze.encoder.compressor as comp  # noqa: E402
import residual_fixtures as rf  # noqa: E402
from testkit import FakeSource  # noqa: E402

T, H, W, C = 50, 250, 400, 2


class Field:
    """Cheap deterministic prediction: a smooth field of x, y, t."""

    def forward(self, coords):
        x, y, t = coords[:, 0:1], coords[:, 1:2], coords[:, 2:3]
        base = np.float32(0.5) + np.float32(0.2) * x - np.float32(0.1) * y + np.float32(0.05) * t
        return np.concatenate([base, base * np.float32(0.5)], axis=1)


def timed(fn):
    t0 = time.perf_counter()
    with contextlib.redirect_stdout(io.StringIO()), contextlib.redirect_stderr(io.StringIO()):
        out = fn()
    return time.perf_counter() - t0, out


def main():
    rng = np.random.default_rng(0)
    obj = rf.quiet_compressor()
    obj.model = Field()
    obj.config = {"block_size": [1, 1]}
    obj.meta_info.update({"n_bands": C, "data_range": [[0.0, 1.0], [0.0, 1.0]], "timestamps": list(range(T)),
                          "height": H, "width": W, "original_shape": [T, H, W, C], "use_log": False})
    obj.xyz_cache = rf.grid_coords(H, W)
    obj.time_lut = np.linspace(0, 1, T, dtype=np.float32)
    rows = np.arange(T * H * W)
    coords = np.concatenate([obj.xyz_cache[rows % (H * W)], obj.time_lut[rows // (H * W)][:, None]], axis=1)
    noise = rng.standard_t(3, size=(T * H * W, C)).astype(np.float32) * np.float32(0.004)
    obj.cpu_values = obj.model.forward(coords) + noise
    obj.cpu_mask = np.ones(T * H * W, bool)
    obj._native_pixel_mask = rng.random(T * H * W) > 0.2
    del coords
    threshold = 0.02

    print(f"cube {T} x {H} x {W} x {C} = {T * H * W * C:,} samples, {os.cpu_count()} cores")
    dt, (idx, val) = timed(lambda: obj.compute_residuals(threshold=threshold))
    print(f"in-memory replay:   {dt:7.3f} s  ({idx.size:,} outliers)")

    cube = (obj.cpu_values.reshape(T, H, W, C)).copy()
    sobj, _ = rf.streaming_state(T=1, H=1, W=1, C=C)
    sobj.model = Field()
    sobj.streaming_source = FakeSource(cube)
    sobj.meta_info.update({"data_range": [[0.0, 1.0], [0.0, 1.0]], "height": H, "width": W,
                           "original_shape": [T, H, W, C], "block_size": [1, 1]})
    sobj.xyz_cache, sobj.time_lut = obj.xyz_cache, obj.time_lut
    dt, (sidx, _) = timed(lambda: sobj.compute_residuals(threshold=threshold))
    print(f"streaming replay:   {dt:7.3f} s  ({sidx.size:,} outliers)")

    track = (idx, val)
    cls = comp.ZOLVCompressor
    real_entry = cls.__dict__["compute_residuals"]
    cls.compute_residuals = lambda self, **kw: track
    try:
        for meta in ({}, {"band_scales": [0.001], "src_dtype": "uint16"}):
            obj.meta_info.pop("band_scales", None)
            obj.meta_info.pop("src_dtype", None)
            obj.meta_info.update(meta)
            dt, (section, info) = timed(lambda: obj._build_residual_bytes(
                T, H, W, C, residual_threshold=threshold, residual_dtype="int16"))
            print(f"section build ({info['value_mode']}, {info['dtype']}): {dt:7.3f} s  "
                  f"({len(section) / 2**20:.2f} MB, {8 * len(section) / max(idx.size, 1):.2f} bits/outlier)")
    finally:
        cls.compute_residuals = real_entry

    try:
        from dazuze.encoder.native_trainer import NativeTrainer  # noqa: F401
        with contextlib.redirect_stdout(io.StringIO()):
            obj.build_zolv_model(xy_hash_size=2 ** 16, xy_base_resolution=16, xy_n_levels=8, xy_per_level_scale=1.5,
                                 xy_features_per_level=2, t_hash_size=2 ** 12, t_base_resolution=4, t_n_levels=4,
                                 t_per_level_scale=1.5, t_features_per_level=2, spatial_scale=1.0,
                                 decoder_hidden=32, n_hidden_layers=2)
        t0 = time.perf_counter()
        coords = np.random.default_rng(1).random((65536, 3), dtype=np.float32)
        for _ in range(5):
            obj.model.forward(coords)
        per_call = (time.perf_counter() - t0) / 5
        dt, (ridx, _) = timed(lambda: obj.compute_residuals(threshold=threshold))
        calls = math.ceil(T * H * W / 65536)
        print(f"in-memory replay, real engine: {dt:7.3f} s  ({ridx.size:,} outliers; "
              f"{calls} forward calls of ~{per_call:.3f} s = {calls * per_call:.3f} s in the engine)")
        obj.meta_info.pop("band_scales", None)
        obj.meta_info.pop("src_dtype", None)
        dt, (section, info) = timed(lambda: obj._build_residual_bytes(
            T, H, W, C, residual_threshold=threshold, residual_dtype="int16"))
        print(f"replay + section build of that track: {dt:7.3f} s  ({len(section) / 2**20:.2f} MB)")
    except Exception as e:  # engine or model set-up not in this build
        print(f"real engine: skipped ({type(e).__name__}: {str(e)[:80]})")


if __name__ == "__main__":
    main()
