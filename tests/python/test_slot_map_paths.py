"""The block-slot map's fast paths (1 x 1 cells, reciprocal row split, threaded
row ranges) agree with the element-wise NumPy evaluation of the mapping."""
import numpy as np
import pytest

import dazuze.encoder.compressor as comp
from testkit import reference_block_slot_info


def mapper(block, T, H, W, w=None, mask=None):
    c = comp.ZOLVCompressor(train_mode="native_cpu")
    c.config = {"block_size": list(block)}
    c.meta_info.update(original_shape=[T, H, W, 1], width=-(-W // block[1]) if w is None else w)
    if mask is not None:
        c._native_pixel_mask = mask
    return c


def same_as_numpy(c, frames, cells):
    try:
        ref_valid, ref_pix = reference_block_slot_info(c, frames, cells)
    except IndexError as e:
        with pytest.raises(IndexError) as got:
            c._native_block_slot_info(frames, cells)
        assert str(got.value) == str(e)
        return
    valid, pix = c._native_block_slot_info(frames, cells)
    assert valid.dtype == bool and pix.dtype == np.int64
    np.testing.assert_array_equal(pix, ref_pix)
    np.testing.assert_array_equal(valid, ref_valid)


CASES = [
    # block, T, H, W, grid width (None: ceil(W / bw)), rows
    ((1, 1), 3, 7, 5, None, 200),
    ((1, 1), 3, 7, 5, 4, 200),        # grid width other than the frame width
    ((1, 1), 2, 300, 500, None, 300_000),  # large enough for several threads
    ((2, 2), 2, 5, 7, None, 500),
    ((2, 3), 3, 8, 7, None, 500),
    ((3, 1), 2, 7, 4, 5, 500),
    ((4, 4), 2, 130, 150, None, 40_000),
    ((1, 2), 1, 1, 1, None, 10),
    ((2, 5), 2, 9, 13, None, 400),    # a block width without its own loop
    ((1, 7), 2, 3, 20, 4, 400),
]


@pytest.mark.parametrize("block,T,H,W,w,n", CASES)
@pytest.mark.parametrize("masked", [False, True])
def test_matches_numpy(block, T, H, W, w, n, masked):
    rng = np.random.default_rng(n + block[0] * 7 + block[1])
    mask = rng.random(T * H * W) > 0.3 if masked else None
    c = mapper(block, T, H, W, w, mask)
    gh, gw = -(-H // block[0]), c.meta_info["width"]
    frames = rng.integers(0, T + 1, n)       # one frame past the end too
    cells = rng.integers(-3, gh * gw + 5, n)  # cells below 0 and past the grid
    cells[: n // 2] = np.arange(n // 2) % (gh * gw)  # and runs in order, as the replays pass them
    same_as_numpy(c, frames, cells)


HUGE = 2**63 - 1
FAR_FRAMES = [HUGE, -HUGE, 2**40, 2**62, -2**62, 0, 1, 4, 5, -1]
FAR_CELLS = [HUGE, -HUGE - 1, 2**61, 0, -1, -2**62, 2**62, 3, 4, -7]


@pytest.mark.parametrize("last_valid", [False, True])
def test_far_indices_report_only_set_mask_bits_or_the_lookup_error(last_valid):
    # Frames and cells far outside the cube, one pair at a time: each lookup either fails
    # with the IndexError of a pixel below the mask, or reports as valid only slots whose
    # mask bit (a pixel past the end reads the last bit) is set. Checked on the returned
    # integers alone, without any NumPy arithmetic on the indices.
    T, H, W = 4, 3, 3
    size = T * H * W
    rng = np.random.default_rng(5)
    mask = rng.random(size) > 0.4
    mask[-1] = last_valid
    c = mapper((2, 2), T, H, W, mask=mask)
    bits = [bool(b) for b in mask]
    for f in FAR_FRAMES:
        for cell in FAR_CELLS:
            try:
                valid, pix = c._native_block_slot_info(np.array([f], np.int64), np.array([cell], np.int64))
            except IndexError as e:
                text = str(e)
                prefix, suffix = "index ", f" is out of bounds for axis 0 with size {size}"
                assert text.startswith(prefix) and text.endswith(suffix), text
                assert int(text[len(prefix):-len(suffix)]) < -size
                continue
            assert valid.shape == pix.shape == (1, 4)
            for ok, p in zip(valid[0].tolist(), pix[0].tolist()):
                if ok:
                    assert -size <= p and bits[min(p, size - 1)], (f, cell, p)
                    if not last_valid:
                        assert p < size, (f, cell, p)  # nothing valid past the cube's end


@pytest.mark.parametrize("block", [(1, 1), (2, 2)])
@pytest.mark.parametrize("n", [5, 300_000])
def test_first_out_of_range_lookup_is_reported(block, n):
    T, H, W = 2, 4, 4
    c = mapper(block, T, H, W, mask=np.ones(T * H * W, bool))
    frames = np.zeros(n, np.int64)
    frames[n - 3] = -3  # flat indices below -(mask length)
    frames[n - 1] = -5
    cells = np.zeros(n, np.int64)
    with pytest.raises(IndexError) as ref:
        reference_block_slot_info(c, frames, cells)
    with pytest.raises(IndexError) as got:
        c._native_block_slot_info(frames, cells)
    assert str(got.value) == str(ref.value)


def test_empty_mask_refuses_every_lookup():
    c = mapper((1, 1), 1, 2, 2, mask=np.zeros(0, bool))
    with pytest.raises(IndexError, match="index -1 is out of bounds for axis 0 with size 0"):
        c._native_block_slot_info(np.array([0]), np.array([0]))


@pytest.mark.parametrize("frames,cells", [
    (np.array([[0, 1]], np.int32), np.array([[2], [3]], np.int16)),  # converted and flattened
    (np.arange(6, dtype=np.int64)[::2] % 2, np.arange(6, dtype=np.int64)[::2]),  # strided views
    ([0, 1, 1], (0, 2, 5)),
])
def test_other_index_inputs(frames, cells):
    c = mapper((1, 1), 2, 2, 3, mask=np.arange(12) % 3 > 0)
    valid, pix = c._native_block_slot_info(frames, cells)
    ref_valid, ref_pix = reference_block_slot_info(c, np.ravel(frames), np.ravel(cells))
    np.testing.assert_array_equal(pix, ref_pix)
    np.testing.assert_array_equal(valid, ref_valid)
