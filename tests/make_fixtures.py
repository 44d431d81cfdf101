"""Write the stored fixtures of tests/fixtures/: small .zolv containers of every variant,
each with the values dazuze.decode rebuilds from it.

    PYTHONPATH=src /usr/bin/python3 tests/make_fixtures.py [NAME ...]

Run by hand only, after a deliberate change of the file format or of the decoded values
(CI never runs it: tests/python/test_fixtures.py rebuilds the stored files and compares
them with the stored values, so a change that breaks an old file fails there). Each
fixture NAME is three files:

    NAME.zolv    the container
    NAME.npz     "values": the rebuilt cube (float32, NaN = no data); "half_steps" for a
                 sparse residual track; "window" and "window_values" for the tiled file
    NAME.json    what it is: variant, shape, weights, block, log, mask, residual layouts,
                 chunk count, the source cube's description, the model and fit settings
                 and the dazuze commit it was made with

The cubes are synthetic (a few frames of 12 x 16 pixels, one or two bands, smooth fields
with a little noise and patches of no data) and the models tiny, trained a few hundred
steps at most, so the folder stays small.
"""
import argparse
import contextlib
import io
import json
import os
import pathlib
import shutil
import subprocess
import sys
import tempfile

import numpy as np

ROOT = pathlib.Path(__file__).resolve().parents[1]
OUT = ROOT / "tests" / "fixtures"
sys.path.insert(0, str(ROOT / "src"))

T, H, W = 5, 12, 16
DATES = [f"2001-0{m + 1}-15" for m in range(T)]
sys.path.insert(0, str(ROOT / "bench"))
from reference_config import R_MODEL  # noqa: E402

MODEL = dict(R_MODEL, xy_hash_size=2 ** 8, xy_base_resolution=4, xy_n_levels=2, t_hash_size=2 ** 6,
             t_base_resolution=2, t_n_levels=2, spatial_scale=1.0, decoder_hidden=8, n_hidden_layers=1)
FIT = dict(epochs=40, batch_size=256, early_stop=False)
TILE = (6, 8)  # 12 x 16 in 2 x 2 tiles
WINDOW = (1, 4, 3, 9, 5, 12)  # a window across all four tiles of the tiled file

# name: source ("folder": two-band GeoTIFFs in physical units; "zarr": one variable scaled
# by its valid range), weights, block, log, mask, residual threshold (physical units; None =
# no residual track) and the residual layouts the save must keep. The save keeps the smaller
# residual code, which for cubes this small is the dense one unless its codes grow wide: a
# spike of 1000 in one pixel (the tiny model cannot follow it) under a bound of 0.005 makes
# the sparse track win in the chunk that holds it.
CASES = {
    "int8_block1_static": dict(source="folder", weights="int8", block=1, log=False, mask="static"),
    "int16_block2_dynamic": dict(source="folder", weights="int16", block=2, log=False, mask="dynamic"),
    "float16_block1_log_dynamic": dict(source="folder", weights="float16", block=1, log=True, mask="dynamic"),
    "float16_block2_log_static_zarr": dict(source="zarr", weights="float16", block=2, log=True, mask="static"),
    "sparse_int8_block1_static": dict(source="folder", weights="int8", block=1, log=False, mask="static",
                                      spike=1000.0, threshold=[0.005, 0.005], layout=["chunked_v1"]),
    "dense_int16_block2_dynamic_zarr": dict(source="zarr", weights="int16", block=2, log=False, mask="dynamic",
                                            threshold=0.05, layout=["dense_v1"]),
    "tiled_int8_block1_dynamic": dict(source="folder", weights="int8", block=1, log=False, mask="dynamic",
                                      spike=1000.0, threshold=[0.005, 0.005], layout=["chunked_v1", "dense_v1"],
                                      tiled=True),
    "dense_v2_float16_block1_log_static": dict(source="folder", weights="float16", block=1, log=True,
                                               mask="static", threshold=[0.05, 0.05], layout=["dense_v2"]),
}
# The stored files of the two cases naming "dense_v1" were written when the save wrote that
# layout; the save now writes "dense_v2", so rewriting them fails the layout check on purpose:
# they stay as the record of the older layout, never to be rewritten.
QUANTIZATION_BIT = {"int8": 8, "int16": 16, "float16": 32}


def quiet(step, *args, **kwargs):
    with contextlib.redirect_stdout(io.StringIO()), contextlib.redirect_stderr(io.StringIO()):
        return step(*args, **kwargs)


SPIKE = (2, 8, 10)  # frame, row, column of the spike: in the tiled file, its lower right tile


def synthetic_cube(bands, mask, seed, spike=None):
    """(T, H, W, bands) float32 positive values, NaN where there is no data."""
    rng = np.random.default_rng(seed)
    t, y, x = np.meshgrid(np.arange(T), np.arange(H), np.arange(W), indexing="ij")
    out = []
    for b in range(bands):
        v = 10 + 4 * np.sin(x / (4.0 + b) + t / 2.0) + 3 * np.cos(y / 3.0 - b) + rng.normal(0, 0.4, (T, H, W))
        out.append(v)
    cube = np.stack(out, axis=-1).astype(np.float32)
    nodata = np.zeros((T, H, W), bool)
    nodata[:, :3, :4] = True  # a corner without data in every frame
    if mask == "dynamic":
        for f in range(T):
            nodata[f, 6 + f % 3:8 + f % 3, 11:14] = True  # a patch that moves
    if spike is not None:
        cube[SPIKE] = spike
    cube[nodata] = np.nan
    return cube


def write_folder(folder, cube):
    import rasterio
    from rasterio.transform import from_origin

    folder.mkdir(parents=True)
    for f, day in enumerate(DATES):
        data = np.moveaxis(cube[f], -1, 0)
        with rasterio.open(folder / f"frame_{day}.tif", "w", driver="GTiff", height=H, width=W,
                           count=data.shape[0], dtype="float32", crs="EPSG:4326", nodata=np.nan,
                           transform=from_origin(10.0, 50.0, 0.25, 0.25)) as ds:
            ds.write(data)


def write_store(path, values):
    """An xarray-style Zarr v2 store of one variable "v" (time, y, x) with a CF time axis."""
    import zarr

    root = zarr.open_group(str(path), mode="w")
    v = root.create_dataset("v", data=values, chunks=(T, H, W), dtype="f4", fill_value=None)
    v.attrs["_ARRAY_DIMENSIONS"] = ["time", "y", "x"]
    days = (np.array(DATES, dtype="datetime64[D]") - np.datetime64("2001-01-01")).astype("i8")
    t = root.create_dataset("time", data=days, dtype="i8")
    t.attrs["_ARRAY_DIMENSIONS"] = ["time"]
    t.attrs["units"] = "days since 2001-01-01"
    t.attrs["calendar"] = "standard"
    for name, coord in (("y", np.arange(H, 0, -1) * 0.5), ("x", np.arange(W) * 0.5)):
        c = root.create_dataset(name, data=coord.astype("f8"), dtype="f8")
        c.attrs["_ARRAY_DIMENSIONS"] = [name]
    zarr.consolidate_metadata(str(path))


def source_record(case, seed):
    bands = 2 if case["source"] == "folder" else 1
    rec = {"kind": case["source"], "shape": [T, H, W, bands], "seed": seed, "dates": DATES,
           "nodata": "corner" + (" and a moving patch" if case["mask"] == "dynamic" else "")}
    if case.get("spike") is not None:
        rec.update(spike=case["spike"], spike_at=list(SPIKE))
    if case["source"] == "zarr":
        rec.update(variable="v", valid_range=[0.0, 20.0])
    return rec


def encode_single(case, src, source, work):
    import dazuze.encoder.compressor as comp

    obj = quiet(comp.ZOLVCompressor, train_mode="native_cpu")
    if case["source"] == "folder":
        quiet(obj.load_dataset_folder, str(src), expected_bands=2, scale_factor=1.0)
        scale = 1.0
    else:
        quiet(obj.load_dataset_zarr, str(src), variable="v", valid_range=tuple(source["valid_range"]))
        scale = source["valid_range"][1] - source["valid_range"][0]
    block = (case["block"], case["block"])
    quiet(obj.prepare_training_data_optimized, use_log=case["log"], block_size=block)
    quiet(obj.build_zolv_model, block_size=block, **MODEL)
    quiet(obj.fit, **FIT)
    fn = work / "c.zolv"
    threshold = case.get("threshold")
    kwargs = dict(quantization_bit=QUANTIZATION_BIT[case["weights"]], mask_mode=case["mask"],
                  save_residuals=threshold is not None)
    if threshold is not None:  # the save takes the threshold in the loaded cube's units
        kwargs["residual_threshold"] = [v / scale for v in np.atleast_1d(threshold)]
    quiet(obj.save_zolv, str(fn), **kwargs)
    return fn.with_name("c-rectified.zolv") if threshold is not None else fn


def encode_tiles(case, src, work):
    from dazuze.tiled import encode_tiled

    fn = work / "t.zolv"
    settings = dict(MODEL, **FIT)
    settings.update(expected_bands=2, scale_factor=1.0, block_size=(case["block"], case["block"]),
                    use_log=case["log"], quantization_bit=QUANTIZATION_BIT[case["weights"]], mask_mode=case["mask"],
                    save_residuals=case.get("threshold") is not None, engine_threads=1)
    if case.get("threshold") is not None:
        settings["residual_threshold"] = case["threshold"]
    quiet(encode_tiled, src, fn, tile=TILE, n_workers=2, timeout=600, measure=False, **settings)
    return fn


def commit():
    def git(*args):
        return subprocess.run(["git", "-C", str(ROOT), *args], capture_output=True, text=True).stdout.strip()

    head = git("rev-parse", "HEAD")
    return head + ("-dirty" if git("status", "--porcelain", "--untracked-files=no", "src", "cpp") else "")


def describe(path, case, name, source, made_with):
    from dazuze.format.chunk_io import decode_mask
    from dazuze.format.container import read_container
    from dazuze.format.dense_residual import residual_layout

    cont = read_container(path)
    layouts, masks, weights = set(), set(), set()
    for i in range(len(cont.manifest.chunks)):
        ch = cont.chunk(i)
        weights.add(ch.meta.quantization_info.get("mode"))
        if ch.meta.has_residuals and ch.residual:
            layouts.add(residual_layout(ch.meta.residual_info))
        masks.add({0: "static", 1: "dynamic"}[decode_mask(ch.mask)[0]] if ch.mask else "no")
        assert list(ch.meta.model_config["block_size"]) == [case["block"]] * 2, (name, ch.meta.model_config)
    assert layouts == set(case.get("layout") or ()), (name, layouts)
    assert masks == {case["mask"]}, (name, masks)
    assert {m.split("_")[0] for m in weights} == {case["weights"]}, (name, weights)
    return {"name": name, "file": f"{name}.zolv", "expected": f"{name}.npz",
            "variant": {k: case.get(k) for k in ("weights", "block", "log", "mask", "threshold", "tiled")},
            "shape": list(cont.meta.shape), "chunks": len(cont.manifest.chunks),
            "residual_layouts": case.get("layout") or [], "quantization_mode": sorted(weights)[0],
            "source": source, "model": MODEL, "fit": FIT,
            "tile": list(TILE) if case.get("tiled") else None,
            "window": list(WINDOW) if case.get("tiled") else None, "dazuze_commit": made_with}


def make(name, case, seed, made_with):
    from dazuze.decode import reconstruct, residual_half_steps

    source = source_record(case, seed)
    with tempfile.TemporaryDirectory() as tmp:
        work = pathlib.Path(tmp)
        cube = synthetic_cube(source["shape"][3], case["mask"], seed, case.get("spike"))
        if case["source"] == "folder":
            src = work / "frames"
            write_folder(src, cube)
        else:
            src = work / "s.zarr"
            write_store(src, cube[..., 0])
        path = encode_tiles(case, src, work) if case.get("tiled") else encode_single(case, src, source, work)
        record = describe(path, case, name, source, made_with)
        shutil.copyfile(path, OUT / record["file"])
    fn = OUT / record["file"]
    expected = {"values": reconstruct(fn)}
    if "chunked_v1" in (case.get("layout") or ()):
        expected["half_steps"] = residual_half_steps(fn)
        assert expected["half_steps"].any(), name  # the track corrects something
    if case.get("tiled"):
        expected["window"] = np.asarray(WINDOW, np.int64)
        expected["window_values"] = reconstruct(fn, window=WINDOW)
    np.savez_compressed(OUT / record["expected"], **expected)
    (OUT / f"{name}.json").write_text(json.dumps(record, indent=1) + "\n")
    return fn.stat().st_size + (OUT / record["expected"]).stat().st_size


def main():
    parser = argparse.ArgumentParser(description=__doc__.split("\n\n")[0])
    parser.add_argument("names", nargs="*", help=f"fixtures to write (default: all of {', '.join(CASES)})")
    args = parser.parse_args()
    unknown = sorted(set(args.names) - set(CASES))
    if unknown:
        parser.error(f"unknown fixtures: {', '.join(unknown)}")
    os.environ.setdefault("PYTHONPATH", str(ROOT / "src"))  # the tiled run's workers import the same package
    OUT.mkdir(parents=True, exist_ok=True)
    made_with = commit()
    for seed, (name, case) in enumerate(CASES.items()):
        if args.names and name not in args.names:
            continue
        size = make(name, case, seed, made_with)
        print(f"{name}: {size} bytes")
    total = sum(p.stat().st_size for p in OUT.iterdir() if p.is_file())
    print(f"{OUT}: {total} bytes")


if __name__ == "__main__":
    main()
