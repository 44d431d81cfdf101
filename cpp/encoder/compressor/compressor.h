// Declarations of every module function and ZOLVCompressor method. Each is a
// plain C++ function over Python objects; module.cpp binds them with their
// Python names, argument names and defaults, in the class's definition order.
// The training drivers and the model set-up take their settings as the records
// of support/settings.h.
#pragma once

#include "common.h"
#include "support/settings.h"

namespace dz {
using O = py::object;

// ---- intake.cpp: object and dataset intake --------------------------------
O as_numpy(O value);
O resolve_train_mode(O train_mode);
O zolv_new(O cls, py::args args, py::kwargs kwargs);
O zolv_init(O self, O train_dtype, O global_start_date, O global_end_date, O train_mode);
O load_dataset_folder(O self, O folder_path, O mode, O tile_name, O expected_bands, O scale_factor, O valid_range,
                      O p99_removal, O year_range);
O load_dataset_zarr(O self, O zarr_path, O variable, O scale_factor, O valid_range);
O load_dataset_zarr_streaming(O self, O zarr_path, O variable, O scale_factor, O valid_range);

// ---- layout.cpp: training-data layout -------------------------------------
O prepare_training_data_native(O self, O use_log, O norm_mode, O force_zero_training, O block_size);
O prepare_training_data_optimized(O self, O use_log, O norm_mode, O force_zero_training, O block_size);
O transform_native_streaming_pool(O self, O pool);
O native_block_slot_info(O self, O frame_indices, O block_spatial_indices);

// ---- model_setup.cpp: model setup, batch policy, importance sampling -------
O sample_hierarchical_cdf(O rng, O sampler, O sample_count, O valid_count);
O flatten_hierarchical_cdf(O sampler, O valid_count);
O floor_multiple(O value, O multiple);
O format_mb(O byte_count);
O native_rrmse_loss_weights(O values, O valid_positions, O data_range, O use_log);
O native_training_batch_size(O model, O requested_batch_size);
O native_workload_batch_size(O batch_size, O sample_count, O epochs, O min_steps);
// The arguments gathered by the binding into their record (DZ_MODEL_SETTINGS, support/settings.h).
O build_zolv_model(O self, const ModelSettings& given);
O native_importance_sampler(O self, O values, O valid_positions, O spatial_coords, O time_values, O spatial_size,
                            O batch_size, O alpha, O sample_weights);
// The sampler that draws valid samples in proportion to their weights (one per valid sample).
O weighted_sampler(O sample_weights);

// ---- training.cpp: training driver and in-memory batch training -----------
O fit_native(O self, const FitArguments& settings);
O fit(O self, const FitArguments& settings, O force_zero_training);

// ---- pools_streaming.cpp: resident-pool and streaming training ------------
O fit_native_resident_pools(O self, const ResidentPoolArguments& arguments);
O fit_native_streaming(O self, const FitArguments& settings);

// ---- residuals.cpp: residual track ----------------------------------------
O compute_residuals(O self, O threshold, O batch_size, O quantize);
O compute_residuals_native(O self, O threshold, O batch_size);
O compute_residuals_native_streaming(O self, O threshold, O batch_size);

// ---- metrics.cpp: quality metrics -----------------------------------------
O finalize_numpy_metrics(O self, O sse, O sae, O max_error, O count, O source);
O compute_quality_metrics(O self, O n_frames, O batch_size);
O compute_quality_metrics_native(O self, O n_frames, O batch_size);
O compute_quality_metrics_native_streaming(O self, O n_frames, O batch_size);

// ---- packaging.cpp: container packaging -----------------------------------
O save_zolv(O self, O filename, O quantization_bit, O mask_mode, O save_residuals, O residual_threshold,
            O residual_dtype);
O save_chunk_blob(O self, O filename, O quantization_bit, O mask_mode, O save_residuals, O residual_threshold,
                  O residual_dtype);
O build_v09_artifacts(O self, O quantization_bit, O mask_mode, O save_residuals, O residual_threshold,
                      O residual_dtype);
O build_weights_bytes(O self, O quantization_bit);
O build_mask_bytes(O self, O mask_mode, O N, O H, O W);
O build_residual_bytes(O self, O T_, O H_, O W_, O C_, O residual_threshold, O residual_dtype);
O build_outer_meta(O self, O pixel_shape);
O build_chunk_meta(O self, O quant_info_dict, O has_residuals, O residual_info_dict);
O write_v09_container(O self, O filename, O meta_obj, O chunk_blob);

}  // namespace dz
