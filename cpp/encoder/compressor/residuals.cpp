// Residual track: the public entry and the two full replays (in-memory rows and
// streamed frames) that find every value whose error reaches its band's
// threshold and keep the error statistics before and after correction.
#include <algorithm>
#include <cmath>
#include <cstring>
#include <exception>
#include <limits>
#include <utility>
#include <vector>

#include "compressor.h"
#include "dense_residual.h"
#include "layout_util.h"
#include "pools_source_lock.h"
#include "pools_stream_mask.h"
#include "residual_core.h"
#include "slot_map.h"
#include "support/band_ranges.h"
#include "support/mask_positions.h"
#include "support/measure_behind.h"
#include "support/replay_geometry.h"

namespace dz {
namespace {

using namespace pybind11::literals;

constexpr long long kMaxReplayBatch = 65536;

using resid::Accumulator;

// Builtins' isinstance against a tuple of classes.
bool is_instance(const py::handle& obj, const py::handle& classes) {
  int r = PyObject_IsInstance(obj.ptr(), classes.ptr());
  if (r < 0) throw py::error_already_set();
  return r == 1;
}

// Per-band float32 thresholds. `always_vector` reads every threshold as a flat
// float32 vector (streaming replay); otherwise only lists, tuples and arrays are.
std::vector<float> band_thresholds(const py::object& threshold, long long bands, bool always_vector) {
  py::object np = dz::np();
  py::object seq_types = py::make_tuple(py::type::of(py::list()), py::type::of(py::tuple()), np.attr("ndarray"));
  std::vector<float> out;
  if (always_vector || is_instance(threshold, seq_types)) {
    py::array_t<float> v = np.attr("asarray")(threshold, "dtype"_a = np.attr("float32")).attr("reshape")(-1);
    v = np.attr("ascontiguousarray")(v);
    const float* p = v.data();
    size_t k = static_cast<size_t>(v.size());
    if (k == 1) {
      out.assign(static_cast<size_t>(std::max<long long>(bands, 0)), p[0]);
      k = out.size();
    } else {
      out.assign(p, p + k);
    }
    if (static_cast<long long>(k) != bands)
      value_error("residual threshold has " + std::to_string(k) + " values for " + std::to_string(bands) + " bands");
    return out;
  }
  double v = to_double(threshold);
  out.assign(static_cast<size_t>(std::max<long long>(bands, 0)), static_cast<float>(v));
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
  Bar(long long total, const char* desc) { bar = G("tqdm")("total"_a = total, "desc"_a = desc); }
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

// The engine's forward pass over [n, 3] coordinates, as [n, width] float32.
py::array_t<float> engine_forward(const py::object& self, const py::array_t<float>& coords, int64_t n, int64_t width) {
  py::object out;
  try {
    out = self.attr("model").attr("forward")(coords);
  } catch (py::error_already_set& e) {
    if (!e.matches(PyExc_MemoryError)) throw;
    raise(PyExc_MemoryError, "out of memory in the engine's forward pass over " + std::to_string(n) +
                                 " coordinate rows of the residual replay (" + to_str(e.value()) + ")");
  }
  py::array_t<float> pred = f32_view(out);
  if (pred.ndim() != 2 || pred.shape(0) != n || pred.shape(1) != width)
    value_error("engine forward returned an array of shape " + to_str(py::tuple(pred.attr("shape"))) + " for " +
                std::to_string(n) + " coordinate rows; expected (" + std::to_string(n) + ", " + std::to_string(width) +
                ")");
  return pred;
}

struct SlotMap {
  py::array_t<bool> valid;
  py::array_t<int64_t> pixels;
};

SlotMap slot_map(const py::object& self, const py::array_t<int64_t>& frames, const py::array_t<int64_t>& cells,
                 int64_t n, int slots) {
  py::object np = dz::np();
  py::object res = self.attr("_native_block_slot_info")(frames, cells);
  py::tuple pair(res);
  if (py::len(pair) != 2) value_error("_native_block_slot_info must return (valid_slots, pixel_indices)");
  SlotMap m;
  m.valid = np.attr("ascontiguousarray")(pair[0], "dtype"_a = np.attr("bool_"));
  m.pixels = np.attr("ascontiguousarray")(pair[1], "dtype"_a = np.attr("int64"));
  if (m.valid.size() != n * slots || m.pixels.size() != n * slots)
    value_error("block slot map does not hold " + std::to_string(n) + " x " + std::to_string(slots) + " slots");
  return m;
}

// numpy.expm1 in place (bit parity with the array library's own ufunc).
void expm1_inplace(py::array_t<float>& a) {
  py::object np = dz::np();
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
  return py::array_t<T>({static_cast<py::ssize_t>(owned->size())}, {static_cast<py::ssize_t>(sizeof(T))}, owned->data(),
                        keep);
}

// Stores both metric records: the one before correction first.
void store_metrics(const py::object& self, const Accumulator& acc) {
  py::object finalize = self.attr("_finalize_numpy_metrics");
  py::object base =
      finalize(vec_array(acc.model_sse), vec_array(acc.model_sae), vec_array(acc.model_max), acc.valid_total, "model");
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
                  const py::array_t<int64_t>& cells, int slots) {
  if (use_log) {
    expm1_inplace(b.targ);
    expm1_inplace(b.pred);
  }
  b.sm = slot_map(self, frames, cells, b.n, slots);
}

// Measures batch k on a helper thread while the engine predicts batch k + 1. The
// batches are measured one at a time in their order, so the sums and the outlier
// track are exactly those of a plain loop, and an error of an earlier batch is
// raised before one of a later batch. With a bar, each measured batch counts one.
class MeasureBehind {
 public:
  MeasureBehind(Accumulator& acc, int slots, Bar* bar = nullptr) : acc_(acc), slots_(slots), bar_(bar) {}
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
    if (measured_.valid()) wait_released(measured_);
    if (bar_) bar_->update();
  }

 private:
  static constexpr int64_t kMinBehind = 4096;  // slots; a smaller batch is measured at once

  // The batch is kept until the next one replaces it.
  void start(MeasuredBatch&& b) {
    held_ = std::move(b);
    in_flight_ = true;
    std::function<void()> job = [this] { measure_held(); };
    if (held_.n * slots_ < kMinBehind) {
      // a thread would cost more than it saves: measured here, its error raised when settled
      std::packaged_task<void()> here(std::move(job));
      measured_ = here.get_future();
      here();
    } else {
      measured_ = helper_.submit<void>(std::move(job));
    }
  }

  void measure_held() {
    const MeasuredBatch& h = held_;
    acc_.add_batch(h.targ.data(), h.pred.data(), reinterpret_cast<const uint8_t*>(h.sm.valid.data()),
                   h.sm.pixels.data(), h.n, slots_, h.pixel_ok.empty() ? nullptr : h.pixel_ok.data());
  }

  Accumulator& acc_;
  int slots_;
  Bar* bar_;
  MeasuredBatch held_;
  bool in_flight_ = false;
  std::future<void> measured_;
  BehindThread helper_;  // declared last: gone (its job waited for) before the batch it reads
};

// The closing line (`head` n_values " values (" p `tail`), then both metric records; returns the track.
py::object finish_track(const py::object& self, Accumulator& acc, long long original_total_pixels, long long bands,
                        const char* head, const char* tail) {
  const size_t n_values = acc.out_index.size();
  const double denom = static_cast<double>(std::max<long long>(original_total_pixels * bands, 1));
  const double pct = 100.0 * static_cast<double>(n_values) / denom;
  py_print(head + std::to_string(n_values) + " values (" + format_text(pct, ".4f") + tail);
  py::object index_array = take_vector(std::move(acc.out_index));
  py::object value_array = take_vector(std::move(acc.out_value));
  store_metrics(self, acc);
  return py::make_tuple(index_array, value_array);
}

// The output mapping of a replay, once the ranges are known to be one per band.
bands::OutputMapping checked_output_mapping(const bands::BandRanges& ranges, long long band_count, int slots) {
  bands::check_band_count(static_cast<long long>(ranges.size()), band_count);
  return bands::output_mapping(ranges, slots);
}

// The pixels of the unpadded cube (frames x rows x columns of original_shape).
long long original_pixels(const py::object& meta) {
  py::object shape = meta["original_shape"];
  return to_ll(shape[py::int_(0)] * shape[py::int_(1)] * shape[py::int_(2)]);
}

// What both replays read besides the geometry.
struct ResidualReplay {
  ReplayGeometry geo;
  std::vector<float> thresholds;  // one per band
  bands::BandRanges ranges;  // the training range of each band
  bands::OutputMapping out_map;
  long long original_total_pixels = 0;
  long long batch = 0;  // rows per engine call
  bool use_log = false;

  int slots() const { return static_cast<int>(geo.slots); }
  long long bands() const { return geo.bands; }
  int64_t row_width() const { return static_cast<int64_t>(geo.row_width()); }
};

// The closing reads of both set-ups: the cube's size, the batch bound, the log flag.
void read_replay_bounds(ResidualReplay& r, const py::object& meta, const py::object& batch_size) {
  r.original_total_pixels = original_pixels(meta);
  r.batch = replay_batch(batch_size);
  r.use_log = truth(meta.attr("get")("use_log", false));
}

// The engine's input for one batch: coordinate rows (x, y, t) and the frame and
// cell of every row, as the block-slot map takes them.
struct BatchInput {
  py::array_t<float> coords;
  py::array_t<int64_t> frames, cells;
  explicit BatchInput(int64_t n)
      : coords({static_cast<py::ssize_t>(n), static_cast<py::ssize_t>(3)}),
        frames(static_cast<py::ssize_t>(n)),
        cells(static_cast<py::ssize_t>(n)) {}
};

// Fills the n rows of a batch input without the GIL: row_at(i, frame, cell) sets
// row i's frame and cell (or refuses them) and returns its time.
template <typename RowAt>
void fill_input(BatchInput& in, const CellTable& table, int64_t n, RowAt&& row_at) {
  py::gil_scoped_release nogil;
  float* c = in.coords.mutable_data();
  int64_t* fr = in.frames.mutable_data();
  int64_t* ce = in.cells.mutable_data();
  for (int64_t i = 0; i < n; ++i) {
    int64_t f, cell;
    const float t = row_at(i, f, cell);
    fr[i] = f;
    ce[i] = cell;
    table.put_coord(c + 3 * i, cell, t);
  }
}

// Both sides of a batch of n rows, still to be filled.
void allocate_sides(MeasuredBatch& b, int64_t n, int64_t width) {
  b.n = n;
  b.pred = py::array_t<float>({static_cast<py::ssize_t>(n), static_cast<py::ssize_t>(width)});
  b.targ = py::array_t<float>({static_cast<py::ssize_t>(n), static_cast<py::ssize_t>(width)});
}

// ---- in-memory rows ----

struct MemoryReplay : ResidualReplay {
  py::array_t<bool> valid_mask;  // flat, one entry per layout row
  py::array_t<float> values;     // [rows, row_width]
  long long total_pixels = 0;    // layout rows to scan: frames x cells
};

// Every read and check of the in-memory replay; each failure comes before any output.
MemoryReplay read_memory_replay(const py::object& self, const py::object& threshold, const py::object& batch_size) {
  py::object np = dz::np();
  py::object meta = self.attr("meta_info");
  py::object as_numpy_fn = G("_as_numpy");
  if (py::getattr(self, "cpu_values", py::none()).is_none() || py::getattr(self, "cpu_mask", py::none()).is_none())
    runtime_error("Prepare in-memory training data before computing residuals.");
  MemoryReplay r;
  py::object values_obj = as_numpy_fn(self.attr("cpu_values"));
  r.valid_mask = np.attr("ascontiguousarray")(
      np.attr("asarray")(as_numpy_fn(self.attr("cpu_mask")), "dtype"_a = np.attr("bool_")).attr("reshape")(-1));
  r.geo = read_replay_geometry(self, ReplayData::in_memory);
  r.geo.check_cell_table();
  // A list of pairs (a NumPy row counts as one), or one pair for every band.
  r.ranges = bands::listed_ranges(meta["data_range"], r.bands(), true);
  r.thresholds = band_thresholds(threshold, r.bands(), false);
  r.out_map = checked_output_mapping(r.ranges, r.bands(), r.slots());
  r.values = f32_view(values_obj);  // no copy for the prepared float32 rows
  if (r.values.ndim() != 2 || r.values.shape(1) != r.row_width())
    value_error("cpu_values rows must hold " + std::to_string(r.row_width()) + " values (block slots x bands)");
  r.total_pixels = r.geo.frames * r.geo.spatial_size;
  read_replay_bounds(r, meta, batch_size);
  return r;
}

// The rows among [start, end) that the mask marks valid (rows past its end are not).
void collect_valid_rows(const py::array_t<bool>& valid_mask, int64_t start, int64_t end, std::vector<int64_t>& rows) {
  const uint8_t* mask = reinterpret_cast<const uint8_t*>(valid_mask.data());
  py::gil_scoped_release nogil;
  const int64_t stop = std::min<int64_t>(end, valid_mask.size());
  if (stop <= start) {
    rows.clear();
    return;
  }
  rows.resize(static_cast<size_t>(stop - start));
  const uint64_t n = maskpos::write_positions_roomy(mask, static_cast<uint64_t>(start), static_cast<uint64_t>(stop),
                                                    rows.data());
  rows.resize(static_cast<size_t>(n));
}

// Refuses an index beyond a layout table (raised as IndexError); kept out of
// the loops that check.
[[noreturn]] __attribute__((noinline, cold)) void outside(const char* what, int64_t index, const char* table,
                                                          int64_t size, const char* unit) {
  throw std::out_of_range(std::string(what) + " " + std::to_string(index) + " is outside " + table + " (" +
                          std::to_string(size) + " " + unit + ")");
}

// The engine's input for layout rows: row r is cell r % cells of frame r // cells.
BatchInput memory_input(const MemoryReplay& r, const std::vector<int64_t>& rows) {
  const int64_t n = static_cast<int64_t>(rows.size());
  BatchInput in(n);
  const CellTable table = r.geo.cell_table();
  const float* times = r.geo.times();
  const int64_t time_count = r.geo.time_count();
  const int64_t* rw = rows.data();
  const slotmap::FloorDivider by_frame(r.geo.spatial_size);  // rows are not negative here
  fill_input(in, table, n, [&](int64_t i, int64_t& f, int64_t& cell) {
    by_frame.split(rw[i], f, cell);
    if (cell >= table.rows) outside("cell", cell, "xyz_cache", table.rows, "rows");
    if (f >= time_count) outside("frame", f, "time_lut", time_count, "entries");
    return times[f];
  });
  return in;
}

// Both sides of the rows in physical units: the layout's values and the prediction.
void memory_sides(const MemoryReplay& r, const std::vector<int64_t>& rows, const py::array_t<float>& raw_pred,
                  MeasuredBatch& b) {
  const int64_t width = r.row_width();
  const float* vals = r.values.data();
  const int64_t value_rows = r.values.shape(0);
  py::gil_scoped_release nogil;
  float* t = b.targ.mutable_data();
  for (int64_t i = 0; i < b.n; ++i) {
    const int64_t row = rows[i];
    if (row >= value_rows) outside("row", row, "cpu_values", value_rows, "rows");
    r.out_map.apply(vals + row * width, t + i * width, 1, width);
  }
  r.out_map.apply(raw_pred.data(), b.pred.mutable_data(), b.n, width);
}

// Layout rows [start, start + batch): the valid ones, predicted and mapped; false
// when none is valid.
bool prepare_memory_batch(const py::object& self, const MemoryReplay& r, long long start, std::vector<int64_t>& rows,
                          MeasuredBatch& b) {
  if (PyErr_CheckSignals() != 0) throw py::error_already_set();
  collect_valid_rows(r.valid_mask, start, std::min(start + r.batch, r.total_pixels), rows);
  const int64_t n = static_cast<int64_t>(rows.size());
  if (n == 0) return false;
  BatchInput in = memory_input(r, rows);
  py::array_t<float> raw_pred = engine_forward(self, in.coords, n, r.row_width());
  allocate_sides(b, n, r.row_width());
  memory_sides(r, rows, raw_pred, b);
  finish_batch(self, b, r.use_log, in.frames, in.cells, r.slots());
  return true;
}

// ---- streamed frames ----

struct StreamReplay : ResidualReplay {
  py::object source;
  long long chunk_size = 1;  // frames per read
};

// Every read and check of the streamed replay; each failure comes before any output.
StreamReplay read_stream_replay(const py::object& self, const py::object& threshold, const py::object& batch_size) {
  py::object meta = self.attr("meta_info");
  StreamReplay r;
  r.source = self.attr("streaming_source");
  if (py::getattr(self, "xyz_cache", py::none()).is_none() || py::getattr(self, "time_lut", py::none()).is_none())
    runtime_error("Prepare streaming training data before computing residuals.");
  r.geo = read_replay_geometry(self, ReplayData::streaming);
  r.geo.check_cell_table();
  r.ranges = bands::table_ranges(meta["data_range"], r.bands(), true);
  r.out_map = checked_output_mapping(r.ranges, r.bands(), r.slots());
  r.thresholds = band_thresholds(threshold, r.bands(), true);
  read_replay_bounds(r, meta, batch_size);
  py::object chunk_attr = py::getattr(self, "_streaming_chunk_size", py::int_(24));
  // max(1, int(...)); a chunk longer than the source reads the same frames as one of its length.
  r.chunk_size = streaming_read_frames(self, int_within(chunk_attr, 1, std::max<long long>(1, r.geo.frames)));
  r.geo.check_covers_grid();
  return r;
}

// Frames [frame_start, frame_end) read under the source's lock and transformed to
// layout rows, float32 [frames x cells x slots x bands].
Float32Array read_stream_chunk(const StreamReplay& r, const py::object& transform, long long frame_start,
                               long long frame_end) {
  py::object np = dz::np();
  const long long nf = frame_end - frame_start;
  py::object idx = np.attr("arange")(frame_start, frame_end, "dtype"_a = np.attr("int64"));
  py::object raw = locked_read_timesteps(r.source, idx);
  Float32Array pool = f32_view(transform(raw));
  const long long expected = nf * r.geo.spatial_size * r.row_width();
  if (pool.size() != expected)
    value_error("a streamed chunk of " + std::to_string(nf) + " frames holds " + std::to_string(pool.size()) +
                " values; expected " + std::to_string(expected) + " (frames x cells x slots x bands)");
  return pool;
}

// Marks the slots holding no data: a pixel with any band that is not finite.
void mark_missing_pixels(const float* src, int64_t pixels, long long bands, uint8_t* ok) {
  for (int64_t k = 0; k < pixels; ++k) {
    const float* v = src + k * bands;
    for (long long b = 0; b < bands; ++b)
      if (!std::isfinite(v[b])) {
        ok[k] = 0;
        break;
      }
  }
}

// Cells [start, start + batch) of one streamed frame, whose layout rows begin at
// `src`: predicted and mapped, pixels without data marked.
void prepare_stream_batch(const py::object& self, const StreamReplay& r, const float* src, long long frame_index,
                          long long start, MeasuredBatch& b) {
  if (PyErr_CheckSignals() != 0) throw py::error_already_set();
  const int64_t n = std::min(start + r.batch, r.geo.spatial_size) - start;
  const int64_t width = r.row_width();
  BatchInput in(n);
  const float t = r.geo.times()[frame_index];
  fill_input(in, r.geo.cell_table(), n, [&](int64_t i, int64_t& f, int64_t& cell) {
    f = frame_index;
    cell = start + i;
    return t;
  });
  py::array_t<float> raw_pred = engine_forward(self, in.coords, n, width);
  allocate_sides(b, n, width);
  b.pixel_ok.assign(static_cast<size_t>(n * r.slots()), 1);
  {
    py::gil_scoped_release nogil;
    mark_missing_pixels(src, n * r.slots(), r.bands(), b.pixel_ok.data());
    r.out_map.apply(src, b.targ.mutable_data(), n, width);
    r.out_map.apply(raw_pred.data(), b.pred.mutable_data(), n, width);
  }
  finish_batch(self, b, r.use_log, in.frames, in.cells, r.slots());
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

namespace {
O compute_residuals_native_body(O self, O threshold, O batch_size) {
  const MemoryReplay r = read_memory_replay(self, threshold, batch_size);
  Accumulator acc(static_cast<int>(r.bands()), r.thresholds);
  acc.pixel_limit = r.original_total_pixels;
  dense::attach(acc, r.original_total_pixels * r.bands(), static_cast<int>(r.bands()), r.ranges.min, r.ranges.max, r.use_log);

  py_print(" -> Total Pixels to scan: " + std::to_string(r.total_pixels));
  const long long n_batches = r.total_pixels > 0 ? (r.total_pixels + r.batch - 1) / r.batch : 0;
  Bar bar(n_batches, "Native Residual Stream");
  std::vector<int64_t> rows;
  rows.reserve(static_cast<size_t>(r.batch));
  MeasureBehind measure(acc, r.slots(), &bar);
  for (long long start = 0; start < r.total_pixels; start += r.batch) {
    const bool measured = measure.next([&](MeasuredBatch& b) { return prepare_memory_batch(self, r, start, rows, b); });
    if (!measured) bar.update();
  }
  measure.settle();
  bar.close();

  return finish_track(self, acc, r.original_total_pixels, r.bands(), " -> Outlier escape track: ", "% of values)");
}
}  // namespace

O compute_residuals_native(O self, O threshold, O batch_size) {
  try {
    return compute_residuals_native_body(self, threshold, batch_size);
  } catch (const OutOfMemory&) {
    throw;
  } catch (const std::bad_alloc&) {
    throw OutOfMemory("out of memory in the in-memory residual replay (its batch buffers, helper thread or growing residual track)");
  }
}

namespace {
O compute_residuals_native_streaming_body(O self, O threshold, O batch_size) {
  const StreamReplay r = read_stream_replay(self, threshold, batch_size);
  Accumulator acc(static_cast<int>(r.bands()), r.thresholds);
  acc.pixel_limit = r.original_total_pixels;
  dense::attach(acc, r.original_total_pixels * r.bands(), static_cast<int>(r.bands()), r.ranges.min, r.ranges.max, r.use_log);

  const long long frames = r.geo.frames, cells = r.geo.spatial_size;
  const long long n_chunks = frames > 0 ? (frames + r.chunk_size - 1) / r.chunk_size : 0;
  Bar bar(n_chunks, "Native Streaming Residual");
  py::object transform = self.attr("_transform_native_streaming_pool");
  MeasureBehind measure(acc, r.slots());
  for (long long frame_start = 0; frame_start < frames; frame_start += r.chunk_size) {
    const long long frame_end = std::min(frame_start + r.chunk_size, frames);
    const Float32Array pool = read_stream_chunk(r, transform, frame_start, frame_end);
    for (long long frame_index = frame_start; frame_index < frame_end; ++frame_index) {
      const float* frame_rows = pool.data() + (frame_index - frame_start) * cells * r.row_width();
      for (long long start = 0; start < cells; start += r.batch) {
        measure.next([&](MeasuredBatch& b) {
          prepare_stream_batch(self, r, frame_rows + start * r.row_width(), frame_index, start, b);
          return true;
        });
      }
    }
    measure.settle();
    bar.update();
  }
  bar.close();

  return finish_track(self, acc, r.original_total_pixels, r.bands(), " -> Streaming outlier track: ", "%)");
}
}  // namespace

O compute_residuals_native_streaming(O self, O threshold, O batch_size) {
  try {
    return compute_residuals_native_streaming_body(self, threshold, batch_size);
  } catch (const OutOfMemory&) {
    throw;
  } catch (const std::bad_alloc&) {
    throw OutOfMemory("out of memory in the streamed residual replay (its batch buffers, helper thread or growing residual track)");
  }
}

}  // namespace dz
