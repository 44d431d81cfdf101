// Residual track: the public entry and the two full replays (in-memory rows and
// streamed frames) that find every value whose error reaches its band's
// threshold and keep the error statistics before and after correction.
#include <algorithm>
#include <cmath>
#include <cstring>
#include <exception>
#include <limits>
#include <thread>
#include <utility>
#include <vector>

#include "compressor.h"
#include "layout_util.h"
#include "residual_core.h"
#include "slot_map.h"
#include "support/block_size.h"

namespace dz {
namespace {

using namespace pybind11::literals;

constexpr long long kMaxReplayBatch = 65536;

using resid::Accumulator;

py::object numpy() { return G("np"); }

// Builtins' isinstance against a tuple of classes.
bool is_instance(const py::handle& obj, const py::handle& classes) {
  int r = PyObject_IsInstance(obj.ptr(), classes.ptr());
  if (r < 0) throw py::error_already_set();
  return r == 1;
}

// Per-band float32 thresholds. `always_vector` reads every threshold as a flat
// float32 vector (streaming replay); otherwise only lists, tuples and arrays are.
std::vector<float> band_thresholds(const py::object& threshold, long long C, bool always_vector) {
  py::object np = numpy();
  py::object seq_types = py::make_tuple(py::type::of(py::list()), py::type::of(py::tuple()), np.attr("ndarray"));
  std::vector<float> out;
  if (always_vector || is_instance(threshold, seq_types)) {
    py::array_t<float> v = np.attr("asarray")(threshold, "dtype"_a = np.attr("float32")).attr("reshape")(-1);
    v = np.attr("ascontiguousarray")(v);
    const float* p = v.data();
    size_t k = static_cast<size_t>(v.size());
    if (k == 1) {
      out.assign(static_cast<size_t>(std::max<long long>(C, 0)), p[0]);
      k = out.size();
    } else {
      out.assign(p, p + k);
    }
    if (static_cast<long long>(k) != C)
      value_error("residual threshold has " + std::to_string(k) + " values for " + std::to_string(C) + " bands");
    return out;
  }
  double v = to_double(threshold);
  out.assign(static_cast<size_t>(std::max<long long>(C, 0)), static_cast<float>(v));
  return out;
}

long long replay_batch(const py::object& batch_size) {
  long long b = int_within(batch_size, std::numeric_limits<long long>::min(), kMaxReplayBatch);
  if (b < 1) value_error("residual batch_size must be at least 1, got " + to_str(py_int(batch_size)));
  return b;
}

// A progress bar that is closed on every exit.
struct Bar {
  py::object bar;
  Bar(long long total, const char* desc) {
    bar = G("tqdm")("total"_a = total, "desc"_a = desc);
  }
  void update() { bar.attr("update")(1); }
  void close() {
    py::object b = bar;
    bar = py::none();
    if (b && !b.is_none()) b.attr("close")();
  }
  ~Bar() {
    if (bar && !bar.is_none()) {
      try {
        bar.attr("close")();
      } catch (...) {
      }
    }
  }
};

// Float32 C-contiguous view of any array-like (a copy only when needed).
py::array_t<float> as_f32(const py::object& a) {
  py::object np = numpy();
  return np.attr("ascontiguousarray")(a, "dtype"_a = np.attr("float32"));
}

// The engine's forward pass over [n, 3] coordinates, as [n, width] float32.
py::array_t<float> engine_forward(const py::object& self, const py::array_t<float>& coords, int64_t n,
                                  int64_t width) {
  py::object out = self.attr("model").attr("forward")(coords);
  py::array_t<float> pred = as_f32(out);
  if (pred.ndim() != 2 || pred.shape(0) != n || pred.shape(1) != width)
    value_error("engine forward returned an array of shape " + to_str(py::tuple(pred.attr("shape"))) +
                " for " + std::to_string(n) + " coordinate rows; expected (" + std::to_string(n) + ", " +
                std::to_string(width) + ")");
  return pred;
}

struct SlotMap {
  py::array_t<bool> valid;
  py::array_t<int64_t> pixels;
};

SlotMap slot_map(const py::object& self, const py::array_t<int64_t>& frames, const py::array_t<int64_t>& cells,
                 int64_t n, int S) {
  py::object np = numpy();
  py::object res = self.attr("_native_block_slot_info")(frames, cells);
  py::tuple pair(res);
  if (py::len(pair) != 2) value_error("_native_block_slot_info must return (valid_slots, pixel_indices)");
  SlotMap m;
  m.valid = np.attr("ascontiguousarray")(pair[0], "dtype"_a = np.attr("bool_"));
  m.pixels = np.attr("ascontiguousarray")(pair[1], "dtype"_a = np.attr("int64"));
  if (m.valid.size() != n * S || m.pixels.size() != n * S)
    value_error("block slot map does not hold " + std::to_string(n) + " x " + std::to_string(S) + " slots");
  return m;
}

// numpy.expm1 in place (bit parity with the array library's own ufunc).
void expm1_inplace(py::array_t<float>& a) {
  py::object np = numpy();
  np.attr("expm1")(a, "out"_a = a);
}

py::object vec_array(const std::vector<double>& v) {
  py::array_t<double> a(static_cast<py::ssize_t>(v.size()));
  if (!v.empty()) std::memcpy(a.mutable_data(), v.data(), v.size() * sizeof(double));
  return std::move(a);
}

// Hands a grown vector over to a NumPy array without copying it.
template <typename T>
py::array_t<T> take_vector(std::vector<T>&& v) {
  auto* owned = new std::vector<T>(std::move(v));
  py::capsule keep(owned, [](void* p) { delete static_cast<std::vector<T>*>(p); });
  return py::array_t<T>({static_cast<py::ssize_t>(owned->size())}, {static_cast<py::ssize_t>(sizeof(T))},
                        owned->data(), keep);
}

// Stores both metric records: the one before correction first.
void store_metrics(const py::object& self, const Accumulator& acc) {
  py::object finalize = self.attr("_finalize_numpy_metrics");
  py::object base = finalize(vec_array(acc.model_sse), vec_array(acc.model_sae), vec_array(acc.model_max),
                             acc.valid_total, "model");
  self.attr("_quality_metrics_base") = base;
  py::object res = finalize(vec_array(acc.resid_sse), vec_array(acc.resid_sae), vec_array(acc.resid_max),
                            acc.valid_total, "residual");
  self.attr("_quality_metrics_resid") = res;
}

// One batch ready for the outlier rule: both sides in physical units (expm1 done
// when the layout is in log space) and its slot map. The arrays stay referenced here
// until the batch has been measured.
struct MeasuredBatch {
  py::array_t<float> targ, pred;
  SlotMap sm;
  std::vector<uint8_t> pixel_ok;  // empty when every pixel holds data
  int64_t n = 0;
};

void finish_batch(const py::object& self, MeasuredBatch& b, bool use_log, const py::array_t<int64_t>& frames,
                  const py::array_t<int64_t>& cells, int S) {
  if (use_log) {
    expm1_inplace(b.targ);
    expm1_inplace(b.pred);
  }
  b.sm = slot_map(self, frames, cells, b.n, S);
}

// Measures batch k on a helper thread while the engine predicts batch k + 1. The
// batches are measured one at a time in their order, so the sums and the outlier
// track are exactly those of a plain loop, and an error of an earlier batch is
// raised before one of a later batch. With a bar, each measured batch counts one.
class MeasureBehind {
 public:
  MeasureBehind(Accumulator& acc, int S, Bar* bar = nullptr) : acc_(acc), S_(S), bar_(bar) {}
  ~MeasureBehind() {
    if (worker_.joinable()) worker_.join();  // never leaves the helper running on an error
  }
  MeasureBehind(const MeasureBehind&) = delete;
  MeasureBehind& operator=(const MeasureBehind&) = delete;

  // Fills the next batch with prepare(batch), which returns false when it holds nothing
  // to measure, and hands it over once the batch before it has been measured. Returns
  // whether there was a batch.
  template <typename Prepare>
  bool next(Prepare&& prepare) {
    MeasuredBatch b;
    bool has = false;
    try {
      has = prepare(b);
    } catch (...) {
      settle();  // an error of the earlier batch comes first
      throw;
    }
    settle();
    if (has) start(std::move(b));
    return has;
  }

  // Waits for the batch in flight, raises its error, counts it.
  void settle() {
    if (!in_flight_) return;
    in_flight_ = false;
    if (worker_.joinable()) {
      py::gil_scoped_release nogil;
      worker_.join();
    }
    if (error_) {
      std::exception_ptr e = std::move(error_);
      error_ = nullptr;
      std::rethrow_exception(e);
    }
    if (bar_) bar_->update();
  }

 private:
  static constexpr int64_t kMinBehind = 4096;  // slots; a smaller batch is measured at once

  // The batch is kept until the next one replaces it.
  void start(MeasuredBatch&& b) {
    held_ = std::move(b);
    in_flight_ = true;
    if (held_.n * S_ < kMinBehind)
      measure_held();  // a thread would cost more than it saves
    else
      try {
        worker_ = std::thread([this] { measure_held(); });
      } catch (const std::exception&) {
        measure_held();  // no thread to be had (process thread limit): measured here
      }
  }

  void measure_held() {
    try {
      const MeasuredBatch& h = held_;
      acc_.add_batch(h.targ.data(), h.pred.data(), reinterpret_cast<const uint8_t*>(h.sm.valid.data()),
                     h.sm.pixels.data(), h.n, S_, h.pixel_ok.empty() ? nullptr : h.pixel_ok.data());
    } catch (...) {
      error_ = std::current_exception();
    }
  }

  Accumulator& acc_;
  int S_;
  Bar* bar_;
  MeasuredBatch held_;
  bool in_flight_ = false;
  std::thread worker_;
  std::exception_ptr error_;
};

// The closing line (`head` K " values (" p `tail`), then both metric records; returns the track.
py::object finish_track(const py::object& self, Accumulator& acc, long long original_total_pixels, long long C,
                        const char* head, const char* tail) {
  const size_t K = acc.out_index.size();
  const double denom = static_cast<double>(std::max<long long>(original_total_pixels * C, 1));
  const double pct = 100.0 * static_cast<double>(K) / denom;
  py_print(head + std::to_string(K) + " values (" + lu::fmt_double(pct, ".4f") + tail);
  py::object index_array = take_vector(std::move(acc.out_index));
  py::object value_array = take_vector(std::move(acc.out_value));
  store_metrics(self, acc);
  return py::make_tuple(index_array, value_array);
}

// Per-band [min, max] of an in-memory layout: a list of pairs, or one global pair.
void memory_ranges(const py::object& data_range, long long C, std::vector<float>* dmin, std::vector<float>* dmax) {
  py::object np = numpy();
  py::object pair_types = py::make_tuple(py::type::of(py::list()), py::type::of(py::tuple()), np.attr("ndarray"));
  bool pairs = py::len(data_range) > 0 && is_instance(data_range[py::int_(0)], pair_types);
  dmin->clear();
  dmax->clear();
  if (pairs) {
    for (py::handle item : data_range) {
      dmin->push_back(static_cast<float>(to_double(item[py::int_(0)])));
      dmax->push_back(static_cast<float>(to_double(item[py::int_(1)])));
    }
  } else {
    float lo = static_cast<float>(to_double(data_range[py::int_(0)]));
    float hi = static_cast<float>(to_double(data_range[py::int_(1)]));
    dmin->assign(static_cast<size_t>(std::max<long long>(C, 0)), lo);
    dmax->assign(static_cast<size_t>(std::max<long long>(C, 0)), hi);
  }
}

// Column-wise scale and offset of a model output row: per band, repeated per
// slot. A band whose float32 width (max - min) overflows is mapped in double
// precision; every other band keeps the float32 mapping.
struct OutputMapping {
  std::vector<float> scale, offset;
  std::vector<double> scale_wide, offset_wide;
  std::vector<char> wide;
  bool any_wide = false;

  // Rows of `width` model values to physical units.
  void apply(const float* src, float* dst, int64_t rows, int64_t width) const {
    if (any_wide)
      resid::to_physical_wide(src, dst, rows, width, scale.data(), offset.data(), scale_wide.data(),
                              offset_wide.data(), wide.data());
    else
      resid::to_physical(src, dst, rows, width, scale.data(), offset.data());
  }
};

OutputMapping output_mapping(const std::vector<float>& dmin, const std::vector<float>& dmax, long long C, int S) {
  if (static_cast<long long>(dmin.size()) != C)
    value_error("data_range holds " + std::to_string(dmin.size()) + " band ranges for " + std::to_string(C) +
                " bands");
  OutputMapping m;
  for (int s = 0; s < S; ++s) {
    for (long long b = 0; b < C; ++b) {
      const float scale = dmax[b] - dmin[b];
      const double scale_wide = static_cast<double>(dmax[b]) - static_cast<double>(dmin[b]);
      const bool wide = !std::isfinite(scale) && std::isfinite(scale_wide);
      m.scale.push_back(scale);
      m.offset.push_back(dmin[b]);
      m.scale_wide.push_back(scale_wide);
      m.offset_wide.push_back(static_cast<double>(dmin[b]));
      m.wide.push_back(wide ? 1 : 0);
      m.any_wide = m.any_wide || wide;
    }
  }
  return m;
}

// Writes one coordinate row.
inline void put_coord(float* dst, const float* xyz, int64_t xyz_stride, int64_t cell, float t) {
  dst[0] = xyz[cell * xyz_stride];
  dst[1] = xyz[cell * xyz_stride + 1];
  dst[2] = t;
}

struct Coords2D {
  py::array_t<float> arr;
  const float* data = nullptr;
  int64_t rows = 0;
};

Coords2D spatial_table(const py::object& xyz) {
  Coords2D c;
  c.arr = as_f32(xyz);
  if (c.arr.ndim() != 2 || c.arr.shape(1) != 2)
    value_error("xyz_cache must be a [cells, 2] table of cell-centre coordinates");
  c.data = c.arr.data();
  c.rows = c.arr.shape(0);
  return c;
}

}  // namespace

O compute_residuals(O self, O threshold, O batch_size, O quantize) {
  if (self.attr("model").is_none()) runtime_error("Build and train the Native model before computing residuals.");
  if (!py_eq(quantize, py::str("int8")))
    py_print("Native residuals currently store int8 residual payloads; ignoring quantize=", quantize);
  if (!self.attr("streaming_source").is_none())
    return self.attr("_compute_residuals_native_streaming")(threshold, batch_size);
  return self.attr("_compute_residuals_native")(threshold, batch_size);
}

O compute_residuals_native(O self, O threshold, O batch_size) {
  py::object np = numpy();
  py::object meta = self.attr("meta_info");
  py::object as_numpy_fn = G("_as_numpy");

  // ---- set-up: every failure here comes before any output ----
  if (py::getattr(self, "cpu_values", py::none()).is_none() || py::getattr(self, "cpu_mask", py::none()).is_none())
    runtime_error("Prepare in-memory training data before computing residuals.");
  const long long C = to_ll(meta["n_bands"]);
  std::vector<float> dmin, dmax;
  memory_ranges(meta["data_range"], C, &dmin, &dmax);
  const BlockDims block = model_block_size(self, /*require_config=*/true);
  const int S = static_cast<int>(block.factor());
  std::vector<float> thresholds = band_thresholds(threshold, C, false);
  const OutputMapping out_map = output_mapping(dmin, dmax, C, S);
  const int64_t SC = static_cast<int64_t>(S) * C;

  py::object values_obj = as_numpy_fn(self.attr("cpu_values"));
  py::array_t<bool> valid_mask =
      np.attr("ascontiguousarray")(np.attr("asarray")(as_numpy_fn(self.attr("cpu_mask")), "dtype"_a = np.attr("bool_"))
                                       .attr("reshape")(-1));
  Coords2D xyz = spatial_table(as_numpy_fn(self.attr("xyz_cache")));
  py::array_t<float> time_values = as_f32(np.attr("asarray")(as_numpy_fn(self.attr("time_lut"))).attr("reshape")(-1));
  py::array_t<float> values = as_f32(values_obj);  // no copy for the prepared float32 rows
  if (values.ndim() != 2 || values.shape(1) != SC)
    value_error("cpu_values rows must hold " + std::to_string(SC) + " values (block slots x bands)");

  const long long frame_count = static_cast<long long>(py::len(meta["timestamps"]));
  const long long spatial_size = to_ll(meta["height"]) * to_ll(meta["width"]);
  const long long total_pixels = frame_count * spatial_size;
  py::object shape = meta["original_shape"];
  const long long original_total_pixels =
      to_ll(shape[py::int_(0)] * shape[py::int_(1)] * shape[py::int_(2)]);
  const long long batch = replay_batch(batch_size);
  const bool use_log = truth(meta.attr("get")("use_log", false));

  Accumulator acc(static_cast<int>(C), thresholds);
  acc.pixel_limit = original_total_pixels;

  // ---- scan ----
  py_print(" -> Total Pixels to scan: " + std::to_string(total_pixels));
  const long long n_batches = total_pixels > 0 ? (total_pixels + batch - 1) / batch : 0;
  Bar bar(n_batches, "Native Residual Stream");

  const uint8_t* mask = reinterpret_cast<const uint8_t*>(valid_mask.data());
  const int64_t mask_len = valid_mask.size();
  const float* vals = values.data();
  const int64_t value_rows = values.shape(0);
  const float* tl = time_values.data();
  const int64_t tl_len = time_values.size();
  std::vector<int64_t> rows;
  rows.reserve(static_cast<size_t>(batch));
  MeasureBehind measure(acc, S, &bar);

  for (long long start = 0; start < total_pixels; start += batch) {
    const bool measured = measure.next([&](MeasuredBatch& b) {
      if (PyErr_CheckSignals() != 0) throw py::error_already_set();
      const long long end = std::min(start + batch, total_pixels);
      int64_t n = 0;
      {
        py::gil_scoped_release nogil;
        const int64_t stop = std::min<int64_t>(end, mask_len);
        rows.resize(static_cast<size_t>(std::max<int64_t>(stop - start, 0)));
        int64_t* __restrict rw = rows.data();
        for (int64_t r = start; r < stop; ++r) {
          rw[n] = r;
          n += mask[r] ? 1 : 0;
        }
        rows.resize(static_cast<size_t>(n));
      }
      if (n == 0) return false;
      py::array_t<float> coords({static_cast<py::ssize_t>(n), static_cast<py::ssize_t>(3)});
      py::array_t<int64_t> frames(static_cast<py::ssize_t>(n)), cells(static_cast<py::ssize_t>(n));
      {
        py::gil_scoped_release nogil;
        float* c = coords.mutable_data();
        int64_t* fr = frames.mutable_data();
        int64_t* ce = cells.mutable_data();
        const slotmap::FloorDivider by_frame(spatial_size);  // rows are not negative here
        for (int64_t i = 0; i < n; ++i) {
          const int64_t r = rows[i];
          int64_t f, cell;
          by_frame.split(r, f, cell);
          if (cell >= xyz.rows)
            throw std::out_of_range("cell " + std::to_string(cell) + " is outside xyz_cache (" +
                                    std::to_string(xyz.rows) + " rows)");
          if (f >= tl_len)
            throw std::out_of_range("frame " + std::to_string(f) + " is outside time_lut (" +
                                    std::to_string(tl_len) + " entries)");
          fr[i] = f;
          ce[i] = cell;
          put_coord(c + 3 * i, xyz.data, 2, cell, tl[f]);
        }
      }
      py::array_t<float> raw_pred = engine_forward(self, coords, n, SC);
      b.n = n;
      b.pred = py::array_t<float>({static_cast<py::ssize_t>(n), static_cast<py::ssize_t>(SC)});
      b.targ = py::array_t<float>({static_cast<py::ssize_t>(n), static_cast<py::ssize_t>(SC)});
      {
        py::gil_scoped_release nogil;
        float* t = b.targ.mutable_data();
        for (int64_t i = 0; i < n; ++i) {
          const int64_t r = rows[i];
          if (r >= value_rows)
            throw std::out_of_range("row " + std::to_string(r) + " is outside cpu_values (" +
                                    std::to_string(value_rows) + " rows)");
          out_map.apply(vals + r * SC, t + i * SC, 1, SC);
        }
        out_map.apply(raw_pred.data(), b.pred.mutable_data(), n, SC);
      }
      finish_batch(self, b, use_log, frames, cells, S);
      return true;
    });
    if (!measured) bar.update();
  }
  measure.settle();
  bar.close();

  return finish_track(self, acc, original_total_pixels, C, " -> Outlier escape track: ", "% of values)");
}

O compute_residuals_native_streaming(O self, O threshold, O batch_size) {
  py::object np = numpy();
  py::object meta = self.attr("meta_info");
  py::object source = self.attr("streaming_source");

  // ---- set-up ----
  if (py::getattr(self, "xyz_cache", py::none()).is_none() || py::getattr(self, "time_lut", py::none()).is_none())
    runtime_error("Prepare streaming training data before computing residuals.");
  const long long C = to_ll(source.attr("n_bands"));
  const BlockDims block = model_block_size(self, /*require_config=*/true);
  const int S = static_cast<int>(block.factor());
  py::array_t<float> table = as_f32(meta["data_range"]);
  if (table.ndim() != 2 || table.shape(1) != 2)
    value_error("data_range must be a table of one [min, max] row per band");
  if (table.shape(0) != C)
    value_error("data_range holds " + std::to_string(table.shape(0)) + " band ranges for " + std::to_string(C) +
                " bands");
  std::vector<float> dmin, dmax;
  for (py::ssize_t b = 0; b < table.shape(0); ++b) {
    dmin.push_back(table.at(b, 0));
    dmax.push_back(table.at(b, 1));
  }
  const OutputMapping out_map = output_mapping(dmin, dmax, C, S);
  const int64_t SC = static_cast<int64_t>(S) * C;
  std::vector<float> thresholds = band_thresholds(threshold, C, true);

  const long long frame_count = to_ll(source.attr("n_timesteps"));
  const long long spatial_size = to_ll(meta["height"]) * to_ll(meta["width"]);
  py::object shape = meta["original_shape"];
  const long long original_total_pixels =
      to_ll(shape[py::int_(0)] * shape[py::int_(1)] * shape[py::int_(2)]);
  const long long batch = replay_batch(batch_size);
  py::object chunk_attr = py::getattr(self, "_streaming_chunk_size", py::int_(24));
  // max(1, int(...)); a chunk longer than the source reads the same frames as one of its length.
  const long long chunk_size = int_within(chunk_attr, 1, std::max<long long>(1, frame_count));

  Coords2D xyz = spatial_table(self.attr("xyz_cache"));
  py::array_t<float> time_values = as_f32(np.attr("asarray")(self.attr("time_lut")).attr("reshape")(-1));
  const bool use_log = truth(meta.attr("get")("use_log", false));
  if (spatial_size > xyz.rows)
    value_error("xyz_cache holds " + std::to_string(xyz.rows) + " cells for a grid of " +
                std::to_string(spatial_size));
  if (frame_count > static_cast<long long>(time_values.size()))
    value_error("time_lut holds " + std::to_string(time_values.size()) + " times for " +
                std::to_string(frame_count) + " frames");

  Accumulator acc(static_cast<int>(C), thresholds);
  acc.pixel_limit = original_total_pixels;

  // ---- pass ----
  const long long n_chunks = frame_count > 0 ? (frame_count + chunk_size - 1) / chunk_size : 0;
  Bar bar(n_chunks, "Native Streaming Residual");
  const float* tl = time_values.data();
  py::object transform = self.attr("_transform_native_streaming_pool");
  MeasureBehind measure(acc, S);

  for (long long frame_start = 0; frame_start < frame_count; frame_start += chunk_size) {
    const long long frame_end = std::min(frame_start + chunk_size, frame_count);
    const long long nf = frame_end - frame_start;
    py::object idx = np.attr("arange")(frame_start, frame_end, "dtype"_a = np.attr("int64"));
    py::object raw = source.attr("read_timesteps")(idx);
    py::array_t<float> pool = as_f32(transform(raw));
    if (pool.size() != nf * spatial_size * SC)
      value_error("a streamed chunk of " + std::to_string(nf) + " frames holds " + std::to_string(pool.size()) +
                  " values; expected " + std::to_string(nf * spatial_size * SC) + " (frames x cells x slots x bands)");
    const float* pool_data = pool.data();

    for (long long lf = 0; lf < nf; ++lf) {
      const long long frame_index = frame_start + lf;
      for (long long start = 0; start < spatial_size; start += batch) {
        measure.next([&](MeasuredBatch& mb) {
          if (PyErr_CheckSignals() != 0) throw py::error_already_set();
          const long long end = std::min(start + batch, spatial_size);
          const int64_t n = end - start;
          py::array_t<float> coords({static_cast<py::ssize_t>(n), static_cast<py::ssize_t>(3)});
          py::array_t<int64_t> frames(static_cast<py::ssize_t>(n)), cells(static_cast<py::ssize_t>(n));
          {
            py::gil_scoped_release nogil;
            float* c = coords.mutable_data();
            int64_t* fr = frames.mutable_data();
            int64_t* ce = cells.mutable_data();
            const float t = tl[frame_index];
            for (int64_t i = 0; i < n; ++i) {
              fr[i] = frame_index;
              ce[i] = start + i;
              put_coord(c + 3 * i, xyz.data, 2, start + i, t);
            }
          }
          py::array_t<float> raw_pred = engine_forward(self, coords, n, SC);
          mb.n = n;
          mb.pred = py::array_t<float>({static_cast<py::ssize_t>(n), static_cast<py::ssize_t>(SC)});
          mb.targ = py::array_t<float>({static_cast<py::ssize_t>(n), static_cast<py::ssize_t>(SC)});
          mb.pixel_ok.assign(static_cast<size_t>(n * S), 1);
          {
            py::gil_scoped_release nogil;
            const float* src = pool_data + (lf * spatial_size + start) * SC;
            // A pixel with any band that is not finite holds no data.
            uint8_t* ok = mb.pixel_ok.data();
            for (int64_t k = 0; k < n * S; ++k) {
              const float* v = src + k * C;
              for (long long b = 0; b < C; ++b)
                if (!std::isfinite(v[b])) {
                  ok[k] = 0;
                  break;
                }
            }
            out_map.apply(src, mb.targ.mutable_data(), n, SC);
            out_map.apply(raw_pred.data(), mb.pred.mutable_data(), n, SC);
          }
          finish_batch(self, mb, use_log, frames, cells, S);
          return true;
        });
      }
    }
    measure.settle();
    bar.update();
  }
  bar.close();

  return finish_track(self, acc, original_total_pixels, C, " -> Streaming outlier track: ", "%)");
}

}  // namespace dz
