// Training driver and in-memory batch training.
#include "compressor.h"

namespace dz {

O fit_native(O self, O epochs, O batch_size, O lr, O lr_hash, O loss_type, O early_stop, O early_stop_patience, O early_stop_min_delta_rel, O early_stop_warmup_epochs, O early_stop_ema_alpha, O importance_sampling, O imp_warmup_frac, O imp_alpha, O imp_refresh_epochs) { not_built("fit_native"); }

O fit(O self, O epochs, O batch_size, O lr, O lr_hash, O loss_type, O early_stop, O early_stop_patience, O early_stop_min_delta_rel, O early_stop_warmup_epochs, O early_stop_ema_alpha, O importance_sampling, O imp_warmup_frac, O imp_alpha, O imp_refresh_epochs, O force_zero_training) { not_built("fit"); }

}  // namespace dz
