// Quality metrics: replay of evenly spaced frames through the trained engine,
// errors per band in the units of the cube as loaded (RMSE, MAE, largest
// absolute error), for an in-memory or a streamed dataset, and the metrics
// record that the residual passes fill too.
//
// Per batch the coordinates are built, the engine's forward pass runs, and the
// mapping back to physical units, the differences and the per-band float64
// sums run in C++ with the GIL released. With a log1p layout NumPy's own expm1
// is applied in place, so that the values match NumPy bit for bit.
#include "compressor.h"
#include "training_util.h"

#include <cmath>
#include <limits>
#include <vector>

namespace dz {
namespace {

using trainutil::DeferredError;
using trainutil::View2D;
using trainutil::np;

constexpr long long kReplayBatchBound = 65536;

struct ReplaySetup {
  long long n_bands = 0;
  long long block_factor = 1;
  std::vector<float> output_dmin, output_scale;  // R x block_factor, slot-major then band
  py::array values, valid_mask;                  // in memory only
  py::array spatial_coords, time_values;
  long long frame_count = 0;
  long long spatial_size = 0;
  std::vector<long long> frames;
  long long batch_size = 0;
  std::vector<double> sse, sae, max_error;
  long long valid_total = 0;
  bool use_log = false;
};

// Evenly spaced frames from 0 to frame_count - 1 (both included), rounded half
// to even, without duplicates, ascending.
std::vector<long long> choose_frames(py::handle n_frames, long long frame_count) {
  long long count = std::min(to_ll(n_frames), frame_count);
  py::object positions = np().attr("linspace")(0, frame_count - 1, count);
  py::object rounded = np().attr("rint")(positions).attr("astype")(np().attr("int64"));
  py::object unique = np().attr("unique")(rounded);
  return unique.attr("tolist")().cast<std::vector<long long>>();
}

long long replay_batch_bound(py::handle batch_size) {
  long long b = std::min(to_ll(batch_size), kReplayBatchBound);
  if (b < 1) value_error("batch_size must be positive");
  return b;
}

void tile_outputs(ReplaySetup& rs, const std::vector<float>& dmin, const std::vector<float>& scale) {
  rs.output_dmin.clear();
  rs.output_scale.clear();
  for (long long s = 0; s < rs.block_factor; ++s) {
    rs.output_dmin.insert(rs.output_dmin.end(), dmin.begin(), dmin.end());
    rs.output_scale.insert(rs.output_scale.end(), scale.begin(), scale.end());
  }
}

void zero_totals(ReplaySetup& rs) {
  rs.sse.assign(static_cast<size_t>(std::max<long long>(rs.n_bands, 0)), 0.0);
  rs.sae = rs.sse;
  rs.max_error = rs.sse;
  rs.valid_total = 0;
}

bool meta_use_log(py::handle self) { return truth(self.attr("meta_info").attr("get")("use_log", false)); }

long long meta_spatial_size(py::handle self) {
  py::object meta = self.attr("meta_info");
  return to_ll(meta["height"]) * to_ll(meta["width"]);
}

ReplaySetup setup_in_memory(py::handle self, py::handle n_frames, py::handle batch_size) {
  ReplaySetup rs;
  py::object meta = self.attr("meta_info");
  rs.n_bands = to_ll(meta["n_bands"]);
  py::object data_range = meta["data_range"];
  std::vector<float> dmin, dmax;
  bool per_band = false;
  if (PyObject_Length(data_range.ptr()) > 0) {
    py::object first = data_range[py::int_(0)];
    per_band = PyList_Check(first.ptr()) || PyTuple_Check(first.ptr());
  } else if (PyErr_Occurred()) {
    throw py::error_already_set();
  }
  if (per_band) {
    for (py::handle pair : data_range) {
      dmin.push_back(static_cast<float>(to_double(pair[py::int_(0)])));
      dmax.push_back(static_cast<float>(to_double(pair[py::int_(1)])));
    }
  } else {
    const float lo = static_cast<float>(to_double(data_range[py::int_(0)]));
    const float hi = static_cast<float>(to_double(data_range[py::int_(1)]));
    dmin.assign(static_cast<size_t>(std::max<long long>(rs.n_bands, 0)), lo);
    dmax.assign(dmin.size(), hi);
  }
  trainutil::BlockSize block = trainutil::model_block_size(self, /*require_config=*/true);
  rs.block_factor = block.height * block.width;
  std::vector<float> scale(dmin.size());
  for (size_t i = 0; i < dmin.size(); ++i) scale[i] = dmax[i] - dmin[i];
  tile_outputs(rs, dmin, scale);

  py::object as_numpy_fn = G("_as_numpy");
  rs.values = as_numpy_fn(self.attr("cpu_values"));
  rs.valid_mask = trainutil::as_dtype(as_numpy_fn(self.attr("cpu_mask")), "bool_");
  rs.spatial_coords = trainutil::as_dtype(as_numpy_fn(self.attr("xyz_cache")), "float32");
  rs.time_values = trainutil::as_dtype(as_numpy_fn(self.attr("time_lut")), "float32");
  rs.frame_count = static_cast<long long>(py::len(meta["timestamps"]));
  rs.spatial_size = meta_spatial_size(self);
  rs.frames = choose_frames(n_frames, rs.frame_count);
  rs.batch_size = replay_batch_bound(batch_size);
  zero_totals(rs);
  rs.use_log = meta_use_log(self);
  return rs;
}

ReplaySetup setup_streaming(py::handle self, py::handle n_frames, py::handle batch_size, py::object* source) {
  ReplaySetup rs;
  *source = self.attr("streaming_source");
  rs.n_bands = to_ll(source->attr("n_bands"));
  trainutil::BlockSize block = trainutil::model_block_size(self, /*require_config=*/true);
  rs.block_factor = block.height * block.width;
  py::array ranges =
      np().attr("asarray")(self.attr("meta_info")["data_range"], py::arg("dtype") = np().attr("float32"));
  py::tuple col0_index = py::make_tuple(py::slice(py::none(), py::none(), py::none()), 0);
  py::tuple col1_index = py::make_tuple(py::slice(py::none(), py::none(), py::none()), 1);
  py::array col0 = np().attr("ascontiguousarray")(ranges.attr("__getitem__")(col0_index));
  py::array col1 = np().attr("ascontiguousarray")(ranges.attr("__getitem__")(col1_index));
  std::vector<float> dmin(static_cast<size_t>(col0.shape(0))), scale(dmin.size());
  for (size_t i = 0; i < dmin.size(); ++i) {
    dmin[i] = static_cast<const float*>(col0.data())[i];
    scale[i] = static_cast<const float*>(col1.data())[i] - dmin[i];
  }
  tile_outputs(rs, dmin, scale);
  rs.frame_count = to_ll(source->attr("n_timesteps"));
  rs.spatial_size = meta_spatial_size(self);
  rs.frames = choose_frames(n_frames, rs.frame_count);
  rs.batch_size = replay_batch_bound(batch_size);
  zero_totals(rs);
  rs.use_log = meta_use_log(self);
  rs.spatial_coords = np().attr("asarray")(self.attr("xyz_cache"), py::arg("dtype") = np().attr("float32"));
  rs.time_values = np().attr("asarray")(self.attr("time_lut"), py::arg("dtype") = np().attr("float32"));
  return rs;
}

// ---- one batch --------------------------------------------------------------------

// Rows of a batch handed to a pool of workers in fixed chunks, so that the
// per-batch sums do not depend on the number of threads.
constexpr long long kChunk = 16384;
constexpr int kReplayWorkers = 4;

long long chunks_of(long long n) { return (n + kChunk - 1) / kChunk; }

std::string shape_text(long long a, long long b) { return "(" + std::to_string(a) + "," + std::to_string(b) + ")"; }

// Target rows of one batch: row k is `base + rows[k] * stride` (or `base + k * stride`
// when `rows` is null), F contiguous float32 values each.
struct TargetRows {
  const float* base = nullptr;
  long long stride = 0;  // in floats
  const long long* rows = nullptr;
  const float* row(long long k) const { return base + (rows ? rows[k] : k) * stride; }
};

// What one batch sends to the engine and to the block-slot map. The buffers are
// made once per replay and reused by every batch (views of their first B rows),
// so that a replay does not fault in fresh pages for every batch.
struct BatchInput {
  py::array_t<float> coords;
  py::array_t<int64_t> frame_indices, spatial_indices;
};

struct BatchBuffers {
  long long capacity = 0;
  py::array_t<float> coords;
  py::array_t<int64_t> frame_indices, spatial_indices;

  BatchInput take(long long B) {
    if (B > capacity) {
      capacity = B;
      coords = py::array_t<float>({B, 3LL});
      frame_indices = py::array_t<int64_t>(B);
      spatial_indices = py::array_t<int64_t>(B);
    }
    if (B == capacity) return BatchInput{coords, frame_indices, spatial_indices};
    py::slice head(0, B, 1);
    return BatchInput{py::array_t<float>(py::object(coords[head])),
                      py::array_t<int64_t>(py::object(frame_indices[head])),
                      py::array_t<int64_t>(py::object(spatial_indices[head]))};
  }
};

// Coordinates of cells with one frame time (x, y from the cell table, t from the
// frame) and the frame and cell index arrays of the slot map. With
// `check_rows` the layout rows frame_start + cell are bounds-checked against
// `layout_rows`.
BatchInput prepare_batch(const ReplaySetup& rs, trainutil::WorkerPool& pool, BatchBuffers& buffers,
                         long long frame_index, const long long* cells, long long B, long long frame_start,
                         long long layout_rows, bool check_rows) {
  const View2D xyz = trainutil::view2d(rs.spatial_coords);
  const View2D tv = trainutil::view2d(rs.time_values);
  if (xyz.cols < 2) value_error("spatial coordinates need two columns (x, y)");
  if (frame_index < 0 || frame_index >= tv.rows) raise(PyExc_IndexError, trainutil::index_error_text(frame_index, tv.rows));
  const float t = tv.at<float>(frame_index, 0);
  BatchInput in = buffers.take(B);
  float* c = in.coords.mutable_data();
  int64_t* fi = in.frame_indices.mutable_data();
  int64_t* si = in.spatial_indices.mutable_data();
  std::vector<DeferredError> errors(static_cast<size_t>(chunks_of(B)));
  {
    py::gil_scoped_release nogil;
    pool.run(chunks_of(B), [&](long long chunk) {
      const long long lo = chunk * kChunk, hi = std::min(B, lo + kChunk);
      for (long long k = lo; k < hi; ++k) {
        const long long cell = cells[k];
        if (cell < 0 || cell >= xyz.rows) {
          errors[chunk] = {PyExc_IndexError, trainutil::index_error_text(cell, xyz.rows)};
          return;
        }
        if (check_rows && frame_start + cell >= layout_rows) {
          errors[chunk] = {PyExc_IndexError, trainutil::index_error_text(frame_start + cell, layout_rows)};
          return;
        }
        c[k * 3 + 0] = xyz.at<float>(cell, 0);
        c[k * 3 + 1] = xyz.at<float>(cell, 1);
        c[k * 3 + 2] = t;
        fi[k] = frame_index;
        si[k] = cell;
      }
    });
  }
  for (auto& e : errors) e.raise_if_set();
  return in;
}

// Per-band sums of one stretch of a batch over its valid slots. `pred` and the
// target rows are [B, F] float32; with `mapped` they already hold physical
// values, otherwise each side is mapped here as v * scale + min in float32.
struct BatchSums {
  std::vector<double> sse, sae, mx;
  long long K = 0;
};

void sum_rows(const ReplaySetup& rs, long long lo, long long hi, long long F, const float* scale, const float* dmin,
              const float* pred, const TargetRows& targ, bool mapped, const bool* valid, BatchSums& out) {
  const long long bf = rs.block_factor, nb = rs.n_bands;
  out.sse.assign(static_cast<size_t>(nb), 0.0);
  out.sae = out.sse;
  out.mx = out.sse;
  double* __restrict sse = out.sse.data();
  double* __restrict sae = out.sae.data();
  double* __restrict mx = out.mx.data();
  long long K = 0;
  for (long long k = lo; k < hi; ++k) {
    const float* pr = pred + k * F;
    const float* tr = targ.row(k);
    const bool* v = valid + k * bf;
    for (long long s = 0; s < bf; ++s) {
      if (!v[s]) continue;
      ++K;
      const long long o0 = s * nb;
      for (long long b = 0; b < nb; ++b) {
        const long long o = o0 + b;
        float d;
        if (mapped) {
          d = tr[o] - pr[o];
        } else {
          const float p = pr[o] * scale[o] + dmin[o];
          const float t = tr[o] * scale[o] + dmin[o];
          d = t - p;
        }
        const double dd = static_cast<double>(d);
        const double a = std::fabs(dd);
        sse[b] += dd * dd;
        sae[b] += a;
        mx[b] = a > mx[b] ? a : mx[b];
      }
    }
  }
  // A NaN difference makes the band's sum of squares NaN (squares never cancel);
  // the running maximum then carries it too, as NumPy's maximum does.
  for (long long b = 0; b < nb; ++b)
    if (std::isnan(sse[b])) mx[b] = std::numeric_limits<double>::quiet_NaN();
  out.K = K;
}

void fold_max(double& total, double v) {
  if (std::isnan(total) || std::isnan(v)) {
    total = std::numeric_limits<double>::quiet_NaN();
  } else if (v > total) {
    total = v;
  }
}

// Measures one batch: maps predictions and targets back to physical units,
// forms target minus prediction for the valid slots and adds the batch's band
// sums to the totals. A batch without a valid slot adds nothing.
void measure_batch(ReplaySetup& rs, py::handle self, trainutil::WorkerPool& pool, const BatchInput& in, long long B,
                   py::handle prediction_in, const TargetRows& targets, long long target_cols) {
  const long long n_out = static_cast<long long>(rs.output_scale.size());
  py::array prediction = np().attr("ascontiguousarray")(prediction_in, py::arg("dtype") = np().attr("float32"));
  if (prediction.ndim() != 2) value_error("forward must return a 2-D array of outputs");
  const long long rows = prediction.shape(0), F = prediction.shape(1);
  // Broadcasting rules of the element-wise mapping.
  if (rows != B || target_cols != F || (n_out != F && n_out != 1)) {
    value_error("operands could not be broadcast together with shapes " + shape_text(rows, F) + " " +
                shape_text(B, target_cols) + " (" + std::to_string(n_out) + ",)");
  }
  if (F != rs.block_factor * rs.n_bands) {
    value_error("cannot reshape array of size " + std::to_string(B * F) + " into shape (" + std::to_string(B) + "," +
                std::to_string(rs.block_factor) + "," + std::to_string(rs.n_bands) + ")");
  }
  const float* pred = static_cast<const float*>(prediction.data());
  std::vector<float> scale(static_cast<size_t>(F)), dmin(static_cast<size_t>(F));
  for (long long o = 0; o < F; ++o) {
    scale[o] = rs.output_scale[n_out == 1 ? 0 : o];
    dmin[o] = rs.output_dmin[n_out == 1 ? 0 : o];
  }

  // With a log1p layout both sides are mapped here and NumPy's expm1 is applied
  // in place, predictions first.
  py::array_t<float> phys_pred, phys_targ;
  if (rs.use_log) {
    phys_pred = py::array_t<float>({B, F});
    phys_targ = py::array_t<float>({B, F});
    float* pp = phys_pred.mutable_data();
    float* pt = phys_targ.mutable_data();
    {
      py::gil_scoped_release nogil;
      pool.run(chunks_of(B), [&](long long chunk) {
        const long long lo = chunk * kChunk, hi = std::min(B, lo + kChunk);
        for (long long k = lo; k < hi; ++k) {
          const float* tr = targets.row(k);
          for (long long o = 0; o < F; ++o) {
            pp[k * F + o] = pred[k * F + o] * scale[o] + dmin[o];
            pt[k * F + o] = tr[o] * scale[o] + dmin[o];
          }
        }
      });
    }
    py::object expm1 = np().attr("expm1");
    expm1(phys_pred, py::arg("out") = phys_pred);
    expm1(phys_targ, py::arg("out") = phys_targ);
  }

  // Valid slots of the batch's cells.
  py::object slot_info = self.attr("_native_block_slot_info")(in.frame_indices, in.spatial_indices);
  py::array slots = np().attr("ascontiguousarray")(slot_info[py::int_(0)], py::arg("dtype") = np().attr("bool_"));
  const long long bf = rs.block_factor;
  if (slots.ndim() != 2 || slots.shape(0) != B || slots.shape(1) != bf) {
    raise(PyExc_IndexError, "boolean index did not match indexed array: slot map of shape " +
                                (slots.ndim() == 2 ? shape_text(slots.shape(0), slots.shape(1)) : std::string("?")) +
                                " for " + std::to_string(B) + " rows of " + std::to_string(bf) + " slots");
  }
  const bool* valid = static_cast<const bool*>(slots.data());
  std::vector<BatchSums> parts(static_cast<size_t>(chunks_of(B)));
  {
    py::gil_scoped_release nogil;
    const bool mapped = rs.use_log;
    const float* p = mapped ? phys_pred.data() : pred;
    const TargetRows t = mapped ? TargetRows{phys_targ.data(), F, nullptr} : targets;
    pool.run(chunks_of(B), [&](long long chunk) {
      const long long lo = chunk * kChunk, hi = std::min(B, lo + kChunk);
      sum_rows(rs, lo, hi, F, scale.data(), dmin.data(), p, t, mapped, valid, parts[chunk]);
    });
  }
  // The batch's own band sums and maxima, then the running totals.
  BatchSums batch;
  batch.sse.assign(static_cast<size_t>(rs.n_bands), 0.0);
  batch.sae = batch.sse;
  batch.mx = batch.sse;
  for (const BatchSums& part : parts) {
    for (long long b = 0; b < rs.n_bands; ++b) {
      batch.sse[b] += part.sse[b];
      batch.sae[b] += part.sae[b];
      fold_max(batch.mx[b], part.mx[b]);
    }
    batch.K += part.K;
  }
  if (batch.K == 0) return;
  for (long long b = 0; b < rs.n_bands; ++b) {
    rs.sse[b] += batch.sse[b];
    rs.sae[b] += batch.sae[b];
    fold_max(rs.max_error[b], batch.mx[b]);
  }
  rs.valid_total += batch.K;
}

// Cells c of one frame whose layout row frame_start + c is valid, ascending.
void frame_valid_cells(const View2D& mask, long long frame_start, long long spatial_size, trainutil::WorkerPool& pool,
                       std::vector<long long>& out) {
  const long long lo = std::min(std::max<long long>(frame_start, 0), mask.rows);
  const long long hi = std::min(std::max<long long>(frame_start + spatial_size, 0), mask.rows);
  const long long n = std::max<long long>(hi - lo, 0);
  const long long chunk = 1 << 16, n_chunks = (n + chunk - 1) / chunk;
  std::vector<long long> counts(static_cast<size_t>(n_chunks) + 1, 0);
  auto flag = [&](long long r) { return *reinterpret_cast<const bool*>(mask.data + r * mask.s0); };
  py::gil_scoped_release nogil;
  pool.run(n_chunks, [&](long long c) {
    long long k = 0;
    for (long long r = lo + c * chunk, e = std::min(hi, lo + (c + 1) * chunk); r < e; ++r) k += flag(r) ? 1 : 0;
    counts[c + 1] = k;
  });
  for (size_t c = 1; c < counts.size(); ++c) counts[c] += counts[c - 1];
  out.resize(static_cast<size_t>(counts.back()));
  pool.run(n_chunks, [&](long long c) {
    long long k = counts[c];
    for (long long r = lo + c * chunk, e = std::min(hi, lo + (c + 1) * chunk); r < e; ++r)
      if (flag(r)) out[k++] = r - frame_start;
  });
}

py::array_t<double> to_array(const std::vector<double>& v) {
  py::array_t<double> a(static_cast<py::ssize_t>(v.size()));
  std::copy(v.begin(), v.end(), a.mutable_data());
  return a;
}

py::object record_from_totals(const ReplaySetup& rs, py::handle self, const char* prefix, bool through_method) {
  const size_t n = rs.frames.size();
  std::string text = std::string(prefix) + std::to_string(n) + (n == 1 ? " frame" : " frames") + ")";
  py::array_t<double> sse = to_array(rs.sse), sae = to_array(rs.sae), mx = to_array(rs.max_error);
  if (through_method) {
    return self.attr("_finalize_numpy_metrics")(sse, sae, mx, rs.valid_total, text);
  }
  if (rs.valid_total == 0) return py::none();
  return finalize_numpy_metrics(py::reinterpret_borrow<py::object>(self), sse, sae, mx, py::int_(rs.valid_total),
                                py::str(text));
}

}  // namespace

O finalize_numpy_metrics(O self, O sse, O sae, O max_error, O count, O source) {
  py::int_ zero(0);
  int le = PyObject_RichCompareBool(count.ptr(), zero.ptr(), Py_LE);
  if (le < 0) throw py::error_already_set();
  if (le == 1) return py::none();
  py::dict record;
  record["unit"] = "physical";
  record["source"] = source;
  record["n_valid"] = py_int(count);
  py::list bands;
  const Py_ssize_t n = PyObject_Length(sse.ptr());
  if (n < 0) throw py::error_already_set();
  py::float_ half(0.5);
  for (Py_ssize_t b = 0; b < n; ++b) {
    py::int_ idx(b);
    py::object mean_sq = py::reinterpret_steal<py::object>(PyNumber_TrueDivide(py::object(sse[idx]).ptr(), count.ptr()));
    if (!mean_sq) throw py::error_already_set();
    py::object root = py::reinterpret_steal<py::object>(PyNumber_Power(mean_sq.ptr(), half.ptr(), Py_None));
    if (!root) throw py::error_already_set();
    py::object mae = py::reinterpret_steal<py::object>(PyNumber_TrueDivide(py::object(sae[idx]).ptr(), count.ptr()));
    if (!mae) throw py::error_already_set();
    py::dict band;
    band["rmse"] = py::float_(to_double(root));
    band["mae"] = py::float_(to_double(mae));
    band["max"] = py::float_(to_double(max_error[idx]));
    bands.append(band);
  }
  record["bands"] = bands;
  return record;
}

O compute_quality_metrics(O self, O n_frames, O batch_size) {
  if (self.attr("model").is_none()) return py::none();
  if (!self.attr("streaming_source").is_none())
    return self.attr("_compute_quality_metrics_native_streaming")(n_frames, batch_size);
  return self.attr("_compute_quality_metrics_native")(n_frames, batch_size);
}

O compute_quality_metrics_native(O self, O n_frames, O batch_size) {
  ReplaySetup rs = setup_in_memory(self, n_frames, batch_size);
  py::object forward = self.attr("model").attr("forward");
  const View2D mask = trainutil::view2d(rs.valid_mask);
  // Targets are read in place from float32 rows of contiguous values; other
  // layouts are gathered (and converted) per batch.
  const View2D values = trainutil::view2d(rs.values);
  const long long fsz = static_cast<long long>(sizeof(float));
  const bool values_direct = trainutil::is_dtype(rs.values, 'f', 4) && (values.s1 == fsz || values.cols == 1) &&
                             values.s0 % fsz == 0;
  trainutil::WorkerPool pool(std::min(kReplayWorkers, trainutil::hardware_threads()));
  BatchBuffers buffers;
  std::vector<long long> frame_valid;

  for (long long frame_index : rs.frames) {
    const long long frame_start = frame_index * rs.spatial_size;
    frame_valid_cells(mask, frame_start, rs.spatial_size, pool, frame_valid);
    const long long n_valid = static_cast<long long>(frame_valid.size());
    for (long long start = 0; start < n_valid; start += rs.batch_size) {
      const long long B = std::min(n_valid - start, rs.batch_size);
      const long long* cells = frame_valid.data() + start;
      BatchInput in = prepare_batch(rs, pool, buffers, frame_index, cells, B, frame_start, values.rows, true);
      py::object prediction = forward(in.coords);
      if (values_direct) {
        // row k of the batch is layout row frame_start + cells[k]
        const long long stride = values.s0 / fsz;
        TargetRows t{reinterpret_cast<const float*>(values.data) + frame_start * stride, stride, cells};
        measure_batch(rs, self, pool, in, B, prediction, t, values.cols);
      } else {
        py::array_t<int64_t> index(B);
        int64_t* ix = index.mutable_data();
        for (long long k = 0; k < B; ++k) ix[k] = frame_start + cells[k];
        py::array picked = np().attr("ascontiguousarray")(rs.values.attr("__getitem__")(index),
                                                           py::arg("dtype") = np().attr("float32"));
        const long long cols = picked.ndim() == 2 ? picked.shape(1) : 1;
        TargetRows t{static_cast<const float*>(picked.data()), cols, nullptr};
        measure_batch(rs, self, pool, in, B, prediction, t, cols);
      }
    }
  }
  return record_from_totals(rs, self, "sampled(", /*through_method=*/false);
}

O compute_quality_metrics_native_streaming(O self, O n_frames, O batch_size) {
  py::object source;
  ReplaySetup rs = setup_streaming(self, n_frames, batch_size, &source);
  py::object forward = self.attr("model").attr("forward");
  const long long F = rs.block_factor * rs.n_bands;
  trainutil::WorkerPool pool(std::min(kReplayWorkers, trainutil::hardware_threads()));
  BatchBuffers buffers;
  std::vector<long long> cells;

  for (long long frame_index : rs.frames) {
    py::list which;
    which.append(frame_index);
    py::object raw = source.attr("read_timesteps")(which);
    py::object transformed = self.attr("_transform_native_streaming_pool")(raw);
    py::object regrouped = np().attr("reshape")(transformed, py::make_tuple(rs.spatial_size, F));
    py::array pool_rows = np().attr("ascontiguousarray")(regrouped, py::arg("dtype") = np().attr("float32"));
    const float* base = static_cast<const float*>(pool_rows.data());
    for (long long start = 0; start < rs.spatial_size; start += rs.batch_size) {
      const long long end = std::min(start + rs.batch_size, rs.spatial_size), B = end - start;
      cells.resize(static_cast<size_t>(B));
      for (long long k = 0; k < B; ++k) cells[k] = start + k;
      BatchInput in = prepare_batch(rs, pool, buffers, frame_index, cells.data(), B, 0, 0, false);
      py::object prediction = forward(in.coords);
      TargetRows t{base + start * F, F, nullptr};
      measure_batch(rs, self, pool, in, B, prediction, t, F);
    }
  }
  return record_from_totals(rs, self, "streaming-sampled(", /*through_method=*/true);
}

}  // namespace dz
