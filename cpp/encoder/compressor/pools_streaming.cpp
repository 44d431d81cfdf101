// Resident-pool and streaming training.
#include "compressor.h"

namespace dz {

O fit_native_resident_pools(O self, O epochs, O batch_size, O lr, O values, O valid_positions, O spatial_coords, O time_values, O spatial_size, O resident_capacity, O early_stop, O early_stop_patience, O early_stop_min_delta_rel, O early_stop_warmup_epochs, O early_stop_ema_alpha, O importance_sampling, O imp_warmup_frac, O imp_alpha, O imp_refresh_epochs, O pool_bytes_per_sample, O rrmse_scale) { not_built("fit_native_resident_pools"); }

O fit_native_streaming(O self, O epochs, O batch_size, O lr, O lr_hash, O loss_type, O early_stop, O early_stop_patience, O early_stop_min_delta_rel, O early_stop_warmup_epochs, O early_stop_ema_alpha, O importance_sampling, O imp_warmup_frac, O imp_alpha, O imp_refresh_epochs) { not_built("fit_native_streaming"); }

}  // namespace dz
