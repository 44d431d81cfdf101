// Quality metrics.
#include "compressor.h"

namespace dz {

O finalize_numpy_metrics(O self, O sse, O sae, O max_error, O count, O source) { not_built("finalize_numpy_metrics"); }

O compute_quality_metrics(O self, O n_frames, O batch_size) { not_built("compute_quality_metrics"); }

O compute_quality_metrics_native(O self, O n_frames, O batch_size) { not_built("compute_quality_metrics_native"); }

O compute_quality_metrics_native_streaming(O self, O n_frames, O batch_size) { not_built("compute_quality_metrics_native_streaming"); }

}  // namespace dz
