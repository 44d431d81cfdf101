// Model setup, batch policy, importance sampling: the model configuration
// record and engine creation, the relative-MSE loss weights, the batch-size
// rules, the importance sampler and the hierarchical draw over its CDFs.
#include "compressor.h"
#include "layout_util.h"
#include "training_util.h"

#include <cmath>
#include <cstring>
#include <limits>

namespace dz {
namespace {

constexpr const char* kModeError = "native training integration currently requires cords_norm_mode=3";
constexpr long long kCdfBlockSize = 1048576;

py::object decision(py::object size, py::object reason) { return py::make_tuple(size, reason); }

[[noreturn]] void index_error_bounds(long long index, long long size) {
  raise(PyExc_IndexError, trainutil::index_error_text(index, size));
}

// Python slice bounds [start:stop] on a sequence of length len (step 1).
std::pair<long long, long long> slice_bounds(long long start, long long stop, long long len) {
  auto norm = [len](long long v) {
    if (v < 0) v += len;
    return std::max(0LL, std::min(v, len));
  };
  long long lo = norm(start), hi = norm(stop);
  return {lo, std::max(lo, hi)};
}

// A 2-D array of numbers read in place: float32 or float64 with any strides.
// Plain data, so that a parallel loop's workers can take their own copy.
struct MatrixView {
  const char* base = nullptr;
  py::ssize_t s0 = 0, s1 = 0, rows = 0, cols = 0;
  bool f64 = false;
  double at(py::ssize_t r, py::ssize_t c) const {
    const char* p = base + r * s0 + c * s1;
    return f64 ? *reinterpret_cast<const double*>(p) : static_cast<double>(*reinterpret_cast<const float*>(p));
  }
  float at_f32(py::ssize_t r, py::ssize_t c) const {
    const char* p = base + r * s0 + c * s1;
    return f64 ? static_cast<float>(*reinterpret_cast<const double*>(p)) : *reinterpret_cast<const float*>(p);
  }
};

// A MatrixView with the array it reads kept alive.
struct Matrix : MatrixView {
  py::array keep;
};

Matrix as_matrix(const py::object& values) {
  py::object np = dz::np();
  py::array a = py::reinterpret_borrow<py::array>(np.attr("asarray")(values));
  bool ok = a.dtype().is(py::dtype::of<float>()) || a.dtype().is(py::dtype::of<double>());
  if (!ok) a = py::reinterpret_borrow<py::array>(np.attr("asarray")(a, py::arg("dtype") = np.attr("float64")));
  if (a.ndim() != 2)
    value_error("expected a two-dimensional array of training rows, got shape " + format_text(a.attr("shape")));
  Matrix m;
  m.keep = a;
  m.base = static_cast<const char*>(a.data());
  m.s0 = a.strides(0);
  m.s1 = a.strides(1);
  m.rows = a.shape(0);
  m.cols = a.shape(1);
  m.f64 = a.dtype().is(py::dtype::of<double>());
  return m;
}

}  // namespace

// ---- small utilities ---------------------------------------------------------

O floor_multiple(O value, O multiple) {
  py::object v = py_int(value), m = py_int(multiple);
  py::int_ zero(0), one(1);
  if (py_compare(v, zero, Py_LE)) return one;
  if (py_compare(m, one, Py_LE)) return v;
  return py_max(py_mul(py_floor_div(v, m), m), py_min(v, m));
}

O format_mb(O byte_count) {
  py::object q = py_truediv(py_int(byte_count), py::int_(1048576));
  return py::str(format_text(q, ".0f") + " MB");
}

// ---- batch-size policy ---------------------------------------------------

O native_training_batch_size(O model, O requested_batch_size) {
  py::object request = py_int(requested_batch_size);
  py::int_ zero(0);
  if (py_compare(request, zero, Py_LE)) value_error("batch_size must be positive");

  py::object cap_text = env_value("DAZUZE_NATIVE_BATCH_CAP");
  if (!cap_text.is_none()) {
    py::object cap = py_int(cap_text);
    if (py_compare(cap, zero, Py_LE)) value_error("DAZUZE_NATIVE_BATCH_CAP must be positive");
    py::object size = py_min(request, cap);
    if (py_compare(size, request, Py_NE)) return decision(size, py::str("env cap=" + format_text(cap)));
    return decision(size, py::none());
  }

  py::object device = getattr_or_none(model, "device");
  if (!py_eq(device, py::str("wgpu"))) return decision(request, py::none());

  py::object limit = getattr_or_none(model, "storage_limit_bytes");
  limit = truth(limit) ? py_int(limit) : py::object(zero);
  if (py_compare(limit, zero, Py_LE)) {
    py::object size = py_min(request, py::int_(8192));
    if (py_compare(size, request, Py_NE)) return decision(size, py::str("fallback portable WGPU cap"));
    return decision(size, py::none());
  }

  py::object fraction = py_float_text(env_value("DAZUZE_NATIVE_BATCH_FRACTION", "0.75"));
  {
    double f = fraction.cast<double>();
    if (!(0.0 < f && f <= 1.0)) value_error("DAZUZE_NATIVE_BATCH_FRACTION must be in (0, 1]");
  }
  py::object scratch = getattr_or_none(model, "training_scratch_bytes_per_query");
  scratch = truth(scratch) ? py_int(scratch) : py::object(zero);
  if (py_compare(scratch, zero, Py_LE)) scratch = py::int_(2048 * 4);

  py::object estimate = py_int(py_floor_div(py_mul(limit, fraction), scratch));
  if (py_compare(estimate, py::int_(1), Py_LT)) estimate = py::int_(1);
  py::object perf = py_int(env_value("DAZUZE_NATIVE_BATCH_MAX", "192512"));
  if (py_compare(perf, zero, Py_LE)) value_error("DAZUZE_NATIVE_BATCH_MAX must be positive");

  py::object rounded = G("_floor_multiple")(estimate, 4096);
  py::object cap = py_min(rounded, perf);
  py::object size = py_min(request, cap);
  if (py_compare(size, request, Py_NE)) {
    std::string reason = "auto WGPU cap=" + format_text(cap) + " from storage limit " + to_str(G("_format_mb")(limit)) +
                         " at " + format_text(py_mul(fraction, py::int_(100)), ".0f") +
                         "%, performance max=" + format_text(perf);
    return decision(size, py_text(reason));
  }
  return decision(size, py::none());
}

O native_workload_batch_size(O batch_size, O sample_count, O epochs, O min_steps) {
  py::object flag = env_value("DAZUZE_NATIVE_WORKLOAD_CAP", "").attr("strip")().attr("lower")();
  std::string f = text_of(flag);
  if (!(f == "1" || f == "true" || f == "yes" || f == "on")) return decision(py_int(batch_size), py::none());
  py::object samples = py_int(sample_count), ep = py_int(epochs);
  py::int_ zero(0), one(1);
  if (py_compare(samples, zero, Py_LE) || py_compare(ep, zero, Py_LE) || py_compare(min_steps, zero, Py_LE))
    return decision(py_int(batch_size), py::none());
  py::object step_cap = py_floor_div(py_sub(py_add(py_mul(samples, ep), min_steps), one), min_steps);
  if (py_compare(step_cap, one, Py_LT)) step_cap = one;
  py::object cap = G("_floor_multiple")(step_cap, 1024);
  py::object batch = py_int(batch_size);
  py::object size = py_min(batch, py_int(cap));
  if (py_compare(size, batch, Py_NE)) {
    std::string reason = "workload cap=" + format_text(cap) + " for " + format_text(ep) + " epochs/" +
                         format_text(min_steps) + " min steps";
    return decision(size, py_text(reason));
  }
  return decision(batch, py::none());
}

// ---- relative-MSE loss weights ---------------------------------------------

namespace {

// How a training column maps back to physical units: physical = stored * scale + min,
// with column j taking the data range of band j % bands.
struct BandScales {
  std::vector<double> min, scale;
};

// The band data ranges for `columns` training columns: an (bands, 2) table, or one
// (min, max) pair for every band.
BandScales band_scales(const py::object& data_range, long long columns) {
  py::object np = dz::np();
  py::array ranges = np.attr("asarray")(data_range, py::arg("dtype") = np.attr("float64"));
  if (ranges.ndim() != 2 || ranges.shape(1) != 2) {
    double lo = to_double(lu::item(ranges, 0));
    double hi = to_double(lu::item(ranges, 1));
    py::array_t<double> pair({static_cast<py::ssize_t>(1), static_cast<py::ssize_t>(2)});
    pair.mutable_at(0, 0) = lo;
    pair.mutable_at(0, 1) = hi;
    ranges = pair;
  }
  auto table = lu::as_c<double>(ranges);
  const long long bands = static_cast<long long>(table.shape(0));
  if (bands == 0) raise(PyExc_ZeroDivisionError, "integer modulo by zero");
  if (((columns % bands) + bands) % bands != 0)
    value_error("MSE_RRMSE output dimension does not match band data ranges");
  const std::size_t cols = static_cast<std::size_t>(columns);
  BandScales out{std::vector<double>(cols), std::vector<double>(cols)};
  for (std::size_t j = 0; j < cols; ++j) {
    const double* row = table.data() + 2 * (j % static_cast<std::size_t>(bands));
    out.min[j] = row[0];
    out.scale[j] = row[1] - row[0];
  }
  return out;
}

// Per column: the sum of squares and the count of the finite physical values.
struct BandPower {
  std::vector<double> sum;
  std::vector<long long> count;
};

// The band power sums over the rows named by `positions` (negative positions count from
// the end), walked in chunks of positions, each split into parts summed in parallel; an
// out-of-range position is an IndexError (the first part's that has one).
BandPower band_power_sums(const Matrix& m, const py::object& positions, const BandScales& bands) {
  py::object np = dz::np();
  const std::size_t cols = bands.min.size();
  const long long count_all = static_cast<long long>(py::len(positions));
  BandPower total{std::vector<double>(cols, 0.0), std::vector<long long>(cols, 0)};
  constexpr long long kChunk = 1000000;
  constexpr std::size_t kPart = 65536;
  constexpr long long kNoFault = std::numeric_limits<long long>::min();
  for (long long start = 0; start < count_all; start += kChunk) {
    const long long end = std::min(count_all, start + kChunk);
    auto idx =
        lu::as_c<int64_t>(positions[py::slice(start, end, 1)].attr("astype")(np.attr("intp"), py::arg("copy") = false));
    const int64_t* ip = idx.data();
    const std::size_t len = static_cast<std::size_t>(idx.size());
    const std::size_t parts = (len + kPart - 1) / kPart;
    std::vector<double> sums(parts * cols, 0.0);
    std::vector<long long> cnts(parts * cols, 0);
    std::vector<long long> bad(parts, kNoFault);
    {
      py::gil_scoped_release nogil;
      const MatrixView view = m;
      const double* scale = bands.scale.data();
      const double* mins = bands.min.data();
      par::parallel_for(parts, 1, [=, &sums, &cnts, &bad](std::size_t pb, std::size_t pe) {
        for (std::size_t p = pb; p < pe; ++p) {
          double* s = &sums[p * cols];
          long long* c = &cnts[p * cols];
          for (std::size_t k = p * kPart; k < std::min(len, (p + 1) * kPart); ++k) {
            long long r = ip[k];
            if (r < 0) r += view.rows;
            if (r < 0 || r >= view.rows) {
              bad[p] = ip[k];
              break;
            }
            for (std::size_t j = 0; j < cols; ++j) {
              double phys = view.at(r, static_cast<py::ssize_t>(j)) * scale[j] + mins[j];
              if (!std::isfinite(phys)) continue;  // left out of the band power
              s[j] += phys * phys;
              ++c[j];
            }
          }
        }
      });
    }
    for (std::size_t p = 0; p < parts; ++p)
      if (bad[p] != kNoFault) index_error_bounds(bad[p], m.rows);
    for (std::size_t p = 0; p < parts; ++p)
      for (std::size_t j = 0; j < cols; ++j) {
        total.sum[j] += sums[p * cols + j];
        total.count[j] += cnts[p * cols + j];
      }
  }
  return total;
}

}  // namespace

O native_rrmse_loss_weights(O values, O valid_positions, O data_range, O use_log) {
  if (truth(use_log)) value_error("MSE_RRMSE is not supported together with use_log");
  py::object np = dz::np();
  const long long F = to_ll(lu::item(values.attr("shape"), 1));
  const BandScales bands = band_scales(data_range, F);
  Matrix m = as_matrix(values);
  if (m.cols != F) value_error("values must have " + std::to_string(F) + " columns");
  const BandPower power = band_power_sums(m, np.attr("ravel")(np.attr("asarray")(valid_positions)), bands);

  // Each band's weight is its squared width over its mean power, relative to the mean of those.
  const std::size_t Fs = static_cast<std::size_t>(F);
  py::array_t<double> band_power(static_cast<py::ssize_t>(Fs));
  double* bp = band_power.mutable_data();
  std::vector<double> raw(Fs);
  double raw_sum = 0.0;
  for (std::size_t j = 0; j < Fs; ++j) {
    bp[j] = std::max(power.sum[j] / static_cast<double>(std::max<long long>(power.count[j], 1)), 0.0001);
    raw[j] = bands.scale[j] * bands.scale[j] / bp[j];
    raw_sum += raw[j];
  }
  double relative_scale = Fs ? raw_sum / static_cast<double>(Fs) : std::numeric_limits<double>::quiet_NaN();
  py::array_t<float> weights(static_cast<py::ssize_t>(Fs));
  float* w = weights.mutable_data();
  if (!std::isfinite(relative_scale) || relative_scale <= 0.0) {
    // No usable band magnitude (all widths zero, or non-finite ranges): plain MSE.
    relative_scale = 1.0;
    for (std::size_t j = 0; j < Fs; ++j) w[j] = 1.0f;
  } else {
    for (std::size_t j = 0; j < Fs; ++j) w[j] = static_cast<float>(raw[j] / relative_scale);
  }
  return py::make_tuple(weights, band_power, py::float_(relative_scale));
}

// ---- model configuration and engine creation ------------------------------

namespace {

// The settings as the configuration record holds them: the block size as the list
// [int(height), int(width)] (converted first), then the shape settings as their
// kinds' values, bool(x) and float(x) as the interpreter does them (float() hands a
// float back as it is); the encoding settings stay as the caller gave them.
ModelSettings converted_settings(const ModelSettings& given) {
  ModelSettings record = given;
  py::list block;
  block.append(py_int(lu::item(given.block_size, 0)));
  block.append(py_int(lu::item(given.block_size, 1)));
  auto fn = [](const char*, settings::Kind kind, py::object& value) {
    if (kind == settings::Kind::Bool) value = py::bool_(truth(value));
    if (kind == settings::Kind::Float) value = py_float(value);
  };
  DZ_MODEL_SHAPE_SETTINGS(DZ_SETTING_VISIT)
  record.block_size = block;
  return record;
}

// The engine's configuration record, in its key order: the type, the train mode and
// the band count, the encoding settings, the spatial dimensions, the shape settings.
// The code and 1-D temporal encoding settings are not part of it.
py::dict model_config(const py::object& self, const ModelSettings& record, const py::object& n_bands,
                      const py::object& spatial_dims) {
  py::dict config;
  config["type"] = "ZOLVNetwork";
  config["train_mode"] = self.attr("train_mode");
  config["n_bands"] = n_bands;
  auto fn = [&config](const char* name, settings::Kind, const py::object& value) { config[name] = value; };
  DZ_MODEL_NETWORK_SETTINGS(DZ_SETTING_VISIT)
  config["spatial_dims"] = spatial_dims;
  DZ_MODEL_SHAPE_SETTINGS(DZ_SETTING_VISIT)
  return config;
}

}  // namespace

O build_zolv_model(O self, const ModelSettings& given) {
  py_print(py::str("Building ZOLV Model (Quality: xy=" + format_text(given.xy_hash_size) +
                   ", t=" + format_text(given.t_hash_size) +
                   ", disable_temporal=" + format_text(given.disable_temporal) + ")..."));
  py::object meta = self.attr("meta_info");
  py::object n_bands = meta[py::str("n_bands")];
  py::object norm_mode = meta.attr("get")("norm_mode", 3);
  const bool two_d = py_eq(norm_mode, py::int_(2)) || py_eq(norm_mode, py::int_(3));
  py::int_ spatial_dims(two_d ? 2 : 3);
  py_print(py::str("Detected Spatial Dims: " + format_text(spatial_dims) +
                   " (based on norm_mode=" + format_text(norm_mode) + ")"));

  const ModelSettings settings = converted_settings(given);
  py::dict config = model_config(self, settings, n_bands, spatial_dims);
  if (!py_eq(self.attr("train_backend"), py::str("native"))) return py::none();
  if (!py_eq(norm_mode, py::int_(3))) value_error(kModeError);

  py::object NativeTrainer = import_from("dazuze.encoder.native_trainer", "NativeTrainer");

  self.attr("config") = config;
  self.attr("model") = NativeTrainer(config, py::arg("device") = self.attr("native_device"));
  py::object model = self.attr("model");
  model.attr("initialize_weights")(py::arg("seed") = kModelSeed);
  self.attr("native_fallback_reason") = model.attr("fallback_reason");
  std::string actual_mode = "native_" + format_text(model.attr("device"));
  std::string matrix_mode = truth(model.attr("cooperative_matrix_enabled")) ? ", cooperative matrix" : ", portable f32";
  py_print(py::str("Native trainer ready: " + actual_mode + " (" + format_text(model.attr("adapter_name")) +
                   matrix_mode + ")"));
  py::object reason = self.attr("native_fallback_reason");
  if (truth(reason)) py_print(py::str("Native WGPU unavailable; using CPU fallback: " + format_text(reason)));
  return model;
}

// ---- importance sampler ------------------------------------------------------

namespace {

// The sampler's inputs besides the positions, read and checked once: the training
// rows, the cell coordinates, the frame times, the grid size a position splits into
// (position = frame * spatial_size + cell) and the error exponent.
struct SamplerInputs {
  long long eval_batch = 0;  // positions per forward pass
  Matrix values;
  py::array_t<double, py::array::c_style> cell_coords;  // (cells, 2)
  py::array_t<double, py::array::c_style> frame_times;
  uint64_t spatial_size = 1;
  float alpha = 1.0f;
};

SamplerInputs read_sampler_inputs(const py::object& values, const py::object& spatial_coords,
                                  const py::object& time_values, const py::object& spatial_size,
                                  const py::object& batch_size, const py::object& alpha) {
  SamplerInputs in;
  {
    py::object b4 = py_mul(py_int(batch_size), py::int_(4));
    in.eval_batch = to_ll(py_max(py_min(b4, py::int_(65536)), py::int_(8192)));
  }
  in.values = as_matrix(values);
  in.cell_coords = lu::as_c<double>(spatial_coords);
  if (in.cell_coords.ndim() != 2 || in.cell_coords.shape(1) != 2)
    value_error("spatial_coords must have shape (cells, 2), got " + format_text(in.cell_coords.attr("shape")));
  in.frame_times = lu::as_c<double>(dz::np().attr("ravel")(time_values));
  const long long ss_signed = to_ll(spatial_size);
  if (ss_signed < 1) value_error("spatial_size must be positive");
  in.spatial_size = static_cast<uint64_t>(ss_signed);
  in.alpha = static_cast<float>(to_double(alpha));
  return in;
}

// The model coordinates (x, y, t) of n positions, an (n, 3) float32 table. A position
// whose cell, frame or row lies beyond its table is an IndexError (the lowest such row's).
py::array_t<float> gather_coordinates(const SamplerInputs& in, const uint64_t* sp, py::ssize_t n) {
  py::array_t<float> coords({n, static_cast<py::ssize_t>(3)});
  float* cp = coords.mutable_data();
  const double* ct = in.cell_coords.data();
  const long long n_cells = static_cast<long long>(in.cell_coords.shape(0));
  const double* tv = in.frame_times.data();
  const long long n_times = static_cast<long long>(in.frame_times.size());
  const long long n_rows = static_cast<long long>(in.values.rows);
  const uint64_t ss = in.spatial_size;
  struct Fault {
    py::ssize_t row = -1;
    long long index = 0, size = 0;
  };
  const int workers = par::worker_count(static_cast<std::size_t>(n), 16384);
  std::vector<Fault> faults(static_cast<std::size_t>(workers));
  {
    py::gil_scoped_release nogil;
    par::run_ranges(static_cast<std::size_t>(n), workers, [=, &faults](std::size_t b, std::size_t e, int w) {
      Fault& f = faults[static_cast<std::size_t>(w)];
      for (std::size_t k = b; k < e; ++k) {
        const uint64_t p = sp[k];
        const long long frame = static_cast<long long>(p / ss), cell = static_cast<long long>(p % ss);
        long long bad = 0, size = 0;
        bool hit = true;
        if (cell < 0 || cell >= n_cells) {
          bad = cell, size = n_cells;
        } else if (frame < 0 || frame >= n_times) {
          bad = frame, size = n_times;
        } else if (static_cast<long long>(p) < 0 || static_cast<long long>(p) >= n_rows) {
          bad = static_cast<long long>(p), size = n_rows;
        } else {
          hit = false;
        }
        if (hit) {
          f.row = static_cast<py::ssize_t>(k), f.index = bad, f.size = size;
          return;
        }
        cp[3 * k] = static_cast<float>(ct[2 * cell]);
        cp[3 * k + 1] = static_cast<float>(ct[2 * cell + 1]);
        cp[3 * k + 2] = static_cast<float>(tv[frame]);
      }
    });
  }
  for (const Fault& f : faults)
    if (f.row >= 0) index_error_bounds(f.index, f.size);
  return coords;
}

// A float32 prediction read against the (n, F) targets under NumPy broadcasting:
// byte strides per row and column (0 along a length-1 axis), the column count, and
// the target's column step (0 for a single target column).
struct PredictionView {
  const char* base = nullptr;
  py::ssize_t row_stride = 0, col_stride = 0, cols = 0, target_step = 1;
};

PredictionView broadcast_prediction(const py::array& pred, py::ssize_t n, py::ssize_t F) {
  py::ssize_t pn = 1, pf = 1, ps0 = 0, ps1 = 0;
  if (pred.ndim() == 2) {
    pn = pred.shape(0), pf = pred.shape(1), ps0 = pred.strides(0), ps1 = pred.strides(1);
  } else if (pred.ndim() == 1) {
    pf = pred.shape(0), ps1 = pred.strides(0);
  } else if (pred.ndim() != 0) {
    pn = -1;
  }
  const bool rows_ok = pn == n || pn == 1;
  const bool cols_ok = pf == F || pf == 1 || F == 1;
  if (!rows_ok || !cols_ok)
    value_error("operands could not be broadcast together with shapes " + format_text(pred.attr("shape")) + " (" +
                std::to_string(n) + "," + std::to_string(F) + ") ");
  PredictionView view;
  view.base = static_cast<const char*>(pred.data());
  view.row_stride = pn == 1 ? 0 : ps0;
  view.col_stride = pf == 1 ? 0 : ps1;
  // A length-1 axis takes the other's length, also when that is 0.
  view.cols = pf == 1 ? F : pf;
  view.target_step = F == 1 ? 0 : 1;
  return view;
}

// out[k] = mse_k ** alpha + 1e-8 for the n rows at `sp`, mse_k the mean squared
// difference of row k's prediction and its target row (a negative mean counts as 0).
void error_weights(const PredictionView& pred, const SamplerInputs& in, const uint64_t* sp, py::ssize_t n, float* out) {
  const MatrixView vals = in.values;
  const float alpha = in.alpha;
  const float eps = 1e-8f;
  const char* pb = pred.base;
  const py::ssize_t ps0 = pred.row_stride, ps1 = pred.col_stride, cols = pred.cols, ts1 = pred.target_step;
  py::gil_scoped_release nogil;
  const float denom = static_cast<float>(cols);
  // The scalars are copied into the loop body: it calls pow() on every row, so they are
  // read back on every row.
  par::parallel_for(static_cast<std::size_t>(n), 16384, [=](std::size_t kb, std::size_t ke) {
    for (py::ssize_t k = static_cast<py::ssize_t>(kb); k < static_cast<py::ssize_t>(ke); ++k) {
      const py::ssize_t r = static_cast<py::ssize_t>(sp[k]);
      float acc = 0.0f;
      for (py::ssize_t c = 0; c < cols; ++c) {
        const float pv = *reinterpret_cast<const float*>(pb + k * ps0 + c * ps1);
        const float d = pv - vals.at_f32(r, c * ts1);
        acc += d * d;
      }
      float mse = acc / denom;
      float m0 = (mse >= 0.0f || mse != mse) ? mse : 0.0f;
      float pw = std::pow(m0, alpha);
      out[k] = pw + eps;
    }
  });
}

// Turns the weights into block-wise running sums in place (each block of
// kCdfBlockSize weights starts again from its first one) and fills the block
// totals and their running sum. Weights with a NaN, an infinity or no positive
// value are all replaced by 1 first.
void build_block_cdf(float* wts, long long valid_count, double* block_totals, double* block_cdf,
                     long long block_count) {
  py::gil_scoped_release nogil;
  double mn = std::numeric_limits<double>::infinity(), mx = -std::numeric_limits<double>::infinity();
  bool nan = false;
  for (long long k = 0; k < valid_count; ++k) {
    const double x = wts[k];
    if (x != x) {
      nan = true;
      break;
    }
    if (x < mn) mn = x;
    if (x > mx) mx = x;
  }
  if (nan || !std::isfinite(mn) || !std::isfinite(mx) || mx <= 0.0) std::fill(wts, wts + valid_count, 1.0f);
  par::parallel_for(static_cast<std::size_t>(block_count), 1, [=](std::size_t b0, std::size_t b1) {
    for (std::size_t b = b0; b < b1; ++b) {
      const long long s = static_cast<long long>(b) * kCdfBlockSize;
      const long long e = std::min(valid_count, s + kCdfBlockSize);
      float run = 0.0f;
      for (long long k = s; k < e; ++k) {
        run = k == s ? wts[k] : run + wts[k];
        wts[k] = run;
      }
      block_totals[b] = static_cast<double>(wts[e - 1]);
    }
  });
  double acc = 0.0;
  for (long long b = 0; b < block_count; ++b) {
    acc = b == 0 ? block_totals[0] : acc + block_totals[b];
    block_cdf[b] = acc;
  }
}

// The sampler of weights (one per valid sample, turned into its running sums in place).
O block_sampler(float* wts, long long valid_count, O weights) {
  const long long block_count = (valid_count + kCdfBlockSize - 1) / kCdfBlockSize;
  py::array_t<double> block_totals(static_cast<py::ssize_t>(block_count));
  py::array_t<double> block_cdf(static_cast<py::ssize_t>(block_count));
  build_block_cdf(wts, valid_count, block_totals.mutable_data(), block_cdf.mutable_data(), block_count);
  return py::make_tuple(weights, block_cdf, block_totals, py::int_(kCdfBlockSize));
}

}  // namespace

O native_importance_sampler(O self, O values, O valid_positions, O spatial_coords, O time_values, O spatial_size,
                            O batch_size, O alpha, O sample_weights) {
  py::object np = dz::np();
  py::object positions = np.attr("ravel")(np.attr("asarray")(valid_positions));
  const long long valid_count = static_cast<long long>(py::len(positions));
  py::array_t<float> weights(static_cast<py::ssize_t>(valid_count));
  float* wts = weights.mutable_data();
  const SamplerInputs in = read_sampler_inputs(values, spatial_coords, time_values, spatial_size, batch_size, alpha);

  // The error weights, one forward pass per batch of positions.
  for (long long start = 0; start < valid_count; start += in.eval_batch) {
    const long long end = std::min(valid_count, start + in.eval_batch);
    const py::ssize_t n = static_cast<py::ssize_t>(end - start);
    auto sel = lu::as_c<uint64_t>(
        positions[py::slice(start, end, 1)].attr("astype")(np.attr("uint64"), py::arg("copy") = false));
    py::array_t<float> coords = gather_coordinates(in, sel.data(), n);
    py::object raw = self.attr("model").attr("forward")(coords);
    py::array pred = py::reinterpret_borrow<py::array>(
        np.attr("asarray")(raw).attr("astype")(np.attr("float32"), py::arg("copy") = false));
    raw = py::none();
    error_weights(broadcast_prediction(pred, n, in.values.cols), in, sel.data(), n, wts + start);
  }
  if (valid_count == 0) value_error("zero-size array to reduction operation minimum which has no identity");
  if (!sample_weights.is_none()) {
    // a fit with sample weights draws by error and weight together
    auto sw = lu::as_c<float>(sample_weights);
    if (static_cast<long long>(sw.size()) != valid_count)
      value_error("the sample weights hold " + std::to_string(sw.size()) + " numbers for " +
                  std::to_string(valid_count) + " valid samples");
    const float* w = sw.data();
    py::gil_scoped_release nogil;
    for (long long k = 0; k < valid_count; ++k) wts[k] *= w[k];
  }
  return block_sampler(wts, valid_count, weights);
}

O weighted_sampler(O sample_weights) {
  auto sw = lu::as_c<float>(sample_weights);
  const long long n = static_cast<long long>(sw.size());
  if (n == 0) value_error("a weighted draw needs at least one sample");
  py::array_t<float> weights(static_cast<py::ssize_t>(n));
  std::memcpy(weights.mutable_data(), sw.data(), static_cast<std::size_t>(n) * sizeof(float));
  return block_sampler(weights.mutable_data(), n, weights);
}

// ---- hierarchical draw and flattening ------------------------------------------

namespace {

// Ascending sort of float draws in NumPy's order. Draws without a sign bit
// (the usual case: uniform numbers times non-negative totals) are ordered like
// their bit patterns, NaN last, so they go through an LSD radix sort.
void sort_draws(float* d, std::size_t n) {
  bool any_sign = false;
  for (std::size_t k = 0; k < n && !any_sign; ++k) any_sign = std::signbit(d[k]);
  if (n < 512 || any_sign) {
    std::sort(d, d + n, [](float a, float b) { return lu::np_lt(a, b); });
    return;
  }
  std::vector<uint32_t> a(n), tmp(n);
  std::memcpy(a.data(), d, n * sizeof(float));
  const int shifts[3] = {0, 11, 22};
  for (int pass = 0; pass < 3; ++pass) {
    const int sh = shifts[pass];
    std::vector<std::size_t> count(2049, 0);
    for (std::size_t k = 0; k < n; ++k) ++count[((a[k] >> sh) & 2047u) + 1];
    for (std::size_t b = 1; b < count.size(); ++b) count[b] += count[b - 1];
    for (std::size_t k = 0; k < n; ++k) tmp[count[(a[k] >> sh) & 2047u]++] = a[k];
    a.swap(tmp);
  }
  std::memcpy(d, a.data(), n * sizeof(float));
}

template <typename T>
void draw_within_blocks(const T* local, long long local_len, const std::vector<long long>& blocks,
                        const std::vector<std::size_t>& offsets, std::vector<float>& draws, long long block_size,
                        long long valid_count, int64_t* order) {
  par::parallel_for(blocks.size(), 1, [&](std::size_t q0, std::size_t q1) {
    for (std::size_t q = q0; q < q1; ++q) {
      float* d = draws.data() + offsets[q];
      const std::size_t cnt = offsets[q + 1] - offsets[q];
      sort_draws(d, cnt);
      const long long bstart = blocks[q] * block_size;
      const long long bend = std::min(bstart + block_size, valid_count);
      auto [lo, hi] = slice_bounds(bstart, bend, local_len);
      const T* first = local + lo;
      const T* last = local + hi;
      const T* cur = first;
      auto lt = [](T a, T b) { return lu::np_lt<T>(a, b); };
      for (std::size_t k = 0; k < cnt; ++k) {
        const T key = static_cast<T>(d[k]);
        // The keys ascend, so the answer lies at or after the previous one: gallop
        // forward from there, then finish with a binary search (same result as a
        // lower bound over the whole slice, with far fewer cache misses).
        std::ptrdiff_t step = 1;
        const T* lo_it = cur;
        while (last - lo_it > step && lt(lo_it[step - 1], key)) {
          lo_it += step;
          step *= 2;
        }
        const T* hi_it = last - lo_it > step ? lo_it + step : last;
        cur = std::lower_bound(lo_it, hi_it, key, lt);
        order[offsets[q] + k] = static_cast<int64_t>(bstart + (cur - first));
      }
    }
  });
}

}  // namespace

O sample_hierarchical_cdf(O rng, O sampler, O sample_count, O valid_count) {
  auto items = lu::unpack(sampler, 4);
  py::object np = dz::np();
  py::array local = py::reinterpret_borrow<py::array>(np.attr("asarray")(items[0]));
  const bool local_f32 = local.dtype().is(py::dtype::of<float>());
  py::array local_c = local_f32 ? py::array(lu::as_c<float>(local)) : py::array(lu::as_c<double>(local));
  auto block_cdf = lu::as_c<double>(items[1]);
  auto block_totals = lu::as_c<double>(items[2]);
  const long long block_size = to_ll(items[3]);
  const long long vc = to_ll(valid_count);

  auto u1 = lu::as_c<double>(np.attr("ravel")(rng.attr("random")(sample_count)));
  const long long nb = static_cast<long long>(block_cdf.size());
  if (nb == 0) index_error_bounds(-1, 0);
  const double total = block_cdf.data()[nb - 1];
  const std::size_t n = static_cast<std::size_t>(u1.size());
  std::vector<long long> selected(n);
  {
    py::gil_scoped_release nogil;
    const double* bcdf = block_cdf.data();
    const double* u = u1.data();
    par::parallel_for(n, 1 << 16, [&](std::size_t b, std::size_t e) {
      for (std::size_t k = b; k < e; ++k) {
        const double x = u[k] * total;
        selected[k] = std::lower_bound(bcdf, bcdf + nb, x, [](double a, double v) { return lu::np_lt(a, v); }) - bcdf;
      }
    });
  }
  auto u2 = lu::as_c<double>(np.attr("ravel")(rng.attr("random")(sample_count)));
  if (static_cast<std::size_t>(u2.size()) != n) value_error("the second draw has another length than the first");
  const long long nt = static_cast<long long>(block_totals.size());
  py::array_t<int64_t> order(static_cast<py::ssize_t>(n));
  int64_t* out = order.mutable_data();
  long long bad = -1;
  {
    py::gil_scoped_release nogil;
    // Counting sort of the draws by block, ascending, keeping draw order within a block.
    long long max_block = -1;
    for (std::size_t k = 0; k < n; ++k) {
      if (selected[k] >= nt) {
        bad = selected[k];
        break;
      }
      max_block = std::max(max_block, selected[k]);
    }
    if (bad < 0 && n > 0) {
      std::vector<std::size_t> count(static_cast<std::size_t>(max_block + 1), 0);
      for (std::size_t k = 0; k < n; ++k) ++count[static_cast<std::size_t>(selected[k])];
      std::vector<long long> blocks;
      std::vector<std::size_t> offsets{0};
      std::vector<std::size_t> slot(count.size(), 0);
      for (std::size_t b = 0; b < count.size(); ++b) {
        if (!count[b]) continue;
        slot[b] = offsets.back();
        blocks.push_back(static_cast<long long>(b));
        offsets.push_back(offsets.back() + count[b]);
      }
      std::vector<float> draws(n);
      const double* u = u2.data();
      const double* totals = block_totals.data();
      for (std::size_t k = 0; k < n; ++k) {
        const std::size_t b = static_cast<std::size_t>(selected[k]);
        draws[slot[b]++] = static_cast<float>(u[k] * totals[b]);
      }
      if (local_f32)
        draw_within_blocks(static_cast<const float*>(local_c.data()), static_cast<long long>(local_c.size()), blocks,
                           offsets, draws, block_size, vc, out);
      else
        draw_within_blocks(static_cast<const double*>(local_c.data()), static_cast<long long>(local_c.size()), blocks,
                           offsets, draws, block_size, vc, out);
      const int64_t top = vc - 1;
      for (std::size_t k = 0; k < n; ++k)
        if (out[k] > top) out[k] = top;
    }
  }
  if (bad >= 0) index_error_bounds(bad, nt);
  return std::move(order);
}

O flatten_hierarchical_cdf(O sampler, O valid_count) {
  auto items = lu::unpack(sampler, 4);
  auto local = lu::as_c<float>(items[0]);
  auto block_cdf = lu::as_c<double>(items[1]);
  const long long block_size = to_ll(items[3]);
  const long long vc = to_ll(valid_count);
  const long long L = static_cast<long long>(local.size());
  auto [lo, hi] = slice_bounds(0, vc, L);
  const long long len = hi - lo;
  py::array_t<float> cdf(static_cast<py::ssize_t>(len));
  float* c = cdf.mutable_data();
  const float* src = local.data();
  const double* bc = block_cdf.data();
  const long long nb = static_cast<long long>(block_cdf.size());
  {
    py::gil_scoped_release nogil;
    std::memcpy(c, src + lo, static_cast<std::size_t>(len) * sizeof(float));
    for (long long b = 1; b < nb; ++b) {
      const long long start = b * block_size;
      const long long end = std::min(start + block_size, vc);
      auto [s, e] = slice_bounds(start, end, len);
      const float offset = static_cast<float>(bc[b - 1]);
      for (long long k = s; k < e; ++k) c[k] = c[k] + offset;
    }
  }
  return std::move(cdf);
}

}  // namespace dz
