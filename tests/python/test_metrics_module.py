"""dazuze.metrics: one rule for which values count in a file's errors."""
import math

import numpy as np
import pytest

from dazuze.metrics import BandErrors, band_errors, blended_share


def cube(seed, shape=(5, 4, 6, 2)):
    rng = np.random.default_rng(seed)
    src = rng.normal(280, 5, shape).astype(np.float32)
    reb = (src + rng.normal(0, 0.3, shape)).astype(np.float32)
    return reb, src


def direct(reb, src, c):
    s, r = src[..., c].astype(np.float64), reb[..., c].astype(np.float64)
    ok = np.isfinite(s)
    d = np.abs(r - s)[ok]
    lost = int(np.sum(~np.isfinite(d)))
    d = d[np.isfinite(d)]
    return math.sqrt(np.mean(d * d)), float(np.mean(d)), float(d.max()), d.size, lost


@pytest.mark.parametrize("case", ["clean", "no data in the source", "lost in the file", "inf in the file",
                                  "bands valid apart"])
@pytest.mark.parametrize("frames", [1, 2, 8])
def test_errors_follow_the_rule(case, frames):
    reb, src = cube(3)
    if case == "no data in the source":
        src[:, 0, :, :] = np.nan
    elif case == "lost in the file":
        reb[1, 2, 3, 0] = np.nan
    elif case == "inf in the file":
        reb[2, 1, 1, 1] = np.inf
    elif case == "bands valid apart":
        src[:, :2, :, 0] = np.nan  # band 0 has no data where band 1 has
        reb[:, :2, :, 0] = np.nan
    got = band_errors(reb, src, frames=frames)
    for c, e in enumerate(got):
        rmse, mae, mx, n, lost = direct(reb, src, c)
        assert e["n"] == n and e["lost"] == lost
        assert e["rmse"] == pytest.approx(rmse, rel=1e-12)
        assert e["mae"] == pytest.approx(mae, rel=1e-12)
        assert e["max"] == mx


def test_frame_rmse_and_merging_blocks():
    reb, src = cube(4)
    src[3] = np.nan  # a frame without any value
    e = band_errors(reb, src, frames=2, frame_rmse=True)[1]
    for t in range(5):
        if t == 3:
            assert math.isnan(e["frame_rmse"][t])
        else:
            d = reb[t, ..., 1].astype(np.float64) - src[t, ..., 1]
            assert e["frame_rmse"][t] == pytest.approx(math.sqrt(np.mean(d * d)), rel=1e-12)
    a = BandErrors(2).add(reb[:2], src[:2])
    b = BandErrors(2).add(reb[2:], src[2:])
    assert a.merge(b).result() == band_errors(reb, src)


def test_a_band_without_values_and_shapes_that_differ():
    reb, src = cube(5)
    src[..., 0] = np.nan
    e = band_errors(reb, src)[0]
    assert e["n"] == 0 and math.isnan(e["rmse"]) and math.isnan(e["max"])
    with pytest.raises(ValueError, match="share one"):
        band_errors(reb[:, :3], src)
    with pytest.raises(ValueError, match="share one"):
        band_errors(reb[..., 0], src[..., 0])


def test_weighted_errors_weigh_pixels_and_the_max_skips_weightless_ones():
    reb, src = cube(6)
    src[1, 0, 0, 0] = np.nan
    ones = band_errors(reb, src, weights=np.ones(src.shape[1:3]))
    for a, b in zip(ones, band_errors(reb, src)):
        assert a["rmse"] == pytest.approx(b["rmse"], rel=1e-12) and a["max"] == b["max"] and a["n"] == b["n"]
    w = np.random.default_rng(1).uniform(0, 1, src.shape[1:3])
    w[2, :] = 0.0
    reb[:, 2, 4, 1] += 100.0  # a huge error where the weight is 0
    e = band_errors(reb, src, frames=2, weights=w, frame_rmse=True)[1]
    d = np.abs(reb[..., 1].astype(np.float64) - src[..., 1])
    wb = np.broadcast_to(w, d.shape)
    assert e["rmse"] == pytest.approx(math.sqrt((wb * d * d).sum() / wb.sum()), rel=1e-12)
    assert e["mae"] == pytest.approx((wb * d).sum() / wb.sum(), rel=1e-12)
    assert e["max"] == d[wb > 0].max() < 50 and e["n"] == d.size
    assert e["frame_rmse"][3] == pytest.approx(math.sqrt((w * d[3] ** 2).sum() / w.sum()), rel=1e-12)
    a = BandErrors(2, weights=w).add(reb[:2], src[:2])
    merged = a.merge(BandErrors(2, weights=w).add(reb[2:], src[2:])).result()
    for m, e in zip(merged, band_errors(reb, src, weights=w)):
        assert m["rmse"] == pytest.approx(e["rmse"], rel=1e-12) and (m["max"], m["n"]) == (e["max"], e["n"])
    with pytest.raises(ValueError, match="cannot be merged"):
        a.merge(BandErrors(2))


def test_weights_per_frame_follow_the_frames_in_order():
    reb, src = cube(8)
    w = np.random.default_rng(2).uniform(0, 1, src.shape[1:3])
    flat = band_errors(reb, src, weights=w)
    for f in (1, 2, 8):
        per_frame = band_errors(reb, src, frames=f, weights=np.broadcast_to(w, src.shape[:3]))
        for a, b in zip(per_frame, flat):
            assert a["rmse"] == pytest.approx(b["rmse"], rel=1e-12) and a["max"] == b["max"]
    w3 = np.ones(src.shape[:3])
    w3[2] = 0.0
    reb[2] += 100.0  # a frame of weight 0 adds nothing
    e = band_errors(reb, src, weights=w3)[0]
    keep = np.arange(src.shape[0]) != 2
    assert e["rmse"] == pytest.approx(band_errors(reb[keep], src[keep])[0]["rmse"], rel=1e-12) and e["max"] < 50
    with pytest.raises(ValueError, match="do not reach frame 4"):
        band_errors(reb, src, weights=w3[:4])


@pytest.mark.parametrize("weights,needle", [
    (np.ones((4, 5)), "do not fit"),
    (-np.ones((4, 6)), "non-negative"),
    (np.full((4, 6), np.nan), "finite"),
    (np.ones(24), "per pixel"),
    (np.ones((1, 2, 4, 6)), "per frame and pixel"),
])
def test_weights_that_do_not_fit_are_refused(weights, needle):
    reb, src = cube(7)
    with pytest.raises(ValueError, match=needle):
        band_errors(reb, src, weights=weights)


def ramps(W, cuts, margin):
    """The reader's weights along x of the cells [cuts[k], cuts[k + 1]) of a row of W pixels."""
    from dazuze.format.blend import axis_weights

    return [axis_weights((a, b), W, margin, np.arange(W)) for a, b in zip(cuts, cuts[1:])]


def parts(w, errors, finished, src):
    """(error, claimed, reach) of the ``finished`` chunks (their weights w[k] along x over the row)."""
    shape = src.shape
    a, q = np.zeros(shape), np.zeros(shape)
    reach = np.zeros(shape[1:3])
    for k in finished:
        a += w[k][None, None, :, None] * errors[k]
        q += w[k][None, None, :, None] * errors[k] ** 2
        reach += w[k][None, :]
    return a, q, reach


def test_a_chunk_after_its_neighbours_takes_the_rest_of_the_blended_error():
    """Three chunks side by side along x, blended across 2 x 3 pixels at each edge. The first
    and the last count w e^2 (their blend weights); the middle one, finished after both, takes
    what the blended error adds to that, so the three add up to the blended file's error exactly;
    and so do the shares of two chunks after the first, or more (neither knows the other's
    errors)."""
    rng = np.random.default_rng(5)
    shape = (3, 4, 18, 2)
    src = rng.normal(10, 2, shape)
    src[0, 0, 5, 1] = np.nan  # no data counts in no sum
    w = ramps(18, (0, 6, 12, 18), 3)
    errors = [rng.normal(0, s, shape) for s in (0.3, 0.5, 0.2)]
    blended = sum(wk[None, None, :, None] * e for wk, e in zip(w, errors))
    ok = np.isfinite(src)
    file_sse = [float((blended[..., c][ok[..., c]] ** 2).sum()) for c in range(2)]

    def sums(k, finished):  # chunk k's share summed, as blended_share gives it
        rec = src + errors[k]
        wk = np.broadcast_to(w[k], shape[1:3])
        rms = blended_share(rec, src, wk, *parts(w, errors, finished, src), frames=2)
        return [r * r * float(np.where(ok[..., c], wk[None], 0).sum()) for c, r in enumerate(rms)]

    first, last = sums(0, ()), sums(2, ())
    assert first == pytest.approx([
        float((w[0][None, None, :] * errors[0][..., c] ** 2)[ok[..., c]].sum()) for c in range(2)], rel=1e-12)
    middle = sums(1, (0, 2))
    assert [f + m + l for f, m, l in zip(first, middle, last)] == pytest.approx(file_sse, rel=1e-9)
    # after the first only: the middle and the last share the rest, and count at least all of it
    shares = [f + m + l for f, m, l in zip(first, sums(1, (0,)), sums(2, (0,)))]
    assert all(s >= e * (1 - 1e-12) for s, e in zip(shares, file_sse))
    # a middle chunk without error leaves the blend below what its neighbours counted there: its
    # share, below 0, counts as 0
    errors[1] = np.zeros(shape)
    assert sums(1, (0, 2)) == [0.0, 0.0]


def test_the_share_without_finished_chunks_is_the_weighted_rmse_and_bad_parts_are_refused():
    reb, src = cube(9)
    w = np.random.default_rng(1).uniform(0.1, 1, src.shape[1:3])
    zero = np.zeros(src.shape)
    for reach in (np.zeros(src.shape[1:3]), np.zeros(src.shape[:3])):
        got = blended_share(reb, src, w, zero, zero, reach)
        assert got == pytest.approx([e["rmse"] for e in band_errors(reb, src, weights=w)], rel=1e-12)
    with pytest.raises(ValueError, match="the source's shape"):
        blended_share(reb, src, w, zero[:, :, :2], zero, np.zeros(src.shape[1:3]))
    with pytest.raises(ValueError, match="reach must be one number per pixel"):
        blended_share(reb, src, w, zero, zero, np.zeros(7))
