"""Mask section: packed no-data bits, one zstd frame per stored frame, static or per frame."""
import struct

import numpy as np
import pytest
import zstandard

from dazuze.format.chunk_io import decode_mask
from _pack_fixtures import make_compressor
from testkit import FakeTensor


def frames_of(section):
    kind, F, H, W = struct.unpack_from("<Biii", section, 0)
    p, out = 13, []
    for _ in range(F):
        (L,) = struct.unpack_from("<I", section, p)
        p += 4
        frame = section[p:p + L]
        p += L
        params = zstandard.get_frame_parameters(frame)
        assert params.content_size == (H * W + 7) // 8 and not params.has_checksum
        out.append(zstandard.ZstdDecompressor().decompress(frame))
    assert p == len(section)
    return kind, F, H, W, out


def test_mode_no_and_missing_row_mask_store_nothing(capsys):
    comp = make_compressor()
    capsys.readouterr()
    assert comp._build_mask_bytes("no", 3, 4, 5) == b""
    comp.cpu_mask = None  # as after a streaming preparation, pixel mask left behind
    for mode in ("static", "dynamic", "no"):
        assert comp._build_mask_bytes(mode, 3, 4, 5) == b""
    assert capsys.readouterr().out.splitlines() == [" -> Mask (Real): None"] * 4


def test_static_mode_ands_no_data_over_frames(capsys):
    valid = np.ones((3, 4, 5), dtype=bool)
    valid[:, 0, 0] = False        # no data in every frame -> 1
    valid[1:, 1, 1] = False       # valid in frame 0 -> 0
    valid[0, 2, 2] = False
    comp = make_compressor(valid=valid)
    capsys.readouterr()
    sec = comp._build_mask_bytes("static", 3, 4, 5)
    kind, F, H, W, frames = frames_of(sec)
    assert (kind, F, H, W) == (0, 1, 4, 5)
    bits = np.unpackbits(np.frombuffer(frames[0], np.uint8))[:20].reshape(4, 5)
    expect = np.zeros((4, 5), np.uint8)
    expect[0, 0] = 1
    np.testing.assert_array_equal(bits, expect)
    assert capsys.readouterr().out.splitlines() == [
        " -> Mask (Real): Static", f" -> Mask Packed: {len(sec) / 1048576:.2f} MB (1 frames)"]


@pytest.mark.parametrize("mode", ["dynamic", "dynamic-xor", "Static", "NO", "whatever"])
def test_other_modes_store_every_frame(mode, capsys):
    comp = make_compressor(T=3)
    capsys.readouterr()
    sec = comp._build_mask_bytes(mode, 3, 4, 5)
    kind, F, H, W, frames = frames_of(sec)
    assert (kind, F) == (1, 3)
    expect = ~comp._native_pixel_mask.reshape(3, 4, 5)
    kind2, decoded = decode_mask(sec)
    np.testing.assert_array_equal(decoded, expect)
    for f in range(3):
        assert frames[f] == np.packbits(expect[f].ravel()).tobytes()
    assert capsys.readouterr().out.splitlines()[0] == " -> Mask (Real): Dynamic"


def test_one_row_three_columns_packs_to_a0():
    valid = np.array([[[False, True, False]]])
    comp = make_compressor(T=1, H=1, W=3, valid=valid)
    _, _, _, _, frames = frames_of(comp._build_mask_bytes("dynamic", 1, 1, 3))
    assert frames == [b"\xa0"]


def test_force_zero_training_mask_is_all_zero_bits():
    comp = make_compressor(valid=np.ones((3, 4, 5), bool))
    _, F, _, _, frames = frames_of(comp._build_mask_bytes("dynamic", 3, 4, 5))
    assert F == 3 and all(fr == b"\x00\x00\x00" for fr in frames)


def test_block_rows_expand_and_crop():
    # block [2, 2], N = 1, H = 3, W = 5: grid 2 x 3, each flag covers 2 x 2 pixels
    comp = make_compressor(T=1, H=3, W=5, block_size=(2, 2))
    del comp._native_pixel_mask
    grid = np.array([[True, False, True], [False, True, True]])
    comp.cpu_mask = grid.ravel()
    sec = comp._build_mask_bytes("dynamic", 1, 3, 5)
    _, decoded = decode_mask(sec)
    valid = np.repeat(np.repeat(grid, 2, axis=0), 2, axis=1)[:3, :5]
    np.testing.assert_array_equal(decoded[0], ~valid)


def test_row_mask_through_as_numpy_and_non_bool_flags():
    comp = make_compressor(T=2, H=2, W=2)
    del comp._native_pixel_mask
    comp.cpu_mask = FakeTensor(np.array([1, 0, 0, 1, 1, 1, 0, 0], dtype=np.uint8))
    _, decoded = decode_mask(comp._build_mask_bytes("dynamic", 2, 2, 2))
    np.testing.assert_array_equal(decoded.ravel(), [0, 1, 1, 0, 0, 0, 1, 1])


def test_pixel_mask_wins_over_block_size():
    comp = make_compressor(T=2, H=3, W=5, block_size=(2, 2))
    comp.cpu_mask = np.ones(2 * 2 * 3, bool)  # block rows, ignored
    _, decoded = decode_mask(comp._build_mask_bytes("dynamic", 2, 3, 5))
    np.testing.assert_array_equal(decoded, ~comp._native_pixel_mask.reshape(2, 3, 5))


def test_zero_frames(capsys):
    comp = make_compressor(T=1)
    comp._native_pixel_mask = np.zeros(0, bool)
    capsys.readouterr()
    sec = comp._build_mask_bytes("dynamic", 0, 4, 5)
    assert sec == struct.pack("<Biii", 1, 0, 4, 5)
    assert capsys.readouterr().out.splitlines()[-1] == " -> Mask Packed: 0.00 MB (0 frames)"
    _, F, _, _, frames = frames_of(comp._build_mask_bytes("static", 0, 4, 5))
    assert F == 1 and frames[0] == b"\xff\xff\xf0"


@pytest.mark.parametrize("source", ["pixel", "rows"])
def test_size_mismatch_raises_before_any_message(source, capsys):
    comp = make_compressor(T=3, H=4, W=5, block_size=(2, 2))
    if source == "rows":
        del comp._native_pixel_mask
        comp.cpu_mask = np.ones(7, bool)
    capsys.readouterr()
    with pytest.raises(ValueError, match="cannot reshape array of size"):
        comp._build_mask_bytes("static", 3, 4, 6)
    assert capsys.readouterr().out == ""


def test_bad_block_size_fails_before_any_message(capsys):
    comp = make_compressor()
    comp.config["block_size"] = [1]
    capsys.readouterr()
    with pytest.raises(ValueError, match="block_size must hold exactly two values"):
        comp._build_mask_bytes("static", 3, 4, 5)
    comp.config["block_size"] = [0, 1]
    with pytest.raises(ValueError, match="at least 1"):
        comp._build_mask_bytes("static", 3, 4, 5)
    assert capsys.readouterr().out == ""


def test_large_cube_many_frames_matches_numpy():
    rng = np.random.default_rng(5)
    valid = rng.random((37, 33, 81)) > 0.2
    comp = make_compressor(T=37, H=33, W=81, valid=valid)
    _, decoded = decode_mask(comp._build_mask_bytes("dynamic", 37, 33, 81))
    np.testing.assert_array_equal(decoded, ~valid)
    _, st = decode_mask(comp._build_mask_bytes("static", 37, 33, 81))
    np.testing.assert_array_equal(st[0], (~valid).all(axis=0))


@pytest.mark.parametrize("mode", ["static", "dynamic"])
def test_mask_dimensions_whose_product_wraps_are_refused(mode):
    # 2**62 * 2 * 2 wraps to 0 in 64 bits: it must not pass for an empty flag array
    comp = make_compressor()
    del comp._native_pixel_mask
    comp.cpu_mask = np.zeros(0, dtype=bool)
    with pytest.raises(ValueError, match=r"cannot reshape array of size 0 into shape \(4611686018427387904,2,2\)"):
        comp._build_mask_bytes(mode, 2**62, 2, 2)
