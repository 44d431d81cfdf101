"""The stored fixtures of tests/fixtures/ (written by tests/make_fixtures.py, never by CI):
every container still reads, and rebuilds bit for bit to the values stored beside it, with
both engine kernels. A change that breaks or alters an old file fails here."""
import json
import pathlib

import numpy as np
import pytest

import dazuze.encoder.native_trainer as native_trainer
from dazuze.decode import reconstruct, reconstruct_chunk, residual_half_steps
from dazuze.format._jsonable import parse_json_map
from dazuze.format.chunk_io import ChunkMeta, decode_mask
from dazuze.format.container import read_container
from dazuze.format.dense_residual import residual_layout
from dazuze.format.manifest import Manifest, chunk_placements
from dazuze.format.meta import Meta

FIXTURES = pathlib.Path(__file__).resolve().parents[1] / "fixtures"
RECORDS = sorted(FIXTURES.glob("*.json"))


class PortableTrainer(native_trainer.NativeTrainer):
    """The engine as a CPU without AVX2 runs it."""

    built = []

    def __init__(self, *args, **kwargs):
        kwargs["simd"] = False
        super().__init__(*args, **kwargs)
        self.built.append(self.kernel)


def record(path):
    return json.loads(path.read_text())


@pytest.fixture(params=RECORDS, ids=[p.stem for p in RECORDS])
def fixture(request):
    rec = record(request.param)
    with np.load(FIXTURES / rec["expected"]) as npz:
        expected = {k: npz[k] for k in npz.files}
    return FIXTURES / rec["file"], rec, expected


def test_every_variant_is_stored():
    recs = [record(p) for p in RECORDS]
    variants = [r["variant"] for r in recs]
    assert {v["weights"] for v in variants} == {"int8", "int16", "float16"}
    assert {v["block"] for v in variants} == {1, 2}
    assert {v["mask"] for v in variants} == {"static", "dynamic"}
    assert any(v["log"] for v in variants) and not all(v["log"] for v in variants)
    layouts = {tuple(r["residual_layouts"]) for r in recs}
    assert {(), ("chunked_v1",), ("dense_v1",), ("dense_v2",)} <= layouts
    assert any(r["chunks"] > 1 for r in recs)
    for r in recs:
        assert (FIXTURES / r["file"]).is_file() and (FIXTURES / r["expected"]).is_file()
        assert r["dazuze_commit"]


def test_records_parse_and_describe_the_file(fixture):
    path, rec, _ = fixture
    cont = read_container(path)
    # the raw records still build with the format's record types
    for raw, build in ((cont.meta_dict, Meta.from_dict), (cont.manifest_dict, Manifest.from_dict)):
        again = parse_json_map(json.dumps(raw).encode(), path.name)
        build({k: v for k, v in again.items() if k != "format_version"})
    assert cont.format_version == "0.9"
    assert list(cont.meta.shape) == rec["shape"]
    assert len(cont.manifest.chunks) == rec["chunks"]
    assert len(chunk_placements(cont.manifest, cont.meta.shape)) == rec["chunks"]
    v = rec["variant"]
    layouts = set()
    for i in range(rec["chunks"]):
        ch = cont.chunk(i)
        assert ChunkMeta.from_dict(ch.meta.to_dict()) == ch.meta
        assert ch.meta.quantization_info.get("mode") == rec["quantization_mode"]
        assert rec["quantization_mode"].split("_")[0] == v["weights"]
        assert list(ch.meta.model_config["block_size"]) == [v["block"]] * 2
        assert bool(cont.meta_dict.get("use_log", cont.meta.use_log)) == v["log"]
        kind, _ = decode_mask(ch.mask)
        assert kind == {"static": 0, "dynamic": 1}[v["mask"]]
        if ch.meta.has_residuals and ch.residual:
            layouts.add(residual_layout(ch.meta.residual_info))
    assert layouts == set(rec["residual_layouts"])


def test_rebuilt_bit_for_bit_with_both_kernels(fixture, monkeypatch):
    path, rec, expected = fixture
    want = expected["values"]
    assert want.dtype == np.float32 and list(want.shape) == rec["shape"]
    np.testing.assert_array_equal(reconstruct(path), want)
    np.testing.assert_array_equal(reconstruct(path, threads=1), want)
    PortableTrainer.built.clear()
    with monkeypatch.context() as m:
        m.setattr(native_trainer, "NativeTrainer", PortableTrainer)
        np.testing.assert_array_equal(reconstruct(path, threads=3), want)
    assert PortableTrainer.built and set(PortableTrainer.built) == {"portable"}
    # no data stays NaN in every band, and only there
    assert np.isnan(want).any() and np.isfinite(want[~np.isnan(want).any(axis=-1)]).all()


def test_residual_half_steps(fixture):
    path, rec, expected = fixture
    steps = residual_half_steps(path)
    if "half_steps" in expected:
        np.testing.assert_array_equal(steps, expected["half_steps"])
        assert steps.any()
    elif "chunked_v1" not in rec["residual_layouts"]:
        assert not steps.any()  # no track, or only dense codes: within the bound itself


def test_windows_and_chunks_rebuild_their_part(fixture):
    path, rec, expected = fixture
    whole = expected["values"]
    if "window" in expected:  # a window across chunks of the tiled file
        w = [int(v) for v in expected["window"]]
        part = reconstruct(path, window=w)
        np.testing.assert_array_equal(part, expected["window_values"])
        np.testing.assert_array_equal(part, whole[w[0]:w[1], w[2]:w[3], w[4]:w[5]])
    cont = read_container(path)
    for entry, cb in chunk_placements(cont.manifest, cont.meta.shape):
        alone = reconstruct_chunk(cont.members[entry.file], cont.meta, bounds=entry.bounds, threads=2)
        np.testing.assert_array_equal(alone, whole[cb[0]:cb[1], cb[2]:cb[3], cb[4]:cb[5]])
