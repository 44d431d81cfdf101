"""Packaging edge cases: oversized mask dimensions and unusual file names."""
import contextlib
import io
import os

import numpy as np
import pytest

from dazuze.format.container import read_container
from dazuze.format.meta import Meta
from _pack_fixtures import make_compressor, patch_replays


@pytest.mark.parametrize("mode", ["static", "dynamic"])
def test_mask_dimensions_whose_product_wraps_are_refused(mode):
    # 2**62 * 2 * 2 wraps to 0 in 64 bits: it must not pass for an empty flag array
    comp = make_compressor()
    del comp._native_pixel_mask
    comp.cpu_mask = np.zeros(0, dtype=bool)
    with pytest.raises(ValueError, match=r"cannot reshape array of size 0 into shape \(4611686018427387904,2,2\)"):
        comp._build_mask_bytes(mode, 2**62, 2, 2)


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


def test_chunk_blob_of_a_non_utf8_name(tmp_path, monkeypatch):
    patch_replays(monkeypatch)
    comp = make_compressor()
    path = tmp_path / os.fsdecode(b"caf\xe9.zolvc")
    out = io.StringIO()
    with contextlib.redirect_stdout(out):
        _, _, size = comp.save_chunk_blob(path)
    assert os.path.getsize(path) == size
    assert out.getvalue().splitlines()[-1].startswith(" -> chunk blob written: " + str(path) + "  (")
