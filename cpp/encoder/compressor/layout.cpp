// Training-data layout: the preparation entry, the in-memory normalisation of a
// loaded cube (in place, in row chunks), the block-row layout with its coordinate
// tables, the streaming preparation, the streamed pool transform and the mapping
// from block slots back to pixels.
#include "compressor.h"
#include "common/block_layout.h"
#include "layout_util.h"
#include "slot_map.h"
#include "support/block_size.h"
#include "training_util.h"

#include <algorithm>
#include <cmath>
#include <cstring>
#include <limits>
#include <vector>

namespace dz {
namespace {

constexpr const char* kModeError = "native training integration currently requires cords_norm_mode=3";

using lu::band_ranges;
using lu::ceil_div;
using lu::gather_blocks;

py::list int_list(std::initializer_list<long long> values) {
  py::list out;
  for (long long v : values) out.append(py::int_(v));
  return out;
}

void require_positive_block(long long bh, long long bw) {
  if (bh < 1 || bw < 1)
    value_error("block_size entries must be at least 1, got [" + std::to_string(bh) + ", " + std::to_string(bw) + "]");
}

// Refuses a block whose layout sizes do not fit 64-bit arithmetic: `frames` frames of
// H x W pixels with C bands, padded to whole blocks, as float32 rows of bh * bw * C
// values. (A layout that fits the arithmetic but not the memory fails at allocation.)
void require_layout_fits(long long frames, long long H, long long W, long long C, long long bh, long long bw) {
  long long Hp, Wp, slots, features, cells, rows, values, bytes;
  const bool wraps = __builtin_mul_overflow(ceil_div(H, bh), bh, &Hp) ||
                     __builtin_mul_overflow(ceil_div(W, bw), bw, &Wp) || __builtin_mul_overflow(bh, bw, &slots) ||
                     __builtin_mul_overflow(slots, C, &features) ||
                     __builtin_mul_overflow(ceil_div(H, bh), ceil_div(W, bw), &cells) ||
                     __builtin_mul_overflow(frames, cells, &rows) || __builtin_mul_overflow(rows, features, &values) ||
                     __builtin_mul_overflow(values, 4LL, &bytes);
  if (wraps)
    value_error("block_size [" + std::to_string(bh) + ", " + std::to_string(bw) + "] is too large for " +
                std::to_string(frames) + " frame(s) of " + std::to_string(H) + " x " + std::to_string(W) +
                " pixels with " + std::to_string(C) + " band(s): its training layout exceeds the 64-bit size range");
}

// int(entry) of a block size as a 64-bit count; an entry beyond that range is refused
// by name.
long long block_entry(const py::object& entry, const py::object& block_size) {
  try {
    return to_ll(entry);
  } catch (py::error_already_set& e) {
    if (!e.matches(PyExc_OverflowError)) throw;
    value_error("block_size " + to_repr(block_size) + " is too large: each entry must be below 2**63");
  }
}

// The model's block size from the config: (bh, bw).
std::pair<long long, long long> block_pair_from_config(const py::object& self) {
  const BlockDims block = config_block_size(self.attr("config"));
  const long long bh = block.height, bw = block.width;
  long long slots;
  if (__builtin_mul_overflow(bh, bw, &slots))
    value_error("config block_size [" + std::to_string(bh) + ", " + std::to_string(bw) +
                "] is too large: its block of pixels exceeds the 64-bit size range");
  return {bh, bw};
}

// Spatial table: row i * w + j holds [(j + 0.5) / w, (i + 0.5) / h] in float32.
py::array_t<float> spatial_table(long long h, long long w) {
  py::array_t<float> out({static_cast<py::ssize_t>(h * w), static_cast<py::ssize_t>(2)});
  float* p = out.mutable_data();
  {
    py::gil_scoped_release nogil;
    layout::cell_coordinates(h, w, 0, h, 0, w, p);
  }
  return out;
}

py::object time_table(const py::object& t_norms) {
  return dz::np().attr("asarray")(t_norms, py::arg("dtype") = dz::np().attr("float32"));
}

// Checks made before the cube is touched: one time value per frame, and for
// 1x1 blocks the grid size that readers take from meta_info.
py::object checked_time_values(const py::object& meta, long long T, long long H, long long W, bool unit_blocks) {
  if (!has_key(meta, "t_norms"))
    value_error("native data preparation requires meta_info['t_norms'] with one time value per frame");
  py::array tl = py::reinterpret_borrow<py::array>(time_table(meta["t_norms"]));
  if (tl.ndim() != 1 || tl.shape(0) != T)
    value_error("native data preparation requires one meta_info['t_norms'] value per frame: got shape " +
                format_text(tl.attr("shape")) + " for " + std::to_string(T) + " frames");
  if (unit_blocks) {
    const std::pair<const char*, long long> dims[] = {{"height", H}, {"width", W}};
    for (const auto& d : dims) {
      if (!has_key(meta, d.first))
        value_error(std::string("native data preparation requires meta_info['") + d.first + "'] for 1x1 blocks");
      py::object v = meta[d.first];
      if (!py_eq(v, py::int_(d.second)))
        value_error(std::string("native data preparation requires meta_info['") + d.first +
                    "'] == " + std::to_string(d.second) + " for 1x1 blocks, got " + to_repr(v));
    }
  }
  return std::move(tl);
}

// The loaded cube as pixel rows: T * H * W rows of C float32 bands (the volume itself
// when it already is C-contiguous float32), and the no-data flag of every row.
struct PixelRows {
  py::array values;  // (T * H * W, C)
  py::array nodata;  // bool, one per row, contiguous
  long long T = 0, H = 0, W = 0, C = 0;
  std::size_t rows = 0;
};

PixelRows pixel_rows(py::object volume, py::object mask) {
  PixelRows out;
  py::array cube = lu::as_c_f32(volume);
  volume = py::none();
  auto shape_items = lu::unpack(cube.attr("shape"), 4);
  out.T = to_ll(shape_items[0]), out.H = to_ll(shape_items[1]), out.W = to_ll(shape_items[2]),
  out.C = to_ll(shape_items[3]);
  out.rows = static_cast<std::size_t>(out.T * out.H * out.W);
  out.values = cube.attr("reshape")(out.T * out.H * out.W, out.C);

  py::object np = dz::np();
  py::array raw_nodata =
      np.attr("ravel")(np.attr("asarray")(mask)).attr("astype")(np.attr("bool_"), py::arg("copy") = false);
  mask = py::none();
  if (static_cast<std::size_t>(raw_nodata.size()) != out.rows)
    raise(PyExc_IndexError, "boolean index did not match indexed array along dimension 0; dimension is " +
                                std::to_string(out.rows) + " but corresponding boolean dimension is " +
                                std::to_string(raw_nodata.size()));
  out.nodata = py::reinterpret_borrow<py::array>(np.attr("ascontiguousarray")(raw_nodata));
  return out;
}

// Zeroes the no-data rows and sets each row's validity (every row with
// `force_zero`, else the rows with data); with `ranges` the band ranges are taken in
// the same walk.
void zero_nodata_rows(float* v, const bool* nodata, bool* valid, std::size_t rows, std::size_t C, bool force_zero,
                      std::vector<std::pair<double, double>>* ranges) {
  auto zero_row = [=](std::size_t r) {
    if (nodata[r]) std::memset(v + r * C, 0, C * sizeof(float));
    valid[r] = force_zero ? true : !nodata[r];
  };
  if (ranges) {
    *ranges = band_ranges(v, valid, rows, C, zero_row);
    return;
  }
  par::parallel_for(rows, std::size_t(1) << 20, [=](std::size_t b, std::size_t e) {
    for (std::size_t r = b; r < e; ++r) zero_row(r);
  });
}

// Scales every band of the valid rows to [0, 1] by its range and zeroes the invalid
// rows; the validity is copied to `pixel` in the same walk.
void normalise_rows(float* v, const bool* valid, bool* pixel, std::size_t rows, std::size_t C,
                    const std::vector<std::pair<double, double>>& ranges) {
  std::vector<float> mn(C), den(C);
  // A band whose width overflows float32 (finite values near both ends of the float
  // range) is normalised in double precision, so that its rows stay within [0, 1]
  // instead of becoming inf / inf = NaN; the other bands keep float32 arithmetic.
  std::vector<double> mn_wide(C), den_wide(C);
  std::vector<char> wide(C, 0);
  bool any_wide = false;
  for (std::size_t c = 0; c < C; ++c) {
    mn[c] = static_cast<float>(ranges[c].first);
    den[c] = static_cast<float>(ranges[c].second - ranges[c].first + 1e-6);
    mn_wide[c] = ranges[c].first;
    den_wide[c] = ranges[c].second - ranges[c].first + 1e-6;
    wide[c] = !std::isfinite(den[c]) || !std::isfinite(ranges[c].second - ranges[c].first);
    any_wide = any_wide || wide[c];
  }
  const float* mn_f = mn.data();
  const float* den_f = den.data();
  const double* mn_d = mn_wide.data();
  const double* den_d = den_wide.data();
  const char* wide_c = wide.data();
  par::parallel_for(rows, std::size_t(1) << 20, [=](std::size_t b, std::size_t e) {
    for (std::size_t r = b; r < e; ++r) {
      float* row = v + r * C;
      pixel[r] = valid[r];
      if (!valid[r]) {
        std::memset(row, 0, C * sizeof(float));
        continue;
      }
      if (any_wide) {
        for (std::size_t c = 0; c < C; ++c) {
          if (wide_c[c]) {
            row[c] = static_cast<float>((static_cast<double>(row[c]) - mn_d[c]) / den_d[c]);
          } else {
            float x = row[c] - mn_f[c];
            row[c] = x / den_f[c];
          }
        }
        continue;
      }
      for (std::size_t c = 0; c < C; ++c) {
        float x = row[c] - mn_f[c];
        row[c] = x / den_f[c];
      }
    }
  });
}

// Narrowest band range the [0, 1] mapping takes: its 1e-6 added to the width leaves a
// narrower band at most about 0.1 % of [0, 1], which trains to a constant.
constexpr double kMinBandRange = 1e-9;

// Refuses a band whose values spread over less than kMinBandRange while that spread is
// more than float32 rounding at their magnitude (a band constant up to rounding trains
// as the constant it is).
void require_mappable_ranges(const std::vector<std::pair<double, double>>& ranges, const py::object& meta,
                             bool log) {
  for (std::size_t c = 0; c < ranges.size(); ++c) {
    const double lo = ranges[c].first, hi = ranges[c].second, width = hi - lo;
    const double rounding = 64.0 * std::max(std::fabs(lo), std::fabs(hi)) * std::numeric_limits<float>::epsilon();
    if (!(width > 0.0 && width < kMinBandRange && width > rounding)) continue;
    std::string name;
    py::object names = meta.attr("get")("band_names", py::none());
    if (!names.is_none() && static_cast<std::size_t>(py::len(names)) > c)
      name = " (" + to_str(names[py::int_(c)]) + ")";
    value_error("band " + std::to_string(c + 1) + name + " spans only " + format_text(width, ".3g") + " (" +
                format_text(lo, ".6g") + " to " + format_text(hi, ".6g") + (log ? ", after log1p" : "") +
                "): too narrow for the [0, 1] range mapping, whose 1e-6 would flatten it to a constant; give the "
                "values in larger units (scale_factor)");
  }
}

// Appends each band's [min, max] to `channel_ranges` and prints it.
void record_band_ranges(py::list& channel_ranges, const std::vector<std::pair<double, double>>& ranges) {
  for (std::size_t c = 0; c < ranges.size(); ++c) {
    py::list pair;
    pair.append(py::float_(ranges[c].first));
    pair.append(py::float_(ranges[c].second));
    channel_ranges.append(pair);
    py_print(py::str("    Band " + std::to_string(c) + ": Range [" + format_text(ranges[c].first, ".4f") + ", " +
                     format_text(ranges[c].second, ".4f") + "]"));
  }
}

// The training rows in their block layout: a grid of h x w cells per frame.
struct BlockRows {
  long long h = 0, w = 0;
  py::object values, mask;
};

// The normalised pixel rows laid out in blocks of bh x bw pixels (the rows themselves
// for 1x1 blocks); for larger blocks the grid and the padded shape go to meta_info.
BlockRows block_rows(py::object meta, const PixelRows& cube, py::array_t<bool> valid_mask, long long bh, long long bw) {
  const long long T = cube.T, H = cube.H, W = cube.W, C = cube.C;
  BlockRows out{H, W, cube.values, valid_mask};
  if (bh == 1 && bw == 1) return out;
  const long long Hp = ceil_div(H, bh) * bh, Wp = ceil_div(W, bw) * bw;
  out.h = Hp / bh;
  out.w = Wp / bw;
  const std::size_t S = static_cast<std::size_t>(bh * bw), Cs = static_cast<std::size_t>(C);
  const std::size_t out_rows = static_cast<std::size_t>(T) * static_cast<std::size_t>(out.h * out.w);
  py::array_t<float> blocks({static_cast<py::ssize_t>(out_rows), static_cast<py::ssize_t>(S * Cs)});
  py::array_t<bool> block_mask(static_cast<py::ssize_t>(out_rows));
  const float* v = static_cast<const float*>(cube.values.data());
  const bool* valid = valid_mask.data();
  float* dst = blocks.mutable_data();
  bool* dst_mask = block_mask.mutable_data();
  {
    py::gil_scoped_release nogil;
    gather_blocks(v, valid, T, H, W, Cs, bh, bw, dst, dst_mask);
  }
  out.values = blocks;
  out.mask = block_mask;
  meta["height"] = py::int_(out.h);
  meta["width"] = py::int_(out.w);
  meta["padded_shape"] = int_list({T, Hp, Wp, C});
  py_print(py::str(" -> Native block reshape: " + std::to_string(H) + "x" + std::to_string(W) + " -> " +
                   std::to_string(out.h) + "x" + std::to_string(out.w) + ", output=" + std::to_string(S * Cs)));
  return out;
}

// meta_info["pixel_norm_params"] of an h x w grid.
py::dict pixel_norm_params(long long h, long long w) {
  py::dict norm;
  norm["H"] = py::int_(h);
  norm["W"] = py::int_(w);
  return norm;
}

void prepare_in_memory(py::object self, const py::object& use_log, const py::object& force_zero_training, long long bh,
                       long long bw) {
  py::object volume = self.attr("volume");
  if (volume.is_none() || self.attr("nodata_mask_vol").is_none())
    runtime_error("native data preparation requires an in-memory volume and mask");
  py::object mask = self.attr("nodata_mask_vol");
  py_print(py::str("[Native] Preparing NumPy training data (Force Zero Training: " + format_text(force_zero_training) +
                   ")..."));
  PixelRows cube = pixel_rows(std::move(volume), std::move(mask));
  const long long T = cube.T, H = cube.H, W = cube.W, C = cube.C;
  const std::size_t rows = cube.rows, Cs = static_cast<std::size_t>(C);

  py::object meta = self.attr("meta_info");
  py::object time_lut = checked_time_values(meta, T, H, W, bh == 1 && bw == 1);
  require_positive_block(bh, bw);
  require_layout_fits(T, H, W, C, bh, bw);

  const bool force_zero = truth(force_zero_training);
  const bool log = truth(use_log);
  float* v = static_cast<float*>(cube.values.mutable_data());
  py::array_t<bool> valid_mask(static_cast<py::ssize_t>(rows));
  py::array_t<bool> pixel_mask(static_cast<py::ssize_t>(rows));
  bool* valid = valid_mask.mutable_data();
  bool* pixel = pixel_mask.mutable_data();
  // Zero the no-data pixels and set the validity: one walk; without log1p the band
  // ranges are taken in the same walk.
  std::vector<std::pair<double, double>> ranges;
  {
    py::gil_scoped_release nogil;
    zero_nodata_rows(v, static_cast<const bool*>(cube.nodata.data()), valid, rows, Cs, force_zero,
                     log ? nullptr : &ranges);
  }
  // a refused band range leaves the loaded cube and its mask in place (no-data rows zeroed)
  if (!log) require_mappable_ranges(ranges, meta, false);
  cube.nodata = py::array();
  self.attr("volume") = py::none();
  self.attr("nodata_mask_vol") = py::none();

  py::object np = dz::np();
  if (log) lu::ufunc_inplace_parallel(np.attr("log1p"), cube.values);
  meta["use_log"] = py::bool_(log);

  py::list channel_ranges;
  self.attr("channel_ranges") = channel_ranges;
  if (log) {
    py::gil_scoped_release nogil;
    ranges = band_ranges(v, valid, rows, Cs, [](std::size_t) {});
  }
  if (log) require_mappable_ranges(ranges, meta, true);
  {
    py::gil_scoped_release nogil;
    // Normalisation of every band, then zero for every invalid row.
    normalise_rows(v, valid, pixel, rows, Cs, ranges);
  }
  record_band_ranges(channel_ranges, ranges);
  meta["original_shape"] = int_list({T, H, W, C});
  self.attr("_native_pixel_mask") = pixel_mask;

  BlockRows blocks = block_rows(meta, cube, valid_mask, bh, bw);
  py::array_t<float> xyz = spatial_table(blocks.h, blocks.w);
  self.attr("xyz_cache") = xyz;
  self.attr("time_lut") = time_lut;
  self.attr("cpu_values") = blocks.values;
  self.attr("cpu_mask") = blocks.mask;
  meta["data_range"] = channel_ranges;
  meta["block_size"] = int_list({bh, bw});
  meta["pixel_norm_params"] = pixel_norm_params(blocks.h, blocks.w);
  py_print(py::str(" -> Native spatial cache created: Shape " + format_text(xyz.attr("shape"))));
  py_print("Ready for Native Training.");
}

void prepare_streaming(py::object self, const py::object& source, const py::object& use_log, long long bh_in,
                       long long bw_in) {
  py::object valid_range = source.attr("valid_range");
  if (valid_range.is_none()) value_error("native streaming requires input_valid_range");
  const long long H = to_ll(source.attr("height"));
  const long long W = to_ll(source.attr("width"));
  const long long T = to_ll(source.attr("n_timesteps"));
  const long long C = to_ll(source.attr("n_bands"));
  const long long bh = bh_in, bw = bw_in;
  require_positive_block(bh, bw);
  // Only a pool of frames is ever held: one frame's rows must fit.
  require_layout_fits(1, H, W, C, bh, bw);
  const long long Hp = ceil_div(H, bh) * bh, Wp = ceil_div(W, bw) * bw;
  const long long h = Hp / bh, w = Wp / bw;

  py::array_t<float> xyz = spatial_table(h, w);
  self.attr("xyz_cache") = xyz;
  py::object meta = self.attr("meta_info");
  self.attr("time_lut") = time_table(meta["t_norms"]);
  self.attr("cpu_values") = py::none();
  self.attr("cpu_mask") = py::none();
  // A streamed dataset has no pixel mask; one left by an earlier in-memory
  // preparation must not be applied to streamed rows.
  self.attr("_native_pixel_mask") = py::none();

  py::object np = dz::np();
  const bool log = truth(use_log);
  py::object physical = np.attr("asarray")(valid_range, py::arg("dtype") = np.attr("float32"));
  if (log) physical = np.attr("log1p")(physical);
  py::list channel_ranges;
  for (long long c = 0; c < C; ++c) {
    py::list pair;
    for (py::handle x : physical) pair.append(py::float_(to_double(x)));
    channel_ranges.append(pair);
  }
  self.attr("channel_ranges") = channel_ranges;
  meta["data_range"] = channel_ranges;
  meta["use_log"] = py::bool_(log);
  meta["block_size"] = int_list({bh, bw});
  meta["height"] = py::int_(h);
  meta["width"] = py::int_(w);
  meta["pixel_norm_params"] = pixel_norm_params(h, w);
  meta["original_shape"] = int_list({T, H, W, C});
  meta["padded_shape"] = int_list({T, Hp, Wp, C});
  py_print(py::str(" -> Native streaming spatial cache: Shape " + format_text(xyz.attr("shape"))));
  py_print("Ready for Native Streaming Training.");
}

// Slot-map work split: about this many slots per thread, on at most this many threads.
constexpr std::size_t kSlotMapTaskSlots = std::size_t(1) << 17;
constexpr int kSlotMapMaxThreads = 8;

bool is_plain_ndarray(py::handle h) {
  return Py_TYPE(h.ptr()) == reinterpret_cast<PyTypeObject*>(py::detail::npy_api::get().PyArray_Type_);
}

// np.asarray(np.ravel(value), dtype=T, order="C"); a one-dimensional contiguous
// array of that type (the common case) is used as it is, which is what both
// calls would return.
template <typename T>
py::array_t<T, py::array::c_style> flat_of(py::handle value) {
  if (is_plain_ndarray(value)) {
    auto a = py::reinterpret_borrow<py::array>(value);
    if (a.ndim() == 1 && (a.flags() & py::array::c_style) && a.dtype().is(py::dtype::of<T>()))
      return py::reinterpret_borrow<py::array_t<T, py::array::c_style>>(value);
  }
  return lu::as_c<T>(dz::np().attr("ravel")(value));
}

}  // namespace

O prepare_training_data_optimized(O self, O use_log, O norm_mode, O force_zero_training, O block_size) {
  self.attr("meta_info")["norm_mode"] = norm_mode;
  py::object bh = py_int(lu::item(block_size, 0));
  py::object bw = py_int(lu::item(block_size, 1));
  return self.attr("_prepare_training_data_native")(use_log, norm_mode, force_zero_training, py::make_tuple(bh, bw));
}

O prepare_training_data_native(O self, O use_log, O norm_mode, O force_zero_training, O block_size) {
  if (!py_eq(py_int(norm_mode), py::int_(3))) value_error(kModeError);
  auto block = lu::unpack(block_size, 2);
  py::object source = self.attr("streaming_source");
  if (!source.is_none()) {
    const long long bh = block_entry(block[0], block_size), bw = block_entry(block[1], block_size);
    prepare_streaming(self, source, use_log, bh, bw);
    return py::none();
  }
  // The block pair is converted after the cube checks, as the layout step does.
  py::object bh_o = py_int(block[0]), bw_o = py_int(block[1]);
  prepare_in_memory(self, use_log, force_zero_training, block_entry(bh_o, block_size), block_entry(bw_o, block_size));
  return py::none();
}

O transform_native_streaming_pool(O self, O pool) {
  py::array values = lu::as_c_f32(pool);
  pool = py::none();
  py::object source = self.attr("streaming_source");
  py::object np = dz::np();
  if (truth(self.attr("meta_info").attr("get")("use_log", false))) {
    auto vr = lu::unpack(source.attr("valid_range"), 2);
    const double vmin = to_double(vr[0]), vmax = to_double(vr[1]);
    const float scale = static_cast<float>(vmax - vmin + 1e-06);
    const float offset = static_cast<float>(vmin);
    // A valid range wider than float32 holds is scaled back in double precision.
    const bool wide = !std::isfinite(scale);
    const double scale_wide = vmax - vmin + 1e-06;
    float* p = static_cast<float*>(values.mutable_data());
    const std::size_t n = static_cast<std::size_t>(values.size());
    {
      py::gil_scoped_release nogil;
      par::parallel_for(n, std::size_t(1) << 20, [&](std::size_t b, std::size_t e) {
        if (wide) {
          for (std::size_t k = b; k < e; ++k) p[k] = static_cast<float>(static_cast<double>(p[k]) * scale_wide + vmin);
          return;
        }
        for (std::size_t k = b; k < e; ++k) {
          float x = p[k] * scale;
          p[k] = x + offset;
        }
      });
    }
    lu::ufunc_inplace_parallel(np.attr("log1p"), values);
    py::list pair;
    pair.append(py::float_(vmin));
    pair.append(py::float_(vmax));
    py::array_t<float> logs = np.attr("log1p")(np.attr("array")(pair, py::arg("dtype") = np.attr("float32")));
    const float log_min = logs.at(0), log_max = logs.at(1);
    const float diff = log_max - log_min;
    const float den = static_cast<float>(static_cast<double>(diff) + 1e-06);
    {
      py::gil_scoped_release nogil;
      par::parallel_for(n, std::size_t(1) << 20, [&](std::size_t b, std::size_t e) {
        for (std::size_t k = b; k < e; ++k) {
          float x = p[k] - log_min;
          p[k] = x / den;
        }
      });
    }
  }
  auto [bh, bw] = block_pair_from_config(self);
  if (bh == 1 && bw == 1) return std::move(values);
  auto dims = lu::unpack(values.attr("shape"), 4);
  const long long n = to_ll(dims[0]), H = to_ll(dims[1]), W = to_ll(dims[2]), C = to_ll(dims[3]);
  require_layout_fits(n, H, W, C, bh, bw);
  const long long h = ceil_div(H, bh), w = ceil_div(W, bw);
  const std::size_t S = static_cast<std::size_t>(bh * bw), Cs = static_cast<std::size_t>(C);
  py::array_t<float> out({static_cast<py::ssize_t>(n), static_cast<py::ssize_t>(h), static_cast<py::ssize_t>(w),
                          static_cast<py::ssize_t>(S * Cs)});
  float* dst0 = out.mutable_data();
  const float* src0 = static_cast<const float*>(values.data());
  {
    py::gil_scoped_release nogil;
    gather_blocks(src0, nullptr, n, H, W, Cs, bh, bw, dst0, nullptr);
  }
  return std::move(out);
}

O native_block_slot_info(O self, O frame_indices, O block_spatial_indices) {
  auto [bh, bw] = block_pair_from_config(self);
  const long long S = bh * bw;
  py::object meta = self.attr("meta_info");
  py::object shape = meta.attr("get")("original_shape");
  const long long H = to_ll(lu::item(shape, 1));
  const long long W = to_ll(lu::item(shape, 2));
  const long long w = to_ll(meta["width"]);
  if (w < 1) value_error("meta_info['width'] must be at least 1");

  auto fr = flat_of<int64_t>(frame_indices);
  auto cells = flat_of<int64_t>(block_spatial_indices);
  const std::size_t N = static_cast<std::size_t>(fr.size());
  if (static_cast<std::size_t>(cells.size()) != N)
    value_error("operands could not be broadcast together with shapes (" + std::to_string(cells.size()) + ",) (" +
                std::to_string(N) + ",)");
  py::object mask_obj = py::getattr(self, "_native_pixel_mask", py::none());
  py::array_t<bool, py::array::c_style> mask;
  slotmap::Geometry geo;
  geo.bh = bh;
  geo.bw = bw;
  geo.H = H;
  geo.W = W;
  geo.w = w;
  if (!mask_obj.is_none()) {
    mask = flat_of<bool>(mask_obj);
    geo.mask_len = static_cast<int64_t>(mask.size());
    geo.mask = mask.data();
  }
  py::array_t<bool> valid({static_cast<py::ssize_t>(N), static_cast<py::ssize_t>(S)});
  py::array_t<int64_t> pixels({static_cast<py::ssize_t>(N), static_cast<py::ssize_t>(S)});
  bool* vo = valid.mutable_data();
  int64_t* po = pixels.mutable_data();
  const int64_t* f = fr.data();
  const int64_t* c = cells.data();
  slotmap::LookupFault fault;
  {
    py::gil_scoped_release nogil;
    // Row ranges on several threads for large maps; each range stops at its first
    // faulty lookup, and the fault of the lowest row is the one reported.
    const std::size_t row_grain = std::max<std::size_t>(1, kSlotMapTaskSlots / static_cast<std::size_t>(S));
    const int workers = par::worker_count(N, row_grain, kSlotMapMaxThreads);
    std::vector<slotmap::LookupFault> faults(static_cast<std::size_t>(workers));
    par::run_ranges(N, workers, [&](std::size_t b, std::size_t e, int k) {
      faults[static_cast<std::size_t>(k)] = slotmap::fill_rows(geo, f, c, b, e, vo, po);
    });
    for (const auto& ft : faults)
      if (ft.found()) {
        fault = ft;
        break;
      }
  }
  if (fault.found()) raise(PyExc_IndexError, trainutil::index_error_text(fault.index, geo.mask_len));
  return py::make_tuple(valid, pixels);
}

}  // namespace dz
