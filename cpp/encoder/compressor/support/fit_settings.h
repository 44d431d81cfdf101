// The fit settings as the in-memory and streaming drivers use them.
//
// A driver converts the caller's objects (FitArguments) once, in the order of its own
// checks, so that every fault is reported where it always was: the in-memory checks
// are in training.cpp, the streaming ones in pools_streaming.cpp. The learning rate,
// the importance switch and the early-stop settings are read where a run starts, not
// at the checks: a run that ends before (no valid sample, say) never reads them, so
// they stay in `given` until then.
#pragma once

#include "../training_schedule.h"
#include "settings.h"

#include <string>

namespace dz {

struct FitSettings {
  FitArguments given;                // as the caller passed them: handed on, and shown as given in the start lines
  std::string loss_type;             // str(loss_type).upper()
  py::object batch_size;             // int(batch_size): a Python integer of any size
  long long epochs = 0;              // int(epochs)
  double imp_warmup_frac = 0.0;      // float(imp_warmup_frac)
  double imp_alpha = 0.0;            // float(imp_alpha)
  long long imp_refresh_epochs = 0;  // int(imp_refresh_epochs), held within the 64-bit range

  // Read where the run starts.
  double lr() const { return to_double(given.lr); }
  bool importance_sampling() const { return truth(given.importance_sampling); }
  // The fewest steps the run plans: int(min_steps), at least 1.
  long long min_steps() const {
    const long long n = to_ll(given.min_steps);
    if (n < 1) value_error("min_steps must be a positive number of steps");
    return n;
  }
  EarlyStop early_stop() const {
    return early_stop_rule(given.early_stop, given.early_stop_patience, given.early_stop_min_delta_rel,
                           given.early_stop_warmup_epochs, given.early_stop_ema_alpha);
  }
};

// str(loss_type).upper() as C++ text.
inline std::string upper_loss_type(const py::object& loss_type) {
  return text_of(py_text(to_str(loss_type)).attr("upper")());
}

// The engine trains with one Adam learning rate: a separate hash-table rate that
// differs from lr gets a note (float() of both, and only when lr_hash is given).
inline void note_single_learning_rate(const FitArguments& given) {
  if (!given.lr_hash.is_none() && to_double(given.lr_hash) != to_double(given.lr))
    py_print("Native training uses one Adam learning rate; lr_hash is ignored.");
}

}  // namespace dz
