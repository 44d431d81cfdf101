"""Tiled encoding against a real cluster: a `dask scheduler` and `dask worker` processes on loopback."""
import contextlib
import json
import os
import shutil
import signal
import subprocess
import sys
import threading
import time

import numpy as np
import pytest

distributed = pytest.importorskip("distributed")

import dazuze  # noqa: E402
import dazuze.tiled as tiled  # noqa: E402
from dazuze.decode import reconstruct  # noqa: E402
from dazuze.tiled import TileError, encode_tiled  # noqa: E402

TILE = (45, 90)  # ERSST's 89 x 180 grid in 2 x 2 tiles
SETTINGS = dict(variable="sst", valid_range=(-2.0, 35.0), timeout=240, measure=False, epochs=2, batch_size=1024,
                early_stop=False, save_residuals=True, residual_threshold=0.8, xy_hash_size=2 ** 10, xy_n_levels=4,
                t_hash_size=2 ** 9, t_n_levels=3, decoder_hidden=16, n_hidden_layers=1)
SRC = os.path.dirname(os.path.dirname(os.path.abspath(dazuze.__file__)))


def _dask(*args):
    exe = shutil.which("dask")
    cmd = [sys.executable, exe] if exe else [sys.executable, "-m", "distributed.cli.dask"]
    env = dict(os.environ, PYTHONPATH=SRC)
    return subprocess.Popen(cmd + list(args), env=env, stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL,
                            start_new_session=True)


class Cluster:
    """A scheduler on a free loopback port and ``n`` workers of one process and one thread each."""

    def __init__(self, folder, n, worker_args=()):
        folder.mkdir(parents=True, exist_ok=True)
        self.file = folder / "scheduler.json"
        self.procs = [_dask("scheduler", "--host", "127.0.0.1", "--port", "0", "--no-dashboard",
                            "--scheduler-file", str(self.file))]
        deadline = time.monotonic() + 120
        while not self.file.exists() or not self.file.read_text().strip():
            assert self.procs[0].poll() is None, "the scheduler ended"
            assert time.monotonic() < deadline, "the scheduler did not start"
            time.sleep(0.1)
        time.sleep(0.2)
        self.address = json.loads(self.file.read_text())["address"]
        for _ in range(n):
            self.procs.append(_dask("worker", self.address, "--nworkers", "1", "--nthreads", "1", "--no-dashboard",
                                    "--host", "127.0.0.1", *worker_args))
        self.client = distributed.Client(self.address, timeout=60)
        if n and not worker_args:
            self.client.wait_for_workers(n, timeout=120)

    def kill_scheduler(self):
        os.killpg(self.procs[0].pid, signal.SIGKILL)

    def close(self):
        try:
            self.client.close(timeout=5)
        except Exception:
            pass
        for p in self.procs:  # only the processes this cluster started, each by its own group
            if p.poll() is None:
                with contextlib.suppress(ProcessLookupError):
                    os.killpg(p.pid, signal.SIGKILL)
            p.wait(timeout=30)


@pytest.fixture(scope="module")
def cluster(tmp_path_factory):
    c = Cluster(tmp_path_factory.mktemp("cluster"), 2)
    yield c
    c.close()


@pytest.fixture(scope="module")
def undisturbed(cluster, ersst, tmp_path_factory):
    out = tmp_path_factory.mktemp("calm") / "calm.zolv"
    encode_tiled(ersst, out, tile=TILE, client=cluster.address, **SETTINGS)
    return out


def _in_background(fn):
    result = {}

    def run():
        try:
            result["value"] = fn()
        except BaseException as exc:  # reported by the test
            result["error"] = exc

    th = threading.Thread(target=run, daemon=True)
    th.start()
    return th, result


def test_a_worker_killed_mid_run_on_a_real_cluster_gives_the_same_bytes(cluster, ersst, undisturbed, tmp_path):
    out = tmp_path / "killed.zolv"
    th, result = _in_background(lambda: encode_tiled(ersst, out, tile=TILE, client=cluster.address, **SETTINGS))
    client = cluster.client
    victim, deadline = None, time.monotonic() + 120
    while victim is None and time.monotonic() < deadline and th.is_alive():
        busy = {a: [k for k in keys if "-tile-" in str(k)] for a, keys in client.processing().items()}
        busy = {a: keys for a, keys in busy.items() if keys}
        if busy:
            time.sleep(0.3)  # into the tile's training
            victim = next(iter(busy))
        time.sleep(0.02)
    assert victim is not None, "no tile task started"
    pid = client.run(os.getpid, workers=[victim])[victim]
    os.kill(pid, signal.SIGKILL)  # the worker process; its nanny starts a new one
    th.join(timeout=240)
    assert not th.is_alive(), "the tiled run did not end"
    assert "error" not in result, result.get("error")
    assert out.read_bytes() == undisturbed.read_bytes()


def test_a_lost_scheduler_keeps_the_finished_tiles_and_a_resumed_run_ends_the_work(ersst, undisturbed, cluster,
                                                                                  tmp_path):
    lost = Cluster(tmp_path / "lost", 1)  # one worker: the tiles finish one by one
    out = tmp_path / "out" / "resumed.zolv"
    out.parent.mkdir()
    try:
        th, result = _in_background(lambda: encode_tiled(ersst, out, tile=TILE, client=lost.address, **SETTINGS))
        deadline = time.monotonic() + 180
        while not list(out.parent.glob(".dazuze-tiles-*/tile-*.json")) and time.monotonic() < deadline:
            assert th.is_alive(), result
            time.sleep(0.05)
        assert list(out.parent.glob(".dazuze-tiles-*/tile-*.json")), "no tile finished"
        lost.kill_scheduler()
        th.join(timeout=120)
        assert not th.is_alive(), "the run did not end after its scheduler was lost"
    finally:
        lost.close()
    err = result.get("error")
    assert isinstance(err, TileError), result
    # (the first tile's record may be written before its result reached the driver)
    assert err.tile is None and err.tiles_total == 4 and 0 <= err.tiles_done < 4
    assert "lost its Dask scheduler" in str(err) and f"({err.tiles_done} of 4 tiles done)" in str(err)
    assert not out.exists()
    kept = [p.name for p in out.parent.glob(".dazuze-tiles-*/*") if not p.name.startswith(".")]
    assert str(err.kept) in str(err) and os.path.dirname(err.kept) == str(out.parent)
    assert sorted({n.rsplit(".", 1)[1] for n in kept}) == ["json", "zolvc"]  # finished tiles only
    n_kept = len(kept) // 2
    summary = encode_tiled(ersst, out, tile=TILE, client=cluster.address, resume=True, **SETTINGS)
    assert summary["resumed"] == n_kept >= err.tiles_done
    assert sum(t.get("resumed", False) for t in summary["tiles"]) == n_kept
    assert out.read_bytes() == undisturbed.read_bytes()
    assert os.listdir(out.parent) == ["resumed.zolv"]  # the run's folder goes with its success


def test_a_run_whose_workers_cannot_start_fails_with_a_clear_error(ersst, tmp_path, monkeypatch):
    monkeypatch.setattr(tiled, "WORKER_WAIT", 5.0)  # the default waits 45 s
    idle = Cluster(tmp_path / "idle", 1, worker_args=("--preload", "no_such_module_for_dazuze_tests"))
    try:
        t0 = time.monotonic()
        with pytest.raises(TileError, match=r"has no worker: .*no Dask worker joined the scheduler .* within 5 s"):
            encode_tiled(ersst, tmp_path / "x.zolv", tile=TILE, client=idle.address, **SETTINGS)
        assert time.monotonic() - t0 < 60
    finally:
        idle.close()
    assert not (tmp_path / "x.zolv").exists()
    assert not list(tmp_path.glob(".dazuze-tiles-*"))
