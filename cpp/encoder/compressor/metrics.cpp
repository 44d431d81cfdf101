// Quality metrics: replay of evenly spaced frames through the trained engine,
// errors per band in the units of the cube as loaded (RMSE, MAE, largest
// absolute error), for an in-memory or a streamed dataset, and the metrics
// record that the residual passes fill too.
//
// Per batch the coordinates are built, the engine's forward pass runs, and the
// mapping back to physical units, the differences and the per-band float64
// sums run in C++ with the GIL released. With a log1p layout NumPy's own expm1
// is applied in place, so that the values match NumPy bit for bit. In a
// streamed frame a pixel with any non-finite band is no data and is not measured.
#include "compressor.h"
#include "pools_source_lock.h"
#include "support/band_ranges.h"
#include "support/block_size.h"
#include "support/measure_behind.h"
#include "support/replay_geometry.h"
#include "training_util.h"

#include <cmath>
#include <deque>
#include <functional>
#include <future>
#include <limits>
#include <memory>
#include <vector>

namespace dz {
namespace {

using trainutil::DeferredError;
using trainutil::View2D;

constexpr long long kReplayBatchBound = 65536;

struct ReplaySetup {
  ReplayGeometry geo;
  bands::OutputMapping outputs;  // bands x slots, slot-major then band
  py::array values, valid_mask;  // in memory only
  std::vector<long long> frames;
  long long batch_size = 0;
  std::vector<double> sse, sae, max_error;
  long long valid_total = 0;
  bool use_log = false;
};

// Evenly spaced frames from 0 to frame_count - 1 (both included), rounded half
// to even, without duplicates, ascending.
std::vector<long long> choose_frames(py::handle n_frames, long long frame_count) {
  py::object count = int_at_most(n_frames, frame_count);
  py::object positions = np().attr("linspace")(0, frame_count - 1, count);
  py::object rounded = np().attr("rint")(positions).attr("astype")(np().attr("int64"));
  py::object unique = np().attr("unique")(rounded);
  return unique.attr("tolist")().cast<std::vector<long long>>();
}

long long replay_batch_bound(py::handle batch_size) {
  long long b = int_within(batch_size, std::numeric_limits<long long>::min(), kReplayBatchBound);
  if (b < 1) value_error("batch_size must be positive");
  return b;
}

void zero_totals(ReplaySetup& rs) {
  rs.sse.assign(static_cast<size_t>(std::max<long long>(rs.geo.bands, 0)), 0.0);
  rs.sae = rs.sse;
  rs.max_error = rs.sse;
  rs.valid_total = 0;
}

bool meta_use_log(py::handle self) { return truth(self.attr("meta_info").attr("get")("use_log", false)); }

// What both replays set up alike once the geometry and the ranges are read:
// the frames, the batch bound, the totals and the log flag.
void finish_setup(ReplaySetup& rs, py::handle self, py::handle n_frames, py::handle batch_size) {
  rs.frames = choose_frames(n_frames, rs.geo.frames);
  rs.batch_size = replay_batch_bound(batch_size);
  zero_totals(rs);
  rs.use_log = meta_use_log(self);
}

ReplaySetup setup_in_memory(py::handle self, py::handle n_frames, py::handle batch_size) {
  if (getattr_or_none(self, "cpu_values").is_none() || getattr_or_none(self, "cpu_mask").is_none())
    runtime_error("Prepare in-memory training data before computing quality metrics.");
  ReplaySetup rs;
  py::object as_numpy_fn = G("_as_numpy");
  rs.values = as_numpy_fn(self.attr("cpu_values"));
  rs.valid_mask = trainutil::as_dtype(as_numpy_fn(self.attr("cpu_mask")), "bool_");
  rs.geo = read_replay_geometry(self, ReplayData::in_memory);
  // A list of [min, max] lists or tuples, or one pair for every band.
  rs.outputs = bands::output_mapping(bands::listed_ranges(self.attr("meta_info")["data_range"], rs.geo.bands, false),
                                     rs.geo.slots);
  finish_setup(rs, self, n_frames, batch_size);
  return rs;
}

ReplaySetup setup_streaming(py::handle self, py::handle n_frames, py::handle batch_size, py::object* source) {
  if (getattr_or_none(self, "xyz_cache").is_none() || getattr_or_none(self, "time_lut").is_none())
    runtime_error("Prepare streaming training data before computing quality metrics.");
  ReplaySetup rs;
  *source = self.attr("streaming_source");
  rs.geo = read_replay_geometry(self, ReplayData::streaming);
  rs.outputs = bands::output_mapping(bands::table_ranges(self.attr("meta_info")["data_range"], rs.geo.bands, false),
                                     rs.geo.slots);
  finish_setup(rs, self, n_frames, batch_size);
  return rs;
}

// ---- one batch --------------------------------------------------------------------

// A batch's band sums are formed per fixed chunk of rows and the chunks added
// in order, so the result does not depend on how the work is scheduled.
constexpr long long kChunk = 16384;

std::string shape_text(long long a, long long b) { return "(" + std::to_string(a) + "," + std::to_string(b) + ")"; }

// Target rows of one batch: row k is `base + rows[k] * stride` (or `base + k * stride`
// when `rows` is null), `width` contiguous float32 values each.
struct TargetRows {
  const float* base = nullptr;
  long long stride = 0;  // in floats
  const long long* rows = nullptr;
};

// One batch as the engine and the block-slot map receive it, built without the GIL.
struct PreparedBatch {
  bool end = false;  // no batch left
  long long frame_index = 0, frame_start = 0, rows = 0;
  std::vector<long long> cells;
  std::vector<float> coords;
  std::vector<int64_t> frame_indices, spatial_indices;
  DeferredError error;
};

// Coordinates of cells with one frame time (x, y from the cell table, t from
// the frame) and the index arrays of the slot map. With `row_limit` the cells
// are bounds-checked as layout rows frame_start + cell.
void fill_batch(const CellTable& xyz, const View2D& tv, PreparedBatch& pb, long long row_limit, long long layout_rows) {
  const long long rows = static_cast<long long>(pb.cells.size());
  pb.rows = rows;
  if (pb.frame_index < 0 || pb.frame_index >= tv.rows) {
    pb.error = {PyExc_IndexError, trainutil::index_error_text(pb.frame_index, tv.rows)};
    return;
  }
  const float t = tv.at<float>(pb.frame_index, 0);
  pb.coords.resize(static_cast<size_t>(rows * 3));
  pb.frame_indices.assign(static_cast<size_t>(rows), pb.frame_index);
  pb.spatial_indices.resize(static_cast<size_t>(rows));
  const long long* __restrict cl = pb.cells.data();
  float* __restrict cc = pb.coords.data();
  int64_t* __restrict ss = pb.spatial_indices.data();
  const long long xrows = xyz.rows;
  for (long long k = 0; k < rows; ++k) {
    const long long cell = cl[k];
    if (cell < 0 || cell >= xrows) {
      pb.error = {PyExc_IndexError, trainutil::index_error_text(cell, xrows)};
      return;
    }
    if (cell >= row_limit) {
      pb.error = {PyExc_IndexError, trainutil::index_error_text(pb.frame_start + cell, layout_rows)};
      return;
    }
    xyz.put_coord(cc + k * 3, cell, t);
    ss[k] = cell;
  }
}

// NumPy views of a prepared batch; the arrays keep the batch alive.
struct BatchArrays {
  py::array_t<float> coords;
  py::array_t<int64_t> frame_indices, spatial_indices;
};

BatchArrays wrap_batch(const std::shared_ptr<PreparedBatch>& pb) {
  auto* holder = new std::shared_ptr<PreparedBatch>(pb);
  py::capsule owner(holder, [](void* p) { delete static_cast<std::shared_ptr<PreparedBatch>*>(p); });
  const long long rows = pb->rows;
  BatchArrays a;
  a.coords = py::array_t<float>({rows, 3LL}, {12LL, 4LL}, pb->coords.data(), owner);
  a.frame_indices = py::array_t<int64_t>({rows}, {8LL}, pb->frame_indices.data(), owner);
  a.spatial_indices = py::array_t<int64_t>({rows}, {8LL}, pb->spatial_indices.data(), owner);
  return a;
}

using OutputMap = bands::OutputMapping;

// Band sums of a batch over its valid slots. With MAPPED the values already are
// physical, otherwise each side is mapped here as v * scale + min in float32;
// the difference is target minus prediction.
struct BatchSums {
  std::vector<double> sse, sae, mx;
  long long counted = 0;  // slots summed
};

inline bool all_finite(const float* v, long long n) {
  for (long long i = 0; i < n; ++i)
    if (!std::isfinite(v[i])) return false;
  return true;
}

// Adds the `bands` bands of one slot (values first .. first + bands - 1 of the row) to the sums.
template <bool MAPPED>
inline void add_slot(const float* pr, const float* tr, const float* scale, const float* dmin, long long first,
                     long long bands, double* sse, double* sae, double* mx) {
  for (long long b = 0; b < bands; ++b) {
    const long long o = first + b;
    float d;
    if (MAPPED) {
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

// Walks rows [lo, hi) of a batch: row k of the prediction is `pred + k * width`,
// its target row as TargetRows reads it, its valid slots `valid + k * slots`.
// Every valid slot (whose `bands` values in the row `finite_rows + k *
// finite_stride` are all finite, when given) adds its bands to the sums through
// add(pred_row, target_row, first_output). Returns the slots summed.
template <typename AddSlot>
long long sum_valid_slots(long long lo, long long hi, long long slots, long long width, const float* pred,
                          const float* tbase, long long tstride, const long long* trows, const bool* valid,
                          const float* finite_rows, long long finite_stride, long long bands, double* __restrict sse,
                          double* __restrict sae, double* __restrict mx, AddSlot&& add) {
  for (long long b = 0; b < bands; ++b) sse[b] = sae[b] = mx[b] = 0.0;
  long long counted = 0;
  for (long long k = lo; k < hi; ++k) {
    const float* pr = pred + k * width;
    const float* tr = tbase + (trows ? trows[k] : k) * tstride;
    const bool* v = valid + k * slots;
    const float* ck = finite_rows ? finite_rows + k * finite_stride : nullptr;
    for (long long s = 0; s < slots; ++s) {
      if (!v[s]) continue;
      if (ck && !all_finite(ck + s * bands, bands)) continue;
      ++counted;
      add(pr, tr, s * bands);
    }
  }
  return counted;
}

// The kernels: one per fixed band count (the sums stay in registers), the
// general one, and the one for bands whose width overflows float32.
using SumKernel = long long (*)(long long lo, long long hi, long long slots, long long width, const float* scale,
                                const float* dmin, const float* pred, const float* tbase, long long tstride,
                                const long long* trows, const bool* valid, const float* finite_rows,
                                long long finite_stride, long long bands, double* sse, double* sae, double* mx);

template <int BANDS, bool MAPPED>
__attribute__((flatten)) long long sum_rows_fixed(long long lo, long long hi, long long slots, long long width,
                                                  const float* __restrict scale, const float* __restrict dmin,
                                                  const float* __restrict pred, const float* __restrict tbase,
                                                  long long tstride, const long long* __restrict trows,
                                                  const bool* __restrict valid, const float* __restrict finite_rows,
                                                  long long finite_stride, long long /*bands: BANDS*/, double* sse_out,
                                                  double* sae_out, double* mx_out) {
  double sse[BANDS], sae[BANDS], mx[BANDS];
  const long long counted = sum_valid_slots(lo, hi, slots, width, pred, tbase, tstride, trows, valid, finite_rows,
                                            finite_stride, BANDS, sse, sae, mx,
                                            [&](const float* pr, const float* tr, long long first) {
    add_slot<MAPPED>(pr, tr, scale, dmin, first, BANDS, sse, sae, mx);
  });
  for (int b = 0; b < BANDS; ++b) {
    sse_out[b] = sse[b];
    sae_out[b] = sae[b];
    mx_out[b] = mx[b];
  }
  return counted;
}

template <bool MAPPED>
long long sum_rows_generic(long long lo, long long hi, long long slots, long long width, const float* scale,
                           const float* dmin, const float* pred, const float* tbase, long long tstride,
                           const long long* trows, const bool* valid, const float* finite_rows, long long finite_stride,
                           long long bands, double* __restrict sse, double* __restrict sae, double* __restrict mx) {
  return sum_valid_slots(lo, hi, slots, width, pred, tbase, tstride, trows, valid, finite_rows, finite_stride, bands,
                         sse, sae, mx, [&](const float* pr, const float* tr, long long first) {
                           add_slot<MAPPED>(pr, tr, scale, dmin, first, bands, sse, sae, mx);
                         });
}

// As sum_rows_generic without MAPPED, for layouts with a band whose width
// overflows float32: that band's two sides are mapped in double precision.
long long sum_rows_wide(long long lo, long long hi, long long slots, long long width, const OutputMap& m,
                        const float* pred, const float* tbase, long long tstride, const long long* trows,
                        const bool* valid, const float* finite_rows, long long finite_stride, long long bands,
                        double* __restrict sse, double* __restrict sae, double* __restrict mx) {
  return sum_valid_slots(lo, hi, slots, width, pred, tbase, tstride, trows, valid, finite_rows, finite_stride, bands,
                         sse, sae, mx, [&](const float* pr, const float* tr, long long first) {
                           for (long long b = 0; b < bands; ++b) {
                             const long long o = first + b;
                             double dd;
                             if (m.wide[o]) {
                               const double p = static_cast<double>(pr[o]) * m.scale_wide[o] + m.offset_wide[o];
                               const double t = static_cast<double>(tr[o]) * m.scale_wide[o] + m.offset_wide[o];
                               dd = t - p;
                             } else {
                               const float p = pr[o] * m.scale[o] + m.offset[o];
                               const float t = tr[o] * m.scale[o] + m.offset[o];
                               dd = static_cast<double>(t - p);
                             }
                             const double a = std::fabs(dd);
                             sse[b] += dd * dd;
                             sae[b] += a;
                             mx[b] = a > mx[b] ? a : mx[b];
                           }
                         });
}

SumKernel sum_kernel(long long bands, bool mapped) {
  switch (bands) {
    case 1:
      return mapped ? &sum_rows_fixed<1, true> : &sum_rows_fixed<1, false>;
    case 2:
      return mapped ? &sum_rows_fixed<2, true> : &sum_rows_fixed<2, false>;
    case 3:
      return mapped ? &sum_rows_fixed<3, true> : &sum_rows_fixed<3, false>;
    case 4:
      return mapped ? &sum_rows_fixed<4, true> : &sum_rows_fixed<4, false>;
    default:
      return mapped ? &sum_rows_generic<true> : &sum_rows_generic<false>;
  }
}

void fold_max(double& total, double v) {
  if (std::isnan(total) || std::isnan(v)) {
    total = std::numeric_limits<double>::quiet_NaN();
  } else if (v > total) {
    total = v;
  }
}

// The whole batch's band sums and maxima (chunk by chunk, added in order).
// With `finite_rows` (contiguous [rows, width] on the training scale), a slot
// whose bands are not all finite there counts as no data and is left out.
BatchSums sum_batch(long long bands, long long slots, long long rows, long long width, const OutputMap& m,
                    const float* pred, const TargetRows& targ, bool mapped, const bool* valid,
                    const float* finite_rows = nullptr) {
  const float* scale = m.scale.data();
  const float* dmin = m.offset.data();
  const bool wide = !mapped && m.any_wide;
  const SumKernel kernel = sum_kernel(bands, mapped);
  BatchSums total;
  total.sse.assign(static_cast<size_t>(bands), 0.0);
  total.sae = total.sse;
  total.mx = total.sse;
  std::vector<double> sse(total.sse), sae(total.sse), mx(total.sse);
  for (long long lo = 0; lo < rows; lo += kChunk) {
    const long long hi = std::min(rows, lo + kChunk);
    total.counted += wide ? sum_rows_wide(lo, hi, slots, width, m, pred, targ.base, targ.stride, targ.rows, valid,
                                          finite_rows, width, bands, sse.data(), sae.data(), mx.data())
                          : kernel(lo, hi, slots, width, scale, dmin, pred, targ.base, targ.stride, targ.rows, valid,
                                   finite_rows, width, bands, sse.data(), sae.data(), mx.data());
    for (long long b = 0; b < bands; ++b) {
      // a NaN difference makes the sum of squares NaN (squares never cancel);
      // the maximum then carries it too, as NumPy's maximum does
      if (std::isnan(sse[b])) mx[b] = std::numeric_limits<double>::quiet_NaN();
      total.sse[b] += sse[b];
      total.sae[b] += sae[b];
      fold_max(total.mx[b], mx[b]);
    }
  }
  return total;
}

// Adds one batch to the running totals; a batch without a valid slot adds nothing.
void add_batch(ReplaySetup& rs, const BatchSums& batch) {
  if (batch.counted == 0) return;
  for (long long b = 0; b < rs.geo.bands; ++b) {
    rs.sse[b] += batch.sse[b];
    rs.sae[b] += batch.sae[b];
    fold_max(rs.max_error[b], batch.mx[b]);
  }
  rs.valid_total += batch.counted;
}

// Widths that fit neither way get an empty mapping; they are refused at the first
// batch (checked_prediction).
OutputMap output_map(const ReplaySetup& rs, long long width) { return rs.outputs.broadcast(width); }

// The engine's output as contiguous float32 [rows, width], checked against the
// targets and the block layout as the element-wise mapping would be.
py::array checked_prediction(const ReplaySetup& rs, py::handle prediction_in, long long rows, long long target_cols) {
  const long long n_out = static_cast<long long>(rs.outputs.size());
  py::array prediction = np().attr("ascontiguousarray")(prediction_in, py::arg("dtype") = np().attr("float32"));
  if (prediction.ndim() != 2) value_error("forward must return a 2-D array of outputs");
  const long long out_rows = prediction.shape(0), out_width = prediction.shape(1);
  if (out_rows != rows || target_cols != out_width || (n_out != out_width && n_out != 1)) {
    value_error("operands could not be broadcast together with shapes " + shape_text(out_rows, out_width) + " " +
                shape_text(rows, target_cols) + " (" + std::to_string(n_out) + ",)");
  }
  if (out_width != rs.geo.slots * rs.geo.bands) {
    value_error("cannot reshape array of size " + std::to_string(rows * out_width) + " into shape (" +
                std::to_string(rows) + "," + std::to_string(rs.geo.slots) + "," + std::to_string(rs.geo.bands) + ")");
  }
  return prediction;
}

// With a log1p layout both sides are mapped to physical units here and NumPy's
// own expm1 is applied in place, predictions first.
std::pair<py::array_t<float>, py::array_t<float>> log_mapped(const OutputMap& m, long long rows, long long width,
                                                             const float* pred, const TargetRows& targ) {
  py::array_t<float> pp_arr({rows, width}), pt_arr({rows, width});
  float* pp = pp_arr.mutable_data();
  float* pt = pt_arr.mutable_data();
  {
    py::gil_scoped_release nogil;
    for (long long k = 0; k < rows; ++k) {
      const float* tr = targ.base + (targ.rows ? targ.rows[k] : k) * targ.stride;
      for (long long o = 0; o < width; ++o) {
        pp[k * width + o] = pred[k * width + o] * m.scale[o] + m.offset[o];
        pt[k * width + o] = tr[o] * m.scale[o] + m.offset[o];
      }
    }
  }
  py::object expm1 = np().attr("expm1");
  expm1(pp_arr, py::arg("out") = pp_arr);
  expm1(pt_arr, py::arg("out") = pt_arr);
  return {pp_arr, pt_arr};
}

// The first element of the block-slot map of a batch, as contiguous bool [rows, slots].
py::array valid_slots_of(const ReplaySetup& rs, py::handle self, const BatchArrays& in, long long rows) {
  py::object slot_info = self.attr("_native_block_slot_info")(in.frame_indices, in.spatial_indices);
  py::array slots = np().attr("ascontiguousarray")(slot_info[py::int_(0)], py::arg("dtype") = np().attr("bool_"));
  const long long n_slots = rs.geo.slots;
  if (slots.ndim() != 2 || slots.shape(0) != rows || slots.shape(1) != n_slots) {
    raise(PyExc_IndexError, "boolean index did not match indexed array: slot map of shape " +
                                (slots.ndim() == 2 ? shape_text(slots.shape(0), slots.shape(1)) : std::string("?")) +
                                " for " + std::to_string(rows) + " rows of " + std::to_string(n_slots) + " slots");
  }
  return slots;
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

// One batch as the sums read it: the prediction and the targets (both mapped to
// physical units here with a log1p layout) and its valid slots. `held` keeps the
// arrays they point into.
struct SummedSides {
  const float* pred = nullptr;
  TargetRows targets;
  bool mapped = false;
  const bool* valid = nullptr;
};

SummedSides sides_for_sums(const ReplaySetup& rs, py::handle self, const BatchArrays& in, const OutputMap& omap,
                           py::handle prediction_out, const TargetRows& targets, long long rows, long long width,
                           std::vector<py::object>& held) {
  SummedSides sides;
  py::array prediction = checked_prediction(rs, prediction_out, rows, width);
  held.push_back(prediction);
  sides.pred = static_cast<const float*>(prediction.data());
  sides.targets = targets;
  if (rs.use_log) {
    auto phys = log_mapped(omap, rows, width, sides.pred, targets);
    held.push_back(phys.first);
    held.push_back(phys.second);
    sides.pred = phys.first.data();
    sides.targets = TargetRows{phys.second.data(), width, nullptr};
    sides.mapped = true;
  }
  py::array slots = valid_slots_of(rs, self, in, rows);
  held.push_back(slots);
  sides.valid = static_cast<const bool*>(slots.data());
  return sides;
}

// The batches of the in-memory replay, made in order on the job thread: the
// valid cells of each chosen frame in steps of the batch bound.
class MemoryBatches {
 public:
  MemoryBatches(const ReplaySetup& rs, const View2D& mask, const CellTable& xyz, const View2D& tv, long long value_rows)
      : rs_(rs), mask_(mask), xyz_(xyz), tv_(tv), value_rows_(value_rows) {}

  // The next batch; one marked `end` once every frame is done.
  std::shared_ptr<PreparedBatch> next() {
    auto pb = std::make_shared<PreparedBatch>();
    while (true) {
      if (!loaded_) {
        if (frame_pos_ >= rs_.frames.size()) {
          pb->end = true;
          return pb;
        }
        load_frame();
      }
      const long long n_valid = static_cast<long long>(frame_valid_.size());
      if (start_ >= n_valid) {
        frame_pos_ += 1;
        loaded_ = false;
        continue;
      }
      const long long rows = std::min(n_valid - start_, rs_.batch_size);
      pb->frame_index = rs_.frames[frame_pos_];
      pb->frame_start = pb->frame_index * rs_.geo.spatial_size;
      pb->cells.assign(frame_valid_.begin() + start_, frame_valid_.begin() + start_ + rows);
      start_ += rows;
      fill_batch(xyz_, tv_, *pb, value_rows_ - pb->frame_start, value_rows_);
      return pb;
    }
  }

 private:
  // The cells of the current frame whose layout rows the mask marks valid.
  void load_frame() {
    const long long frame_start = rs_.frames[frame_pos_] * rs_.geo.spatial_size;
    const long long lo = std::min(std::max<long long>(frame_start, 0), mask_.rows);
    const long long hi = std::min(std::max<long long>(frame_start + rs_.geo.spatial_size, 0), mask_.rows);
    frame_valid_.resize(static_cast<size_t>(std::max<long long>(hi - lo, 0)));
    long long n = 0;
    long long* __restrict d = frame_valid_.data();
    for (long long r = lo; r < hi; ++r) {
      d[n] = r - frame_start;
      n += *reinterpret_cast<const bool*>(mask_.data + r * mask_.s0) ? 1 : 0;
    }
    frame_valid_.resize(static_cast<size_t>(n));
    start_ = 0;
    loaded_ = true;
  }

  const ReplaySetup& rs_;
  const View2D mask_;
  const CellTable xyz_;
  const View2D tv_;
  const long long value_rows_;
  size_t frame_pos_ = 0;
  bool loaded_ = false;
  std::vector<long long> frame_valid_;
  long long start_ = 0;
};

// The targets of in-memory batches: read in place from float32 rows of
// contiguous values; other layouts are gathered (and converted) per batch.
class MemoryTargets {
 public:
  explicit MemoryTargets(const py::array& values)
      : source_(values),
        values_(trainutil::view2d(values)),
        direct_(trainutil::is_dtype(values, 'f', 4) && (values_.s1 == kFloat || values_.cols == 1) &&
                values_.s0 % kFloat == 0) {}

  long long rows() const { return values_.rows; }
  long long width() const { return values_.cols; }

  // Row k of the batch is layout row frame_start + cells[k]; a gathered copy goes to `held`.
  TargetRows of(const PreparedBatch& pb, std::vector<py::object>& held) const {
    if (direct_) {
      const long long stride = values_.s0 / kFloat;
      return TargetRows{reinterpret_cast<const float*>(values_.data) + pb.frame_start * stride, stride,
                        pb.cells.data()};
    }
    py::array_t<int64_t> index(pb.rows);
    int64_t* ix = index.mutable_data();
    for (long long k = 0; k < pb.rows; ++k) ix[k] = pb.frame_start + pb.cells[k];
    py::array picked =
        np().attr("ascontiguousarray")(source_.attr("__getitem__")(index), py::arg("dtype") = np().attr("float32"));
    held.push_back(picked);
    return TargetRows{static_cast<const float*>(picked.data()), picked.ndim() == 2 ? picked.shape(1) : 1, nullptr};
  }

 private:
  static constexpr long long kFloat = static_cast<long long>(sizeof(float));
  py::array source_;
  View2D values_;
  bool direct_;
};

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
    py::object mean_sq =
        py::reinterpret_steal<py::object>(PyNumber_TrueDivide(py::object(sse[idx]).ptr(), count.ptr()));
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
  const View2D xyz = trainutil::view2d(rs.geo.xyz_cache);
  const View2D tv = trainutil::view2d(rs.geo.time_lut);
  const MemoryTargets targets_of(rs.values);
  const long long width = targets_of.width();
  const OutputMap omap = output_map(rs, width);
  if (!rs.frames.empty() && xyz.cols < 2) value_error("spatial coordinates need two columns (x, y)");
  MemoryBatches batches(rs, mask, rs.geo.cell_table(), tv, targets_of.rows());

  // Objects the job thread still reads (two batches' worth); declared before
  // the job thread so that they outlive it.
  std::deque<std::vector<py::object>> keep;
  BehindThread jobs;
  auto next_batch = [&jobs, &batches]() {
    return jobs.submit<std::shared_ptr<PreparedBatch>>(
        std::function<std::shared_ptr<PreparedBatch>()>([&batches]() { return batches.next(); }));
  };
  std::future<std::shared_ptr<PreparedBatch>> upcoming = next_batch();
  std::vector<std::future<void>> sums;
  while (true) {
    std::shared_ptr<PreparedBatch> pb = wait_released(upcoming);
    while (keep.size() > 1) keep.pop_front();  // their sums are done (jobs run in order)
    if (pb->end) break;
    pb->error.raise_if_set();
    upcoming = next_batch();
    const long long rows = pb->rows;
    BatchArrays in = wrap_batch(pb);
    py::object prediction_out = forward(in.coords);
    std::vector<py::object> held{in.coords};
    const TargetRows targets = targets_of.of(*pb, held);
    const SummedSides sides = sides_for_sums(rs, self, in, omap, prediction_out, targets, rows, width, held);
    keep.push_back(std::move(held));
    // The job lets go of its batch once summed: a finished task's state lives on in
    // its future until the end of the replay, and must not hold every batch's buffers.
    sums.push_back(jobs.submit<void>(std::function<void()>([&rs, &omap, pb, rows, width, sides]() mutable {
      add_batch(rs, sum_batch(rs.geo.bands, rs.geo.slots, rows, width, omap, sides.pred, sides.targets, sides.mapped,
                              sides.valid));
      pb.reset();
    })));
  }
  for (auto& f : sums) wait_released(f);
  return record_from_totals(rs, self, "sampled(", /*through_method=*/false);
}

O compute_quality_metrics_native_streaming(O self, O n_frames, O batch_size) {
  py::object source;
  ReplaySetup rs = setup_streaming(self, n_frames, batch_size, &source);
  py::object forward = self.attr("model").attr("forward");
  const long long width = rs.geo.row_width();
  const View2D xyz = trainutil::view2d(rs.geo.xyz_cache);
  const View2D tv = trainutil::view2d(rs.geo.time_lut);
  const CellTable cells = rs.geo.cell_table();
  const OutputMap omap = output_map(rs, width);

  for (long long frame_index : rs.frames) {
    py::list which;
    which.append(frame_index);
    py::object raw = locked_read_timesteps(source, which);
    py::object transformed = self.attr("_transform_native_streaming_pool")(raw);
    py::object regrouped = np().attr("reshape")(transformed, py::make_tuple(rs.geo.spatial_size, width));
    py::array frame_rows = np().attr("ascontiguousarray")(regrouped, py::arg("dtype") = np().attr("float32"));
    const float* base = static_cast<const float*>(frame_rows.data());
    if (rs.geo.spatial_size > 0 && xyz.cols < 2) value_error("spatial coordinates need two columns (x, y)");
    for (long long start = 0; start < rs.geo.spatial_size; start += rs.batch_size) {
      const long long rows = std::min(start + rs.batch_size, rs.geo.spatial_size) - start;
      auto pb = std::make_shared<PreparedBatch>();
      pb->frame_index = frame_index;
      pb->cells.resize(static_cast<size_t>(rows));
      for (long long k = 0; k < rows; ++k) pb->cells[k] = start + k;
      {
        py::gil_scoped_release nogil;
        fill_batch(cells, tv, *pb, std::numeric_limits<long long>::max(), 0);
      }
      pb->error.raise_if_set();
      BatchArrays in = wrap_batch(pb);
      py::object prediction_out = forward(in.coords);
      std::vector<py::object> held;
      const float* batch_rows = base + start * width;
      const TargetRows targets{batch_rows, width, nullptr};
      const SummedSides sides = sides_for_sums(rs, self, in, omap, prediction_out, targets, rows, width, held);
      BatchSums sums;
      {
        py::gil_scoped_release nogil;
        // a streamed pixel with a non-finite band is no data
        sums = sum_batch(rs.geo.bands, rs.geo.slots, rows, width, omap, sides.pred, sides.targets, sides.mapped,
                         sides.valid, batch_rows);
      }
      add_batch(rs, sums);
    }
  }
  return record_from_totals(rs, self, "streaming-sampled(", /*through_method=*/true);
}

}  // namespace dz
