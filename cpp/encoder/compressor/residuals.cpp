// Residual track.
#include "compressor.h"

namespace dz {

O compute_residuals(O self, O threshold, O batch_size, O quantize) { not_built("compute_residuals"); }

O compute_residuals_native(O self, O threshold, O batch_size) { not_built("compute_residuals_native"); }

O compute_residuals_native_streaming(O self, O threshold, O batch_size) { not_built("compute_residuals_native_streaming"); }

}  // namespace dz
