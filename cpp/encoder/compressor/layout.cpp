// Training-data layout.
#include "compressor.h"

namespace dz {

O prepare_training_data_native(O self, O use_log, O norm_mode, O force_zero_training, O block_size) { not_built("prepare_training_data_native"); }

O prepare_training_data_optimized(O self, O use_log, O norm_mode, O force_zero_training, O block_size) { not_built("prepare_training_data_optimized"); }

O transform_native_streaming_pool(O self, O pool) { not_built("transform_native_streaming_pool"); }

O native_block_slot_info(O self, O frame_indices, O block_spatial_indices) { not_built("native_block_slot_info"); }

}  // namespace dz
