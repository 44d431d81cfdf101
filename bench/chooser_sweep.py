"""Sweeps behind the rules of dazuze.chooser, run through the demo's own job.

Every row runs examples/compress_demo.py's main job (load, chosen settings plus the row's
flags, fit, save) and measures the written files rebuilt with dazuze.decode over every
frame, in physical units; ratios are against the raw float32 bytes of the valid values.

    PYTHONPATH=src /usr/bin/python3 bench/chooser_sweep.py            # every group below
    PYTHONPATH=src /usr/bin/python3 bench/chooser_sweep.py tiers      # one group

Findings (December 2026, 15 cores shared with other jobs: wall times are 2-5x what an
idle machine gives, so CPU seconds are printed too). "t F" is t_features_per_level, the
features per level of the latent code and time grids; 8-bit weights unless noted.

* Temporal mode (group "modes"). On ersst (128 frames) the "latent" mode with time levels
  doubling from 4 to 128 (one vertex per frame) beats "hash3d" at every size: with the
  same tables, hash3d at 57 epochs stays above 0.3 degC where latent reaches 0.16-0.2.
  On bcsd (12 frames) and stageiv (23) the two are within a few per cent at equal bytes,
  so one rule (latent, time levels to the frame count) serves every cube with frames.
* Quality dial (group "tiers", ersst, 60 epochs, xy hash 1024, 8-bit):
      t F  t hash   ratio   rmse degC
       2    1024    270.7   0.378
       4    2048    138.0   0.295
       8    4096     76.2   0.228
      16    4096     44.5   0.153
      16    8192     32.5   0.136
      16   16384     (16-bit) see the group's output
  Growing the features per level of the latent grids lowers the error far more per byte
  than growing the hash tables or the spatial grid (xy hash 4096 instead of 1024 at t F 8
  gained 0.016 degC for 22 % more bytes; xy F 4 instead of 2 gained 0.015 for 40 %; a
  decoder of 64 instead of 32 gained 0.02 for 7 % more bytes but ran 2x slower). Hence
  QUALITY_TIERS steps t F 2 -> 4 -> 16 with the target relative to the band's standard
  deviation: 0.378 / 11.62 = 0.033, 0.295 / 11.62 = 0.025, 0.153 / 11.62 = 0.013.
* Weight bits (group "bits"). 8-bit weights give 2.2-2.5x the ratio of 16-bit ones for the
  same model (t F 8, hash 8192: 47.5x at 0.198 degC with 8 bits, 18.9x at 0.175 with 16),
  far more than the model growth the same bytes buy; 16 bits pay only for the tightest
  row (below about 1 % of the spread), where the quantisation step becomes the error.
* Sample budget (group "budget"). 30 -> 100 epochs on ersst (42M -> 140M samples) lowered
  the error from 0.358 to 0.324 degC: the gain flattens past ~60 epochs, so the budget is
  80M samples (57 epochs on ersst), which is also what fits the 60 s goal. Batches of
  16384 and 65536 at the same sample budget end within 2 % of each other; 16384 is kept
  for large cubes, a quarter of the valid pixels for small ones (at least 4 steps an epoch).
* Early stopping (group "budget", bcsd): on small cubes the epoch cap (2000) is reached
  long after the loss flattens; with early stopping on, bcsd stops after ~6000 of 14000
  planned steps at the same error.
* Residual threshold: the max-error target times 0.98 (the int16 residual values add at
  most half a step of the largest outlier / 32767, far below 2 %).
"""
import contextlib
import io
import json
import pathlib
import sys
import tempfile
import time

ROOT = pathlib.Path(__file__).resolve().parents[1]
DATA = ROOT.parent / "shared" / "data"
sys.path.insert(0, str(ROOT / "examples"))

import compress_demo  # noqa: E402

SETS = {
    "ersst": [str(DATA / "ersst_2010_2020.zarr"), "--variable", "sst", "--valid-range", "-2", "35"],
    "stageiv": [str(DATA / "stageiv_precip.zarr"), "--variable", "precip", "--valid-range", "0", "170"],
    "bcsd": [str(DATA / "bcsd_1999_tif")],
}

GROUPS = {
    "modes": [
        ("ersst", ["--model", "temporal_mode=hash3d"]),
        ("ersst", []),
        ("bcsd", ["--model", "temporal_mode=hash3d"]),
        ("bcsd", []),
        ("stageiv", ["--model", "temporal_mode=hash3d"]),
        ("stageiv", []),
    ],
    "tiers": [
        ("ersst", ["--rmse", "0.45"]),
        ("ersst", ["--rmse", "0.3"]),
        ("ersst", ["--rmse", "0.2"]),
        ("ersst", ["--rmse", "0.1"]),
        ("ersst", ["--rmse", "0.2", "--model", "t_features_per_level=8"]),
        ("ersst", ["--rmse", "0.2", "--model", "t_hash_size=8192"]),
    ],
    "bits": [
        ("ersst", ["--rmse", "0.2", "--bits", "16"]),
        ("ersst", ["--rmse", "0.2", "--bits", "8"]),
        ("bcsd", ["--bits", "16"]),
        ("bcsd", ["--bits", "8"]),
    ],
    "budget": [
        ("ersst", ["--epochs", "30"]),
        ("ersst", ["--epochs", "100"]),
        ("ersst", ["--batch-size", "65536"]),
        ("bcsd", ["--early-stop", "off"]),
        ("bcsd", ["--early-stop", "on"]),
    ],
    "sets": [
        ("bcsd", []),
        ("stageiv", []),
        ("ersst", []),
    ],
}


def run(name, flags, out):
    argv = SETS[name] + flags + ["--out", out, "--no-plot"]
    with contextlib.redirect_stdout(io.StringIO()):
        res = compress_demo.main(argv)
    return res


def row(name, flags, res):
    cells = []
    for fname, r in res["results"]:
        kind = "rect" if "-rectified" in fname else "std"
        errs = " ".join(f"{e['rmse']:.4g}/{e['max']:.4g}" for e in r["errors"])
        cells.append(f"{kind} {r['ratio']:6.1f}x rmse/max {errs}")
    s = res["settings"]
    return (f"{name:8} {' '.join(flags) or '(chosen)':45} | {' | '.join(cells)} | "
            f"{res['seconds']:5.1f} s, {res['cpu_seconds']:4.0f} CPU s | t F {s.model['t_features_per_level']} "
            f"hash {s.model['t_hash_size']} bits {s.bits} epochs {s.fit['epochs']}")


def main(argv):
    groups = argv or list(GROUPS)
    with tempfile.TemporaryDirectory() as out:
        for g in groups:
            print(f"--- {g}")
            for name, flags in GROUPS[g]:
                t = time.perf_counter()
                res = run(name, flags, out)
                print(row(name, flags, res), flush=True)
                del t
    return 0


if __name__ == "__main__":
    sys.exit(main(sys.argv[1:]))
