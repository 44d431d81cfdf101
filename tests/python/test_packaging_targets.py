"""Where a save may write, and what it refuses to write: special files, links, empty
names, and models whose weights are not finite."""
import contextlib
import io
import os
import stat

import numpy as np
import pytest

import dazuze.encoder.compressor as comp
from dazuze.format.chunk_io import read_chunk_bytes
from testkit import TINY_MODEL

MODEL = TINY_MODEL


def quiet(step, *args, **kwargs):
    with contextlib.redirect_stdout(io.StringIO()), contextlib.redirect_stderr(io.StringIO()):
        return step(*args, **kwargs)


@pytest.fixture(scope="module")
def model(shared_data):
    obj = quiet(comp.ZOLVCompressor, train_mode="native_cpu")
    quiet(obj.load_dataset_folder, str(shared_data / "bcsd_1999_tif"), expected_bands=2, scale_factor=1.0)
    quiet(obj.prepare_training_data_optimized)
    quiet(obj.build_zolv_model, **MODEL)
    return obj


def save_blob(obj, target):
    return quiet(obj.save_chunk_blob, target, quantization_bit=8, mask_mode="no")


@pytest.mark.parametrize("kind", ["fifo", "folder", "device"])
def test_a_target_that_is_no_regular_file_is_refused(model, tmp_path, kind):
    if kind == "fifo":
        target = tmp_path / "pipe.zolvc"
        os.mkfifo(target)
        check = stat.S_ISFIFO
    elif kind == "folder":
        target = tmp_path / "folder.zolvc"
        target.mkdir()
        check = stat.S_ISDIR
    else:
        target = "/dev/null"
        check = stat.S_ISCHR
    before = sorted(os.listdir(tmp_path))
    with pytest.raises(ValueError, match="is not a regular file"):
        save_blob(model, target)
    assert check(os.stat(target).st_mode)
    assert sorted(os.listdir(tmp_path)) == before  # no temporary file left either


@pytest.mark.parametrize("link_to", ["real.zolvc", "sub/real.zolvc", "missing.zolvc"])
def test_a_link_is_followed_and_its_target_replaced(model, tmp_path, link_to):
    (tmp_path / "sub").mkdir()
    real = tmp_path / link_to
    if link_to != "missing.zolvc":
        real.write_bytes(b"old")
    link = tmp_path / "link.zolvc"
    link.symlink_to(link_to)
    save_blob(model, link)
    assert link.is_symlink() and os.readlink(link) == link_to
    read_chunk_bytes(real.read_bytes())  # the new chunk, where the link leads
    assert sorted(p.name for p in real.parent.iterdir() if p.name.startswith(".")) == []


def test_a_link_to_a_special_file_is_refused(model, tmp_path):
    os.mkfifo(tmp_path / "pipe")
    (tmp_path / "link.zolvc").symlink_to("pipe")
    with pytest.raises(ValueError, match=r"is not a regular file \(it resolves to"):
        save_blob(model, tmp_path / "link.zolvc")
    assert stat.S_ISFIFO(os.stat(tmp_path / "pipe").st_mode)


@pytest.mark.parametrize("save", ["save_zolv", "save_chunk_blob"])
@pytest.mark.parametrize("name", ["", b""])
def test_an_empty_file_name_is_named_as_such(model, tmp_path, monkeypatch, save, name):
    monkeypatch.chdir(tmp_path)
    with pytest.raises(ValueError, match=rf"{save}: the file name is empty"):
        quiet(getattr(model, save), name)
    assert os.listdir(tmp_path) == []


@pytest.mark.parametrize("bits, component, value, needle", [
    (8, 0, np.nan, "NaN or infinite"),
    (16, -1, np.inf, "NaN or infinite"),
    (0, 0, -np.inf, "NaN or infinite"),
    (8, -1, 1e5, "float16 range"),   # the decoder is stored in half precision
    (0, 0, 7e4, "float16 range"),
])
def test_weights_that_are_not_finite_in_the_file_are_refused(model, tmp_path, bits, component, value, needle):
    engine = model.model
    saved = [np.asarray(a, np.float32).copy() for a in engine.export_weight_components()[0]]
    broken = [a.copy() for a in saved]
    broken[component][3] = value
    engine.load_weight_components(broken)
    try:
        for save, target in (("save_zolv", tmp_path / "m.zolv"), ("save_chunk_blob", tmp_path / "m.zolvc")):
            with pytest.raises(ValueError, match=needle):
                quiet(getattr(model, save), str(target), quantization_bit=bits, save_residuals=True,
                      residual_threshold=[20.0, 1.0])
    finally:
        engine.load_weight_components(saved)
    assert os.listdir(tmp_path) == []


def test_an_int8_encoding_beyond_half_range_is_saved(model, tmp_path):
    # integer-coded components carry their own scale: large values there are fine
    engine = model.model
    saved = [np.asarray(a, np.float32).copy() for a in engine.export_weight_components()[0]]
    big = [a.copy() for a in saved]
    big[0][3] = 1e5
    engine.load_weight_components(big)
    try:
        save_blob(model, tmp_path / "big.zolvc")
    finally:
        engine.load_weight_components(saved)
    assert read_chunk_bytes((tmp_path / "big.zolvc").read_bytes()).meta.quantization_info.scales[0] < 1e-2
