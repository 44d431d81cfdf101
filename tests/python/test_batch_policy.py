"""Batch-size policy and its two small helpers."""
import types

import pytest

import dazuze.encoder.compressor as comp

ENV = ["DAZUZE_NATIVE_BATCH_CAP", "DAZUZE_NATIVE_BATCH_FRACTION", "DAZUZE_NATIVE_BATCH_MAX",
       "DAZUZE_NATIVE_WORKLOAD_CAP"]
MIB = 1024 * 1024


@pytest.fixture(autouse=True)
def clean_env(monkeypatch):
    for name in ENV:
        monkeypatch.delenv(name, raising=False)


def engine(**attrs):
    return types.SimpleNamespace(**attrs)


def auto_reason(cap, mb, pct="75", perf=192512):
    return f"auto WGPU cap={cap} from storage limit {mb} MB at {pct}%, performance max={perf}"


@pytest.mark.parametrize("value, multiple, expect", [(0, 4, 1), (-5, 4, 1), (10, 1, 10), (10, 0, 10), (10, 4, 8),
                                                     (11, 4, 8), (3, 4, 3), (4, 4, 4), (9.7, "4", 8)])
def test_floor_multiple(value, multiple, expect):
    assert comp._floor_multiple(value, multiple) == expect


@pytest.mark.parametrize("count, text", [(1073741824, "1024 MB"), (MIB // 2, "0 MB"), (3 * MIB // 2, "2 MB"),
                                         (5 * MIB // 2, "2 MB"), (0, "0 MB")])
def test_format_mb(count, text):
    assert comp._format_mb(byte_count=count) == text


@pytest.mark.parametrize("request_size", [0, -3])
def test_request_must_be_positive(monkeypatch, request_size):
    monkeypatch.setenv("DAZUZE_NATIVE_BATCH_CAP", "4096")
    with pytest.raises(ValueError, match=r"^batch_size must be positive$"):
        comp._native_training_batch_size(engine(device="cpu"), request_size)


@pytest.mark.parametrize("cap, request_size, expect", [
    ("4096", 524288, (4096, "env cap=4096")),
    ("999999", 524288, (524288, None)),
    (" +2048 ", 4096, (2048, "env cap=2048")),
])
def test_env_cap_on_every_device(monkeypatch, cap, request_size, expect):
    monkeypatch.setenv("DAZUZE_NATIVE_BATCH_CAP", cap)
    for model in (engine(device="cpu"), engine(device="wgpu", storage_limit_bytes=1 << 30), object()):
        assert comp._native_training_batch_size(model, request_size) == expect


@pytest.mark.parametrize("cap, exc, msg", [("0", ValueError, "DAZUZE_NATIVE_BATCH_CAP must be positive"),
                                           ("-4", ValueError, "DAZUZE_NATIVE_BATCH_CAP must be positive"),
                                           ("", ValueError, "invalid literal"), ("abc", ValueError, "invalid literal")])
def test_env_cap_errors(monkeypatch, cap, exc, msg):
    monkeypatch.setenv("DAZUZE_NATIVE_BATCH_CAP", cap)
    with pytest.raises(exc, match=msg):
        comp._native_training_batch_size(engine(device="cpu"), 1024)


def test_non_wgpu_device_ignores_malformed_settings(monkeypatch):
    monkeypatch.setenv("DAZUZE_NATIVE_BATCH_FRACTION", "nonsense")
    monkeypatch.setenv("DAZUZE_NATIVE_BATCH_MAX", "-1")
    assert comp._native_training_batch_size(engine(device="cpu"), "524288") == (524288, None)
    assert comp._native_training_batch_size(object(), 100.7) == (100, None)


@pytest.mark.parametrize("limit", ["missing", None, 0, -5, ""])
def test_portable_wgpu_cap(monkeypatch, limit):
    monkeypatch.setenv("DAZUZE_NATIVE_BATCH_FRACTION", "nonsense")
    model = engine(device="wgpu") if limit == "missing" else engine(device="wgpu", storage_limit_bytes=limit)
    assert comp._native_training_batch_size(model, 524288) == (8192, "fallback portable WGPU cap")
    assert comp._native_training_batch_size(model, 8192) == (8192, None)
    assert comp._native_training_batch_size(model, 100) == (100, None)


@pytest.mark.parametrize("limit_mib, cap", [(128, 12288), (100, 8192), (16, 1536), (2048, 192512)])
def test_automatic_cap(limit_mib, cap):
    model = engine(device="wgpu", storage_limit_bytes=limit_mib * MIB)
    size, reason = comp._native_training_batch_size(model, 524288)
    assert size == cap and reason == auto_reason(cap, limit_mib)
    assert comp._native_training_batch_size(model, cap) == (cap, None)


def test_automatic_cap_details(monkeypatch):
    model = engine(device="wgpu", storage_limit_bytes=str(128 * MIB), training_scratch_bytes_per_query=None)
    assert comp._native_training_batch_size(model, 524288)[0] == 12288
    tiny = engine(device="wgpu", storage_limit_bytes=100, training_scratch_bytes_per_query=4096)
    assert comp._native_training_batch_size(tiny, 8) == (1, auto_reason(1, 0))
    monkeypatch.setenv("DAZUZE_NATIVE_BATCH_FRACTION", "1")
    model = engine(device="wgpu", storage_limit_bytes=128 * MIB, training_scratch_bytes_per_query=16384)
    assert comp._native_training_batch_size(model, 524288) == (8192, auto_reason(8192, 128, "100"))
    monkeypatch.setenv("DAZUZE_NATIVE_BATCH_FRACTION", "0.125")
    monkeypatch.setenv("DAZUZE_NATIVE_BATCH_MAX", "5000")
    model = engine(device="wgpu", storage_limit_bytes=1024 * MIB)
    assert comp._native_training_batch_size(model, 524288) == (5000, auto_reason(5000, 1024, "12", 5000))


@pytest.mark.parametrize("fraction", ["0", "1.5", "nan", "-0.1"])
def test_fraction_errors(monkeypatch, fraction):
    monkeypatch.setenv("DAZUZE_NATIVE_BATCH_FRACTION", fraction)
    with pytest.raises(ValueError, match=r"^DAZUZE_NATIVE_BATCH_FRACTION must be in \(0, 1\]$"):
        comp._native_training_batch_size(engine(device="wgpu", storage_limit_bytes=MIB), 10)


@pytest.mark.parametrize("value", ["0", "-2"])
def test_max_errors(monkeypatch, value):
    monkeypatch.setenv("DAZUZE_NATIVE_BATCH_MAX", value)
    with pytest.raises(ValueError, match=r"^DAZUZE_NATIVE_BATCH_MAX must be positive$"):
        comp._native_training_batch_size(engine(device="wgpu", storage_limit_bytes=MIB), 10)


def test_env_read_at_each_call(monkeypatch):
    model = engine(device="cpu")
    assert comp._native_training_batch_size(model, 8192) == (8192, None)
    monkeypatch.setenv("DAZUZE_NATIVE_BATCH_CAP", "1024")
    assert comp._native_training_batch_size(model, 8192) == (1024, "env cap=1024")


@pytest.mark.parametrize("flag", [None, "", "0", "false", "off", "2"])
def test_workload_shrink_off(monkeypatch, flag):
    if flag is not None:
        monkeypatch.setenv("DAZUZE_NATIVE_WORKLOAD_CAP", flag)
    assert comp._native_workload_batch_size(8192.9, "bad", "bad") == (8192, None)


@pytest.mark.parametrize("flag", ["1", " ON ", "Yes", "true"])
def test_workload_shrink_on(monkeypatch, flag):
    monkeypatch.setenv("DAZUZE_NATIVE_WORKLOAD_CAP", flag)
    assert comp._native_workload_batch_size(8192, 100000, 10) == (
        499, "workload cap=499 for 10 epochs/2005 min steps")
    assert comp._native_workload_batch_size(65536, 1000000, 100) == (
        49152, "workload cap=49152 for 100 epochs/2005 min steps")
    assert comp._native_workload_batch_size(1024, 1000000, 100) == (1024, None)


@pytest.mark.parametrize("samples, epochs, steps", [(0, 10, 2005), (100, 0, 2005), (100, 10, 0), (-1, 5, 10)])
def test_workload_shrink_degenerate(monkeypatch, samples, epochs, steps):
    monkeypatch.setenv("DAZUZE_NATIVE_WORKLOAD_CAP", "on")
    assert comp._native_workload_batch_size(8192, samples, epochs, min_steps=steps) == (8192, None)


def test_workload_min_steps_printed_as_passed(monkeypatch):
    monkeypatch.setenv("DAZUZE_NATIVE_WORKLOAD_CAP", "1")
    assert comp._native_workload_batch_size(8192, 1000, 2.0, 100.0) == (
        20, "workload cap=20 for 2 epochs/100.0 min steps")
    assert comp._native_workload_batch_size(8192, 10, 1) == (1, "workload cap=1 for 1 epochs/2005 min steps")
