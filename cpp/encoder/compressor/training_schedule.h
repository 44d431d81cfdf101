// The learning-rate schedule and the early-stop rule shared by every training
// loop (host batches, resident pools, streaming).
#pragma once

#include "common.h"
#include "support/py_glue.h"

#include <algorithm>
#include <cmath>
#include <limits>
#include <string>

namespace dz {

// ---- step counts ---------------------------------------------------------------
//
// Step counts come from caller settings (epochs, refresh periods) and have no upper
// bound of their own. Products and sums of them are held at the largest 64-bit count
// instead of wrapping: such a count only bounds a loop or meets a comparison, and no
// run reaches it.

inline constexpr long long kMaxCount = std::numeric_limits<long long>::max();

// The default floor of planned steps of every run (the `min_steps` setting of `fit`):
// short runs on small cubes still train long enough to settle.
inline constexpr long long kMinPlannedSteps = 2005;

// The workload batch rule for a run of `epochs` over `samples` with a floor of
// `min_steps`: called as before (three arguments) at the default floor.
inline py::object workload_batch_decision(const py::object& rule, const py::object& batch_size,
                                          const py::object& samples, const py::object& epochs, long long min_steps) {
  if (min_steps == kMinPlannedSteps) return rule(batch_size, samples, epochs);
  return rule(batch_size, samples, epochs, py::int_(min_steps));
}

inline long long saturating_mul(long long a, long long b) {
  long long r;
  return __builtin_mul_overflow(a, b, &r) ? kMaxCount : r;
}
inline long long saturating_add(long long a, long long b) {
  long long r;
  return __builtin_add_overflow(a, b, &r) ? kMaxCount : r;
}

// ceil(a / b) with the quotient taken in double precision (b != 0).
inline long long ceil_quotient(long long a, long long b) {
  return static_cast<long long>(std::ceil(static_cast<double>(a) / static_cast<double>(b)));
}

// A non-negative step count times a fraction, truncated; held at kMaxCount.
inline long long scaled_count(long long count, double fraction) {
  const double v = static_cast<double>(count) * fraction;
  if (!(v < 9.2e18)) return v != v ? 0 : kMaxCount;
  return v <= 0.0 ? 0 : static_cast<long long>(v);
}

// The planned steps of a run: steps_per_epoch x epochs, at least `minimum`, and the
// reporting period, planned steps / epochs (at least 1). When the product is held,
// the period is still the exact quotient, steps_per_epoch.
struct StepPlan {
  long long total_steps = 0;
  long long reporting_steps = 1;
};

inline StepPlan plan_steps(long long steps_per_epoch, long long epochs, long long minimum) {
  StepPlan plan;
  const long long product = saturating_mul(steps_per_epoch, epochs);
  plan.total_steps = std::max(product, minimum);
  const long long ep = std::max(epochs, 1LL);
  plan.reporting_steps = std::max(product == kMaxCount ? steps_per_epoch : plan.total_steps / ep, 1LL);
  return plan;
}

// Stops a run whose loss is no longer a finite number: the weights it would keep are
// lost and every later step and output would be NaN. A value error, not a run-time
// one: the in-memory driver takes a run-time error of the resident pools as a reason
// to go on from host batches, which would only continue from the lost weights.
inline void require_finite_loss(double loss, long long step, long long planned, double lr) {
  if (std::isfinite(loss)) return;
  const std::string what = loss != loss ? "nan" : (loss > 0 ? "inf" : "-inf");
  const std::string rate = format_text(lr, "g");
  value_error("training stopped: the loss became non-finite (" + what + ") at step " + std::to_string(step) + " of " +
              std::to_string(planned) + "; the model diverged: lower the learning rate (lr=" + rate +
              ") or check the data for extreme values");
}

// Cosine decay from lr to eta_min over `planned` steps (planned > 0).
inline double cosine_lr(double lr, double eta_min, long long completed, long long planned) {
  double progress = static_cast<double>(completed) / static_cast<double>(planned);
  return eta_min + (lr - eta_min) * (1.0 + std::cos(M_PI * progress)) * 0.5;
}

// The losses read during an epoch, for its mean.
struct EpochLoss {
  double sum = 0.0;
  long long count = 0;
  void add(double loss) {
    sum += loss;
    ++count;
  }
  // The mean (0 when no loss was read), and a fresh start for the next epoch.
  double take_mean() {
    const double mean = sum / static_cast<double>(std::max(count, 1LL));
    sum = 0.0;
    count = 0;
    return mean;
  }
};

// ---- a field that has stopped learning ---------------------------------------------
//
// An early step can push every ReLU unit of a decoder layer below zero for every input.
// The field then gives one value wherever it is asked, and no gradient reaches its grids
// or lower layers again: the run would go on to its end and keep a constant field (the
// file's error is the data's own spread). The watch asks the field at fixed probe
// points after 32, 64, 128, ... steps from its draw, up to a quarter of the run; a field
// whose outputs are the same at every probe is drawn again from the next seed (which
// also restarts the optimizer), a few times at most. A field that learns is never
// exactly constant over the probes, so its run goes on untouched.
class DeadFieldWatch {
 public:
  static constexpr long long kFirstCheck = 32;
  static constexpr int kMaxRedraws = 4;
  static constexpr int kProbeSide = 16;  // a 16 x 16 x 16 lattice of (x, y, t)

  explicit DeadFieldWatch(long long total_steps) : last_(std::max(total_steps / 4, kFirstCheck)) {}

  // After `completed` steps: checks the field when a check is due, and draws it again
  // when it is constant.
  void check(py::handle model, long long completed) {
    if (completed != next_ || completed > last_ || redraws_ >= kMaxRedraws) return;
    next_ = drawn_at_ + 2 * (next_ - drawn_at_);
    if (!constant(model)) return;
    ++redraws_;
    const long long seed = kModelSeed + redraws_;
    py_print("Native training: the field gives one value everywhere after " + std::to_string(completed) +
             " steps (its decoder units no longer respond); drawn again from seed " + std::to_string(seed));
    model.attr("initialize_weights")(py::arg("seed") = seed);
    drawn_at_ = completed;
    next_ = completed + kFirstCheck;
  }

 private:
  bool constant(py::handle model) {
    if (probe_.is_none()) {
      const py::ssize_t n = static_cast<py::ssize_t>(kProbeSide) * kProbeSide * kProbeSide;
      py::array_t<float> probe({n, static_cast<py::ssize_t>(3)});
      float* p = probe.mutable_data();
      for (int i = 0; i < kProbeSide; ++i)
        for (int j = 0; j < kProbeSide; ++j)
          for (int k = 0; k < kProbeSide; ++k) {
            *p++ = (static_cast<float>(i) + 0.5f) / kProbeSide;
            *p++ = (static_cast<float>(j) + 0.5f) / kProbeSide;
            *p++ = (static_cast<float>(k) + 0.5f) / kProbeSide;
          }
      probe_ = std::move(probe);
    }
    py::array_t<float, py::array::c_style | py::array::forcecast> out = model.attr("forward")(probe_);
    if (out.ndim() != 2 || out.shape(0) < 2) return false;
    const float* o = out.data();
    const py::ssize_t rows = out.shape(0), cols = out.shape(1);
    for (py::ssize_t r = 1; r < rows; ++r)
      for (py::ssize_t c = 0; c < cols; ++c)
        if (!(o[r * cols + c] == o[c])) return false;  // a NaN counts as not constant
    return true;
  }

  long long last_;
  long long drawn_at_ = 0, next_ = kFirstCheck;
  int redraws_ = 0;
  py::object probe_ = py::none();
};

// Early stop on an exponential moving average of the epoch mean losses.
struct EarlyStop {
  bool enabled = false;
  double patience_limit = 0, min_delta_rel = 0, warmup_epochs = 0, alpha = 0;
  bool has_ema = false;
  double ema = 0, best = std::numeric_limits<double>::infinity();
  long long patience = 0;

  // Feeds one epoch mean (epoch counted from 1); true when training should stop.
  // Callers feed it only when `enabled`.
  bool update(double mean, long long epoch) {
    ema = has_ema ? alpha * mean + (1.0 - alpha) * ema : mean;
    has_ema = true;
    if (ema < best * (1.0 - min_delta_rel)) {
      best = ema;
      patience = 0;
      return false;
    }
    if (static_cast<double>(epoch) >= warmup_epochs) {
      ++patience;
      if (static_cast<double>(patience) >= patience_limit) return true;
    }
    return false;
  }
};

inline EarlyStop early_stop_rule(py::handle early_stop, py::handle patience, py::handle min_delta_rel,
                                 py::handle warmup_epochs, py::handle alpha) {
  EarlyStop es;
  es.enabled = truth(early_stop);
  if (!es.enabled) return es;  // the other settings are never read then
  es.patience_limit = to_double(patience);
  es.min_delta_rel = to_double(min_delta_rel);
  es.warmup_epochs = to_double(warmup_epochs);
  es.alpha = to_double(alpha);
  return es;
}

}  // namespace dz
