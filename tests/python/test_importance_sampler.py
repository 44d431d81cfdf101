"""Importance sampler, hierarchical draw and flattening against NumPy references."""
import numpy as np
import pytest

import dazuze.encoder.compressor as comp
import testkit as kit
from testkit import reference_draw, reference_sampler

BLOCK = kit.SAMPLER_BLOCK


def linear_engine(outputs, nan_at=None):
    """The shared engine with a linear field of the coordinates; `nan_at` puts NaN into
    that row of the first prediction."""
    field = kit.linear_field(outputs)
    if nan_at is not None:
        plain, seen = field, []

        def field(coords):
            out = plain(coords)
            if not seen:
                out[nan_at] = np.nan
            seen.append(len(coords))
            return out
    return kit.FakeEngine(output_dim=outputs, field=field)


def compressor(engine):
    c = comp.ZOLVCompressor(train_mode="native_cpu")
    c.model = engine
    return c


def scene(rows_per_frame=50, frames=4, outputs=3, seed=0):
    rng = np.random.default_rng(seed)
    values = rng.random((rows_per_frame * frames, outputs), dtype=np.float32)
    coords = rng.random((rows_per_frame, 2), dtype=np.float32)
    times = np.linspace(0, 1, frames, dtype=np.float32)
    return values, coords, times


@pytest.mark.parametrize("alpha", [0.0, 0.5, 1.0, 2.0])
@pytest.mark.parametrize("dtype", [np.uint32, np.int64])
def test_sampler_matches_reference(alpha, dtype):
    values, coords, times = scene()
    positions = np.arange(0, 200, 3).astype(dtype)
    eng = linear_engine(3)
    got = compressor(eng)._native_importance_sampler(values, positions, coords, times, 50, 1000, alpha)
    ref = reference_sampler(values, positions, coords, times, 50, 1000, alpha, linear_engine(3).forward)
    assert len(got) == 4 and got[3] == BLOCK
    assert got[0].dtype == np.float32 and got[1].dtype == np.float64 and got[2].dtype == np.float64
    np.testing.assert_allclose(got[0], ref[0], rtol=2e-6)
    np.testing.assert_allclose(got[1], ref[1], rtol=2e-6)
    assert got[2][0] == float(got[0][-1])
    if alpha == 0.0:
        np.testing.assert_array_equal(got[0], np.arange(1, len(positions) + 1, dtype=np.float32))


@pytest.mark.parametrize("batch, calls", [(1000, [8192, 8192, 3616]), (3000, [12000, 8000]),
                                          (16384, [20000]), (0, [8192, 8192, 3616]), (-5, [8192, 8192, 3616])])
def test_evaluation_batches(batch, calls):
    values = np.zeros((20000, 1), np.float32)
    coords = np.zeros((20000, 2), np.float32)
    eng = linear_engine(1)
    compressor(eng)._native_importance_sampler(values, np.arange(20000), coords, np.zeros(1), 20000, batch, 1.0)
    assert eng.forward_sizes == calls


def test_two_blocks_and_single_position():
    n = BLOCK + 1
    values = np.zeros((n, 1), np.float32)
    coords = np.zeros((n, 2), np.float32)
    local, bcdf, totals, size = compressor(linear_engine(1))._native_importance_sampler(
        values, np.arange(n, dtype=np.uint32), coords, np.zeros(1, np.float32), n, 65536, 0.0)
    assert len(bcdf) == 2 and local[-1] == 1.0 and totals.tolist() == [float(local[BLOCK - 1]), 1.0]
    assert bcdf[1] == bcdf[0] + 1.0

    values = np.full((1, 2), 3.0, np.float32)
    local, bcdf, totals, size = compressor(linear_engine(2))._native_importance_sampler(
        values, np.array([0]), np.zeros((1, 2)), np.zeros(1), 1, 1, 1.0)
    w = float(local[0])
    assert w == np.float32(9.0)  # prediction 0 against targets 3: mse 9, plus 1e-8 lost in float32
    assert bcdf.tolist() == [w] and totals.tolist() == [w] and size == BLOCK


def test_exact_prediction_weight_and_nan_uniform():
    values = np.zeros((10, 1), np.float32)
    coords = np.zeros((10, 2), np.float32)
    local = compressor(linear_engine(1))._native_importance_sampler(values, np.arange(10), coords, np.zeros(1), 10, 1, 1.0)[0]
    assert local[0] == np.float32(1e-8)
    local = compressor(linear_engine(1, nan_at=3))._native_importance_sampler(
        values + 5, np.arange(10), coords, np.zeros(1), 10, 1, 1.0)[0]
    np.testing.assert_array_equal(local, np.arange(1, 11, dtype=np.float32))


def test_record_owns_its_arrays():
    values, coords, times = scene()
    positions = np.arange(200)
    rec = compressor(linear_engine(3))._native_importance_sampler(values, positions, coords, times, 50, 1, 1.0)
    keep = rec[0].copy()
    values[:] = 0
    positions[:] = 0
    np.testing.assert_array_equal(rec[0], keep)


def test_sample_weights_multiply_the_error_weights():
    values, coords, times = scene()
    positions = np.arange(0, 200, 3)
    c = compressor(linear_engine(3))
    plain = c._native_importance_sampler(values, positions, coords, times, 50, 1000, 1.0)[0]
    sw = np.random.default_rng(2).random(len(positions)).astype(np.float32)
    sw[:5] = 0.0
    got = c._native_importance_sampler(values, positions, coords, times, 50, 1000, 1.0, sample_weights=sw)[0]
    np.testing.assert_allclose(np.diff(got, prepend=0), np.diff(plain, prepend=0) * sw, rtol=1e-4, atol=1e-5)
    assert (np.diff(got, prepend=0)[:5] == 0).all()  # never drawn
    with pytest.raises(ValueError, match="the sample weights hold 3 numbers for 67 valid samples"):
        c._native_importance_sampler(values, positions, coords, times, 50, 1000, 1.0, sample_weights=sw[:3])


def test_sampler_errors():
    values, coords, times = scene()
    c = compressor(linear_engine(3))
    with pytest.raises(IndexError):
        c._native_importance_sampler(values, np.array([10 ** 6]), coords, times, 50, 1, 1.0)
    with pytest.raises(IndexError):
        c._native_importance_sampler(values, np.array([199]), coords, times[:2], 50, 1, 1.0)
    with pytest.raises(ValueError):
        c._native_importance_sampler(values, np.array([], np.int64), coords, times, 50, 1, 1.0)
    c.model = linear_engine(4)
    with pytest.raises(ValueError):
        c._native_importance_sampler(values, np.arange(5), coords, times, 50, 1, 1.0)


@pytest.mark.parametrize("outputs, columns", [(1, 0), (0, 1), (0, 0)])
def test_sampler_with_an_empty_output_axis_is_uniform(outputs, columns):
    # NumPy broadcasts (n, 1) against (n, 0) to (n, 0): the mean over no outputs is NaN, so the
    # weights fall back to uniform. Nothing may be read from the empty axis.
    c = compressor(kit.FakeEngine(output_dim=outputs, field=kit.constant_field(outputs)))
    xyz = np.array([[0.25, 0.5], [0.75, 0.5]], np.float32)
    times = np.array([0.0, 1.0], np.float32)
    values = np.ones((4, columns), np.float32)
    with np.errstate(all="ignore"):
        local, block_cdf, totals, size = c._native_importance_sampler(
            values, np.arange(4, dtype=np.int64), xyz, times, 2, 1, 1.0)
    assert local.tolist() == [1.0, 2.0, 3.0, 4.0]
    assert block_cdf.tolist() == [4.0] and totals.tolist() == [4.0] and size == 1048576


# ---- draw ------------------------------------------------------------------

def test_draw_equals_numpy_reference_one_block():
    rng = np.random.default_rng(7)
    w = rng.random(5000).astype(np.float32) ** 4
    w[100:200] = 0
    local = np.cumsum(w, dtype=np.float32)
    sampler = (local, np.array([float(local[-1])]), np.array([float(local[-1])]), BLOCK)
    got = comp._sample_hierarchical_cdf(np.random.default_rng(42), sampler, 4096, 5000)
    ref = reference_draw(np.random.default_rng(42), sampler, 4096, 5000)
    assert got.dtype == np.int64
    np.testing.assert_array_equal(got, ref)
    assert not np.isin(np.arange(100, 200), got).any()


def test_draw_equals_numpy_reference_many_blocks_small_block_size():
    rng = np.random.default_rng(3)
    n, size = 10007, 1000
    w = rng.random(n).astype(np.float32)
    w[2000:3000] = 0  # one block of zero weight
    local = w.copy()
    totals = []
    for s in range(0, n, size):
        np.cumsum(local[s:s + size], out=local[s:s + size])
        totals.append(float(local[min(s + size, n) - 1]))
    sampler = (local, np.cumsum(totals), np.array(totals), size)
    for count, vc in [(50000, n), (3, n), (0, n), (2000, 4500)]:
        g1, g2 = np.random.default_rng(11), np.random.default_rng(11)
        got = comp._sample_hierarchical_cdf(g1, sampler, count, vc)
        ref = reference_draw(g2, sampler, count, vc)
        np.testing.assert_array_equal(got, ref)
        assert got.shape == (count,) and (np.diff(got) >= 0).all()
        assert g1.random() == g2.random()  # both took exactly two draws of `count`
    assert not ((got >= 2000) & (got < 3000)).any()


def test_draw_equals_reference_on_real_sampler():
    values, coords, times = scene(rows_per_frame=500, frames=8)
    rec = compressor(linear_engine(3))._native_importance_sampler(values, np.arange(4000), coords, times, 500, 1, 1.0)
    got = comp._sample_hierarchical_cdf(rng=np.random.default_rng(5), sampler=list(rec), sample_count=10000,
                                        valid_count=4000)
    np.testing.assert_array_equal(got, reference_draw(np.random.default_rng(5), rec, 10000, 4000))


class FixedRng:
    def __init__(self, *calls):
        self.calls = list(calls)
        self.sizes = []

    def random(self, size):
        self.sizes.append(size)
        return np.asarray(self.calls.pop(0), dtype=np.float64)


def test_draw_tie_breaks():
    # block values 0, 4.0 and 4.5 over block_cdf [4, 4, 10] choose blocks 0, 0 and 2
    local = np.float32([1, 2, 3, 4, 9, 9, 5, 6, 7])
    sampler = (local, np.array([4.0, 4.0, 10.0]), np.array([4.0, 0.0, 6.0]), 3)
    rng = FixedRng([0.0, 0.4, 0.45], [0.0, 0.25, 0.5])
    got = comp._sample_hierarchical_cdf(rng, sampler, 3, 9)
    assert rng.sizes == [3, 3]
    # within values: 0.0 and 1.0 in block 0 -> local 0, 0; 3.0 in block 2 -> local 0 (prefix 5)
    assert got.tolist() == [0, 0, 6]
    local = np.float32([1, 2, 3])
    rng = FixedRng([0.0, 0.0, 0.0, 0.0], np.array([0.0, 1.0, 1.5, 2.9]) / 3)
    got = comp._sample_hierarchical_cdf(rng, (local, np.array([3.0]), np.array([3.0]), 4), 4, 3)
    assert got.tolist() == [0, 0, 1, 2]


def test_draw_zero_total_and_truncated_valid_count():
    sampler = (np.zeros(4, np.float32), np.array([0.0]), np.array([0.0]), 4)
    assert comp._sample_hierarchical_cdf(np.random.default_rng(0), sampler, 5, 4).tolist() == [0] * 5
    local = np.float32([1, 2, 3, 4])
    sampler = (local, np.array([4.0]), np.array([4.0]), 4)
    rng = FixedRng([0.5, 0.9], [0.5, 0.9])
    assert comp._sample_hierarchical_cdf(rng, sampler, 2, 2).tolist() == [1, 1]


def test_draw_bad_record():
    rng = FixedRng()
    with pytest.raises(ValueError, match="not enough values to unpack"):
        comp._sample_hierarchical_cdf(rng, (np.zeros(1), np.zeros(1), 1), 3, 1)
    assert rng.sizes == []


# ---- flattening ------------------------------------------------------------

def test_flatten_examples():
    rec = (np.float32([1, 2, 3, 5, 1]), np.array([2.0, 7.0, 8.0]), None, 2)
    out = comp._flatten_hierarchical_cdf(rec, 5)
    assert out.dtype == np.float32 and out.tolist() == [1, 2, 5, 7, 8]
    assert comp._flatten_hierarchical_cdf(rec, 3).tolist() == [1, 2, 5]
    assert comp._flatten_hierarchical_cdf(rec, 50).tolist() == [1, 2, 5, 7, 8]
    one = (np.float32([1, 2, 3]), np.array([3.0]), None, BLOCK)
    out = comp._flatten_hierarchical_cdf(sampler=one, valid_count=2)
    out[0] = 99
    assert one[0][0] == 1 and out.tolist() == [99, 2]


def test_flatten_matches_reference_rounding():
    rng = np.random.default_rng(0)
    local = rng.random(25).astype(np.float32)
    bcdf = np.cumsum(rng.random(3) * 1e7)
    out = comp._flatten_hierarchical_cdf((local, bcdf, None, 10), 25)
    ref = local.copy()
    for b in range(1, 3):
        ref[b * 10:min(b * 10 + 10, 25)] += np.float32(bcdf[b - 1])
    np.testing.assert_array_equal(out, ref)
