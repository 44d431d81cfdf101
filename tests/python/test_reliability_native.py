"""Failure paths of the native pipeline: thread limits, diverging runs, extreme values,
stale layouts after a new load, size arithmetic and the streaming memory budget."""
import atexit
import os
import re
import pathlib
import shutil
import subprocess
import sys
import tempfile
import textwrap

import numpy as np
import pytest

import dazuze.encoder.compressor as comp
import pools_fixtures as pf
import testkit as kit
from dazuze.encoder.compressor import ZOLVCompressor
from testkit import FakeBar, FakeEngine, patch_bar
from training_fixtures import make_compressor, patch_policies

# the package tree the tests imported (the plain build in src/, or a sanitizer build's own tree)
SRC = pathlib.Path(comp.__file__).resolve().parents[2]
TINY_MODEL = kit.model_settings(xy_hash_size=2 ** 10, xy_base_resolution=8, xy_n_levels=4, t_hash_size=2 ** 10,
                                t_base_resolution=4, t_n_levels=2, decoder_hidden=16, n_hidden_layers=1)
FLT_MAX = float(np.finfo(np.float32).max)
MAX_COUNT = 2 ** 63 - 1


def load(z, data, kind):
    if kind == "folder":
        z.load_dataset_folder(str(data / "bcsd_1999_tif"), expected_bands=2, scale_factor=1.0)
    elif kind == "zarr":
        z.load_dataset_zarr(str(data / "bcsd_1999.zarr"), variable="pr", valid_range=(0.0, 900.0))
    else:
        z.load_dataset_zarr_streaming(str(data / "bcsd_1999.zarr"), variable="pr", valid_range=(0.0, 900.0))


def built(data, kind="folder"):
    z = ZOLVCompressor(train_mode="native_cpu")
    load(z, data, kind)
    z.prepare_training_data_optimized()
    z.build_zolv_model(**TINY_MODEL)
    return z


# ---- worker threads that cannot be started ------------------------------------------------

# A tiny engine configuration: the thread tests start it in a child, the engine checks change one key.
TINY_ENGINE = kit.engine_config(train_mode="native_cpu", n_bands=2, xy_hash_size=256, xy_base_resolution=4,
                                xy_n_levels=2, t_hash_size=256, t_base_resolution=2, t_n_levels=2, decoder_hidden=8,
                                n_hidden_layers=1)

ENGINE_SCRIPT = f"""
from dazuze.encoder.native_trainer import NativeTrainer
cfg = {dict(TINY_ENGINE, train_mode="native_wgpu", n_bands=1)!r}
NativeTrainer(cfg, device="cpu", threads=THREADS)
"""

PIPELINE_SCRIPT = """
from dazuze.encoder.compressor import ZOLVCompressor
z = ZOLVCompressor(train_mode="native_cpu")
z.load_dataset_folder(DATA + "/bcsd_1999_tif", expected_bands=2, scale_factor=1.0)
z.prepare_training_data_optimized(block_size=(2, 2))
z.build_zolv_model(block_size=(2, 2), **MODEL)
print("FIT", z.fit(epochs=1, batch_size=64, early_stop=True, early_stop_patience=1,
                   early_stop_warmup_epochs=1, early_stop_min_delta_rel=0.99))
"""


_STAGED = {}


def _readable_copy(data):
    """The package tree and the bcsd frames copied where an unprivileged user can read them
    (the checkout and the data may sit in folders only root can enter)."""
    if "root" not in _STAGED:
        root = pathlib.Path(tempfile.mkdtemp(prefix="dazuze-limited-"))
        atexit.register(shutil.rmtree, root, True)
        root.chmod(0o755)
        shutil.copytree(SRC / "dazuze", root / "pkg" / "dazuze", ignore=shutil.ignore_patterns("__pycache__"))
        _STAGED["root"] = root
    root = _STAGED["root"]
    if data is not None and not (root / "data" / "bcsd_1999_tif").is_dir():
        shutil.copytree(pathlib.Path(data) / "bcsd_1999_tif", root / "data" / "bcsd_1999_tif")
    return root / "pkg", root / "data"


def run_limited(limit, script, env_threads=None, timeout=30, data=None):
    """Runs a script under a resource limit; a hang fails the test through the timeout.
    DATA in the script names `data`, the folder that holds bcsd_1999_tif."""
    if not shutil.which("prlimit"):
        pytest.skip("prlimit is not installed")
    cmd = ["prlimit", limit]
    pkg = SRC
    if limit.startswith("--nproc"):
        # the process count limit does not bind root: run as an unprivileged user. The limit
        # counts every process of that user on the machine, so each test process takes a user
        # id of its own (no account needed) rather than sharing "nobody" with other runs.
        if os.geteuid() != 0 or not shutil.which("setpriv"):
            pytest.skip("needs root to switch to an unprivileged user")
        cmd += ["setpriv", f"--reuid={200000 + os.getpid() % 100000}", "--regid=nogroup", "--clear-groups"]
        pkg, staged_data = _readable_copy(data)
        data = staged_data if data is not None else None
    if data is not None:
        script = script.replace("DATA", repr(str(data)))
    body = "import sys\nsys.path.insert(0, %r)\n" % str(pkg) + textwrap.dedent(script)
    cmd += [sys.executable, "-c", body]
    env = {k: v for k, v in os.environ.items() if not k.startswith("DAZUZE_")}
    env["PYTHONDONTWRITEBYTECODE"] = "1"
    if env_threads is not None:
        env["DAZUZE_NATIVE_THREADS"] = str(env_threads)
    return subprocess.run(cmd, capture_output=True, text=True, timeout=timeout, env=env, cwd="/")


@pytest.mark.parametrize("limit, threads", [
    ("--nproc=12", 64),          # the process count runs out after a few workers
    ("--as=8000000000", 2000),   # the address space runs out of thread stacks
])
def test_engine_thread_start_failure_is_a_runtime_error(limit, threads):
    r = run_limited(limit, ENGINE_SCRIPT.replace("THREADS", str(threads)))
    assert r.returncode == 1, r.stderr
    assert "RuntimeError: could not start worker thread" in r.stderr
    assert f" of {threads - 1} (" in r.stderr and "ask for fewer threads" in r.stderr


def test_build_under_a_thread_limit_fails_clearly(shared_data):
    script = PIPELINE_SCRIPT.replace("MODEL", repr(TINY_MODEL))
    r = run_limited("--nproc=12", script, env_threads=64, data=shared_data)
    assert r.returncode == 1 and "RuntimeError: could not start worker thread" in r.stderr, r.stderr
    assert "FIT" not in r.stdout


LARGE_CUBE_SCRIPT = """
import numpy as np
from dazuze.encoder.compressor import ZOLVCompressor
z = ZOLVCompressor(train_mode="native_cpu")
z.load_dataset_folder(DATA + "/bcsd_1999_tif", expected_bands=2, scale_factor=1.0)
# 2 million rows: the layout loops ask for more threads than the limit leaves
z.volume = np.ascontiguousarray(np.tile(z.volume, (1, 8, 8, 1)))
z.nodata_mask_vol = np.ascontiguousarray(np.tile(z.nodata_mask_vol, (1, 8, 8)))
z.meta_info["height"], z.meta_info["width"] = z.volume.shape[1:3]
z.prepare_training_data_optimized()
print("PREPARED", z.cpu_values.shape[0], float(z.cpu_values.max()))
z.build_zolv_model(**MODEL)
print("FIT", z.fit(epochs=1, batch_size=64, early_stop=True, early_stop_patience=1,
                   early_stop_warmup_epochs=1, early_stop_min_delta_rel=0.99))
print("METRICS", z.compute_quality_metrics()["n_valid"])
"""


@pytest.mark.parametrize("nproc, fit_runs", [
    (2, False),  # room for one thread beside the main one: the prefetch thread cannot start
    (4, True),
])
def test_compressor_loops_run_on_the_threads_they_get(shared_data, monkeypatch, nproc, fit_runs):
    monkeypatch.setenv("OPENBLAS_NUM_THREADS", "1")
    script = LARGE_CUBE_SCRIPT.replace("MODEL", repr(TINY_MODEL))
    r = run_limited(f"--nproc={nproc}", script, env_threads=1, data=shared_data)
    assert "PREPARED 2052864 1.0" in r.stdout, r.stderr
    if fit_runs:
        assert r.returncode == 0 and "FIT True" in r.stdout and "METRICS 1597440" in r.stdout, r.stderr
    else:
        assert r.returncode == 1 and "RuntimeError: can't start new thread" in r.stderr, r.stderr


REPLAY_SCRIPT = """
import hashlib
import tqdm
tqdm.tqdm.monitor_interval = 0  # no monitor thread
from dazuze.encoder.compressor import ZOLVCompressor
z = ZOLVCompressor(train_mode="native_cpu")
z.load_dataset_folder(DATA + "/bcsd_1999_tif", expected_bands=2, scale_factor=1.0)
z.prepare_training_data_optimized()
z.build_zolv_model(**MODEL)
print("METRICS", z.compute_quality_metrics())
index, values = z.compute_residuals(threshold=0.5)
print("RESIDUALS", index.size, hashlib.sha256(index.tobytes() + values.tobytes()).hexdigest())
T, H, W, C = z.meta_info["original_shape"]
section = z._build_residual_bytes(T, H, W, C, residual_threshold=0.5, residual_dtype="int16")
print("SECTION", hashlib.sha256(repr(section).encode()).hexdigest())
"""


def test_replays_and_residual_section_run_on_the_calling_thread(shared_data, monkeypatch):
    """With no thread to be had, the metrics replay, the residual pass and the residual
    section do their work on the calling thread, with the results of a run without limit."""
    monkeypatch.setenv("OPENBLAS_NUM_THREADS", "1")
    script = REPLAY_SCRIPT.replace("MODEL", repr(TINY_MODEL))
    limited = run_limited("--nproc=1", script, env_threads=1, data=shared_data)
    assert limited.returncode == 0, limited.stderr
    free = run_limited("--nofile=1024", script, env_threads=1, data=shared_data)
    assert free.returncode == 0, free.stderr
    lines = [l for l in limited.stdout.splitlines() if l.split(" ")[0] in ("METRICS", "RESIDUALS", "SECTION")]
    assert len(lines) == 3
    assert lines == [l for l in free.stdout.splitlines() if l.split(" ")[0] in ("METRICS", "RESIDUALS", "SECTION")]


# ---- runs whose loss becomes non-finite -----------------------------------------------------

DIVERGED = r"the loss became non-finite \((nan|inf|-inf)\) at step \d+ of \d+; .*lower the learning rate \(lr=1e\+30\)"


@pytest.mark.parametrize("kind", ["host batches", "streaming", "resident pools"])
def test_diverging_run_stops_with_an_error(shared_data, kind):
    z = built(shared_data, "stream" if kind == "streaming" else "folder")
    with pytest.raises(ValueError, match=DIVERGED):
        if kind == "resident pools":
            valid = np.flatnonzero(z.cpu_mask).astype(np.uint32)
            z._fit_native_resident_pools(
                epochs=30, batch_size=1024, lr=1e30, values=z.cpu_values, valid_positions=valid,
                spatial_coords=z.xyz_cache, time_values=z.time_lut, spatial_size=len(z.xyz_cache),
                resident_capacity=valid.size, early_stop=False, early_stop_patience=10,
                early_stop_min_delta_rel=1e-4, early_stop_warmup_epochs=5, early_stop_ema_alpha=0.3,
                importance_sampling=False, imp_warmup_frac=0.1, imp_alpha=1.0, imp_refresh_epochs=5,
                pool_bytes_per_sample=(3 + 2 + 2) * 4, rrmse_scale=None)
        else:
            z.fit(epochs=1, batch_size=1024, lr=1e30)


def test_diverging_resident_run_does_not_fall_back_to_host_batches(monkeypatch, capsys):
    patch_policies(monkeypatch)
    kit.patch_bar(monkeypatch)
    monkeypatch.delenv("DAZUZE_NATIVE_RESIDENT_POOL", raising=False)
    engine = kit.RecordingEngine(device="wgpu", storage_limit_bytes=1 << 30)
    engine.constant_loss = float("nan")
    engine.set_loss_weights = lambda weights: None
    z = make_compressor(T=2, H=12, W=12, engine=engine)
    with pytest.raises(ValueError, match=r"non-finite \(nan\) at step \d+ of \d+"):
        z.fit(batch_size=16, early_stop=False)
    out = capsys.readouterr().out
    assert "Native resident GPU passes" in out and "using CPU batches" not in out
    assert "train_step" not in engine.names()


def test_finite_extremes_normalise_into_the_unit_range(shared_data):
    # an unflagged fill at both ends of the float32 range: the band width overflows float32
    z = ZOLVCompressor(train_mode="native_cpu")
    load(z, shared_data, "folder")
    valid = np.flatnonzero(~z.nodata_mask_vol.reshape(-1))
    band0 = z.volume.reshape(-1, 2)[:, 0]
    others = band0[valid[2:]].copy()
    band0[valid[0]], band0[valid[1]] = FLT_MAX, -FLT_MAX
    z.prepare_training_data_optimized()
    rows = z.cpu_values
    assert np.isfinite(rows).all() and rows.min() >= 0.0 and rows.max() <= 1.0
    assert rows[valid[0], 0] == 1.0 and rows[valid[1], 0] == 0.0
    assert z.channel_ranges[0] == [-FLT_MAX, FLT_MAX]
    # the ordinary values of the band stay ordered around the middle of the range
    expected = ((others.astype(np.float64) + FLT_MAX) / (2 * FLT_MAX + 1e-6)).astype(np.float32)
    np.testing.assert_array_equal(rows[valid[2:], 0], expected)


def _widen_last_band(z):
    ranges = [list(r) for r in z.meta_info["data_range"]]
    ranges[-1] = [-FLT_MAX, FLT_MAX]
    z.meta_info["data_range"] = ranges


@pytest.mark.parametrize("kind", ["folder", "stream"])
def test_replays_map_a_band_wider_than_float32_in_double(shared_data, kind):
    """A band whose range spans the float32 extremes is mapped back in double precision:
    its metrics stay finite, the residual track holds no NaN, and the other bands'
    figures are exactly those without it."""
    z = built(shared_data, kind)
    before = z.compute_quality_metrics()
    _widen_last_band(z)
    after = z.compute_quality_metrics()
    assert after["n_valid"] == before["n_valid"]
    assert after["bands"][:-1] == before["bands"][:-1]
    wide = after["bands"][-1]
    assert all(np.isfinite(wide[k]) and wide[k] > 1e30 for k in ("rmse", "mae", "max"))
    index, values = z.compute_residuals(threshold=0.5)
    assert index.size > 0 and not np.isnan(values).any()


# ---- a new load drops the prepared layout ---------------------------------------------------

LAYOUT = ["cpu_values", "cpu_mask", "xyz_cache", "time_lut", "_native_pixel_mask"]


@pytest.mark.parametrize("first, second, message", [
    ("folder", "folder", "Prepare in-memory training data before native fit()."),
    ("folder", "zarr", "Prepare in-memory training data before native fit()."),
    ("folder", "stream", "Prepare streaming training data before native fit()."),
    ("stream", "folder", "Prepare in-memory training data before native fit()."),
    ("stream", "stream", "Prepare streaming training data before native fit()."),
])
def test_load_drops_the_prepared_layout(shared_data, first, second, message):
    z = built(shared_data, first)
    load(z, shared_data, second)
    assert all(getattr(z, name) is None for name in LAYOUT)
    with pytest.raises(RuntimeError) as err:
        z.fit(epochs=1, batch_size=1024)
    assert str(err.value) == message
    z.prepare_training_data_optimized()
    assert z.xyz_cache is not None and z.time_lut is not None


@pytest.mark.parametrize("second, layout", [("folder", "in-memory"), ("stream", "streaming")])
@pytest.mark.parametrize("call, what", [
    (lambda z: z.compute_quality_metrics(), "computing quality metrics"),
    (lambda z: z.compute_residuals(), "computing residuals"),
], ids=["metrics", "residuals"])
def test_replays_after_a_new_load_need_a_new_preparation(shared_data, second, layout, call, what):
    z = built(shared_data, "folder")
    load(z, shared_data, second)
    with pytest.raises(RuntimeError) as err:
        call(z)
    assert str(err.value) == f"Prepare {layout} training data before {what}."


def test_failed_load_keeps_the_prepared_layout(shared_data, tmp_path):
    z = built(shared_data)
    kept = {name: getattr(z, name) for name in LAYOUT}
    with pytest.raises(Exception):
        z.load_dataset_folder(str(tmp_path / "missing"), expected_bands=2, scale_factor=1.0)
    assert all(getattr(z, name) is kept[name] for name in LAYOUT)


# ---- size arithmetic --------------------------------------------------------------------------

@pytest.mark.parametrize("kind", ["folder", "stream"])
@pytest.mark.parametrize("block, text", [
    ((2 ** 62, 2 ** 62), "exceeds the 64-bit size range"),
    ((2 ** 31, 2 ** 33), "exceeds the 64-bit size range"),
    ((3, 2 ** 62), "exceeds the 64-bit size range"),
    ((2 ** 64, 1), "each entry must be below 2\\*\\*63"),
])
def test_huge_block_size_is_refused(shared_data, kind, block, text):
    z = ZOLVCompressor(train_mode="native_cpu")
    load(z, shared_data, kind)
    with pytest.raises(ValueError, match=r"^block_size .* is too large.*" + text):
        z.prepare_training_data_optimized(block_size=block)


@pytest.mark.parametrize("block, text", [
    ([2 ** 62, 4], "its block of pixels exceeds the 64-bit size range"),
    ([2 ** 40, 2 ** 20], "its training layout exceeds the 64-bit size range"),
    ([2 ** 70, 1], "each entry must be below 2\\*\\*63"),
])
def test_huge_model_block_size_is_refused_by_the_pool_transform(block, text):
    frames = np.zeros((2, 3, 3, 1), np.float32)
    c = pf.make_streaming_compressor(kit.FakeSource(frames), kit.RecordingEngine())
    c.config = {"block_size": block}
    with pytest.raises(ValueError, match=text):
        c._transform_native_streaming_pool(frames)


@pytest.fixture
def fake_policies(monkeypatch):
    patch_policies(monkeypatch)
    patch_bar(monkeypatch)


def test_huge_epoch_count_saturates_the_in_memory_plan(fake_policies):
    # 288 samples, 2 steps per pass: 2 * 2**62 planned steps are held at the largest count,
    # and the reporting epoch stays 2 steps, so early stopping still works
    z = make_compressor(T=2, H=12, W=12, engine=FakeEngine(loss=lambda s: 1.0, record_batches=False))
    assert z.fit(epochs=2 ** 62, batch_size=144, early_stop_warmup_epochs=1, early_stop_patience=2) is True
    assert FakeBar.instances[0].kwargs["total"] == MAX_COUNT
    assert len(z.model.lrs) == 6 and all(lr > 0 for lr in z.model.lrs)


def test_huge_epoch_count_saturates_the_streaming_plan(monkeypatch, capsys):
    pf.patch_services(monkeypatch)
    bars = kit.patch_bar(monkeypatch)
    frames = np.random.default_rng(0).random((6, 4, 6, 1)).astype(np.float32)  # 144 samples
    c = pf.make_streaming_compressor(kit.FakeSource(frames), kit.RecordingEngine())
    settings = pf.stream_settings(epochs=2 ** 62, batch_size=72, early_stop=True, early_stop_patience=1,
                                   early_stop_warmup_epochs=1, early_stop_min_delta_rel=0.99)
    assert c._fit_native_streaming(**settings) is True
    assert f"steps={MAX_COUNT}, batch=72" in capsys.readouterr().out
    assert bars[0].kwargs["total"] == MAX_COUNT and 0 < bars[0].n <= 10


def test_huge_epoch_count_saturates_the_resident_plan(monkeypatch, capsys):
    pf.patch_services(monkeypatch)
    kit.patch_bar(monkeypatch)
    c = ZOLVCompressor(train_mode="native_cpu")
    c.model = kit.RecordingEngine(outputs=2)
    rng = np.random.default_rng(1)
    assert c._fit_native_resident_pools(
        epochs=2 ** 62, batch_size=64, lr=0.01, values=rng.random((256, 2)).astype(np.float32),
        valid_positions=np.arange(256, dtype=np.uint32), spatial_coords=rng.random((16, 2)).astype(np.float32),
        time_values=np.linspace(0, 1, 16).astype(np.float32), spatial_size=16, resident_capacity=256,
        early_stop=True, early_stop_patience=1, early_stop_min_delta_rel=0.99, early_stop_warmup_epochs=1,
        early_stop_ema_alpha=0.3, importance_sampling=True, imp_warmup_frac=0.5, imp_alpha=1.0,
        imp_refresh_epochs=2, pool_bytes_per_sample=28, rrmse_scale=None) is True
    out = capsys.readouterr().out
    assert f"Native optimizer steps: {MAX_COUNT} uniform + 0 importance" in out


# ---- streaming pools under the memory budget -------------------------------------------------

BUDGET = "DAZUZE_STREAMING_MEMORY_BUDGET_MB"


@pytest.mark.parametrize("budget_mb, pool_frames, line", [
    (None, 12, None),
    ("0.02", 4, "Native streaming pool: 4 frames (1 chunk(s) of 4) instead of 12 to fit the memory budget of 0.02 MB"),
    ("0.005", 1, "Native streaming pool: 1 frames (1 chunk(s) of 1) instead of 12 to fit the memory budget of 0.005 MB"),
])
def test_streaming_pool_shrinks_to_the_budget(monkeypatch, capsys, budget_mb, pool_frames, line):
    # 36 frames of 10 x 10 cells, about 2.9 kB per frame while three pools are alive; 36 is
    # a whole number of chunks of 4, so every pool holds exactly its planned frames (a pool
    # drawing a short last chunk is smaller, and how many pools are read ahead before the
    # run ends depends on the machine's load)
    pf.patch_services(monkeypatch)
    kit.patch_bar(monkeypatch)
    if budget_mb is None:
        monkeypatch.delenv(BUDGET, raising=False)
    else:
        monkeypatch.setenv(BUDGET, budget_mb)
    frames = np.random.default_rng(0).random((36, 10, 10, 1)).astype(np.float32)
    src = kit.FakeSource(frames)
    c = pf.make_streaming_compressor(src, kit.RecordingEngine())
    c._streaming_chunk_size, c._streaming_chunks_in_pool, c._streaming_pool_refresh_every = 4, 3, 100
    assert c._fit_native_streaming(**pf.stream_settings(batch_size=64, epochs=1)) is True
    lines = capsys.readouterr().out.splitlines()
    shrunk = [l for l in lines if l.startswith("Native streaming pool:")]
    assert shrunk == ([] if line is None else [shrunk[0]])
    if line is not None:
        assert shrunk[0].startswith(line) and BUDGET in shrunk[0]
    if pool_frames == 12:
        assert src.reads and all(len(r) == pool_frames for r in src.reads)
    else:  # sample pools: each pool reads the whole axis in ascending reads of a quarter pool (one frame here)
        assert src.reads and all(len(r) == 1 for r in src.reads)
        whole = len(src.reads) // 36 * 36
        assert whole and sum(src.reads[:whole], []) == list(range(36)) * (whole // 36)


@pytest.mark.parametrize("text", ["0", "-5", "abc", "nan", "inf", "", "0.5\udcff"])
def test_streaming_budget_setting_must_be_a_positive_number(monkeypatch, text):
    pf.patch_services(monkeypatch)
    kit.patch_bar(monkeypatch)
    monkeypatch.setenv(BUDGET, text)
    frames = np.zeros((4, 3, 3, 1), np.float32)
    c = pf.make_streaming_compressor(kit.FakeSource(frames), kit.RecordingEngine())
    with pytest.raises(ValueError, match=rf"^{BUDGET} must be a positive number of megabytes \(got '{text}'\)$"):
        c._fit_native_streaming(**pf.stream_settings())


# ---- the engine's own checks ----------------------------------------------------------------

def _engine(**changes):
    from dazuze.encoder.native_trainer import NativeTrainer
    cfg = dict(TINY_ENGINE, **changes)
    return NativeTrainer(cfg, device="cpu", threads=1)


@pytest.mark.parametrize("changes, message", [
    ({"block_size": [2 ** 31, 1]}, r"^block_size is out of range \(got 2147483648\)$"),
    ({"block_size": [1, -2 ** 31 - 1]}, r"^block_size is out of range \(got -2147483649\)$"),
    ({"block_size": [2 ** 31 - 1, 2 ** 31 - 1]}, r"^block_size gives more than 65536 outputs$"),
    ({"n_bands": 2 ** 31 - 1, "block_size": [2 ** 31 - 1, 2 ** 31 - 1]}, r"^block_size gives more than 65536 outputs$"),
    ({"xy_n_levels": 2 ** 31}, r"^xy_n_levels is out of range \(got 2147483648\)$"),
])
def test_engine_settings_beyond_32_bits_are_out_of_range(changes, message):
    with pytest.raises(ValueError, match=message):
        _engine(**changes)


@pytest.mark.parametrize("value, text", [(np.nan, "nan"), (np.inf, "inf"), (-np.inf, "-inf")])
@pytest.mark.parametrize("call", ["train_step", "upload_training_pool"])
def test_engine_refuses_non_finite_targets(call, value, text):
    e = _engine()
    e.initialize_weights(seed=1)
    before = [a.copy() for a in e.export_weight_components()[0]]
    coords = np.random.default_rng(0).random((5000, 3), dtype=np.float32)
    targets = np.random.default_rng(1).random((5000, 2), dtype=np.float32)
    targets[4321, 1] = value
    with pytest.raises(ValueError, match=rf"^targets must be finite \(got {text} at row 4321, column 1\)$"):
        if call == "train_step":
            e.train_step(coords, targets, 1e-3)
        else:
            e.upload_training_pool(coords, targets)
    assert all(np.array_equal(a, b) for a, b in zip(before, e.export_weight_components()[0]))
    targets[4321, 1] = 0.5
    assert np.isfinite(e.train_step(coords, targets, 1e-3))


SAVE_SCRIPT = """
import numpy as np
from dazuze.encoder.compressor import ZOLVCompressor
from dazuze.decode import reconstruct
z = ZOLVCompressor(train_mode="native_cpu")
z.load_dataset_folder(DATA + "/bcsd_1999_tif", expected_bands=2, scale_factor=1.0)
z.prepare_training_data_optimized()
z.build_zolv_model(**MODEL)
z.fit(epochs=1, batch_size=4096, early_stop=False, min_steps=20)
z.save_zolv(OUT, quantization_bit=8, mask_mode="static", save_residuals=True, residual_threshold=[5.0, 0.5])
print("SAVED", reconstruct(OUT.replace(".zolv", "-rectified.zolv")).shape)
"""


@pytest.mark.parametrize("limit", ["--as=2147483648", "--as=1073741824"])
def test_a_save_under_an_address_space_limit_succeeds_or_says_what_it_could_not_allocate(shared_data, tmp_path,
                                                                                        limit):
    # the worker threads' arenas and stacks take much of a 1-2 GB address space, so the save's xz
    # encoders may not find room: then a MemoryError says what was being allocated (it once was
    # "xz: cannot initialise the encoder (5)", or a pybind11 internal error), and nothing is left
    script = SAVE_SCRIPT.replace("MODEL", repr(TINY_MODEL)).replace("OUT", repr(str(tmp_path / "b.zolv")))
    r = run_limited(limit, script, data=shared_data, timeout=120)
    if r.returncode == 0:
        assert "SAVED (12, 33, 81, 2)" in r.stdout
    else:
        last = r.stderr.strip().splitlines()[-1]
        assert last.startswith("MemoryError: out of memory "), r.stderr[-2000:]
        assert "Internal error" not in r.stderr and "cannot initialise" not in r.stderr
        assert [p.name for p in tmp_path.iterdir() if p.name.startswith(".")] == []  # no temporary file left
