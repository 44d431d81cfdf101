"""Artifact assembly, the container save and the chunk blob save (replays patched)."""
import contextlib
import io
import os
import pathlib

import pytest

from dazuze.encoder.compressor import ZOLVCompressor
from dazuze.format.chunk_io import read_chunk_bytes
from dazuze.format.container import read_container
from dazuze.format.meta import Meta
from _pack_fixtures import make_compressor, metrics, patch_replays, weights_engine

RESID = b"\x00\x00\x00\x00\x01" + b"residual-section"


def arts(comp, **kw):
    kw.setdefault("quantization_bit", 16)
    kw.setdefault("mask_mode", "static")
    return comp._build_v09_artifacts(**kw)


# ------------------------------------------------------------------ assembly


def test_artifacts_without_residuals(monkeypatch, capsys):
    calls = patch_replays(monkeypatch, quality=metrics("sampled(3 frames)"))
    comp = make_compressor()
    comp._quality_metrics_base = metrics("stale")
    capsys.readouterr()
    a = arts(comp, residual_threshold=123, residual_dtype="bogus")
    assert list(a) == ["meta", "chunk_meta_std", "chunk_meta_rect", "weights_bytes", "mask_bytes",
                       "residual_bytes", "residual_outliers"]
    assert a["residual_bytes"] == b"" and a["chunk_meta_rect"] is None and a["residual_outliers"] == 0
    assert calls["residual"] == [] and calls["quality"] == [((), {})]
    assert a["chunk_meta_std"].extras["quality_metrics"]["source"] == "sampled(3 frames)"
    assert a["chunk_meta_std"].has_residuals is False and a["chunk_meta_std"].residual_info is None
    assert capsys.readouterr().out.splitlines()[0] == "Packaging ZOLV assets..."


def test_artifacts_without_metrics_leave_key_out(monkeypatch):
    patch_replays(monkeypatch, quality=None)
    a = arts(make_compressor())
    assert "quality_metrics" not in a["chunk_meta_std"].extras


@pytest.mark.parametrize("outliers", [0, 4])
def test_artifacts_with_residuals(monkeypatch, outliers):
    calls = patch_replays(monkeypatch, outliers=outliers, residual_bytes=RESID)
    comp = make_compressor(T=3, H=4, W=5, C=2)
    a = arts(comp, save_residuals=1, residual_threshold=(0.01, 0.02), residual_dtype="int8")
    assert calls["quality"] == []
    assert calls["residual"] == [(3, 4, 5, 2, (0.01, 0.02), "int8")]
    assert a["residual_bytes"] == RESID and a["residual_outliers"] == outliers
    rect, std = a["chunk_meta_rect"], a["chunk_meta_std"]
    assert rect.has_residuals is True and rect.residual_info.outlier_count == outliers
    assert std.extras["quality_metrics"]["source"] == "model"
    assert rect.extras["quality_metrics"]["source"] == "residual"
    assert rect.extras["quality_metrics_pre_residual"] is std.extras["quality_metrics"]
    assert list(rect.extras)[-2:] == ["quality_metrics", "quality_metrics_pre_residual"]


def test_artifacts_residuals_without_resid_metrics(monkeypatch):
    patch_replays(monkeypatch, outliers=2, residual_metrics=False)
    comp = make_compressor()
    comp._quality_metrics_base = metrics("model")
    a = arts(comp, save_residuals=True)
    assert "quality_metrics" in a["chunk_meta_std"].extras
    assert "quality_metrics" not in a["chunk_meta_rect"].extras
    assert "quality_metrics_pre_residual" not in a["chunk_meta_rect"].extras


def test_config_completion(monkeypatch):
    patch_replays(monkeypatch)
    comp = make_compressor()
    del comp.config["block_size"]
    arts(comp)
    assert list(comp.config)[-1] == "block_size" and comp.config["block_size"] == [1, 1]
    first = dict(comp.config)
    arts(comp)
    assert comp.config == first

    comp = make_compressor(engine=weights_engine(config_params={"temporal_mode": "latent", "lr_scale": 2}))
    keys = list(comp.config)
    a = arts(comp)
    assert list(comp.config) == keys + ["lr_scale"] and comp.config["temporal_mode"] == "latent"
    assert a["chunk_meta_std"].model_config == comp.config

    comp = make_compressor(engine=weights_engine(config_params={"block_size": [2, 2]}))
    comp.meta_info["original_shape"] = [3, 4, 5, 2]
    del comp.config["block_size"]
    comp.cpu_mask = None
    arts(comp)
    assert comp.config["block_size"] == [2, 2]


def test_block_size_tuple_kept(monkeypatch):
    patch_replays(monkeypatch)
    comp = make_compressor()
    comp.config["block_size"] = (2, 2)
    comp.cpu_mask = None
    arts(comp)
    assert comp.config["block_size"] == (2, 2)


@pytest.mark.parametrize("cfg,prepared", [([2, 2], [1, 1]), ([1, 2], (2, 1)), ([0, 1], None), ([1, -1], [1, -1])])
def test_block_size_mismatch_raises(monkeypatch, capsys, cfg, prepared):
    patch_replays(monkeypatch)
    comp = make_compressor()
    comp.config["block_size"] = cfg
    if prepared is not None:
        comp.meta_info["block_size"] = prepared
    capsys.readouterr()
    with pytest.raises(ValueError, match="block_size"):
        arts(comp)
    assert capsys.readouterr().out == ""


def test_pixel_shape_sources(monkeypatch):
    patch_replays(monkeypatch, residual_bytes=RESID)
    seen = {}
    orig_mask = ZOLVCompressor._build_mask_bytes
    orig_meta = ZOLVCompressor._build_outer_meta

    def mask(self, mode, N, H, W):
        seen["mask"] = (mode, N, H, W)
        return orig_mask(self, mode, N, H, W)

    def outer(self, ps):
        seen["meta"] = ps
        return orig_meta(self, ps)

    monkeypatch.setattr(ZOLVCompressor, "_build_mask_bytes", mask)
    monkeypatch.setattr(ZOLVCompressor, "_build_outer_meta", outer)
    comp = make_compressor(T=3, H=4, W=5, C=2)
    comp.meta_info["original_shape"] = (3.0, 4.0, 5.0, 2.0)
    arts(comp, mask_mode="dynamic")
    assert seen["mask"] == ("dynamic", 3, 4, 5) and seen["meta"] == [3, 4, 5, 2]
    assert all(type(v) is int for v in seen["meta"])

    comp = make_compressor(T=3, H=4, W=5, C=2)
    del comp.meta_info["original_shape"]
    comp.meta_info["height"] = 4.0
    arts(comp, mask_mode="no")
    assert seen["mask"] == ("no", 3, 4, 5) and seen["meta"] == [3, 4.0, 5, 2]

    comp = make_compressor()
    comp.meta_info.clear()
    comp.cpu_mask = None
    arts(comp)
    assert seen["meta"] == [0, 0, 0, 1]


def test_original_shape_of_three_entries(monkeypatch, capsys):
    patch_replays(monkeypatch)
    comp = make_compressor()
    del comp.config["block_size"]
    comp.meta_info["original_shape"] = [3, 4, 5]
    capsys.readouterr()
    with pytest.raises(ValueError, match="original_shape"):
        arts(comp)
    assert capsys.readouterr().out == ""
    assert comp.config["block_size"] == [1, 1]


def test_assembly_arguments_are_keyword_only():
    comp = make_compressor()
    with pytest.raises(TypeError):
        comp._build_v09_artifacts(16, "static")
    with pytest.raises(TypeError):
        comp._build_v09_artifacts(quantization_bit=16)


def test_assembly_without_config():
    comp = make_compressor()
    del comp.config
    with pytest.raises(AttributeError):
        arts(comp)


# ------------------------------------------------------------------ container save


def saved_lines(out):
    return [ln for ln in out.splitlines() if ln.startswith(("===", "All", "Warning"))]


def test_save_without_residuals(monkeypatch, tmp_path, capsys):
    patch_replays(monkeypatch, quality=metrics("sampled(3 frames)"))
    comp = make_compressor()
    fn = str(tmp_path / "cube.zolv")
    capsys.readouterr()
    assert comp.save_zolv(fn, residual_threshold=99) is None
    assert sorted(os.listdir(tmp_path)) == ["cube.zolv"]
    assert saved_lines(capsys.readouterr().out) == [f"=== Saving Standard Version: {fn} ===", "All Versions Saved."]
    c = read_container(fn)
    ch = c.chunk()
    assert ch.residual == b"" and ch.meta.has_residuals is False
    assert ch.meta.extras["quality_metrics"]["source"] == "sampled(3 frames)"
    assert c.meta.shape == [3, 4, 5, 2]


def test_save_zero_outliers(monkeypatch, tmp_path, capsys):
    patch_replays(monkeypatch, outliers=0)
    comp = make_compressor()
    fn = str(tmp_path / "cube.zolv")
    capsys.readouterr()
    comp.save_zolv(fn, save_residuals=True)
    assert sorted(os.listdir(tmp_path)) == ["cube.zolv"]
    assert saved_lines(capsys.readouterr().out) == [
        f"=== Saving Standard Version: {fn} ===",
        "=== 0 outliers: skipping rectified version (residuals correct nothing) ===",
        "All Versions Saved."]
    assert read_container(fn).chunk().residual == b""


@pytest.mark.parametrize("name,rect", [("cube.zolv", "cube-rectified.zolv"), ("CUBE.ZOLV", "CUBE-rectified.zolv"),
                                       ("cube", "cube-rectified.zolv"),
                                       ("cube.zolv.tmp", "cube.zolv.tmp-rectified.zolv")])
def test_save_with_outliers_writes_rectified_sibling(monkeypatch, tmp_path, capsys, name, rect):
    patch_replays(monkeypatch, outliers=3, residual_bytes=RESID)
    comp = make_compressor()
    fn = str(tmp_path / name)
    capsys.readouterr()
    comp.save_zolv(fn, 8, "dynamic", 1)
    assert sorted(os.listdir(tmp_path)) == sorted([name, rect])
    assert saved_lines(capsys.readouterr().out) == [
        f"=== Saving Standard Version: {fn} ===", f"=== Saving Rectified Version: {tmp_path / rect} ===",
        "All Versions Saved."]
    s, r = read_container(fn), read_container(tmp_path / rect)
    cs, cr = s.chunk(), r.chunk()
    assert cs.weights == cr.weights and cs.mask == cr.mask
    assert cs.residual == b"" and cr.residual == RESID
    assert cs.meta.has_residuals is False and cr.meta.has_residuals is True
    assert cr.meta.extras["quality_metrics_pre_residual"] == cs.meta.extras["quality_metrics"]
    assert s.manifest.chunk_grid == r.manifest.chunk_grid
    assert s.manifest.chunks[0].file == r.manifest.chunks[0].file
    assert s.manifest.chunks[0].bounds == r.manifest.chunks[0].bounds
    assert cs.meta.quantization_info.mode == "int8_per_tensor_f16dec"


def test_save_accepts_path_like(monkeypatch, tmp_path, capsys):
    patch_replays(monkeypatch, outliers=1, residual_bytes=RESID)
    comp = make_compressor()
    comp.save_zolv(tmp_path / "p.zolv", save_residuals=True)
    assert sorted(os.listdir(tmp_path)) == ["p-rectified.zolv", "p.zolv"]


def test_dynamic_xor_warning_comes_first(monkeypatch, tmp_path, capsys):
    patch_replays(monkeypatch)
    seen = []
    orig = ZOLVCompressor._build_mask_bytes

    def mask(self, mode, N, H, W):
        seen.append(mode)
        return orig(self, mode, N, H, W)

    monkeypatch.setattr(ZOLVCompressor, "_build_mask_bytes", mask)
    comp = make_compressor()
    capsys.readouterr()
    comp.save_zolv(str(tmp_path / "a.zolv"), mask_mode="dynamic-xor")
    out = capsys.readouterr().out.splitlines()
    assert out[0] == "Warning: 'dynamic-xor' is removed in v0.5, falling back to 'dynamic'."
    comp.save_zolv(str(tmp_path / "b.zolv"), mask_mode="Dynamic-XOR")
    assert seen == ["dynamic", "Dynamic-XOR"]
    assert not capsys.readouterr().out.startswith("Warning")


def test_failure_on_rectified_path_keeps_standard_container(monkeypatch, tmp_path):
    patch_replays(monkeypatch, outliers=2, residual_bytes=RESID)
    orig = ZOLVCompressor._write_v09_container

    def write(self, filename, meta, blob):
        if filename.endswith("-rectified.zolv"):
            raise OSError("disk full")
        return orig(self, filename, meta, blob)

    monkeypatch.setattr(ZOLVCompressor, "_write_v09_container", write)
    comp = make_compressor()
    with pytest.raises(OSError, match="disk full"):
        comp.save_zolv(str(tmp_path / "a.zolv"), save_residuals=True)
    assert os.listdir(tmp_path) == ["a.zolv"]
    assert read_container(tmp_path / "a.zolv").chunk().meta.has_residuals is False


def test_save_into_unwritable_folder_leaves_no_file(monkeypatch, tmp_path):
    patch_replays(monkeypatch)
    comp = make_compressor()
    (tmp_path / "blocker").write_bytes(b"x")
    with pytest.raises(OSError):
        comp.save_zolv(str(tmp_path / "blocker" / "a.zolv"))
    assert os.listdir(tmp_path) == ["blocker"]


def test_failed_container_write_keeps_old_file(monkeypatch, tmp_path):
    patch_replays(monkeypatch)
    comp = make_compressor()
    fn = tmp_path / "a.zolv"
    comp.save_zolv(str(fn))
    before = fn.read_bytes()
    import zipfile

    def broken(self, *a, **k):
        raise OSError("write failed")

    monkeypatch.setattr(zipfile.ZipFile, "writestr", broken)
    with pytest.raises(OSError, match="write failed"):
        comp.save_zolv(str(fn))
    assert fn.read_bytes() == before and os.listdir(tmp_path) == ["a.zolv"]


def test_failed_assembly_writes_nothing(monkeypatch, tmp_path):
    patch_replays(monkeypatch)
    comp = make_compressor()
    comp.meta_info["original_shape"] = [1, 2]
    with pytest.raises(ValueError):
        comp.save_zolv(str(tmp_path / "a.zolv"))
    assert os.listdir(tmp_path) == []


def test_container_with_the_longest_file_name_is_written(tmp_path):
    comp = make_compressor()
    name = tmp_path / ("a" * 250 + ".zolv")  # 255 characters, the longest a name may have
    comp._write_v09_container(str(name), Meta(shape=[1, 2, 3, 1]), b"abc")
    assert os.listdir(tmp_path) == [name.name]
    assert read_container(name).chunk_bytes() == b"abc"


def test_rectified_container_of_a_non_utf8_bytes_name(tmp_path, monkeypatch):
    patch_replays(monkeypatch, outliers=3)
    comp = make_compressor()
    name = os.fsencode(tmp_path) + b"/caf\xe9.zolv"
    out = io.StringIO()  # a stream that takes the name's surrogate escapes
    with contextlib.redirect_stdout(out):
        comp.save_zolv(name, save_residuals=True)
    assert sorted(os.listdir(os.fsencode(tmp_path))) == [b"caf\xe9-rectified.zolv", b"caf\xe9.zolv"]
    assert read_container(os.fsdecode(name[:-5] + b"-rectified.zolv")).chunk().meta.has_residuals
    assert out.getvalue().splitlines()[-1] == "All Versions Saved."


# ------------------------------------------------------------------ chunk blob save


def test_chunk_blob_without_residuals(monkeypatch, tmp_path, capsys):
    patch_replays(monkeypatch, quality=metrics("sampled(3 frames)"))
    comp = make_compressor()
    fn = tmp_path / "tiles" / "r03" / "c07" / "chunk.zolvc"
    capsys.readouterr()
    meta, cm, size = comp.save_chunk_blob(fn)
    data = fn.read_bytes()
    assert size == len(data) and meta.shape == [3, 4, 5, 2]
    ch = read_chunk_bytes(data)
    assert ch.meta.has_residuals is False and cm.has_residuals is False
    assert cm.extras["quality_metrics"]["source"] == "sampled(3 frames)"
    out = capsys.readouterr().out.splitlines()
    assert out[-1] == f" -> chunk blob written: {fn}  ({size / 1048576:.2f} MB)"
    assert out[-1].endswith("  (0.00 MB)")
    assert not any("outliers" in ln for ln in out)
    assert os.listdir(fn.parent) == ["chunk.zolvc"]


def test_chunk_blob_zero_outliers_line_before_write(monkeypatch, tmp_path, capsys):
    patch_replays(monkeypatch, outliers=0)
    comp = make_compressor()
    fn = str(tmp_path / "c.zolvc")
    capsys.readouterr()
    meta, cm, size = comp.save_chunk_blob(fn, save_residuals=True, mask_mode="dynamic-xor")
    out = capsys.readouterr().out.splitlines()
    assert out[-2:] == [" -> 0 outliers: saved as no-residual chunk (has_residuals=False)",
                        f" -> chunk blob written: {fn}  ({size / 1048576:.2f} MB)"]
    assert not any(ln.startswith("Warning") for ln in out)
    assert cm.has_residuals is False and read_chunk_bytes(pathlib.Path(fn).read_bytes()).residual == b""


def test_chunk_blob_with_outliers_replaces_existing_file(monkeypatch, tmp_path):
    patch_replays(monkeypatch, outliers=5, residual_bytes=RESID)
    comp = make_compressor()
    fn = tmp_path / "c.zolvc"
    fn.write_bytes(b"old content" * 1000)
    os.chmod(fn, 0o640)
    meta, cm, size = comp.save_chunk_blob(str(fn), save_residuals=True)
    ch = read_chunk_bytes(fn.read_bytes())
    assert cm.has_residuals is True and ch.residual == RESID and size == fn.stat().st_size
    assert ch.meta.extras["quality_metrics"]["source"] == "residual"
    assert os.listdir(tmp_path) == ["c.zolvc"] and (fn.stat().st_mode & 0o777) == 0o640


def test_chunk_blob_unwritable_target_leaves_no_file(monkeypatch, tmp_path):
    patch_replays(monkeypatch)
    comp = make_compressor()
    (tmp_path / "d").mkdir()
    with pytest.raises(ValueError, match="is not a regular file"):
        comp.save_chunk_blob(str(tmp_path / "d"))  # a folder stands at the file's place
    assert os.listdir(tmp_path / "d") == [] and os.listdir(tmp_path) == ["d"]


def test_repeated_saves_write_identical_files(monkeypatch, tmp_path):
    patch_replays(monkeypatch, outliers=2, residual_bytes=RESID, quality=metrics("sampled(3 frames)"))
    comp = make_compressor()
    comp.save_zolv(str(tmp_path / "a.zolv"), save_residuals=True)
    comp.save_zolv(str(tmp_path / "b.zolv"), save_residuals=True)
    assert (tmp_path / "a.zolv").read_bytes() == (tmp_path / "b.zolv").read_bytes()
    assert (tmp_path / "a-rectified.zolv").read_bytes() == (tmp_path / "b-rectified.zolv").read_bytes()


def test_chunk_blob_of_a_non_utf8_name(tmp_path, monkeypatch):
    patch_replays(monkeypatch)
    comp = make_compressor()
    path = tmp_path / os.fsdecode(b"caf\xe9.zolvc")
    out = io.StringIO()
    with contextlib.redirect_stdout(out):
        _, _, size = comp.save_chunk_blob(path)
    assert os.path.getsize(path) == size
    assert out.getvalue().splitlines()[-1].startswith(" -> chunk blob written: " + str(path) + "  (")
