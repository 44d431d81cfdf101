"""NativeTrainer, the CPU training engine: construction, validation, training, pools, export."""
import json

import numpy as np
import pytest

from dazuze.encoder.native_trainer import NativeTrainer
from testkit import engine_config

P1, P2 = np.uint32(2654435761), np.uint32(805459861)


def tiny_config(**changes):
    cfg = engine_config(n_bands=2, xy_hash_size=256, xy_base_resolution=4, xy_n_levels=5, xy_per_level_scale=1.6,
                        t_hash_size=200, t_base_resolution=2, t_n_levels=4, spatial_scale=2, decoder_hidden=16)
    cfg.update(changes)
    return cfg


def engine(threads=2, seed=42, **changes):
    e = NativeTrainer(tiny_config(**changes), device="cpu", threads=threads)
    e.initialize_weights(seed=seed)
    return e


def batch(n, out_dim, seed=0):
    rng = np.random.default_rng(seed)
    coords = rng.random((n, 3), dtype=np.float32)
    targets = rng.random((n, out_dim), dtype=np.float32)
    return coords, targets


def exported(e):
    arrays, names = e.export_weight_components()
    return [a.copy() for a in arrays], list(names)


def same_weights(a, b):
    wa, na = exported(a)
    wb, nb = exported(b)
    return na == nb and all(np.array_equal(x, y) for x, y in zip(wa, wb))


# --- construction and reporting -------------------------------------------------------

@pytest.mark.parametrize("device, reason_truthy", [("wgpu", True), ("cpu", False)])
def test_device_and_fallback(device, reason_truthy):
    e = NativeTrainer(tiny_config(), device=device, threads=1)
    assert e.device == "cpu"
    assert bool(e.fallback_reason) is reason_truthy
    if reason_truthy:
        assert "CPU" in e.fallback_reason
    assert e.cooperative_matrix_enabled is False
    assert isinstance(e.adapter_name, str) and e.adapter_name


def test_reported_sizes_and_settings():
    e = NativeTrainer(tiny_config(n_bands=3, block_size=[2, 3]), device="wgpu", threads=1)
    assert e.output_dim == 18
    assert isinstance(e.storage_limit_bytes, int) and e.storage_limit_bytes > 0
    # feature rows (5 + 4 levels x 2), coordinate columns and a gathered pool sample (3 + 3 + 18), float32
    assert e.training_scratch_bytes_per_query == (18 + 3 + 3 + 18) * 4
    params = e.config_params
    assert params["block_size"] == [2, 3]
    assert params["temporal_mode"] == "hash3d" and params["disable_temporal"] is False
    assert params["output_dim"] == 18 and params["xy_hash_size"] == 256
    json.dumps(params)  # goes into the chunk metadata


def test_default_device_is_wgpu_request():
    e = NativeTrainer(tiny_config())
    assert e.device == "cpu" and e.fallback_reason


def test_disabled_temporal_ignores_t_settings():
    cfg = tiny_config(disable_temporal=True, t_n_levels=0, t_hash_size=None)
    e = NativeTrainer(cfg, device="cpu", threads=1)
    assert exported(e)[1] == ["spatial", "decoder"]
    assert e.config_params["disable_temporal"] is True


@pytest.mark.parametrize("changes, name", [
    ({"xy_hash_size": 0}, "xy_hash_size"),
    ({"xy_hash_size": 2.5}, "xy_hash_size"),
    ({"t_hash_size": -4}, "t_hash_size"),
    ({"xy_base_resolution": 0}, "xy_base_resolution"),
    ({"t_base_resolution": -1.0}, "t_base_resolution"),
    ({"xy_n_levels": 0}, "xy_n_levels"),
    ({"t_n_levels": 0}, "t_n_levels"),
    ({"xy_per_level_scale": 0.0}, "xy_per_level_scale"),
    ({"t_per_level_scale": float("nan")}, "t_per_level_scale"),
    ({"xy_features_per_level": 0}, "xy_features_per_level"),
    ({"decoder_hidden": 0}, "decoder_hidden"),
    ({"n_hidden_layers": -1}, "n_hidden_layers"),
    ({"n_bands": 0}, "n_bands"),
    ({"block_size": [0, 1]}, "block_size"),
    ({"block_size": [2, -1]}, "block_size"),
    ({"block_size": [3]}, "block_size"),
    ({"spatial_scale": 0}, "spatial_scale"),
    ({"temporal_mode": "fourier"}, "temporal_mode"),
    ({"temporal_mode": None}, "temporal_mode"),
    ({"enable_deformation": True}, "enable_deformation"),
    ({"xy_per_level_scale": 100.0}, "xy_per_level_scale"),
])
def test_invalid_settings_name_the_setting(changes, name):
    with pytest.raises(ValueError, match=name):
        NativeTrainer(tiny_config(**changes), device="cpu", threads=1)


def test_missing_setting_and_bad_device():
    cfg = tiny_config()
    del cfg["decoder_hidden"]
    with pytest.raises(ValueError, match="decoder_hidden"):
        NativeTrainer(cfg, device="cpu")
    with pytest.raises(ValueError, match="device"):
        NativeTrainer(tiny_config(), device="cuda")
    with pytest.raises(ValueError, match="threads"):
        NativeTrainer(tiny_config(), device="cpu", threads=0)
    with pytest.raises(ValueError, match="config"):
        NativeTrainer([1, 2, 3], device="cpu")


def test_numpy_scalars_are_accepted():
    cfg = tiny_config(xy_hash_size=np.int64(256), xy_per_level_scale=np.float32(1.6), decoder_hidden=np.int32(16),
                      xy_base_resolution=4.0)
    e = NativeTrainer(cfg, device="cpu", threads=1)
    assert e.config_params["xy_hash_size"] == 256


# --- arrays crossing the boundary ----------------------------------------------------

def _bad_batches(F):
    c, t = batch(8, F)
    return [
        ("coords", c.astype(np.float64), t),
        ("coords", c[:, :2].copy(), t),
        ("coords", c.tolist(), t),
        ("targets", c, t[:, :1].copy()),
        ("targets", c, t[:5]),
        ("targets", c, t.astype(np.float16)),
        ("coords", c[:0], t[:0]),
    ]


@pytest.mark.parametrize("case", range(7))
def test_bad_batches_raise_value_error(case):
    e = engine()
    name, c, t = _bad_batches(e.output_dim)[case]
    with pytest.raises(ValueError, match=name):
        e.train_step(c, t, 1e-3)
    with pytest.raises(ValueError, match=name):
        e.upload_training_pool(c, t)


def test_forward_checks_and_shapes():
    e = engine()
    c, _ = batch(100, 2)
    out = e.forward(c)
    assert out.shape == (100, 2) and out.dtype == np.float32
    empty = e.forward(c[:0])
    assert empty.shape == (0, 2) and empty.dtype == np.float32
    np.testing.assert_array_equal(e.forward(np.asfortranarray(c)), out)  # non-contiguous input is copied
    with pytest.raises(ValueError, match="coords"):
        e.forward(c.astype(np.float64))
    with pytest.raises(ValueError, match="coords"):
        e.forward(c[:, :2])


@pytest.mark.parametrize("threads, simd", [(1, True), (5, True), (3, False)])
def test_forward_of_a_batch_equals_forward_of_its_pieces(threads, simd):
    # Large batches are processed in internal chunks; pieces of any size, including ones
    # crossing the chunk boundaries and partial tiles, must give the same bits.
    e = NativeTrainer(tiny_config(temporal_mode="latent"), device="cpu", threads=threads, simd=simd)
    e.initialize_weights(seed=7)
    c, t = batch(600_001, 2, seed=3)
    c[::1009] = np.nan  # clamped like 0
    e.train_step(c[:3000], t[:3000], 1e-2)
    whole = e.forward(c)
    cuts = [0, 1, 70, 8192, 100_003, 262_143, 262_145, 524_300, 600_001]
    pieces = np.concatenate([e.forward(c[a:b]) for a, b in zip(cuts[:-1], cuts[1:])])
    assert whole.tobytes() == pieces.tobytes()


def test_forward_leaves_weights_unchanged():
    e = engine()
    before = exported(e)
    e.forward(batch(5000, 2)[0])
    after = exported(e)
    assert all(np.array_equal(a, b) for a, b in zip(before[0], after[0]))


def test_lr_and_loss_weight_checks():
    e = engine()
    c, t = batch(16, 2)
    with pytest.raises(ValueError, match="lr"):
        e.train_step(c, t, -1.0)
    with pytest.raises(ValueError, match="lr"):
        e.train_step(c, t, float("nan"))
    with pytest.raises(ValueError, match="weights"):
        e.set_loss_weights(np.ones(3, np.float32))
    with pytest.raises(ValueError, match="weights"):
        e.set_loss_weights(np.ones((2, 1), np.float32))


def test_step_loss_is_weighted_mse_before_the_update():
    e = engine()
    c, t = batch(1000, 2, seed=3)
    w = np.array([2.0, 0.25], np.float32)
    e.set_loss_weights(w)
    pred = e.forward(c).astype(np.float64)
    expect = np.mean(w * (pred - t) ** 2)
    assert e.train_step(c, t, 1e-2) == pytest.approx(expect, rel=1e-5)
    assert e.step_count == 1


# --- training -----------------------------------------------------------------------

def test_fit_smooth_three_band_field_loss_falls_100x():
    cfg = dict(n_bands=3, xy_hash_size=4096, xy_base_resolution=4, xy_n_levels=8, xy_per_level_scale=1.5,
               t_hash_size=4096, t_base_resolution=2, t_n_levels=4, spatial_scale=1, decoder_hidden=32)
    e = engine(threads=4, **cfg)
    rng = np.random.default_rng(5)
    first = last = None
    for step in range(250):
        c = rng.random((4096, 3), dtype=np.float32)
        x, y, t = c[:, 0], c[:, 1], c[:, 2]
        targets = np.stack([0.5 + 0.4 * np.sin(3 * x + 2 * t) * np.cos(2 * y),
                            0.5 + 0.3 * np.cos(4 * y - t),
                            0.2 + 0.6 * x * y], axis=1).astype(np.float32)
        loss = e.train_step(c, targets, 1e-2)
        first = loss if first is None else first
        last = loss
    assert last * 100 <= first, (first, last)


@pytest.mark.parametrize("mode", ["hash3d", "latent", "disable_temporal"])
def test_bit_identical_for_same_seed_across_thread_counts(mode):
    runs = []
    for threads in (1, 3):
        e = engine(threads=threads, temporal_mode=mode)
        losses = [e.train_step(*batch(700 + 13 * s, 2, seed=s), 1e-2) for s in range(3)]
        runs.append((e, losses))
    assert runs[0][1] == runs[1][1]
    assert same_weights(runs[0][0], runs[1][0])
    other = engine(seed=7, temporal_mode=mode)
    assert not same_weights(runs[0][0], other)


@pytest.mark.parametrize("changes", [
    dict(temporal_mode="latent", t_features_per_level=16, xy_n_levels=3),  # small tables: encoded per group
    dict(temporal_mode="hash3d", xy_hash_size=2 ** 18, xy_n_levels=7, xy_base_resolution=64,
         xy_per_level_scale=2.0, t_n_levels=2),  # large tables: encoded level by level
])
def test_bit_identical_across_thread_counts_at_larger_batches(changes, monkeypatch):
    monkeypatch.delenv("DAZUZE_NATIVE_THREADS", raising=False)
    runs = []
    for threads in (1, 4, 15, None):  # None: the engine's own choice per step
        e = engine(threads=threads, **changes)
        losses = [e.train_step(*batch(n, 2, seed=n), 1e-2) for n in (5000, 20_000, 333)]
        runs.append((e, losses, e.forward(batch(3000, 2, seed=9)[0])))
    for e, losses, out in runs[1:]:
        assert losses == runs[0][1]
        assert same_weights(e, runs[0][0])
        assert np.array_equal(out, runs[0][2])


# --- resident pool ------------------------------------------------------------------

@pytest.mark.parametrize("start, stride, count", [(0, 1, 50), (5, 7, 40), (3, 1000003, 25), (49, 3, 120), (0, 50, 3)])
def test_pool_range_step_visits_start_plus_k_stride(start, stride, count):
    coords, targets = batch(50, 2, seed=9)
    a, b = engine(), engine()
    a.upload_training_pool(coords, targets)
    assert a.training_pool_size == 50
    idx = (start + np.arange(count, dtype=np.int64) * stride) % 50
    la = a.train_step_from_pool_range(start, stride, count, 1e-2)
    lb = b.train_step(coords[idx], targets[idx], 1e-2)
    assert la == lb
    assert same_weights(a, b)


def test_async_steps_apply_in_call_order_on_the_pool_resident_when_queued():
    p1, p2 = batch(64, 2, seed=1), batch(40, 2, seed=2)
    a, b = engine(), engine()
    for e, sync in ((a, True), (b, False)):
        e.upload_training_pool(*p1)
        e.set_training_pool_importance_alpha(1.0)
        if sync:
            e.train_step_from_pool_range(3, 5, 20, 1e-2)
            e.train_step_from_pool(30, 1e-2, importance=False)
        else:
            assert e.train_step_from_pool_range_async(3, 5, 20, 1e-2) is None
            assert e.train_step_from_pool_async(30, 1e-2, importance=False) is None
        e.upload_training_pool(*p2)
        e.refresh_training_pool_cdf()
        if sync:
            e.train_step_from_pool(16, 1e-2, importance=True)
        else:
            e.train_step_from_pool_async(16, 1e-2, importance=True)
    assert a.step_count == b.step_count == 3
    assert same_weights(a, b)


def test_pool_draws_uniform_until_refreshed_then_by_error():
    e = engine()
    coords, _ = batch(400, 2, seed=4)
    targets = e.forward(coords)  # zero error everywhere ...
    targets[:10] += 50.0         # ... except rows 0-9
    e.upload_training_pool(coords, targets)
    e.set_training_pool_importance_alpha(1.0)
    never_refreshed = e.sample_training_pool(4000, importance=True)
    assert never_refreshed.min() >= 0 and never_refreshed.max() < 400
    assert np.mean(never_refreshed < 10) < 0.1  # uniform: about 10 / 400
    e.refresh_training_pool_cdf()
    assert np.all(e.sample_training_pool(1000, importance=True) < 10)
    assert np.mean(e.sample_training_pool(4000, importance=False) < 10) < 0.1
    e.set_training_pool_importance_alpha(0.0)
    e.refresh_training_pool_cdf()
    assert np.mean(e.sample_training_pool(4000, importance=True) < 10) < 0.1
    e.set_training_pool_importance_alpha(1.0)
    e.refresh_training_pool_cdf()
    e.upload_training_pool(coords, targets)  # a new pool has no distribution yet
    assert np.mean(e.sample_training_pool(4000, importance=True) < 10) < 0.1


def test_pool_draws_repeat_for_the_same_seed():
    draws = []
    for _ in range(2):
        e = engine(seed=11)
        e.upload_training_pool(*batch(300, 2))
        draws.append(e.sample_training_pool(50))
    np.testing.assert_array_equal(draws[0], draws[1])


def test_pool_errors():
    e = engine()
    with pytest.raises(RuntimeError, match="pool"):
        e.train_step_from_pool_range(0, 1, 4, 1e-3)
    with pytest.raises(RuntimeError, match="pool"):
        e.train_step_from_pool(4, 1e-3)
    with pytest.raises(RuntimeError, match="pool"):
        e.refresh_training_pool_cdf()
    e.upload_training_pool(*batch(10, 2))
    for args, name in [((10, 1, 4), "start"), ((-1, 1, 4), "start"), ((0, 0, 4), "stride"), ((0, 1, 0), "count")]:
        with pytest.raises(ValueError, match=name):
            e.train_step_from_pool_range(*args, 1e-3)
    with pytest.raises(ValueError, match="n"):
        e.train_step_from_pool(0, 1e-3)
    with pytest.raises(ValueError, match="alpha"):
        e.set_training_pool_importance_alpha(-0.5)
    assert e.step_count == 0


# --- weight export ------------------------------------------------------------------

@pytest.mark.parametrize("mode, names, absent", [
    ("hash3d", ["spatial", "phenology", "decoder"], ["enc_code", "enc_time"]),
    ("latent", ["spatial", "code", "time", "decoder"], ["enc_phenology"]),
    ("disable_temporal", ["spatial", "decoder"], ["enc_phenology", "enc_code", "enc_time"]),
])
def test_export_names_and_component_members(mode, names, absent):
    e = engine(temporal_mode=mode)
    e.train_step(*batch(256, 2), 1e-2)
    arrays, got = e.export_weight_components()
    assert list(got) == names
    members = {"spatial": "enc_spatial", "phenology": "enc_phenology", "code": "enc_code", "time": "enc_time",
               "decoder": "decoder"}
    for arr, name in zip(arrays, got):
        assert arr.dtype == np.float32 and arr.ndim == 1
        np.testing.assert_array_equal(getattr(e, members[name]).params, arr)
    for member in absent:
        assert not hasattr(e, member)
    assert sum(a.size for a in arrays) == e.param_count


def test_export_round_trip_reproduces_forward():
    a = engine(seed=1)
    for s in range(3):
        a.train_step(*batch(500, 2, seed=s), 1e-2)
    b = engine(seed=2)
    c, _ = batch(3000, 2, seed=99)
    assert not np.array_equal(a.forward(c), b.forward(c))
    b.load_weight_components(a.export_weight_components()[0])
    np.testing.assert_array_equal(a.forward(c), b.forward(c))
    with pytest.raises(ValueError, match="arrays"):
        b.load_weight_components(a.export_weight_components()[0][:-1])


# A plain NumPy rendering of the model documented in the engine, fed with the exported
# arrays: the export is exactly what forward computes with.
def _levels(s, prefix, dim, divisor):
    out = []
    for l in range(s[prefix + "n_levels"]):
        r = np.floor(s[prefix + "base_resolution"] * s[prefix + "per_level_scale"] ** l)
        res = []
        for a in range(dim):
            ra = r if (dim == 1 or a == 2) else np.floor(r / divisor)
            res.append(int(max(1.0, ra)))
        verts = [r_ + 1 for r_ in res]
        count = int(np.prod(verts))
        dense = count <= s[prefix + "hash_size"]
        out.append((res, verts, dense, count if dense else s[prefix + "hash_size"]))
    return out


def _encode(table, levels, F, cols):
    feats, offset = [], 0
    n = cols[0].shape[0]
    for res, verts, dense, entries in levels:
        d = len(res)
        cells, fracs = [], []
        for a in range(d):
            c = np.clip(np.nan_to_num(cols[a], nan=0.0), 0, 1).astype(np.float32)
            pos = c * np.float32(res[a])
            i = np.minimum(pos.astype(np.uint32), np.uint32(res[a] - 1))
            cells.append(i)
            fracs.append((pos - i.astype(np.float32)).astype(np.float32))
        acc = np.zeros((n, F), np.float32)
        tab = table[offset: offset + entries * F].reshape(entries, F)
        for k in range(1 << d):
            w = np.ones(n, np.float32)
            v = []
            for a in range(d):
                hi = (k >> a) & 1
                v.append(cells[a] + np.uint32(hi))
                w = w * (fracs[a] if hi else np.float32(1) - fracs[a])
            if dense:
                idx = v[0].astype(np.int64)
                if d > 1:
                    idx = idx + verts[0] * v[1].astype(np.int64)
                if d > 2:
                    idx = idx + verts[0] * verts[1] * v[2].astype(np.int64)
            else:
                h = v[0].copy()
                if d > 1:
                    h ^= v[1] * P1
                if d > 2:
                    h ^= v[2] * P2
                idx = (h % np.uint32(entries)).astype(np.int64)
            acc = acc + w[:, None] * tab[idx]
        feats.append(acc)
        offset += entries * F
    assert offset == table.size
    return np.concatenate(feats, axis=1)


def _reference_forward(e, coords):
    s = e.config_params
    arrays, names = e.export_weight_components()
    comp = dict(zip(names, arrays))
    x, y, t = coords[:, 0], coords[:, 1], coords[:, 2]
    F_xy, F_t = s["xy_features_per_level"], s.get("t_features_per_level")
    feats = [_encode(comp["spatial"], _levels(s, "xy_", 2, 1.0), F_xy, [x, y])]
    if "phenology" in comp:
        feats.append(_encode(comp["phenology"], _levels(s, "t_", 3, s["spatial_scale"]), F_t, [x, y, t]))
    elif "code" in comp:
        code = _encode(comp["code"], _levels(s, "t_", 2, s["spatial_scale"]), F_t, [x, y])
        time = _encode(comp["time"], _levels(s, "t_", 1, 1.0), F_t, [t])
        feats.append(code * time)
    h = np.concatenate(feats, axis=1).astype(np.float64)
    dims = [h.shape[1]] + [s["decoder_hidden"]] * s["n_hidden_layers"] + [s["output_dim"]]
    dec, off = comp["decoder"].astype(np.float64), 0
    for l in range(len(dims) - 1):
        W = dec[off: off + dims[l + 1] * dims[l]].reshape(dims[l + 1], dims[l])
        off += W.size
        b = dec[off: off + dims[l + 1]]
        off += b.size
        h = h @ W.T + b
        if l < len(dims) - 2:
            h = np.maximum(h, 0)
    assert off == dec.size
    return h


@pytest.mark.parametrize("mode", ["hash3d", "latent", "disable_temporal"])
def test_exported_arrays_are_the_weights_forward_uses(mode):
    e = engine(temporal_mode=mode, n_bands=2, block_size=[2, 1])
    rng = np.random.default_rng(0)
    for s in range(20):  # move the tables away from their tiny initial values
        c = rng.random((512, 3), dtype=np.float32)
        e.train_step(c, np.repeat(np.sin(5 * c[:, :2]).astype(np.float32), 2, axis=1), 2e-2)
    coords = rng.random((700, 3), dtype=np.float32)
    coords[:4] = [[0, 0, 0], [1, 1, 1], [1, 0, 0.5], [0, 1, 1]]
    np.testing.assert_allclose(e.forward(coords), _reference_forward(e, coords), rtol=1e-4, atol=1e-5)


# --- threads and kernels --------------------------------------------------------------

def test_thread_count_from_keyword_and_environment(monkeypatch):
    monkeypatch.setenv("DAZUZE_NATIVE_THREADS", "3")
    assert NativeTrainer(tiny_config(), device="cpu").num_threads == 3
    assert NativeTrainer(tiny_config(), device="cpu", threads=2).num_threads == 2
    monkeypatch.setenv("DAZUZE_NATIVE_THREADS", "many")
    with pytest.raises(ValueError, match="DAZUZE_NATIVE_THREADS"):
        NativeTrainer(tiny_config(), device="cpu")
    monkeypatch.delenv("DAZUZE_NATIVE_THREADS")
    assert NativeTrainer(tiny_config(), device="cpu").num_threads >= 1


def _kernel_coords(n, seed):
    c = np.random.default_rng(seed).random((n, 3), dtype=np.float32)
    c[:6] = [[0, 0, 0], [1, 1, 1], [1, 0, 0.5], [-0.0, 1, 1], [-0.5, 1.5, np.nan], [0.999999, 1e-7, 0.5]]
    return c


@pytest.mark.parametrize("mode", ["hash3d", "latent", "disable_temporal"])
@pytest.mark.parametrize("features", [2, 4, 8, 16, 32, 64])
@pytest.mark.parametrize("bands, block", [(1, [1, 1]), (3, [1, 1]), (2, [2, 2])])
def test_portable_forward_is_bit_identical_to_simd_forward(mode, features, bands, block):
    # Dense, power-of-two hashed (256 entries) and other hashed (200 entries) levels.
    cfg = tiny_config(temporal_mode=mode, n_bands=bands, block_size=block, xy_features_per_level=features,
                      t_features_per_level=max(features // 2, 2), xy_n_levels=4, t_n_levels=3)
    simd = NativeTrainer(cfg, device="cpu", threads=3)
    simd.initialize_weights(seed=5)
    out_dim = simd.output_dim
    rng = np.random.default_rng(1)
    for _ in range(4):  # weights away from their tiny initial values
        c = rng.random((600, 3), dtype=np.float32)
        simd.train_step(c, np.repeat(np.sin(5 * c[:, :1]), out_dim, axis=1).astype(np.float32), 2e-2)
    portable = NativeTrainer(cfg, device="cpu", threads=2, simd=False)
    portable.load_weight_components(exported(simd)[0])
    coords = _kernel_coords(1003, seed=2)
    a, b = simd.forward(coords), portable.forward(coords)
    assert np.isfinite(a).all()
    assert np.array_equal(a.view(np.uint32), b.view(np.uint32))


@pytest.mark.parametrize("mode", ["hash3d", "latent", "disable_temporal"])
def test_portable_kernels_train_like_simd_kernels(mode):
    c, t = batch(2000, 2, seed=8)
    results = []
    for simd in (True, False):
        e = NativeTrainer(tiny_config(temporal_mode=mode, t_features_per_level=16), device="cpu", threads=2,
                          simd=simd)
        e.initialize_weights(seed=42)
        losses = [e.train_step(c, t, 1e-2) for _ in range(3)]
        results.append((losses, e.forward(c), e))
    assert NativeTrainer(tiny_config(), device="cpu", simd=False).kernel == "portable"
    assert results[0][0] == results[1][0]
    assert np.array_equal(results[0][1], results[1][1])
    assert same_weights(results[0][2], results[1][2])


def test_engine_keeps_working_in_a_forked_child():
    # A child made by fork() has none of the parent's worker threads: it must still train
    # and predict (with the same results) and exit cleanly instead of waiting on them.
    import os
    import select

    c, t = batch(20_000, 2, seed=4)
    e = engine(threads=4)
    e.train_step(c, t, 1e-2)
    rd, wr = os.pipe()
    pid = os.fork()
    if pid == 0:  # child
        status = 1
        try:
            os.close(rd)
            loss = e.train_step(c, t, 1e-2)
            pred = e.forward(c)
            os.write(wr, np.float64(loss).tobytes() + pred.tobytes())
            del e
            status = 0
        finally:
            os._exit(status)
    os.close(wr)
    chunks = []
    try:
        while True:
            ready, _, _ = select.select([rd], [], [], 60)
            if not ready:
                os.kill(pid, 9)
                pytest.fail("the forked child did not finish")
            chunk = os.read(rd, 1 << 20)
            if not chunk:
                break
            chunks.append(chunk)
    finally:
        os.close(rd)
    _, status = os.waitpid(pid, 0)
    assert os.WIFEXITED(status) and os.WEXITSTATUS(status) == 0
    data = b"".join(chunks)
    loss = e.train_step(c, t, 1e-2)
    assert np.frombuffer(data[:8], np.float64)[0] == loss
    assert data[8:] == e.forward(c).tobytes()
