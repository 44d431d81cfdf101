"""A real streaming fit on the shared radar-precipitation store, end to end through the
Zarr source, the streaming preparation, the engine and the streaming replay."""
import threading

import dazuze.encoder.compressor as comp
from testkit import model_settings


def test_stageiv_streaming_fit_improves_metrics_tenfold(shared_data):
    c = comp.ZOLVCompressor(train_mode="native_cpu")
    c.load_dataset_zarr_streaming(str(shared_data / "stageiv_precip.zarr"), variable="precip",
                                  valid_range=(0.0, 170.0))
    c.prepare_training_data_optimized()
    c.build_zolv_model(**model_settings(xy_hash_size=65536, xy_base_resolution=8, xy_n_levels=10, t_hash_size=65536,
                                        t_base_resolution=4, t_n_levels=6, decoder_hidden=32))
    before = c.compute_quality_metrics()
    assert c.fit(epochs=20, batch_size=16384, lr=0.01, early_stop=False) is True
    after = c.compute_quality_metrics()
    for b, a in zip(before["bands"], after["bands"]):
        assert a["rmse"] < b["rmse"] / 10
        assert a["mae"] < b["mae"] / 10
    assert not [t for t in threading.enumerate() if t.name.startswith("zolv-native-stream")]
