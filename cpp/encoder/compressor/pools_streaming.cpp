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
#include <string>
#include <memory>
#include <numeric>
#include <vector>

#include "compressor.h"
#include "support/block_size.h"
#include "support/handover.h"
#include "support/py_glue.h"
#include "pools_kernels.h"
#include "pools_source_lock.h"
#include "training_schedule.h"

namespace dz {
namespace {

std::string num(long long v) { return std::to_string(v); }

// os.environ[name] (or the default) converted like float(text).
double env_number(const char* name, const char* fallback) { return to_double(env_value(name, fallback)); }

// ceil(a / b) with the quotient taken in double precision.
long long ceil_quotient(long long a, long long b) {
  return static_cast<long long>(std::ceil(static_cast<double>(a) / static_cast<double>(b)));
}

// a * b and a + b for non-negative counts, held at the largest 64-bit value instead of
// wrapping: products of huge settings only meet a min() or a comparison with a step count.
long long sat_mul(long long a, long long b) {
  long long r;
  return __builtin_mul_overflow(a, b, &r) ? std::numeric_limits<long long>::max() : r;
}
long long sat_add(long long a, long long b) {
  long long r;
  return __builtin_add_overflow(a, b, &r) ? std::numeric_limits<long long>::max() : r;
}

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
  raise(PyExc_IndexError, "index " + std::to_string(f.index) + " is out of bounds for axis 0 with size " +
                              std::to_string(f.size));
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
  long long spatial_size = 1;
  pools::PoolGeometry geom;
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
  py::object rows_obj = np.attr("ascontiguousarray")(pool, py::arg("dtype") = np.attr("float32")).attr("reshape")(-1, F);
  Float32Array rows = f32_view(rows_obj);
  const uint64_t R = static_cast<uint64_t>(rows.shape(0));
  const uint64_t expected = static_cast<uint64_t>(time_indices.size()) * static_cast<uint64_t>(c.spatial_size);
  if (R != expected)
    value_error("streamed pool does not match the training grid: " + std::to_string(R) + " rows of " + num(F) +
                " values for " + std::to_string(time_indices.size()) + " frames of " + num(c.spatial_size) +
                " cells");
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
      pools::collect_valid_rows(flags.data(), R, out);
    }
    return std::move(v);
  };
  py::object valid_rows = py::none();
  if (count < R) valid_rows = R <= 0xFFFFFFFFull ? valid_row_numbers(uint32_t{}) : valid_row_numbers(uint64_t{});
  return py::make_tuple(time_indices, rows, valid_rows, py::int_(count));
}

void load_pools(const ReaderContext& c) {
  handover::run_producer([&](py::handle item) { return put_pool(c, item); }, c.sentinel, nullptr, [&] {
    py::object rng = G("np").attr("random").attr("default_rng")(711);
    const long long chunk_count = std::max(1LL, ceil_quotient(c.frame_count, c.chunk_size_t));
    const long long k = std::min(c.chunks_in_pool, chunk_count);
    while (true) {
      if (truth(c.stop_event.attr("is_set")())) return;
      while (truth(c.pool_queue.attr("full")())) {
        if (truth(c.stop_event.attr("wait")(0.05))) return;
      }
      if (truth(c.stop_event.attr("is_set")())) return;
      py::object starts = rng.attr("choice")(chunk_count, py::arg("size") = k, py::arg("replace") = false);
      py::array time_indices = chunk_frames(starts, c);
      py::object frames = locked_read_timesteps(c.lock, c.source, time_indices);
      py::object pool = c.self.attr("_transform_native_streaming_pool")(frames);
      frames = py::none();
      py::tuple item = pool_item(c, time_indices, std::move(pool));
      if (!put_pool(c, item)) return;
    }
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
};

void make_pool_batches(const BatchContext& c) {
  auto put = [&](py::handle item) { return handover::put(c.queue, item, c.stop, c.full); };
  handover::run_producer(put, c.sentinel, nullptr, [&] {
    py::object rng = G("np").attr("random").attr("default_rng")(c.seed);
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

}  // namespace

// ================================================================================
// Resident-pool training
// ================================================================================

O fit_native_resident_pools(O self, const ResidentPoolArguments& arguments) {
  const ResidentPoolArguments& a = arguments;
  const long long epochs = to_ll(a.epochs);
  const long long B = to_ll(a.batch_size);
  const double lr = to_double(a.lr);
  const long long spatial_size = to_ll(a.spatial_size);
  const bool importance = truth(a.importance_sampling);
  const double warmup_frac = to_double(a.imp_warmup_frac);
  const long long refresh_epochs = int_within(a.imp_refresh_epochs);
  py::object alpha = py::float_(to_double(a.imp_alpha));
  const bool rrmse = !a.rrmse_scale.is_none();
  const double rrmse_factor = rrmse ? to_double(a.rrmse_scale) : 0.0;
  EarlyStop es = early_stop_rule(a.early_stop, a.early_stop_patience, a.early_stop_min_delta_rel,
                                 a.early_stop_warmup_epochs, a.early_stop_ema_alpha);
  py::object model = self.attr("model");

  // 1. Counts and capacity.
  HeldIndex valid = index_array(a.valid_positions, "valid_positions");
  const long long N = static_cast<long long>(valid.view.size);
  if (N <= 0) value_error("resident-pool training needs at least one valid sample");
  if (B <= 0) value_error("batch_size must be positive");
  if (spatial_size <= 0) value_error("spatial_size must be positive");
  const long long C = std::min(to_ll(a.resident_capacity), N);
  if (C <= 0) value_error("resident_capacity must be positive");
  if (!std::isfinite(warmup_frac)) value_error("imp_warmup_frac must be between 0 and 1");
  Float32Array values_a = f32_view(a.values), xy_a = f32_view(a.spatial_coords), t_a = f32_view(a.time_values);
  pools::SampleTables tb = sample_tables(values_a, xy_a, t_a, spatial_size);

  // 2. Passes per epoch.
  const long long pass_steps = std::max(1LL, ceil_quotient(N, B));
  long long P = 1;
  if (N < 1000000) {
    long long minimum_steps = std::max(1LL, ceil_quotient(2005, std::max(1LL, epochs)));
    P = std::max(1LL, ceil_quotient(minimum_steps, pass_steps));
  }
  const long long uniform_steps = sat_mul(pass_steps, P);
  const long long W =
      std::min(epochs, std::max(0LL, static_cast<long long>(std::ceil(static_cast<double>(epochs) * warmup_frac))));

  // 3. Correction share.
  double X = env_number("DAZUZE_IMPORTANCE_EXTRA_FRAC", "0.125");
  if (!importance) X = 0.0;
  if (X < 0.0) value_error("DAZUZE_IMPORTANCE_EXTRA_FRAC must be non-negative");
  if (!(X <= 0.0) && !std::isfinite(X)) value_error("DAZUZE_IMPORTANCE_EXTRA_FRAC must be a finite fraction");
  auto correction_steps = [&](long long count) -> long long {
    if (X <= 0.0) return 0;
    double batches = std::ceil(static_cast<double>(count) / static_cast<double>(B));
    return trunc_double(std::ceil(batches * X));  // held at the 64-bit maximum
  };

  // 4-5. Pools of a pass and the plan.
  std::vector<long long> pool_sizes;
  for (long long remaining = N; remaining > 0;) {
    long long take = std::min(C, remaining);
    pool_sizes.push_back(take);
    remaining -= take;
  }
  long long corrections_per_pass = 0;
  for (long long size : pool_sizes) corrections_per_pass = sat_add(corrections_per_pass, correction_steps(size));
  const long long active_epochs = std::max(0LL, epochs - W);
  const long long uniform_total = sat_mul(epochs, uniform_steps);
  const long long total_steps = sat_add(uniform_total, sat_mul(sat_mul(active_epochs, P), corrections_per_pass));
  const bool full_resident = C >= N;
  py::object resident_bytes =
      py::reinterpret_steal<py::object>(PyNumber_Multiply(py::int_(C).ptr(), py_int(a.pool_bytes_per_sample).ptr()));
  if (!resident_bytes) throw py::error_already_set();
  std::string description = C < N ? format_text(py::int_(C), ",") + " of " + format_text(py::int_(N), ",") +
                                        " samples per pool"
                                  : "all " + format_text(py::int_(N), ",") + " samples";

  // 6. Plan lines.
  py_print("Native resident GPU passes: " + description + ", " + to_str(G("_format_mb")(resident_bytes)) + ", " +
           num(static_cast<long long>(pool_sizes.size())) + " pool(s)/pass");
  py_print("Native epoch coverage: " + num(P) + " complete pass(es), " + num(uniform_steps) + " uniform steps/epoch");
  if (X > 0.0)
    py_print("Native importance correction: starts after " + num(W) + " epoch(s), +" +
             format_text(py::float_(X), ".1%") + " weighted steps per resident pool");
  py_print("Native optimizer steps: " + num(uniform_total) + " uniform + " + num(total_steps - uniform_total) +
           " importance");

  auto upload = [&](uint64_t n, auto&& row_of) {
    auto pool = gather_batch(tb, n, row_of);
    model.attr("upload_training_pool")(pool.first, pool.second);
    model.attr("set_training_pool_importance_alpha")(alpha);
  };

  // 7. A fully resident pool is uploaded once, in the order of valid_positions.
  if (full_resident) upload(static_cast<uint64_t>(N), pools::StridedRows{valid.view, 0, 0, 1, static_cast<uint64_t>(N)});

  // 8-9. Generator, schedule state and the bar.
  py::object rng = G("np").attr("random").attr("default_rng")(29071);
  const double eta_min = std::min(lr, 0.0001);
  long long completed = 0;
  auto learning_rate = [&]() { return cosine_lr(lr, eta_min, completed, std::max(1LL, total_steps)); };
  py::object bar = G("tqdm")(py::arg("total") = total_steps,
                             py::arg("desc") = "Training native_" + to_str(model.attr("device")));

  auto set_postfix = [&](py::handle loss, double rate) {
    py::dict kw;
    kw["loss"] = format_text(loss, ".2e");
    if (!rrmse) {
      kw["lr"] = format_text(py::float_(rate), ".2e");
    } else {
      double v = to_double(loss) * rrmse_factor;
      kw["rrmse"] = format_text(py::float_(100.0 * std::sqrt(std::max(0.0, v))), ".2f") + "%";
    }
    bar.attr("set_postfix")(**kw);
  };

  // 10. The training loop.
  try {
    const uint64_t n64 = static_cast<uint64_t>(N);
    const long long last_pool = static_cast<long long>(pool_sizes.size()) - 1;
    for (long long epoch = 0; epoch < epochs; ++epoch) {
      double epoch_loss = 0.0;
      long long epoch_loss_count = 0;
      const bool importance_active = epoch >= W && X > 0.0;
      for (long long pass = 0; pass < P; ++pass) {
        const PassDraw walk =
            draw_pass(N, [&](long long lo, long long hi) { return to_ll(rng.attr("integers")(lo, hi)); });
        const long long s = static_cast<long long>(walk.stride), o = static_cast<long long>(walk.offset);
        long long global_cursor = 0;
        for (long long pool_index = 0; pool_index <= last_pool; ++pool_index) {
          const long long pool_count = pool_sizes[static_cast<size_t>(pool_index)];
          long long pool_stride = 1, pool_offset = 0;
          if (full_resident) {
            pool_stride = s;
            pool_offset = o;
          } else {
            upload(static_cast<uint64_t>(pool_count),
                   pools::StridedRows{valid.view, static_cast<uint64_t>(o), static_cast<uint64_t>(global_cursor),
                                      static_cast<uint64_t>(s), n64});
          }
          for (long long local_cursor = 0; local_cursor < pool_count;) {
            const long long count = std::min(B, pool_count - local_cursor);
            const long long start =
                full_resident ? static_cast<long long>(walk_entry(static_cast<uint64_t>(pool_offset),
                                                                  static_cast<uint64_t>(local_cursor),
                                                                  static_cast<uint64_t>(pool_stride),
                                                                  static_cast<uint64_t>(pool_count)))
                              : local_cursor;
            const long long next_step = completed + 1;
            const bool read_loss = next_step % 100 == 0 ||
                                   (pass == P - 1 && pool_index == last_pool && local_cursor + count >= pool_count);
            const double rate = learning_rate();
            if (read_loss) {
              py::object loss = model.attr("train_step_from_pool_range")(start, pool_stride, count, rate);
              require_finite_loss(to_double(loss), completed + 1, total_steps, lr);
              epoch_loss += to_double(loss);
              ++epoch_loss_count;
              set_postfix(loss, rate);
            } else {
              model.attr("train_step_from_pool_range_async")(start, pool_stride, count, rate);
            }
            ++completed;
            bar.attr("update")(1);
            local_cursor += count;
          }
          if (importance_active) {
            const bool refresh = !full_resident || epoch % std::max(1LL, refresh_epochs) == 0;
            if (refresh) model.attr("refresh_training_pool_cdf")();
            const long long corrections = correction_steps(pool_count);
            for (long long k = 0; k < corrections; ++k) {
              model.attr("train_step_from_pool_async")(std::min(B, pool_count), learning_rate(),
                                                       py::arg("importance") = true);
              ++completed;
              bar.attr("update")(1);
            }
          }
          global_cursor += pool_count;
        }
      }
      if (es.enabled && epoch_loss_count > 0) {
        if (es.update(epoch_loss / static_cast<double>(epoch_loss_count), epoch + 1)) break;
      }
    }
  } catch (...) {
    quietly([&] { bar.attr("close")(); });
    throw;
  }
  bar.attr("close")();
  return py::bool_(completed > 0);
}

// ================================================================================
// Streaming training
// ================================================================================

O fit_native_streaming(O self, const FitArguments& settings) {
  const FitArguments& a = settings;
  // Checks.
  if (!py_eq(py_text(to_str(a.loss_type)).attr("upper")(), py::str("MSE")))
    value_error("native streaming currently supports loss_type='MSE' only");
  if (!a.lr_hash.is_none() && to_double(a.lr_hash) != to_double(a.lr))
    py_print("Native training uses one Adam learning rate; lr_hash is ignored.");
  if (to_ll(a.epochs) <= 0 || int_within(a.batch_size) <= 0) value_error("epochs and batch_size must be positive");
  const double warmup_frac = to_double(a.imp_warmup_frac);
  if (!(0.0 <= warmup_frac && warmup_frac <= 1.0)) value_error("imp_warmup_frac must be between 0 and 1");
  if (to_double(a.imp_alpha) < 0.0 || int_within(a.imp_refresh_epochs) <= 0)
    value_error("importance alpha must be non-negative and refresh positive");
  // The coordinate tables come from the preparation of the source now loaded (a load
  // drops those of an earlier dataset).
  if (py::getattr(self, "xyz_cache", py::none()).is_none() || py::getattr(self, "time_lut", py::none()).is_none())
    runtime_error("Prepare streaming training data before native fit().");

  // Batch size and plan.
  py::object source = self.attr("streaming_source");
  py::object model = self.attr("model");
  py::object requested = py_int(a.batch_size);
  py::object decision = G("_native_training_batch_size")(model, requested);
  long long B = int_within(decision[py::int_(0)]);
  {
    py::object reason = decision[py::int_(1)];
    if (truth(reason))
      py_print("Native batch size auto-adjusted to " + to_str(decision[py::int_(0)]) + " (requested " +
               to_str(requested) + "; " + to_str(reason) + ").");
  }
  const long long frame_count = to_ll(source.attr("n_timesteps"));
  py::object meta = self.attr("meta_info");
  const long long height = to_ll(meta[py::str("height")]);
  const long long width = to_ll(meta[py::str("width")]);
  const BlockDims block = model_block_size(self, /*require_config=*/true);
  const long long block_height = block.height;
  const long long block_width = block.width;
  const long long n_bands = to_ll(source.attr("n_bands"));
  if (frame_count <= 0 || height <= 0 || width <= 0 || n_bands <= 0)
    value_error("native streaming needs a non-empty source: " + num(frame_count) + " frame(s) of " + num(height) +
                " x " + num(width) + " cells and " + num(n_bands) + " band(s)");
  long long F = 0, spatial_size = 0, total_pixels = 0;
  if (__builtin_mul_overflow(n_bands, block_height, &F) || __builtin_mul_overflow(F, block_width, &F))
    value_error("block_size [" + num(block_height) + ", " + num(block_width) + "] is too large: blocks of " +
                num(block_height) + " x " + num(block_width) + " pixels with " + num(n_bands) +
                " band(s) exceed the 64-bit range");
  if (__builtin_mul_overflow(height, width, &spatial_size) ||
      __builtin_mul_overflow(frame_count, spatial_size, &total_pixels))
    value_error("native streaming grid is too large: " + num(frame_count) + " frame(s) of " + num(height) + " x " +
                num(width) + " cells exceed the 64-bit range");

  {
    py::object wdecision = G("_native_workload_batch_size")(B, total_pixels, a.epochs);
    long long Wb = to_ll(wdecision[py::int_(0)]);
    py::object reason = wdecision[py::int_(1)];
    if (truth(reason))
      py_print("Native batch size workload-adjusted to " + to_str(wdecision[py::int_(0)]) + " (from " + num(B) +
               "; " + to_str(reason) + ").");
    B = Wb;
  }
  if (B <= 0) value_error("epochs and batch_size must be positive");
  const long long n_epochs = to_ll(a.epochs);
  const long long steps_per_epoch = std::max(ceil_quotient(total_pixels, B), 1LL);
  const StepPlan plan = plan_steps(steps_per_epoch, n_epochs, 2005LL);
  const long long total_steps = plan.total_steps;
  const long long reporting_steps = plan.reporting_steps;
  const long long warmup_steps = scaled_count(total_steps, warmup_frac);

  // A chunk longer than the source reads what one of the source's length reads.
  const long long chunk_size_t = int_within(py::getattr(self, "_streaming_chunk_size", py::int_(24)),
                                            std::numeric_limits<long long>::min(), std::max(1LL, frame_count));
  const long long chunks_in_pool = int_within(py::getattr(self, "_streaming_chunks_in_pool", py::int_(32)));
  py::object pool_reuse_o = py_int(py::getattr(self, "_streaming_pool_refresh_every", py::int_(16)));
  const long long pool_reuse = int_within(pool_reuse_o);
  if (chunk_size_t <= 0 || chunks_in_pool <= 0 || pool_reuse <= 0)
    value_error("native streaming pool settings must be positive");

  py_print("Native Streaming Start: backend=native_" + to_str(model.attr("device")) + ", steps=" + num(total_steps) +
           ", batch=" + num(B) + ", pool reuse=" + to_str(pool_reuse_o) + " passes");

  // Everything the producers need is converted before any of them starts.
  const bool importance = truth(a.importance_sampling);
  py::object alpha = py::float_(to_double(a.imp_alpha));
  const long long refresh_epochs = int_within(a.imp_refresh_epochs);
  const double lr_value = to_double(a.lr);
  EarlyStop es = early_stop_rule(a.early_stop, a.early_stop_patience, a.early_stop_min_delta_rel,
                                 a.early_stop_warmup_epochs, a.early_stop_ema_alpha);
  Float32Array time_table = f32_view(G("_as_numpy")(self.attr("time_lut")));
  Float32Array xyz = f32_view(G("_as_numpy")(self.attr("xyz_cache")));
  if (xyz.ndim() != 2 || xyz.shape(1) != 2) value_error("xyz_cache must be an array of [x, y] rows");

  pools::PoolGeometry geom;
  geom.bands = static_cast<uint64_t>(n_bands);
  geom.bh = static_cast<uint64_t>(block_height);
  geom.bw = static_cast<uint64_t>(block_width);
  geom.h = static_cast<uint64_t>(height);
  geom.w = static_cast<uint64_t>(width);
  geom.height = geom.h * geom.bh;
  geom.width = geom.w * geom.bw;
  {
    py::object shape = meta.attr("get")("original_shape", py::none());
    if (!shape.is_none() && py::len(shape) >= 3) {
      geom.height = static_cast<uint64_t>(std::max(0LL, to_ll(shape[py::int_(1)])));
      geom.width = static_cast<uint64_t>(std::max(0LL, to_ll(shape[py::int_(2)])));
    } else if (py::hasattr(source, "height") && py::hasattr(source, "width")) {
      geom.height = static_cast<uint64_t>(std::max(0LL, to_ll(source.attr("height"))));
      geom.width = static_cast<uint64_t>(std::max(0LL, to_ll(source.attr("width"))));
    }
  }

  // Pools under the memory budget.
  const uint64_t budget = streaming_memory_budget();
  const uint64_t frame_bytes =
      pools::stream_frame_bytes(static_cast<uint64_t>(spatial_size), static_cast<uint64_t>(F),
                                pools::mul_held(geom.height, geom.width), static_cast<uint64_t>(n_bands));
  const pools::StreamPoolPlan pool_plan =
      pools::plan_stream_pools(chunk_size_t, chunks_in_pool, frame_count, frame_bytes, budget);
  if (pool_plan.shrunk) {
    const long long asked = pools::stream_pool_frames(chunk_size_t, chunks_in_pool, frame_count);
    const double need_mb =
        static_cast<double>(frame_bytes) * static_cast<double>(pool_plan.pool_frames) / 1048576.0;
    py_print("Native streaming pool: " + num(pool_plan.pool_frames) + " frames (" + num(pool_plan.chunks_in_pool) +
             " chunk(s) of " + num(pool_plan.chunk_frames) + ") instead of " + num(asked) +
             " to fit the memory budget of " + mb_text(static_cast<double>(budget) / 1048576.0) +
             " MB (DAZUZE_STREAMING_MEMORY_BUDGET_MB); the pools held at once take about " + mb_text(need_mb) +
             " MB");
  }

  QueueKit kit = queue_kit();
  py::module_ queue_mod = py::module_::import("queue");
  py::module_ threading = py::module_::import("threading");
  py::object lock = source_lock(source);

  auto reader = std::make_shared<ReaderContext>();
  reader->self = self;
  reader->source = source;
  reader->lock = lock;
  reader->pool_queue = queue_mod.attr("Queue")(py::arg("maxsize") = 1);
  reader->sentinel = builtin("object")();
  reader->stop_event = threading.attr("Event")();
  reader->full = kit.full;
  reader->frame_count = frame_count;
  reader->chunk_size_t = pool_plan.chunk_frames;
  reader->chunks_in_pool = pool_plan.chunks_in_pool;
  reader->spatial_size = spatial_size;
  reader->geom = geom;

  py::object bar = G("tqdm")(py::arg("total") = total_steps,
                             py::arg("desc") = "Streaming native_" + to_str(model.attr("device")));
  py::object io_thread;
  try {
    py::cpp_function body([reader]() { load_pools(*reader); });
    io_thread = daemon_thread(body, "zolv-native-stream-io");
    io_thread.attr("start")();
  } catch (...) {
    quietly([&] { reader->stop_event.attr("set")(); });
    quietly([&] { bar.attr("close")(); });
    throw;
  }

  py::object batch_stop = py::none(), batch_thread = py::none();
  // Every step runs. After a normal run the first error of a step (an interrupt during
  // a join, say) is raised; after a failed run the run's own exception goes on instead.
  auto cleanup = [&](bool raise_step_error) {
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
      if (!batch_stop.is_none()) batch_stop.attr("set")();
    });
    step([&] { reader->stop_event.attr("set")(); });
    step([&] {
      if (!batch_thread.is_none()) batch_thread.attr("join")(1.0);
    });
    step([&] { io_thread.attr("join")(2.0); });
    step([&] { bar.attr("close")(); });
    if (raise_step_error && step_error) raise_object(step_error);
  };

  long long completed = 0;
  try {
    double epoch_loss = 0.0;
    long long epoch_step_count = 0;
    const double eta_min = std::min(lr_value, 0.0001);
    // Frames seen only in pools without any valid row; when every frame is such, the
    // source holds no valid sample and the run ends.
    std::vector<uint8_t> frame_empty(static_cast<size_t>(frame_count), 0);
    long long empty_frames = 0;
    bool seen_valid = false;

    while (completed < total_steps) {
      py::object item = handover::take(reader->pool_queue, io_thread, kit.empty,
                                         "native streaming I/O thread ended without handing over its end marker");
      if (item.is(reader->sentinel)) break;
      if (is_exception(item)) raise_object(item);

      py::array time_indices = py::reinterpret_borrow<py::array>(py::object(item[py::int_(0)]));
      Float32Array pool_values = f32_view(item[py::int_(1)]);
      py::object valid_rows = item[py::int_(2)];
      const long long valid_count = to_ll(item[py::int_(3)]);
      item = py::none();
      const long long pool_size = static_cast<long long>(pool_values.shape(0));

      // Time coordinate of every pool frame.
      HeldIndex frames = index_array(time_indices, "time_indices");
      py::array_t<float> pool_time_values(static_cast<py::ssize_t>(frames.view.size));
      {
        float* out = pool_time_values.mutable_data();
        const float* lut = time_table.data();
        const uint64_t lut_size = static_cast<uint64_t>(time_table.size());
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
      }

      if (valid_count <= 0) {
        for (uint64_t i = 0; i < frames.view.size; ++i) {
          uint64_t f;
          pools::FaultCollector ignore;
          if (frames.view.get(i, &f, i, ignore) && f < frame_empty.size() && !frame_empty[f]) {
            frame_empty[f] = 1;
            ++empty_frames;
          }
        }
        if (!seen_valid && empty_frames >= frame_count) {
          py_print("Warning: No valid pixels found! Skipping training.");
          break;
        }
        continue;
      }
      seen_valid = true;
      HeldIndex valid_index;
      if (!valid_rows.is_none()) valid_index = index_array(valid_rows, "valid rows");
      pools::SampleTables tb = sample_tables(pool_values, xyz, pool_time_values, spatial_size);

      // Resident subsample on the "wgpu" device when the budget holds a batch.
      bool resident = false;
      long long resident_count = 0;
      if (py_eq(model.attr("device"), py::str("wgpu"))) {
        const long long bytes_per_sample = (3 + F + 2) * 4;
        const long long storage_limit = to_ll(model.attr("storage_limit_bytes"));
        const double limit_fraction = env_number("DAZUZE_NATIVE_RESIDENT_POOL_FRACTION", "0.5");
        const double max_pool_mb = env_number("DAZUZE_NATIVE_RESIDENT_POOL_MAX_MB", "512");
        const long long pool_limit = std::min(trunc_double(static_cast<double>(storage_limit) * limit_fraction),
                                              trunc_double(max_pool_mb * 1048576.0));
        resident_count = std::min(floor_div(pool_limit, bytes_per_sample), valid_count);
        if (resident_count >= B) {
          py::object rng = G("np").attr("random").attr("default_rng")(29000 + completed);
          py::object drawn = rng.attr("integers")(0, valid_count, py::arg("size") = resident_count);
          HeldIndex draws = index_array(drawn, "resident sample");
          pools::MappedRows rows{draws.view, valid_index.view, static_cast<uint64_t>(valid_count)};
          auto subsample = gather_batch(tb, draws.view.size, rows);
          model.attr("upload_training_pool")(subsample.first, subsample.second);
          model.attr("set_training_pool_importance_alpha")(alpha);
          resident = true;
        }
      }

      py::object sampler = py::none();
      if (!resident && importance && completed >= warmup_steps) {
        py::object positions = valid_rows;
        if (positions.is_none()) {
          py::object np = G("np");
          positions = np.attr("arange")(pool_size, py::arg("dtype") = pool_size <= 0xFFFFFFFFLL
                                                                           ? np.attr("uint32")
                                                                           : np.attr("uint64"));
        }
        sampler = self.attr("_native_importance_sampler")(pool_values, positions, xyz, pool_time_values,
                                                          spatial_size, B, alpha);
      }
      const long long n_rows = resident ? resident_count : valid_count;
      const long long steps_for_pool =
          std::min(total_steps - completed, sat_mul(std::max(ceil_quotient(n_rows, B), 1LL), pool_reuse));

      py::object batch_queue = queue_mod.attr("Queue")(py::arg("maxsize") = 6);
      py::object batch_sentinel = builtin("object")();
      batch_stop = threading.attr("Event")();
      if (!resident) {
        auto ctx = std::make_shared<BatchContext>();
        ctx->pool_values = pool_values;
        ctx->pool_time_values = pool_time_values;
        ctx->xyz = xyz;
        ctx->valid_rows = valid_rows;
        ctx->valid_index = valid_index;
        ctx->sampler = sampler;
        ctx->valid_count = valid_count;
        ctx->spatial_size = spatial_size;
        ctx->batch_size = B;
        ctx->steps_for_pool = steps_for_pool;
        ctx->seed = 17000 + completed;
        ctx->queue = batch_queue;
        ctx->stop = batch_stop;
        ctx->sentinel = batch_sentinel;
        ctx->full = kit.full;
        py::cpp_function body([ctx]() { make_pool_batches(*ctx); });
        batch_thread = daemon_thread(body, "zolv-native-stream-batches");
        batch_thread.attr("start")();
      }

      long long pool_steps = 0;
      bool resident_importance_active = false;
      const long long refresh_interval = std::max(sat_mul(reporting_steps, refresh_epochs), 1LL);
      long long refresh_at = std::max(warmup_steps, completed + std::min(reporting_steps, steps_for_pool));

      while (completed < total_steps && pool_steps < steps_for_pool) {
        const double current_lr = cosine_lr(lr_value, eta_min, completed, total_steps);
        bool have_loss = false;
        double loss = 0.0;
        if (resident) {
          if (importance && completed >= refresh_at) {
            model.attr("refresh_training_pool_cdf")();
            resident_importance_active = true;
            refresh_at = sat_add(refresh_at, refresh_interval);
          }
          const long long next_step = completed + 1;
          const bool read_loss =
              next_step % 100 == 0 || next_step % reporting_steps == 0 || next_step == total_steps;
          if (read_loss) {
            loss = to_double(model.attr("train_step_from_pool")(
                B, current_lr, py::arg("importance") = resident_importance_active));
            have_loss = true;
          } else {
            model.attr("train_step_from_pool_async")(B, current_lr,
                                                     py::arg("importance") = resident_importance_active);
          }
        } else {
          py::object batch_item = handover::take(batch_queue, batch_thread, kit.empty,
                                                     "native streaming batch thread ended without handing over its end marker");
          if (batch_item.is(batch_sentinel)) break;
          if (is_exception(batch_item)) raise_object(batch_item);
          loss = to_double(model.attr("train_step")(batch_item[py::int_(0)], batch_item[py::int_(1)], current_lr));
          have_loss = true;
        }
        if (have_loss) require_finite_loss(loss, completed + 1, total_steps, lr_value);
        ++completed;
        ++pool_steps;
        if (have_loss) {
          epoch_loss += loss;
          ++epoch_step_count;
        }
        bar.attr("update")(1);
        if (completed % reporting_steps == 0) {
          const long long epoch = completed / reporting_steps;
          const double mean_loss = epoch_loss / static_cast<double>(std::max(epoch_step_count, 1LL));
          epoch_loss = 0.0;
          epoch_step_count = 0;
          if (es.enabled && es.update(mean_loss, epoch)) {
            completed = total_steps;
            break;
          }
        }
      }

      // End of the pool.
      batch_stop.attr("set")();
      if (!batch_thread.is_none()) batch_thread.attr("join")(1.0);
      batch_thread = py::none();
      batch_stop = py::none();
    }
  } catch (...) {
    cleanup(false);
    throw;
  }
  cleanup(true);
  return py::bool_(completed > 0);
}

}  // namespace dz
