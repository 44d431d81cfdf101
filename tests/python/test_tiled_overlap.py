"""Overlapping tiles: each chunk covers its grid cell widened by a margin, the reader blends
the chunks where they overlap. The manifest records the margin ("overlap")."""

import numpy as np
import pytest

from dazuze.format.blend import axis_weights, blended_placements
from dazuze.format.manifest import AxisChunking, ChunkEntry, Manifest, chunk_placements

TILE = (45, 90)  # 89 x 180 in 2 x 2 tiles
VALID = (-2.0, 35.0)
THRESHOLD = 0.8  # degC
SETTINGS = dict(variable="sst", valid_range=VALID, timeout=120, epochs=1, batch_size=1024, early_stop=False,
                save_residuals=True, residual_threshold=THRESHOLD,
                xy_hash_size=2 ** 10, xy_n_levels=4, t_hash_size=2 ** 9, t_n_levels=3, decoder_hidden=16,
                n_hidden_layers=1)


# ---- the manifest and the weights ---------------------------------------------------------------


def grid_manifest(rows, cols, shape, margin=None, empty=()):
    """A manifest of a (T, H, W) grid cut at ``rows`` and ``cols``, chunks widened by ``margin``."""
    T, H, W = shape
    ye, xe = [0, *rows, H], [0, *cols, W]
    m = margin or 0
    chunks = []
    for i in range(len(ye) - 1):
        for j in range(len(xe) - 1):
            chunks.append(ChunkEntry(id=[0, i, j], file=f"c{i}{j}", size_bytes=1, empty=(i, j) in empty,
                                     bounds={"time": [0, T], "y": [max(0, ye[i] - m), min(H, ye[i + 1] + m)],
                                             "x": [max(0, xe[j] - m), min(W, xe[j + 1] + m)]}))
    grid = {"time": AxisChunking(1, True, T),
            "y": AxisChunking(len(ye) - 1, False, None, [b - a for a, b in zip(ye, ye[1:])]),
            "x": AxisChunking(len(xe) - 1, False, None, [b - a for a, b in zip(xe, xe[1:])])}
    return Manifest(chunk_grid=grid, chunks=chunks, overlap=None if margin is None else {"y": m, "x": m})


def blend_of(manifest, shape, values):
    """The blended cube of chunks whose values are ``values[k]`` (a constant per chunk)."""
    placed = blended_placements(manifest, (*shape, 1))
    out = np.zeros((*shape, 1), np.float32)
    win = (0, shape[0], 0, shape[1], 0, shape[2])
    for k, (entry, cb) in enumerate(placed):
        vals = np.full((cb[1] - cb[0], cb[3] - cb[2], cb[5] - cb[4], 1), values[k], np.float32)
        placed.blend.add(out, win, k, cb, vals)
    placed.blend.finish(out, win)
    return out[..., 0]


def test_the_weights_of_every_pixel_sum_to_one_and_ramp_across_the_overlap():
    shape = (2, 30, 40)
    m = grid_manifest([10, 20], [13, 27], shape, margin=4)
    ones = blend_of(m, shape, [1.0] * 9)
    np.testing.assert_allclose(ones, 1.0, rtol=0, atol=1e-6)
    # along one axis: 1 away from the edges, linear across the 2 x 4 pixels around an edge at 10
    w = axis_weights((0, 10), 30, 4, np.arange(30))
    np.testing.assert_array_equal(w[:6], 1.0)
    np.testing.assert_allclose(w[6:14], 1 - (np.arange(8) + 0.5) / 8)
    np.testing.assert_array_equal(w[14:], 0.0)
    # two chunks of 0 and 8: the blend runs 8 * (p + 0.5) / 8 across the overlap, each value as stored elsewhere
    two = blend_of(grid_manifest([10], [], (1, 20, 3), margin=4), (1, 20, 3), [0.0, 8.0])
    np.testing.assert_allclose(two[0, :, 1], [0] * 6 + [0.5 + k for k in range(8)] + [8] * 6, atol=1e-6)


def test_an_empty_chunk_weighs_nothing_and_its_own_cell_is_no_data():
    shape = (1, 20, 20)
    m = grid_manifest([10], [10], shape, margin=3, empty={(1, 1)})
    out = blend_of(m, shape, [1.0, 2.0, 3.0, 99.0])[0]
    assert np.isnan(out[13:, 13:]).all()  # only the empty chunk reaches there
    valid = ~np.isnan(out)
    assert valid.sum() == 400 - 49
    # where its neighbours reach into it they give their own values, blended among themselves
    assert out[15, 5] == 3.0 and out[5, 15] == 2.0
    assert np.nanmax(out) <= 3.0 and np.nanmin(out) >= 1.0


def test_a_manifest_without_the_key_is_as_before_and_a_reader_that_cannot_blend_refuses_one_with_it():
    shape = (2, 30, 40, 1)
    plain = grid_manifest([10, 20], [13], shape[:3])
    assert "overlap" not in plain.to_dict() and all("empty" not in c for c in plain.to_dict()["chunks"])
    placed = blended_placements(plain, shape)
    assert placed.blend is None and list(placed) == chunk_placements(plain, shape)
    ov = grid_manifest([10, 20], [13], shape[:3], margin=3)
    again = Manifest.from_dict(ov.to_dict())
    assert again.to_dict()["overlap"] == {"y": 3, "x": 3} and again == ov
    with pytest.raises(ValueError, match=r"manifest's 'overlap' key .* must be blended"):
        chunk_placements(again, shape)
    got = blended_placements(again, shape)
    assert got[0][1] == (0, 2, 0, 13, 0, 16)  # the chunk covers its cell widened by 3 (clipped at the grid)


@pytest.mark.parametrize("edit, text", [
    (lambda m: setattr(m, "overlap", {"y": -1}), r"margin of 'y' must be a whole number"),
    (lambda m: setattr(m, "overlap", {"y": True}), r"margin of 'y' must be a whole number"),
    (lambda m: setattr(m, "overlap", {"band": 2}), r"names the axes \['band'\]"),
    (lambda m: setattr(m, "overlap", [3, 3]), r"must map 'time', 'y' and 'x'"),
    (lambda m: setattr(m, "overlap", {"y": 6, "x": 6}), r"exceeds half its smallest chunk \(10 pixels\)"),
    (lambda m: m.chunks[0].bounds.update(y=[0, 10]), r"spans \[0, 10\], widened by the overlap of 3: \[0, 13\]"),
])
def test_a_faulty_overlap_is_refused_with_what_is_wrong(edit, text):
    m = grid_manifest([10, 20], [13], (2, 30, 40), margin=3)
    edit(m)
    with pytest.raises(ValueError, match=text):
        blended_placements(m, (2, 30, 40, 1))


# ---- tiled files --------------------------------------------------------------------------------

distributed = pytest.importorskip("distributed")


@pytest.fixture(scope="module")
def truth(ersst):
    from dazuze.encoder.streaming_sources import ZarrStreamingSource

    src = ZarrStreamingSource(str(ersst), variable="sst")
    cube = src.read_timesteps(np.arange(src.n_timesteps))
    with np.errstate(invalid="ignore"):
        return np.clip(cube, *VALID)


@pytest.fixture(scope="module")
def files(client, ersst, tmp_path_factory):
    """The store in 2 x 2 tiles with the default overlap and side by side."""
    from dazuze.tiled import encode_tiled

    folder = tmp_path_factory.mktemp("overlap")
    out = {}
    for name, overlap in (("overlap", None), ("side", 0)):
        out[name] = folder / f"{name}.zolv"
        out[name + "_summary"] = encode_tiled(ersst, out[name], tile=TILE, client=client, overlap=overlap,
                                              **SETTINGS)
    return out


def jump_ratio(cube, ycut, xcut):
    """Mean |x[i+1] - x[i]| across the tile edges over the same inside the tiles."""
    edge, inside = [], []
    for axis, cut in ((1, ycut), (2, xcut)):
        d = np.abs(np.diff(cube, axis=axis))
        at = np.zeros(d.shape[axis], bool)
        at[cut - 1] = True
        edge.append(np.compress(at, d, axis=axis).ravel())
        inside.append(np.compress(~at, d, axis=axis).ravel())
    edge, inside = np.concatenate(edge), np.concatenate(inside)
    return np.nanmean(edge) / np.nanmean(inside)


def test_overlapping_chunks_cover_their_widened_cells_and_decode_alone(files):
    from dazuze.decode import reconstruct, reconstruct_chunk
    from dazuze.format.container import read_container

    path, summary = files["overlap"], files["overlap_summary"]
    cont = read_container(path)
    assert cont.manifest.overlap == {"y": 2, "x": 2}
    assert [c.n for c in cont.manifest.chunk_grid.values()] == [1, 2, 2]
    assert [e.bounds["y"] for e in cont.manifest.chunks] == [[0, 47], [0, 47], [43, 89], [43, 89]]
    assert [e.bounds["x"] for e in cont.manifest.chunks] == [[0, 92], [88, 180], [0, 92], [88, 180]]
    assert [t["bounds"]["y"] for t in summary["tiles"]] == [[0, 45], [0, 45], [45, 89], [45, 89]]
    assert [t["extent"] for t in summary["tiles"]] == [e.bounds for e in cont.manifest.chunks]
    whole = reconstruct(path)
    placed = blended_placements(cont.manifest, whole.shape)
    blended = np.zeros_like(whole, dtype=np.float64)
    for k, (entry, cb) in enumerate(placed):
        alone = reconstruct_chunk(cont.members[entry.file], cont.meta, bounds=entry.bounds)
        w = placed.blend.weights(k, cb)  # (t, y, x)
        part = whole[:, cb[2]:cb[3], cb[4]:cb[5]]
        mine = w == 1.0
        np.testing.assert_array_equal(part[mine], alone[mine])  # its own pixels as the chunk gives them
        blended[:, cb[2]:cb[3], cb[4]:cb[5]] += w[..., None] * alone
    np.testing.assert_allclose(whole, blended, rtol=1e-6, atol=1e-5)
    # a window across the four tiles and their overlaps is the slice of the whole
    part = reconstruct(path, window=(slice(3, 9), slice(38, 52), slice(80, 99)))
    np.testing.assert_array_equal(part, whole[3:9, 38:52, 80:99])


def test_overlapping_tiles_keep_the_bound_and_the_no_data(files, truth):
    from dazuze.decode import reconstruct, residual_half_steps

    path, summary = files["overlap"], files["overlap_summary"]
    rebuilt = reconstruct(path)
    np.testing.assert_array_equal(np.isnan(rebuilt), np.isnan(truth))
    ok = np.isfinite(truth)
    err = np.abs(rebuilt[ok].astype(np.float64) - truth[ok])
    steps = residual_half_steps(path)[ok]
    assert (err <= THRESHOLD + steps + 1e-4).all()
    # the summary's figures are measured from the file over the tiles' own cells
    assert summary["errors"][0]["max"] == pytest.approx(err.max(), rel=1e-5)
    assert summary["errors"][0]["n_valid"] == err.size


def test_overlapping_tiles_remove_the_jump_across_tile_edges(files, truth):
    from dazuze.decode import reconstruct

    own = jump_ratio(truth, 45, 90)
    side = jump_ratio(reconstruct(files["side"]), 45, 90) / own
    blended = jump_ratio(reconstruct(files["overlap"]), 45, 90) / own
    assert blended < side and blended <= 1.3
    assert files["overlap_summary"]["bytes"] < 1.1 * files["side_summary"]["bytes"]


def time_jump_ratio(cube, cut):
    """Mean |x[t+1] - x[t]| across the slab edge at frame ``cut`` over the same between the
    other frames."""
    d = np.abs(np.diff(cube, axis=0))
    at = np.zeros(d.shape[0], bool)
    at[cut - 1] = True
    return np.nanmean(d[at]) / np.nanmean(d[~at])


def test_overlapping_tiles_in_time_blend_across_frames_rows_and_columns(client, ersst, truth, tmp_path):
    from dazuze.decode import reconstruct, residual_half_steps
    from dazuze.format.container import read_container
    from dazuze.tiled import encode_tiled

    out = tmp_path / "slabs.zolv"
    encode_tiled(ersst, out, tile=(60, 45, 90), client=client, measure=False, **SETTINGS)
    cont = read_container(out)
    assert cont.manifest.overlap == {"time": 2, "y": 2, "x": 2}
    assert sorted({tuple(e.bounds["time"]) for e in cont.manifest.chunks}) == [(0, 62), (58, 128)]
    rebuilt = reconstruct(out)
    np.testing.assert_array_equal(np.isnan(rebuilt), np.isnan(truth))
    ok = np.isfinite(truth)
    err = np.abs(rebuilt[ok].astype(np.float64) - truth[ok])
    assert (err <= THRESHOLD + residual_half_steps(out)[ok] + 1e-4).all()
    part = reconstruct(out, window=(slice(55, 66), slice(40, 50), slice(85, 95)))
    np.testing.assert_array_equal(part, rebuilt[55:66, 40:50, 85:95])
    # the slabs side by side jump at their edge in time; blended, the jump is the source's own
    side = tmp_path / "slabs_side.zolv"
    encode_tiled(ersst, side, tile=(60, 45, 90), client=client, measure=False, overlap=0, **SETTINGS)
    assert read_container(side).manifest.overlap is None
    own = time_jump_ratio(truth, 60)
    assert time_jump_ratio(rebuilt, 60) / own < time_jump_ratio(reconstruct(side), 60) / own


@pytest.mark.parametrize("shape, tile, overlap, margins", [
    ((128, 89, 180), (45, 90), None, (0, 2, 2)),  # 4 % of the shorter side, the same along y and x
    ((128, 89, 180), (30, 60), None, (0, 1, 1)),
    ((744, 528, 784), (132, 196), None, (0, 5, 5)),
    ((128, 89, 180), (89, 45), None, (0, 0, 2)),  # an axis that is not cut has no margin
    ((128, 89, 180), (60, 45, 90), None, (2, 2, 2)),  # slabs: 3 % of the slab, at least 2 frames
    ((744, 528, 784), (500, 528, 784), None, (15, 0, 0)),  # slabs of 500 and 244: 3 % of the longer
    ((8000, 2000, 2000), (1000, 1000, 1000), None, (16, 16, 16)),  # at most 16
    ((128, 89, 180), (45, 90), 3, (0, 3, 3)),  # as given
    ((128, 24, 180), (12, 90), 9, (0, 6, 9)),  # at most half the smallest tile along the axis
])
def test_default_margins_follow_the_tile_size(shape, tile, overlap, margins):
    from dazuze.tiled import tile_grid, tile_margins

    T, H, W = shape
    tiles = tile_grid(H, W, tile, n_frames=T if len(tile) == 3 else None)
    assert tile_margins(tiles, overlap) == margins


@pytest.mark.parametrize("slabs", [None, ((0, 6), (6, 12))])
def test_a_tiles_measure_weights_are_the_readers_blend_weights(slabs):
    """What a tile's rate control weighs its values by is what the reader gives its chunk: over
    the tiles of a grid (in time too) they add up to 1 everywhere, and where a neighbour's part
    of the window holds no value (an empty neighbour) the tile weighs 1 up to its own edge."""
    from dazuze.format.blend import Blend
    from dazuze.tiled import Tile, blend_weights, tile_margins, widened

    T, H, W = 12, 30, 40
    cells = [Tile(0, i, j, y, x, t, k) for k, t in enumerate(slabs or [None])
             for i, y in enumerate(((0, 14), (14, 30))) for j, x in enumerate(((0, 19), (19, 40)))]
    margins = tile_margins(cells, 3)
    assert margins == ((3 if slabs else 0), 3, 3)
    truth = np.ones((T, H, W, 1), np.float32)
    total = np.zeros((T, H, W))
    blend = Blend(margins, [(*(c.t or (0, T)), *c.y, *c.x) for c in cells], [T, H, W])

    def weights_of(k, c):
        win = widened(c, margins, H, W, T)
        t = slice(*win.t) if win.t else slice(0, T)
        w = blend_weights(truth[t, slice(*win.y), slice(*win.x)], win, c, margins, H, W, T)
        return w if w.ndim == 3 else np.broadcast_to(w, (t.stop - t.start, *w.shape)), win, t

    for k, c in enumerate(cells):
        w, win, t = weights_of(k, c)
        np.testing.assert_allclose(w, blend.weights(k, (t.start, t.stop, *win.y, *win.x)), rtol=0, atol=1e-12)
        total[t, slice(*win.y), slice(*win.x)] += w
    np.testing.assert_allclose(total, 1.0, rtol=0, atol=1e-12)
    # the right-hand neighbours hold no value: the left tiles weigh 1 across their right edge
    truth[:, :, 19:] = np.nan
    empty = Blend(margins, blend.cells, [T, H, W], empty=[c.x[0] == 19 for c in cells])
    w, win, t = weights_of(0, cells[0])
    np.testing.assert_allclose(w, empty.weights(0, (t.start, t.stop, *win.y, *win.x)), rtol=0, atol=1e-12)
    np.testing.assert_array_equal(w[:3 if slabs else None, :8, :19], 1.0)  # away from the neighbours below, later
    assert blend_weights(truth, cells[0], cells[0], margins, H, W, T) is None  # no margin, no weights


@pytest.mark.parametrize("tile", [TILE, (64, *TILE)])
def test_overlapping_tiles_meet_the_users_target_as_a_whole_file(client, ersst, truth, tmp_path, tile):
    """rmse=t with overlapping tiles (in time too): each tile's loop holds its blend-weighted
    RMSE to t and sizes its model for its own cell, so the blended file meets t too."""
    from dazuze.decode import reconstruct
    from dazuze.tiled import encode_tiled

    target = 0.3
    out = tmp_path / "rate_overlap.zolv"
    # up to three fits per tile: the sanitizer build on a shared machine takes about 300 s
    summary = encode_tiled(ersst, out, tile=tile, client=client, variable="sst", valid_range=VALID, timeout=900,
                           rmse=target, step_budget=400, mask_mode="static", overlap=3, measure=False)
    assert all(t["rate"]["met"] for t in summary["tiles"])
    rebuilt = reconstruct(out)
    ok = np.isfinite(truth[..., 0])
    rmse = float(np.sqrt(np.mean((rebuilt[..., 0][ok].astype(np.float64) - truth[..., 0][ok]) ** 2)))
    assert rmse <= target


@pytest.mark.parametrize("tile, settings, after", [
    # 2 x 2: the tiles off the diagonal follow the two on it (corners reach every window)
    ((45, 90), dict(rmse=0.3), {0: [], 1: [0, 3], 2: [0, 3], 3: []}),
    # 2 x 3: every seam between a tile of each kind
    ((45, 60), dict(rmse=0.3), {0: [], 1: [0, 2, 4], 2: [], 3: [0, 4], 4: [], 5: [2, 4]}),
    # slabs in time: the parity counts the slab too
    ((64, 89, 90), dict(rmse=0.3), {0: [], 1: [0, 3], 2: [0, 3], 3: []}),
    # tiles side by side, or without a target, run in any order
    ((45, 90), dict(rmse=0.3, overlap=0), {0: [], 1: [], 2: [], 3: []}),
    ((45, 90), dict(), {0: [], 1: [], 2: [], 3: []}),
])
def test_tiles_under_a_target_follow_the_neighbours_whose_blend_they_count(tile, settings, after):
    from dazuze.tiled import TileSettings, finished_first, tile_grid, tile_margins, unused_shares

    class Spec:  # the shared ersst store's grid
        height, width, n_frames = 89, 180, 128

    tiles = tile_grid(89, 180, tile, 128)
    s = TileSettings.from_keywords("zarr", settings)
    s.overlap = tile_margins(tiles, s.overlap)
    got = finished_first(tiles, s, Spec)
    assert {k: [t.index for t in v] for k, v in got.items()} == after
    # what a tile finished first leaves of the target goes to the tiles after it, by the size of their cells
    shares = unused_shares(tiles, got, 128)
    given = {}
    for i, cells in got.items():
        assert len(shares[i]) == len(cells)
        size = tiles[i].shape[0] * tiles[i].shape[1] * len(range(*tiles[i].frames(128)))
        for n, part in zip(cells, shares[i]):
            given.setdefault(n.index, []).append((part, size))
    for parts in given.values():
        assert sum(p for p, _ in parts) == pytest.approx(1.0, abs=1e-12)
        assert len({round(p / size, 15) for p, size in parts}) == 1


def broken_store(ersst, path, chunk):
    """A copy of the store in chunks of 60 columns, with those of column ``chunk`` unreadable;
    returns the bytes that repair it."""
    import os
    import shutil

    import zarr

    shutil.copytree(ersst, path)
    g = zarr.open_group(str(path), mode="r+")
    sst, attrs = g["sst"][:], dict(g["sst"].attrs)
    del g["sst"]
    g.create_dataset("sst", data=sst, chunks=(128, 89, 60), fill_value=np.nan).attrs.update(attrs)
    broken = {n: (path / "sst" / n).read_bytes() for n in os.listdir(path / "sst") if n.endswith(f".{chunk}")}
    for n in broken:
        (path / "sst" / n).write_bytes(b"not a blosc frame")
    return broken


# two tiles side by side under a target, one fit each (at 0.8 both meet it: the first leaves some of it)
PAIR = dict(tile=(89, 90), variable="sst", valid_range=VALID, timeout=900, rmse=0.8, step_budget=400, max_fits=1,
            mask_mode="static", overlap=3, measure=False)


@pytest.fixture(scope="module")
def pair(client, ersst, tmp_path_factory):
    from dazuze.tiled import encode_tiled

    out = tmp_path_factory.mktemp("pair") / "whole.zolv"
    return out, encode_tiled(ersst, out, client=client, **PAIR)


def test_a_tile_after_its_neighbour_is_held_to_its_share_of_the_blended_error(pair, truth):
    """The second tile trains after the first and is held to its share of the blended error:
    what the two tiles counted (their RMSE squared times their weights) is the file's squared
    error. It takes what the first left of the target too, and the file still meets it."""
    from dazuze.decode import reconstruct
    from dazuze.tiled import blend_weights, tile_grid, tile_margins, widened

    whole, summary = pair
    cells = tile_grid(89, 180, PAIR["tile"])
    margins = tile_margins(cells, PAIR["overlap"])
    counted, weights = 0.0, []
    for cell, rec in zip(cells, summary["tiles"]):
        win = widened(cell, margins, 89, 180)
        part = truth[:, slice(*win.y), slice(*win.x)]
        w = blend_weights(part, win, cell, margins, 89, 180)
        weights.append(float(np.where(np.isfinite(part[..., 0]), w, 0.0).sum()))
        counted += rec["rate"]["rmse"][0] ** 2 * weights[-1]
        assert rec["rate"]["weight"][0] == pytest.approx(weights[-1], rel=1e-9)
    ok = np.isfinite(truth[..., 0])
    err = reconstruct(whole)[..., 0][ok].astype(np.float64) - truth[..., 0][ok]
    assert float(np.dot(err, err)) == pytest.approx(counted, rel=1e-6)
    first, second = (rec["rate"] for rec in summary["tiles"])
    t = PAIR["rmse"]
    assert first["met"] and first["target"] == [t] and first["rmse"][0] < t
    left = (t * t - first["rmse"][0] ** 2) * weights[0]
    assert second["target"][0] == pytest.approx(np.sqrt(t * t + left / weights[1]), rel=1e-9)
    assert second["met"] and float(np.dot(err, err)) <= t * t * ok.sum()


@pytest.mark.parametrize("rate, left", [
    (dict(met=True, target=[0.5, 2.0], rmse=[0.4, 1.0], weight=[100.0, 50.0]), [0.5 * 9.0, 0.5 * 150.0]),
    (dict(met=False, target=[0.5, 2.0], rmse=[0.6, 1.0], weight=[100.0, 50.0]), [0.0, 0.0]),  # missed: nothing
    (dict(met=True, target=[0.5, 2.0], rmse=[0.4, 1.0]), [0.0, 0.0]),  # kept no count
    (None, [0.0, 0.0]),  # trained nothing
])
def test_what_a_finished_neighbour_left_of_the_target_is_shared_out(tmp_path, rate, left):
    import json

    from dazuze.tiled import Tile, tile_stem, unused_target

    me, cell = Tile(1, 0, 1, (0, 10), (10, 20)), Tile(0, 0, 0, (0, 10), (0, 10))
    (tmp_path / (tile_stem(cell) + ".json")).write_text(json.dumps({"rate": rate}))
    assert unused_target(str(tmp_path), me, [cell], [0.5], 2) == pytest.approx(left)
    with pytest.raises(RuntimeError, match="record of its finished neighbour tile 2"):
        unused_target(str(tmp_path), me, [Tile(2, 1, 1, (10, 20), (10, 20))], [1.0], 2)


@pytest.mark.parametrize("chunk, failed", [(2, 1), (0, 0)])
def test_a_failed_tile_of_either_wave_is_named_and_a_resumed_run_gives_the_same_file(
        pair, client, ersst, tmp_path, chunk, failed):
    """The tile after its neighbour fails (its neighbour is kept), or the first one does (the
    second never starts): the failed tile is named, and a resumed run reads the kept neighbour
    and gives the same file as the undisturbed run."""
    from dazuze.tiled import TileError, encode_tiled

    store = tmp_path / "broken.zarr"
    repair = broken_store(ersst, store, chunk)
    out, scratch = tmp_path / "out.zolv", tmp_path / "scratch"
    with pytest.raises(TileError, match=fr"tile {failed} \(row 0, col {failed}"):
        encode_tiled(store, out, client=client, scratch_dir=scratch, **PAIR)
    kept = sorted(p.name for p in scratch.glob(".dazuze-tiles-*/tile-*"))
    assert kept == ([] if failed == 0 else ["tile-y0_89-x0_90.json", "tile-y0_89-x0_90.zolvc"])
    for n, data in repair.items():
        (store / "sst" / n).write_bytes(data)
    summary = encode_tiled(store, out, client=client, scratch_dir=scratch, resume=True, **PAIR)
    assert summary["resumed"] == len(kept) // 2
    assert out.read_bytes() == pair[0].read_bytes()
