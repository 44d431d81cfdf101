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
