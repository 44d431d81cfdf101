"""Relative-MSE loss weights."""
import numpy as np
import pytest

import dazuze.encoder.compressor as comp


def reference(values, positions, data_range):
    ranges = np.asarray(data_range, dtype=np.float64)
    if ranges.ndim != 2 or ranges.shape[1] != 2:
        ranges = np.asarray([[float(ranges[0]), float(ranges[1])]])
    F = values.shape[1]
    rep = F // len(ranges)
    lo = np.tile(ranges[:, 0], rep)
    scale = np.tile(ranges[:, 1] - ranges[:, 0], rep)
    rows = values[np.asarray(positions, dtype=np.intp)].astype(np.float64)
    phys = rows * scale + lo
    power = np.maximum((phys ** 2).sum(axis=0) / max(len(rows), 1), 0.0001)
    raw = scale ** 2 / power
    return (raw / raw.mean()).astype(np.float32), power, float(raw.mean())


def test_weights_match_reference_and_mean_one():
    rng = np.random.default_rng(2)
    values = rng.random((500, 6), dtype=np.float32)
    positions = np.arange(0, 500, 2, dtype=np.uint32)
    ranges = [[0.0, 1.0], [10.0, 50.0]]
    w, power, scale = comp._native_rrmse_loss_weights(values, positions, ranges)
    rw, rpower, rscale = reference(values, positions, ranges)
    assert w.dtype == np.float32 and power.dtype == np.float64 and isinstance(scale, float)
    np.testing.assert_allclose(power, rpower, rtol=1e-12)
    np.testing.assert_allclose(w, rw, rtol=1e-6)
    assert scale == pytest.approx(rscale, rel=1e-12)
    assert float(np.mean(w, dtype=np.float64)) == pytest.approx(1.0, abs=1e-6)
    raw = np.array([1.0, 1600.0] * 3) / power
    np.testing.assert_allclose(w.astype(np.float64) * scale, raw, rtol=1e-6)
    # outputs 0, 2, 4 use the first range, 1, 3, 5 the second: the per-output power differs by slot
    assert power[0] != power[2]


def test_flat_pair_and_longer_flat_list():
    values = np.full((4, 3), 0.5, np.float32)
    a = comp._native_rrmse_loss_weights(values, np.arange(4), [0.0, 2.0])
    b = comp._native_rrmse_loss_weights(values, np.arange(4), [0.0, 2.0, 7.0, 9.0])
    np.testing.assert_array_equal(a[0], np.ones(3, np.float32))
    np.testing.assert_array_equal(a[1], b[1])


def test_no_valid_positions():
    values = np.ones((3, 2), np.float32)
    w, power, scale = comp._native_rrmse_loss_weights(values, np.array([], np.int64), [[0, 1], [0, 3]])
    assert power.tolist() == [0.0001, 0.0001]
    np.testing.assert_allclose(w, np.float32([0.2, 1.8]))
    assert scale == pytest.approx((1 + 9) / 2 / 0.0001)


def test_zero_width_band_and_zero_power():
    values = np.zeros((5, 2), np.float32)
    w, power, _ = comp._native_rrmse_loss_weights(values, np.arange(5), [[0, 0], [0, 1]])
    assert w.tolist() == [0.0, 2.0] and power.tolist() == [0.0001, 0.0001]


def test_all_widths_zero_falls_back_to_ones():
    values = np.ones((5, 2), np.float32)
    w, power, scale = comp._native_rrmse_loss_weights(values, np.arange(5), [[3, 3], [1, 1]])
    assert w.tolist() == [1.0, 1.0] and scale == 1.0 and np.isfinite(power).all()


def test_non_finite_samples_left_out():
    values = np.ones((4, 1), np.float32)
    values[1, 0] = np.nan
    values[2, 0] = np.inf
    w, power, scale = comp._native_rrmse_loss_weights(values, np.arange(4), [0.0, 2.0])
    assert power.tolist() == [4.0] and w.tolist() == [1.0] and scale == 1.0


def test_chunks_give_single_pass_result():
    n = 2_500_000
    values = (np.arange(n, dtype=np.float32) % 7 / 7).reshape(n, 1)
    w, power, scale = comp._native_rrmse_loss_weights(values, np.arange(n), [[1.0, 3.0]])
    phys = values[:, 0].astype(np.float64) * 2 + 1
    assert power[0] == pytest.approx((phys ** 2).mean(), rel=1e-12)


@pytest.mark.parametrize("flag", [1, "yes", True])
def test_log_rejected_first(flag):
    with pytest.raises(ValueError, match="^MSE_RRMSE is not supported together with use_log$"):
        comp._native_rrmse_loss_weights(None, None, None, flag)


@pytest.mark.parametrize("ranges, exc", [([[0, 1], [0, 2]], ValueError), (5.0, IndexError), ([], IndexError),
                                         ([[0, 1, 2], [0, 1, 2]], TypeError), (np.zeros((0, 2)), ZeroDivisionError)])
def test_range_errors(ranges, exc):
    values = np.ones((2, 5), np.float32)
    with pytest.raises(exc) as info:
        comp._native_rrmse_loss_weights(values, np.arange(2), ranges)
    if exc is ValueError:
        assert str(info.value) == "MSE_RRMSE output dimension does not match band data ranges"


def test_position_out_of_range():
    with pytest.raises(IndexError):
        comp._native_rrmse_loss_weights(np.ones((2, 1), np.float32), np.array([5]), [0, 1])
