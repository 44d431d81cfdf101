"""Intake figures: Zarr source read rate and the in-memory load's mask + NaN pass.

Run: PYTHONPATH=src /usr/bin/python3 bench/bench_intake.py
"""
import os
import sys
import tempfile
import time
import types

import numpy as np
import zarr


def zarr_read_rate(tmp):
    from dazuze.encoder.streaming_sources import ZarrStreamingSource

    rng = np.random.default_rng(0)
    t, h, w = 100, 316, 316  # about 10^7 samples
    data = rng.random((t, h, w), dtype=np.float32) * 100
    data[rng.random(data.shape) < 0.05] = np.nan
    g = zarr.open_group(os.path.join(tmp, "b.zarr"), mode="w")
    g.create_dataset("time", data=np.arange(t, dtype=np.float64)).attrs.update(
        {"_ARRAY_DIMENSIONS": ["time"], "units": "hours since 2000-01-01"})
    g.create_dataset("v", data=data, chunks=(1, h, w)).attrs["_ARRAY_DIMENSIONS"] = ["time", "y", "x"]
    src = ZarrStreamingSource(zarr_path=os.path.join(tmp, "b.zarr"), valid_range=(0, 100))
    for name, idx in (("all frames in order", np.arange(t)), ("24 random frames", rng.permutation(t)[:24])):
        start = time.perf_counter()
        for _ in range(3):
            out = src.read_timesteps(idx)
        dt = (time.perf_counter() - start) / 3
        print(f"ZarrStreamingSource.read_timesteps, {name}: {out.size / dt / 1e6:.1f} M values/s")


def mask_pass():
    from dazuze.encoder.compressor import ZOLVCompressor

    rng = np.random.default_rng(1)
    cube = rng.random((40, 1000, 1000, 2), dtype=np.float32)
    cube[rng.random(cube.shape) < 0.02] = np.nan

    class Source:
        n_timesteps, height, width, n_bands = cube.shape
        scale_factor = 1.0

        def __init__(self, **kw):
            pass

        def read_timesteps(self, idx):
            return cube

        def build_meta_info(self):
            return {}

    real = sys.modules.get("dazuze.encoder.streaming_sources")
    sys.modules["dazuze.encoder.streaming_sources"] = types.SimpleNamespace(ZarrStreamingSource=Source)
    try:
        comp = ZOLVCompressor(train_mode="native_cpu")
        ref = cube.copy()
        start = time.perf_counter()
        comp.load_dataset_zarr("bench", valid_range=(0, 1))
        dt = time.perf_counter() - start
    finally:
        if real is not None:
            sys.modules["dazuze.encoder.streaming_sources"] = real
    start = time.perf_counter()
    mask = ~np.isfinite(ref).all(axis=-1)
    np.nan_to_num(ref, copy=False, nan=0.0)
    dn = time.perf_counter() - start
    assert np.array_equal(mask, comp.nodata_mask_vol) and np.array_equal(ref, comp.volume)
    print(f"load_dataset_zarr mask + NaN pass over {cube.size / 1e6:.0f} M values: {dt * 1e3:.0f} ms "
          f"(NumPy isfinite/all + nan_to_num: {dn * 1e3:.0f} ms), {os.cpu_count()} cores")


if __name__ == "__main__":
    with tempfile.TemporaryDirectory() as tmp:
        zarr_read_rate(tmp)
    mask_pass()
