"""Save-time benchmark on a cube of 10^7 samples (40 frames x 250 x 500 x 2 bands).

Prints the time of save_zolv(..., save_residuals=True) split into
  stored weights    what replaying the weights as stored adds to a save: the second
                    engine (built while the weight section is built), the decoded
                    weights loaded into it and the trained engine put back; medians
                    of the weight build and of the step after it, against saves of an
                    engine that cannot import weights (replayed as it is), in
                    alternating rounds; the decode and finite check of the weight
                    section, done in both, is printed on its own
  replay            the full residual replay (compute_residuals)
  sections          weight, mask and residual section building (replay excluded)
  records           dataset and chunk metadata records
  writing           chunk bytes and the two container writes
Run: PYTHONPATH=src /usr/bin/python3 bench/bench_save.py [--frames T --height H --width W]
When the training layout, the engine or the residual track are not built in this
checkout, the bench falls back to state set directly, a fake engine and a synthetic
residual track, and says so.
"""
import argparse
import contextlib
import io
import os
import tempfile
import sys
import time

import numpy as np

sys.path.insert(0, os.path.join(os.path.dirname(__file__), "..", "tests", "python"))
from dazuze.encoder.compressor import ZOLVCompressor  # noqa: E402
from testkit import NoImportEngine  # noqa: E402


class FakeEngine:
    """Weights of a realistic size: 16 levels x 2^18 x 2 features per encoding, a small decoder."""

    def __init__(self, C):
        self.C = C
        rng = np.random.default_rng(1)
        self._p = [(rng.standard_normal(16 * 2**18 * 2) * 1e-2).astype(np.float32),
                   (rng.standard_normal(8 * 2**18 * 2) * 1e-2).astype(np.float32),
                   (rng.standard_normal(64 * 64 * 2 + 64 * C) * 0.1).astype(np.float32)]
        self._n = ["spatial", "phenology", "decoder"]

    def export_weight_components(self):
        return self._p, self._n

    def forward(self, coords):
        # a smooth stand-in for a trained field: its error is the cube's noise
        c = np.asarray(coords, np.float32)
        return np.repeat((0.5 + 0.1 * np.sin(6.0 * c[:, :1] + 3.0 * c[:, 2:3])).astype(np.float32), self.C, axis=1)


def timed(stats, key, fn, marks=None):
    def wrapper(self, *a, **k):
        t0 = time.perf_counter()
        if marks is not None:
            marks.setdefault(key + ":start", t0)
        try:
            return fn(self, *a, **k)
        finally:
            t1 = time.perf_counter()
            stats[key] = stats.get(key, 0.0) + t1 - t0
            if marks is not None:
                marks[key + ":end"] = t1
    return wrapper


def make_state(T, H, W, C, notes):
    rng = np.random.default_rng(0)
    with contextlib.redirect_stdout(io.StringIO()):
        comp = ZOLVCompressor(train_mode="native_cpu")
    valid = np.ones((T, H, W), dtype=bool)
    valid[:, :, : W // 5] = False  # a static no-data strip (22 % ocean-like)
    cube = rng.random((T, H, W, C), dtype=np.float32)
    cube[~valid] = np.nan
    meta = {"n_bands": C, "timestamps": [f"2000-01-{1 + t % 28:02d}" for t in range(T)],
            "t_norms": np.linspace(0, 1, T).astype(np.float32).tolist(), "height": H, "width": W,
            "scale_factor": 1.0, "bands": None, "crs": "EPSG:4326",
            "transform": [0.1, 0.0, -120.0, 0.0, -0.1, 50.0]}
    meta.pop("bands")
    comp.meta_info.update(meta)
    try:
        comp.volume, comp.nodata_mask_vol = cube, ~valid
        with contextlib.redirect_stdout(io.StringIO()):
            comp.prepare_training_data_optimized()
            comp.build_zolv_model(xy_hash_size=2**18, xy_base_resolution=16, xy_n_levels=16, xy_per_level_scale=1.5,
                                  xy_features_per_level=2, t_hash_size=2**17, t_base_resolution=4, t_n_levels=8,
                                  t_per_level_scale=1.5, t_features_per_level=2, spatial_scale=1.0,
                                  decoder_hidden=64, n_hidden_layers=2)
        notes.append("real preparation and engine (untrained weights)")
    except NotImplementedError as e:
        notes.append(f"preparation/engine not built here ({e}); state set directly with a fake engine")
        comp.model = FakeEngine(C)
        comp.config = {"type": "ZOLVNetwork", "block_size": [1, 1]}
        comp.meta_info.update({"original_shape": [T, H, W, C], "data_range": [[0.0, 1.0]] * C,
                               "use_log": False, "norm_mode": 3})
        comp._native_pixel_mask = valid.reshape(-1)
        comp.cpu_mask = valid.reshape(-1)
        vals = np.nan_to_num(cube, nan=0.0).reshape(T * H * W, C)
        comp.cpu_values = np.ascontiguousarray(vals, dtype=np.float32)
        jj, ii = np.meshgrid(np.arange(W), np.arange(H))
        comp.xyz_cache = np.stack([(jj.ravel() + 0.5) / W, (ii.ravel() + 0.5) / H], axis=1).astype(np.float32)
        comp.time_lut = np.asarray(meta["t_norms"], np.float32)
    return comp


def synthetic_track(T, H, W, C, n):
    rng = np.random.default_rng(2)
    idx = np.unique(rng.integers(0, T * H * W * C, size=n, dtype=np.int64))
    return idx, (rng.standard_normal(idx.size) * 0.05).astype(np.float32)


def main():
    ap = argparse.ArgumentParser()
    ap.add_argument("--frames", type=int, default=40)
    ap.add_argument("--height", type=int, default=250)
    ap.add_argument("--width", type=int, default=500)
    ap.add_argument("--bands", type=int, default=2)
    ap.add_argument("--threshold", type=float, default=0.05)
    ap.add_argument("--rounds", type=int, default=4, help="alternating rounds for the stored-weights cost")
    args = ap.parse_args()
    T, H, W, C = args.frames, args.height, args.width, args.bands
    notes = []
    comp = make_state(T, H, W, C, notes)
    cls = ZOLVCompressor
    orig = {k: getattr(cls, k) for k in ("compute_residuals", "_build_weights_bytes", "_build_mask_bytes",
                                         "_build_residual_bytes", "_build_outer_meta", "_build_chunk_meta",
                                         "_write_v09_container", "compute_quality_metrics")}
    def measure(fake_residuals):
        stats = {}
        marks = {}
        outliers = None
        try:
            if fake_resid is not None and fake_residuals:
                cls._build_residual_bytes = fake_resid
            cls.compute_residuals = timed(stats, "replay", orig["compute_residuals"], marks)
            for k, key in (("_build_weights_bytes", "weights"), ("_build_mask_bytes", "mask"),
                           ("_build_residual_bytes", "residual+replay"), ("_build_outer_meta", "records"),
                           ("_build_chunk_meta", "records"), ("_write_v09_container", "container write")):
                setattr(cls, k, timed(stats, key, getattr(cls, k), marks))
            import dazuze.format.chunk_io as cio
            orig_wcb = cio.write_chunk_bytes

            def wcb(*a):
                t0 = time.perf_counter()
                try:
                    return orig_wcb(*a)
                finally:
                    stats["chunk bytes"] = stats.get("chunk bytes", 0.0) + time.perf_counter() - t0
            cio.write_chunk_bytes = wcb
            try:
                with tempfile.TemporaryDirectory() as d:
                    fn = os.path.join(d, "bench.zolv")
                    t0 = time.perf_counter()
                    with contextlib.redirect_stdout(io.StringIO()), contextlib.redirect_stderr(io.StringIO()):
                        comp.save_zolv(fn, save_residuals=True, residual_threshold=args.threshold,
                                       mask_mode="dynamic")
                    total = time.perf_counter() - t0
                    rect = os.path.join(d, "bench-rectified.zolv")
                    if os.path.exists(rect) and not fake_residuals:
                        from dazuze.format.container import read_container
                        outliers = read_container(rect).chunk().meta.residual_info.outlier_count
                    sizes = {f: os.path.getsize(os.path.join(d, f)) for f in sorted(os.listdir(d))}
            finally:
                cio.write_chunk_bytes = orig_wcb
        finally:
            for k, v in orig.items():
                setattr(cls, k, v)
        stats["_gap"] = marks.get("mask:start", 0.0) - marks.get("weights:end", 0.0)
        return stats, outliers, total, sizes

    track = synthetic_track(T, H, W, C, 200000)

    def fake_resid(self, T_, H_, W_, C_, *, residual_threshold, residual_dtype):
        return (b"\x00\x00\x00\x00\x01" + track[0].tobytes() + track[1].tobytes(),
                {"outlier_count": int(track[0].size), "dtype": "int16", "outlier_layout": "chunked_v1"})

    try:
        stats, outliers, total, sizes = measure(False)
        if hasattr(comp.model, "load_weight_components"):
            engine, runs = comp.model, {"stored": [], "as is": []}
            for _ in range(args.rounds):
                comp.model = NoImportEngine(engine)
                try:
                    runs["as is"].append(measure(False))
                finally:
                    comp.model = engine
                runs["stored"].append(measure(False))
            med = {k: {key: float(np.median([r[0].get(key, 0.0) for r in v])) for key in ("weights", "_gap")}
                   for k, v in runs.items()}
            totals = {k: float(np.median([r[2] for r in v])) for k, v in runs.items()}
            # the second engine is built while the weight section is: what it adds is the
            # weight build's slowdown and the wait, load and check after it
            stats["stored weights"] = (med["stored"]["weights"] - med["as is"]["weights"]) + \
                (med["stored"]["_gap"] - med["as is"]["_gap"])
            stats["decode check"] = med["as is"]["_gap"]
            total = totals["stored"]
            notes.append(f"save medians over {args.rounds} alternating rounds: {totals['stored']:.3f} s replaying the "
                         f"weights as stored, {totals['as is']:.3f} s replaying the engine as it is")
    except NotImplementedError as e:
        notes.append(f"residual track not available here ({e}): synthetic track of {track[0].size} "
                     "outliers, replay and residual section not measured")
        stats, outliers, total, sizes = measure(True)

    replay = stats.get("replay", 0.0)
    sections = stats.get("weights", 0) + stats.get("mask", 0) + stats.get("residual+replay", 0) - replay
    writing = stats.get("chunk bytes", 0) + stats.get("container write", 0)
    print(f"save_zolv on {T}x{H}x{W}x{C} = {T * H * W * C:,} samples, {os.cpu_count()} cores")
    for n in notes:
        print("  note:", n)
    stored = stats.get("stored weights", 0.0)
    print(f"  stored weights engine      : {stored:8.3f} s  ({100.0 * stored / total:.2f} % of the save; "
          f"{getattr(comp.model, 'param_count', 0):,} parameters)")
    print(f"  weight decode + finite check: {stats.get('decode check', 0.0):6.3f} s  "
          f"({100.0 * stats.get('decode check', 0.0) / total:.2f} % of the save)")
    print(f"  replay (compute_residuals) : {replay:8.3f} s")
    print(f"  section building           : {sections:8.3f} s  (weights {stats.get('weights', 0):.3f}, "
          f"mask {stats.get('mask', 0):.3f}, residual {stats.get('residual+replay', 0) - replay:.3f})")
    print(f"  metadata records           : {stats.get('records', 0):8.3f} s")
    print(f"  writing                    : {writing:8.3f} s  (chunk bytes {stats.get('chunk bytes', 0):.3f}, "
          f"containers {stats.get('container write', 0):.3f})")
    print(f"  total                      : {total:8.3f} s")
    if outliers is not None:
        print(f"  outliers: {outliers:,} at threshold {args.threshold}")
    for f, s in sizes.items():
        print(f"  {f}: {s / 1048576:.2f} MB")


if __name__ == "__main__":
    main()
