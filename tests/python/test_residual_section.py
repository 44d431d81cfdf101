import lzma
import struct

import numpy as np
import pytest
import zstandard

import dazuze.encoder.compressor as comp
import residual_fixtures as rf

EMPTY_FRAME = struct.pack("<fIII", 1.0, 0, 0, 0)


def decode(section, dtype):
    """Reads a "chunked_v1" section back: header and per-frame records."""
    assert struct.unpack_from("<I", section, 0) == (0,)
    if section[4] == 0:
        assert len(section) == 5
        return None
    assert section[4] == 1
    T, H, W, C = struct.unpack_from("<iiii", section, 5)
    (n_off,) = struct.unpack_from("<I", section, 21)
    assert n_off == T + 1
    offsets = struct.unpack_from(f"<{n_off}Q", section, 25)
    area = section[25 + 8 * n_off:]
    assert offsets[0] == 0 and offsets[-1] == len(area) and list(offsets) == sorted(offsets)
    frames = []
    for f in range(T):
        chunk = area[offsets[f]:offsets[f + 1]]
        scale, plen = struct.unpack_from("<fI", chunk, 0)
        pstream = chunk[8:8 + plen]
        count, vlen = struct.unpack_from("<II", chunk, 8 + plen)
        vstream = chunk[16 + plen:16 + plen + vlen]
        assert len(chunk) == 16 + plen + vlen
        if count == 0:
            assert chunk == EMPTY_FRAME
            frames.append((scale, np.zeros(0, np.int64), np.zeros(0, dtype)))
            continue
        assert vstream[:6] == b"\xfd7zXZ\x00" and vstream[7] == lzma.CHECK_CRC64
        deltas = np.frombuffer(zstandard.ZstdDecompressor().decompress(pstream), "<i4")
        ints = np.frombuffer(lzma.decompress(vstream, format=lzma.FORMAT_XZ), dtype)
        assert deltas.size == ints.size == count
        frames.append((scale, np.cumsum(deltas.astype(np.int64)), ints))
    return (T, H, W, C), offsets, frames


def expected_section(idx, val, T, H, W, C, band_scales=None):
    """The layout rebuilt with the Python codecs, for byte comparison."""
    out = struct.pack("<I", 0)
    if idx.size == 0:
        return out + b"\x00", "int16"
    order = np.argsort(idx, kind="stable")
    idx, val = idx[order], val[order]
    S = H * W * C
    bounds = np.searchsorted(idx, np.arange(T + 1, dtype=np.int64) * S, side="left")
    if band_scales is not None:
        steps = np.round(val.astype(np.float64) / np.asarray(band_scales)[idx % C])
        dt = np.int8 if np.max(np.abs(steps)) <= 127 else np.int16
    else:
        dt = np.int16
    info = np.iinfo(dt)
    zc = zstandard.ZstdCompressor(level=3)
    area, offsets = b"", []
    for f in range(T):
        offsets.append(len(area))
        a, b = bounds[f], bounds[f + 1]
        if a == b:
            area += EMPTY_FRAME
            continue
        p = idx[a:b] - f * S
        deltas = np.diff(p, prepend=0).astype("<i4")
        d = val[a:b].astype(np.float64)
        if band_scales is not None:
            div, fscale = np.asarray(band_scales)[p % C], 1.0
        else:
            div = fscale = max(np.max(np.abs(val[a:b])).astype(np.float64) / 32767.0, 1e-6)
        q = np.clip(np.round(d / div), info.min, info.max).astype(dt)
        ps, vs = zc.compress(deltas.tobytes()), lzma.compress(q.tobytes(), preset=6)
        area += struct.pack("<fI", fscale, len(ps)) + ps + struct.pack("<II", b - a, len(vs)) + vs
    offsets.append(len(area))
    out += struct.pack("<Biiii", 1, T, H, W, C) + struct.pack("<I", T + 1)
    out += struct.pack(f"<{T + 1}Q", *offsets) + area
    return out, np.dtype(dt).name


def section_state(monkeypatch, idx, val, T=3, H=2, W=5, C=1, **meta):
    obj = rf.quiet_compressor()
    obj.model = object()
    obj.config = {"block_size": [1, 1]}
    obj.meta_info.update({"timestamps": list(range(T)), "original_shape": [T, H, W, C], "n_bands": C})
    obj.meta_info.update(meta)
    calls = []

    def fake(self, **kwargs):
        calls.append(kwargs)
        return np.asarray(idx, np.int64), np.asarray(val, np.float32)

    monkeypatch.setattr(comp.ZOLVCompressor, "compute_residuals", fake)
    obj.calls = calls
    return obj


def build(obj, T=3, H=2, W=5, C=1, threshold=0.005, dtype="int16"):
    return obj._build_residual_bytes(T, H, W, C, residual_threshold=threshold, residual_dtype=dtype)


def test_empty_track(monkeypatch, capsys):
    obj = section_state(monkeypatch, [], [])
    section, info = build(obj)
    assert section == b"\x00" * 5 and isinstance(section, bytes)
    assert info == {"dtype": "int16", "value_mode": "perframe_int16", "band_scales": None, "threshold": 0.005,
                    "scale": 1.0, "main_codec": "zstd", "outlier_layout": "chunked_v1", "outlier_count": 0,
                    "outlier_value_scale": 1.0, "outlier_vals_codec": "lzma"}
    assert list(info) == ["dtype", "value_mode", "band_scales", "threshold", "scale", "main_codec",
                          "outlier_layout", "outlier_count", "outlier_value_scale", "outlier_vals_codec"]
    assert capsys.readouterr().out.splitlines() == [
        " -> Computing Residuals for Ultra version (sparse)...", " -> Residuals Packed: 0.00 MB (0 outliers)"]
    assert obj.calls == [{"threshold": 0.005, "quantize": "int16"}]


def test_empty_track_still_follows_the_gate(monkeypatch):
    obj = section_state(monkeypatch, [], [], C=2, band_scales=[0.5], src_dtype="uint16")
    _, info = build(obj, C=2)
    assert info["value_mode"] == "native" and info["band_scales"] == [0.5, 0.5] and info["dtype"] == "int16"


def test_perframe_section_byte_exact(monkeypatch, capsys):
    # unsorted track over three frames; frame 1 holds nothing
    idx = np.array([25, 9, 5, 27, 3], np.int64)
    val = np.array([2.0, -1.0, 0.5, 0.1, -7.25], np.float32)
    obj = section_state(monkeypatch, idx, val, scale_factor=0.1)
    section, info = build(obj)
    want, dt = expected_section(idx, val, 3, 2, 5, 1)
    assert section == want and dt == "int16"
    header, offsets, frames = decode(section, "<i2")
    assert header == (3, 2, 5, 1)
    assert offsets[2] - offsets[1] == 16 and frames[1][1].size == 0
    assert frames[0][1].tolist() == [3, 5, 9] and frames[2][1].tolist() == [5, 7]
    s0 = np.float32(max(7.25 / 32767.0, 1e-6))
    assert frames[0][0] == s0 and frames[0][2].tolist() == [-32767, round(0.5 / (7.25 / 32767)), round(-1 / (7.25 / 32767))]
    assert frames[2][2].tolist()[0] == 32767
    assert len(section) == 25 + 8 * 4 + offsets[-1]
    assert info["outlier_count"] == 5 and info["scale"] == 0.1
    assert info["outlier_value_scale"] == 7.25 / 32767.0
    out = capsys.readouterr().out.splitlines()
    plen = sum(struct.unpack_from("<I", section, 57 + offsets[f] + 4)[0] for f in (0, 2))
    assert out[-1] == (f" -> Residuals Packed: {len(section) / 1024 / 1024:.2f} MB (delta-pos "
                       f"{plen / 1024 / 1024:.2f} MB + int16 vals 0.00 MB for 5 outliers)")


def test_deltas_of_one_frame(monkeypatch):
    obj = section_state(monkeypatch, [5, 9], [1.0, 1.0], T=1)
    section, _ = build(obj, T=1)
    (_, offsets, frames) = decode(section, "<i2")
    chunk = section[25 + 16:]
    (plen,) = struct.unpack_from("<I", chunk, 4)
    assert np.frombuffer(zstandard.ZstdDecompressor().decompress(chunk[8:8 + plen]), "<i4").tolist() == [5, 4]
    assert struct.unpack_from("<I", chunk, 8 + plen) == (2,)


def test_tiny_frame_uses_minimum_scale(monkeypatch):
    obj = section_state(monkeypatch, [0, 1], [1e-8, -2e-7], T=1)
    section, info = build(obj, T=1)
    scale, _, ints = decode(section, "<i2")[2][0]
    assert scale == np.float32(1e-6) and ints.tolist() == [0, 0] and info["outlier_value_scale"] == 1e-6


@pytest.mark.parametrize("values,dtype,stored", [
    ([127 * 0.5, -3.0], "int8", [127, -6]),
    ([128 * 0.5, 1.0], "int16", [128, 2]),
    ([-128 * 0.5, 1.0], "int16", [-128, 2]),
    ([1.25, -1.75], "int8", [2, -4]),           # 2.5 -> 2, -3.5 -> -4
    ([32767 * 0.5, -32768 * 0.5], "int16", [32767, -32768]),
])
def test_native_mode_integer_type_and_rounding(monkeypatch, capsys, values, dtype, stored):
    obj = section_state(monkeypatch, [0, 1], values, T=1, band_scales=[0.5], src_dtype="int16")
    section, info = build(obj, T=1)
    assert info["value_mode"] == "native" and info["dtype"] == dtype and info["band_scales"] == [0.5]
    scale, _, ints = decode(section, "<i1" if dtype == "int8" else "<i2")[2][0]
    assert scale == 1.0 and ints.tolist() == stored
    assert section == expected_section(np.array([0, 1]), np.array(values, np.float32), 1, 2, 5, 1, [0.5])[0]
    assert " -> Residual value mode: native DN (per-band scale=[0.5])" in capsys.readouterr().out.splitlines()


def test_native_mode_per_band_scales_and_print(monkeypatch, capsys):
    idx = np.array([0, 1, 2, 3, 4, 5], np.int64)
    val = np.array([0.1, 2.0, 1e-5, -0.3, 4.0, 3e-5], np.float32)
    obj = section_state(monkeypatch, idx, val, T=1, H=1, W=2, C=3, band_scales=np.array([0.1, 2.0, 1e-05]),
                        src_dtype=np.uint16)
    section, info = build(obj, T=1, H=1, W=2, C=3)
    assert info["band_scales"] == [0.1, 2.0, 1e-05]
    ints = decode(section, "<i1")[2][0][2]
    assert ints.tolist() == [1, 1, 1, -3, 2, 3]
    assert " -> Residual value mode: native DN (per-band scale=[0.1, 2.0, 1e-05])" in capsys.readouterr().out


def test_one_band_scale_repeats_for_every_band(monkeypatch, capsys):
    obj = section_state(monkeypatch, [0], [1.0], T=1, H=1, W=1, C=3, band_scales=[0.5], src_dtype="int16")
    _, info = build(obj, T=1, H=1, W=1, C=3)
    assert info["band_scales"] == [0.5, 0.5, 0.5]
    assert "native DN (per-band scale=[0.5, 0.5, 0.5])" in capsys.readouterr().out


@pytest.mark.parametrize("meta,config", [
    ({"band_scales": [0.5, 0.5], "src_dtype": "int16"}, {"block_size": [1, 1]}),
    ({"band_scales": [0.0], "src_dtype": "int16"}, {"block_size": [1, 1]}),
    ({"band_scales": [-1.0], "src_dtype": "int16"}, {"block_size": [1, 1]}),
    ({"band_scales": [float("nan")], "src_dtype": "int16"}, {"block_size": [1, 1]}),
    ({"band_scales": [0.5], "src_dtype": "float32"}, {"block_size": [1, 1]}),
    ({"band_scales": [0.5], "src_dtype": "bool"}, {"block_size": [1, 1]}),
    ({"band_scales": [0.5], "src_dtype": "not-a-dtype"}, {"block_size": [1, 1]}),
    ({"band_scales": [0.5]}, {"block_size": [1, 1]}),
    ({"band_scales": None, "src_dtype": "int16"}, {"block_size": [1, 1]}),
    ({"band_scales": [0.5], "src_dtype": "uint16"}, {"block_size": [2, 2]}),
])
def test_gate_selects_perframe(monkeypatch, capsys, meta, config):
    obj = section_state(monkeypatch, [0, 7], [1.0, -2.0], C=3, **meta)
    obj.config = config
    section, info = build(obj, C=3)
    assert info["value_mode"] == "perframe_int16" and info["band_scales"] is None and info["dtype"] == "int16"
    assert "value mode" not in capsys.readouterr().out


@pytest.mark.parametrize("config", [None, {}])
def test_missing_or_empty_config_counts_as_unit_block(monkeypatch, config):
    obj = section_state(monkeypatch, [0], [1.0], band_scales=[0.5], src_dtype="uint8")
    if config is None:
        del obj.config
    else:
        obj.config = config
    assert build(obj)[1]["value_mode"] == "native"


def test_native_steps_beyond_int16_fall_back_to_perframe(monkeypatch, capsys):
    obj = section_state(monkeypatch, [0, 1], [32768 * 0.5, 1.0], T=1, band_scales=[0.5], src_dtype="int16")
    section, info = build(obj, T=1)
    assert info["value_mode"] == "perframe_int16" and info["band_scales"] is None
    scale, _, ints = decode(section, "<i2")[2][0]
    assert ints.tolist() == [32767, 2] and scale == np.float32(16384 / 32767)
    assert "value mode" not in capsys.readouterr().out


@pytest.mark.parametrize("threshold,recorded", [
    (0.01, 0.01), ((0.01, 0.02), [0.01, 0.02]), (np.array([0.1, 0.2, 0.3]), [0.1, 0.2, 0.3]), (0, 0.0),
    ([1], [1.0]),
])
def test_threshold_record(monkeypatch, threshold, recorded):
    obj = section_state(monkeypatch, [], [])
    info = build(obj, threshold=threshold)[1]
    assert info["threshold"] == recorded and type(info["threshold"]) is type(recorded)
    assert obj.calls[0]["threshold"] is threshold


def test_non_finite_differences_do_not_fail(monkeypatch):
    obj = section_state(monkeypatch, [0, 1, 2, 3], [np.nan, np.inf, -np.inf, 2.0], T=1)
    section, info = build(obj, T=1)
    scale, _, ints = decode(section, "<i2")[2][0]
    assert ints.tolist() == [0, 32767, -32767 - 1, 32767] and scale == np.float32(2.0 / 32767)
    assert info["outlier_value_scale"] == 2.0 / 32767


def test_unpacking_error(monkeypatch):
    obj = section_state(monkeypatch, [], [])
    monkeypatch.setattr(comp.ZOLVCompressor, "compute_residuals", lambda self, **kw: (1, 2, 3))
    with pytest.raises(ValueError, match=r"too many values to unpack \(expected 2\)"):
        build(obj)


def test_replay_errors_pass_through(capsys):
    obj = rf.quiet_compressor()
    obj.meta_info["timestamps"] = [0, 1, 2]
    with pytest.raises(RuntimeError, match="Build and train the Native model before computing residuals."):
        build(obj)
    assert capsys.readouterr().out.splitlines() == [" -> Computing Residuals for Ultra version (sparse)..."]


@pytest.mark.parametrize("meta,args,message", [
    ({"scale_factor": [0.1, 0.2]}, {}, r"scale_factor"),
    ({"scale_factor": float("nan")}, {}, r"scale_factor"),
    ({"band_scales": 0.5, "src_dtype": "int16"}, {}, r"band_scales"),
    ({"band_scales": ["a"], "src_dtype": "uint8"}, {}, r"band_scales"),
    ({"band_scales": "0.5", "src_dtype": "int16"}, {}, r"band_scales"),
    ({"timestamps": [0, 1]}, {}, r"frame count T_ = 3 does not match meta_info\['timestamps'\] \(2\)"),
    ({"original_shape": [4, 2, 5, 1]}, {}, r"original_shape"),
    ({}, {"T": 2.0}, r"T_ must be an integer"),
    ({}, {"H": True}, r"H_ must be an integer"),
    ({}, {"W": 2 ** 31}, r"int32"),
    ({}, {"C": 0}, r"int32"),
    ({}, {"H": 2 ** 16, "W": 2 ** 15, "C": 2}, r"2\^31"),
])
def test_section_inputs_checked_before_the_replay(monkeypatch, capsys, meta, args, message):
    obj = section_state(monkeypatch, [0], [1.0], **meta)
    kwargs = {"T": 3, "H": 2, "W": 5, "C": 1}
    kwargs.update(args)
    with pytest.raises(ValueError, match=message):
        build(obj, **kwargs)
    assert obj.calls == [] and capsys.readouterr().out == ""


@pytest.mark.parametrize("meta,config,mode", [
    ({"band_scales": "not numbers"}, None, "perframe_int16"),                      # no src_dtype: never read
    ({"band_scales": ["x"], "src_dtype": "float32"}, None, "perframe_int16"),     # not an integer type
    ({"band_scales": 0.5, "src_dtype": "int16"}, {"block_size": [2, 1]}, "perframe_int16"),  # blocks not 1 x 1
    ({"band_scales": ["0.5"], "src_dtype": "int16", "scale_factor": "0.1"}, None, "native"),  # float() texts
])
def test_value_mode_gate_reads_only_what_it_uses(monkeypatch, capsys, meta, config, mode):
    obj = section_state(monkeypatch, [0], [1.0], **meta)
    if config is not None:
        obj.config = config
    info = build(obj)[1]
    assert info["value_mode"] == mode and len(obj.calls) == 1
    if "scale_factor" in meta:
        assert info["scale"] == 0.1 and info["band_scales"] == [0.5]


def test_streaming_frame_count_checked(monkeypatch):
    obj = section_state(monkeypatch, [0], [1.0])
    obj.streaming_source = type("Src", (), {"n_timesteps": 5})()
    with pytest.raises(ValueError, match="n_timesteps"):
        build(obj)


def test_positions_outside_the_cube(monkeypatch):
    obj = section_state(monkeypatch, [0, 30], [1.0, 1.0])
    with pytest.raises(ValueError, match="residual position 30 lies outside the cube"):
        build(obj)


def test_absent_scale_factor_and_float_scale(monkeypatch):
    obj = section_state(monkeypatch, [], [], scale_factor=2)
    info = build(obj)[1]
    assert info["scale"] == 2.0 and type(info["scale"]) is float


def test_many_frames_parallel_encoding_is_deterministic(monkeypatch):
    rng = np.random.default_rng(3)
    T, H, W, C = 40, 6, 7, 2
    idx = rng.choice(T * H * W * C, size=900, replace=False).astype(np.int64)
    idx[idx // (H * W * C) == 7] = 0  # leave a frame empty
    idx = np.unique(idx)
    rng.shuffle(idx)
    val = rng.normal(size=idx.size).astype(np.float32)
    obj = section_state(monkeypatch, idx, val, T=T, H=H, W=W, C=C, band_scales=[0.01, 0.02], src_dtype="int16")
    section, info = build(obj, T=T, H=H, W=W, C=C)
    want, dt = expected_section(idx, val, T, H, W, C, [0.01, 0.02])
    assert section == want and info["dtype"] == dt == "int16"


@pytest.mark.parametrize("track,kind", [(None, "NoneType"), (3, "int")])
def test_a_track_that_is_not_iterable_fails_with_the_unpacking_text(monkeypatch, track, kind):
    obj = section_state(monkeypatch, [], [], T=1)
    monkeypatch.setattr(comp.ZOLVCompressor, "compute_residuals", lambda self, **kw: track)
    with pytest.raises(TypeError) as e:
        build(obj, T=1)
    assert str(e.value) == f"cannot unpack non-iterable {kind} object"


@pytest.mark.parametrize("src_dtype", ["timedelta64[s]", "m8", np.timedelta64])
def test_a_timedelta_source_type_is_not_an_integer_type(monkeypatch, capsys, src_dtype):
    obj = section_state(monkeypatch, [0, 1], [1.0, 2.0], T=1, band_scales=[0.5], src_dtype=src_dtype)
    _, info = build(obj, T=1)
    assert info["value_mode"] == "perframe_int16" and info["band_scales"] is None and info["dtype"] == "int16"
    assert "value mode" not in capsys.readouterr().out
