"""fit and the training driver: checks, dispatch, batch size, loss weights, plan, resident pools."""

import numpy as np
import pytest

import dazuze.encoder.compressor as comp
from testkit import FIT_DEFAULTS, FakeBar, FakeEngine, patch_bar, without_redraws
from training_fixtures import make_compressor, patch_policies, wait_no_prefetch

SETTINGS = list(FIT_DEFAULTS)
DEFAULTS = FIT_DEFAULTS


class Marker(Exception):
    pass


@pytest.fixture
def policies(monkeypatch):
    patch_policies(monkeypatch)
    patch_bar(monkeypatch)


def settings(**over):
    s = dict(DEFAULTS)
    s.update(over)
    return s


def out_lines(capsys):
    return [l for l in capsys.readouterr().out.splitlines() if l]


# ---- fit --------------------------------------------------------------------

def test_fit_without_model_fails_and_prints_nothing(capsys):
    z = make_compressor()
    z.model = None
    capsys.readouterr()
    with pytest.raises(RuntimeError, match=r"^Build the Native model before fit\(\)\.$"):
        z.fit()
    assert capsys.readouterr().out == ""


def test_fit_hands_settings_unchanged(monkeypatch):
    seen = []
    result = object()

    def fake_driver(self, **kw):
        seen.append(kw)
        return result

    monkeypatch.setattr(comp.ZOLVCompressor, "_fit_native", fake_driver)
    z = make_compressor()
    assert z.fit() is result
    assert list(seen[0]) == SETTINGS and seen[0] == DEFAULTS
    assert z.fit(20, 4096, force_zero_training=True) is result
    assert seen[1] == settings(epochs=20, batch_size=4096)
    odd = object()
    z.fit(loss_type=odd, batch_size=0.9)
    assert seen[2]["loss_type"] is odd and seen[2]["batch_size"] == 0.9


def test_driver_settings_are_required_keywords():
    z = make_compressor()
    with pytest.raises(TypeError):
        z._fit_native()
    with pytest.raises(TypeError):
        z._fit_native(*DEFAULTS.values())


# ---- checks and dispatch ------------------------------------------------------

def test_driver_engine_check_comes_first():
    z = make_compressor()
    z.model = None
    z.streaming_source = object()
    with pytest.raises(RuntimeError, match=r"^Build the model before calling fit\(\)\.$"):
        z._fit_native(**DEFAULTS)


def test_streaming_source_takes_the_whole_call(monkeypatch, capsys):
    seen = []
    monkeypatch.setattr(comp.ZOLVCompressor, "_fit_native_streaming", lambda self, **kw: seen.append(kw) or "r")
    z = make_compressor()
    z.cpu_values = None
    z.streaming_source = object()
    capsys.readouterr()
    odd = settings(loss_type="bogus", batch_size=0, lr_hash=0.5, epochs=-1)
    assert z._fit_native(**odd) == "r"
    assert list(seen[0]) == SETTINGS and seen[0] == odd
    assert capsys.readouterr().out == ""
    assert z.model.loss_weights == []


@pytest.mark.parametrize("attr", ["cpu_values", "cpu_mask"])
def test_missing_layout(attr):
    z = make_compressor()
    setattr(z, attr, None)
    with pytest.raises(RuntimeError, match=r"^Prepare in-memory training data before native fit\(\)\.$"):
        z._fit_native(**DEFAULTS)


LOSS_MSG = "native training currently supports loss_type='MSE' or 'MSE_RRMSE'"


@pytest.mark.parametrize("over, message", [
    (dict(loss_type="bogus", imp_warmup_frac=2.0), LOSS_MSG),
    (dict(loss_type=" mse"), LOSS_MSG),
    (dict(loss_type="mse "), LOSS_MSG),
    (dict(loss_type=None), LOSS_MSG),
    (dict(imp_warmup_frac=1.0000001, imp_alpha=-1), "imp_warmup_frac must be between 0 and 1"),
    (dict(imp_warmup_frac=-0.1), "imp_warmup_frac must be between 0 and 1"),
    (dict(imp_warmup_frac=float("nan")), "imp_warmup_frac must be between 0 and 1"),
    (dict(imp_alpha=-0.5, imp_refresh_epochs=0), "imp_alpha must be non-negative"),
    (dict(imp_refresh_epochs=0.5), "imp_refresh_epochs must be positive"),
    (dict(imp_refresh_epochs=-2, batch_size=0), "imp_refresh_epochs must be positive"),
    (dict(batch_size=0.9), "batch_size must be positive"),
    (dict(batch_size=0, epochs=0), "batch_size must be positive"),
    (dict(epochs=0.9), "epochs must be positive"),
    (dict(epochs=-3), "epochs must be positive"),
])
def test_check_order_and_messages(policies, over, message):
    z = make_compressor()
    with pytest.raises(ValueError) as info:
        z._fit_native(**settings(**over))
    assert str(info.value) == message
    assert z.model.loss_weights == []


@pytest.mark.parametrize("over", [
    dict(loss_type="MSE"), dict(loss_type="mse_rrmse"), dict(imp_warmup_frac=0), dict(imp_warmup_frac=1),
    dict(imp_alpha=0.0), dict(imp_alpha=-0.0), dict(imp_alpha=float("nan")), dict(imp_refresh_epochs=1.5),
    dict(batch_size=1000.7), dict(epochs=1),
])
def test_accepted_settings_reach_the_batch_rule(monkeypatch, over):
    seen = []

    def rule(model, requested):
        seen.append(requested)
        raise Marker()

    monkeypatch.setattr(comp, "_native_training_batch_size", rule)
    z = make_compressor()
    with pytest.raises(Marker):
        z._fit_native(**settings(**over))
    assert type(seen[0]) is int
    if "batch_size" in over:
        assert seen[0] == 1000


NOTE = "Native training uses one Adam learning rate; lr_hash is ignored."


@pytest.mark.parametrize("lr, lr_hash, noted", [
    (0.01, None, False), (0.01, 0.01, False), (1, 1.0, False), (0.01, 0.001, True), (0.01, float("nan"), True),
])
def test_lr_hash_note_before_later_errors(lr, lr_hash, noted, capsys):
    z = make_compressor()
    capsys.readouterr()
    with pytest.raises(ValueError, match="epochs must be positive"):
        z._fit_native(**settings(lr=lr, lr_hash=lr_hash, epochs=0))
    assert out_lines(capsys) == ([NOTE] if noted else [])


def test_batch_adjust_line(monkeypatch, capsys):
    monkeypatch.setattr(comp, "_native_training_batch_size", lambda m, r: (512, "env cap=512"))

    def stop_at_weights(weights):
        raise Marker()

    z = make_compressor()
    z.model.set_loss_weights = stop_at_weights
    capsys.readouterr()
    with pytest.raises(Marker):
        z._fit_native(**settings(batch_size=1000.7))
    assert out_lines(capsys) == ["Native batch size auto-adjusted to 512 (requested 1000; env cap=512)."]


def test_no_valid_rows_returns_false(policies, capsys):
    z = make_compressor(mask=np.zeros(60, dtype=bool))
    capsys.readouterr()
    assert z.fit() is False
    assert out_lines(capsys) == ["Warning: No valid pixels found! Skipping training."]
    assert z.model.loss_weights == [] and z.model.lrs == [] and FakeBar.instances == []


# ---- host views, valid positions, loss weights ----------------------------------------

def test_views_and_positions_reach_the_rrmse_weights(policies, monkeypatch, capsys):
    seen = {}

    def weights(values, valid_positions, data_range, use_log=False):
        seen.update(values=values, positions=valid_positions, data_range=data_range, use_log=use_log)
        return (np.array([0.5, 1.5], np.float32), np.array([1.25, 0.0001]), 7.5)

    monkeypatch.setattr(comp, "_native_rrmse_loss_weights", weights)
    mask = np.zeros(60, dtype=bool)
    mask[[3, 7, 59]] = True
    z = make_compressor(C=2, mask=mask)
    z.meta_info["use_log"] = 0
    z.model.train_step = lambda *a: (_ for _ in ()).throw(Marker())
    capsys.readouterr()
    with pytest.raises(Marker):
        z.fit(loss_type="mse_rrmse", batch_size=16)
    assert seen["values"] is z.cpu_values
    assert seen["positions"].dtype == np.uint32 and seen["positions"].tolist() == [3, 7, 59]
    assert seen["data_range"] is z.meta_info["data_range"] and seen["use_log"] is False
    assert z.model.loss_weights[0].tolist() == [0.5, 1.5]
    lines = out_lines(capsys)
    assert lines[0] == ("Native loss: band-wise relative MSE (power="
                        + np.array2string(np.array([1.25, 0.0001]), precision=4) + ", weights="
                        + np.array2string(np.array([0.5, 1.5], np.float32), precision=3) + ")")
    assert lines[1].startswith("Native Training Start:")


def test_rrmse_error_leaves_engine_untouched(policies, monkeypatch):
    def weights(values, valid_positions, data_range, use_log=False):
        assert use_log is True
        raise ValueError("MSE_RRMSE is not supported together with use_log")

    monkeypatch.setattr(comp, "_native_rrmse_loss_weights", weights)
    z = make_compressor()
    z.meta_info["use_log"] = True
    with pytest.raises(ValueError, match="use_log"):
        z.fit(loss_type="MSE_RRMSE")
    assert z.model.loss_weights == []


def test_mse_weights_are_ones(policies):
    z = make_compressor(engine=FakeEngine(output_dim=6))
    z.model.train_step = lambda *a: (_ for _ in ()).throw(Marker())
    with pytest.raises(Marker):
        z.fit()
    (w,) = z.model.loss_weights
    assert w.dtype == np.float32 and w.shape == (6,) and np.all(w == 1.0)


def test_non_bool_and_non_float_layout_views_are_converted(policies):
    z = make_compressor(T=1, H=2, W=3)
    z.cpu_mask = np.array([0, 2, 0, 1, 0, 0], np.int8)
    z.xyz_cache = z.xyz_cache.astype(np.float64)
    z.time_lut = np.array([0.25])
    z.fit(epochs=1, batch_size=2, early_stop=False)
    coords, _ = z.model.batches[0]
    assert coords.dtype == np.float32 and set(np.round(coords[:, 2], 6)) == {0.25}
    cells = {tuple(c[:2]) for c, _ in z.model.batches for c in c}
    assert cells == {tuple(z.xyz_cache.astype(np.float32)[i]) for i in (1, 3)}


# ---- plan, lines ---------------------------------------------------------------------

@pytest.mark.parametrize("valid, batch, epochs, total, reporting", [
    (1, 1, 100, 2005, 20),
    (10, 4, 1, 2005, 2005),
    (100, 7, 3, 2005, 668),
    (1_000_000, 65536, 100, 2005, 20),
    (5_000_000, 65536, 100, 7700, 77),
    (100, 7, 2.5, 2005, 1002),
])
def test_plan_numbers(policies, capsys, valid, batch, epochs, total, reporting):
    z = make_compressor(T=1, H=1, W=valid, values=np.zeros((valid, 1), np.float32))
    z.model.train_step = lambda *a: (_ for _ in ()).throw(Marker())
    capsys.readouterr()
    with pytest.raises(Marker):
        z.fit(epochs=epochs, batch_size=batch, importance_sampling=True, imp_warmup_frac=1.0, imp_refresh_epochs=1)
    lines = out_lines(capsys)
    assert lines == [
        f"Native Training Start: backend=native_cpu, epochs={epochs}, LR=0.01, batch={batch}",
        f"Native importance sampling: warmup={total} steps, error^1, refresh={reporting} steps",
    ]
    assert FakeBar.instances[-1].kwargs == {"total": total, "desc": "Training native_cpu"}


@pytest.mark.parametrize("valid, batch, epochs, min_steps, total", [
    (100, 7, 3, 1, 45),  # epochs mean what they say: 15 steps a pass, 3 passes
    (100, 7, 3, 100, 100),  # a floor above the epochs' steps
    (100, 7, 3, 45, 45),
    (1, 1, 100, 2005, 2005),  # the default floor
])
def test_min_steps_sets_the_floor_of_the_plan(policies, monkeypatch, valid, batch, epochs, min_steps, total):
    seen = []
    monkeypatch.setattr(comp, "_native_workload_batch_size",
                        lambda b, n, e, m=2005: seen.append(m) or (int(b), None))
    z = make_compressor(T=1, H=1, W=valid, values=np.zeros((valid, 1), np.float32))
    z.fit(epochs=epochs, batch_size=batch, early_stop=False, min_steps=min_steps)
    assert FakeBar.instances[-1].kwargs["total"] == total and len(z.model.lrs) == total
    assert seen == [min_steps]


@pytest.mark.parametrize("min_steps", [0, -5])
def test_min_steps_below_one_is_refused_before_training(policies, min_steps):
    z = make_compressor()
    with pytest.raises(ValueError, match="min_steps must be a positive number of steps"):
        z.fit(epochs=1, batch_size=16, min_steps=min_steps)
    assert z.model.lrs == []


def test_workload_line_and_start_line(monkeypatch, capsys, policies):
    seen = []

    def workload(batch_size, sample_count, epochs, min_steps=2005):
        seen.append((batch_size, sample_count, epochs, min_steps))
        return 1024, "workload cap=1024 for 3 epochs/2005 min steps"

    monkeypatch.setattr(comp, "_native_workload_batch_size", workload)
    z = make_compressor()
    z.model.train_step = lambda *a: (_ for _ in ()).throw(Marker())
    capsys.readouterr()
    with pytest.raises(Marker):
        z.fit(epochs=3, batch_size=4096, lr=1)
    assert seen == [(4096, 60, 3, 2005)]
    assert out_lines(capsys) == [
        "Native batch size workload-adjusted to 1024 (from 4096; workload cap=1024 for 3 epochs/2005 min steps).",
        "Native Training Start: backend=native_cpu, epochs=3, LR=1, batch=1024",
    ]


@pytest.mark.parametrize("valid, warned", [(10_000_000, False), (10_000_001, True)])
def test_cpu_warning_threshold(policies, capsys, valid, warned):
    z = make_compressor(T=1, H=1, W=1, values=np.zeros((valid, 1), np.float32), mask=np.ones(valid, bool))
    z.time_lut = np.zeros(valid, np.float32)
    z.model.train_step = lambda *a: (_ for _ in ()).throw(Marker())
    capsys.readouterr()
    with pytest.raises(Marker):
        z.fit(batch_size=4096)
    lines = out_lines(capsys)
    assert ("Warning: native CPU training is a compatibility fallback and may be slow." in lines) is warned
    assert wait_no_prefetch() == []


@pytest.mark.parametrize("alpha, text", [(1.0, "1"), (0.5, "0.5"), (1e-05, "1e-05"), (2, "2"), (1234567.0, "1.23457e+06")])
def test_importance_line(policies, capsys, alpha, text):
    z = make_compressor(T=1, H=1, W=1)
    z.model.train_step = lambda *a: (_ for _ in ()).throw(Marker())
    capsys.readouterr()
    with pytest.raises(Marker):
        z.fit(importance_sampling=True, imp_alpha=alpha, batch_size=1)
    assert out_lines(capsys)[-1] == f"Native importance sampling: warmup=200 steps, error^{text}, refresh=100 steps"


def test_block_size_mismatch_is_refused(policies):
    z = make_compressor()
    z.config["block_size"] = [2, 2]
    with pytest.raises(ValueError, match="block_size"):
        z.fit()
    z.config["block_size"] = [1, 1]
    z.meta_info["block_size"] = [0, 1]
    with pytest.raises(ValueError, match="at least 1"):
        z.fit()
    assert z.model.loss_weights == []


# ---- resident pools ---------------------------------------------------------------------

RESIDENT_KEYS = ["epochs", "batch_size", "lr", "values", "valid_positions", "spatial_coords", "time_values",
                 "spatial_size", "resident_capacity", "early_stop", "early_stop_patience", "early_stop_min_delta_rel",
                 "early_stop_warmup_epochs", "early_stop_ema_alpha", "importance_sampling", "imp_warmup_frac",
                 "imp_alpha", "imp_refresh_epochs", "pool_bytes_per_sample", "rrmse_scale"]


@pytest.fixture
def resident(monkeypatch, policies):
    calls = []
    behaviour = {"result": True, "error": None}

    def fake(self, **kw):
        calls.append(kw)
        if behaviour["error"] is not None:
            raise behaviour["error"]
        return behaviour["result"]

    monkeypatch.setattr(comp.ZOLVCompressor, "_fit_native_resident_pools", fake)
    for name in ("DAZUZE_NATIVE_RESIDENT_POOL", "DAZUZE_NATIVE_RESIDENT_POOL_FRACTION",
                 "DAZUZE_NATIVE_RESIDENT_POOL_MAX_MB"):
        monkeypatch.delenv(name, raising=False)
    return calls, behaviour


def wgpu_compressor(storage=2 ** 31, **kw):
    return make_compressor(engine=FakeEngine(device="wgpu", storage_limit_bytes=storage), **kw)


def test_resident_call_arguments(resident, capsys):
    calls, behaviour = resident
    behaviour["result"] = False
    z = wgpu_compressor()
    capsys.readouterr()
    assert z.fit(epochs=2.7, batch_size=16, lr=1, early_stop=0, early_stop_patience=3.9,
                 early_stop_warmup_epochs=2.2, importance_sampling=[1], imp_refresh_epochs=2.5) is False
    (kw,) = calls
    assert list(kw) == RESIDENT_KEYS
    assert kw["epochs"] == 2 and type(kw["epochs"]) is int
    assert kw["lr"] == 1.0 and type(kw["lr"]) is float
    assert kw["values"] is z.cpu_values and kw["valid_positions"].dtype == np.uint32
    assert kw["spatial_size"] == 20 and kw["resident_capacity"] == 48 and kw["batch_size"] == 16
    assert kw["early_stop"] is False and kw["early_stop_patience"] == 3 and kw["early_stop_warmup_epochs"] == 2
    assert kw["importance_sampling"] is True and kw["imp_refresh_epochs"] == 2
    assert kw["pool_bytes_per_sample"] == 24 and kw["rrmse_scale"] is None
    assert z.model.lrs == [] and FakeBar.instances == []
    assert out_lines(capsys) == ["Native Training Start: backend=native_wgpu, epochs=2.7, LR=1, batch=16"]


@pytest.mark.parametrize("setting, enabled", [
    (" OFF ", False), ("No", False), ("0", False), ("false", False), ("", True), ("2", True), ("n", True),
    ("disable", True), (None, True),
])
def test_resident_switch(resident, monkeypatch, setting, enabled):
    calls, _ = resident
    if setting is not None:
        monkeypatch.setenv("DAZUZE_NATIVE_RESIDENT_POOL", setting)
    z = wgpu_compressor()
    z.fit(batch_size=16, early_stop=False)
    assert bool(calls) is enabled
    assert (len(z.model.lrs) == 2005) is (not enabled)


@pytest.mark.parametrize("max_mb, resident_run", [(384 / 1048576, True), (383 / 1048576, False), (0, False), (-5, False)])
def test_resident_capacity_against_one_batch(resident, monkeypatch, max_mb, resident_run, capsys):
    calls, _ = resident
    monkeypatch.setenv("DAZUZE_NATIVE_RESIDENT_POOL_MAX_MB", repr(max_mb))
    z = wgpu_compressor()
    capsys.readouterr()
    z.fit(batch_size=16, early_stop=False)
    assert bool(calls) is resident_run
    if resident_run:
        assert calls[0]["resident_capacity"] == 16
    assert not any("unavailable" in l for l in out_lines(capsys))


def test_resident_budget_from_fraction(resident, monkeypatch):
    calls, _ = resident
    monkeypatch.setenv("DAZUZE_NATIVE_RESIDENT_POOL_FRACTION", "0.25")
    z = wgpu_compressor(storage=24 * 40 * 4)   # room for 40 samples of 24 bytes
    z.fit(batch_size=16)
    assert calls[0]["resident_capacity"] == 32
    calls.clear()
    z.model.storage_limit_bytes = 0
    z.fit(batch_size=16, early_stop=False)
    assert calls == []


@pytest.mark.parametrize("fraction, error", [("abc", ValueError), ("", ValueError), ("nan", ValueError),
                                             ("inf", OverflowError)])
def test_bad_fraction_fails_on_wgpu_only(resident, monkeypatch, fraction, error):
    monkeypatch.setenv("DAZUZE_NATIVE_RESIDENT_POOL_FRACTION", fraction)
    z = wgpu_compressor()
    with pytest.raises(error):
        z.fit(batch_size=16)
    assert len(z.model.loss_weights) == 1
    cpu = make_compressor()
    cpu.fit(batch_size=16, early_stop=False)
    assert len(cpu.model.lrs) == 2005


def test_resident_runtime_error_falls_back(resident, capsys):
    calls, behaviour = resident

    class PoolError(RuntimeError):
        pass

    behaviour["error"] = PoolError("upload failed")
    z = wgpu_compressor()
    capsys.readouterr()
    assert z.fit(batch_size=16, early_stop=False) is True
    lines = without_redraws(out_lines(capsys))
    assert lines[-1] == "Native resident GPU pool unavailable; using CPU batches: upload failed"
    assert len(calls) == 1 and len(z.model.lrs) == 2005 and z.model.lrs[0] == 0.01
    assert FakeBar.instances[-1].kwargs["desc"] == "Training native_wgpu"


def test_resident_other_error_passes_through(resident):
    calls, behaviour = resident
    behaviour["error"] = ValueError("DAZUZE_IMPORTANCE_EXTRA_FRAC must be non-negative")
    z = wgpu_compressor()
    with pytest.raises(ValueError, match="EXTRA_FRAC"):
        z.fit(batch_size=16)
    assert z.model.lrs == []


def test_resident_gets_rrmse_scale(resident, monkeypatch):
    calls, _ = resident
    monkeypatch.setattr(comp, "_native_rrmse_loss_weights",
                        lambda v, p, d, use_log=False: (np.ones(1, np.float32), np.ones(1), 2.5))
    z = wgpu_compressor()
    z.fit(batch_size=16, loss_type="MSE_RRMSE")
    assert calls[0]["rrmse_scale"] == 2.5
