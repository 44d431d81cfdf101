"""Review findings for the residual track and its section: each test pins one fixed fault."""
import numpy as np
import pytest

import dazuze.encoder.compressor as comp
import residual_fixtures as rf


def section_state(monkeypatch, track, **meta):
    obj = rf.quiet_compressor()
    obj.model = object()
    obj.config = {"block_size": [1, 1]}
    obj.meta_info.update({"timestamps": [0], "original_shape": [1, 2, 5, 1], "n_bands": 1})
    obj.meta_info.update(meta)
    monkeypatch.setattr(comp.ZOLVCompressor, "compute_residuals", lambda self, **kw: track)
    return obj


def build(obj):
    return obj._build_residual_bytes(1, 2, 5, 1, residual_threshold=0.005, residual_dtype="int16")


@pytest.mark.parametrize("track,kind", [(None, "NoneType"), (3, "int")])
def test_a_track_that_is_not_iterable_fails_with_the_unpacking_text(monkeypatch, track, kind):
    obj = section_state(monkeypatch, track)
    with pytest.raises(TypeError) as e:
        build(obj)
    assert str(e.value) == f"cannot unpack non-iterable {kind} object"


@pytest.mark.parametrize("src_dtype", ["timedelta64[s]", "m8", np.timedelta64])
def test_a_timedelta_source_type_is_not_an_integer_type(monkeypatch, capsys, src_dtype):
    obj = section_state(monkeypatch, (np.array([0, 1], np.int64), np.array([1.0, 2.0], np.float32)),
                        band_scales=[0.5], src_dtype=src_dtype)
    _, info = build(obj)
    assert info["value_mode"] == "perframe_int16" and info["band_scales"] is None and info["dtype"] == "int16"
    assert "value mode" not in capsys.readouterr().out
