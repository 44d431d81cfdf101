// Container packaging.
#include "compressor.h"

namespace dz {

O save_zolv(O self, O filename, O quantization_bit, O mask_mode, O save_residuals, O residual_threshold, O residual_dtype) { not_built("save_zolv"); }

O save_chunk_blob(O self, O filename, O quantization_bit, O mask_mode, O save_residuals, O residual_threshold, O residual_dtype) { not_built("save_chunk_blob"); }

O build_v09_artifacts(O self, O quantization_bit, O mask_mode, O save_residuals, O residual_threshold, O residual_dtype) { not_built("build_v09_artifacts"); }

O build_weights_bytes(O self, O quantization_bit) { not_built("build_weights_bytes"); }

O build_mask_bytes(O self, O mask_mode, O N, O H, O W) { not_built("build_mask_bytes"); }

O build_outer_meta(O self, O pixel_shape) { not_built("build_outer_meta"); }

O build_chunk_meta(O self, O quant_info_dict, O has_residuals, O residual_info_dict) { not_built("build_chunk_meta"); }

O write_v09_container(O self, O filename, O meta_obj, O chunk_blob) { not_built("write_v09_container"); }

}  // namespace dz
