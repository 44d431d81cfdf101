"""The weight section's one decoder: the reader (chunk_io.decode_weights) and the save's
replay of the stored weights give the same float32 bits, and those are the plain NumPy
reading of the section (integers divided by the scale in double, float16 widened)."""
import contextlib
import io

import numpy as np
import pytest
import zstandard

import dazuze.encoder.compressor as comp
from dazuze.format import _residual_codec
from dazuze.format.chunk_io import decode_weights
from testkit import ROUND_TRIP_MODEL

EVERY_HALF = np.arange(1 << 16, dtype=np.uint32).astype("<u2")
# exact, rounded, large, tiny (float32 subnormals and zeros), beyond float32 (infinities), negative
SCALES = [1.0, 1.0 / 3.0, 127.0 / 0.0123, 3.0e41, 1.0e-40, -7.25]


def quiet(step, *args, **kwargs):
    with contextlib.redirect_stdout(io.StringIO()), contextlib.redirect_stderr(io.StringIO()):
        return step(*args, **kwargs)


def bits_of(a):
    return np.ascontiguousarray(a, dtype=np.float32).ravel().view(np.uint32)


def integer_section(bits, codes, scales, halves):
    """(compressed section, recipe, raw): one component of `codes` per scale, then the decoder."""
    itype = "<i1" if bits == 8 else "<i2"
    comps = [np.asarray(codes, itype) for _ in scales]
    decoder = np.asarray(halves, "<u2")
    raw = b"".join(c.tobytes() for c in comps) + decoder.tobytes()
    q = {"mode": f"int{bits}_per_tensor_f16dec", "scales": list(scales), "sizes": [c.size for c in comps],
         "components": [f"part{i}" for i in range(len(comps))], "decoder_size": int(decoder.size),
         "decoder_name": "decoder"}
    return zstandard.ZstdCompressor().compress(raw), q, raw


def numpy_reading(raw, q):
    """The section read with NumPy alone: the values a reader is to get."""
    if q["mode"] == "float16":
        return [np.frombuffer(raw, "<f2").astype(np.float32)]
    itype = np.dtype("<i1") if q["mode"].startswith("int8") else np.dtype("<i2")
    out, p = [], 0
    with np.errstate(over="ignore", under="ignore"):
        for n, scale in zip(q["sizes"], q["scales"]):
            ints = np.frombuffer(raw, itype, count=n, offset=p)
            out.append((ints.astype(np.float64) / scale).astype(np.float32))
            p += n * itype.itemsize
    out.append(np.frombuffer(raw, "<f2", count=q["decoder_size"], offset=p).astype(np.float32))
    return out


@pytest.mark.parametrize("bits", [8, 16])
def test_integer_modes_decode_every_code_and_every_half_as_numpy_does(bits):
    codes = np.arange(-128, 128) if bits == 8 else np.arange(-32768, 32768)
    wb, q, raw = integer_section(bits, codes, SCALES, EVERY_HALF)
    got = decode_weights(wb, q)
    assert [name for name, _ in got] == q["components"] + ["decoder"]
    want = numpy_reading(raw, q)
    assert len(got) == len(want)
    for (_, a), b in zip(got, want):
        assert a.dtype == np.float32 and a.ndim == 1
        np.testing.assert_array_equal(bits_of(a), bits_of(b))


def test_float16_mode_decodes_every_half_as_numpy_does():
    wb = zstandard.ZstdCompressor().compress(EVERY_HALF.tobytes())
    want = numpy_reading(EVERY_HALF.tobytes(), {"mode": "float16"})[0]
    (name, whole), = decode_weights(wb, {"mode": "float16"})
    assert name == "params"
    np.testing.assert_array_equal(bits_of(whole), bits_of(want))
    parts = decode_weights(wb, {"mode": "float16"}, sizes=[0, 5, 1 << 15, (1 << 15) - 5])
    assert [n for n, _ in parts] == ["c0", "c1", "c2", "c3"]
    np.testing.assert_array_equal(bits_of(np.concatenate([a for _, a in parts])), bits_of(want))


def test_the_kernel_refuses_what_does_not_fit():
    decode = _residual_codec.decode_weight_section
    with pytest.raises(ValueError, match="^weight section is 5 bytes, recipe describes 6$"):
        decode(bytes(5), 8, [2], [1.0], 2)
    with pytest.raises(ValueError, match="^the recipe lists 2 sizes and 1 scales$"):
        decode(bytes(6), 16, [1, 1], [1.0], 1)
    with pytest.raises(ValueError, match="^float16 weight section has an odd length$"):
        decode(bytes(3), 0, [], [], 0)
    with pytest.raises(ValueError, match="8 or 16 bits"):
        decode(bytes(4), 4, [8], [1.0], 0)
    with pytest.raises(ValueError, match="a component of -1 values"):
        decode(bytes(4), 8, [-1], [1.0], 0)
    assert decode(b"", 8, [0], [2.0], 0).size == 0


# --------------------------------------------------------------------------- the save's replay


@pytest.fixture(scope="module")
def fitted(shared_data):
    obj = quiet(comp.ZOLVCompressor, train_mode="native_cpu", global_start_date="1999-01-01",
                global_end_date="1999-12-31")
    quiet(obj.load_dataset_folder, str(shared_data / "bcsd_1999_tif"), expected_bands=2, scale_factor=1.0)
    quiet(obj.prepare_training_data_optimized, use_log=False, block_size=(1, 1))
    quiet(obj.build_zolv_model, block_size=(1, 1), **ROUND_TRIP_MODEL)
    quiet(obj.fit, epochs=1, batch_size=1024, early_stop=False)
    return obj


FINITE_HALVES = EVERY_HALF[(EVERY_HALF & 0x7C00) != 0x7C00]


def crafted_section(built, bits):
    """The save's own section with other contents of the same sizes: every code, every
    finite half, odd scales (all finite as stored, so that the save replays them)."""
    wb, q = built
    if bits == 0:
        n = len(zstandard.ZstdDecompressor().decompress(wb)) // 2
        raw = np.resize(FINITE_HALVES, n).astype("<u2").tobytes()
        return zstandard.ZstdCompressor().compress(raw), dict(q)
    q = dict(q)
    itype, top = ("<i1", 128) if bits == 8 else ("<i2", 32768)
    scales = [1.0 / 3.0, 127.0 / 0.0123, 2.5e3, 0.37][:len(q["sizes"])]
    scales += [1.0] * (len(q["sizes"]) - len(scales))
    q["scales"] = scales
    comps = [np.resize(np.arange(-top, top), n).astype(itype) for n in q["sizes"]]
    decoder = np.resize(FINITE_HALVES[::-1], q["decoder_size"]).astype("<u2")
    raw = b"".join(c.tobytes() for c in comps) + decoder.tobytes()
    return zstandard.ZstdCompressor().compress(raw), q


@pytest.mark.parametrize("bits", [8, 16, 0])
def test_the_replay_and_the_reader_decode_a_section_to_the_same_bits(fitted, tmp_path, bits):
    obj = fitted
    sizes = [np.asarray(a).size for a in obj.model.export_weight_components()[0]]
    crafted = crafted_section(obj._build_weights_bytes(bits), bits)
    seen = []

    def stop(*args, **kwargs):
        seen.append([np.asarray(a, np.float32).copy() for a in obj.model.export_weight_components()[0]])
        raise KeyboardInterrupt("stop")

    obj._build_weights_bytes = lambda quantization_bit: crafted
    obj.compute_quality_metrics = stop
    try:
        with pytest.raises(KeyboardInterrupt, match="stop"):
            quiet(obj.save_zolv, str(tmp_path / "x.zolv"), quantization_bit=bits, mask_mode="no",
                  save_residuals=False)
    finally:
        del obj._build_weights_bytes, obj.compute_quality_metrics
    read = [a for _, a in decode_weights(crafted[0], crafted[1], sizes=sizes)]
    assert len(seen) == 1 and len(seen[0]) == len(read) == len(sizes)
    for a, b in zip(seen[0], read):
        np.testing.assert_array_equal(bits_of(a), bits_of(b))
    # and the section differs from the trained weights, so the replay did take it
    assert any(not np.array_equal(a, np.asarray(b, np.float32).ravel())
               for a, b in zip(seen[0], obj.model.export_weight_components()[0]))
