"""Weight section: per-tensor integer quantisation with a half-precision decoder, or all half precision."""
import numpy as np
import pytest
import zstandard

from dazuze.format.chunk_io import decode_weights
from _pack_fixtures import make_compressor, weights_engine
from testkit import FakeTensor


def raw_of(weights_bytes):
    return zstandard.ZstdDecompressor().decompress(weights_bytes)


def build(comp, bits, capsys=None):
    wb, q = comp._build_weights_bytes(bits)
    out = capsys.readouterr().out if capsys is not None else ""
    return wb, q, out


@pytest.mark.parametrize("bits,itype,qmax", [(8, "<i1", 127), (16, "<i2", 32767)])
def test_integer_modes_byte_layout(bits, itype, qmax, capsys):
    eng = weights_engine()
    comp = make_compressor(engine=eng)
    wb, q, out = build(comp, bits, capsys)
    params, names = eng.export_weight_components()
    assert list(q) == ["mode", "scales", "sizes", "components", "decoder_size", "decoder_name"]
    assert q["mode"] == f"int{bits}_per_tensor_f16dec"
    assert q["sizes"] == [300, 120]
    assert q["components"] == ["spatial", "phenology"]
    assert q["decoder_size"] == 130 and q["decoder_name"] == "decoder"
    raw = raw_of(wb)
    isz = bits // 8
    assert len(raw) == isz * 420 + 2 * 130
    p = 0
    for arr, scale, n in zip(params[:-1], q["scales"], q["sizes"]):
        mv = float(np.abs(arr).max())
        assert scale == qmax / (mv + 1e-9)
        expect = np.round(arr.ravel() * np.float32(scale)).astype(itype)
        got = np.frombuffer(raw, dtype=itype, count=n, offset=p)
        p += n * isz
        np.testing.assert_array_equal(got, expect)
        assert np.abs(got).max() == qmax
    dec = np.frombuffer(raw, dtype="<f2", offset=p)
    np.testing.assert_array_equal(dec, params[-1].astype(np.float16))
    lines = out.splitlines()
    assert lines[0].startswith("   - spatial:         300 params, |max|=")
    assert f", int{bits} scale=" in lines[0]
    assert lines[1].startswith("   - phenology:         120 params, |max|=")
    assert lines[2].startswith("   - decoder:       130 params, |max|=")
    assert lines[2].endswith(", stored as float16 (0.3 KB)")
    assert lines[3] == f" -> Weights Ready: {len(wb) / 1024 / 1024:.2f} MB (int{bits}_per_tensor_f16dec)"
    assert len(lines) == 4
    # the format library's decoder gives the weights back within half a step
    for (name, got), arr, scale in zip(decode_weights(wb, q), params, q["scales"] + [None]):
        if scale is not None:
            assert np.abs(got - arr.ravel()).max() <= 0.5 / scale + 1e-7


@pytest.mark.parametrize("bits", [4, 12, 32, 0, "16"])
def test_float16_mode_for_any_other_width(bits, capsys):
    eng = weights_engine()
    comp = make_compressor(engine=eng)
    wb, q, out = build(comp, bits, capsys)
    assert q == {"mode": "float16"}
    params, _ = eng.export_weight_components()
    expect = np.concatenate([p.ravel() for p in params]).astype("<f2")
    assert raw_of(wb) == expect.tobytes()
    assert out.splitlines() == [f" -> Weights Ready: {len(wb) / 1024 / 1024:.2f} MB (float16)"]


def test_float16_mode_flattens_components_of_different_shapes():
    a = np.arange(6, dtype=np.float32).reshape(2, 3)
    b = np.arange(8, dtype=np.float32).reshape(2, 4)
    comp = make_compressor(engine=weights_engine([a, b], ["x", "decoder"]))
    wb, q = comp._build_weights_bytes(32)
    assert raw_of(wb) == np.concatenate([a.ravel(), b.ravel()]).astype("<f2").tobytes()


def test_half_conversion_matches_numpy_everywhere():
    rng = np.random.default_rng(3)
    bits = rng.integers(0, 2**32, size=200000, dtype=np.uint64).astype(np.uint32)
    f32 = bits.view(np.float32)
    special = np.array([0.0, -0.0, 65504.0, 65520.0, 65519.99, 1e-8, 5.96e-8, 2.98e-8, 2.99e-8, -6.1e-5,
                        np.inf, -np.inf, np.nan, 1.0 + 2**-11, 1.0 + 3 * 2**-11], dtype=np.float32)
    f32 = np.concatenate([f32, special, (rng.standard_normal(5000) * 1e-5).astype(np.float32)])
    f64 = np.concatenate([rng.standard_normal(50000) * 10.0 ** rng.integers(-9, 6, 50000),
                          special.astype(np.float64), [65519.999999, 2.0**-25, 2.0**-25 + 1e-30]])
    comp = make_compressor(engine=weights_engine([FakeTensor(f64), f32], ["a", "decoder"]))
    wb, _ = comp._build_weights_bytes(0)
    got = np.frombuffer(raw_of(wb), dtype="<u2")
    with np.errstate(over="ignore", invalid="ignore"):
        expect = np.concatenate([f64.astype(np.float16), f32.astype(np.float16)]).view("<u2")
        nan_e = np.isnan(np.concatenate([f64, f32.astype(np.float64)]))
    np.testing.assert_array_equal(got[~nan_e], expect[~nan_e])
    assert np.isnan(got[nan_e].view(np.float16)).all()


def test_ties_round_to_even_and_all_zero_component(capsys):
    # max 0.5 at 16 bits: scale 65534 (prints 6.553e+04); 2.5/65534 * 65534 is a tie -> 2
    tie = np.array([0.5, -0.5, 2.5 / 65534.0, -3.5 / 65534.0], dtype=np.float32)
    zeros = np.zeros(4, dtype=np.float32)
    dec = np.ones(4, dtype=np.float32)
    comp = make_compressor(engine=weights_engine([tie, zeros, dec], ["t", "z", "decoder"]))
    wb, q, out = build(comp, 16, capsys)
    raw = raw_of(wb)
    vals = np.frombuffer(raw, dtype="<i2", count=8)
    prods = tie * np.float32(q["scales"][0])
    np.testing.assert_array_equal(vals[:4], np.round(prods).astype(np.int16))
    assert vals[0] == 32767 and vals[1] == -32767
    assert list(vals[4:]) == [0, 0, 0, 0]
    lines = out.splitlines()
    assert lines[0].endswith("|max|=0.5, int16 scale=6.553e+04")
    assert lines[1].endswith("|max|=0, int16 scale=3.277e+13")
    wb8, q8, out8 = build(comp, 8, capsys)
    assert out8.splitlines()[0].endswith("|max|=0.5, int8 scale=254")
    assert out8.splitlines()[1].endswith("|max|=0, int8 scale=1.27e+11")


def test_exact_half_products_store_even_integers():
    # scale = 127 / (127 + 1e-9) rounds to float32 1.0, so the products are the values themselves
    arr = np.array([127.0, 2.5, -3.5, 0.5, 1.5], dtype=np.float32)
    comp = make_compressor(engine=weights_engine([arr, np.ones(2, np.float32)], ["a", "decoder"]))
    wb, q = comp._build_weights_bytes(8)
    assert np.float32(q["scales"][0]) == np.float32(1.0)
    assert list(np.frombuffer(raw_of(wb), dtype="i1", count=5)) == [127, 2, -4, 0, 2]


def test_tiny_component_stays_below_qmax(capsys):
    tiny = np.array([np.float32(1e-8), -np.float32(1e-8) / 2], dtype=np.float32)
    comp = make_compressor(engine=weights_engine([tiny, np.ones(2, np.float32)], ["a", "decoder"]))
    wb, q, out = build(comp, 8, capsys)
    assert out.splitlines()[0].endswith("int8 scale=1.155e+10")
    assert np.frombuffer(raw_of(wb), dtype="i1", count=2)[0] == 115


def test_single_component_and_decoder_kb_line(capsys):
    dec = np.full(4096, 0.25, dtype=np.float32)
    comp = make_compressor(engine=weights_engine([dec], ["head"]))
    wb, q, out = build(comp, 16, capsys)
    assert q["scales"] == [] and q["sizes"] == [] and q["components"] == []
    assert q["decoder_size"] == 4096 and q["decoder_name"] == "head"
    assert len(raw_of(wb)) == 8192
    assert out.splitlines()[0] == "   - head:      4096 params, |max|=0.25, stored as float16 (8.0 KB)"


def test_device_tensors_keep_their_dtype_and_host_arrays_become_float32():
    f64 = np.array([0.1, -0.3, 0.2], dtype=np.float64)
    t = FakeTensor(f64)
    host64 = np.array([0.1, 0.7], dtype=np.float64)
    comp = make_compressor(engine=weights_engine([t, host64, np.ones(2, np.float32)], ["a", "b", "decoder"]))
    wb, q = comp._build_weights_bytes(16)
    assert t.calls == ["detach", "cpu", "numpy"]
    raw = raw_of(wb)
    np.testing.assert_array_equal(np.frombuffer(raw, "<i2", count=3), np.round(f64 * q["scales"][0]).astype(np.int16))
    h32 = host64.astype(np.float32)
    np.testing.assert_array_equal(np.frombuffer(raw, "<i2", count=2, offset=6),
                                  np.round(h32 * np.float32(q["scales"][1])).astype(np.int16))


def test_name_count_mismatch_raises_value_error(capsys):
    p = [np.ones(3, np.float32), np.ones(3, np.float32), np.ones(2, np.float32)]
    comp = make_compressor(engine=weights_engine(p, ["a", "decoder"]))
    for bits in (16, 0):
        with pytest.raises(ValueError, match="3 parameter arrays but 2 names"):
            comp._build_weights_bytes(bits)
    assert capsys.readouterr().out == ""


def test_empty_export_fails_in_both_modes(capsys):
    comp = make_compressor(engine=weights_engine([], []))
    with pytest.raises(IndexError):
        comp._build_weights_bytes(16)
    with pytest.raises(ValueError, match="need at least one array"):
        comp._build_weights_bytes(0)
    assert capsys.readouterr().out == ""


def test_empty_component_fails_on_the_reduction():
    comp = make_compressor(engine=weights_engine([np.zeros(0, np.float32), np.ones(2, np.float32)], ["a", "decoder"]))
    with pytest.raises(ValueError, match="zero-size array"):
        comp._build_weights_bytes(8)


def test_export_with_other_than_two_items_fails():
    class Bad:
        def export_weight_components(self):
            return ([np.ones(2, np.float32)],)

    comp = make_compressor(engine=Bad())
    with pytest.raises(ValueError, match="not enough values to unpack"):
        comp._build_weights_bytes(16)


class Member:
    def __init__(self, arr):
        self.params = arr


class NoExport:
    def __init__(self, members):
        for k, v in members.items():
            setattr(self, k, Member(v))


@pytest.mark.parametrize(
    "cfg,expected",
    [
        ({"disable_temporal": True, "temporal_mode": "latent"}, ["spatial"]),
        ({"temporal_mode": "latent"}, ["spatial", "code", "time"]),
        ({}, ["spatial", "phenology"]),
        ({"temporal_mode": "hash3d"}, ["spatial", "phenology"]),
        ({"temporal_mode": "Latent"}, ["spatial", "phenology"]),
    ],
)
def test_fallback_members_without_export(cfg, expected):
    members = {m: np.full(3, i + 1, np.float32)
               for i, m in enumerate(["enc_spatial", "enc_code", "enc_time", "enc_phenology", "decoder"])}
    comp = make_compressor(engine=NoExport(members))
    comp.config = dict(cfg)
    _, q = comp._build_weights_bytes(16)
    assert q["components"] == expected and q["decoder_name"] == "decoder"


def test_no_engine_fails_with_attribute_error():
    comp = make_compressor()
    comp.model = None
    with pytest.raises(AttributeError):
        comp._build_weights_bytes(16)


def test_fast_compress_is_looked_up_at_call_time(monkeypatch, capsys):
    import dazuze.encoder.compressor as cmod

    seen = []

    def fake(raw):
        seen.append(bytes(raw))
        return b"z" * 1048576

    monkeypatch.setattr(cmod, "fast_compress", fake)
    comp = make_compressor()
    capsys.readouterr()
    wb, q = comp._build_weights_bytes(0)
    assert wb == b"z" * 1048576 and len(seen) == 1
    assert capsys.readouterr().out.splitlines() == [" -> Weights Ready: 1.00 MB (float16)"]
