"""A real fit: loader, preparation, engine, training driver and metrics together."""
import threading

import numpy as np
import pytest

from dazuze.encoder.compressor import ZOLVCompressor
from testkit import model_settings

SMALL_MODEL = model_settings(xy_hash_size=2 ** 14, xy_base_resolution=8, xy_n_levels=8, t_hash_size=2 ** 14,
                             t_base_resolution=4, t_n_levels=4, decoder_hidden=32)


def trained(shared_data, block=(1, 1), **fit_kw):
    z = ZOLVCompressor(train_mode="native_cpu")
    z.load_dataset_folder(str(shared_data / "bcsd_1999_tif"), expected_bands=2, scale_factor=1.0)
    z.prepare_training_data_optimized(block_size=block)
    z.build_zolv_model(block_size=block, **SMALL_MODEL)
    before = z.compute_quality_metrics()
    assert z.fit(**fit_kw) is True
    after = z.compute_quality_metrics()
    return z, before, after


@pytest.mark.parametrize("block, fit_kw", [
    ((1, 1), dict(epochs=30, batch_size=4096)),
    ((1, 1), dict(epochs=30, batch_size=4096, loss_type="MSE_RRMSE", importance_sampling=True)),
    ((2, 2), dict(epochs=30, batch_size=2048)),
])
def test_training_improves_metrics_tenfold(shared_data, block, fit_kw):
    z, before, after = trained(shared_data, block, **fit_kw)
    assert before["source"] == after["source"] == "sampled(12 frames)"
    assert before["n_valid"] == after["n_valid"] == int(z._native_pixel_mask.sum())
    for b0, b1 in zip(before["bands"], after["bands"]):
        assert b1["rmse"] * 10 <= b0["rmse"]
        assert b1["mae"] * 10 <= b0["mae"]
    assert not [t for t in threading.enumerate() if t.name == "zolv-native-batch-prefetch" and t.is_alive()]


def test_streamed_store_trains_and_measures(shared_data):
    z = ZOLVCompressor(train_mode="native_cpu")
    z.load_dataset_zarr_streaming(str(shared_data / "bcsd_1999.zarr"), variable="pr", valid_range=(0.0, 900.0))
    z.prepare_training_data_optimized()
    z.build_zolv_model(**SMALL_MODEL)
    before = z.compute_quality_metrics()
    assert z.fit(epochs=30, batch_size=4096) is True
    after = z.compute_quality_metrics()
    # ocean pixels (no data in the store) are not measured
    assert before["source"] == "streaming-sampled(12 frames)" and before["n_valid"] == after["n_valid"] < 12 * 33 * 81
    assert after["bands"][0]["rmse"] * 10 <= before["bands"][0]["rmse"]


# The corner of the precipitation store where these settings lose every decoder unit within
# the first 32 steps from the model's own seed: the field then gives one value everywhere.
DYING_MODEL = dict(temporal_mode="latent", xy_base_resolution=8, xy_per_level_scale=1.5, xy_n_levels=7,
                   xy_features_per_level=2, xy_hash_size=162, t_base_resolution=4, t_per_level_scale=2.0,
                   t_n_levels=4, t_features_per_level=5, t_hash_size=371, spatial_scale=1.0, decoder_hidden=32,
                   n_hidden_layers=2, block_size=(1, 1))
REDRAWN = "drawn again from seed 43"


def _precip_corner(shared_data, tmp_path, x):
    from dazuze.tiled import Tile, _write_zarr_window, describe_source

    spec = describe_source(str(shared_data / "stageiv_precip.zarr"), variable="precip", valid_range=(0.0, 200.0))
    dest = str(tmp_path / "corner.zarr")
    _write_zarr_window(spec, Tile(index=0, row=0, col=0, y=(0, 61), x=x), dest)
    return dest


@pytest.mark.parametrize("streamed", [False, True])
def test_a_field_whose_decoder_dies_is_drawn_again(shared_data, tmp_path, capfd, streamed):
    import numpy as np

    z = ZOLVCompressor(train_mode="native_cpu")
    load = z.load_dataset_zarr_streaming if streamed else z.load_dataset_zarr
    load(_precip_corner(shared_data, tmp_path, (0, 46)), variable="precip", valid_range=(0.0, 200.0))
    z.prepare_training_data_optimized()
    z.build_zolv_model(**DYING_MODEL)
    before = z.compute_quality_metrics()["bands"][0]["rmse"]
    assert z.fit(epochs=1, batch_size=8192, lr=0.01, min_steps=400) is True
    out = capfd.readouterr().out
    assert "the field gives one value everywhere after 32 steps" in out and REDRAWN in out
    probe = np.random.default_rng(0).random((4096, 3)).astype(np.float32)
    assert np.asarray(z.model.forward(probe)).std() > 1e-3  # not one value
    assert z.compute_quality_metrics()["bands"][0]["rmse"] * 4 <= before


def test_a_field_that_learns_is_not_drawn_again(shared_data, tmp_path, capfd):
    z = ZOLVCompressor(train_mode="native_cpu")
    z.load_dataset_zarr(_precip_corner(shared_data, tmp_path, (41, 87)), variable="precip", valid_range=(0.0, 200.0))
    z.prepare_training_data_optimized()
    z.build_zolv_model(**DYING_MODEL)
    assert z.fit(epochs=1, batch_size=8192, lr=0.01, min_steps=400) is True
    assert "drawn again" not in capfd.readouterr().out


def _halves_rmse(z, tmp_path, truth, name):
    """RMSE from the saved file over the first and the second half of the columns and of the frames."""
    import numpy as np

    from dazuze.decode import reconstruct

    out = str(tmp_path / f"{name}.zolv")
    z.save_zolv(out, quantization_bit=16, mask_mode="static", save_residuals=False)
    e2 = (np.asarray(reconstruct(out)) - truth)[..., 0] ** 2
    T, _, W = e2.shape
    rmse = lambda part: float(np.sqrt(np.nanmean(part)))
    return (rmse(e2[:, :, :W // 2]), rmse(e2[:, :, W // 2:])), (rmse(e2[:T // 2]), rmse(e2[T // 2:]))


def test_sample_weights_steer_what_the_fit_draws(shared_data, tmp_path):
    """A fit with sample weights draws its samples in proportion to them: a part weighed 0 is never
    drawn, so it stays far worse than where the weights are 1, per pixel and per frame and pixel,
    with importance sampling too; None draws as a compressor that never had any."""
    import numpy as np

    from dazuze.tiled import _window_cube, describe_source

    store = _precip_corner(shared_data, tmp_path, (41, 87))
    spec = describe_source(store, variable="precip", valid_range=(0.0, 200.0))
    truth = _window_cube(spec, store, {})
    T, H, W, _ = truth.shape
    z = ZOLVCompressor(train_mode="native_cpu")
    z.load_dataset_zarr(store, variable="precip", valid_range=(0.0, 200.0))
    z.prepare_training_data_optimized()
    model = dict(DYING_MODEL, xy_hash_size=2 ** 12, t_hash_size=2 ** 12)

    def fit(weights, **kw):
        z._sample_weights = weights
        z.build_zolv_model(**model)
        assert z.fit(epochs=1, batch_size=4096, lr=0.01, min_steps=300, **kw) is True
        return _halves_rmse(z, tmp_path, truth, "fit")

    (left, right), (early, late) = fit(None)
    assert fit(None) == ((left, right), (early, late))  # deterministic, so the comparisons below hold
    columns = np.zeros((H, W), np.float32)
    columns[:, :W // 2] = 1.0
    frames = np.zeros((T, H, W))
    frames[:T // 2] = 2.5
    for weights, kw in [(columns, {}), (columns, dict(importance_sampling=True, imp_warmup_frac=0.2)), (frames, {})]:
        by_columns, by_frames = fit(weights, **kw)
        if weights is columns:
            assert by_columns[1] / by_columns[0] > 3 * right / left
        else:
            assert by_frames[1] / by_frames[0] > 3 * late / early
    z._sample_weights = None
    assert fit(None) == ((left, right), (early, late))


@pytest.mark.parametrize("weights, message", [
    (np.ones(7), "sample weights must hold one number per pixel (2806) or per frame and pixel (64538) of the layout, got 7"),
    (np.full((61, 46), -1.0), "sample weights must be finite and non-negative"),
    (np.full((61, 46), np.nan), "sample weights must be finite and non-negative"),
    (np.zeros((23, 61, 46)), "sample weights are 0 at every valid sample"),
])
def test_bad_sample_weights_are_refused(shared_data, tmp_path, weights, message):
    z = ZOLVCompressor(train_mode="native_cpu")
    z.load_dataset_zarr(_precip_corner(shared_data, tmp_path, (41, 87)), variable="precip", valid_range=(0.0, 200.0))
    z.prepare_training_data_optimized()
    z.build_zolv_model(**DYING_MODEL)
    z._sample_weights = weights
    with pytest.raises(ValueError) as err:
        z.fit(epochs=1, batch_size=4096, min_steps=10)
    assert str(err.value) == message
