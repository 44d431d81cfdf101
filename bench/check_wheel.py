"""Builds the wheel, installs it into a fresh folder outside the checkout and runs it from there.

    /usr/bin/python3 bench/check_wheel.py

Prints the wheel's size and the time of each step; exits non-zero when the installed
package imports from the checkout, when `dazuze` (the console script and `python3 -m
dazuze`) fails, or when a tiny NetCDF file does not go through compress, decompress and
the xarray backend entry point (engine="dazuze").
"""
import os
import pathlib
import subprocess
import sys
import tempfile
import time

ROOT = pathlib.Path(__file__).resolve().parents[1]
PY = "/usr/bin/python3"


def run(cmd, **kw):
    t = time.perf_counter()
    res = subprocess.run([str(c) for c in cmd], capture_output=True, text=True, **kw)
    if res.returncode != 0:
        sys.exit(f"failed ({res.returncode}): {' '.join(map(str, cmd))}\n{res.stdout[-3000:]}\n{res.stderr[-3000:]}")
    return res, time.perf_counter() - t


def main():
    with tempfile.TemporaryDirectory(prefix="dazuze-wheel-") as tmp:
        tmp = pathlib.Path(tmp)
        wheels, site, work = tmp / "wheels", tmp / "site", tmp / "work"
        work.mkdir()
        _, t_build = run([PY, "-m", "pip", "wheel", "--no-build-isolation", "--no-deps", str(ROOT), "-w", wheels])
        wheel = next(wheels.glob("dazuze-*.whl"))
        print(f"wheel: {wheel.name}, {wheel.stat().st_size:,} bytes, built in {t_build:.1f} s")
        _, t_inst = run([PY, "-m", "pip", "install", "--no-deps", "--no-index", "--target", site, wheel])
        print(f"installed into {site} in {t_inst:.1f} s")
        env = {k: v for k, v in os.environ.items() if k != "PYTHONPATH"}
        env["PYTHONPATH"] = str(site)
        env["PATH"] = f"{site / 'bin'}:{env.get('PATH', '')}"
        res, _ = run([PY, "-c", "import dazuze, dazuze.encoder.compressor as c; print(dazuze.__file__); "
                                "print(c.__file__)"], cwd=work, env=env)
        for line in res.stdout.split():
            if str(ROOT) in line:
                sys.exit(f"the installed package imports from the checkout: {line}")
        print("imports from:", " ".join(res.stdout.split()))
        run([site / "bin" / "dazuze", "--help"], cwd=work, env=env)
        make = ("import sys; sys.path.insert(0, %r); from _xr_fixtures import write_netcdf; "
                "write_netcdf('some.nc', ascending=True, levels=[200, 850])" % str(ROOT / "tests" / "python"))
        run([PY, "-c", make], cwd=work, env=env)
        quick = ["--epochs", "1", "--batch-size", "1024", "--model", "xy_hash_size=256", "--model", "t_hash_size=512"]
        _, t_c = run([site / "bin" / "dazuze", "compress", "some.nc", "out.zolv", "--rmse", "60"] + quick, cwd=work,
                     env=env)
        _, t_d = run([PY, "-m", "dazuze", "decompress", "out.zolv", "back.nc"], cwd=work, env=env)
        check = ("import xarray as xr, numpy as np; a = xr.open_dataset('some.nc'); "
                 "b = xr.open_dataset('out.zolv', engine='dazuze'); c = xr.open_dataset('back.nc'); "
                 "assert list(a.z.dims) == list(b.z.dims) == list(c.z.dims); "
                 "assert np.array_equal(a.lat.values, c.lat.values); "
                 "d = a.z.values - c.z.values; print('rmse', float(np.sqrt(np.nanmean(d * d))))")
        res, _ = run([PY, "-c", check], cwd=work, env=env)
        print(f"compress {t_c:.1f} s, decompress {t_d:.1f} s, back.nc {res.stdout.strip()} (target 60)")
    print("wheel check: ok")


if __name__ == "__main__":
    main()
