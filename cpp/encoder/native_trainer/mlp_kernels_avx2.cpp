// AVX2/FMA build of the decoder kernels; used only when the processor has both.
#include "encoder/native_trainer/mlp_kernels.h"

#if defined(__x86_64__) || defined(__i386__)
#pragma GCC push_options
#pragma GCC target("avx2,fma")
#include <immintrin.h>
#define DZ_KERNEL_FMA 1
namespace dz_trainer {
namespace kern_avx2 {
#include "encoder/native_trainer/mlp_kernels.inc"
}  // namespace kern_avx2
}  // namespace dz_trainer
#undef DZ_KERNEL_FMA
#pragma GCC pop_options

namespace dz_trainer {
const MlpKernels& mlp_kernels_avx2() {
  static const MlpKernels k{&kern_avx2::train_tile_impl, &kern_avx2::forward_tile_impl, "avx2-fma"};
  return k;
}
}  // namespace dz_trainer
#else
namespace dz_trainer {
const MlpKernels& mlp_kernels_avx2() { return mlp_kernels_generic(); }
}  // namespace dz_trainer
#endif
