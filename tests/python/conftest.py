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
