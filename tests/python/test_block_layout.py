"""The reader's block layout kernels (dazuze.format._residual_codec) against the layout the
compressor trains on: the cell coordinates of a window are the training rows' coordinates of
those cells, and the block values placed back into pixels are the training cube."""
import numpy as np
import pytest

import dazuze.encoder.compressor as comp
from dazuze.format._residual_codec import empty_cells, place_blocks, window_cells


@pytest.fixture(scope="module", params=[(1, 1), (2, 2), (3, 2)], ids=lambda b: f"{b[0]}x{b[1]}")
def prepared(request, shared_data):
    """A real GeoTIFF folder prepared in blocks: (compressor, normalised cube, block)."""
    bh, bw = request.param
    c = comp.ZOLVCompressor(train_mode="native_cpu")
    c.load_dataset_folder(str(shared_data / "bcsd_1999_tif"), expected_bands=2, scale_factor=1.0)
    cube = c.volume
    c.prepare_training_data_optimized(block_size=(bh, bw))
    return c, cube, (bh, bw)


def test_window_coordinates_are_the_training_rows(prepared):
    c, cube, (bh, bw) = prepared
    _, H, W, _ = cube.shape
    h, w = c.meta_info["height"], c.meta_info["width"]
    table = c.xyz_cache.reshape(h, w, 2)
    # the whole frame, then windows whose edges fall inside blocks
    for rows, cols in [((0, H), (0, W)), ((1, H - 2), (3, W - 1)), ((H - 1, H), (0, 1)), ((5, 5), (2, 7))]:
        i0, i1, j0, j1, xy = window_cells(H, W, (bh, bw), rows, cols)
        assert (i0, i1, j0, j1) == (rows[0] // bh, -(-rows[1] // bh), cols[0] // bw, -(-cols[1] // bw))
        assert xy.dtype == np.float32 and xy.shape == ((i1 - i0) * (j1 - j0), 2)
        np.testing.assert_array_equal(xy.view(np.uint32), table[i0:i1, j0:j1].reshape(-1, 2).view(np.uint32))


def test_placed_blocks_are_the_training_cube(prepared):
    c, cube, (bh, bw) = prepared
    T, H, W, C = cube.shape
    h, w = c.meta_info["height"], c.meta_info["width"]
    grid = np.ascontiguousarray(c.cpu_values, dtype=np.float32).reshape(T, h, w, bh * bw * C)
    out = np.full((T, H, W, C), np.nan, dtype=np.float32)
    place_blocks(grid, out, (bh, bw), (0, 0))
    np.testing.assert_array_equal(out.view(np.uint32), cube.view(np.uint32))
    # a window not aligned to the blocks, into a contiguous array and into a strided view
    part = np.empty((T, H - 3, W - 1, C), dtype=np.float32)
    place_blocks(grid, part, (bh, bw), (2, 1))
    np.testing.assert_array_equal(part.view(np.uint32), cube[:, 2:H - 1, 1:].view(np.uint32))
    y0, x0 = 1, 2
    big = np.zeros((T, H, W + 3, C + 1), dtype=np.float32)
    view = big[:, :H - y0 - 1, 1:W - x0 + 1, :C]
    place_blocks(grid, view, (bh, bw), (y0, x0))
    np.testing.assert_array_equal(view, cube[:, y0:H - 1, x0:])
    assert not big[..., C].any() and not big[:, :, 0].any()


def _empty_reference(nodata, block, origin, cells):
    (bh, bw), (oy, ox), (ni, nj) = block, origin, cells
    ny, nx = nodata.shape[-2:]
    pad = np.ones(nodata.shape[:-2] + (ni * bh, nj * bw), dtype=bool)
    pad[..., oy:oy + ny, ox:ox + nx] = nodata
    return pad.reshape(pad.shape[:-2] + (ni, bh, nj, bw)).all(axis=(-3, -1))


@pytest.mark.parametrize("block,origin", [((1, 1), (0, 0)), ((2, 2), (1, 1)), ((3, 2), (2, 0)), ((2, 3), (0, 2))])
@pytest.mark.parametrize("frames", [None, 3])
def test_empty_cells(block, origin, frames):
    rng = np.random.default_rng(7)
    shape = (7, 9) if frames is None else (frames, 7, 9)
    nodata = rng.random(shape) < 0.8
    cells = (-(-(origin[0] + 7) // block[0]), -(-(origin[1] + 9) // block[1]))
    got = empty_cells(nodata, block, origin, cells)
    np.testing.assert_array_equal(got, _empty_reference(nodata, block, origin, cells))
    np.testing.assert_array_equal(empty_cells(np.ones(shape, bool), block, origin, cells),
                                  np.ones(shape[:-2] + cells, bool))


@pytest.mark.parametrize("call,message", [
    (lambda: window_cells(5, 5, (0, 1), (0, 5), (0, 5)), "block must be two positive sizes"),
    (lambda: window_cells(5, 5, (2, 2), (0, 6), (0, 5)), "does not lie inside 5 x 5 pixels"),
    (lambda: window_cells(5, 5, (2, 2), (3, 2), (0, 5)), "does not lie inside"),
    (lambda: place_blocks(np.zeros((1, 2, 2, 4), np.float32), np.zeros((1, 4, 4, 2), np.float32), (2, 2), (0, 0)),
     "do not fit"),
    (lambda: place_blocks(np.zeros((1, 2, 2, 4), np.float32), np.zeros((1, 4, 4, 1), np.float64), (2, 2), (0, 0)),
     "writable float32"),
    (lambda: empty_cells(np.zeros((4, 4), bool), (2, 2), (1, 0), (2, 2)), "do not lie inside"),
])
def test_bad_arguments(call, message):
    with pytest.raises(ValueError, match=message):
        call()
