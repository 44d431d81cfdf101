"""Training batches and quality metrics on layouts the fast paths must not misread."""
import numpy as np
import pytest

import dazuze.encoder.compressor as comp
from test_metrics import assert_record_matches, block_layout, in_memory_rows, reference_totals
from test_training_support import (FakeBar, FakeEngine, make_compressor, patch_policies, reference_batches,
                                   reference_block_slot_info, wait_no_prefetch)


@pytest.fixture(autouse=True)
def fakes(monkeypatch):
    patch_policies(monkeypatch)
    FakeBar.instances.clear()
    monkeypatch.setattr(comp, "tqdm", FakeBar)
    monkeypatch.setattr(comp.ZOLVCompressor, "_native_block_slot_info", reference_block_slot_info)
    yield
    assert wait_no_prefetch() == []


def test_byte_swapped_rows_give_the_same_batches():
    rows = np.random.default_rng(3).random((60, 2)).astype(np.float32)
    z = make_compressor(C=2, values=rows.astype(">f4"))
    z.fit(epochs=1, batch_size=16, early_stop=False)
    ref = reference_batches(rows, np.arange(60), z.xyz_cache, z.time_lut, 20, 16, 4, 2005)
    for (c, t), (rc, rt) in zip(z.model.batches[:20], ref):
        assert t.dtype == np.float32 and t.flags.c_contiguous
        np.testing.assert_array_equal(c, rc)
        np.testing.assert_array_equal(t, rt)


def test_byte_swapped_rows_give_the_same_metrics():
    z = block_layout(T=3, C=2, invalid=[(1, 2, 2)])
    ref = reference_totals(z, [0, 1, 2], 7, in_memory_rows(z))
    z.cpu_values = z.cpu_values.astype(">f4")
    assert_record_matches(z.compute_quality_metrics(3, 7), ref, "sampled(3 frames)")



def test_layout_far_wider_than_the_ranges_is_refused():
    # two bands of ranges for 1 x 1 blocks, but rows (and engine outputs) of
    # millions of columns: an array-shape error, not a read past the ranges
    F = 8_000_000
    z = make_compressor(T=1, H=1, W=1, C=2, values=np.zeros((1, F), np.float32), engine=FakeEngine(output_dim=F))
    with pytest.raises(ValueError, match="broadcast"):
        z.compute_quality_metrics()
