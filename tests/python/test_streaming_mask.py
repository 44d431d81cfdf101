"""Streamed reads outside training within the streaming memory budget: the no-data mask
of a streamed store, read from the source a few frames at a time and stored in the
saved container, so the rebuilt cube is NaN exactly where the store held no data
(static or dynamic mask mode); and the residual replay's frames per read."""
import numpy as np
import pytest
import zarr

import dazuze.encoder.compressor as comp
from dazuze.decode import reconstruct
from dazuze.encoder.streaming_sources import ZarrStreamingSource
import residual_fixtures as rf
import testkit as kit
from testkit import model_settings

SMALL = model_settings(xy_hash_size=4096, xy_n_levels=8, t_hash_size=4096, t_n_levels=4, decoder_hidden=16)


def streamed_file(path, variable, valid_range, out, mask_mode, monkeypatch, save_budget_mb):
    c = comp.ZOLVCompressor(train_mode="native_cpu")
    c.load_dataset_zarr_streaming(str(path), variable=variable, valid_range=valid_range)
    c.prepare_training_data_optimized()
    c.build_zolv_model(**SMALL)
    c.fit(epochs=1, batch_size=65536, early_stop=False)
    # a small budget at the save: the mask is read a few frames at a time
    monkeypatch.setenv("DAZUZE_STREAMING_MEMORY_BUDGET_MB", save_budget_mb)
    c.save_zolv(str(out), mask_mode=mask_mode)
    return reconstruct(str(out))


def moving_gap_store(path, T=9, H=12, W=14):
    """A smooth field whose no-data patch moves with the frame, plus a fixed no-data row."""
    t, y, x = np.mgrid[0:T, 0:H, 0:W].astype(np.float32)
    data = 10 + np.sin(x / 3 + t / 4) * np.cos(y / 5)
    data[:, 0, :] = np.nan
    for f in range(T):
        data[f, 3:6, f:f + 3] = np.nan
    g = zarr.open_group(str(path), mode="w")
    g.create_dataset("time", data=np.arange(T, dtype=np.float64)).attrs.update(
        {"_ARRAY_DIMENSIONS": ["time"], "units": "days since 2000-01-01"})
    v = g.create_dataset("v", data=data.astype(np.float32), chunks=(4, H, W))
    v.attrs["_ARRAY_DIMENSIONS"] = ["time", "y", "x"]
    return data


@pytest.mark.parametrize("mask_mode", ["static", "dynamic"])
def test_streamed_ersst_keeps_its_land_mask(shared_data, tmp_path, monkeypatch, capsys, mask_mode):
    monkeypatch.delenv("DAZUZE_STREAMING_MEMORY_BUDGET_MB", raising=False)
    store = shared_data / "ersst_2010_2020.zarr"
    cube = streamed_file(store, "sst", (-2.0, 35.0), tmp_path / "s.zolv", mask_mode, monkeypatch, "1")
    truth = ZarrStreamingSource(str(store), variable="sst").read_timesteps(np.arange(cube.shape[0]))
    assert cube.shape == truth.shape and np.isnan(truth).any()
    np.testing.assert_array_equal(np.isnan(cube), np.isnan(truth))
    out = capsys.readouterr().out
    assert f" -> Mask (Real): {mask_mode.capitalize()}" in out
    assert f"MB ({1 if mask_mode == 'static' else cube.shape[0]} frames)" in out


@pytest.mark.parametrize("mask_mode,moving_patch_is_nan", [("dynamic", True), ("static", False)])
def test_streamed_mask_follows_no_data_that_moves(tmp_path, monkeypatch, mask_mode, moving_patch_is_nan):
    monkeypatch.delenv("DAZUZE_STREAMING_MEMORY_BUDGET_MB", raising=False)
    data = moving_gap_store(tmp_path / "m.zarr")
    cube = streamed_file(tmp_path / "m.zarr", "v", (8.0, 12.0), tmp_path / "m.zolv", mask_mode, monkeypatch,
                         "0.002")[..., 0]  # one frame a read
    fixed = np.isnan(data).all(axis=0)
    want = np.isnan(data) if moving_patch_is_nan else np.broadcast_to(fixed, data.shape)
    np.testing.assert_array_equal(np.isnan(cube), want)
    assert np.isfinite(cube[~want]).all()



@pytest.mark.parametrize("budget_mb,reads", [("0.0008", [13, 13, 13, 11]), ("0.00001", [1] * 50)])
def test_streaming_residual_reads_stay_within_the_budget(monkeypatch, budget_mb, reads):
    # 2 x 2 pixels of one band: 64 bytes a frame as the replay counts them; the track is
    # the one of the default 24-frame reads
    rf.patch_helpers(monkeypatch)
    kit.patch_bar(monkeypatch)
    monkeypatch.delenv("DAZUZE_STREAMING_MEMORY_BUDGET_MB", raising=False)
    obj, _ = rf.streaming_state(T=50, H=2, W=2, C=1)
    want = obj.compute_residuals()
    assert [len(r) for r in obj.streaming_source.reads] == [24, 24, 2]
    monkeypatch.setenv("DAZUZE_STREAMING_MEMORY_BUDGET_MB", budget_mb)
    obj, _ = rf.streaming_state(T=50, H=2, W=2, C=1)
    got = obj.compute_residuals()
    assert [len(r) for r in obj.streaming_source.reads] == reads
    assert sum(obj.streaming_source.reads, []) == list(range(50))
    for g, w in zip(got, want):
        np.testing.assert_array_equal(g, w)
