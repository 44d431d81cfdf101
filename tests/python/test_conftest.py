"""The suite's own rules (conftest.py): with CI set, a test that would skip fails, among them
every test that needs the shared datasets when they are missing; a stage that raises
NotImplementedError fails with or without CI."""
import os
import pathlib
import shutil
import subprocess
import sys

import pytest

CONFTEST = pathlib.Path(__file__).with_name("conftest.py")

PROBES = '''
import pytest


def test_needs_data(shared_data):
    assert shared_data.is_dir()


def test_stage_not_built():
    raise NotImplementedError("stage not built")


@pytest.mark.skipif(True, reason="data not here")
def test_marked_skip():
    pass


@pytest.mark.xfail(reason="known fault", strict=True)
def test_expected_failure():
    assert False


def test_plain():
    pass
'''


@pytest.fixture(scope="module")
def checkout(tmp_path_factory):
    """A checkout with this suite's conftest.py and no shared datasets beside it."""
    root = tmp_path_factory.mktemp("checkout") / "repo"
    tests = root / "tests" / "python"
    tests.mkdir(parents=True)
    shutil.copy(CONFTEST, tests / "conftest.py")
    (tests / "test_probes.py").write_text(PROBES)
    assert not (root.parent / "shared" / "data").exists()
    return tests


def outcomes(tests, ci):
    env = {k: v for k, v in os.environ.items() if k != "CI"}
    if ci is not None:
        env["CI"] = ci
    r = subprocess.run([sys.executable, "-m", "pytest", "-q", "-rA", "-p", "no:cacheprovider", str(tests)],
                       capture_output=True, text=True, env=env, cwd=tests, timeout=120)
    found = {}
    for line in r.stdout.splitlines():
        parts = line.split(" ")
        if len(parts) >= 2 and "::" in parts[1] and parts[0] in ("PASSED", "FAILED", "SKIPPED", "XFAIL", "ERROR"):
            found[parts[1].split("::")[-1]] = parts[0]
        elif parts[0] == "SKIPPED" and "test_probes.py" in line:  # "SKIPPED [1] file:line: reason"
            found.setdefault("skipped", []).append(line)
    return found, r


@pytest.mark.parametrize("ci", ["true", "1", "yes", " TRUE "])
def test_under_ci_a_skip_fails(checkout, ci):
    found, r = outcomes(checkout, ci)
    assert r.returncode == 1, r.stdout
    # both skip while being set up, so pytest reports the failure as an error in set-up
    assert found["test_needs_data"] == "ERROR" and found["test_marked_skip"] == "ERROR"
    assert found["test_stage_not_built"] == "FAILED"
    assert found["test_expected_failure"] == "XFAIL" and found["test_plain"] == "PASSED"
    assert "skipped under CI=true, where a skip is a failure: Skipped: shared datasets not present" in r.stdout
    assert "skipped" not in found


@pytest.mark.parametrize("ci", [None, "", "false", "0"])
def test_outside_ci_missing_data_skips_and_not_implemented_still_fails(checkout, ci):
    found, r = outcomes(checkout, ci)
    assert r.returncode == 1, r.stdout
    assert found["test_stage_not_built"] == "FAILED" and found["test_plain"] == "PASSED"
    assert len(found["skipped"]) == 2 and "test_needs_data" not in found and "test_marked_skip" not in found
    assert any("shared datasets not present" in line for line in found["skipped"])
