"""Model build and importance sampler with the real training engine."""
import numpy as np
import pytest

import dazuze.encoder.compressor as comp
from testkit import model_settings

SMALL = model_settings(xy_hash_size=4096, xy_base_resolution=4, xy_n_levels=4, t_hash_size=1024, t_base_resolution=2,
                       t_n_levels=2, spatial_scale=1.0, decoder_hidden=16, n_hidden_layers=1)


def prepared(mode, block=(1, 1)):
    c = comp.ZOLVCompressor(train_mode=mode)
    rng = np.random.default_rng(0)
    T, H, W, C = 3, 6, 5, 2
    c.volume = rng.random((T, H, W, C), dtype=np.float32)
    c.nodata_mask_vol = np.zeros((T, H, W), bool)
    c.meta_info.update(t_norms=[0.0, 0.5, 1.0], height=H, width=W, n_bands=C)
    c.prepare_training_data_optimized(block_size=block)
    return c


@pytest.mark.parametrize("mode", ["native_cpu", "native_wgpu"])
def test_build_with_real_engine(mode, capsys):
    c = prepared(mode, block=(2, 2))
    capsys.readouterr()
    model = c.build_zolv_model(**SMALL, block_size=(2, 2))
    out = capsys.readouterr().out.splitlines()
    assert model is c.model and c.config["block_size"] == [2, 2]
    assert int(model.output_dim) == c.cpu_values.shape[1] == 8
    assert out[2].startswith(f"Native trainer ready: native_{model.device} (")
    if model.fallback_reason:
        assert out[3] == f"Native WGPU unavailable; using CPU fallback: {model.fallback_reason}"
    else:
        assert len(out) == 3


def test_sampler_and_draw_with_real_engine():
    c = prepared("native_cpu")
    c.build_zolv_model(**SMALL)
    m = c.meta_info
    cells = m["height"] * m["width"]
    positions = np.flatnonzero(c.cpu_mask).astype(np.uint32)
    rec = c._native_importance_sampler(c.cpu_values, positions, c.xyz_cache, c.time_lut, cells, 1024, 1.0)
    coords = np.empty((len(positions), 3), np.float32)
    coords[:, :2] = c.xyz_cache[positions % cells]
    coords[:, 2] = c.time_lut[positions // cells]
    pred = np.asarray(c.model.forward(coords), np.float32)
    mse = np.mean((pred - c.cpu_values[positions]) ** 2, axis=1, dtype=np.float32)
    w = np.power(np.maximum(mse, 0.0), np.float32(1.0)) + np.float32(1e-8)
    np.testing.assert_allclose(rec[0], np.cumsum(w, dtype=np.float32), rtol=1e-5)
    idx = comp._sample_hierarchical_cdf(np.random.default_rng(0), rec, 5000, len(positions))
    assert idx.min() >= 0 and idx.max() < len(positions) and (np.diff(idx) >= 0).all()
    # heavier weights are drawn more often
    counts = np.bincount(idx, minlength=len(positions))
    assert np.corrcoef(counts, w)[0, 1] > 0.5
