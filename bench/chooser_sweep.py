"""Sweeps behind the rules of dazuze.chooser, run through the demo's own job.

Every row runs examples/compress_demo.py's main job (load, chosen settings plus the row's
flags, fit, save) and measures the written files rebuilt with dazuze.decode over every
frame, in physical units; ratios are against the raw float32 bytes of the valid values.

    PYTHONPATH=src /usr/bin/python3 bench/chooser_sweep.py            # every group below
    PYTHONPATH=src /usr/bin/python3 bench/chooser_sweep.py tiers      # one group

Findings (December 2026, 15 cores shared with other jobs: wall times are 2-5x what an
idle machine gives, so CPU seconds are printed too). "t F" is t_features_per_level, the
features per level of the latent code and time grids; 8-bit weights unless noted. The
local spread (dazuze.chooser.local_spread) is 0.353 degC on ersst, 3.99 on stageiv, 51 /
1.3 on bcsd (pr / tas), against standard deviations of 11.6, 8.3 and 79 / 7.3.

* Temporal mode ("modes"). On ersst (128 frames) the "latent" mode with time levels
  doubling from 4 to 128 (one vertex per frame) is the one that reaches the targets:
  the 12-frame recipe of the old demo (hash3d, 4 time levels) needed 241 s for 0.45 degC
  at 150x, latent gets 0.378 degC at 261x in a fraction of that. On bcsd (12 frames)
  hash3d and latent are within ~30 % of each other at equal bytes (hash3d slightly
  better in error, latent in ratio), so one rule serves every cube with frames.
* Quality dial ("tiers", ersst, 57 epochs, xy hash 1024):
      t F  t hash  bits   ratio   rmse degC   rmse / local spread
       2    1024    8    261.5     0.378         1.07
       4    2048    8    138.0     0.295         0.84
       8    4096    8     78.1     0.226         0.64
      16    4096    8     45.5     0.161         0.46
      16    8192    8     32.5     0.136         0.39
      16   16384    8     31.9     0.137         0.39
      32    8192    8     18.6     0.087         0.25
      64   16384    8      8.6     0.0496        0.14
      64   16384   16      3.0     0.0358        0.10
      32    4096   16      9.9     0.093         0.26
       8    8192   16     18.9     0.175         0.50
  Growing the features per level of the latent grids lowers the error far more per byte
  than growing the hash tables or the spatial grid (xy hash 4096 instead of 1024 at t F 8
  gained 0.016 degC for 22 % more bytes; xy F 4 instead of 2 gained 0.015 for 40 %; a
  decoder of 64 instead of 32 gained 0.02 for 7 % more bytes but ran 2x slower). The
  bounds of QUALITY_TIERS are the measured relative errors plus ~5 %, so a target at a
  bound is met. The rule carries over: stageiv's default (0.5 x 3.99 = 2.0 mm) gets 0.81
  mm at 26x, bcsd's (27.6 / 0.76) 7.0 / 0.175 at 12.7x: small and rough cubes land below
  their target, never above it, which leaves ratio unused there (stageiv at 1.0 mm gets
  0.39 at 8.4x; bcsd at 4.6 / 0.148 gets the 16-bit row, 4.28 / 0.115 at 2.9x, where
  --bits 8 gives 4.46 / 0.122 at 5.1x).
* Weight bits ("bits"). 8-bit weights give 2-2.8x the ratio of 16-bit ones for the same
  model and beat 16-bit ones at equal bytes wherever the grid can still grow (t F 32:
  18.6x at 0.087 degC with 8 bits, 9.9x at 0.093 with 16; bcsd t F 64: 5.2x at 3.70 /
  0.130 with 8 bits, 2.9x at 3.22 / 0.105 with 16). At the largest grid (t F 64, the
  engine's limit) 8 bits stop at 0.14 x the local spread on ersst (0.0496 degC for a 0.04
  target) where 16 bits reach 0.10 (0.0358): the last row keeps 16 bits, the one dial left.
* Sample budget and early stopping ("budget"). 30 -> 100 epochs on ersst (42M -> 140M
  samples) lowered the error from 0.358 to 0.324 degC (t F 2): the gain flattens past ~60
  epochs, so the budget is 80M samples (57 epochs on ersst), which also fits the 60 s
  goal. Early stopping hurts: the learning rate follows a cosine over the planned steps
  and a stop cuts off its low end. stageiv with a stop (patience 16) ended at 1.48 mm,
  without one at 0.81 mm; bcsd 7.65 / 0.22 with, 6.59 / 0.17 without. On small cubes the
  gain per epoch is small (bcsd: 1 epoch = 2005 steps 7.55 / 0.177, 1000 epochs 6.59 /
  0.170), so the cap is 500 epochs. Batches of a quarter of the valid pixels (bcsd 4096)
  against half (8192): 6.59 / 0.170 against 7.11 / 0.180 at the same epochs.
* Step budget ("steps", January 2027: one model per set, the fit's own keywords with the
  step floor min_steps, 8-bit weights). The error follows the planned steps more than the
  samples, so the rate control plans its fits in steps:
      set    model      epochs x batch   min_steps   steps    rmse            fit s
      ersst  t F 16     57 x 16384       2005        4,920    0.1875          16.8
      ersst  t F 16     54 x 16384       1           4,660    0.1721          19.1
      ersst  t F 16     27 x 8192        4800        4,800    0.1751          12.8
      ersst  t F 16     12 x 8192        1           2,070    0.2037           5.7
      bcsd   t F 8      1 x 4096         2005        2,005    9.95 / 0.235     3.0
      bcsd   t F 8      1 x 4096         1               7    83.0 / 7.31      0.0
      bcsd   t F 8      600 x 4096       4800        4,800    9.27 / 0.244    15.3
  Batches of 8,192 over 4,800 steps match 16,384 over the same steps (within the ±0.015
  degC two runs of one plan differ by here) in two thirds of the time; 2,000 steps cost
  ~0.03 degC. Hence STEP_BUDGET = 4800 and STEP_SAMPLES = 40M (8,192 a step) in
  dazuze.chooser; the floor of 2,005 steps stays fit's default, and with min_steps=1 one
  epoch of bcsd is its 7 steps, as asked. Small cubes gain little past 2,000 steps.
  Tight targets (ersst at 0.1 degC, t F 32-33, measured from the files with 16-bit / int8
  weights): 8,192 x 4,800 steps 0.0894 / 0.0982; 4,096 x 4,800 0.1168 / 0.1189; 2,048 x
  4,800 0.159 / 0.161; 2,048 x 9,600 0.1265 / 0.1285; 16,384 x 2,400 0.1184 / 0.1239;
  16,384 x 3,600 0.0866 / 0.0988. A large latent grid follows the samples more than the
  steps, so the batch stays 8,192. t F 29 over 7,200 steps gave 0.0832 / 0.0975 at 21.8 : 1
  (t F 32 over 4,800: 19.7 : 1) in about 1.4x the time, but the int8 error of nearly equal
  models varies by up to 15 % (t F 30 over 7,200: 0.0925 / 0.1105), so the budget stays
  4,800 steps; the rate control trains a near miss on for a sixth more (lr from 0.003: t F
  33 0.1029 -> 0.0996 with 800 steps, 0.1005 with 1,200 of 4,096, 0.1065 with 1,200 of 2,048).
* Other shapes ("shapes": synthetic Zarr cubes, a smooth moving field with a seasonal
  cycle and noise of 0.2): 365 frames of 24 x 32 get 32.1x at 0.195 (target 0.564; hash3d
  instead of latent 33.9x at 0.261, so latent holds for long series of small frames); 8
  frames of 256 x 256 get 44.0x at 0.189 (target 0.235); one frame of 128 x 128 gets
  4.3x at 0.106 for a 0.103 target with the fixed spatial grid (xy F 2, hash 1024); the
  quality dial turned on the spatial grid instead (xy F 16, hash 4096) memorised the
  noise (0.3x at 0.012; xy F 2 with hash 4096: 2.1x at 0.023), so single frames keep the
  fixed grid until a spatial dial is measured. A series without values beyond the
  threshold writes no rectified file (365 x 24 x 32).
* Residual threshold: the max-error target times 0.98 (the int16 residual values add at
  most half a step of the largest outlier / 32767, far below 2 %). Default max-error
  target 5 x the RMSE target, at most 3 % of the band's range (ersst 0.88 degC).
"""
import contextlib
import io
import pathlib
import sys
import tempfile

import numpy as np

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
        ("ersst", ["--rmse", "0.2", "--model", "t_hash_size=8192"]),
        ("ersst", ["--rmse", "0.2", "--model", "xy_hash_size=4096"]),
        ("ersst", ["--rmse", "0.2", "--model", "decoder_hidden=64"]),
    ],
    "bits": [
        ("ersst", ["--rmse", "0.1", "--bits", "16"]),
        ("ersst", ["--rmse", "0.1", "--bits", "8"]),
        ("bcsd", ["--rmse", "4.6", "0.148", "--bits", "16"]),
        ("bcsd", ["--rmse", "4.6", "0.148", "--bits", "8"]),
    ],
    "budget": [
        ("ersst", ["--epochs", "30"]),
        ("ersst", ["--epochs", "100"]),
        ("ersst", ["--batch-size", "65536"]),
        ("bcsd", ["--early-stop", "off"]),
        ("bcsd", ["--early-stop", "on"]),
        ("stageiv", ["--early-stop", "on"]),
        ("bcsd", ["--epochs", "1"]),
        ("bcsd", ["--batch-size", "8192"]),
    ],
    "sets": [
        ("bcsd", []),
        ("stageiv", []),
        ("ersst", []),
    ],
    "steps": "steps",  # run by run_steps below: the fit's own keywords, which the demo has no flags for
    "shapes": [
        ("synthetic-1x128x128", []),
        ("synthetic-365x24x32", []),
        ("synthetic-8x256x256", []),
        ("synthetic-365x24x32", ["--model", "temporal_mode=hash3d"]),
    ],
}


def synthetic_store(folder, name):
    """A Zarr store of a smooth moving field with a seasonal cycle and a little noise,
    shaped as the name says (synthetic-TxHxW)."""
    import numpy as np
    import zarr

    T, H, W = (int(v) for v in name.split("-")[1].split("x"))
    rng = np.random.default_rng(7)
    t = np.arange(T, dtype=np.float64)[:, None, None]
    y = np.linspace(0, 1, H)[None, :, None]
    x = np.linspace(0, 1, W)[None, None, :]
    data = (10 * np.sin(2 * np.pi * (3 * x + t / 50.0)) * np.cos(2 * np.pi * 2 * y)
            + 5 * np.sin(2 * np.pi * t / 12.0) * y + 20 + rng.normal(0, 0.2, (T, H, W)))
    path = pathlib.Path(folder) / f"{name}.zarr"
    g = zarr.open_group(str(path), mode="w")
    g.create_dataset("time", data=t.ravel()).attrs.update(
        {"_ARRAY_DIMENSIONS": ["time"], "units": "days since 2000-01-01", "calendar": "proleptic_gregorian"})
    a = g.create_dataset("v", data=data.astype(np.float32), chunks=(1, H, W))
    a.attrs["_ARRAY_DIMENSIONS"] = ["time", "y", "x"]
    return [str(path), "--variable", "v"]


# (set, quality index, epochs, batch, min_steps): the same model trained on different step plans
STEP_ROWS = [
    ("ersst", 4.0, 57, 16384, 2005),  # the sample budget: 4,900 steps of 16,384
    ("ersst", 4.0, 27, 8192, 4800),  # the step budget: 4,800 steps of 8,192
    ("ersst", 4.0, 12, 8192, 1),  # 2,070 steps of 8,192
    ("ersst", 4.0, 54, 16384, 1),  # 4,660 steps of 16,384
    ("bcsd", 3.0, 1, 4096, 2005),  # one epoch: the default floor plans 2,005 steps
    ("bcsd", 3.0, 1, 4096, 1),  # one epoch is 7 steps
    ("bcsd", 3.0, 600, 4096, 4800),
]


def run_steps(out):
    """Fits of one model per row with the row's step plan, saved and measured from the file."""
    import time

    import dazuze.encoder.compressor as cm
    from dazuze.chooser import choose_settings, local_spread
    from dazuze.decode import cube_mapping
    from dazuze.ratecontrol import measure_file

    for name, q, epochs, batch, min_steps in STEP_ROWS:
        args = SETS[name]
        comp = cm.ZOLVCompressor(train_mode="native_cpu")
        with contextlib.redirect_stdout(io.StringIO()):
            if args[0].endswith(".zarr"):
                volume, mask = comp.load_dataset_zarr(args[0], variable=args[2],
                                                      valid_range=[float(args[4]), float(args[5])])
            else:
                volume, mask = comp.load_dataset_folder(args[0], expected_bands=2, scale_factor=1.0)
            scale, offset = cube_mapping(comp) or (1.0, 0.0)
            source = volume.astype(np.float32) * np.float32(scale) + np.float32(offset)
            source[mask] = np.nan
            del volume, mask
            comp.prepare_training_data_optimized()
            s = choose_settings(source.shape, local_spread(source), quality=q)
            comp.build_zolv_model(**s.model)
            t0 = time.perf_counter()
            comp.fit(epochs=epochs, batch_size=batch, lr=0.01, early_stop=False, min_steps=min_steps)
            seconds = time.perf_counter() - t0
            path = pathlib.Path(out) / f"{name}-steps.zolv"
            comp.save_zolv(str(path), quantization_bit=8, save_residuals=False)
        rmse, _ = measure_file(path, source)
        print(f"{name:8} q {q} t F {s.model['t_features_per_level']}: {epochs} epochs x {batch}, min_steps "
              f"{min_steps} | rmse {' / '.join(f'{r:.4g}' for r in rmse)} | {seconds:.1f} s", flush=True)


def run(name, flags, out):
    source = synthetic_store(out, name) if name.startswith("synthetic-") else SETS[name]
    argv = source + flags + ["--out", out, "--no-plot"]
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
    return (f"{name:8} {' '.join(flags) or '(chosen)':45} | {' | '.join(cells)} | target "
            f"{' '.join(f'{v:.3g}' for v in res['settings'].rmse_target)} | "
            f"{res['seconds']:5.1f} s, {res['cpu_seconds']:4.0f} CPU s | t F {s.model['t_features_per_level']} "
            f"hash {s.model['t_hash_size']} bits {s.bits} epochs {s.fit['epochs']}")


def main(argv):
    groups = argv or list(GROUPS)
    with tempfile.TemporaryDirectory() as out:
        for g in groups:
            print(f"--- {g}")
            if GROUPS[g] == "steps":
                run_steps(out)
                continue
            for name, flags in GROUPS[g]:
                print(row(name, flags, run(name, flags, out)), flush=True)
    return 0


if __name__ == "__main__":
    sys.exit(main(sys.argv[1:]))
