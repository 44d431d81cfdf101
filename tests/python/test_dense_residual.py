"""The dense residual code: real saves rebuilt with dazuze.decode, every valid value within
its bound (physical units) whichever engine kernel decodes the file."""
import contextlib
import io
import json
import struct

import numpy as np
import pytest

import dazuze.encoder.compressor as comp
import dazuze.encoder.native_trainer as native_trainer
from dazuze.decode import cube_mapping, reconstruct, residual_half_steps
from dazuze.format.chunk_io import decode_mask, decode_residuals, read_chunk_bytes
from dazuze.format.container import read_container
from dazuze.format.dense_residual import (DENSE_LAYOUT_V2, dense_corrections, read_dense_header, residual_layout,
                                          section_bytes)
from testkit import ROUND_TRIP_MODEL

BOUND = {"pr": 4.0, "tas": 0.5}  # physical units: mm, degC


def quiet(step, *args, **kwargs):
    with contextlib.redirect_stdout(io.StringIO()), contextlib.redirect_stderr(io.StringIO()):
        return step(*args, **kwargs)


def loaded(shared_data, source):
    """(compressor, physical cube, no-data pixels or None, band names) of the bcsd cube."""
    from dazuze.encoder.streaming_sources import ZarrStreamingSource

    obj = quiet(comp.ZOLVCompressor, train_mode="native_cpu", global_start_date="1999-01-01",
                global_end_date="1999-12-31")
    if source == "folder":
        quiet(obj.load_dataset_folder, str(shared_data / "bcsd_1999_tif"), expected_bands=2, scale_factor=1.0)
        return obj, obj.volume.copy(), obj.nodata_mask_vol.copy(), ["pr", "tas"]
    path = str(shared_data / "bcsd_1999.zarr")
    # a streamed cube stays in physical units: the positive band, for the log transform
    name, valid = ("pr", (0.0, 1000.0)) if source == "streamed" else ("tas", (-5.0, 35.0))
    load = obj.load_dataset_zarr_streaming if source == "streamed" else obj.load_dataset_zarr
    quiet(load, path, variable=name, valid_range=valid)
    raw = ZarrStreamingSource(path, variable=name)
    cube = np.clip(raw.read_timesteps(np.arange(raw.n_timesteps)), *valid)
    return obj, cube, np.isnan(cube).any(axis=-1), [name]


def saved(obj, names, tmp_path, block, use_log, mask_mode="dynamic"):
    quiet(obj.prepare_training_data_optimized, use_log=use_log, block_size=(block, block))
    quiet(obj.build_zolv_model, block_size=(block, block), **ROUND_TRIP_MODEL)
    quiet(obj.fit, epochs=1, batch_size=2048, early_stop=False)
    scale = (cube_mapping(obj) or (1.0, 0.0))[0]
    bound = [BOUND[n] for n in names]
    fn = tmp_path / "c.zolv"
    quiet(obj.save_zolv, str(fn), quantization_bit=8, mask_mode=mask_mode, save_residuals=True,
          residual_threshold=[b / scale for b in bound])
    return fn.with_name("c-rectified.zolv"), np.asarray(bound)


class PortableTrainer(native_trainer.NativeTrainer):
    """The engine as a CPU without AVX2 runs it."""

    def __init__(self, *args, **kwargs):
        kwargs["simd"] = False
        super().__init__(*args, **kwargs)


def rebuilt_with_both_kernels(path, monkeypatch):
    first = reconstruct(path)
    with monkeypatch.context() as m:
        m.setattr(native_trainer, "NativeTrainer", PortableTrainer)
        portable = reconstruct(path)
    return first, portable


def assert_within(rebuilt, cube, nodata, bound):
    err = np.abs(rebuilt.astype(np.float64) - cube.astype(np.float64))
    valid = np.isfinite(cube)
    if nodata is not None:
        valid &= ~nodata[..., None]
    for b in range(cube.shape[-1]):
        e = err[..., b][valid[..., b]]
        assert e.size and np.all(np.isfinite(e)), "a valid value was not rebuilt"
        assert e.max() <= bound[b], (b, e.max(), bound[b])


CASES = [("folder", 1, False), ("folder", 1, True), ("folder", 2, False), ("folder", 2, True),
         ("zarr", 1, False), ("zarr", 2, True), ("streamed", 1, False), ("streamed", 2, True)]


@pytest.mark.parametrize("source, block, use_log", CASES)
def test_every_valid_value_within_its_bound_with_both_kernels(shared_data, tmp_path, monkeypatch, source, block,
                                                              use_log):
    obj, cube, nodata, names = loaded(shared_data, source)
    rect, bound = saved(obj, names, tmp_path, block, use_log)
    ch = read_container(rect).chunk()
    assert residual_layout(ch.meta.residual_info) == DENSE_LAYOUT_V2  # the smaller section at this bound
    for rebuilt in rebuilt_with_both_kernels(rect, monkeypatch):
        if source != "streamed":  # a streamed save stores no mask
            np.testing.assert_array_equal(np.isnan(rebuilt).any(axis=-1), nodata)
        assert_within(rebuilt, cube, nodata, bound)
    # the recorded corrected metrics are those of the dense code, from the file
    q = ch.meta.extras["quality_metrics"]
    assert q["source"] == "residual"
    scale = (cube_mapping(obj) or (1.0, 0.0))[0]
    assert all(band["max"] * scale <= bound[b] for b, band in enumerate(q["bands"]))
    assert not residual_half_steps(rect).any()


def test_a_window_decodes_only_its_frame_groups(tmp_path):
    # 48 frames of 192 x 256: 42 frames a group, so two groups
    rng = np.random.default_rng(3)
    T, H, W = 48, 192, 256
    t, y, x = np.meshgrid(np.arange(T), np.arange(H), np.arange(W), indexing="ij")
    cube = (10 * np.sin(x / 40.0 + t / 7.0) + 5 * np.cos(y / 30.0) + rng.normal(0, 0.3, (T, H, W)))
    cube = cube.astype(np.float32)[..., None]
    obj = quiet(comp.ZOLVCompressor, train_mode="native_cpu")
    nodata = np.zeros((T, H, W), bool)
    nodata[:, :20, :30] = True
    nodata[5, 100:120, 50:60] = True
    cube[nodata] = np.nan
    store = tmp_path / "s.zarr"
    write_store(store, cube[..., 0])
    quiet(obj.load_dataset_zarr, str(store), variable="v", valid_range=(-20.0, 20.0))
    quiet(obj.prepare_training_data_optimized)
    quiet(obj.build_zolv_model, **ROUND_TRIP_MODEL)
    quiet(obj.fit, epochs=1, batch_size=8192, early_stop=False)
    scale = cube_mapping(obj)[0]
    quiet(obj.save_zolv, str(tmp_path / "w.zolv"), quantization_bit=8, mask_mode="dynamic", save_residuals=True,
          residual_threshold=0.4 / scale)
    rect = tmp_path / "w-rectified.zolv"
    ch = read_container(rect).chunk()
    head = read_dense_header(ch.residual)
    assert head.shape == (T, H, W, 1) and head.group_frames < T and len(head.offsets) == 3
    whole = reconstruct(rect)
    assert_within(whole, cube, nodata, [0.4])
    np.testing.assert_array_equal(reconstruct(rect, window=(44, 48, 10, 90, 100, 200)),
                                  whole[44:48, 10:90, 100:200])
    # the first group's bytes are never read for a window of the second group's frames
    broken = bytearray(ch.residual)
    first = head.area_start + 10
    broken[first:first + 8] = b"\xff" * 8
    flags = decode_mask(ch.mask)
    with pytest.raises(ValueError):
        dense_corrections(bytes(broken), flags, head.shape, (0, 4))
    part = dense_corrections(bytes(broken), flags, head.shape, (44, 48))
    np.testing.assert_array_equal(part, dense_corrections(ch.residual, flags, head.shape, (44, 48)))


def write_store(path, values):
    """An xarray-style Zarr v2 store of one variable "v" (time, y, x) with a CF time axis."""
    import zarr

    root = zarr.open_group(str(path), mode="w")
    T, H, W = values.shape
    v = root.create_dataset("v", data=values, chunks=(8, H, W), dtype="f4", fill_value=None)
    v.attrs["_ARRAY_DIMENSIONS"] = ["time", "y", "x"]
    t = root.create_dataset("time", data=np.arange(T, dtype="i8"), dtype="i8")
    t.attrs["_ARRAY_DIMENSIONS"] = ["time"]
    t.attrs["units"] = "hours since 2000-01-01 00:00:00"
    t.attrs["calendar"] = "gregorian"
    for name, coord in (("y", np.arange(H, 0, -1)), ("x", np.arange(W))):  # rows north first
        c = root.create_dataset(name, data=coord.astype("f8"), dtype="f8")
        c.attrs["_ARRAY_DIMENSIONS"] = [name]
    zarr.consolidate_metadata(str(path))


def test_an_older_reader_refuses_the_dense_code_and_this_one_refuses_unknown_layouts(shared_data, tmp_path):
    obj, cube, nodata, names = loaded(shared_data, "folder")
    rect, _ = saved(obj, names, tmp_path, 1, False)
    ch = read_chunk_bytes(read_container(rect).chunk_bytes())
    # the sparse reader stops at the layout flag
    with pytest.raises(ValueError, match="outlier flag 3"):
        decode_residuals(ch.residual, ch.meta.residual_info)
    info = dict(ch.meta.residual_info.to_dict(), outlier_layout="dense_v9")
    with pytest.raises(ValueError, match="'dense_v9'"):
        residual_layout(info)
    assert struct.unpack_from("<IB", ch.residual, 0) == (0, 3)


def test_section_bytes_add_up_to_the_file(shared_data, tmp_path):
    obj, cube, nodata, names = loaded(shared_data, "folder")
    rect, _ = saved(obj, names, tmp_path, 1, False)
    parts = section_bytes(rect)
    ch = read_container(rect).chunk()
    assert (parts["weights"], parts["mask"], parts["residual"]) == (len(ch.weights), len(ch.mask), len(ch.residual))
    assert parts["weights"] + parts["mask"] + parts["residual"] + parts["meta"] == parts["total"] == \
        rect.stat().st_size
    assert parts["residual_layout"] == [DENSE_LAYOUT_V2]
    plain = section_bytes(tmp_path / "c.zolv")
    assert plain["residual"] == 0 and plain["residual_layout"] == []


def test_bounds_below_what_float32_values_hold_are_refused_before_training_and_by_the_save(shared_data, tmp_path):
    from dazuze.bounds import check_max_error, smallest_bounds

    cube = np.full((2, 3, 4, 2), np.nan, np.float32)
    cube[..., 0] = 34.9
    cube[..., 1] = 0.5
    floors = smallest_bounds(cube)
    assert floors[0] >= float(np.spacing(np.float32(34.9))) / 2 and floors[1] < floors[0]
    with pytest.raises(ValueError, match=r"band 'sst'.*smallest bound it allows is"):
        check_max_error([1e-7, 1.0], cube, band_names=["sst", "x"])
    assert check_max_error(1.0, cube) == floors
    # the save refuses one too, naming the band, and writes nothing
    obj, _, _, names = loaded(shared_data, "folder")
    quiet(obj.prepare_training_data_optimized)
    quiet(obj.build_zolv_model, **ROUND_TRIP_MODEL)
    with pytest.raises(ValueError, match=r"cannot be held for band 'pr'.*no bound below"):
        quiet(obj.save_zolv, str(tmp_path / "t.zolv"), quantization_bit=8, mask_mode="static", save_residuals=True,
              residual_threshold=[1e-7, 0.5])
    assert not list(tmp_path.iterdir())


def test_save_targets_and_block_sizes_refused_before_any_work(shared_data, tmp_path):
    obj, _, _, _ = loaded(shared_data, "folder")
    quiet(obj.prepare_training_data_optimized)
    quiet(obj.build_zolv_model, **ROUND_TRIP_MODEL)
    with pytest.raises(ValueError, match="ends in a slash"):
        quiet(obj.save_zolv, str(tmp_path / "x.zolv") + "/")
    obj.config["block_size"] = (1,)
    with pytest.raises(ValueError, match=r"block_size must hold exactly two values \(block height, block width\)"):
        quiet(obj.save_zolv, str(tmp_path / "y.zolv"))
    assert not list(tmp_path.iterdir())


# --------------------------------------------------------------------------- hostile dense_v2 sections

def _with_offsets(section, head, ends):
    """``section`` with its group offsets set from the groups' ends ``ends`` (area-relative)."""
    G = len(head.offsets) - 1
    start = head.area_start - 8 * (G + 1)
    return section[:start] + struct.pack(f"<{G + 1}Q", 0, *ends) + section[head.area_start:]


def _rezipped(path, out, residual):
    """A copy of the one-chunk container ``path`` whose chunk's residual section is ``residual``."""
    import zipfile

    from dazuze.format.chunk_io import write_chunk_bytes

    with zipfile.ZipFile(path) as z:
        members = {i.filename: z.read(i.filename) for i in z.infolist()}
    name = read_container(path).manifest.chunks[0].file
    ch = read_chunk_bytes(members[name])
    members[name] = write_chunk_bytes(ch.meta, ch.weights, ch.mask, residual)
    manifest = json.loads(members["manifest.json"])
    manifest["chunks"][0]["size_bytes"] = len(members[name])
    members["manifest.json"] = json.dumps(manifest).encode()
    with zipfile.ZipFile(out, "w") as z:
        for n, b in members.items():
            z.writestr(n, b)
    return name


@pytest.fixture(scope="module")
def dense_file(shared_data, tmp_path_factory):
    tmp = tmp_path_factory.mktemp("dense")
    obj, cube, nodata, names = loaded(shared_data, "folder")
    rect, _ = saved(obj, names, tmp, 1, False)
    return rect


def _cut(s, h):
    return _with_offsets(s[:-6], h, [len(s) - 6 - h.area_start])


def _flip(s, h):
    b = bytearray(s)
    b[h.area_start + (len(s) - h.area_start) // 2] ^= 0x21
    return bytes(b)


def _junk(s, h):
    return _with_offsets(s + b"\0\0", h, [len(s) + 2 - h.area_start])


def _groups(s, h):
    return s[:25] + struct.pack("<I", 1 << 30) + s[29:]


def _shape(s, h):
    return s[:9] + struct.pack("<i", 1 << 30) + s[13:]  # the rows


@pytest.mark.parametrize("damage, message", [
    (_cut, "dense residual group 0: its code stream is damaged: it is truncated"),
    (lambda s, h: s[:-6], "its group offsets do not match its length"),
    (_flip, "dense residual group 0: its code stream is damaged"),
    (_junk, "dense residual group 0: its code stream is damaged: it holds 2 bytes after its codes"),
    (_groups, "holds 1073741824 groups for 12 frames"),
    (_shape, r"covers \(12, 1073741824, "),
])
def test_a_damaged_dense_v2_section_is_named_and_nothing_is_allocated_from_it(dense_file, tmp_path, damage, message):
    ch = read_container(dense_file).chunk()
    head = read_dense_header(ch.residual, "dense_v2")
    bad = tmp_path / "bad.zolv"
    name = _rezipped(dense_file, bad, damage(bytes(ch.residual), head))
    with pytest.raises(ValueError, match=message) as e:
        reconstruct(bad)
    assert f"{bad}: member {name!r}" in str(e.value)


def test_a_dense_section_must_be_the_layout_its_recipe_names(dense_file):
    ch = read_container(dense_file).chunk()
    with pytest.raises(ValueError, match="laid out as 'dense_v2'; its recipe names 'dense_v1'"):
        read_dense_header(ch.residual, "dense_v1")
    v1 = bytes(ch.residual[:4]) + b"\x02" + bytes(ch.residual[5:])
    with pytest.raises(ValueError, match="laid out as 'dense_v1'; its recipe names 'dense_v2'"):
        read_dense_header(v1, "dense_v2")


def test_the_range_coder_round_trips_and_refuses_bad_arguments():
    from dazuze.format import _residual_codec as rc

    rng = np.random.default_rng(2)
    q = np.round(rng.laplace(0, 2.0, (5, 6, 7, 2))).astype(np.int16)
    q[0, 0, 0] = [-32768, 32767]
    coded = (rng.random((5, 6, 7)) > 0.3).astype(np.uint8)
    got = rc.decode_group(rc.encode_group(q, coded), coded, 5, 6, 7, 2)
    np.testing.assert_array_equal(got, np.where(coded[..., None] > 0, q, 0))
    stream = rc.encode_group(q)
    np.testing.assert_array_equal(rc.decode_group(stream, None, 5, 6, 7, 2), q)
    with pytest.raises(ValueError, match="coded flags hold 10 pixels; the group 210"):
        rc.decode_group(stream, np.ones(10, np.uint8), 5, 6, 7, 2)
    with pytest.raises(ValueError, match="more than 2147483648 values"):
        rc.decode_group(stream, None, 1 << 20, 1 << 20, 1 << 20, 1)
    with pytest.raises(ValueError, match="is not a shape"):
        rc.decode_group(stream, None, -1, 6, 7, 2)
