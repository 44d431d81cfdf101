"""native_trainer.decode_cells, the decoder's pass over cells x frames: the bits of the
engine's forward pass in every model mode, on both kernels, at any thread count and cache size."""
import numpy as np
import pytest

from dazuze.encoder.native_trainer import NativeTrainer, decode_cells

MODES = ["latent", "hash3d", "disable_temporal"]
# (engine's simd, decode_cells' wide): AVX-512 tiles where the CPU has them, the AVX2 kernel, the portable one
KERNELS = {"wide": (True, True), "avx2": (True, False), "portable": (False, False)}


def engine(mode, simd, n_bands=2, block=(2, 1)):
    cfg = dict(n_bands=n_bands, xy_hash_size=512, xy_base_resolution=4, xy_n_levels=5, xy_per_level_scale=1.5,
               xy_features_per_level=2, t_hash_size=256, t_base_resolution=2, t_n_levels=3, t_per_level_scale=2.0,
               t_features_per_level=4, decoder_hidden=16, n_hidden_layers=2, temporal_mode=mode,
               block_size=list(block), spatial_scale=2.0)
    eng = NativeTrainer(cfg, device="cpu", threads=1, simd=simd)
    arrays, _ = eng.export_weight_components()
    rng = np.random.default_rng(7)  # weights of a trained model's size, not of the initial draw's
    eng.load_weight_components([rng.standard_normal(a.size).astype(np.float32) * 0.5 for a in arrays])
    return eng


@pytest.fixture(scope="module")
def grid():
    rng = np.random.default_rng(0)
    xy = rng.random((700, 2), dtype=np.float32)
    xy[:3] = [[0, 0], [1, 1], [0.5, 1]]  # the edges of the grid
    t = rng.random(29, dtype=np.float32)
    t[:2] = [0, 1]
    return xy, t


def forward_all(eng, xy, t):
    coords = np.empty((t.size, xy.shape[0], 3), np.float32)
    coords[:, :, :2] = xy
    coords[:, :, 2] = t[:, None]
    return eng.forward(coords.reshape(-1, 3)).reshape(t.size * xy.shape[0], eng.output_dim)


def same_bits(a, b):
    np.testing.assert_array_equal(np.asarray(a).view(np.uint32), np.asarray(b).view(np.uint32))


@pytest.mark.parametrize("mode", MODES)
@pytest.mark.parametrize("kernel", list(KERNELS))
def test_every_cell_of_every_frame_gives_the_forward_pass_bits(grid, mode, kernel):
    xy, t = grid
    simd, wide = KERNELS[kernel]
    eng = engine(mode, simd)
    D = eng.output_dim
    scale = np.array([0.5, 3.25], np.float32)[np.arange(D) % 2]
    offset = np.array([-1.0, 7.5], np.float32)[np.arange(D) % 2]
    want = forward_all(eng, xy, t) * scale + offset  # float32: a product, then a sum
    for threads, cache in [(1, 0), (5, 0), (3, 256), (16, 300)]:
        out = np.full((t.size * xy.shape[0], D), np.nan, np.float32)
        decode_cells(eng, xy, t, out, scale, offset, threads=threads, cache_cells=cache, wide=wide)
        same_bits(out, want)


@pytest.mark.parametrize("mode", MODES)
def test_the_kernels_give_the_same_bits(grid, mode):
    xy, t = grid
    outs = []
    for simd, wide in KERNELS.values():
        eng = engine(mode, simd)
        out = np.empty((t.size * xy.shape[0], eng.output_dim), np.float32)
        decode_cells(eng, xy, t, out, np.ones(eng.output_dim, np.float32), np.zeros(eng.output_dim, np.float32),
                     threads=4, wide=wide)
        outs.append(out)
    for out in outs[1:]:
        same_bits(out, outs[0])


@pytest.mark.parametrize("mode", ["latent", "hash3d"])
def test_pairs_and_destination_rows_write_only_their_rows(grid, mode):
    xy, t = grid
    k, nt = xy.shape[0], t.size
    eng = engine(mode, True, n_bands=1, block=(1, 1))
    one, zero = np.ones(1, np.float32), np.zeros(1, np.float32)
    want = forward_all(eng, xy, t)
    rng = np.random.default_rng(3)
    pairs = np.flatnonzero(rng.random(nt * k) < 0.4).astype(np.int64)
    for threads, cache in [(1, 0), (6, 256)]:
        out = np.full((nt * k, 1), np.nan, np.float32)
        decode_cells(eng, xy, t, out, one, zero, pairs=pairs, threads=threads, cache_cells=cache)
        same_bits(out[pairs], want[pairs])
        assert np.isnan(np.delete(out, pairs, axis=0)).all()
    # a subset of cells, placed among frame_rows rows per frame
    cells = np.flatnonzero(rng.random(k) < 0.5).astype(np.int64)
    dest = cells * 2 + 1
    out = np.full((nt * 2 * k, 1), np.nan, np.float32)
    decode_cells(eng, np.ascontiguousarray(xy[cells]), t, out, one, zero, dest_cells=dest, frame_rows=2 * k,
                 threads=4, cache_cells=256)
    got = out.reshape(nt, 2 * k)
    same_bits(got[:, dest], want.reshape(nt, k)[:, cells])
    assert np.isnan(np.delete(got, dest, axis=1)).all()


def test_the_physical_mapping_is_the_float64_one(grid):
    xy, t = grid
    eng = engine("latent", True, n_bands=1, block=(1, 1))
    scale, offset = np.array([2.5], np.float32), np.array([-3.0], np.float32)
    ps, po = np.array([905.0000009536743]), np.array([-5.0])
    base = forward_all(eng, xy, t) * scale + offset
    want = (base.astype(np.float64) * ps + po).astype(np.float32)
    out = np.empty_like(want)
    decode_cells(eng, xy, t, out, scale, offset, physical_scale=ps, physical_offset=po, threads=3)
    same_bits(out, want)


@pytest.mark.parametrize("change, needle", [
    (dict(cell_xy=np.zeros((4, 3), np.float32)), "cell_xy must have shape"),
    (dict(cell_xy=np.zeros((4, 2), np.float64)), "cell_xy must be a float32 array"),
    (dict(t=np.zeros(3, np.float64)), "t must be a 1-D float32 array"),
    (dict(out=np.full((11, 1), 9.0, np.float32)), "out holds 11 rows"),
    (dict(out=np.full((12, 2), 9.0, np.float32)), "out must be a writable C-contiguous float32 array"),
    (dict(out=np.full((12, 2), 9.0, np.float32)[:, :1]), "out must be a writable C-contiguous float32 array"),
    (dict(scale=np.ones(2, np.float32)), "scale must hold 1 values"),
    (dict(pairs=np.array([3, 2], np.int64)), "pairs must be ascending"),
    (dict(pairs=np.array([12], np.int64)), "pairs must be ascending"),
    (dict(dest_cells=np.array([0, 1, 2, 4], np.int64)), "dest_cells must lie in"),
    (dict(physical_scale=np.ones(1)), "physical_scale and physical_offset go together"),
    (dict(threads=0), "threads must be a positive integer"),
    (dict(cache_cells=-1), "cache_cells must be at least 0"),
])
def test_bad_arguments_are_refused_and_out_is_left_alone(change, needle):
    eng = engine("latent", True, n_bands=1, block=(1, 1))
    args = dict(cell_xy=np.full((4, 2), 0.5, np.float32), t=np.zeros(3, np.float32),
                out=np.full((12, 1), 9.0, np.float32), scale=np.ones(1, np.float32), offset=np.zeros(1, np.float32))
    args.update(change)
    with pytest.raises(ValueError, match=needle):
        decode_cells(eng, **args)
    assert (args["out"] == 9.0).all()


def test_pixels_of_blocks_land_in_a_strided_window(grid):
    """2 x 3 blocks of 2 bands written straight into a window view: the pixels of the row output."""
    _, t = grid
    eng = engine("latent", True, n_bands=2, block=(2, 3))
    D = eng.output_dim
    ni, nj, oy, ox, ny, nx = 5, 4, 1, 2, 8, 9  # the window cuts into the first and last blocks
    ii, jj = np.meshgrid(np.arange(ni), np.arange(nj), indexing="ij")
    xy = np.stack([(jj + 0.5) / nj, (ii + 0.5) / ni], axis=-1).reshape(-1, 2).astype(np.float32)
    scale, offset = np.full(D, 2.0, np.float32), np.full(D, 0.25, np.float32)
    rows = np.empty((t.size * ni * nj, D), np.float32)
    decode_cells(eng, xy, t, rows, scale, offset, threads=3)
    px = rows.reshape(t.size, ni, nj, 2, 3, 2).transpose(0, 1, 3, 2, 4, 5).reshape(t.size, ni * 2, nj * 3, 2)
    want = px[:, oy:oy + ny, ox:ox + nx]
    big = np.full((t.size, ny + 3, nx + 5, 2), -7.0, np.float32)
    view = big[:, 2:2 + ny, 1:1 + nx]
    cells = np.arange(0, ni * nj, 2, dtype=np.int64)  # every other block: the others stay as they were
    decode_cells(eng, np.ascontiguousarray(xy[cells]), t, view, scale, offset, dest_cells=cells, threads=4,
                 block=(2, 3), grid_w=nj, origin=(oy, ox))
    written = np.zeros((ni, nj), bool)
    written.ravel()[cells] = True
    on = np.repeat(np.repeat(written, 2, axis=0), 3, axis=1)[oy:oy + ny, ox:ox + nx]
    same_bits(view[:, on], want[:, on])
    assert (view[:, ~on] == -7.0).all()
    big[:, 2:2 + ny, 1:1 + nx] = -7.0
    assert (big == -7.0).all()  # nothing outside the window
