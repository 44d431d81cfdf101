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

std::string shape_text(long long a, long long b) { return "(" + std::to_string(a) + "," + std::to_string(b) + ")"; }

// Coordinates of cells with one frame time: x, y from the cell table, t from the frame.
py::array_t<float> batch_coords(const ReplaySetup& rs, long long frame_index, const long long* cells, long long B) {
  const View2D xyz = trainutil::view2d(rs.spatial_coords);
  const View2D tv = trainutil::view2d(rs.time_values);
  if (xyz.cols < 2) value_error("spatial coordinates need two columns (x, y)");
  if (frame_index < 0 || frame_index >= tv.rows) raise(PyExc_IndexError, trainutil::index_error_text(frame_index, tv.rows));
  const float t = tv.at<float>(frame_index, 0);
  py::array_t<float> coords({B, 3LL});
  float* c = coords.mutable_data();
  DeferredError err;
  {
    py::gil_scoped_release nogil;
    for (long long k = 0; k < B; ++k) {
      const long long cell = cells[k];
      if (cell < 0 || cell >= xyz.rows) {
        err = {PyExc_IndexError, trainutil::index_error_text(cell, xyz.rows)};
        break;
      }
      c[k * 3 + 0] = xyz.at<float>(cell, 0);
      c[k * 3 + 1] = xyz.at<float>(cell, 1);
      c[k * 3 + 2] = t;
    }
  }
  err.raise_if_set();
  return coords;
}

// Maps predictions and targets back to physical units, forms target minus
// prediction for the valid slots and adds the batch's band sums to the totals.
// `targets` rows are given by `target_rows` (row k of the batch is row
// target_rows[k] of the view) or, when null, are rows 0..B-1 of the view.
void measure_batch(ReplaySetup& rs, py::handle self, long long frame_index, const std::vector<long long>& cells,
                   py::handle prediction_in, const View2D& targets, const long long* target_rows) {
  const long long B = static_cast<long long>(cells.size());
  const long long n_out = static_cast<long long>(rs.output_scale.size());
  py::array prediction = np().attr("asarray")(prediction_in, py::arg("dtype") = np().attr("float32"));
  if (prediction.ndim() != 2) value_error("forward must return a 2-D array of outputs");
  const View2D pred = trainutil::view2d(prediction);
  const long long F = pred.cols;
  // Broadcasting rules of the element-wise mapping.
  if (pred.rows != B || targets.cols != F || (n_out != F && n_out != 1)) {
    value_error("operands could not be broadcast together with shapes " + shape_text(pred.rows, F) + " " +
                shape_text(B, targets.cols) + " (" + std::to_string(n_out) + ",)");
  }
  if (F != rs.block_factor * rs.n_bands) {
    value_error("cannot reshape array of size " + std::to_string(B * F) + " into shape (" + std::to_string(B) + "," +
                std::to_string(rs.block_factor) + "," + std::to_string(rs.n_bands) + ")");
  }
  const float* scale = rs.output_scale.data();
  const float* dmin = rs.output_dmin.data();
  const bool broadcast_one = n_out == 1;

  // Physical units: first the predictions, then the targets (each v * scale + min).
  py::array_t<float> phys_pred, phys_targ;
  if (rs.use_log) {
    phys_pred = py::array_t<float>({B, F});
    phys_targ = py::array_t<float>({B, F});
    float* pp = phys_pred.mutable_data();
    float* pt = phys_targ.mutable_data();
    {
      py::gil_scoped_release nogil;
      for (long long k = 0; k < B; ++k) {
        const long long tr = target_rows ? target_rows[k] : k;
        for (long long o = 0; o < F; ++o) {
          const long long so = broadcast_one ? 0 : o;
          pp[k * F + o] = pred.at<float>(k, o) * scale[so] + dmin[so];
          pt[k * F + o] = targets.at<float>(tr, o) * scale[so] + dmin[so];
        }
      }
    }
    py::object expm1 = np().attr("expm1");
    expm1(phys_pred, py::arg("out") = phys_pred);
    expm1(phys_targ, py::arg("out") = phys_targ);
  }

  // Valid slots of the batch's cells.
  py::array_t<int64_t> frame_indices(B), spatial_indices(B);
  for (long long k = 0; k < B; ++k) {
    frame_indices.mutable_data()[k] = frame_index;
    spatial_indices.mutable_data()[k] = cells[static_cast<size_t>(k)];
  }
  py::object slot_info = self.attr("_native_block_slot_info")(frame_indices, spatial_indices);
  py::array slots = np().attr("ascontiguousarray")(slot_info[py::int_(0)], py::arg("dtype") = np().attr("bool_"));
  const long long bf = rs.block_factor, nb = rs.n_bands;
  if (slots.ndim() != 2 || slots.shape(0) != B || slots.shape(1) != bf) {
    raise(PyExc_IndexError, "boolean index did not match indexed array: slot map of shape " +
                                (slots.ndim() == 2 ? shape_text(slots.shape(0), slots.shape(1)) : std::string("?")) +
                                " for " + std::to_string(B) + " rows of " + std::to_string(bf) + " slots");
  }
  const bool* valid = static_cast<const bool*>(slots.data());

  std::vector<double> sse(static_cast<size_t>(nb), 0.0), sae(sse), mx(sse);
  long long K = 0;
  {
    const float* pp = rs.use_log ? phys_pred.data() : nullptr;
    const float* pt = rs.use_log ? phys_targ.data() : nullptr;
    py::gil_scoped_release nogil;
    for (long long k = 0; k < B; ++k) {
      const long long tr = target_rows ? target_rows[k] : k;
      for (long long s = 0; s < bf; ++s) {
        if (!valid[k * bf + s]) continue;
        ++K;
        for (long long b = 0; b < nb; ++b) {
          const long long o = s * nb + b;
          float d;
          if (pp) {
            d = pt[k * F + o] - pp[k * F + o];
          } else {
            const long long so = broadcast_one ? 0 : o;
            const float p = pred.at<float>(k, o) * scale[so] + dmin[so];
            const float t = targets.at<float>(tr, o) * scale[so] + dmin[so];
            d = t - p;
          }
          const double dd = static_cast<double>(d);
          const double a = std::fabs(dd);
          sse[b] += dd * dd;
          sae[b] += a;
          // the running maximum carries a NaN, as NumPy's maximum does
          if (a > mx[b] || std::isnan(a)) {
            if (!std::isnan(mx[b])) mx[b] = a;
          }
        }
      }
    }
  }
  // A batch with no valid slot adds nothing.
  if (K == 0) return;
  for (long long b = 0; b < nb; ++b) {
    rs.sse[b] += sse[b];
    rs.sae[b] += sae[b];
    if (std::isnan(rs.max_error[b]) || std::isnan(mx[b])) {
      rs.max_error[b] = std::numeric_limits<double>::quiet_NaN();
    } else if (mx[b] > rs.max_error[b]) {
      rs.max_error[b] = mx[b];
    }
  }
  rs.valid_total += K;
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
  py::object model = self.attr("model");
  py::object forward = model.attr("forward");
  const View2D mask = trainutil::view2d(rs.valid_mask);
  const bool* mask_data = reinterpret_cast<const bool*>(mask.data);
  const bool values_f32 = trainutil::is_dtype(rs.values, 'f', 4);
  const View2D values = trainutil::view2d(rs.values);

  for (long long frame_index : rs.frames) {
    const long long frame_start = frame_index * rs.spatial_size;
    std::vector<long long> frame_valid;
    {
      const long long lo = std::min(std::max<long long>(frame_start, 0), mask.rows);
      const long long hi = std::min(frame_start + rs.spatial_size, mask.rows);
      for (long long r = lo; r < hi; ++r)
        if (*reinterpret_cast<const bool*>(reinterpret_cast<const char*>(mask_data) + r * mask.s0))
          frame_valid.push_back(r - frame_start);
    }
    for (size_t start = 0; start < frame_valid.size(); start += static_cast<size_t>(rs.batch_size)) {
      const size_t stop = std::min(frame_valid.size(), start + static_cast<size_t>(rs.batch_size));
      std::vector<long long> cells(frame_valid.begin() + static_cast<long>(start),
                                   frame_valid.begin() + static_cast<long>(stop));
      const long long B = static_cast<long long>(cells.size());
      std::vector<long long> rows(cells.size());
      for (long long k = 0; k < B; ++k) {
        rows[k] = frame_start + cells[k];
        if (rows[k] >= values.rows) raise(PyExc_IndexError, trainutil::index_error_text(rows[k], values.rows));
      }
      py::array_t<float> coords = batch_coords(rs, frame_index, cells.data(), B);
      py::object prediction = forward(coords);
      if (values_f32) {
        measure_batch(rs, self, frame_index, cells, prediction, values, rows.data());
      } else {
        py::array_t<int64_t> index(B);
        std::copy(rows.begin(), rows.end(), index.mutable_data());
        py::array picked = np().attr("ascontiguousarray")(rs.values.attr("__getitem__")(index),
                                                           py::arg("dtype") = np().attr("float32"));
        measure_batch(rs, self, frame_index, cells, prediction, trainutil::view2d(picked), nullptr);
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

  for (long long frame_index : rs.frames) {
    py::list which;
    which.append(frame_index);
    py::object raw = source.attr("read_timesteps")(which);
    py::object transformed = self.attr("_transform_native_streaming_pool")(raw);
    py::object regrouped = np().attr("reshape")(transformed, py::make_tuple(rs.spatial_size, F));
    py::array pool = np().attr("asarray")(regrouped, py::arg("dtype") = np().attr("float32"));
    const View2D rows = trainutil::view2d(pool);
    for (long long start = 0; start < rs.spatial_size; start += rs.batch_size) {
      const long long end = std::min(start + rs.batch_size, rs.spatial_size);
      std::vector<long long> cells(static_cast<size_t>(end - start));
      for (long long k = 0; k < end - start; ++k) cells[k] = start + k;
      py::array_t<float> coords = batch_coords(rs, frame_index, cells.data(), end - start);
      py::object prediction = forward(coords);
      View2D batch_rows = rows;
      batch_rows.data = rows.data + start * rows.s0;
      batch_rows.rows = end - start;
      measure_batch(rs, self, frame_index, cells, prediction, batch_rows, nullptr);
    }
  }
  return record_from_totals(rs, self, "streaming-sampled(", /*through_method=*/true);
}

}  // namespace dz
