"""The chunk section codecs of dazuze.format._residual_codec: what the save's encoder
writes, the checked decoder reads back, and every damaged section is refused by name."""
import contextlib
import io
import re
import struct

import numpy as np
import pytest
import zstandard

from dazuze.format import _residual_codec as codec
from dazuze.format.chunk_io import MASK_MAX_PIXELS, decode_mask
from _pack_fixtures import make_compressor

ZC = zstandard.ZstdCompressor(level=3, write_content_size=True)


def _reference_mask(kind, frames):
    """The mask section's bytes built by hand from its layout."""
    F, H, W = frames.shape
    out = struct.pack("<Biii", kind, F, H, W)
    for f in range(F):
        stored = ZC.compress(np.packbits(frames[f].ravel()).tobytes())
        out += struct.pack("<I", len(stored)) + stored
    return out


def _flags(kind, F, H, W, seed=0):
    rng = np.random.default_rng(seed)
    if kind == "random":
        return rng.random((F, H, W)) < 0.3
    return np.full((F, H, W), kind == "no-data")


# --------------------------------------------------------------------------- mask: round trips


@pytest.mark.parametrize("static", [True, False])
@pytest.mark.parametrize("content", ["random", "valid", "no-data"])
@pytest.mark.parametrize("F, H, W", [(1, 1, 1), (3, 3, 5), (2, 7, 9), (4, 8, 8), (1, 33, 81), (2, 0, 6), (0, 4, 4)])
def test_mask_round_trip_through_the_codec(static, content, F, H, W):
    if static:
        F = 1
    flags = _flags(content, F, H, W, seed=F * H * W)
    section = codec.encode_mask_section(flags, static)
    assert section == _reference_mask(0 if static else 1, flags)
    kind, frames = decode_mask(section)
    assert kind == (0 if static else 1)
    assert frames.dtype == bool and frames.shape == (F, H, W)
    np.testing.assert_array_equal(frames, flags)
    # the chunk's shape: T frames, or one for a static mask
    assert np.array_equal(decode_mask(section, shape=(F if not static else 5, H, W))[1], flags)


def test_an_empty_section_stores_no_mask():
    assert decode_mask(b"") is None and decode_mask(b"", shape=(3, 4, 5)) is None


def test_the_saves_sections_are_the_codecs():
    """The compressor's save writes its mask section with the same encoder: the bytes agree
    for both kinds, and decode to the no-data flags the save was given."""
    valid = np.random.default_rng(3).random((3, 5, 7)) < 0.7
    comp = make_compressor(T=3, H=5, W=7, valid=valid)
    with contextlib.redirect_stdout(io.StringIO()):
        dynamic = comp._build_mask_bytes("dynamic", 3, 5, 7)
        static = comp._build_mask_bytes("static", 3, 5, 7)
    nodata = ~comp._native_pixel_mask.reshape(3, 5, 7)
    assert dynamic == codec.encode_mask_section(nodata, False)
    assert static == codec.encode_mask_section(nodata.all(axis=0, keepdims=True), True)
    np.testing.assert_array_equal(decode_mask(dynamic, shape=(3, 5, 7))[1], nodata)


def test_frames_of_several_zstd_frames_and_skippable_frames_decode():
    """A stored frame is read as a stream: zstd frames back to back, skippable frames passed."""
    flags = _flags("random", 1, 6, 6)
    packed = np.packbits(flags.ravel()).tobytes()
    skippable = struct.pack("<II", 0x184D2A50, 3) + b"abc"
    stored = ZC.compress(packed[:2]) + skippable + ZC.compress(packed[2:])
    section = struct.pack("<BiiiI", 1, 1, 6, 6, len(stored)) + stored
    np.testing.assert_array_equal(decode_mask(section)[1], flags)


def test_encoder_refuses_what_it_cannot_store():
    with pytest.raises(ValueError, match="a static mask stores one frame, got 2"):
        codec.encode_mask_section(np.zeros((2, 3, 3), bool), True)
    with pytest.raises(ValueError, match=re.escape("(frames, rows, columns)")):
        codec.encode_mask_section(np.zeros((3, 3), bool), False)


# --------------------------------------------------------------------------- mask: damaged sections


def _section(kind=1, F=2, H=3, W=4, frames=None):
    if frames is None:
        frames = [ZC.compress(bytes((H * W + 7) // 8))] * F
    return struct.pack("<Biii", kind, F, H, W) + b"".join(struct.pack("<I", len(p)) + p for p in frames)


_GOOD = ZC.compress(bytes(2))
_NO_SIZE = zstandard.ZstdCompressor(write_content_size=False).compress(bytes(100))


@pytest.mark.parametrize("section, shape, message", [
    (b"\x01\x00", None, "mask section too short: 2 bytes"),
    (_section(kind=7), None, "mask section has type 7; expected 0 (static) or 1 (per frame)"),
    (_section(F=-1, frames=[]), None, "mask section has a negative size (-1 x 3 x 4)"),
    (_section(W=-4, frames=[]), (2, 3, 4), "mask section has a negative size (2 x 3 x -4)"),
    (_section(F=1000, frames=[]), None, "mask section is 13 bytes, too short for 1000 frame records"),
    (_section(), (2, 3, 5), "mask section describes 2 frame(s) of 3 x 4, the chunk is 2 frame(s) of 3 x 5"),
    (_section(), (3, 3, 4), "mask section describes 2 frame(s) of 3 x 4, the chunk is 3 frame(s) of 3 x 4"),
    (_section(F=1, H=1 << 20, W=1 << 20, frames=[b""]), None,
     f"mask section describes 1 x 1048576 x 1048576 pixels, more than {MASK_MAX_PIXELS} (pass the chunk's "
     "shape to read a larger one)"),
    (_section(F=2, frames=[_GOOD]) + b"\x00\x00", None, "mask section ends inside the record of frame 1"),
    (_section(F=1, frames=[_GOOD])[:-1], None, f"mask frame 0: record of {len(_GOOD)} bytes runs past the "
                                               "section's end"),
    (_section(F=1, frames=[b"\x00" * 3]), None,
     "mask frame 0 is not a zstd stream: cannot get frame parameters: Unknown frame descriptor"),
    (_section(F=1, frames=[b"\x28\xb5"]), None,
     "mask frame 0 is not a zstd stream: not enough data for frame parameters; need 5 bytes"),
    (_section(F=1, frames=[ZC.compress(bytes(64))]), None,
     "mask frame 0 declares 64 bytes once decompressed, more than the 2 bytes expected"),
    (_section(F=1, frames=[_NO_SIZE]), None, "mask frame 0 decompresses to more than the 2 bytes expected"),
    (_section(F=1, frames=[_GOOD + _GOOD]), None, "mask frame 0 decompresses to more than the 2 bytes expected"),
    (_section(F=1, frames=[_GOOD + b"\x00"]), None,
     "mask frame 0 is not a valid zstd stream: zstd decompress error: Unknown frame descriptor"),
    (_section(F=1, frames=[ZC.compress(b"\x00")]), None, "mask frame 0: 1 bytes, expected 2"),
    (_section(F=1, frames=[_GOOD[:-1]]), None, "mask frame 0: 1 bytes, expected 2"),
    (_section(F=1, frames=[b""]), None, "mask frame 0: 0 bytes, expected 2"),
    (_section(F=2, frames=[_GOOD, b"junk"]), None, "mask frame 1 is not a zstd stream"),
    (_section(F=1) + b"\x00", None, "trailing bytes after the mask frames"),
])
def test_damaged_mask_sections_are_refused_by_name(section, shape, message):
    with pytest.raises(ValueError, match=re.escape(message)):
        decode_mask(section, shape=shape)


def test_the_pixel_bound_follows_the_readers_setting(monkeypatch):
    from dazuze.format import chunk_io

    section = _section(F=2, H=3, W=4)
    monkeypatch.setattr(chunk_io, "MASK_MAX_PIXELS", 23)
    with pytest.raises(ValueError, match="describes 2 x 3 x 4 pixels, more than 23"):
        decode_mask(section)
    assert decode_mask(section, shape=(2, 3, 4))[1].shape == (2, 3, 4)  # the chunk's shape lifts the bound


def test_every_cut_and_flipped_byte_decodes_or_is_a_value_error():
    section = codec.encode_mask_section(_flags("random", 3, 5, 7), False)
    damaged = [section[:n] for n in range(len(section))]
    for i in range(len(section)):
        for bit in (0x01, 0x80):
            b = bytearray(section)
            b[i] ^= bit
            damaged.append(bytes(b))
    for d in damaged:
        try:
            out = decode_mask(d)
        except ValueError:
            continue
        assert out is None or out[1].dtype == bool


# --------------------------------------------------------------------------- sparse residual track: round trips

import lzma  # noqa: E402

from dazuze.format.chunk_io import decode_residuals  # noqa: E402


def _track(shape, n, seed=0, spread=5.0):
    rng = np.random.default_rng(seed)
    total = int(np.prod(shape))
    pos = rng.choice(total, min(n, total), replace=False).astype(np.int64)  # unsorted, as a replay gives them
    vals = (rng.standard_normal(pos.size) * spread).astype(np.float32)
    return pos, vals


def _recipe(dtype, band_scales=None, count=None):
    return {"dtype": dtype, "value_mode": "native" if band_scales is not None else "perframe_int16",
            "band_scales": None if band_scales is None else list(band_scales), "outlier_layout": "chunked_v1",
            "outlier_count": count}


@pytest.mark.parametrize("shape, n", [((1, 1, 1, 1), 1), ((3, 5, 7, 2), 40), ((4, 3, 3, 3), 108), ((5, 2, 9, 1), 3)])
@pytest.mark.parametrize("mode", ["perframe", "native-int8", "native-int16"])
def test_sparse_track_round_trip_through_the_codec(shape, n, mode):
    pos, vals = _track(shape, n, seed=n)
    C = shape[3]
    scales = None
    if mode != "perframe":
        scales = np.linspace(0.5, 1.0, C) * (1.0 if mode == "native-int8" else 0.001)
    section, dtype, _ = codec.encode_sparse_track(pos, vals, shape, scales)
    assert dtype == ("int8" if mode == "native-int8" else "int16")
    sec = decode_residuals(section, _recipe(dtype, scales, count=pos.size), shape=shape)
    order = np.argsort(pos, kind="stable")
    assert sec.shape == shape and sec.offsets.size == shape[0] + 1
    np.testing.assert_array_equal(sec.positions, pos[order])
    assert sec.stored.dtype == np.dtype(dtype) and sec.frame_scales.shape == (shape[0],)
    frame_values = int(np.prod(shape[1:]))
    if scales is None:
        step = sec.frame_scales[sec.positions // frame_values].astype(np.float64)
        np.testing.assert_array_equal(sec.values, sec.stored * step)
    else:
        step = scales[sec.positions % C]
        np.testing.assert_array_equal(sec.values, sec.stored * step)
    assert np.all(np.abs(sec.values - vals[order]) <= step / 2 * (1 + 1e-9) + 1e-7)


def test_a_track_without_outliers_is_the_empty_section():
    section, dtype, _ = codec.encode_sparse_track(np.zeros(0, np.int64), np.zeros(0, np.float32), (3, 2, 2, 1))
    assert section == b"\x00\x00\x00\x00\x00" and dtype == "int16"
    sec = decode_residuals(section, _recipe("int16"), shape=(3, 2, 2, 1))
    assert sec.shape is None and sec.positions.size == 0 and sec.offsets.size == 0


def test_the_first_faulty_frame_is_the_one_named():
    """Frames decode in parallel; the fault reported is the earliest frame's, as in a walk in order."""
    pos = np.array([1, 30, 61, 95], np.int64)  # one outlier in each of four frames of 24 values
    section, dtype, _ = codec.encode_sparse_track(pos, np.ones(4, np.float32), (4, 3, 4, 2))
    layout = codec.sparse_track_layout(section, None)
    offsets, area = layout[1], len(section) - int(layout[1][-1])
    damaged = bytearray(section)
    for f in (1, 3):  # the last byte of the value stream (its footer magic) of frames 1 and 3
        damaged[area + int(offsets[f + 1]) - 1] ^= 0xFF
    with pytest.raises(ValueError, match=re.escape("residual frame 1 values is not a valid .xz stream")):
        decode_residuals(bytes(damaged), _recipe(dtype, count=4))


# --------------------------------------------------------------------------- sparse residual track: damage


def _frame(step=0.01, positions=(5, 9), ints=(100, -7), pos_stream=None, val_stream=None, count=None, tail=b""):
    pos = ZC.compress(np.diff(np.r_[0, positions]).astype("<i4").tobytes()) if pos_stream is None else pos_stream
    vals = lzma.compress(np.array(ints, "<i2").tobytes()) if val_stream is None else val_stream
    n = len(positions) if count is None else count
    return struct.pack("<fI", step, len(pos)) + pos + struct.pack("<II", n, len(vals)) + vals + tail


def _track_section(frames=None, T=2, H=3, W=4, C=2, offsets=None, n_off=None, head=b"\x00\x00\x00\x00\x01"):
    if frames is None:
        frames = [_frame()] + [struct.pack("<fIII", 1.0, 0, 0, 0)] * (T - 1)
    offs = list(np.cumsum([0] + [len(f) for f in frames])) if offsets is None else offsets
    return (head + struct.pack("<iiiiI", T, H, W, C, len(offs) if n_off is None else n_off)
            + struct.pack(f"<{len(offs)}Q", *offs) + b"".join(frames))


_INFO = {"dtype": "int16", "value_mode": "perframe_int16", "outlier_layout": "chunked_v1", "outlier_count": 2}
_NATIVE = dict(_INFO, value_mode="native", band_scales=[1.0, 2.0])
_GOOD_TRACK = _track_section()
_XZ4 = lzma.compress(bytes(4))


@pytest.mark.parametrize("section, info, shape, message", [
    (b"\x00\x00", _INFO, None, "residual section too short: 2 bytes"),
    (b"\x09\x00\x00\x00\x01", _INFO, None, "residual section: main stream of 9 bytes runs past the section's end"),
    (b"\x00\x00\x00\x00\x02", _INFO, None, "residual section has the outlier flag 2; expected 0 or 1"),
    (b"\x00\x00\x00\x00\x00\x00", _INFO, None, "trailing bytes after an empty residual section"),
    (_GOOD_TRACK[:20], _INFO, None, "residual section ends inside its shape record"),
    (_track_section(T=-1, frames=[], offsets=[0]), _INFO, None, "residual section has a negative size (-1 x 3 x 4 x 2)"),
    (_GOOD_TRACK, _INFO, (2, 3, 4, 3), "residual section describes shape (2, 3, 4, 2), the chunk is (2, 3, 4, 3)"),
    (_GOOD_TRACK, _INFO, (2,), "residual section describes shape (2, 3, 4, 2), the chunk is (2,)"),
    (_track_section(n_off=4), _INFO, None, "residual section has 4 frame offsets for 2 frames"),
    (_GOOD_TRACK[:40], _INFO, None, "residual section too short for its 3 frame offsets"),
    (_GOOD_TRACK + b"\x00", _INFO, None, "residual chunk area length does not match the offset table"),
    (_track_section(frames=[b"\x00" * 16, b"\x00" * 16], offsets=[0, 40, 32]), _INFO, None,
     "residual frame offsets must start at 0 and never decrease"),
    (_track_section(frames=[b"\x00" * 16, b"\x00" * 16], offsets=[4, 16, 32]), _INFO, None,
     "residual frame offsets must start at 0 and never decrease"),
    (_track_section(frames=[b"\x00" * 4, b"\x00" * 28], offsets=[0, 4, 32]), _INFO, None,
     "residual frame 0 is too short"),
    (_track_section(frames=[_frame()[:12], _frame()]), _INFO, None, "residual frame 0 does not end at the next offset"),
    (_track_section(frames=[_frame(tail=b"x"), _frame()]), _INFO, None,
     "residual frame 0 does not end at the next offset"),
    (_track_section(frames=[_frame(step=float("nan")), _frame(count=0)]), _INFO, None,
     "residual frame 0 has the step nan; it must be finite"),
    (_track_section(frames=[_frame(), _frame(step=float("-inf"))]), dict(_INFO, outlier_count=4), None,
     "residual frame 1 has the step -inf; it must be finite"),
    (_track_section(frames=[_frame(count=25), _frame(count=0)]), dict(_INFO, outlier_count=None), None,
     "residual frame 0 holds 25 outliers, more than the section can hold"),
    (_GOOD_TRACK, dict(_INFO, outlier_count=1), None, "residual frame 0 holds 2 outliers, more than the section can hold"),
    (_GOOD_TRACK, dict(_INFO, outlier_count=3), None, "residual section holds 2 outliers, its recipe declares 3"),
    (_track_section(frames=[_frame(pos_stream=ZC.compress(bytes(4))), _frame(count=0)]), _INFO, None,
     "residual frame 0 positions hold 4 bytes, expected 8"),
    (_track_section(frames=[_frame(pos_stream=b"junk"), _frame(count=0)]), _INFO, None,
     "residual frame 0 positions is not a zstd stream: cannot get frame parameters: Unknown frame descriptor"),
    (_track_section(frames=[_frame(count=1), _frame(count=0)]), dict(_INFO, outlier_count=1), None,
     "residual frame 0 positions declares 8 bytes once decompressed, more than the 4 bytes expected"),
    (_track_section(frames=[_frame(positions=(-1, 9)), _frame(count=0)]), _INFO, None,
     "residual frame 0 positions are not ascending"),
    (_track_section(frames=[_frame(positions=(5, 5)), _frame(count=0)]), _INFO, None,
     "residual frame 0 positions are not ascending"),
    (_track_section(frames=[_frame(positions=(5, 24)), _frame(count=0)]), _INFO, None,
     "residual frame 0 has a position beyond its 24 values"),
    (_track_section(frames=[_frame(val_stream=b"\xfd7zXZ\x00" + bytes(40)), _frame(count=0)]), _INFO, None,
     "residual frame 0 values is not a valid .xz stream: Corrupt input data"),
    (_track_section(frames=[_frame(val_stream=b"plainly not xz"), _frame(count=0)]), _INFO, None,
     "residual frame 0 values is not a valid .xz stream: Input format not supported by decoder"),
    (_track_section(frames=[_frame(val_stream=lzma.compress(bytes(6))), _frame(count=0)]), _INFO, None,
     "residual frame 0 values decompresses to more than the 4 bytes expected"),
    (_track_section(frames=[_frame(val_stream=_XZ4[:-9]), _frame(count=0)]), _INFO, None,
     "residual frame 0 values is truncated or holds more than the 4 bytes expected"),
    (_track_section(frames=[_frame(val_stream=_XZ4 + b"zz"), _frame(count=0)]), _INFO, None,
     "residual frame 0 values has 2 bytes after its .xz stream"),
    (_track_section(frames=[_frame(val_stream=lzma.compress(bytes(2))), _frame(count=0)]), _INFO, None,
     "residual frame 0 values holds 2 bytes, expected 4"),
])
def test_damaged_sparse_tracks_are_refused_by_name(section, info, shape, message):
    with pytest.raises(ValueError, match=re.escape(message)):
        decode_residuals(section, info, shape=shape)


def test_a_native_track_takes_any_frame_step():
    """The native mode's values come from the band scales: a frame's stored step is not read."""
    section = _track_section(frames=[_frame(step=float("nan")), _frame(count=0)])
    sec = decode_residuals(section, _NATIVE)
    assert sec.values.tolist() == [100 * 2.0, -7 * 2.0]  # positions 5 and 9: band 1 both


def test_every_cut_and_flipped_byte_of_a_track_decodes_or_is_a_value_error():
    pos, vals = _track((3, 4, 5, 2), 30, seed=4)
    section, dtype, _ = codec.encode_sparse_track(pos, vals, (3, 4, 5, 2))
    damaged = [section[:n] for n in range(len(section))]
    for i in range(len(section)):
        b = bytearray(section)
        b[i] ^= 0x41
        damaged.append(bytes(b))
    for d in damaged:
        try:
            sec = decode_residuals(d, _recipe(dtype))
        except ValueError:
            continue
        assert sec.positions.size == sec.values.size == sec.stored.size
