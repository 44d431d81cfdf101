import os
import pathlib
import sys

import pytest

ROOT = pathlib.Path(__file__).resolve().parents[2]
SRC = ROOT / "src"
# Last, so that a package tree named by PYTHONPATH (the sanitizer build's) is the one imported.
if str(SRC) not in sys.path:
    sys.path.append(str(SRC))

SHARED_DATA = ROOT.parent / "shared" / "data"

# Under CI no test may skip: a missing dataset or module fails the run instead of passing unnoticed.
IN_CI = os.environ.get("CI", "").strip().lower() in ("1", "true", "yes")


@pytest.fixture(scope="session")
def shared_data():
    if not SHARED_DATA.is_dir():
        pytest.skip(f"shared datasets not present beside the repository ({SHARED_DATA})")
    return SHARED_DATA


@pytest.fixture(scope="module")
def ersst(shared_data):
    return shared_data / "ersst_2010_2020.zarr"


@pytest.fixture
def python_sigint():
    """SIGINT handled by Python's default handler, as in a terminal: a suite started in the
    background of a non-interactive shell inherits SIGINT ignored, and a simulated Ctrl-C
    (``_thread.interrupt_main``) then does nothing."""
    import signal

    previous = signal.signal(signal.SIGINT, signal.default_int_handler)
    yield
    signal.signal(signal.SIGINT, previous)


@pytest.fixture(scope="module")
def client():
    """A local Dask cluster of two single-threaded worker processes for a test module's tiled runs."""
    import logging

    import distributed

    import dazuze

    src = os.path.dirname(os.path.dirname(os.path.abspath(dazuze.__file__)))  # the workers import the same package
    cluster = distributed.LocalCluster(n_workers=2, threads_per_worker=1, processes=True, dashboard_address=None,
                                       silence_logs=logging.CRITICAL, env={"PYTHONPATH": src})
    c = distributed.Client(cluster)
    yield c
    c.close()
    cluster.close()


def _skips_fail_under_ci(report):
    if IN_CI and report.skipped and not hasattr(report, "wasxfail"):
        reason = report.longrepr[2] if isinstance(report.longrepr, tuple) else str(report.longrepr)
        report.outcome = "failed"
        report.longrepr = f"skipped under CI=true, where a skip is a failure: {reason}"


@pytest.hookimpl(hookwrapper=True)
def pytest_runtest_makereport(item, call):
    outcome = yield
    _skips_fail_under_ci(outcome.get_result())


@pytest.hookimpl(hookwrapper=True)
def pytest_make_collect_report(collector):
    outcome = yield
    _skips_fail_under_ci(outcome.get_result())
