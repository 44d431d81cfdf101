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
