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
#include "training_schedule.h"
#include "training_util.h"
#include "support/block_size.h"
#include "support/handover.h"
#include "support/parallel.h"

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
constexpr long long kMinPlannedSteps = 2005;
constexpr int kMaxGatherWorkers = 8;

// ---- the in-memory training run -----------------------------------------------

struct TrainingRun {
  FitArguments s;  // as the caller passed them
  std::string loss_type;  // "MSE" or "MSE_RRMSE"
  py::object requested_batch_size;  // int(batch_size), any size
  long long batch_size = 0;
  py::array values, valid_mask, spatial_coords, time_values, valid_positions;
  py::object rrmse_scale = py::none();
  long long spatial_size = 0;
  long long valid_count = 0;
  long long sampling_steps_per_pass = 1;
  long long total_steps = 0;
  long long reporting_steps_per_epoch = 1;
};

// Row indices of the true entries of a bool mask, ascending: uint32 when every
// row index of the mask fits in 32 bits, else int64.
py::array valid_positions_of(const py::array& mask_in) {
  py::array mask = np().attr("ascontiguousarray")(mask_in).attr("reshape")(-1);
  const long long n = mask.shape(0);
  const bool* m = static_cast<const bool*>(mask.data());
  const bool narrow = n <= 4294967295LL;
  const int workers = par::hardware_threads();
  const long long chunk = 1 << 20;
  const long long n_chunks = (n + chunk - 1) / chunk;
  std::vector<long long> counts(static_cast<size_t>(n_chunks) + 1, 0);
  {
    py::gil_scoped_release nogil;
    par::parallel_for(static_cast<std::size_t>(n_chunks), 1, workers, [&](long long b, long long e, int) {
      for (long long c = b; c < e; ++c) {
        long long lo = c * chunk, hi = std::min(n, lo + chunk), k = 0;
        for (long long i = lo; i < hi; ++i) k += m[i] ? 1 : 0;
        counts[static_cast<size_t>(c) + 1] = k;
      }
    });
  }
  for (size_t c = 1; c < counts.size(); ++c) counts[c] += counts[c - 1];
  const long long total = counts.back();
  py::array out = narrow ? py::array(py::array_t<uint32_t>(total)) : py::array(py::array_t<int64_t>(total));
  void* dst = out.mutable_data();
  {
    py::gil_scoped_release nogil;
    par::parallel_for(static_cast<std::size_t>(n_chunks), 1, workers, [&](long long b, long long e, int) {
      for (long long c = b; c < e; ++c) {
        long long lo = c * chunk, hi = std::min(n, lo + chunk), k = counts[static_cast<size_t>(c)];
        if (narrow) {
          uint32_t* d = static_cast<uint32_t*>(dst);
          for (long long i = lo; i < hi; ++i)
            if (m[i]) d[k++] = static_cast<uint32_t>(i);
        } else {
          int64_t* d = static_cast<int64_t*>(dst);
          for (long long i = lo; i < hi; ++i)
            if (m[i]) d[k++] = i;
        }
      }
    });
  }
  return out;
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

py::object build_batch(Prefetch& st, const OrderSource& src, long long rows_in_batch) {
  const long long B = rows_in_batch;
  const View2D vals = trainutil::view2d(st.values);
  const long long F = st.values.ndim() == 2 ? st.values.shape(1) : 1;
  const bool vals_f32 = trainutil::is_dtype(st.values, 'f', 4);
  const View2D xyz = trainutil::view2d(st.spatial_coords);
  const View2D tv = trainutil::view2d(st.time_values);
  const bool vp_narrow = trainutil::is_dtype(st.valid_positions, 'u', 4);
  const void* vp = st.valid_positions.data();
  const long long N = st.valid_count;
  const uint64_t ss = static_cast<uint64_t>(st.spatial_size);
  if (st.spatial_size <= 0) value_error("spatial_size must be positive");
  if (xyz.cols < 2) value_error("spatial coordinates need two columns (x, y)");

  py::array_t<float> coords({B, 3LL});
  py::array_t<float> targets_f32;
  py::array_t<int64_t> selected_out;
  if (vals_f32) {
    targets_f32 = py::array_t<float>({B, F});
  } else {
    selected_out = py::array_t<int64_t>(B);
  }
  float* c = coords.mutable_data();
  float* t = vals_f32 ? targets_f32.mutable_data() : nullptr;
  int64_t* sel_out = vals_f32 ? nullptr : selected_out.mutable_data();
  const bool contiguous_rows = vals.s1 == static_cast<long long>(sizeof(float));

  std::vector<DeferredError> errors(kMaxGatherWorkers);
  {
    py::gil_scoped_release nogil;
    par::parallel_for(static_cast<std::size_t>(B), 16384, kMaxGatherWorkers, [&](long long b, long long e, int w) {
      DeferredError& err = errors[static_cast<size_t>(w)];
      // entry j = first_j + b of the walk, then one stride per row
      WalkCursor walk(src.offset, src.walk ? add_mod(src.first_j, static_cast<uint64_t>(b), src.n) : 0,
                      src.stride, src.walk ? src.n : 1);
      // Rows go in groups: entries, then positions (prefetching the rows they
      // point at), then the copies, so that many memory reads are in flight.
      constexpr int kGroup = 64;
      uint64_t entries[kGroup], positions[kGroup], frames[kGroup], cells[kGroup];
      const uint32_t* vp32 = static_cast<const uint32_t*>(vp);
      const int64_t* vp64 = static_cast<const int64_t*>(vp);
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
          const uint64_t frame = (pos | ss) >> 32 ? pos / ss
                                                  : static_cast<uint32_t>(pos) / static_cast<uint32_t>(ss);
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
    });
  }
  for (auto& e : errors) e.raise_if_set();
  if (vals_f32) return py::make_tuple(coords, targets_f32);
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

py::object train_host_batches(py::handle self, py::handle model, TrainingRun& run) {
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

  // Host-batch set-up.
  py::module_ threading = dz::import("threading");
  py::module_ queue_mod = dz::import("queue");
  st->pending = queue_mod.attr("Queue")(kPendingCapacity);
  st->sentinel = builtin("object")();
  st->stop_event = threading.attr("Event")();
  st->importance_lock = threading.attr("Lock")();
  py::dict importance_state;
  importance_state["sampler"] = py::none();
  st->importance_state = importance_state;
  const bool importance_on = truth(run.s.importance_sampling);
  const long long importance_warmup_steps = scaled_count(run.total_steps, to_double(run.s.imp_warmup_frac));
  const long long importance_refresh_steps =
      std::max<long long>(saturating_mul(run.reporting_steps_per_epoch, int_within(run.s.imp_refresh_epochs)), 1);

  // Importance line.
  double imp_alpha = 0.0;
  if (importance_on) {
    imp_alpha = to_double(run.s.imp_alpha);
    py_print("Native importance sampling: warmup=" + std::to_string(importance_warmup_steps) + " steps, error^" +
             format_text(imp_alpha, "g") + ", refresh=" + std::to_string(importance_refresh_steps) + " steps");
  }

  // Everything that can fail on its own is ready before the producer starts,
  // so that a failure here leaves no thread behind.
  const double lr = to_double(run.s.lr);
  const double eta_min = std::min(lr, 0.0001);
  EarlyStop es = early_stop_rule(run.s.early_stop, run.s.early_stop_patience, run.s.early_stop_min_delta_rel,
                                 run.s.early_stop_warmup_epochs, run.s.early_stop_ema_alpha);
  const bool show_rrmse = !run.rrmse_scale.is_none();
  const double rrmse_scale = show_rrmse ? to_double(run.rrmse_scale) : 0.0;
  py::object queue_empty = queue_mod.attr("Empty");
  py::object train_step = model.attr("train_step");
  std::string desc = "Training native_" + to_str(model.attr("device"));
  py::object pbar = G("tqdm")(py::arg("total") = run.total_steps, py::arg("desc") = desc);

  py::object producer;
  bool started = false;
  auto clean_up = [&]() {
    st->stop_event.attr("set")();
    if (started) producer.attr("join")(py::arg("timeout") = kJoinTimeout);
    pbar.attr("close")();
  };

  long long completed_steps = 0;
  try {
    std::shared_ptr<Prefetch> keep = st;
    py::cpp_function target([keep]() { produce_batches(*keep); }, py::name("produce_batches"));
    producer = threading.attr("Thread")(py::arg("target") = target, py::arg("name") = kPrefetchThreadName,
                                        py::arg("daemon") = true);
    producer.attr("start")();
    started = true;

    double epoch_loss = 0.0;
    long long epoch_steps = 0;
    long long next_importance_refresh = importance_warmup_steps;
    while (completed_steps < run.total_steps) {
      if (importance_on && completed_steps >= next_importance_refresh) {
        py::object sampler = self.attr("_native_importance_sampler")(
            run.values, run.valid_positions, run.spatial_coords, run.time_values, run.spatial_size, run.batch_size,
            imp_alpha);
        st->importance_lock.attr("acquire")();
        try {
          importance_state["sampler"] = sampler;
        } catch (...) {
          st->importance_lock.attr("release")();
          throw;
        }
        st->importance_lock.attr("release")();
        next_importance_refresh = saturating_add(next_importance_refresh, importance_refresh_steps);
      }

      const double current_lr = cosine_lr(lr, eta_min, completed_steps, std::max<long long>(run.total_steps, 1));

      py::object item =
          handover::take(st->pending, producer, queue_empty,
                         "the batch prefetch thread ended without handing over its end-of-data mark",
                         &st->handover_failure);
      if (item.is(st->sentinel)) break;
      if (PyExceptionInstance_Check(item.ptr())) raise_object(item);
      py::sequence pair = py::reinterpret_borrow<py::sequence>(item);
      if (py::len(pair) != 2) value_error("a training batch holds exactly two arrays (coords, targets)");
      py::object coords = pair[0], targets = pair[1];

      const double loss = to_double(train_step(coords, targets, current_lr));
      require_finite_loss(loss, completed_steps + 1, run.total_steps, lr);

      completed_steps += 1;
      epoch_loss += loss;
      epoch_steps += 1;
      pbar.attr("update")(1);

      if (completed_steps % 100 == 0) {
        std::string loss_text = format_text(loss, ".2e");
        if (show_rrmse) {
          // max() keeps a NaN product, as the interpreter's max does
          const double rel = 100.0 * std::sqrt(std::max(loss * rrmse_scale, 0.0));
          pbar.attr("set_postfix")(py::arg("loss") = loss_text, py::arg("rrmse") = format_text(rel, ".2f") + "%");
        } else {
          pbar.attr("set_postfix")(py::arg("loss") = loss_text, py::arg("lr") = format_text(current_lr, ".2e"));
        }
      }

      if (completed_steps % run.reporting_steps_per_epoch != 0) continue;
      const long long epoch = completed_steps / run.reporting_steps_per_epoch;
      const double mean_loss = epoch_loss / static_cast<double>(std::max<long long>(epoch_steps, 1));
      epoch_loss = 0.0;
      epoch_steps = 0;
      if (es.enabled && es.update(mean_loss, epoch)) break;
    }
  } catch (...) {
    try {
      clean_up();
    } catch (py::error_already_set&) {
      // the original failure is the one that matters
    }
    throw;
  }
  clean_up();
  return py::bool_(completed_steps > 0);
}

// ---- resident-pool dispatch ---------------------------------------------------------

// Tries the resident GPU-pool driver. Returns its result, or nothing when the run
// is to train from host batches (device, switch or budget, or a run-time error).
bool try_resident_pools(py::handle self, py::handle model, TrainingRun& run, py::object* result) {
  std::string setting = text_of(env_value("DAZUZE_NATIVE_RESIDENT_POOL", "1").attr("strip")().attr("lower")());
  if (!py_eq(model.attr("device"), py::str("wgpu"))) return false;
  if (setting == "0" || setting == "false" || setting == "no" || setting == "off") return false;

  const long long storage_limit = int_within(model.attr("storage_limit_bytes"));
  const double limit_fraction = to_double(env_value("DAZUZE_NATIVE_RESIDENT_POOL_FRACTION", "0.5"));
  const double max_pool_mb = to_double(env_value("DAZUZE_NATIVE_RESIDENT_POOL_MAX_MB", "512"));
  const long long by_fraction = int_within(py::float_(static_cast<double>(storage_limit) * limit_fraction));
  const long long by_cap = int_within(py::float_(max_pool_mb * 1048576.0));
  const long long pool_limit = std::min(by_fraction, by_cap);
  const long long F = run.values.ndim() == 2 ? run.values.shape(1) : 1;
  const long long bytes_per_sample = (3 + F + 2) * 4;
  long long resident_capacity = std::min(run.valid_count, floor_div(pool_limit, bytes_per_sample));
  if (resident_capacity < run.batch_size) return false;
  resident_capacity = std::max(run.batch_size, (resident_capacity / run.batch_size) * run.batch_size);

  try {
    py::dict kw;
    kw["epochs"] = py_int(run.s.epochs);
    kw["batch_size"] = run.batch_size;
    kw["lr"] = to_double(run.s.lr);
    kw["values"] = run.values;
    kw["valid_positions"] = run.valid_positions;
    kw["spatial_coords"] = run.spatial_coords;
    kw["time_values"] = run.time_values;
    kw["spatial_size"] = run.spatial_size;
    kw["resident_capacity"] = resident_capacity;
    kw["early_stop"] = truth(run.s.early_stop);
    kw["early_stop_patience"] = py_int(run.s.early_stop_patience);
    kw["early_stop_min_delta_rel"] = to_double(run.s.early_stop_min_delta_rel);
    kw["early_stop_warmup_epochs"] = py_int(run.s.early_stop_warmup_epochs);
    kw["early_stop_ema_alpha"] = to_double(run.s.early_stop_ema_alpha);
    kw["importance_sampling"] = truth(run.s.importance_sampling);
    kw["imp_warmup_frac"] = to_double(run.s.imp_warmup_frac);
    kw["imp_alpha"] = to_double(run.s.imp_alpha);
    kw["imp_refresh_epochs"] = py_int(run.s.imp_refresh_epochs);
    kw["pool_bytes_per_sample"] = bytes_per_sample;
    kw["rrmse_scale"] = run.rrmse_scale;
    *result = self.attr("_fit_native_resident_pools")(**kw);
    return true;
  } catch (py::error_already_set& e) {
    if (!e.matches(PyExc_RuntimeError)) throw;
    py_print("Native resident GPU pool unavailable; using CPU batches: " + to_str(e.value()));
    return false;
  }
}

}  // namespace

O fit_native(O self, const FitArguments& settings) {
  TrainingRun run;
  run.s = settings;

  // Engine, block size, streaming dispatch, layout.
  py::object model = self.attr("model");
  if (model.is_none()) runtime_error("Build the model before calling fit().");
  model_block_size(self, /*require_config=*/false);
  if (!getattr_or_none(self, "streaming_source").is_none()) {
    return self.attr("_fit_native_streaming")(**run.s.as_kwargs());
  }
  py::object cpu_values = getattr_or_none(self, "cpu_values");
  py::object cpu_mask = getattr_or_none(self, "cpu_mask");
  if (cpu_values.is_none() || cpu_mask.is_none()) runtime_error("Prepare in-memory training data before native fit().");

  // Settings.
  run.loss_type = text_of(py_text(to_str(run.s.loss_type)).attr("upper")());
  if (run.loss_type != "MSE" && run.loss_type != "MSE_RRMSE")
    value_error("native training currently supports loss_type='MSE' or 'MSE_RRMSE'");
  if (!run.s.lr_hash.is_none() && to_double(run.s.lr_hash) != to_double(run.s.lr))
    py_print("Native training uses one Adam learning rate; lr_hash is ignored.");
  {
    const double w = to_double(run.s.imp_warmup_frac);
    if (!(w >= 0.0 && w <= 1.0)) value_error("imp_warmup_frac must be between 0 and 1");
    if (to_double(run.s.imp_alpha) < 0.0) value_error("imp_alpha must be non-negative");
    if (int_within(run.s.imp_refresh_epochs) <= 0) value_error("imp_refresh_epochs must be positive");
    run.requested_batch_size = py_int(run.s.batch_size);
    if (py_compare(run.requested_batch_size, py::int_(0), Py_LE)) value_error("batch_size must be positive");
    if (to_ll(run.s.epochs) <= 0) value_error("epochs must be positive");
  }

  // Batch size from the device rule.
  {
    py::object decision = G("_native_training_batch_size")(model, run.requested_batch_size);
    py::sequence pair = py::reinterpret_borrow<py::sequence>(decision);
    run.batch_size = int_within(pair[0]);
    py::object reason = pair[1];
    if (!reason.is_none() && truth(reason)) {
      py_print("Native batch size auto-adjusted to " + std::to_string(run.batch_size) + " (requested " +
               to_str(run.requested_batch_size) + "; " + to_str(reason) + ").");
    }
  }

  // Host views and valid positions.
  py::object as_numpy_fn = G("_as_numpy");
  run.values = as_numpy_fn(cpu_values);
  run.valid_mask = trainutil::as_dtype(as_numpy_fn(cpu_mask), "bool_");
  run.spatial_coords = trainutil::as_dtype(as_numpy_fn(self.attr("xyz_cache")), "float32");
  run.time_values = trainutil::as_dtype(as_numpy_fn(self.attr("time_lut")), "float32");
  run.valid_positions = valid_positions_of(run.valid_mask);
  if (run.valid_positions.shape(0) == 0) {
    py_print("Warning: No valid pixels found! Skipping training.");
    return py::bool_(false);
  }

  // Loss weights.
  py::object meta = self.attr("meta_info");
  if (run.loss_type == "MSE_RRMSE") {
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
    model.attr("set_loss_weights")(np().attr("ones")(model.attr("output_dim"), py::arg("dtype") = np().attr("float32")));
  }

  // Grid, workload rule and step plan.
  {
    const long long h = to_ll(meta["height"]), w = to_ll(meta["width"]);
    if (__builtin_mul_overflow(h, w, &run.spatial_size))
      value_error("meta_info grid " + std::to_string(h) + " x " + std::to_string(w) +
                  " exceeds the 64-bit size range");
  }
  run.valid_count = run.valid_positions.shape(0);
  {
    py::object decision = G("_native_workload_batch_size")(run.batch_size, run.valid_count, run.s.epochs);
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
  const long long int_epochs = to_ll(run.s.epochs);
  run.sampling_steps_per_pass = std::max<long long>(
      static_cast<long long>(std::ceil(static_cast<double>(run.valid_count) / static_cast<double>(run.batch_size))), 1);
  const StepPlan plan = plan_steps(run.sampling_steps_per_pass, int_epochs, kMinPlannedSteps);
  run.total_steps = plan.total_steps;
  run.reporting_steps_per_epoch = plan.reporting_steps;

  py_print("Native Training Start: backend=native_" + to_str(model.attr("device")) + ", epochs=" + to_str(run.s.epochs) +
           ", LR=" + to_str(run.s.lr) + ", batch=" + std::to_string(run.batch_size));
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
