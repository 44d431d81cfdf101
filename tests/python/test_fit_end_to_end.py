"""A real fit: loader, preparation, engine, training driver and metrics together."""
import threading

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
