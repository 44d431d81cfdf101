// Training driver and in-memory batch training.
//
// `fit` hands its settings to `_fit_native`, which checks them, sends a streamed
// dataset to the streaming driver, fixes the batch size, sets the loss weights,
// plans the steps and either hands the run to the resident-pool driver or trains
// from host batches. Host batches are built by the prefetch thread
// "zolv-native-batch-prefetch": a Python daemon thread whose target is C++ and
// which builds each batch with the GIL released (pass walk or importance draw,
// position split and gathers fused in one loop). The batch sequence is driven
// by NumPy's default_rng(42), called through Python.
#include "compressor.h"
#include "stride_walk.h"
#include "support/block_size.h"
#include "support/fit_settings.h"
#include "support/handover.h"
#include "support/mask_positions.h"
#include "support/parallel.h"
#include "support/replay_geometry.h"
#include "training_schedule.h"
#include "training_util.h"

#include <cmath>
#include <limits>
#include <memory>
#include <numeric>

namespace dz {
namespace {

using trainutil::DeferredError;
using trainutil::View2D;

constexpr const char* kPrefetchThreadName = "zolv-native-batch-prefetch";
constexpr int kPendingCapacity = 6;
constexpr double kJoinTimeout = 1.0;
constexpr int kMaxGatherWorkers = 8;

// ---- the in-memory training run -----------------------------------------------

struct TrainingRun {
  FitSettings s;
  long long batch_size = 0;  // after the device and workload rules
  py::array values, valid_mask, spatial_coords, time_values, valid_positions;
  py::object rrmse_scale = py::none();
  long long spatial_size = 0;
  long long valid_count = 0;
  long long sampling_steps_per_pass = 1;
  long long total_steps = 0;
  long long reporting_steps_per_epoch = 1;
  // One weight per valid sample (float32) when the caller set sample weights: batches are
  // drawn in proportion to them instead of walking the valid samples in passes.
  py::object entry_weights = py::none();
};

// Row indices of the true entries of a bool mask, ascending: uint32 when every
// row index of the mask fits in 32 bits, else int64.
py::array valid_positions_of(const py::array& mask_in) {
  py::array mask = np().attr("ascontiguousarray")(mask_in).attr("reshape")(-1);
  const auto n = static_cast<std::uint64_t>(mask.shape(0));
  const auto* m = static_cast<const std::uint8_t*>(mask.data());
  const maskpos::PositionScan scan = [&] {
    py::gil_scoped_release nogil;
    return maskpos::PositionScan(m, n, par::hardware_threads());
  }();
  const auto total = static_cast<py::ssize_t>(scan.count());
  return maskpos::with_position_type<int64_t>(n, [&](auto type_tag) -> py::array {
    py::array_t<decltype(type_tag)> out(total);
    auto* dst = out.mutable_data();
    {
      py::gil_scoped_release nogil;
      scan.write(dst);
    }
    return std::move(out);
  });
}

// ---- batch prefetch producer ----------------------------------------------------

struct Prefetch {
  // Read-only inputs of the run (held so that the raw pointers stay valid).
  py::array values, valid_positions, spatial_coords, time_values;
  long long valid_count = 0, spatial_size = 0, batch_size = 0, steps_per_pass = 1, total_steps = 0;
  // The channel shared with the training loop.
  py::object pending, stop_event, sentinel, importance_lock, importance_state;
  // The error that stopped the producer's last hand-over, if one did.
  py::object handover_failure;
};

// The batch's sample positions: either the pass walk
// (offset + j * stride) mod N for j = local_step * B + k, done exactly in 128 bits,
// or the entry indices of an importance draw.
struct OrderSource {
  bool walk = true;
  uint64_t n = 1, stride = 1, offset = 0, first_j = 0;
  const int64_t* order = nullptr;  // importance draw (intp)
};

// The tables a batch gathers from: raw views of the run's arrays.
struct GatherTables {
  View2D values, xyz, times;
  long long features = 1;
  bool values_f32 = false;        // float32 rows are copied raw; rows of another dtype go through NumPy
  bool contiguous_rows = false;   // the values of a row are adjacent
  bool narrow_positions = false;  // valid positions are uint32 (else int64)
  const void* positions = nullptr;
  long long valid_count = 0;
  uint64_t spatial_size = 1;
};

GatherTables gather_tables(const Prefetch& st) {
  GatherTables tb;
  tb.values = trainutil::view2d(st.values);
  tb.features = st.values.ndim() == 2 ? st.values.shape(1) : 1;
  tb.values_f32 = trainutil::is_dtype(st.values, 'f', 4);
  tb.xyz = trainutil::view2d(st.spatial_coords);
  tb.times = trainutil::view2d(st.time_values);
  tb.narrow_positions = trainutil::is_dtype(st.valid_positions, 'u', 4);
  tb.positions = st.valid_positions.data();
  tb.valid_count = st.valid_count;
  tb.spatial_size = static_cast<uint64_t>(st.spatial_size);
  if (st.spatial_size <= 0) value_error("spatial_size must be positive");
  if (tb.xyz.cols < 2) value_error("spatial coordinates need two columns (x, y)");
  tb.contiguous_rows = tb.values.s1 == static_cast<long long>(sizeof(float));
  return tb;
}

// Where a batch's rows go: coords [rows, 3], and either the float32 targets
// [rows, features] or the selected row numbers (values of another dtype).
struct BatchRows {
  float* coords = nullptr;
  float* targets = nullptr;
  int64_t* selected = nullptr;
};

// Rows [b, e) of a batch (GIL released). Stops at the first index out of range
// and records it in `err`.
void gather_rows(const GatherTables& tables, const OrderSource& src, long long b, long long e, const BatchRows& out,
                 DeferredError& err) {
  const View2D vals = tables.values, xyz = tables.xyz, tv = tables.times;
  const long long F = tables.features, N = tables.valid_count;
  const uint64_t ss = tables.spatial_size;
  const bool vp_narrow = tables.narrow_positions, contiguous_rows = tables.contiguous_rows;
  float* c = out.coords;
  float* t = out.targets;
  int64_t* sel_out = out.selected;
  // entry j = first_j + b of the walk, then one stride per row
  WalkCursor walk(src.offset, src.walk ? add_mod(src.first_j, static_cast<uint64_t>(b), src.n) : 0, src.stride,
                  src.walk ? src.n : 1);
  // Rows go in groups: entries, then positions (prefetching the rows they
  // point at), then the copies, so that many memory reads are in flight.
  constexpr int kGroup = 64;
  uint64_t entries[kGroup], positions[kGroup], frames[kGroup], cells[kGroup];
  const uint32_t* vp32 = static_cast<const uint32_t*>(tables.positions);
  const int64_t* vp64 = static_cast<const int64_t*>(tables.positions);
  for (long long g0 = b; g0 < e; g0 += kGroup) {
    const int n = static_cast<int>(std::min<long long>(kGroup, e - g0));
    for (int i = 0; i < n; ++i) {
      if (src.walk) {
        entries[i] = walk.next();
      } else {
        long long entry = src.order[g0 + i];
        if (entry < 0) entry += N;
        if (entry < 0 || entry >= N) {
          err = {PyExc_IndexError, trainutil::index_error_text(src.order[g0 + i], N)};
          return;
        }
        entries[i] = static_cast<uint64_t>(entry);
      }
      __builtin_prefetch(vp_narrow ? static_cast<const void*>(vp32 + entries[i])
                                   : static_cast<const void*>(vp64 + entries[i]));
    }
    for (int i = 0; i < n; ++i) {
      const uint64_t pos = vp_narrow ? vp32[entries[i]] : static_cast<uint64_t>(vp64[entries[i]]);
      // 32-bit division whenever the operands fit (much cheaper than 64-bit)
      const uint64_t frame = (pos | ss) >> 32 ? pos / ss : static_cast<uint32_t>(pos) / static_cast<uint32_t>(ss);
      const uint64_t cell = pos - frame * ss;
      positions[i] = pos;
      frames[i] = frame;
      cells[i] = cell;
      if (cell < static_cast<uint64_t>(xyz.rows)) __builtin_prefetch(xyz.data + cell * xyz.s0);
      if (pos < static_cast<uint64_t>(vals.rows)) __builtin_prefetch(vals.data + pos * vals.s0);
    }
    for (int i = 0; i < n; ++i) {
      const long long k = g0 + i;
      const uint64_t pos = positions[i], frame = frames[i], cell = cells[i];
      if (cell >= static_cast<uint64_t>(xyz.rows)) {
        err = {PyExc_IndexError, trainutil::index_error_text(static_cast<long long>(cell), xyz.rows)};
        return;
      }
      if (frame >= static_cast<uint64_t>(tv.rows)) {
        err = {PyExc_IndexError, trainutil::index_error_text(static_cast<long long>(frame), tv.rows)};
        return;
      }
      if (pos >= static_cast<uint64_t>(vals.rows)) {
        err = {PyExc_IndexError, trainutil::index_error_text(static_cast<long long>(pos), vals.rows)};
        return;
      }
      const char* xr = xyz.data + static_cast<long long>(cell) * xyz.s0;
      float* cr = c + k * 3;
      cr[0] = *reinterpret_cast<const float*>(xr);
      cr[1] = *reinterpret_cast<const float*>(xr + xyz.s1);
      cr[2] = *reinterpret_cast<const float*>(tv.data + static_cast<long long>(frame) * tv.s0);
      if (t) {
        float* tr = t + k * F;
        const char* row = vals.data + static_cast<long long>(pos) * vals.s0;
        if (contiguous_rows) {
          if (F == 1) {
            tr[0] = *reinterpret_cast<const float*>(row);
          } else {
            std::memcpy(tr, row, static_cast<size_t>(F) * sizeof(float));
          }
        } else {
          for (long long f = 0; f < F; ++f) tr[f] = *reinterpret_cast<const float*>(row + f * vals.s1);
        }
      } else {
        sel_out[k] = static_cast<int64_t>(pos);
      }
    }
  }
}

// One batch (coords, targets) of `rows_in_batch` rows from the pass walk or the
// importance draw: position split and gathers fused in one loop, GIL released.
py::object build_batch(Prefetch& st, const OrderSource& src, long long rows_in_batch) {
  const long long B = rows_in_batch;
  const GatherTables tables = gather_tables(st);
  py::array_t<float> coords({B, 3LL});
  py::array_t<float> targets_f32;
  py::array_t<int64_t> selected_out;
  if (tables.values_f32) {
    targets_f32 = py::array_t<float>({B, tables.features});
  } else {
    selected_out = py::array_t<int64_t>(B);
  }
  BatchRows out;
  out.coords = coords.mutable_data();
  out.targets = tables.values_f32 ? targets_f32.mutable_data() : nullptr;
  out.selected = tables.values_f32 ? nullptr : selected_out.mutable_data();

  std::vector<DeferredError> errors(kMaxGatherWorkers);
  {
    py::gil_scoped_release nogil;
    par::parallel_for(static_cast<std::size_t>(B), 16384, kMaxGatherWorkers, [&](long long b, long long e, int w) {
      gather_rows(tables, src, b, e, out, errors[static_cast<size_t>(w)]);
    });
  }
  for (auto& e : errors) e.raise_if_set();
  if (tables.values_f32) return py::make_tuple(coords, targets_f32);
  // Rows of another dtype: NumPy's own gather and conversion.
  py::object index = selected_out.attr("astype")(np().attr("intp"), py::arg("copy") = false);
  py::object picked = st.values.attr("__getitem__")(index);
  py::object targets = np().attr("ascontiguousarray")(picked, py::arg("dtype") = np().attr("float32"));
  return py::make_tuple(coords, targets);
}

py::object read_sampler(Prefetch& st) {
  st.importance_lock.attr("acquire")();
  py::object sampler;
  try {
    sampler = st.importance_state["sampler"];
  } catch (...) {
    st.importance_lock.attr("release")();
    throw;
  }
  st.importance_lock.attr("release")();
  return sampler;
}

void produce_batches(Prefetch& st) {
  py::object queue_full = dz::import("queue").attr("Full");
  auto put = [&](py::handle item) { return handover::put(st.pending, item, st.stop_event, queue_full); };
  handover::run_producer(put, st.sentinel, &st.handover_failure, [&] {
    py::object rng = np().attr("random").attr("default_rng")(42);
    const long long N = st.valid_count, S = std::max<long long>(st.steps_per_pass, 1);
    long long pass_index = -1;
    uint64_t stride = 1, offset = 0;
    for (long long step = 0; step < st.total_steps; ++step) {
      const long long current_pass = step / S;
      if (current_pass != pass_index) {
        pass_index = current_pass;
        const PassDraw pass =
            draw_pass(N, [&](long long lo, long long hi) { return to_ll(rng.attr("integers")(lo, hi)); });
        stride = pass.stride;
        offset = pass.offset;
      }
      py::object sampler = read_sampler(st);
      OrderSource src;
      py::array order;
      long long rows = st.batch_size;
      if (sampler.is_none()) {
        const long long local_step = step % S;
        src.walk = true;
        src.n = static_cast<uint64_t>(N);
        src.stride = stride;
        src.offset = offset;
        src.first_j =
            mul_mod(static_cast<uint64_t>(local_step), static_cast<uint64_t>(st.batch_size), static_cast<uint64_t>(N));
      } else {
        py::object drawn = G("_sample_hierarchical_cdf")(rng, sampler, st.batch_size, N);
        order = np().attr("ascontiguousarray")(drawn, py::arg("dtype") = np().attr("intp")).attr("reshape")(-1);
        src.walk = false;
        src.order = static_cast<const int64_t*>(order.data());
        rows = order.shape(0);
      }
      py::object batch = build_batch(st, src, rows);
      if (!put(batch)) break;
    }
  });
}

// ---- host-batch training loop -----------------------------------------------------

// The producer's state and the channel to it, ready before the producer starts.
std::shared_ptr<Prefetch> prefetch_state(const TrainingRun& run) {
  auto st = std::make_shared<Prefetch>();
  st->values = run.values;
  st->valid_positions = run.valid_positions;
  st->spatial_coords = run.spatial_coords;
  st->time_values = run.time_values;
  st->valid_count = run.valid_count;
  st->spatial_size = run.spatial_size;
  st->batch_size = run.batch_size;
  st->steps_per_pass = run.sampling_steps_per_pass;
  st->total_steps = run.total_steps;
  py::module_ threading = dz::import("threading");
  py::module_ queue_mod = dz::import("queue");
  st->pending = queue_mod.attr("Queue")(kPendingCapacity);
  st->sentinel = builtin("object")();
  st->stop_event = threading.attr("Event")();
  st->importance_lock = threading.attr("Lock")();
  py::dict importance_state;
  // a run with sample weights draws by them from its first batch (and by error times weight
  // once importance sampling starts)
  importance_state["sampler"] = run.entry_weights.is_none() ? py::none() : weighted_sampler(run.entry_weights);
  st->importance_state = importance_state;
  return st;
}

// Hands a fresh importance sampler to the producer (under its lock).
void publish_sampler(Prefetch& st, py::handle sampler) {
  st.importance_lock.attr("acquire")();
  try {
    st.importance_state["sampler"] = sampler;
  } catch (...) {
    st.importance_lock.attr("release")();
    throw;
  }
  st.importance_lock.attr("release")();
}

// When the importance sampler is built and rebuilt: after the warm-up, then every
// refresh period. Announced in one line when it is on.
struct ImportanceSchedule {
  bool on = false;
  long long warmup_steps = 0, refresh_steps = 1;
  double alpha = 0.0;
};

ImportanceSchedule importance_schedule(const TrainingRun& run) {
  ImportanceSchedule imp;
  imp.on = run.s.importance_sampling();
  imp.warmup_steps = scaled_count(run.total_steps, run.s.imp_warmup_frac);
  imp.refresh_steps = std::max<long long>(saturating_mul(run.reporting_steps_per_epoch, run.s.imp_refresh_epochs), 1);
  if (imp.on) {
    imp.alpha = run.s.imp_alpha;
    py_print("Native importance sampling: warmup=" + std::to_string(imp.warmup_steps) + " steps, error^" +
             format_text(imp.alpha, "g") + ", refresh=" + std::to_string(imp.refresh_steps) + " steps");
  }
  return imp;
}

// The training loop over the prefetched batches, on the caller's thread.
struct HostBatchLoop {
  HostBatchLoop(py::handle self_, const TrainingRun& run_, Prefetch& st_) : self(self_), run(run_), st(st_) {}

  py::handle self;
  const TrainingRun& run;
  Prefetch& st;
  ImportanceSchedule importance;
  double lr = 0.0, eta_min = 0.0;
  EarlyStop es;
  bool show_rrmse = false;
  double rrmse_scale = 0.0;
  py::object model, queue_empty, train_step, pbar, producer;
  const handover::InterruptWatch* interrupts = nullptr;
  long long completed_steps = 0;

  // The next batch (coords, targets), or false at the producer's end mark.
  bool next_batch(py::object* coords, py::object* targets) {
    py::object item = handover::take(st.pending, producer, queue_empty,
                                     "the batch prefetch thread ended without handing over its end-of-data mark",
                                     &st.handover_failure, interrupts);
    if (item.is(st.sentinel)) return false;
    if (PyExceptionInstance_Check(item.ptr())) raise_object(item);
    py::sequence pair = py::reinterpret_borrow<py::sequence>(item);
    if (py::len(pair) != 2) value_error("a training batch holds exactly two arrays (coords, targets)");
    *coords = pair[0];
    *targets = pair[1];
    return true;
  }

  // The bar's loss and learning rate (or relative error), every 100 steps.
  void show_progress(double loss, double current_lr) {
    std::string loss_text = format_text(loss, ".2e");
    if (show_rrmse) {
      // max() keeps a NaN product, as the interpreter's max does
      const double rel = 100.0 * std::sqrt(std::max(loss * rrmse_scale, 0.0));
      pbar.attr("set_postfix")(py::arg("loss") = loss_text, py::arg("rrmse") = format_text(rel, ".2f") + "%");
    } else {
      pbar.attr("set_postfix")(py::arg("loss") = loss_text, py::arg("lr") = format_text(current_lr, ".2e"));
    }
  }

  void run_steps() {
    EpochLoss epoch_loss;
    DeadFieldWatch dead_field(run.total_steps);
    long long next_importance_refresh = importance.warmup_steps;
    while (completed_steps < run.total_steps) {
      if (importance.on && completed_steps >= next_importance_refresh) {
        py::dict weighted;  // passed only when set, so a sampler without the keyword still serves unweighted runs
        if (!run.entry_weights.is_none()) weighted["sample_weights"] = run.entry_weights;
        py::object sampler = self.attr("_native_importance_sampler")(
            run.values, run.valid_positions, run.spatial_coords, run.time_values, run.spatial_size, run.batch_size,
            importance.alpha, **weighted);
        publish_sampler(st, sampler);
        next_importance_refresh = saturating_add(next_importance_refresh, importance.refresh_steps);
      }

      const double current_lr = cosine_lr(lr, eta_min, completed_steps, std::max<long long>(run.total_steps, 1));
      py::object coords, targets;
      if (!next_batch(&coords, &targets)) break;
      const double loss = to_double(train_step(coords, targets, current_lr));
      require_finite_loss(loss, completed_steps + 1, run.total_steps, lr);

      completed_steps += 1;
      epoch_loss.add(loss);
      pbar.attr("update")(1);
      if (completed_steps % 100 == 0) show_progress(loss, current_lr);
      dead_field.check(model, completed_steps);

      if (completed_steps % run.reporting_steps_per_epoch != 0) continue;
      const long long epoch = completed_steps / run.reporting_steps_per_epoch;
      const double mean_loss = epoch_loss.take_mean();
      if (es.enabled && es.update(mean_loss, epoch)) break;
    }
  }
};

py::object train_host_batches(py::handle self, py::handle model, TrainingRun& run) {
  std::shared_ptr<Prefetch> st = prefetch_state(run);
  HostBatchLoop loop(self, run, *st);
  loop.importance = importance_schedule(run);

  // Everything that can fail on its own is ready before the producer starts,
  // so that a failure here leaves no thread behind.
  loop.lr = run.s.lr();
  loop.eta_min = std::min(loop.lr, 0.0001);
  loop.es = run.s.early_stop();
  loop.show_rrmse = !run.rrmse_scale.is_none();
  loop.rrmse_scale = loop.show_rrmse ? to_double(run.rrmse_scale) : 0.0;
  loop.queue_empty = dz::import("queue").attr("Empty");
  loop.model = py::reinterpret_borrow<py::object>(model);
  loop.train_step = model.attr("train_step");
  std::string desc = "Training native_" + to_str(model.attr("device"));
  loop.pbar = G("tqdm")(py::arg("total") = run.total_steps, py::arg("desc") = desc);

  const handover::InterruptWatch interrupts;  // a Ctrl-C whose KeyboardInterrupt was lost still stops the run
  loop.interrupts = &interrupts;
  bool started = false;
  auto clean_up = [&]() {
    st->stop_event.attr("set")();
    if (started) loop.producer.attr("join")(py::arg("timeout") = kJoinTimeout);
    loop.pbar.attr("close")();
  };
  try {
    std::shared_ptr<Prefetch> keep = st;
    py::cpp_function target([keep]() { produce_batches(*keep); }, py::name("produce_batches"));
    loop.producer = dz::import("threading")
                        .attr("Thread")(py::arg("target") = target, py::arg("name") = kPrefetchThreadName,
                                        py::arg("daemon") = true);
    loop.producer.attr("start")();
    started = true;
    loop.run_steps();
  } catch (...) {
    try {
      clean_up();
    } catch (py::error_already_set&) {
      // the original failure is the one that matters
    }
    throw;
  }
  clean_up();
  return py::bool_(loop.completed_steps > 0);
}

// ---- resident-pool dispatch ---------------------------------------------------------

// Samples the resident GPU pools may hold at once (a multiple of the batch size),
// or 0 when the run is to train from host batches (device, switch or budget).
long long resident_pool_capacity(py::handle model, const TrainingRun& run, long long bytes_per_sample) {
  std::string setting = text_of(env_value("DAZUZE_NATIVE_RESIDENT_POOL", "1").attr("strip")().attr("lower")());
  if (!py_eq(model.attr("device"), py::str("wgpu"))) return 0;
  if (!run.entry_weights.is_none()) return 0;  // the resident pools draw uniformly
  if (setting == "0" || setting == "false" || setting == "no" || setting == "off") return 0;

  const long long storage_limit = int_within(model.attr("storage_limit_bytes"));
  const double limit_fraction = to_double(env_value("DAZUZE_NATIVE_RESIDENT_POOL_FRACTION", "0.5"));
  const double max_pool_mb = to_double(env_value("DAZUZE_NATIVE_RESIDENT_POOL_MAX_MB", "512"));
  const long long by_fraction = int_within(py::float_(static_cast<double>(storage_limit) * limit_fraction));
  const long long by_cap = int_within(py::float_(max_pool_mb * 1048576.0));
  const long long pool_limit = std::min(by_fraction, by_cap);
  long long resident_capacity = std::min(run.valid_count, floor_div(pool_limit, bytes_per_sample));
  if (resident_capacity < run.batch_size) return 0;
  return std::max(run.batch_size, (resident_capacity / run.batch_size) * run.batch_size);
}

// Tries the resident GPU-pool driver. Returns its result, or nothing when the run
// is to train from host batches (device, switch or budget, or a run-time error).
bool try_resident_pools(py::handle self, py::handle model, TrainingRun& run, py::object* result) {
  const long long F = run.values.ndim() == 2 ? run.values.shape(1) : 1;
  const long long bytes_per_sample = (3 + F + 2) * 4;
  const long long resident_capacity = resident_pool_capacity(model, run, bytes_per_sample);
  if (resident_capacity == 0) return false;

  try {
    // The settings as their Python types, the batch size the rules chose.
    const FitArguments& given = run.s.given;
    ResidentPoolArguments record;
    record.epochs = settings::normalised(settings::Kind::Int, given.epochs);
    record.batch_size = py::int_(run.batch_size);
    record.lr = settings::normalised(settings::Kind::Float, given.lr);
    record.values = run.values;
    record.valid_positions = run.valid_positions;
    record.spatial_coords = run.spatial_coords;
    record.time_values = run.time_values;
    record.spatial_size = py::int_(run.spatial_size);
    record.resident_capacity = py::int_(resident_capacity);
    DZ_FIT_SCHEDULE_SETTINGS(DZ_SETTING_NORMALISED)
    record.pool_bytes_per_sample = py::int_(bytes_per_sample);
    record.rrmse_scale = run.rrmse_scale;
    *result = self.attr("_fit_native_resident_pools")(**record.as_kwargs());
    return true;
  } catch (py::error_already_set& e) {
    if (!e.matches(PyExc_RuntimeError)) throw;
    py_print("Native resident GPU pool unavailable; using CPU batches: " + to_str(e.value()));
    return false;
  }
}

// ---- the in-memory driver -----------------------------------------------------------

// The in-memory driver's checks, in their order; each setting is converted here once.
FitSettings check_in_memory_settings(const FitArguments& given) {
  FitSettings s;
  s.given = given;
  s.loss_type = upper_loss_type(given.loss_type);
  if (s.loss_type != "MSE" && s.loss_type != "MSE_RRMSE")
    value_error("native training currently supports loss_type='MSE' or 'MSE_RRMSE'");
  note_single_learning_rate(given);
  s.imp_warmup_frac = to_double(given.imp_warmup_frac);
  if (!(s.imp_warmup_frac >= 0.0 && s.imp_warmup_frac <= 1.0)) value_error("imp_warmup_frac must be between 0 and 1");
  s.imp_alpha = to_double(given.imp_alpha);
  if (s.imp_alpha < 0.0) value_error("imp_alpha must be non-negative");
  s.imp_refresh_epochs = int_within(given.imp_refresh_epochs);
  if (s.imp_refresh_epochs <= 0) value_error("imp_refresh_epochs must be positive");
  s.batch_size = py_int(given.batch_size);
  if (py_compare(s.batch_size, py::int_(0), Py_LE)) value_error("batch_size must be positive");
  s.epochs = to_ll(given.epochs);
  if (s.epochs <= 0) value_error("epochs must be positive");
  s.min_steps();  // checked here, read where the steps are planned
  return s;
}

// The batch size the device rule allows for the requested one, with a line when it differs.
long long device_batch_size(py::handle model, const py::object& requested) {
  py::object decision = G("_native_training_batch_size")(model, requested);
  py::sequence pair = py::reinterpret_borrow<py::sequence>(decision);
  const long long batch_size = int_within(pair[0]);
  py::object reason = pair[1];
  if (!reason.is_none() && truth(reason)) {
    py_print("Native batch size auto-adjusted to " + std::to_string(batch_size) + " (requested " + to_str(requested) +
             "; " + to_str(reason) + ").");
  }
  return batch_size;
}

// Host views of the layout and its valid positions.
void read_host_views(py::handle self, const py::object& cpu_values, const py::object& cpu_mask, TrainingRun& run) {
  py::object as_numpy_fn = G("_as_numpy");
  run.values = as_numpy_fn(cpu_values);
  run.valid_mask = trainutil::as_dtype(as_numpy_fn(cpu_mask), "bool_");
  run.spatial_coords = trainutil::as_dtype(as_numpy_fn(self.attr("xyz_cache")), "float32");
  run.time_values = trainutil::as_dtype(as_numpy_fn(self.attr("time_lut")), "float32");
  run.valid_positions = valid_positions_of(run.valid_mask);
}

// The caller's sample weights (the attribute `_sample_weights`: None, or one finite,
// non-negative number per pixel of the layout's grid or per frame and pixel), as one
// weight per valid sample.
void read_sample_weights(py::handle self, TrainingRun& run) {
  py::object given = getattr_or_none(self, "_sample_weights");
  if (given.is_none()) return;
  using Floats = py::array_t<float, py::array::c_style | py::array::forcecast>;
  Floats w = Floats::ensure(np().attr("ravel")(np().attr("asarray")(given, py::arg("dtype") = np().attr("float32"))));
  if (!w) value_error("sample weights must be an array of numbers");
  const long long pixels = run.spatial_coords.shape(0), rows = run.values.shape(0);
  const long long n = static_cast<long long>(w.size());
  if (n != pixels && n != rows)
    value_error("sample weights must hold one number per pixel (" + std::to_string(pixels) +
                ") or per frame and pixel (" + std::to_string(rows) + ") of the layout, got " + std::to_string(n));
  const float* src = w.data();
  for (long long k = 0; k < n; ++k)
    if (!(std::isfinite(src[k]) && src[k] >= 0.0f)) value_error("sample weights must be finite and non-negative");
  const long long count = run.valid_positions.shape(0);
  py::array_t<float> out(static_cast<py::ssize_t>(count));
  float* dst = out.mutable_data();
  const bool narrow = trainutil::is_dtype(run.valid_positions, 'u', 4);
  const void* positions = run.valid_positions.data();
  double total = 0.0;
  {
    py::gil_scoped_release nogil;
    // a valid sample's row is frame * pixels + pixel
    for (long long k = 0; k < count; ++k) {
      const long long pos = narrow ? static_cast<long long>(static_cast<const uint32_t*>(positions)[k])
                                   : static_cast<long long>(static_cast<const int64_t*>(positions)[k]);
      dst[k] = src[n == rows ? pos : pos % pixels];
      total += dst[k];
    }
  }
  if (!(total > 0.0)) value_error("sample weights are 0 at every valid sample");
  run.entry_weights = out;
}

// The engine's loss weights: band-wise relative MSE, or ones.
void set_loss_weights(py::handle model, py::handle meta, TrainingRun& run) {
  if (run.s.loss_type == "MSE_RRMSE") {
    bool use_log = truth(meta.attr("get")("use_log", false));
    py::object triple = G("_native_rrmse_loss_weights")(run.values, run.valid_positions, meta["data_range"],
                                                        py::arg("use_log") = use_log);
    py::sequence parts = py::reinterpret_borrow<py::sequence>(triple);
    if (py::len(parts) != 3) value_error("relative-MSE loss weights must be a (weights, band_power, scale) triple");
    py::object loss_weights = parts[0], band_power = parts[1];
    run.rrmse_scale = parts[2];
    model.attr("set_loss_weights")(loss_weights);
    py::object a2s = np().attr("array2string");
    py_print("Native loss: band-wise relative MSE (power=" + to_str(a2s(band_power, py::arg("precision") = 4)) +
             ", weights=" + to_str(a2s(loss_weights, py::arg("precision") = 3)) + ")");
  } else {
    py::object ones = np().attr("ones")(model.attr("output_dim"), py::arg("dtype") = np().attr("float32"));
    model.attr("set_loss_weights")(ones);
  }
}

// Grid size, the workload rule and the step plan.
void plan_run(py::handle meta, TrainingRun& run) {
  run.spatial_size = grid_cells(meta);
  run.valid_count = run.valid_positions.shape(0);
  {
    py::object decision = workload_batch_decision(G("_native_workload_batch_size"), py::int_(run.batch_size),
                                                   py::int_(run.valid_count), run.s.given.epochs, run.s.min_steps());
    py::sequence pair = py::reinterpret_borrow<py::sequence>(decision);
    py::object workload_size = pair[0], reason = pair[1];
    if (!reason.is_none() && truth(reason)) {
      long long ws = to_ll(workload_size);
      py_print("Native batch size workload-adjusted to " + std::to_string(ws) + " (from " +
               std::to_string(run.batch_size) + "; " + to_str(reason) + ").");
      run.batch_size = ws;
    }
  }
  if (run.batch_size < 1) value_error("batch_size must be positive");
  run.sampling_steps_per_pass = std::max<long long>(ceil_quotient(run.valid_count, run.batch_size), 1);
  const StepPlan plan = plan_steps(run.sampling_steps_per_pass, run.s.epochs, run.s.min_steps());
  run.total_steps = plan.total_steps;
  run.reporting_steps_per_epoch = plan.reporting_steps;
}

}  // namespace

O fit_native(O self, const FitArguments& settings) {
  // Engine, block size, streaming dispatch, layout.
  py::object model = self.attr("model");
  if (model.is_none()) runtime_error("Build the model before calling fit().");
  model_block_size(self, /*require_config=*/false);
  if (!getattr_or_none(self, "streaming_source").is_none()) {
    return self.attr("_fit_native_streaming")(**settings.as_kwargs());
  }
  py::object cpu_values = getattr_or_none(self, "cpu_values");
  py::object cpu_mask = getattr_or_none(self, "cpu_mask");
  if (cpu_values.is_none() || cpu_mask.is_none()) runtime_error("Prepare in-memory training data before native fit().");

  TrainingRun run;
  run.s = check_in_memory_settings(settings);
  run.batch_size = device_batch_size(model, run.s.batch_size);
  read_host_views(self, cpu_values, cpu_mask, run);
  if (run.valid_positions.shape(0) == 0) {
    py_print("Warning: No valid pixels found! Skipping training.");
    return py::bool_(false);
  }
  read_sample_weights(self, run);
  py::object meta = self.attr("meta_info");
  set_loss_weights(model, meta, run);
  plan_run(meta, run);

  py_print("Native Training Start: backend=native_" + to_str(model.attr("device")) + ", epochs=" +
           to_str(settings.epochs) + ", LR=" + to_str(settings.lr) + ", batch=" + std::to_string(run.batch_size));
  if (py_eq(model.attr("device"), py::str("cpu")) && run.valid_count > 10000000LL)
    py_print("Warning: native CPU training is a compatibility fallback and may be slow.");

  py::object resident_result;
  if (try_resident_pools(self, model, run, &resident_result)) return resident_result;
  return train_host_batches(self, model, run);
}

O fit(O self, const FitArguments& settings, O /*force_zero_training*/) {
  if (self.attr("model").is_none()) runtime_error("Build the Native model before fit().");
  return self.attr("_fit_native")(**settings.as_kwargs());
}

}  // namespace dz
