// Model setup, batch policy, importance sampling.
#include "compressor.h"

namespace dz {

O sample_hierarchical_cdf(O rng, O sampler, O sample_count, O valid_count) { not_built("sample_hierarchical_cdf"); }

O flatten_hierarchical_cdf(O sampler, O valid_count) { not_built("flatten_hierarchical_cdf"); }

O floor_multiple(O value, O multiple) { not_built("floor_multiple"); }

O format_mb(O byte_count) { not_built("format_mb"); }

O native_rrmse_loss_weights(O values, O valid_positions, O data_range, O use_log) { not_built("native_rrmse_loss_weights"); }

O native_training_batch_size(O model, O requested_batch_size) { not_built("native_training_batch_size"); }

O native_workload_batch_size(O batch_size, O sample_count, O epochs, O min_steps) { not_built("native_workload_batch_size"); }

O build_zolv_model(O self, O xy_hash_size, O xy_base_resolution, O xy_n_levels, O xy_per_level_scale, O xy_features_per_level, O t_hash_size, O t_base_resolution, O t_n_levels, O t_per_level_scale, O t_features_per_level, O spatial_scale, O decoder_hidden, O n_hidden_layers, O enable_deformation, O ref_t_for_deformation, O disable_temporal, O block_size, O temporal_mode, O code_hash_size, O code_base_resolution, O code_n_levels, O code_per_level_scale, O code_features_per_level, O t1d_hash_size, O t1d_base_resolution, O t1d_n_levels, O t1d_per_level_scale, O t1d_features_per_level) { not_built("build_zolv_model"); }

O native_importance_sampler(O self, O values, O valid_positions, O spatial_coords, O time_values, O spatial_size, O batch_size, O alpha) { not_built("native_importance_sampler"); }

}  // namespace dz
