// Portable build of the decoder kernels (no instruction-set requirements).
#include "encoder/native_trainer/mlp_kernels.h"

namespace dz_trainer {

#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wpsabi"
namespace kern_generic {
#include "encoder/native_trainer/mlp_kernels.inc"
}  // namespace kern_generic

// Counts one activation tile per layer width, input and output included, plus two spare tiles of
// max_dim rows. Widths 8, 64, 3 with max_dim 64 give 75 * 64 + 2 * 64 * 64 = 12992 floats.
size_t MlpLayout::tile_scratch_floats() const {
  size_t n = 0;
  for (int l = 0; l <= n_layers; ++l) n += static_cast<size_t>(dims[l]) * kTile;
  return n + 2 * static_cast<size_t>(max_dim) * kTile;
}

const MlpKernels& mlp_kernels_generic() {
  static const MlpKernels k{&kern_generic::train_tile_impl, &kern_generic::forward_tile_impl, "portable"};
  return k;
}

const MlpKernels& select_mlp_kernels(bool allow_simd) {
#if defined(__x86_64__) || defined(__i386__)
  // Both features are tested because the AVX2 build is compiled for avx2 and fma together.
  if (allow_simd && __builtin_cpu_supports("avx2") && __builtin_cpu_supports("fma")) return mlp_kernels_avx2();
#endif
  return mlp_kernels_generic();
}

}  // namespace dz_trainer
