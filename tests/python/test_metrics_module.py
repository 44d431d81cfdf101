"""dazuze.metrics: one rule for which values count in a file's errors."""
import math

import numpy as np
import pytest

from dazuze.metrics import BandErrors, band_errors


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
