"""The reader maps the model's outputs to the training range's values as the compressor's
replays do (one mapping, in C++): float32 ``v * (max - min) + min``, and for a band whose
float32 width overflows, float64 rounded once to float32. A file whose band spans the whole
float32 range decodes to the replay's values bit for bit."""
import contextlib
import io
import re

import numpy as np
import pytest

import dazuze.encoder.compressor as comp
from dazuze.decode import _output_map, reconstruct, time_coordinates
from dazuze.encoder.native_trainer import NativeTrainer, decode_cells
from dazuze.format._residual_codec import band_mapping, map_to_physical
from dazuze.format.chunk_io import decode_weights
from dazuze.format.container import read_container
from testkit import TINY_MODEL

F32_MAX = float(np.finfo(np.float32).max)


def quiet(step, *args, **kwargs):
    with contextlib.redirect_stdout(io.StringIO()), contextlib.redirect_stderr(io.StringIO()):
        return step(*args, **kwargs)


def same_bits(a, b):
    np.testing.assert_array_equal(np.asarray(a, np.float32).view(np.uint32), np.asarray(b, np.float32).view(np.uint32))


def mapped(v, table):
    """NumPy's mapping of rows of outputs (last axis: bands) by a [bands, 2] range table."""
    lo, hi = table[:, 0].astype(np.float32), table[:, 1].astype(np.float32)
    with np.errstate(over="ignore", invalid="ignore"):
        scale = hi - lo
        out = v * scale + lo  # float32: a product and a sum, each rounded
        wide = ~np.isfinite(scale)
        exact = v.astype(np.float64) * (hi.astype(np.float64) - lo.astype(np.float64)) + lo.astype(np.float64)
        out[..., wide] = exact[..., wide].astype(np.float32)
    return out


# --------------------------------------------------------------------------- the range table


def test_band_mapping_gives_float32_and_wide_columns():
    table = np.array([[-F32_MAX, F32_MAX], [0.1, 30.2], [-3e38, 1e38], [5.0, 5.0]])
    dmin, scale, wide, scale_wide, offset_wide = band_mapping(table)
    lo, hi = table[:, 0].astype(np.float32), table[:, 1].astype(np.float32)
    same_bits(dmin, lo)
    assert wide.tolist() == [True, False, True, False]
    with np.errstate(over="ignore"):
        same_bits(scale[~wide], (hi - lo)[~wide])
    assert np.isinf(scale[wide]).all()
    np.testing.assert_array_equal(scale_wide, hi.astype(np.float64) - lo.astype(np.float64))
    np.testing.assert_array_equal(offset_wide, lo.astype(np.float64))


@pytest.mark.parametrize("table, needle", [
    ([[0.0, np.inf]], "'train_data_range' must hold finite float32 numbers, got "),
    ([[np.nan, 1.0]], "'train_data_range' must hold finite float32 numbers, got "),
    ([[0.0, 3.5e38]], "'train_data_range' must hold finite float32 numbers, got "),
    ([[2.0, 1.0], [0.0, np.inf]], "'train_data_range' must hold finite float32 numbers, got "),  # first check first
    ([[0.0, 1.0], [2.0, 1.0]], "'train_data_range' has a maximum below its minimum: "),
    ([[0.0, 1.0, 2.0]], "'train_data_range' must be \\[min, max\\] pairs of numbers"),
    ([[0.0, "1"]], "'train_data_range' must be \\[min, max\\] pairs of numbers"),
    ([[0.0, 1.0]] * 3, r"'train_data_range' has shape \(3, 2\); expected \(2, 2\)"),
])
def test_bad_ranges_are_refused_with_the_reader_messages(table, needle):
    table = [list(r) for r in table]
    with pytest.raises(ValueError, match="^" + needle) as err:
        _output_map(table, 2)
    if "got" in needle or "minimum:" in needle:
        assert str(err.value).endswith(repr(table))


def test_one_range_serves_every_band_and_a_wide_one_is_accepted():
    omap = _output_map([-F32_MAX, F32_MAX], 3)
    assert omap.wide.tolist() == [True] * 3
    assert omap.scale_wide.tolist() == [2 * F32_MAX] * 3


# --------------------------------------------------------------------------- decode_cells


def engine(n_bands, block=(1, 1)):
    cfg = dict(n_bands=n_bands, xy_hash_size=512, xy_base_resolution=4, xy_n_levels=3, xy_per_level_scale=1.5,
               xy_features_per_level=2, t_hash_size=256, t_base_resolution=2, t_n_levels=2, t_per_level_scale=2.0,
               t_features_per_level=2, decoder_hidden=8, n_hidden_layers=1, temporal_mode="latent",
               block_size=list(block), spatial_scale=1.0)
    eng = NativeTrainer(cfg, device="cpu", threads=1)
    arrays, _ = eng.export_weight_components()
    rng = np.random.default_rng(3)
    eng.load_weight_components([rng.standard_normal(a.size).astype(np.float32) * 0.5 for a in arrays])
    return eng


@pytest.mark.parametrize("physical", [False, True])
def test_decode_cells_maps_wide_columns_in_float64(physical):
    rng = np.random.default_rng(1)
    xy, t = rng.random((300, 2), dtype=np.float32), rng.random(7, dtype=np.float32)
    eng = engine(3, block=(2, 1))  # six outputs: two slots of three bands
    table = np.array([[-F32_MAX, F32_MAX], [-1.5, 40.25], [-2e38, 3e38]])
    dmin, scale, wide, sw, ow = (np.tile(a, 2) for a in band_mapping(table))
    raw = np.empty((t.size * xy.shape[0], 6), np.float32)
    decode_cells(eng, xy, t, raw, np.ones(6, np.float32), np.zeros(6, np.float32))
    want = mapped(raw.reshape(-1, 2, 3), table).reshape(raw.shape)
    kw = {}
    if physical:
        ps, po = np.tile([1e-30, 905.0000009536743, 0.5], 2), np.tile([3.0, -5.0, 1e37], 2)
        want = (want.astype(np.float64) * ps + po).astype(np.float32)
        kw = dict(physical_scale=ps, physical_offset=po)
    out = np.empty_like(raw)
    decode_cells(eng, xy, t, out, scale, dmin, wide_columns=wide, wide_scale=sw, wide_offset=ow, threads=3, **kw)
    same_bits(out, want)
    inside = (raw >= 0) & (raw <= 1) & wide  # outputs within the range of a wide band: finite values
    assert inside.sum() > 100 and np.isfinite(out[inside]).all()


@pytest.mark.parametrize("change, needle", [
    (dict(wide_scale=None), "wide_columns, wide_scale and wide_offset go together"),
    (dict(wide_columns=np.zeros(2, np.uint8)), "wide_columns must be a 1-D bool array"),
    (dict(wide_columns=np.zeros(3, bool)), "wide_columns must hold 2 values"),
    (dict(wide_offset=np.zeros(2, np.float32)), "wide_offset must be a 1-D float64 array"),
])
def test_bad_wide_columns_are_refused_and_out_is_left_alone(change, needle):
    eng = engine(2)
    xy, t = np.full((4, 2), 0.5, np.float32), np.zeros(3, np.float32)
    out = np.full((12, 2), 9.0, np.float32)
    kw = dict(wide_columns=np.array([True, False]), wide_scale=np.ones(2), wide_offset=np.zeros(2))
    kw.update(change)
    kw = {k: v for k, v in kw.items() if v is not None}
    with pytest.raises(ValueError, match=needle):
        decode_cells(eng, xy, t, out, np.ones(2, np.float32), np.zeros(2, np.float32), **kw)
    assert (out == 9.0).all()


# --------------------------------------------------------------------------- a file of the compressor


@pytest.fixture(scope="module")
def wide_file(shared_data, tmp_path_factory):
    """A model of the bcsd_1999 frames whose first band holds +-FLT_MAX at two pixels (its float32
    width overflows), saved; the compressor then holds the weights the file stores."""
    obj = quiet(comp.ZOLVCompressor, train_mode="native_cpu", global_start_date="1999-01-01",
                global_end_date="1999-12-31")
    quiet(obj.load_dataset_folder, str(shared_data / "bcsd_1999_tif"), expected_bands=2, scale_factor=1.0)
    valid = np.flatnonzero(~obj.nodata_mask_vol.reshape(-1))
    band0 = obj.volume.reshape(-1, 2)[:, 0]
    band0[valid[0]], band0[valid[1]] = F32_MAX, -F32_MAX
    nodata = obj.nodata_mask_vol.copy()
    quiet(obj.prepare_training_data_optimized)
    quiet(obj.build_zolv_model, **TINY_MODEL)
    quiet(obj.fit, epochs=1, batch_size=1024, early_stop=False)
    fn = tmp_path_factory.mktemp("wide") / "wide.zolv"
    quiet(obj.save_zolv, str(fn), quantization_bit=16, mask_mode="dynamic", save_residuals=False)
    ch = read_container(fn).chunk()
    obj.model.load_weight_components([a for _, a in decode_weights(ch.weights, ch.meta.quantization_info)])
    return obj, fn, ch, nodata


def test_a_band_wider_than_float32_decodes_to_the_replay_values(wide_file):
    obj, fn, ch, nodata = wide_file
    table = np.asarray(ch.meta.train_data_range, np.float64)
    assert table[0].tolist() == [-F32_MAX, F32_MAX]
    rebuilt = reconstruct(fn)
    T, H, W, C = rebuilt.shape
    valid = ~nodata.reshape(T, H, W)
    assert np.isfinite(rebuilt[valid]).all() and np.isnan(rebuilt[~valid]).all()

    # the engine's outputs at every pixel, mapped by NumPy
    meta = read_container(fn).meta
    ii, jj = np.meshgrid(np.arange(H, dtype=np.float32), np.arange(W, dtype=np.float32), indexing="ij")
    coords = np.empty((T, H, W, 3), np.float32)
    coords[..., 0] = (jj + np.float32(0.5)) / np.float32(W)
    coords[..., 1] = (ii + np.float32(0.5)) / np.float32(H)
    coords[..., 2] = time_coordinates(meta)[:, None, None]
    want = mapped(obj.model.forward(coords.reshape(-1, 3)).reshape(T, H, W, C), table)
    same_bits(rebuilt[valid], want[valid])

    # the residual replay: at threshold 0 it keeps target - prediction of every valid value
    index, values = quiet(obj.compute_residuals, threshold=0.0)
    assert index.size == valid.sum() * C
    targets = mapped(obj.cpu_values.reshape(T, H, W, C), table)
    with np.errstate(over="ignore"):
        same_bits(values, targets.reshape(-1)[index] - rebuilt.reshape(-1)[index])


@pytest.mark.parametrize("view", ["contiguous", "every other frame", "bands first in memory", "one axis"])
def test_the_value_mapping_after_the_track_is_the_float64_mapping_in_place(view):
    rng = np.random.default_rng(5)
    base = (rng.normal(size=(6, 4, 5, 3)) * 1e3).astype(np.float32)
    sc = rng.uniform(1e-3, 10, 3)
    off = rng.normal(size=3) * 100
    if view == "contiguous":
        values = base.copy()
    elif view == "every other frame":
        holder = np.zeros((12, 4, 5, 3), np.float32)
        values = holder[::2]
        values[...] = base
    elif view == "bands first in memory":
        values = np.moveaxis(np.ascontiguousarray(np.moveaxis(base, -1, 0)), 0, -1)
    else:
        base = base[0, 0, 0]
        values = base.copy()
    want = (base.astype(np.float64) * sc + off).astype(np.float32)
    map_to_physical(values, sc, off)
    np.testing.assert_array_equal(values.view(np.uint32), want.view(np.uint32))
    if view == "every other frame":
        assert not holder[1::2].any()  # the frames between are untouched


@pytest.mark.parametrize("values,scale,needle", [
    (np.zeros((2, 3), np.float64), np.ones(3), "float32 array"),
    (np.zeros((2, 3), np.float32), np.ones(2), "one number per entry of the values' last axis (3)"),
    (np.zeros((), np.float32), np.ones(1), "at least one axis"),
])
def test_the_value_mapping_refuses_what_it_cannot_map(values, scale, needle):
    with pytest.raises(ValueError, match=re.escape(needle)):
        map_to_physical(values, scale, np.zeros_like(scale))
    frozen = np.zeros((2, 3), np.float32)
    frozen.flags.writeable = False
    with pytest.raises(ValueError, match="writable"):
        map_to_physical(frozen, np.ones(3), np.zeros(3))
