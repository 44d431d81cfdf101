"""Every printed line of the library goes through dazuze.output: by default exactly what
print gives, and a caller can silence it or route it to logging or a callable."""
import logging
from pathlib import Path

import pytest

import dazuze.encoder.compressor as comp
from dazuze import output
from dazuze.encoder.loaders import ZOLVDatasetLoader

ROOT = Path(__file__).resolve().parents[2]
BCSD = ROOT.parent / "shared" / "data" / "bcsd_1999_tif"
START = "Using Float32 (High Precision) Mode.\nTraining mode: native_cpu\n"


@pytest.fixture(autouse=True)
def default_channel():
    output.to_stdout()
    yield
    output.to_stdout()


def test_default_prints_what_print_prints(capsys):
    comp.ZOLVCompressor(train_mode="native_cpu")
    output.say("a", 1, 2.5, sep="-")
    output.say("no newline", end="")
    assert capsys.readouterr().out == START + "a-1-2.5\nno newline"


def test_the_loaders_line_goes_through_the_channel(capsys):
    got = []
    with output.routed(got.append):
        cube, mask, meta = ZOLVDatasetLoader().load_folder(str(BCSD), expected_bands=2)
    assert capsys.readouterr().out == ""
    assert len(got) == 1 and got[0].startswith(f"  Loaded {cube.shape[0]} frame(s) of ")


@pytest.mark.parametrize("how", ["quiet", "silence"])
def test_silenced_lines_print_nothing_and_the_channel_comes_back(capsys, how):
    if how == "quiet":
        with output.quiet():
            comp.ZOLVCompressor(train_mode="native_cpu")
        comp.ZOLVCompressor(train_mode="native_cpu")
        assert capsys.readouterr().out == START
    else:
        output.silence()
        comp.ZOLVCompressor(train_mode="native_cpu")
        assert capsys.readouterr().out == ""


def test_lines_reach_a_logger_and_a_callable(capsys, caplog):
    output.to_logging("dazuze.test", logging.WARNING)
    with caplog.at_level(logging.WARNING, logger="dazuze.test"):
        comp.ZOLVCompressor(train_mode="native_cpu")
    assert [r.getMessage() for r in caplog.records] == START.splitlines()
    assert {r.name for r in caplog.records} == {"dazuze.test"}
    got = []
    with output.routed(got.append):
        comp.ZOLVCompressor(train_mode="native_cpu")
        output.say("x", "y")
    assert got == START.splitlines() + ["x y"]
    assert capsys.readouterr().out == ""


@pytest.mark.parametrize("call", [lambda: output.to_callable(3), lambda: output.routed("x").__enter__(),
                                  lambda: output.to_logging("x", level="INFO")])
def test_a_sink_that_is_not_callable_is_refused(call):
    with pytest.raises(TypeError):
        call()
