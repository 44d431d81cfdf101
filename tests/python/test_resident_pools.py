"""Resident-pool training: plan lines, strided passes, read-backs, uploads, errors."""
import math

import numpy as np
import pytest

import dazuze.encoder.compressor as comp
import dazuze.encoder.native_trainer as native
import pools_fixtures as pf
import testkit as kit


class PlanOnly(Exception):
    pass


@pytest.fixture
def bars(monkeypatch):
    pf.patch_services(monkeypatch)
    monkeypatch.delenv("DAZUZE_IMPORTANCE_EXTRA_FRAC", raising=False)
    return kit.patch_bar(monkeypatch)


def make_compressor(engine):
    c = comp.ZOLVCompressor(train_mode="native_cpu")
    c.model = engine
    return c


def resident_args(N, B, C, *, rows=None, spatial_size=7, F=2, seed=3, **overrides):
    rows = rows if rows is not None else N + N // 3
    rng = np.random.default_rng(seed)
    valid = np.sort(rng.choice(rows, size=N, replace=False)).astype(np.uint32)
    frames = -(-rows // spatial_size)
    args = dict(epochs=3, batch_size=B, lr=0.01,
                values=rng.random((rows, F)).astype(np.float32),
                valid_positions=valid,
                spatial_coords=rng.random((spatial_size, 2)).astype(np.float32),
                time_values=np.linspace(0, 1, frames).astype(np.float32),
                spatial_size=spatial_size, resident_capacity=C, early_stop=False, early_stop_patience=10,
                early_stop_min_delta_rel=1e-4, early_stop_warmup_epochs=5, early_stop_ema_alpha=0.3,
                importance_sampling=True, imp_warmup_frac=0.34, imp_alpha=1.0, imp_refresh_epochs=2,
                pool_bytes_per_sample=(3 + F + 2) * 4, rrmse_scale=None)
    args.update(overrides)
    return args


# ---- plan lines ------------------------------------------------------------------------

PLAN_CASES = [
    # N, B, C, epochs, importance, warmup, lines
    (262144, 65536, 262144, 100, True, 0.1, [
        "Native resident GPU passes: all 262,144 samples, 7 MB, 1 pool(s)/pass",
        "Native epoch coverage: 6 complete pass(es), 24 uniform steps/epoch",
        "Native importance correction: starts after 10 epoch(s), +12.5% weighted steps per resident pool",
        "Native optimizer steps: 2400 uniform + 540 importance"]),
    (300000, 65536, 262144, 100, True, 0.1, [
        "Native resident GPU passes: 262,144 of 300,000 samples per pool, 7 MB, 2 pool(s)/pass",
        "Native epoch coverage: 5 complete pass(es), 25 uniform steps/epoch",
        "Native importance correction: starts after 10 epoch(s), +12.5% weighted steps per resident pool",
        "Native optimizer steps: 2500 uniform + 900 importance"]),
    (999999, 65536, 65536, 1, False, 0.1, [
        "Native resident GPU passes: 65,536 of 999,999 samples per pool, 2 MB, 16 pool(s)/pass",
        "Native epoch coverage: 126 complete pass(es), 2016 uniform steps/epoch",
        "Native optimizer steps: 2016 uniform + 0 importance"]),
    (1000000, 65536, 65536, 1, False, 0.1, [
        "Native resident GPU passes: 65,536 of 1,000,000 samples per pool, 2 MB, 16 pool(s)/pass",
        "Native epoch coverage: 1 complete pass(es), 16 uniform steps/epoch",
        "Native optimizer steps: 16 uniform + 0 importance"]),
    # one epoch with a warm-up share: W = 1, so no correction step although the line shows
    (4096, 512, 4096, 1, True, 0.5, [
        "Native resident GPU passes: all 4,096 samples, 0 MB, 1 pool(s)/pass",
        "Native epoch coverage: 251 complete pass(es), 2008 uniform steps/epoch",
        "Native importance correction: starts after 1 epoch(s), +12.5% weighted steps per resident pool",
        "Native optimizer steps: 2008 uniform + 0 importance"]),
]


@pytest.mark.parametrize("N,B,C,epochs,importance,warmup,lines", PLAN_CASES)
def test_plan_lines(bars, capsys, N, B, C, epochs, importance, warmup, lines):
    engine = kit.RecordingEngine(device="wgpu", learn=False)
    engine.fail_on_upload = PlanOnly()
    args = dict(epochs=epochs, batch_size=B, lr=0.01, values=np.zeros((N, 1), np.float32),
                valid_positions=np.arange(N, dtype=np.uint32), spatial_coords=np.zeros((N, 2), np.float32),
                time_values=np.zeros(1, np.float32), spatial_size=N, resident_capacity=C, early_stop=False,
                early_stop_patience=10, early_stop_min_delta_rel=1e-4, early_stop_warmup_epochs=5,
                early_stop_ema_alpha=0.3, importance_sampling=importance, imp_warmup_frac=warmup, imp_alpha=1.0,
                imp_refresh_epochs=5, pool_bytes_per_sample=28, rrmse_scale=None)
    c = make_compressor(engine)
    capsys.readouterr()
    with pytest.raises(PlanOnly):
        c._fit_native_resident_pools(**args)
    assert capsys.readouterr().out.splitlines() == lines
    if C < N:  # multi-pool: the bar was open when the upload failed, and is closed
        assert bars[0].closed and bars[0].n == 0


def test_extra_fraction_zero_prints_no_correction_line(bars, capsys, monkeypatch):
    monkeypatch.setenv("DAZUZE_IMPORTANCE_EXTRA_FRAC", " 0 ")
    engine = kit.RecordingEngine(device="wgpu", learn=False)
    args = resident_args(256, 64, 256, epochs=1)
    make_compressor(engine)._fit_native_resident_pools(**args)
    out = capsys.readouterr().out
    assert "importance correction" not in out
    assert "Native optimizer steps: 2008 uniform + 0 importance" in out
    assert "refresh_training_pool_cdf" not in engine.names()
    assert "train_step_from_pool_async" not in engine.names()


# ---- the call sequence against a reference of the algorithm -------------------------------

def reference_calls(a, X=0.125):
    """The engine calls of one run, derived step by step from the algorithm with NumPy."""
    N = len(a["valid_positions"])
    B, epochs = a["batch_size"], a["epochs"]
    C = min(a["resident_capacity"], N)
    pass_steps = max(1, math.ceil(N / B))
    P = max(1, math.ceil(max(1, math.ceil(2005 / max(1, epochs))) / pass_steps)) if N < 1_000_000 else 1
    W = min(epochs, max(0, math.ceil(epochs * a["imp_warmup_frac"])))
    X = X if a["importance_sampling"] else 0.0
    sizes = [C] * (N // C) + ([N % C] if N % C else [])
    corr = (lambda n: 0 if X <= 0 else math.ceil(math.ceil(n / B) * X))
    total = epochs * pass_steps * P + max(0, epochs - W) * P * sum(corr(n) for n in sizes)
    lr = a["lr"]
    eta_min = min(lr, 1e-4)
    full = C >= N
    valid = a["valid_positions"].astype(np.int64)
    calls, uploads = [], []

    def upload(selected):
        uploads.append(selected.copy())
        calls.append(("upload_training_pool",))
        calls.append(("set_training_pool_importance_alpha", a["imp_alpha"]))

    if full:
        upload(valid)
    rng = np.random.default_rng(29071)
    done = 0
    rate = lambda: eta_min + (lr - eta_min) * (1 + math.cos(math.pi * (done / max(1, total)))) * 0.5
    for epoch in range(epochs):
        active = epoch >= W and X > 0
        for p in range(P):
            s = 1
            if N > 2:
                s = int(rng.integers(max(1, N // 4), N))
                while math.gcd(s, N) != 1:
                    s += 1
            o = int(rng.integers(0, N))
            cursor = 0
            for pi, n in enumerate(sizes):
                if full:
                    stride, offset = s, o
                else:
                    order = (o + (np.arange(cursor, cursor + n, dtype=np.uint64) * np.uint64(s))) % np.uint64(N)
                    upload(valid[order.astype(np.intp)])
                    stride, offset = 1, 0
                local = 0
                while local < n:
                    count = min(B, n - local)
                    start = (offset + local * stride) % n if full else local
                    read = (done + 1) % 100 == 0 or (p == P - 1 and pi == len(sizes) - 1 and local + count >= n)
                    name = "train_step_from_pool_range" if read else "train_step_from_pool_range_async"
                    calls.append((name, start, stride, count, rate()))
                    done += 1
                    local += count
                if active:
                    if not full or epoch % max(1, a["imp_refresh_epochs"]) == 0:
                        calls.append(("refresh_training_pool_cdf",))
                    for _ in range(corr(n)):
                        calls.append(("train_step_from_pool_async", min(B, n), rate(), True))
                        done += 1
                cursor += n
    return calls, uploads, total


def recorded(engine):
    out, uploads = [], []
    for name, args, kwargs in engine.calls:
        if name == "upload_training_pool":
            uploads.append(args)
            out.append((name,))
        elif name == "train_step_from_pool_async":
            out.append((name, args[0], args[1], kwargs["importance"]))
        else:
            out.append((name,) + tuple(args))
    return out, uploads


@pytest.mark.parametrize("N,B,C", [(1000, 64, 256), (1024, 64, 1024), (2, 64, 2), (1, 8, 1)])
def test_call_sequence_and_uploads_match_reference(bars, N, B, C):
    a = resident_args(N, B, C)
    engine = kit.RecordingEngine(device="wgpu", learn=False)
    assert make_compressor(engine)._fit_native_resident_pools(**a) is True
    calls, uploads, total = reference_calls(a)
    got, got_uploads = recorded(engine)
    assert got == calls
    assert bars[0].kwargs == {"total": total, "desc": "Training native_wgpu"}
    assert bars[0].n == total and bars[0].closed
    assert len(got_uploads) == len(uploads)
    S = a["spatial_size"]
    for (coords, targets), sel in zip(got_uploads, uploads):
        np.testing.assert_array_equal(targets, a["values"][sel])
        np.testing.assert_array_equal(coords[:, :2], a["spatial_coords"][sel % S])
        np.testing.assert_array_equal(coords[:, 2], a["time_values"][sel // S])
    # postfix at every read-back, with the loss and the rate of that step
    reads = [c for c in calls if c[0] == "train_step_from_pool_range"]
    assert [p[1] for p in bars[0].postfixes] == [{"loss": "5.00e-01", "lr": format(c[4], ".2e")} for c in reads]


def test_multi_pool_pass_visits_every_valid_sample_once(bars):
    a = resident_args(1000, 64, 256, epochs=1, importance_sampling=False)
    engine = kit.RecordingEngine(device="wgpu", learn=False)
    make_compressor(engine)._fit_native_resident_pools(**a)
    _, uploads = recorded(engine)
    S = a["spatial_size"]
    key = lambda coords, targets: sorted(map(tuple, np.concatenate([coords, targets], axis=1).tolist()))
    rows = a["valid_positions"].astype(np.int64)
    expect = key(np.column_stack([a["spatial_coords"][rows % S], a["time_values"][rows // S]]), a["values"][rows])
    for p in range(0, len(uploads), 4):  # four pools per pass
        coords = np.concatenate([u[0] for u in uploads[p:p + 4]])
        targets = np.concatenate([u[1] for u in uploads[p:p + 4]])
        assert key(coords, targets) == expect


def test_correction_steps_are_never_read_back(bars):
    # 1000 samples, B = 64: 16 uniform steps then 1 correction per pool of 256 -> step 100 may be a correction
    a = resident_args(1000, 64, 256, epochs=3, imp_warmup_frac=0.0)
    engine = kit.RecordingEngine(device="wgpu", learn=False)
    make_compressor(engine)._fit_native_resident_pools(**a)
    step = 0
    read_steps, correction_steps = [], []
    for name, args, kwargs in engine.calls:
        if name.startswith("train_step"):
            step += 1
            if name == "train_step_from_pool_range":
                read_steps.append(step)
            if name == "train_step_from_pool_async":
                correction_steps.append(step)
    hundreds = [s for s in range(100, step + 1, 100)]
    assert any(s in correction_steps for s in hundreds)
    assert not set(read_steps) & set(correction_steps)
    assert all(s in read_steps for s in hundreds if s not in correction_steps)


# ---- errors ----------------------------------------------------------------------------------

@pytest.mark.parametrize("value,importance,error", [
    ("-0.5", True, "DAZUZE_IMPORTANCE_EXTRA_FRAC must be non-negative"),
    ("abc", False, "could not convert string to float"),
    ("abc", True, "could not convert string to float"),
    ("-0.5", False, None),
])
def test_extra_fraction_errors(bars, capsys, monkeypatch, value, importance, error):
    monkeypatch.setenv("DAZUZE_IMPORTANCE_EXTRA_FRAC", value)
    engine = kit.RecordingEngine(device="wgpu", learn=False)
    a = resident_args(256, 64, 256, epochs=1, importance_sampling=importance)
    c = make_compressor(engine)
    capsys.readouterr()
    if error is None:
        assert c._fit_native_resident_pools(**a) is True
        return
    with pytest.raises(ValueError, match=error):
        c._fit_native_resident_pools(**a)
    assert capsys.readouterr().out == ""
    assert engine.calls == [] and bars == []


def test_engine_error_closes_bar_and_keeps_steps(bars):
    engine = kit.RecordingEngine(outputs=2, device="wgpu")
    engine.fail_at_step = 150
    a = resident_args(1000, 64, 256)
    with pytest.raises(RuntimeError, match="engine step failed"):
        make_compressor(engine)._fit_native_resident_pools(**a)
    assert bars[0].closed and bars[0].n == 149
    assert engine.steps == 150


def test_a_field_of_one_value_is_drawn_again_four_times_then_left_to_run(bars, capsys):
    # the bias-only fake gives one value everywhere, as a decoder whose units have all died does
    engine = kit.RecordingEngine(outputs=2, device="wgpu")
    a = resident_args(1000, 64, 256, importance_sampling=False)
    assert make_compressor(engine)._fit_native_resident_pools(**a) is True
    lines = capsys.readouterr().out.splitlines()
    assert [l for l in lines if l.startswith(kit.REDRAWN)] == kit.redraw_lines(32, 64, 96, 128)
    assert engine.seeds == [43, 44, 45, 46] and bars[0].n == engine.steps


def test_out_of_range_position_raises_index_error(bars):
    a = resident_args(100, 16, 32)
    a["valid_positions"] = a["valid_positions"].astype(np.int64)
    a["valid_positions"][5] = len(a["values"]) + 3
    with pytest.raises(IndexError):
        make_compressor(kit.RecordingEngine(device="wgpu"))._fit_native_resident_pools(**a)


def test_rrmse_postfix_floors_negative_products(bars):
    a = resident_args(64, 64, 64, epochs=1, importance_sampling=False, rrmse_scale=-2.0)
    make_compressor(kit.RecordingEngine(device="wgpu", learn=False))._fit_native_resident_pools(**a)
    assert bars[0].postfixes[0][1] == {"loss": "5.00e-01", "rrmse": "0.00%"}
    a["rrmse_scale"] = 0.02
    make_compressor(kit.RecordingEngine(device="wgpu", learn=False))._fit_native_resident_pools(**a)
    assert bars[1].postfixes[0][1] == {"loss": "5.00e-01", "rrmse": "10.00%"}


def test_early_stop_on_flat_loss(bars):
    engine = kit.RecordingEngine(device="wgpu")
    engine.constant_loss = 0.25
    a = resident_args(4096, 512, 4096, epochs=40, early_stop=True, early_stop_patience=3,
                      early_stop_warmup_epochs=2, importance_sampling=False)
    assert make_compressor(engine)._fit_native_resident_pools(**a) is True
    # epoch 1 sets the best, epochs 2-4 raise patience to 3: four epochs of 7 passes x 8 steps
    assert engine.steps == 4 * 56
    assert bars[0].closed and bars[0].n == 4 * 56 and bars[0].kwargs["total"] == 40 * 56


def test_resident_training_learns(bars):
    rng = np.random.default_rng(0)
    values = (0.6 + 0.05 * rng.standard_normal((5000, 2))).astype(np.float32)
    engine = kit.RecordingEngine(outputs=2, device="wgpu")
    a = resident_args(3000, 256, 1024, rows=5000, F=2, epochs=5)
    a["values"] = values
    make_compressor(engine)._fit_native_resident_pools(**a)
    untrained = float(np.mean(values[a["valid_positions"]].astype(np.float64) ** 2))
    losses = [float(p[1]["loss"]) for p in bars[0].postfixes]
    assert losses[-1] < untrained / 20


# ---- with the real engine behind a "wgpu" wrapper --------------------------------------------

SMALL_CONFIG = kit.engine_config(n_bands=2, xy_hash_size=4096, xy_base_resolution=4, xy_n_levels=4, t_hash_size=4096,
                                 t_base_resolution=2, t_n_levels=3, decoder_hidden=16, n_hidden_layers=1)


class WgpuWrapper(kit.RecordingEngine):
    """Reports the "wgpu" device and forwards every pool operation to a real engine."""

    def __init__(self, engine):
        super().__init__(device="wgpu", storage_limit_bytes=1 << 28)
        self.engine = engine
        self.losses = []

    def upload_training_pool(self, coords, targets):
        self._record("upload_training_pool", coords.copy(), targets.copy())
        self.engine.upload_training_pool(coords, targets)

    def set_training_pool_importance_alpha(self, alpha):
        self._record("set_training_pool_importance_alpha", alpha)
        self.engine.set_training_pool_importance_alpha(alpha)

    def refresh_training_pool_cdf(self):
        self._record("refresh_training_pool_cdf")
        self.engine.refresh_training_pool_cdf()

    def train_step_from_pool_async(self, n, lr, importance=False):
        self._record("train_step_from_pool_async", n, lr, importance=importance)
        self.engine.train_step_from_pool_async(n, lr, importance=importance)

    def train_step_from_pool_range(self, start, stride, count, lr):
        self._record("train_step_from_pool_range", start, stride, count, lr)
        loss = self.engine.train_step_from_pool_range(start, stride, count, lr)
        self.losses.append(loss)
        return loss

    def train_step_from_pool_range_async(self, start, stride, count, lr):
        self._record("train_step_from_pool_range_async", start, stride, count, lr)
        self.engine.train_step_from_pool_range_async(start, stride, count, lr)

    def forward(self, coords):
        return self.engine.forward(coords)


def real_engine():
    engine = native.NativeTrainer(dict(SMALL_CONFIG), device="cpu")
    engine.initialize_weights(seed=42)
    return engine


@pytest.mark.parametrize("C", [2048, 512])
def test_real_engine_trains_with_exact_call_sequence(bars, C):
    a = resident_args(2048, 128, C, rows=3000, F=2, spatial_size=100, epochs=4, imp_warmup_frac=0.25)
    rows = np.arange(3000)
    x, y = a["spatial_coords"][rows % 100].T
    t = a["time_values"][rows // 100]
    a["values"] = np.column_stack([0.5 + 0.3 * np.sin(3 * x + t), 0.4 + 0.2 * np.cos(2 * y)]).astype(np.float32)
    wrapper = WgpuWrapper(real_engine())
    sel = a["valid_positions"].astype(np.int64)
    coords = np.column_stack([a["spatial_coords"][sel % 100], a["time_values"][sel // 100]]).astype(np.float32)
    before = float(np.mean((wrapper.forward(coords) - a["values"][sel]) ** 2))
    assert make_compressor(wrapper)._fit_native_resident_pools(**a) is True
    after = float(np.mean((wrapper.forward(coords) - a["values"][sel]) ** 2))
    assert after < before / 10
    assert wrapper.losses[-1] < wrapper.losses[0]
    calls, uploads, _ = reference_calls(a)
    assert recorded(wrapper)[0] == calls
