// Resident-pool and streaming training.
//
// _fit_native_resident_pools trains from sample pools held by the engine, walked in
// strided complete passes with importance-weighted correction steps.
// _fit_native_streaming trains a streamed Zarr store out of core: an I/O thread reads
// pools of frames one ahead, and each pool trains either from an engine-resident
// subsample or from host batches made by a thread of its own.
//
// Every engine call is made from the caller's thread; producer threads do host array
// work only. Gathers run in C++ with the GIL released and are bounds-checked.
#include <cmath>
#include <fstream>
#include <limits>
#include <memory>
#include <numeric>
#include <string>
#include <vector>

#include "compressor.h"
#include "format/mask_section.h"
#include "packaging_util.h"
#include "pools_kernels.h"
#include "pools_source_lock.h"
#include "pools_stream_mask.h"
#include "support/bytes.h"
#include "support/block_size.h"
#include "support/fit_settings.h"
#include "support/handover.h"
#include "support/mask_positions.h"
#include "support/py_glue.h"
#include "training_schedule.h"
#include "training_util.h"

namespace dz {
namespace {

std::string num(long long v) { return std::to_string(v); }

// os.environ[name] (or the default) converted like float(text).
double env_number(const char* name, const char* fallback) { return to_double(env_value(name, fallback)); }

// int(x) for a double, as Python truncates it (errors for inf and NaN); values beyond
// the 64-bit range are clamped, which no caller can tell apart.
long long trunc_double(double x) {
  if (!std::isfinite(x)) return to_ll(py::float_(x));
  if (x >= 9.2e18) return std::numeric_limits<long long>::max();
  if (x <= -9.2e18) return std::numeric_limits<long long>::min();
  return static_cast<long long>(x);
}

std::string mb_text(double mb) { return format_text(py::float_(mb), mb >= 10.0 ? ".0f" : ".3g"); }

// Bytes the host memory of the streamed pools may take: the setting
// DAZUZE_STREAMING_MEMORY_BUDGET_MB (megabytes, read at every call), else the smaller
// of 1 GiB and an eighth of the memory the system reports available.
uint64_t streaming_memory_budget() {
  constexpr const char* kName = "DAZUZE_STREAMING_MEMORY_BUDGET_MB";
  py::object text = env_value(kName);
  if (!text.is_none()) {
    double mb = std::numeric_limits<double>::quiet_NaN();
    try {
      mb = to_double(text);
    } catch (py::error_already_set&) {
    }
    if (!(mb > 0.0) || !std::isfinite(mb))
      value_error(std::string(kName) + " must be a positive number of megabytes (got '" + text_of(text) + "')");
    const double bytes = mb * 1048576.0;
    return bytes >= 1.8e19 ? UINT64_MAX : std::max<uint64_t>(1, static_cast<uint64_t>(bytes));
  }
  uint64_t budget = uint64_t{1} << 30;
  std::ifstream meminfo("/proc/meminfo");
  std::string key;
  unsigned long long kb = 0;
  std::string unit;
  while (meminfo >> key >> kb) {
    std::getline(meminfo, unit);
    if (key == "MemAvailable:") {
      budget = std::min<uint64_t>(budget, std::max<uint64_t>(1, pools::mul_held(kb, 1024) / 8));
      break;
    }
  }
  return budget;
}

bool is_exception(py::handle item) {
  int r = PyObject_IsInstance(item.ptr(), PyExc_BaseException);
  if (r < 0) throw py::error_already_set();
  return r == 1;
}

[[noreturn]] void raise_fault(const pools::IndexFault& f) {
  raise(PyExc_IndexError, trainutil::index_error_text(f.index, f.size));
}

template <class Fn>
void quietly(Fn&& fn) {
  try {
    fn();
  } catch (py::error_already_set&) {
  } catch (...) {
  }
}

// An integer index array held alive together with its raw view.
struct HeldIndex {
  py::array arr;
  pools::IndexView view;
};

HeldIndex index_array(py::handle obj, const char* what) {
  HeldIndex h;
  py::object a = G("np").attr("ascontiguousarray")(obj);
  h.arr = py::reinterpret_borrow<py::array>(a);
  if (h.arr.ndim() != 1) value_error(std::string(what) + " must be one-dimensional");
  py::dtype dt = h.arr.dtype();
  char kind = dt.kind();
  ssize_t size = dt.itemsize();
  if (kind == 'b' || (kind != 'i' && kind != 'u'))
    raise(PyExc_IndexError, "arrays used as indices must be of integer (or boolean) type");
  if (kind == 'u' && size == 4) {
    h.view.kind = pools::IndexView::U32;
  } else if (kind == 'u' && size == 8) {
    h.view.kind = pools::IndexView::U64;
  } else if (kind == 'i' && size == 8) {
    h.view.kind = pools::IndexView::I64;
  } else if (kind == 'i' && size == 4) {
    h.view.kind = pools::IndexView::I32;
  } else {
    h.arr = py::reinterpret_borrow<py::array>(h.arr.attr("astype")(G("np").attr("int64")));
    h.view.kind = pools::IndexView::I64;
  }
  h.view.data = h.arr.data();
  h.view.size = static_cast<uint64_t>(h.arr.size());
  return h;
}

// Tables of one gather: rows of values, cell coordinates and frame times.
pools::SampleTables sample_tables(const Float32Array& values, const Float32Array& xy, const Float32Array& t,
                                  long long spatial_size) {
  if (values.ndim() != 2) value_error("training values must be a two-dimensional array of rows");
  if (xy.ndim() != 2 || xy.shape(1) != 2) value_error("spatial coordinates must be an array of [x, y] rows");
  pools::SampleTables tb;
  tb.values = values.data();
  tb.rows = static_cast<uint64_t>(values.shape(0));
  tb.features = static_cast<uint64_t>(values.shape(1));
  tb.xy = xy.data();
  tb.cells = static_cast<uint64_t>(xy.shape(0));
  tb.t = t.data();
  tb.frames = static_cast<uint64_t>(t.size());
  tb.spatial_size = static_cast<uint64_t>(spatial_size);
  return tb;
}

// New coords [n, 3] and targets [n, F] for the rows given by row_of, GIL released.
template <class RowOf>
std::pair<py::array, py::array> gather_batch(const pools::SampleTables& tb, uint64_t n, const RowOf& row_of) {
  py::array_t<float> coords({static_cast<py::ssize_t>(n), py::ssize_t{3}});
  py::array_t<float> targets({static_cast<py::ssize_t>(n), static_cast<py::ssize_t>(tb.features)});
  float* c = coords.mutable_data();
  float* t = targets.mutable_data();
  pools::IndexFault fault;
  {
    py::gil_scoped_release nogil;
    fault = pools::gather_samples(tb, n, row_of, c, t);
  }
  if (fault.failed) raise_fault(fault);
  return {std::move(coords), std::move(targets)};
}

// ---- producer hand-over ------------------------------------------------------

struct QueueKit {
  py::object full;   // queue.Full
  py::object empty;  // queue.Empty
};

QueueKit queue_kit() {
  py::module_ q = py::module_::import("queue");
  return {q.attr("Full"), q.attr("Empty")};
}

py::object daemon_thread(py::object target, const char* name) {
  return py::module_::import("threading")
      .attr("Thread")(py::arg("target") = target, py::arg("name") = name, py::arg("daemon") = true);
}

// ---- the streaming pool reader (thread "zolv-native-stream-io") ----------------

struct ReaderContext {
  py::object self, source, pool_queue, stop_event, sentinel, full;
  py::object lock;  // the source's lock, made before the reader thread starts
  long long frame_count = 0, chunk_size_t = 1, chunks_in_pool = 1;
  long long pool_frames = 1;  // frames of the largest pool the budget allows
  long long spatial_size = 1;
  pools::PoolGeometry geom;
  // sample pools (the budget holds part of the axis): reads of read_frames frames, and
  // `capacity` rows drawn across the whole axis per pool
  bool sampled = false;
  long long read_frames = 1;
  uint64_t capacity = 1;
  bool wide_rows = false;  // source row numbers need 64 bits
};

bool put_pool(const ReaderContext& c, py::handle item) {
  return handover::put(c.pool_queue, item, c.stop_event, c.full);
}

// The frame numbers of the drawn chunks, chunk by chunk in draw order.
py::array chunk_frames(py::handle starts, const ReaderContext& c) {
  HeldIndex chunks = index_array(starts, "chunk numbers");
  std::vector<int64_t> frames;
  pools::FaultCollector faults;
  for (uint64_t i = 0; i < chunks.view.size; ++i) {
    uint64_t chunk;
    if (!chunks.view.get(i, &chunk, i, faults)) raise_fault(faults.result());
    long long first = static_cast<long long>(chunk) * c.chunk_size_t;
    long long end = std::min(first + c.chunk_size_t, c.frame_count);
    for (long long f = first; f < end; ++f) frames.push_back(f);
  }
  py::array_t<int64_t> out(static_cast<py::ssize_t>(frames.size()));
  if (!frames.empty()) std::memcpy(out.mutable_data(), frames.data(), frames.size() * sizeof(int64_t));
  return std::move(out);
}

// Turns a transformed pool into training rows and finds its valid rows: a pixel with
// a non-finite band is no data; a row is valid when one of its real pixels is. In
// valid rows the values of no-data pixels become 0 (in place, or in a copy when the
// pool is read-only), so no non-finite value reaches the engine.
py::tuple pool_item(const ReaderContext& c, py::array time_indices, py::object pool) {
  const long long F = static_cast<long long>(c.geom.features());
  py::object np = G("np");
  py::object rows_obj =
      np.attr("ascontiguousarray")(pool, py::arg("dtype") = np.attr("float32")).attr("reshape")(-1, F);
  Float32Array rows = f32_view(rows_obj);
  const uint64_t R = static_cast<uint64_t>(rows.shape(0));
  const uint64_t expected = static_cast<uint64_t>(time_indices.size()) * static_cast<uint64_t>(c.spatial_size);
  if (R != expected)
    value_error("streamed pool does not match the training grid: " + std::to_string(R) + " rows of " + num(F) +
                " values for " + std::to_string(time_indices.size()) + " frames of " + num(c.spatial_size) + " cells");
  std::vector<uint8_t> flags(R);
  bool dirty = false;
  uint64_t count;
  {
    py::gil_scoped_release nogil;
    count = pools::scan_pool_rows(const_cast<float*>(rows.data()), R, c.geom, flags.data(), false, &dirty);
  }
  if (dirty) {
    if (!rows.writeable()) rows = f32_view(rows.attr("copy")());
    float* data = rows.mutable_data();
    py::gil_scoped_release nogil;
    pools::scan_pool_rows(data, R, c.geom, flags.data(), true, nullptr);
  }
  // The valid row numbers, uint32 while every row number fits.
  auto valid_row_numbers = [&](auto type_tag) -> py::object {
    py::array_t<decltype(type_tag)> v(static_cast<py::ssize_t>(count));
    auto* out = v.mutable_data();
    {
      py::gil_scoped_release nogil;
      maskpos::write_positions(flags.data(), 0, R, out);
    }
    return std::move(v);
  };
  py::object valid_rows = py::none();
  if (count < R) valid_rows = maskpos::with_position_type<uint64_t>(R, valid_row_numbers);
  return py::make_tuple(time_indices, rows, valid_rows, py::int_(count));
}

// True when one pool holds every frame of the source.
bool whole_axis_pool(long long pool_frames, long long frame_count) { return pool_frames >= frame_count; }

// The pools of the run. When one pool holds the whole time axis, every pool is the
// source's chunks in a fresh random order. Otherwise the run walks the axis in
// passes: each pass is a fresh random permutation of all frames, cut into
// ceil(frames / pool_frames) pools of near-equal size (never above pool_frames),
// and each pool reads its frames in ascending order. Every frame is seen once a
// pass, and a pool mixes frames from across the whole axis. The draws come from
// one generator of a fixed seed, so the pools are the same on every run.
void load_pools(const ReaderContext& c) {
  handover::run_producer([&](py::handle item) { return put_pool(c, item); }, c.sentinel, nullptr,
                         [&] {
    py::object np = G("np");
    py::object rng = np.attr("random").attr("default_rng")(711);
    const long long chunk_count = std::max(1LL, ceil_quotient(c.frame_count, c.chunk_size_t));
    const long long k = std::min(c.chunks_in_pool, chunk_count);
    const bool whole = whole_axis_pool(c.pool_frames, c.frame_count);
    const long long pools_per_pass = whole ? 1 : ceil_quotient(c.frame_count, std::max(1LL, c.pool_frames));
    py::object order = py::none();
    long long next_pool = pools_per_pass;
    while (true) {
      if (truth(c.stop_event.attr("is_set")())) return;
      while (truth(c.pool_queue.attr("full")())) {
        if (truth(c.stop_event.attr("wait")(0.05))) return;
      }
      if (truth(c.stop_event.attr("is_set")())) return;
      py::array time_indices;
      if (whole) {
        py::object starts = rng.attr("choice")(chunk_count, py::arg("size") = k, py::arg("replace") = false);
        time_indices = chunk_frames(starts, c);
      } else {
        if (next_pool >= pools_per_pass) {
          order = rng.attr("permutation")(c.frame_count).attr("astype")(np.attr("int64"));
          next_pool = 0;
        }
        // pool j of a pass: positions [j * T / n, (j + 1) * T / n) of the permutation
        const long long first = static_cast<long long>(
            (static_cast<__int128>(next_pool) * c.frame_count) / pools_per_pass);
        const long long end = static_cast<long long>(
            (static_cast<__int128>(next_pool + 1) * c.frame_count) / pools_per_pass);
        ++next_pool;
        py::object part = order[py::slice(first, end, 1)];
        time_indices = py::reinterpret_borrow<py::array>(
            np.attr("ascontiguousarray")(np.attr("sort")(part)));
      }
      py::object frames = locked_read_timesteps(c.lock, c.source, time_indices);
      py::object pool = c.self.attr("_transform_native_streaming_pool")(frames);
      frames = py::none();
      py::tuple item = pool_item(c, time_indices, std::move(pool));
      if (!put_pool(c, item)) return;
    }
  });
}

// The sample pools of a run whose budget holds part of the axis. Every pool is one
// pass over the whole source in ascending reads of read_frames frames; from each read
// it keeps a uniform random share of the valid rows, the same share for every read,
// so that the pool is a uniform sample of the source's valid rows of `capacity` rows
// (the share comes from the valid rows the previous pass found; the first pass
// assumes every row valid). An item is (pool rows, their source row numbers, rows
// kept, valid rows seen in the pass). The draws come from one generator of a fixed
// seed, so the pools are the same on every run. Row numbers are uint32 while the
// source's rows fit, else uint64.
template <class Row>
void draw_sample_pools(const ReaderContext& c) {
  py::object np = G("np");
  py::object rng = np.attr("random").attr("default_rng")(711);
  const uint64_t F = c.geom.features();
  const uint64_t S = static_cast<uint64_t>(c.spatial_size);
  double valid_known = static_cast<double>(pools::mul_held(static_cast<uint64_t>(c.frame_count), S));
  while (true) {
    if (truth(c.stop_event.attr("is_set")())) return;
    // the next pool is drawn once the queued one was taken: two pools alive at once
    while (truth(c.pool_queue.attr("full")())) {
      if (truth(c.stop_event.attr("wait")(0.05))) return;
    }
    const double share = std::min(1.0, static_cast<double>(c.capacity) / std::max(1.0, valid_known));
    py::array_t<float> values({static_cast<py::ssize_t>(c.capacity), static_cast<py::ssize_t>(F)});
    py::array_t<Row> rows(static_cast<py::ssize_t>(c.capacity));
    uint64_t kept = 0, seen = 0;
    double carry = 0.0;
    for (long long f0 = 0; f0 < c.frame_count;) {
      if (truth(c.stop_event.attr("is_set")())) return;
      // reads stay within one chunk of chunk_size_t frames
      const long long chunk_end = std::min(c.frame_count, (f0 / c.chunk_size_t + 1) * c.chunk_size_t);
      const long long f1 = std::min(chunk_end, f0 + c.read_frames);
      const long long first = f0;
      f0 = f1;
      py::array time_indices =
          py::reinterpret_borrow<py::array>(np.attr("arange")(first, f1, py::arg("dtype") = np.attr("int64")));
      py::object frames = locked_read_timesteps(c.lock, c.source, time_indices);
      py::object pool = c.self.attr("_transform_native_streaming_pool")(frames);
      frames = py::none();
      py::tuple item = pool_item(c, time_indices, std::move(pool));
      const uint64_t count = static_cast<uint64_t>(to_ll(item[3]));
      seen += count;
      const double want = share * static_cast<double>(count) + carry;
      uint64_t k = static_cast<uint64_t>(std::floor(want));
      carry = want - static_cast<double>(k);
      k = std::min({k, count, c.capacity - kept});
      if (k == 0) continue;
      Float32Array group = f32_view(item[1]);
      HeldIndex base;
      if (!item[2].is_none()) base = index_array(item[2], "valid rows");
      const uint64_t seed = static_cast<uint64_t>(to_ll(rng.attr("integers")(0, 1LL << 62)));
      pools::IndexFault fault;
      uint64_t taken;
      {
        float* dst = values.mutable_data() + kept * F;
        Row* dst_rows = rows.mutable_data() + kept;
        py::gil_scoped_release nogil;
        taken = pools::sample_group_rows(group.data(), static_cast<uint64_t>(group.shape(0)), F, base.view, count, k,
                                         seed, static_cast<uint64_t>(first) * S, dst, dst_rows, &fault);
      }
      if (fault.failed) raise_fault(fault);
      kept += taken;
    }
    if (seen > 0) valid_known = static_cast<double>(seen);
    py::object kept_values = values[py::slice(0, static_cast<py::ssize_t>(kept), 1)];
    py::object kept_rows = rows[py::slice(0, static_cast<py::ssize_t>(kept), 1)];
    py::tuple item = py::make_tuple(kept_values, kept_rows, py::int_(kept), py::int_(seen));
    values = py::array_t<float>();
    rows = py::array_t<Row>();
    kept_values = py::none();
    kept_rows = py::none();
    if (!put_pool(c, item)) return;
  }
}

void load_sample_pools(const ReaderContext& c) {
  handover::run_producer([&](py::handle item) { return put_pool(c, item); }, c.sentinel, nullptr, [&] {
    if (c.wide_rows)
      draw_sample_pools<uint64_t>(c);
    else
      draw_sample_pools<uint32_t>(c);
  });
}

// ---- the per-pool batch producer (thread "zolv-native-stream-batches") -------

struct BatchContext {
  Float32Array pool_values, pool_time_values, xyz;
  py::object valid_rows;  // none: every row is valid
  HeldIndex valid_index;
  py::object sampler;
  long long valid_count = 0, spatial_size = 1, batch_size = 1, steps_for_pool = 0, seed = 0;
  py::object queue, stop, sentinel, full;
  // a sample pool: its rows' source row numbers (pool_time_values then holds the time
  // of every source frame)
  bool sampled = false;
  py::array sample_rows;  // uint32 or uint64
};

template <class Row>
void make_sample_batches(const BatchContext& c) {
  auto put = [&](py::handle item) { return handover::put(c.queue, item, c.stop, c.full); };
  py::object rng = G("np").attr("random").attr("default_rng")(c.seed);
  pools::SampledTables<Row> st;
  st.values = c.pool_values.data();
  st.rows = static_cast<const Row*>(c.sample_rows.data());
  st.count = std::min<uint64_t>(static_cast<uint64_t>(c.valid_count), static_cast<uint64_t>(c.sample_rows.size()));
  st.features = static_cast<uint64_t>(c.pool_values.shape(1));
  st.xy = c.xyz.data();
  st.cells = static_cast<uint64_t>(c.xyz.shape(0));
  st.t = c.pool_time_values.data();
  st.frames = static_cast<uint64_t>(c.pool_time_values.size());
  st.spatial_size = static_cast<uint64_t>(c.spatial_size);
  for (long long step = 0; step < c.steps_for_pool; ++step) {
    HeldIndex draws =
        index_array(rng.attr("integers")(0, c.valid_count, py::arg("size") = c.batch_size), "sampled positions");
    const auto n = static_cast<py::ssize_t>(draws.view.size);
    py::array_t<float> coords({n, py::ssize_t{3}});
    py::array_t<float> targets({n, static_cast<py::ssize_t>(st.features)});
    pools::IndexFault fault;
    {
      float* cp = coords.mutable_data();
      float* tp = targets.mutable_data();
      py::gil_scoped_release nogil;
      fault = pools::gather_sampled(st, draws.view, cp, tp);
    }
    if (fault.failed) raise_fault(fault);
    if (!put(py::make_tuple(coords, targets))) return;
  }
}

void make_pool_batches(const BatchContext& c) {
  auto put = [&](py::handle item) { return handover::put(c.queue, item, c.stop, c.full); };
  handover::run_producer(put, c.sentinel, nullptr, [&] {
    py::object rng = G("np").attr("random").attr("default_rng")(c.seed);
    if (c.sampled) {
      if (c.sample_rows.dtype().itemsize() == 8)
        make_sample_batches<uint64_t>(c);
      else
        make_sample_batches<uint32_t>(c);
      return;
    }
    pools::SampleTables tb = sample_tables(c.pool_values, c.xyz, c.pool_time_values, c.spatial_size);
    for (long long step = 0; step < c.steps_for_pool; ++step) {
      py::object selected;
      if (c.sampler.is_none())
        selected = rng.attr("integers")(0, c.valid_count, py::arg("size") = c.batch_size);
      else
        selected = G("_sample_hierarchical_cdf")(rng, c.sampler, c.batch_size, c.valid_count);
      HeldIndex draws = index_array(selected, "sampled positions");
      pools::MappedRows rows{draws.view, c.valid_index.view, static_cast<uint64_t>(c.valid_count)};
      auto batch = gather_batch(tb, draws.view.size, rows);
      if (!put(py::make_tuple(batch.first, batch.second))) return;
    }
  });
}

// ================================================================================
// Resident-pool training
// ================================================================================

// The resident-pool driver's settings, converted once, in this order.
struct ResidentSettings {
  long long epochs = 0, batch_size = 0, spatial_size = 0, refresh_epochs = 0;
  double lr = 0.0, warmup_frac = 0.0, rrmse_factor = 0.0;
  bool importance = false, rrmse = false;
  py::object alpha;
  EarlyStop es;
};

ResidentSettings read_resident_settings(const ResidentPoolArguments& a) {
  ResidentSettings s;
  s.epochs = to_ll(a.epochs);
  s.batch_size = to_ll(a.batch_size);
  s.lr = to_double(a.lr);
  s.spatial_size = to_ll(a.spatial_size);
  s.importance = truth(a.importance_sampling);
  s.warmup_frac = to_double(a.imp_warmup_frac);
  s.refresh_epochs = int_within(a.imp_refresh_epochs);
  s.alpha = py::float_(to_double(a.imp_alpha));
  s.rrmse = !a.rrmse_scale.is_none();
  s.rrmse_factor = s.rrmse ? to_double(a.rrmse_scale) : 0.0;
  s.es = early_stop_rule(a.early_stop, a.early_stop_patience, a.early_stop_min_delta_rel, a.early_stop_warmup_epochs,
                         a.early_stop_ema_alpha);
  return s;
}

// A resident-pool run: every epoch walks the valid samples in `passes_per_epoch`
// complete strided passes, each uploaded pool by pool (a fully resident pool is
// uploaded once), and after `warmup_epochs` each pool adds importance-weighted
// correction steps, `extra_fraction` of its batches.
struct ResidentPlan {
  ResidentSettings s;
  HeldIndex valid;
  Float32Array values, spatial_coords, time_values;
  pools::SampleTables tables;
  long long valid_count = 0;          // samples of a pass
  long long capacity = 0;             // samples a pool holds
  long long passes_per_epoch = 1;     // complete passes per epoch
  long long uniform_steps = 0;        // uniform steps per epoch
  long long warmup_epochs = 0;        // epochs before the correction steps start
  double extra_fraction = 0.0;        // correction steps per pool, as a share of its batches
  std::vector<long long> pool_sizes;  // the pools of a pass
  long long uniform_total = 0, total_steps = 0;
  bool full_resident = false;

  // Importance-weighted correction steps after a pool of `count` samples.
  long long correction_steps(long long count) const {
    if (extra_fraction <= 0.0) return 0;
    double batches = std::ceil(static_cast<double>(count) / static_cast<double>(s.batch_size));
    return trunc_double(std::ceil(batches * extra_fraction));  // held at the 64-bit maximum
  }
};

ResidentPlan plan_resident_run(const ResidentPoolArguments& a, ResidentSettings settings) {
  ResidentPlan plan;
  plan.s = std::move(settings);
  const long long B = plan.s.batch_size, epochs = plan.s.epochs;

  // Counts and capacity.
  plan.valid = index_array(a.valid_positions, "valid_positions");
  const long long N = static_cast<long long>(plan.valid.view.size);
  plan.valid_count = N;
  if (N <= 0) value_error("resident-pool training needs at least one valid sample");
  if (B <= 0) value_error("batch_size must be positive");
  if (plan.s.spatial_size <= 0) value_error("spatial_size must be positive");
  plan.capacity = std::min(to_ll(a.resident_capacity), N);
  if (plan.capacity <= 0) value_error("resident_capacity must be positive");
  if (!std::isfinite(plan.s.warmup_frac)) value_error("imp_warmup_frac must be between 0 and 1");
  plan.values = f32_view(a.values);
  plan.spatial_coords = f32_view(a.spatial_coords);
  plan.time_values = f32_view(a.time_values);
  plan.tables = sample_tables(plan.values, plan.spatial_coords, plan.time_values, plan.s.spatial_size);

  // Passes per epoch.
  const long long pass_steps = std::max(1LL, ceil_quotient(N, B));
  if (N < 1000000) {
    long long minimum_steps = std::max(1LL, ceil_quotient(kMinPlannedSteps, std::max(1LL, epochs)));
    plan.passes_per_epoch = std::max(1LL, ceil_quotient(minimum_steps, pass_steps));
  }
  plan.uniform_steps = saturating_mul(pass_steps, plan.passes_per_epoch);
  plan.warmup_epochs = std::min(
      epochs, std::max(0LL, static_cast<long long>(std::ceil(static_cast<double>(epochs) * plan.s.warmup_frac))));

  // Correction share.
  double extra = env_number("DAZUZE_IMPORTANCE_EXTRA_FRAC", "0.125");
  if (!plan.s.importance) extra = 0.0;
  if (extra < 0.0) value_error("DAZUZE_IMPORTANCE_EXTRA_FRAC must be non-negative");
  if (!(extra <= 0.0) && !std::isfinite(extra)) value_error("DAZUZE_IMPORTANCE_EXTRA_FRAC must be a finite fraction");
  plan.extra_fraction = extra;

  // Pools of a pass and the step plan.
  for (long long remaining = N; remaining > 0;) {
    long long take = std::min(plan.capacity, remaining);
    plan.pool_sizes.push_back(take);
    remaining -= take;
  }
  long long corrections_per_pass = 0;
  for (long long size : plan.pool_sizes)
    corrections_per_pass = saturating_add(corrections_per_pass, plan.correction_steps(size));
  const long long active_epochs = std::max(0LL, epochs - plan.warmup_epochs);
  plan.uniform_total = saturating_mul(epochs, plan.uniform_steps);
  const long long active_passes = saturating_mul(active_epochs, plan.passes_per_epoch);
  plan.total_steps = saturating_add(plan.uniform_total, saturating_mul(active_passes, corrections_per_pass));
  plan.full_resident = plan.capacity >= N;
  return plan;
}

// The plan lines.
void print_resident_plan(const ResidentPlan& plan, const py::object& pool_bytes_per_sample) {
  const long long C = plan.capacity, N = plan.valid_count;
  py::object resident_bytes =
      py::reinterpret_steal<py::object>(PyNumber_Multiply(py::int_(C).ptr(), py_int(pool_bytes_per_sample).ptr()));
  if (!resident_bytes) throw py::error_already_set();
  std::string description =
      C < N ? format_text(py::int_(C), ",") + " of " + format_text(py::int_(N), ",") + " samples per pool"
            : "all " + format_text(py::int_(N), ",") + " samples";
  py_print("Native resident GPU passes: " + description + ", " + to_str(G("_format_mb")(resident_bytes)) + ", " +
           num(static_cast<long long>(plan.pool_sizes.size())) + " pool(s)/pass");
  py_print("Native epoch coverage: " + num(plan.passes_per_epoch) + " complete pass(es), " + num(plan.uniform_steps) +
           " uniform steps/epoch");
  if (plan.extra_fraction > 0.0)
    py_print("Native importance correction: starts after " + num(plan.warmup_epochs) + " epoch(s), +" +
             format_text(py::float_(plan.extra_fraction), ".1%") + " weighted steps per resident pool");
  py_print("Native optimizer steps: " + num(plan.uniform_total) + " uniform + " +
           num(plan.total_steps - plan.uniform_total) + " importance");
}

// The training loop of a resident-pool run; every engine call on the caller's thread.
struct ResidentTrainer {
  ResidentTrainer(const ResidentPlan& plan_, py::object model_)
      : plan(plan_), model(std::move(model_)), dead_field(plan_.total_steps) {}

  const ResidentPlan& plan;
  py::object model, bar, rng;
  double eta_min = 0.0;
  long long completed = 0;
  DeadFieldWatch dead_field;

  double learning_rate() const { return cosine_lr(plan.s.lr, eta_min, completed, std::max(1LL, plan.total_steps)); }

  template <class RowOf>
  void upload(uint64_t n, const RowOf& row_of) {
    auto pool = gather_batch(plan.tables, n, row_of);
    model.attr("upload_training_pool")(pool.first, pool.second);
    model.attr("set_training_pool_importance_alpha")(plan.s.alpha);
  }

  void set_postfix(py::handle loss, double rate) {
    py::dict kw;
    kw["loss"] = format_text(loss, ".2e");
    if (!plan.s.rrmse) {
      kw["lr"] = format_text(py::float_(rate), ".2e");
    } else {
      double v = to_double(loss) * plan.s.rrmse_factor;
      kw["rrmse"] = format_text(py::float_(100.0 * std::sqrt(std::max(0.0, v))), ".2f") + "%";
    }
    bar.attr("set_postfix")(**kw);
  }

  void count_step() {
    ++completed;
    bar.attr("update")(1);
    dead_field.check(model, completed);
  }

  // The uniform steps over one pool, batch by batch along the pool's walk; the loss
  // is read every 100 steps and at the end of the epoch's last pass.
  void train_pool_range(long long pool_count, long long pool_stride, long long pool_offset, bool last_of_epoch,
                        EpochLoss& epoch_loss) {
    const long long B = plan.s.batch_size;
    for (long long local_cursor = 0; local_cursor < pool_count;) {
      const long long count = std::min(B, pool_count - local_cursor);
      // A fully resident pool keeps the order of valid_positions: a batch starts at the
      // walk's entry for its first row, and the engine steps on by the pass stride.
      long long start = local_cursor;
      if (plan.full_resident) {
        const uint64_t offset = static_cast<uint64_t>(pool_offset), stride = static_cast<uint64_t>(pool_stride);
        start = static_cast<long long>(
            walk_entry(offset, static_cast<uint64_t>(local_cursor), stride, static_cast<uint64_t>(pool_count)));
      }
      const long long next_step = completed + 1;
      const bool read_loss = next_step % 100 == 0 || (last_of_epoch && local_cursor + count >= pool_count);
      const double rate = learning_rate();
      if (read_loss) {
        py::object loss = model.attr("train_step_from_pool_range")(start, pool_stride, count, rate);
        require_finite_loss(to_double(loss), completed + 1, plan.total_steps, plan.s.lr);
        epoch_loss.add(to_double(loss));
        set_postfix(loss, rate);
      } else {
        model.attr("train_step_from_pool_range_async")(start, pool_stride, count, rate);
      }
      count_step();
      local_cursor += count;
    }
  }

  // The importance-weighted correction steps after a pool.
  void correct_pool(long long epoch, long long pool_count) {
    const bool refresh = !plan.full_resident || epoch % std::max(1LL, plan.s.refresh_epochs) == 0;
    if (refresh) model.attr("refresh_training_pool_cdf")();
    const long long corrections = plan.correction_steps(pool_count);
    for (long long k = 0; k < corrections; ++k) {
      model.attr("train_step_from_pool_async")(std::min(plan.s.batch_size, pool_count), learning_rate(),
                                               py::arg("importance") = true);
      count_step();
    }
  }

  // One complete pass: a fresh walk, then the pools in turn.
  void run_pass(long long epoch, bool last_pass, bool importance_active, EpochLoss& epoch_loss) {
    const long long N = plan.valid_count;
    const PassDraw walk = draw_pass(N, [&](long long lo, long long hi) { return to_ll(rng.attr("integers")(lo, hi)); });
    const long long s = static_cast<long long>(walk.stride), o = static_cast<long long>(walk.offset);
    const long long last_pool = static_cast<long long>(plan.pool_sizes.size()) - 1;
    long long global_cursor = 0;
    for (long long pool_index = 0; pool_index <= last_pool; ++pool_index) {
      const long long pool_count = plan.pool_sizes[static_cast<size_t>(pool_index)];
      long long pool_stride = 1, pool_offset = 0;
      if (plan.full_resident) {
        pool_stride = s;
        pool_offset = o;
      } else {
        upload(static_cast<uint64_t>(pool_count),
               pools::StridedRows{plan.valid.view, static_cast<uint64_t>(o), static_cast<uint64_t>(global_cursor),
                                  static_cast<uint64_t>(s), static_cast<uint64_t>(N)});
      }
      train_pool_range(pool_count, pool_stride, pool_offset, last_pass && pool_index == last_pool, epoch_loss);
      if (importance_active) correct_pool(epoch, pool_count);
      global_cursor += pool_count;
    }
  }

  void run_epochs() {
    EarlyStop es = plan.s.es;
    for (long long epoch = 0; epoch < plan.s.epochs; ++epoch) {
      EpochLoss epoch_loss;
      const bool importance_active = epoch >= plan.warmup_epochs && plan.extra_fraction > 0.0;
      for (long long pass = 0; pass < plan.passes_per_epoch; ++pass)
        run_pass(epoch, pass == plan.passes_per_epoch - 1, importance_active, epoch_loss);
      if (es.enabled && epoch_loss.count > 0) {
        if (es.update(epoch_loss.take_mean(), epoch + 1)) break;
      }
    }
  }
};

}  // namespace

O fit_native_resident_pools(O self, const ResidentPoolArguments& arguments) {
  ResidentSettings settings = read_resident_settings(arguments);
  py::object model = self.attr("model");
  const ResidentPlan plan = plan_resident_run(arguments, std::move(settings));
  print_resident_plan(plan, arguments.pool_bytes_per_sample);

  ResidentTrainer trainer(plan, model);
  // A fully resident pool is uploaded once, in the order of valid_positions.
  if (plan.full_resident)
    trainer.upload(static_cast<uint64_t>(plan.valid_count),
                   pools::StridedRows{plan.valid.view, 0, 0, 1, static_cast<uint64_t>(plan.valid_count)});

  // Generator, schedule state and the bar.
  trainer.rng = G("np").attr("random").attr("default_rng")(29071);
  trainer.eta_min = std::min(plan.s.lr, 0.0001);
  trainer.bar = G("tqdm")(py::arg("total") = plan.total_steps,
                          py::arg("desc") = "Training native_" + to_str(model.attr("device")));
  try {
    trainer.run_epochs();
  } catch (...) {
    quietly([&] { trainer.bar.attr("close")(); });
    throw;
  }
  trainer.bar.attr("close")();
  return py::bool_(trainer.completed > 0);
}

// ================================================================================
// Streaming training
// ================================================================================

namespace {

// The streaming driver's checks, in their order; each setting is converted here once.
FitSettings check_streaming_settings(const FitArguments& given) {
  FitSettings s;
  s.given = given;
  s.loss_type = upper_loss_type(given.loss_type);
  if (s.loss_type != "MSE") value_error("native streaming currently supports loss_type='MSE' only");
  note_single_learning_rate(given);
  s.epochs = to_ll(given.epochs);
  if (s.epochs <= 0) value_error("epochs and batch_size must be positive");
  s.batch_size = py_int(given.batch_size);
  if (int_within(s.batch_size) <= 0) value_error("epochs and batch_size must be positive");
  s.imp_warmup_frac = to_double(given.imp_warmup_frac);
  if (!(0.0 <= s.imp_warmup_frac && s.imp_warmup_frac <= 1.0)) value_error("imp_warmup_frac must be between 0 and 1");
  s.imp_alpha = to_double(given.imp_alpha);
  if (s.imp_alpha < 0.0) value_error("importance alpha must be non-negative and refresh positive");
  s.imp_refresh_epochs = int_within(given.imp_refresh_epochs);
  if (s.imp_refresh_epochs <= 0) value_error("importance alpha must be non-negative and refresh positive");
  return s;
}

// The plan of a streaming run: batch size, grid, steps and pool settings.
struct StreamPlan {
  py::object source, model, meta;
  long long batch_size = 0;
  long long frame_count = 0, height = 0, width = 0, n_bands = 0;
  BlockDims block;
  long long features = 0;      // values per training row: bands x block pixels
  long long spatial_size = 0;  // rows per frame
  long long total_pixels = 0;  // rows of the source
  long long total_steps = 0, reporting_steps = 1, warmup_steps = 0;
  long long chunk_frames = 1, chunks_in_pool = 1, pool_reuse = 1;
  py::object pool_reuse_setting;  // int() of the setting, as the start line shows it
};

// The source's grid and the block layout of its training rows.
void read_stream_grid(py::handle self, StreamPlan& plan) {
  plan.frame_count = to_ll(plan.source.attr("n_timesteps"));
  plan.meta = self.attr("meta_info");
  plan.height = to_ll(plan.meta[py::str("height")]);
  plan.width = to_ll(plan.meta[py::str("width")]);
  plan.block = model_block_size(self, /*require_config=*/true);
  const long long block_height = plan.block.height, block_width = plan.block.width;
  plan.n_bands = to_ll(plan.source.attr("n_bands"));
  const long long frame_count = plan.frame_count, height = plan.height, width = plan.width, n_bands = plan.n_bands;
  if (frame_count <= 0 || height <= 0 || width <= 0 || n_bands <= 0)
    value_error("native streaming needs a non-empty source: " + num(frame_count) + " frame(s) of " + num(height) +
                " x " + num(width) + " cells and " + num(n_bands) + " band(s)");
  long long F = 0;
  if (__builtin_mul_overflow(n_bands, block_height, &F) || __builtin_mul_overflow(F, block_width, &F))
    value_error("block_size [" + num(block_height) + ", " + num(block_width) + "] is too large: blocks of " +
                num(block_height) + " x " + num(block_width) + " pixels with " + num(n_bands) +
                " band(s) exceed the 64-bit range");
  plan.features = F;
  if (__builtin_mul_overflow(height, width, &plan.spatial_size) ||
      __builtin_mul_overflow(frame_count, plan.spatial_size, &plan.total_pixels))
    value_error("native streaming grid is too large: " + num(frame_count) + " frame(s) of " + num(height) + " x " +
                num(width) + " cells exceed the 64-bit range");
}

// Batch size (device rule, grid, workload rule), step plan and pool settings, then
// the start line.
StreamPlan plan_stream(py::handle self, const FitSettings& s) {
  StreamPlan plan;
  plan.source = self.attr("streaming_source");
  plan.model = self.attr("model");
  py::object decision = G("_native_training_batch_size")(plan.model, s.batch_size);
  plan.batch_size = int_within(decision[py::int_(0)]);
  {
    py::object reason = decision[py::int_(1)];
    if (truth(reason))
      py_print("Native batch size auto-adjusted to " + to_str(decision[py::int_(0)]) + " (requested " +
               to_str(s.batch_size) + "; " + to_str(reason) + ").");
  }
  read_stream_grid(self, plan);
  {
    py::object wdecision = workload_batch_decision(G("_native_workload_batch_size"), py::int_(plan.batch_size),
                                                       py::int_(plan.total_pixels), s.given.epochs, s.min_steps());
    long long workload_size = to_ll(wdecision[py::int_(0)]);
    py::object reason = wdecision[py::int_(1)];
    if (truth(reason))
      py_print("Native batch size workload-adjusted to " + to_str(wdecision[py::int_(0)]) + " (from " +
               num(plan.batch_size) + "; " + to_str(reason) + ").");
    plan.batch_size = workload_size;
  }
  if (plan.batch_size <= 0) value_error("epochs and batch_size must be positive");
  const long long steps_per_epoch = std::max(ceil_quotient(plan.total_pixels, plan.batch_size), 1LL);
  const StepPlan steps = plan_steps(steps_per_epoch, s.epochs, s.min_steps());
  plan.total_steps = steps.total_steps;
  plan.reporting_steps = steps.reporting_steps;
  plan.warmup_steps = scaled_count(plan.total_steps, s.imp_warmup_frac);

  // A chunk longer than the source reads what one of the source's length reads.
  plan.chunk_frames = int_within(py::getattr(self, "_streaming_chunk_size", py::int_(24)),
                                 std::numeric_limits<long long>::min(), std::max(1LL, plan.frame_count));
  plan.chunks_in_pool = int_within(py::getattr(self, "_streaming_chunks_in_pool", py::int_(32)));
  plan.pool_reuse_setting = py_int(py::getattr(self, "_streaming_pool_refresh_every", py::int_(16)));
  plan.pool_reuse = int_within(plan.pool_reuse_setting);
  if (plan.chunk_frames <= 0 || plan.chunks_in_pool <= 0 || plan.pool_reuse <= 0)
    value_error("native streaming pool settings must be positive");

  py_print("Native Streaming Start: backend=native_" + to_str(plan.model.attr("device")) +
           ", steps=" + num(plan.total_steps) + ", batch=" + num(plan.batch_size) +
           ", pool reuse=" + to_str(plan.pool_reuse_setting) + " passes");
  return plan;
}

// The pixel layout of a streamed pool: bands, blocks and the pixel grid (the
// original shape when the layout recorded one, else the source's own).
pools::PoolGeometry pool_geometry(const StreamPlan& plan) {
  pools::PoolGeometry geom;
  geom.bands = static_cast<uint64_t>(plan.n_bands);
  geom.bh = static_cast<uint64_t>(plan.block.height);
  geom.bw = static_cast<uint64_t>(plan.block.width);
  geom.h = static_cast<uint64_t>(plan.height);
  geom.w = static_cast<uint64_t>(plan.width);
  geom.height = geom.h * geom.bh;
  geom.width = geom.w * geom.bw;
  py::object shape = plan.meta.attr("get")("original_shape", py::none());
  if (!shape.is_none() && py::len(shape) >= 3) {
    geom.height = static_cast<uint64_t>(std::max(0LL, to_ll(shape[py::int_(1)])));
    geom.width = static_cast<uint64_t>(std::max(0LL, to_ll(shape[py::int_(2)])));
  } else if (py::hasattr(plan.source, "height") && py::hasattr(plan.source, "width")) {
    geom.height = static_cast<uint64_t>(std::max(0LL, to_ll(plan.source.attr("height"))));
    geom.width = static_cast<uint64_t>(std::max(0LL, to_ll(plan.source.attr("width"))));
  }
  return geom;
}

// Pools under the memory budget, with a line when they had to shrink.
pools::StreamPoolPlan budget_pools(const StreamPlan& plan, const pools::PoolGeometry& geom) {
  const uint64_t budget = streaming_memory_budget();
  const uint64_t frame_bytes =
      pools::stream_frame_bytes(static_cast<uint64_t>(plan.spatial_size), static_cast<uint64_t>(plan.features),
                                pools::mul_held(geom.height, geom.width), static_cast<uint64_t>(plan.n_bands));
  const pools::StreamPoolPlan pool_plan =
      pools::plan_stream_pools(plan.chunk_frames, plan.chunks_in_pool, plan.frame_count, frame_bytes, budget);
  if (pool_plan.shrunk) {
    const long long asked = pools::stream_pool_frames(plan.chunk_frames, plan.chunks_in_pool, plan.frame_count);
    const double need_mb = static_cast<double>(frame_bytes) * static_cast<double>(pool_plan.pool_frames) / 1048576.0;
    py_print("Native streaming pool: " + num(pool_plan.pool_frames) + " frames (" + num(pool_plan.chunks_in_pool) +
             " chunk(s) of " + num(pool_plan.chunk_frames) + ") instead of " + num(asked) +
             " to fit the memory budget of " + mb_text(static_cast<double>(budget) / 1048576.0) +
             " MB (DAZUZE_STREAMING_MEMORY_BUDGET_MB); the pools held at once take about " + mb_text(need_mb) + " MB");
  }
  return pool_plan;
}

// One pool as the reader handed it over, with the time coordinate of every frame.
struct StreamPool {
  py::array time_indices;
  Float32Array values;
  py::object valid_rows;  // none: every row is valid
  long long valid_count = 0;
  HeldIndex frames;
  py::array_t<float> time_values;
  // a sample pool: `values` holds its rows, `sample_rows` their source row numbers,
  // `valid_count` how many; `seen` the valid rows of the pass it was drawn from
  bool sampled = false;
  py::array sample_rows;
  long long seen = 0;
};

// How a pool trains: from an engine-resident subsample, or from host batches made
// by a producer thread of its own.
struct PoolSteps {
  bool resident = false;
  long long steps = 0;
  py::object batch_queue, batch_sentinel;
};

// A streaming run from its plan: the reader, the pools in turn, and the clean-up.
class StreamingRun {
 public:
  StreamingRun(py::object self, const FitSettings& s, StreamPlan plan)
      : self_(std::move(self)), plan_(std::move(plan)), dead_field_(plan_.total_steps) {
    // Everything the producers need is converted before any of them starts.
    importance_ = s.importance_sampling();
    alpha_ = py::float_(s.imp_alpha);
    refresh_epochs_ = s.imp_refresh_epochs;
    lr_ = s.lr();
    es_ = s.early_stop();
    time_table_ = f32_view(G("_as_numpy")(self_.attr("time_lut")));
    xyz_ = f32_view(G("_as_numpy")(self_.attr("xyz_cache")));
    if (xyz_.ndim() != 2 || xyz_.shape(1) != 2) value_error("xyz_cache must be an array of [x, y] rows");
    geom_ = pool_geometry(plan_);
    pool_plan_ = budget_pools(plan_, geom_);
    plan_sampling();
  }

  py::object train() {
    start_reader();
    try {
      run_pools();
    } catch (...) {
      clean_up(false);
      throw;
    }
    clean_up(true);
    return py::bool_(completed_ > 0);
  }

 private:
  // When the budget cuts the pool below the whole axis, the pools become samples of
  // rows drawn across the whole axis (one pass over the source per pool), so that
  // every batch spans every frame. The requested pools are kept otherwise.
  void plan_sampling() {
    sampled_ = pool_plan_.shrunk && !whole_axis_pool(pool_plan_.pool_frames, plan_.frame_count);
    if (!sampled_) return;
    const uint64_t cells = static_cast<uint64_t>(plan_.spatial_size), F = static_cast<uint64_t>(plan_.features);
    const uint64_t pixels = pools::mul_held(geom_.height, geom_.width), bands = static_cast<uint64_t>(plan_.n_bands);
    wide_rows_ = static_cast<uint64_t>(plan_.total_pixels) > 0xFFFFFFFFull;
    sample_plan_ = pools::plan_sample_pools(pool_plan_.chunk_frames, pool_plan_.pool_frames,
                                            pools::stream_frame_bytes(cells, F, pixels, bands),
                                            pools::stream_read_frame_bytes(cells, F, pixels, bands), F,
                                            wide_rows_ ? 8 : 4);
    sample_plan_.capacity = std::min<uint64_t>(sample_plan_.capacity,
                                               pools::mul_held(static_cast<uint64_t>(plan_.frame_count), cells));
    py_print("Native streaming sample pools: " + std::to_string(sample_plan_.capacity) + " rows drawn from all " +
             num(plan_.frame_count) + " frames per pool, read " + num(sample_plan_.read_frames) + " frames at a time");
  }

  // The reader thread "zolv-native-stream-io" and the bar.
  void start_reader() {
    kit_ = queue_kit();
    queue_mod_ = py::module_::import("queue");
    threading_ = py::module_::import("threading");
    py::object lock = source_lock(plan_.source);

    reader_ = std::make_shared<ReaderContext>();
    reader_->self = self_;
    reader_->source = plan_.source;
    reader_->lock = lock;
    reader_->pool_queue = queue_mod_.attr("Queue")(py::arg("maxsize") = 1);
    reader_->sentinel = builtin("object")();
    reader_->stop_event = threading_.attr("Event")();
    reader_->full = kit_.full;
    reader_->frame_count = plan_.frame_count;
    reader_->chunk_size_t = pool_plan_.chunk_frames;
    reader_->chunks_in_pool = pool_plan_.chunks_in_pool;
    reader_->pool_frames = pool_plan_.pool_frames;
    reader_->spatial_size = plan_.spatial_size;
    reader_->geom = geom_;
    reader_->sampled = sampled_;
    reader_->read_frames = sample_plan_.read_frames;
    reader_->capacity = sample_plan_.capacity;
    reader_->wide_rows = wide_rows_;

    bar_ = G("tqdm")(py::arg("total") = plan_.total_steps,
                     py::arg("desc") = "Streaming native_" + to_str(plan_.model.attr("device")));
    try {
      std::shared_ptr<ReaderContext> reader = reader_;
      py::cpp_function body([reader]() {
        if (reader->sampled)
          load_sample_pools(*reader);
        else
          load_pools(*reader);
      });
      io_thread_ = daemon_thread(body, "zolv-native-stream-io");
      io_thread_.attr("start")();
    } catch (...) {
      quietly([&] { reader_->stop_event.attr("set")(); });
      quietly([&] { bar_.attr("close")(); });
      throw;
    }
  }

  // Every step runs. After a normal run the first error of a step (an interrupt during
  // a join, say) is raised; after a failed run the run's own exception goes on instead.
  void clean_up(bool raise_step_error) {
    py::object step_error;
    auto step = [&](auto&& fn) {
      try {
        fn();
      } catch (py::error_already_set& e) {
        if (!step_error) step_error = handover::exception_object(e);
      } catch (...) {
      }
    };
    step([&] {
      if (!batch_stop_.is_none()) batch_stop_.attr("set")();
    });
    step([&] { reader_->stop_event.attr("set")(); });
    step([&] {
      if (!batch_thread_.is_none()) batch_thread_.attr("join")(1.0);
    });
    step([&] { io_thread_.attr("join")(2.0); });
    step([&] { bar_.attr("close")(); });
    if (raise_step_error && step_error) raise_object(step_error);
  }

  // The next pool from the reader; false at its end mark.
  bool take_pool(StreamPool* pool) {
    py::object item = handover::take(reader_->pool_queue, io_thread_, kit_.empty,
                                     "native streaming I/O thread ended without handing over its end marker",
                                     nullptr, &interrupts_);
    if (item.is(reader_->sentinel)) return false;
    if (is_exception(item)) raise_object(item);
    if (sampled_) {
      pool->sampled = true;
      pool->values = f32_view(item[py::int_(0)]);
      pool->sample_rows = py::reinterpret_borrow<py::array>(py::object(item[py::int_(1)]));
      pool->valid_count = to_ll(item[py::int_(2)]);
      pool->seen = to_ll(item[py::int_(3)]);
      pool->time_values = time_table_;
      return true;
    }
    pool->time_indices = py::reinterpret_borrow<py::array>(py::object(item[py::int_(0)]));
    pool->values = f32_view(item[py::int_(1)]);
    pool->valid_rows = item[py::int_(2)];
    pool->valid_count = to_ll(item[py::int_(3)]);
    item = py::none();

    // Time coordinate of every pool frame.
    pool->frames = index_array(pool->time_indices, "time_indices");
    const HeldIndex& frames = pool->frames;
    pool->time_values = py::array_t<float>(static_cast<py::ssize_t>(frames.view.size));
    float* out = pool->time_values.mutable_data();
    const float* lut = time_table_.data();
    const uint64_t lut_size = static_cast<uint64_t>(time_table_.size());
    pools::FaultCollector faults;
    for (uint64_t i = 0; i < frames.view.size; ++i) {
      uint64_t f;
      if (!frames.view.get(i, &f, i, faults)) break;
      if (f >= lut_size) {
        faults.report(i, static_cast<int64_t>(f), lut_size);
        break;
      }
      out[i] = lut[f];
    }
    if (faults.any()) raise_fault(faults.result());
    return true;
  }

  // Notes the frames of a pool without any valid row. True when every frame of the
  // source is such and none was seen valid: the source holds no valid sample.
  bool only_empty_frames(const StreamPool& pool) {
    for (uint64_t i = 0; i < pool.frames.view.size; ++i) {
      uint64_t f;
      pools::FaultCollector ignore;
      if (pool.frames.view.get(i, &f, i, ignore) && f < frame_empty_.size() && !frame_empty_[f]) {
        frame_empty_[f] = 1;
        ++empty_frames_;
      }
    }
    return !seen_valid_ && empty_frames_ >= plan_.frame_count;
  }

  // Uploads a resident subsample on the "wgpu" device when the budget holds a
  // batch; true when it did.
  bool upload_resident_subsample(const StreamPool& pool, const HeldIndex& valid_index, const pools::SampleTables& tb,
                                 long long* resident_count) {
    py::object model = plan_.model;
    if (!py_eq(model.attr("device"), py::str("wgpu"))) return false;
    const long long bytes_per_sample = (3 + plan_.features + 2) * 4;
    const long long storage_limit = to_ll(model.attr("storage_limit_bytes"));
    const double limit_fraction = env_number("DAZUZE_NATIVE_RESIDENT_POOL_FRACTION", "0.5");
    const double max_pool_mb = env_number("DAZUZE_NATIVE_RESIDENT_POOL_MAX_MB", "512");
    const long long pool_limit = std::min(trunc_double(static_cast<double>(storage_limit) * limit_fraction),
                                          trunc_double(max_pool_mb * 1048576.0));
    *resident_count = std::min(floor_div(pool_limit, bytes_per_sample), pool.valid_count);
    if (*resident_count < plan_.batch_size) return false;
    py::object rng = G("np").attr("random").attr("default_rng")(29000 + completed_);
    py::object drawn = rng.attr("integers")(0, pool.valid_count, py::arg("size") = *resident_count);
    HeldIndex draws = index_array(drawn, "resident sample");
    pools::MappedRows rows{draws.view, valid_index.view, static_cast<uint64_t>(pool.valid_count)};
    auto subsample = gather_batch(tb, draws.view.size, rows);
    model.attr("upload_training_pool")(subsample.first, subsample.second);
    model.attr("set_training_pool_importance_alpha")(alpha_);
    return true;
  }

  // Readies a pool with valid rows: the resident subsample or the importance
  // sampler, the pool's step count, and the batch producer
  // ("zolv-native-stream-batches") for host batches.
  PoolSteps prepare_pool(const StreamPool& pool) {
    const long long B = plan_.batch_size;
    if (pool.sampled) return prepare_sample_pool(pool);
    HeldIndex valid_index;
    if (!pool.valid_rows.is_none()) valid_index = index_array(pool.valid_rows, "valid rows");
    pools::SampleTables tb = sample_tables(pool.values, xyz_, pool.time_values, plan_.spatial_size);

    PoolSteps steps;
    long long resident_count = 0;
    steps.resident = upload_resident_subsample(pool, valid_index, tb, &resident_count);

    py::object sampler = py::none();
    if (!steps.resident && importance_ && completed_ >= plan_.warmup_steps) {
      py::object positions = pool.valid_rows;
      if (positions.is_none()) {
        const long long pool_size = static_cast<long long>(pool.values.shape(0));
        py::object np = G("np");
        positions = np.attr("arange")(
            pool_size, py::arg("dtype") = pool_size <= 0xFFFFFFFFLL ? np.attr("uint32") : np.attr("uint64"));
      }
      sampler = self_.attr("_native_importance_sampler")(pool.values, positions, xyz_, pool.time_values,
                                                         plan_.spatial_size, B, alpha_);
    }
    const long long n_rows = steps.resident ? resident_count : pool.valid_count;
    steps.steps = std::min(plan_.total_steps - completed_,
                           saturating_mul(std::max(ceil_quotient(n_rows, B), 1LL), pool_passes()));

    steps.batch_queue = queue_mod_.attr("Queue")(py::arg("maxsize") = 6);
    steps.batch_sentinel = builtin("object")();
    batch_stop_ = threading_.attr("Event")();
    if (!steps.resident) {
      auto ctx = std::make_shared<BatchContext>();
      ctx->pool_values = pool.values;
      ctx->pool_time_values = pool.time_values;
      ctx->valid_rows = pool.valid_rows;
      ctx->valid_index = valid_index;
      ctx->sampler = sampler;
      ctx->valid_count = pool.valid_count;
      start_batches(ctx, steps);
    }
    return steps;
  }

  // Fills the settings every pool's batches share and starts the thread that makes them.
  void start_batches(const std::shared_ptr<BatchContext>& ctx, const PoolSteps& steps) {
    ctx->xyz = xyz_;
    ctx->spatial_size = plan_.spatial_size;
    ctx->batch_size = plan_.batch_size;
    ctx->steps_for_pool = steps.steps;
    ctx->seed = 17000 + completed_;
    ctx->queue = steps.batch_queue;
    ctx->stop = batch_stop_;
    ctx->sentinel = steps.batch_sentinel;
    ctx->full = kit_.full;
    py::cpp_function body([ctx]() { make_pool_batches(*ctx); });
    batch_thread_ = daemon_thread(body, "zolv-native-stream-batches");
    batch_thread_.attr("start")();
  }

  // A sample pool trains from host batches, uniform draws of its rows, one pass over
  // it: a pool drawn again and again would let the model fit its rows rather than the
  // source.
  PoolSteps prepare_sample_pool(const StreamPool& pool) {
    const long long B = plan_.batch_size;
    PoolSteps steps;
    steps.steps = std::min(plan_.total_steps - completed_, std::max(ceil_quotient(pool.valid_count, B), 1LL));
    steps.batch_queue = queue_mod_.attr("Queue")(py::arg("maxsize") = 6);
    steps.batch_sentinel = builtin("object")();
    batch_stop_ = threading_.attr("Event")();
    auto ctx = std::make_shared<BatchContext>();
    ctx->sampled = true;
    ctx->pool_values = pool.values;
    ctx->sample_rows = pool.sample_rows;
    ctx->pool_time_values = time_table_;
    ctx->valid_count = pool.valid_count;
    start_batches(ctx, steps);
    return steps;
  }

  // One resident step; the loss is read every 100 steps, at the end of an epoch and
  // at the last step. True when it was read.
  bool resident_step(double current_lr, long long* refresh_at, bool* importance_active, double* loss) {
    py::object model = plan_.model;
    const long long refresh_interval = std::max(saturating_mul(plan_.reporting_steps, refresh_epochs_), 1LL);
    if (importance_ && completed_ >= *refresh_at) {
      model.attr("refresh_training_pool_cdf")();
      *importance_active = true;
      *refresh_at = saturating_add(*refresh_at, refresh_interval);
    }
    const long long B = plan_.batch_size;
    const long long next_step = completed_ + 1;
    const bool read_loss =
        next_step % 100 == 0 || next_step % plan_.reporting_steps == 0 || next_step == plan_.total_steps;
    if (read_loss) {
      *loss = to_double(model.attr("train_step_from_pool")(B, current_lr, py::arg("importance") = *importance_active));
      return true;
    }
    model.attr("train_step_from_pool_async")(B, current_lr, py::arg("importance") = *importance_active);
    return false;
  }

  // Passes over one pool: the setting when the pool holds the whole axis; one when
  // it holds part of it, so that the run keeps moving over the whole axis and the
  // cosine rate, planned over all steps, spans every frame rather than the last pools.
  long long pool_passes() const {
    return whole_axis_pool(pool_plan_.pool_frames, plan_.frame_count) ? plan_.pool_reuse : 1LL;
  }

  // The steps of one pool, until its planned count, the end of the run or the
  // producer's end mark.
  void run_pool_steps(const PoolSteps& steps) {
    long long pool_steps = 0;
    bool resident_importance_active = false;
    long long refresh_at = std::max(plan_.warmup_steps, completed_ + std::min(plan_.reporting_steps, steps.steps));
    const long long total_steps = plan_.total_steps;
    while (completed_ < total_steps && pool_steps < steps.steps) {
      const double current_lr = cosine_lr(lr_, eta_min_, completed_, total_steps);
      bool have_loss = false;
      double loss = 0.0;
      if (steps.resident) {
        have_loss = resident_step(current_lr, &refresh_at, &resident_importance_active, &loss);
      } else {
        py::object batch_item =
            handover::take(steps.batch_queue, batch_thread_, kit_.empty,
                           "native streaming batch thread ended without handing over its end marker", nullptr,
                           &interrupts_);
        if (batch_item.is(steps.batch_sentinel)) break;
        if (is_exception(batch_item)) raise_object(batch_item);
        loss = to_double(plan_.model.attr("train_step")(batch_item[py::int_(0)], batch_item[py::int_(1)], current_lr));
        have_loss = true;
      }
      if (have_loss) require_finite_loss(loss, completed_ + 1, total_steps, lr_);
      ++completed_;
      ++pool_steps;
      dead_field_.check(plan_.model, completed_);
      if (have_loss) epoch_loss_.add(loss);
      bar_.attr("update")(1);
      if (completed_ % plan_.reporting_steps == 0) {
        const long long epoch = completed_ / plan_.reporting_steps;
        const double mean_loss = epoch_loss_.take_mean();
        if (es_.enabled && es_.update(mean_loss, epoch)) {
          completed_ = total_steps;
          break;
        }
      }
    }
  }

  // The pool producer stops and goes.
  void end_pool() {
    batch_stop_.attr("set")();
    if (!batch_thread_.is_none()) batch_thread_.attr("join")(1.0);
    batch_thread_ = py::none();
    batch_stop_ = py::none();
  }

  void run_pools() {
    eta_min_ = std::min(lr_, 0.0001);
    // Frames seen only in pools without any valid row; when every frame is such, the
    // source holds no valid sample and the run ends.
    frame_empty_.assign(static_cast<size_t>(plan_.frame_count), 0);
    while (completed_ < plan_.total_steps) {
      StreamPool pool;
      if (!take_pool(&pool)) break;
      if (pool.valid_count <= 0) {
        if (pool.sampled ? pool.seen <= 0 : only_empty_frames(pool)) {
          // known only now: a streamed load reads no frame
          py::object loader = getattr_or_none(self_, "loader");
          if (loader.is_none() || !truth(py::getattr(loader, "allow_empty", py::bool_(false))))
            value_error("the streamed source " + to_str(py::getattr(plan_.source, "zarr_path", py::type::of(plan_.source).attr("__name__"))) +
                        " holds no valid value: every pixel of its " + num(plan_.frame_count) +
                        " frame(s) is no data (check the fill value, valid_range and scale_factor)");
          py_print("Warning: No valid pixels found! Skipping training.");
          break;
        }
        continue;
      }
      seen_valid_ = true;
      const PoolSteps steps = prepare_pool(pool);
      run_pool_steps(steps);
      end_pool();
    }
  }

  py::object self_;
  StreamPlan plan_;
  handover::InterruptWatch interrupts_;  // a Ctrl-C whose KeyboardInterrupt was lost still stops the run
  bool importance_ = false;
  py::object alpha_;
  long long refresh_epochs_ = 0;
  double lr_ = 0.0, eta_min_ = 0.0;
  EarlyStop es_;
  Float32Array time_table_, xyz_;
  pools::PoolGeometry geom_;
  pools::StreamPoolPlan pool_plan_;
  bool sampled_ = false;
  pools::SamplePoolPlan sample_plan_;
  bool wide_rows_ = false;

  QueueKit kit_;
  py::module_ queue_mod_, threading_;
  std::shared_ptr<ReaderContext> reader_;
  py::object bar_, io_thread_;
  py::object batch_stop_ = py::none(), batch_thread_ = py::none();

  long long completed_ = 0;
  EpochLoss epoch_loss_;
  DeadFieldWatch dead_field_;
  std::vector<uint8_t> frame_empty_;
  long long empty_frames_ = 0;
  bool seen_valid_ = false;
};

}  // namespace

long long streaming_read_frames(const py::object& self, long long asked) {
  py::object source = self.attr("streaming_source");
  const uint64_t pixels = pools::mul_held(static_cast<uint64_t>(std::max(0LL, to_ll(source.attr("height")))),
                                          static_cast<uint64_t>(std::max(0LL, to_ll(source.attr("width")))));
  const uint64_t values = pools::mul_held(pixels, static_cast<uint64_t>(std::max(1LL, to_ll(source.attr("n_bands")))));
  // the frames read, their float32 copy, the transformed rows (padded to whole blocks)
  const uint64_t frame_bytes = std::max<uint64_t>(1, pools::mul_held(values, 4 * 4));
  const uint64_t fit = std::max<uint64_t>(1, streaming_memory_budget() / frame_bytes);
  return std::max(1LL, std::min(asked, static_cast<long long>(std::min<uint64_t>(fit, 1ULL << 62))));
}

bool streamed_mask_frames(const py::object& self, bool is_static, long long frames, long long height,
                          long long width, std::vector<std::string>* out) {
  py::object source = getattr_or_none(self, "streaming_source");
  if (source.is_none()) return false;
  const long long T = to_ll(source.attr("n_timesteps")), H = to_ll(source.attr("height")),
                  W = to_ll(source.attr("width")), C = to_ll(source.attr("n_bands"));
  if (frames != T || height != H || width != W)
    value_error("the mask of the streamed source is " + num(T) + " x " + num(H) + " x " + num(W) +
                ", not the " + num(frames) + " x " + num(height) + " x " + num(width) + " asked");
  if (T <= 0 || H <= 0 || W <= 0 || C <= 0) value_error("the streamed source holds no frame to mask");
  const size_t hw = static_cast<size_t>(H) * static_cast<size_t>(W);
  // A read holds the source's float32 frames and its own scratch: about two stacks.
  const uint64_t frame_bytes = pools::mul_held(pools::mul_held(hw, static_cast<uint64_t>(C)), 8);
  const long long group = static_cast<long long>(
      std::min<uint64_t>(static_cast<uint64_t>(T), std::max<uint64_t>(1, streaming_memory_budget() / frame_bytes)));
  py::object lock = source_lock(source);
  py::object np = G("np");
  std::vector<uint8_t> all_nodata(is_static ? hw : 0, 1), bits(hw), packed((hw + 7) / 8);
  bytes::ZstdContext zstd;
  out->clear();
  for (long long f0 = 0; f0 < T; f0 += group) {
    const long long n = std::min(group, T - f0);
    py::object read = locked_read_timesteps(lock, source, np.attr("arange")(f0, f0 + n, py::arg("dtype") = np.attr("int64")));
    Float32Array stack = f32_view(np.attr("ascontiguousarray")(read, py::arg("dtype") = np.attr("float32")));
    if (static_cast<long long>(stack.size()) != n * H * W * C)
      value_error("the streamed source returned " + std::to_string(stack.size()) + " values for " + num(n) +
                  " frame(s) of " + num(H) + " x " + num(W) + " x " + num(C));
    const float* v = stack.data();
    py::gil_scoped_release nogil;
    for (long long f = 0; f < n; ++f) {
      const float* frame = v + static_cast<size_t>(f) * hw * static_cast<size_t>(C);
      for (size_t p = 0; p < hw; ++p) {
        uint8_t nodata = 0;
        for (long long b = 0; b < C; ++b) nodata |= !std::isfinite(frame[p * static_cast<size_t>(C) + b]);
        bits[p] = nodata;
      }
      if (is_static) {
        for (size_t p = 0; p < hw; ++p) all_nodata[p] &= bits[p];
      } else {
        out->push_back(mask::encode_frame(bits.data(), hw, &packed, zstd));
      }
    }
  }
  if (is_static) out->push_back(mask::encode_frame(all_nodata.data(), hw, &packed, zstd));
  return true;
}

O fit_native_streaming(O self, const FitArguments& settings) {
  const FitSettings s = check_streaming_settings(settings);
  // The coordinate tables come from the preparation of the source now loaded (a load
  // drops those of an earlier dataset).
  if (py::getattr(self, "xyz_cache", py::none()).is_none() || py::getattr(self, "time_lut", py::none()).is_none())
    runtime_error("Prepare streaming training data before native fit().");
  StreamPlan plan = plan_stream(self, s);
  StreamingRun run(self, s, std::move(plan));
  return run.train();
}

}  // namespace dz
