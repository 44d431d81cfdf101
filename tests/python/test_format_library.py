"""The format library: records, chunk bytes, the ZIP container, affine transforms and section decoders."""
import json
import lzma
import os
import struct
import zipfile

import numpy as np
import pytest
import zstandard

from dazuze.format.affine import Affine, coerce_affine
from dazuze.format.chunk_io import (HEADER_SIZE, ChunkMeta, QuantizationInfo, ResidualInfo, TrainTimeRange,
                                    decode_chunk_filename, decode_residuals, decode_weights,
                                    encode_chunk_filename, read_chunk_bytes, write_chunk_bytes)
from dazuze.format.container import read_container, write_container
from dazuze.format.manifest import AxisChunking, ChunkEntry, Manifest
from dazuze.format.meta import BandInfo, Meta, TimeInfo
from testkit import FakeCRS


def sample_meta():
    return Meta(shape=[2, 3, 4, 2], axes=["time", "y", "x", "band"], dtype="float32",
                bands=[BandInfo(name="pr", scale_factor=np.float32(0.5), add_offset=0.0,
                                valid_range=[np.float64(0.0), np.float32(10.0)]),
                       BandInfo(name="tas", scale_factor=1.0, add_offset=0.0, valid_range=None)],
                crs=FakeCRS(), transform=Affine(0.5, 0.0, -120.0, 0.0, -0.5, 50.0), pixel_anchor="upper_left",
                missing_fill=np.nan, use_log=np.bool_(True),
                time=TimeInfo(values=["2020-01-01Z", "2020-02-01Z"], calendar="gregorian",
                              global_start=None, global_end=None))


def sample_chunk_meta():
    return ChunkMeta(model_config={"type": "ZOLVNetwork", "block_size": (1, 1), "lr": np.float32(0.01)},
                     quantization_info=QuantizationInfo.from_dict({"mode": "float16"}),
                     train_data_range=[[0.0, np.float64(1.5)]],
                     train_time_range=TrainTimeRange(start="2020-01-01Z", end="2020-12-31Z", n_frames=np.int64(12)),
                     has_residuals=False, residual_info=None,
                     extras={"norm_mode": 3, "quality_metrics": {"bands": [{"rmse": np.float64(0.1)}]}})


def test_meta_is_json_serialisable_and_round_trips():
    m = sample_meta()
    d = m.to_dict()
    text = json.dumps(d, allow_nan=False)
    back = Meta.from_dict(json.loads(text))
    assert (back.n_frames, back.height, back.width) == (2, 3, 4)
    assert back.crs == "EPSG:4326" and back.transform == m.transform and back.missing_fill == "NaN"
    assert back.bands[0].valid_range == [0.0, 10.0] and back.use_log is True
    assert back.time.values == ["2020-01-01Z", "2020-02-01Z"]


def test_meta_extents_follow_the_shape():
    m = Meta(shape=[7, 8, 9, 1])
    assert (m.n_frames, m.height, m.width) == (7, 8, 9)


def test_records_from_dict_keep_keys_and_order():
    q = QuantizationInfo.from_dict({"mode": "int16_per_tensor_f16dec", "scales": [1.0], "sizes": [3],
                                    "components": ["a"], "decoder_size": 2, "decoder_name": "d"})
    assert list(q.to_dict()) == ["mode", "scales", "sizes", "components", "decoder_size", "decoder_name"]
    assert q.bits == 16 and q.scales == [1.0]
    with pytest.raises(ValueError):
        QuantizationInfo.from_dict({"mode": "int8_per_tensor_f16dec"})
    r = ResidualInfo.from_dict({"dtype": "int8", "outlier_layout": "chunked_v1", "outlier_count": 0,
                                "threshold": np.array([0.1, 0.2])})
    assert r.to_dict()["threshold"] == [0.1, 0.2]
    with pytest.raises(ValueError):
        TrainTimeRange(start="a", end="b", n_frames=-1)


def test_chunk_bytes_layout_and_round_trip():
    cm = sample_chunk_meta()
    w, m, r = b"W" * 5, b"MM", b"RRR"
    blob = write_chunk_bytes(cm, w, m, r)
    assert isinstance(blob, bytes)
    magic, version, flags, j, lw, lm, lr = struct.unpack_from("<8sHHIQQQ", blob)
    assert (magic, version, flags, lw, lm, lr) == (b"ZOLVCHK\x00", 1, 3, 5, 2, 3)
    assert len(blob) == HEADER_SIZE + j + 10
    header = json.loads(blob[HEADER_SIZE:HEADER_SIZE + j])
    assert list(header) == ["model_config", "quantization_info", "train_data_range", "train_time_range",
                            "has_residuals", "residual_info", "extras"]
    ch = read_chunk_bytes(blob)
    assert (ch.weights, ch.mask, ch.residual) == (w, m, r)
    assert ch.meta.model_config == {"type": "ZOLVNetwork", "block_size": [1, 1], "lr": pytest.approx(0.01)}
    assert ch.meta.train_time_range == TrainTimeRange("2020-01-01Z", "2020-12-31Z", 12)
    assert ch.meta.extras["quality_metrics"]["bands"][0]["rmse"] == 0.1


def test_chunk_bytes_empty_sections_and_errors():
    blob = write_chunk_bytes(sample_chunk_meta(), b"w", b"", b"")
    assert struct.unpack_from("<H", blob, 10)[0] == 0
    ch = read_chunk_bytes(blob)
    assert ch.mask == b"" and ch.residual == b""
    with pytest.raises(ValueError, match="magic"):
        read_chunk_bytes(b"X" * 64)
    with pytest.raises(ValueError, match="length"):
        read_chunk_bytes(blob + b"extra")
    with pytest.raises(TypeError):
        write_chunk_bytes({"not": "a record"}, b"", b"", b"")
    with pytest.raises(TypeError):
        write_chunk_bytes(sample_chunk_meta(), "text", b"", b"")


def test_extras_stay_open_after_construction():
    cm = sample_chunk_meta()
    cm.extras["quality_metrics_pre_residual"] = {"n_valid": 3}
    assert read_chunk_bytes(write_chunk_bytes(cm, b"", b"", b"")).meta.extras["quality_metrics_pre_residual"] == {
        "n_valid": 3}


def test_chunk_filenames():
    name = encode_chunk_filename([0, 0, 0], ["time", "y", "x"])
    assert name == "chunks/time0_y0_x0.zolvc"
    assert decode_chunk_filename(encode_chunk_filename([3, 12, 7], ["time", "y", "x"])) == ([3, 12, 7],
                                                                                          ["time", "y", "x"])
    with pytest.raises(ValueError):
        encode_chunk_filename([0, 0], ["time", "y", "x"])
    with pytest.raises(ValueError):
        encode_chunk_filename([-1], ["time"])


def one_chunk_manifest(meta, blob):
    name = encode_chunk_filename([0, 0, 0], ["time", "y", "x"])
    grid = {a: AxisChunking(n=1, regular=True, size=s) for a, s in zip(("time", "y", "x"), meta.shape[:3])}
    entry = ChunkEntry(id=[0, 0, 0], bounds={a: [0, s] for a, s in zip(("time", "y", "x"), meta.shape[:3])},
                       file=name, size_bytes=len(blob))
    return Manifest(chunk_grid=grid, chunks=[entry]), name


def test_container_members_and_reader(tmp_path):
    meta = sample_meta()
    blob = write_chunk_bytes(sample_chunk_meta(), b"abc", b"", b"")
    man, name = one_chunk_manifest(meta, blob)
    path = tmp_path / "sub" / "x.zolv"
    write_container(str(path), meta, man, [(name, blob)])
    with zipfile.ZipFile(path) as zf:
        assert zf.namelist() == ["meta.json", "manifest.json", name]
        assert zf.comment == b"ZOLV 0.9"
        assert json.loads(zf.read("meta.json"))["format_version"] == "0.9"
        assert zf.getinfo(name).compress_type == zipfile.ZIP_STORED
    c = read_container(path)
    assert c.format_version == "0.9" and c.members == {name: blob}
    assert c.chunk().weights == b"abc" and c.manifest.chunks[0].size_bytes == len(blob)
    assert os.listdir(path.parent) == ["x.zolv"]
    again = tmp_path / "y.zolv"
    write_container(again, meta, man, [(name, blob)])
    assert again.read_bytes() == path.read_bytes()


def test_container_rejects_inconsistent_manifest(tmp_path):
    meta = sample_meta()
    man, name = one_chunk_manifest(meta, b"1234")
    with pytest.raises(ValueError, match="size_bytes"):
        write_container(str(tmp_path / "a.zolv"), meta, man, [(name, b"12")])
    with pytest.raises(ValueError, match="not among the members"):
        write_container(str(tmp_path / "a.zolv"), meta, man, [("other", b"1234")])
    assert os.listdir(tmp_path) == []


def test_container_reader_checks_version(tmp_path):
    path = tmp_path / "old.zolv"
    with zipfile.ZipFile(path, "w") as zf:
        zf.writestr("meta.json", json.dumps({"shape": [1, 1, 1, 1], "format_version": "0.8"}))
        zf.writestr("manifest.json", json.dumps({"chunk_grid": {}, "chunks": [], "format_version": "0.8"}))
    with pytest.raises(ValueError, match="0.8"):
        read_container(path)


def test_container_write_failure_removes_temp_and_keeps_old(tmp_path, monkeypatch):
    meta = sample_meta()
    blob = b"x" * 100
    man, name = one_chunk_manifest(meta, blob)
    path = tmp_path / "c.zolv"
    write_container(path, meta, man, [(name, blob)])
    old = path.read_bytes()
    monkeypatch.setattr(os, "replace", lambda a, b: (_ for _ in ()).throw(OSError("rename failed")))
    with pytest.raises(OSError, match="rename failed"):
        write_container(path, meta, man, [(name, blob)])
    assert os.listdir(tmp_path) == ["c.zolv"] and path.read_bytes() == old


@pytest.mark.parametrize(
    "tx",
    [
        [0.5, 0.0, -120.0, 0.0, -0.5, 50.0],
        (0.5, 0.0, -120.0, 0.0, -0.5, 50.0, 0, 0, 1),
        [[0.5, 0.0, -120.0], [0.0, -0.5, 50.0], [0.0, 0.0, 1.0]],
        {"a": 0.5, "b": 0, "c": -120, "d": 0, "e": -0.5, "f": 50},
        np.array([0.5, 0.0, -120.0, 0.0, -0.5, 50.0]),
    ],
)
def test_coerce_affine_forms(tx):
    assert coerce_affine(tx) == Affine(0.5, 0.0, -120.0, 0.0, -0.5, 50.0)


def test_coerce_affine_rasterio_object_and_errors():
    rasterio = pytest.importorskip("rasterio")
    t = rasterio.transform.from_origin(-120.0, 50.0, 0.5, 0.5)
    assert coerce_affine(t) == Affine(0.5, 0.0, -120.0, 0.0, -0.5, 50.0)
    for bad in ("abc", [1, 2, 3], [1, 2, 3, 4, 5, 6, 1, 1, 1], [1, 2, 3, 4, 5, None], 5):
        with pytest.raises((TypeError, ValueError)):
            coerce_affine(bad)


def test_decode_weights_float16_with_sizes():
    import dazuze.encoder.compression as comp

    vals = np.arange(7, dtype=np.float16)
    wb = comp.fast_compress(vals.astype("<f2").tobytes())
    parts = decode_weights(wb, {"mode": "float16"}, sizes=[3, 4])
    assert [n for n, _ in parts] == ["c0", "c1"] and list(parts[1][1]) == [3, 4, 5, 6]


def hand_section():
    """A two-frame perframe_int16 section with outliers at in-frame positions 5 and 9 of frame 0."""
    zc = zstandard.ZstdCompressor(level=3)
    deltas = np.array([5, 4], dtype="<i4").tobytes()
    pos = zc.compress(deltas)
    ints = np.array([32767, -16384], dtype="<i2").tobytes()
    vals = lzma.compress(ints, preset=6, check=lzma.CHECK_CRC64)
    s_f = max(2.0 / 32767.0, 1e-6)
    frame0 = struct.pack("<fI", s_f, len(pos)) + pos + struct.pack("<II", 2, len(vals)) + vals
    frame1 = struct.pack("<fIII", 1.0, 0, 0, 0)
    offs = [0, len(frame0), len(frame0) + 16]
    body = struct.pack("<IBiiiiI", 0, 1, 2, 2, 3, 2, 3) + struct.pack("<3Q", *offs) + frame0 + frame1
    return body, s_f


def test_decode_residuals_hand_built_section():
    body, s_f = hand_section()
    info = {"dtype": "int16", "value_mode": "perframe_int16", "outlier_layout": "chunked_v1", "outlier_count": 2}
    sec = decode_residuals(body, info)
    assert sec.shape == (2, 2, 3, 2)
    assert list(sec.positions) == [5, 9] and list(sec.stored) == [32767, -16384]
    np.testing.assert_allclose(sec.values, [32767 * np.float32(s_f), -16384 * np.float32(s_f)])
    assert len(body) == 25 + 8 * 3 + int(sec.offsets[-1])
    empty = decode_residuals(b"\x00\x00\x00\x00\x00", info)
    assert empty.positions.size == 0 and empty.shape is None


def test_atomic_write_gives_new_files_the_umask_mode_without_changing_it(tmp_path, monkeypatch):
    from dazuze.format import container

    flips = []
    real_umask = os.umask
    old = real_umask(0o027)
    try:
        monkeypatch.setattr(container.os, "umask", lambda m: flips.append(m) or real_umask(m))
        target = tmp_path / "new.zolv"
        container.atomic_write(target, lambda fh: fh.write(b"x"))
        assert (target.stat().st_mode & 0o777) == 0o640
        assert flips == []  # the process-wide mask is read, never flipped
        os.chmod(target, 0o600)
        container.atomic_write(target, lambda fh: fh.write(b"y"))  # a replaced file keeps its mode
        assert (target.stat().st_mode & 0o777) == 0o600 and target.read_bytes() == b"y"
    finally:
        real_umask(old)


def test_the_chunk_file_writer_keeps_its_own_texts_and_temporary_names(tmp_path, monkeypatch):
    from dazuze.format import container

    os.mkfifo(tmp_path / "pipe")
    with pytest.raises(ValueError, match=r"^'.*pipe' is not a regular file; nothing was written$"):
        container.write_chunk_file(str(tmp_path / "pipe"), b"x")
    monkeypatch.chdir(tmp_path)
    os.mkdir("d")
    with pytest.raises(ValueError) as caught:
        container.write_chunk_file("d", b"x")
    assert str(caught.value) == f"'d' is not a regular file (it resolves to {str(tmp_path / 'd')!r}); nothing was written"
    with pytest.raises(FileNotFoundError) as missing:  # no folder is created
        container.write_chunk_file("new/c.zolvc", b"x")
    assert missing.value.filename == "new/c.zolvc" and not os.path.exists("new")

    names = []
    real_mkstemp = container.tempfile.mkstemp

    def mkstemp(**kw):
        names.append((kw["prefix"], kw["suffix"]))
        return real_mkstemp(**kw)

    monkeypatch.setattr(container.tempfile, "mkstemp", mkstemp)
    container.write_chunk_file("c.zolvc", memoryview(b"chunk"))
    assert names == [(".c.zolvc.tmp", "")] and open("c.zolvc", "rb").read() == b"chunk"
    assert sorted(os.listdir(tmp_path)) == ["c.zolvc", "d", "pipe"]


# --------------------------------------------------------------------------- model layout and chunk grid


def _random_configs(n, seed=7):
    rng = np.random.default_rng(seed)
    pick = lambda xs: xs[int(rng.integers(len(xs)))]  # noqa: E731
    for _ in range(n):
        yield dict(n_bands=int(rng.integers(1, 4)), block_size=[int(rng.integers(1, 4)), int(rng.integers(1, 4))],
                   temporal_mode=pick(["hash3d", "latent", "disable_temporal"]),
                   xy_hash_size=2 ** int(rng.integers(4, 15)), xy_base_resolution=pick([1, 2, 3.7, 8, 16]),
                   xy_n_levels=int(rng.integers(1, 9)), xy_per_level_scale=pick([1.0, 1.26, 1.5, 2.0, 3.3]),
                   xy_features_per_level=pick([1, 2, 4, 8, 16]), t_hash_size=2 ** int(rng.integers(4, 15)),
                   t_base_resolution=pick([1, 2, 4, 5.5]), t_n_levels=int(rng.integers(1, 7)),
                   t_per_level_scale=pick([1.0, 1.5, 2.0]), t_features_per_level=pick([1, 2, 4, 16]),
                   spatial_scale=pick([0.5, 1.0, 2.0, 3.0, 7.5]), decoder_hidden=pick([8, 16, 33]),
                   n_hidden_layers=int(rng.integers(0, 4)))


def test_the_model_layout_is_the_engines():
    from dazuze.encoder.native_trainer import NativeTrainer
    from dazuze.format.chunk_io import model_layout

    for cfg in _random_configs(80):
        layout = model_layout(cfg)
        eng = NativeTrainer(cfg, device="cpu", threads=1)
        arrays, names = eng.export_weight_components()
        assert layout.components == [(n, int(a.size)) for n, a in zip(names, arrays)], cfg
        assert layout.input_dim == eng.config_params["decoder_input_dim"] and layout.output_dim == eng.output_dim


@pytest.mark.parametrize("sizes, n, size, extent, edges", [
    (None, 3, 4, 10, [0, 4, 8, 10]),
    (None, 1, 10, 10, [0, 10]),
    ([3, 3, 4], 3, None, 10, [0, 3, 6, 10]),
])
def test_chunk_placements_follow_the_grid(sizes, n, size, extent, edges):
    from dazuze.format.manifest import chunk_placements

    grid = {"time": AxisChunking(1, True, 5), "y": AxisChunking(1, True, 6),
            "x": AxisChunking(n, sizes is None, size, sizes)}
    entries = [ChunkEntry([0, 0, k], {"time": [0, 5], "y": [0, 6], "x": edges[k:k + 2]}, f"c{k}", 1)
               for k in reversed(range(n))]
    got = chunk_placements(Manifest(grid, entries), [5, 6, extent, 1])
    assert [cb for _, cb in got] == [(0, 5, 0, 6, edges[k], edges[k + 1]) for k in reversed(range(n))]
    with pytest.raises(ValueError, match="does not fit its extent|do not cover"):
        chunk_placements(Manifest(grid, entries), [5, 6, extent + 5, 1])
