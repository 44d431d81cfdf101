// The learning-rate schedule and the early-stop rule shared by every training
// loop (host batches, resident pools, streaming).
#pragma once

#include "common.h"

#include <cmath>
#include <limits>

namespace dz {

// Cosine decay from lr to eta_min over `planned` steps (planned > 0).
inline double cosine_lr(double lr, double eta_min, long long completed, long long planned) {
  double progress = static_cast<double>(completed) / static_cast<double>(planned);
  return eta_min + (lr - eta_min) * (1.0 + std::cos(M_PI * progress)) * 0.5;
}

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
