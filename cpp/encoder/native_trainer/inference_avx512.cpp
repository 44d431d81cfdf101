// The decoder's forward tile in 16-lane AVX-512 registers, for decoding on processors that
// have them. Every output is the same chain of operations as in the MLP kernels: the bias,
// then one fused multiply-add per input in input order, ReLU (x > 0 ? x : +0) between the
// layers, so the results are bit for bit those of the AVX2 and the portable kernels.
#include "encoder/native_trainer/inference.h"

#if defined(__x86_64__)
#pragma GCC push_options
#pragma GCC target("avx512f,avx2,fma")
#include <immintrin.h>

namespace dz_trainer {

namespace {

static_assert(kTile == 64, "the tile is four 16-lane vectors");

template <int MB>
inline void gemm_rows16(int m0, int K, const float* W, const float* bias, const float* in, float* out) {
  __m512 acc[MB][4];
  for (int r = 0; r < MB; ++r) {
    const __m512 b = _mm512_set1_ps(bias[m0 + r]);
    for (int j = 0; j < 4; ++j) acc[r][j] = b;
  }
  for (int k = 0; k < K; ++k) {
    __m512 x[4];
    for (int j = 0; j < 4; ++j) x[j] = _mm512_loadu_ps(in + k * kTile + 16 * j);
    for (int r = 0; r < MB; ++r) {
      const __m512 w = _mm512_set1_ps(W[static_cast<size_t>(m0 + r) * static_cast<size_t>(K) + k]);
      for (int j = 0; j < 4; ++j) acc[r][j] = _mm512_fmadd_ps(w, x[j], acc[r][j]);
    }
  }
  for (int r = 0; r < MB; ++r)
    for (int j = 0; j < 4; ++j) _mm512_storeu_ps(out + (m0 + r) * kTile + 16 * j, acc[r][j]);
}

void gemm16(int M, int K, const float* W, const float* bias, const float* in, float* out) {
  int m = 0;
  for (; m + 6 <= M; m += 6) gemm_rows16<6>(m, K, W, bias, in, out);
  switch (M - m) {
    case 5:
      gemm_rows16<5>(m, K, W, bias, in, out);
      break;
    case 4:
      gemm_rows16<4>(m, K, W, bias, in, out);
      break;
    case 3:
      gemm_rows16<3>(m, K, W, bias, in, out);
      break;
    case 2:
      gemm_rows16<2>(m, K, W, bias, in, out);
      break;
    case 1:
      gemm_rows16<1>(m, K, W, bias, in, out);
      break;
    default:
      break;
  }
}

void relu16(int M, float* a) {
  const __m512 z = _mm512_setzero_ps();
  for (int i = 0; i < M * kTile; i += 16) {
    const __m512 v = _mm512_loadu_ps(a + i);
    _mm512_storeu_ps(a + i, _mm512_maskz_mov_ps(_mm512_cmp_ps_mask(v, z, _CMP_GT_OQ), v));
  }
}

void forward_tile16(const MlpLayout& L, const float* P, const float* X, size_t ld, size_t s0, int ns, float* out_rows,
                    float* scratch) {
  float* act[kMaxWeightLayers + 1];
  float* p = scratch;
  for (int l = 0; l <= L.n_layers; ++l) {
    act[l] = p;
    p += static_cast<size_t>(L.dims[l]) * kTile;
  }
  for (int i = 0; i < L.dims[0]; ++i) {
    const float* src = X + static_cast<size_t>(i) * ld + s0;
    float* dst = act[0] + i * kTile;
    int s = 0;
    for (; s < ns; ++s) dst[s] = src[s];
    for (; s < kTile; ++s) dst[s] = 0.0f;
  }
  for (int l = 0; l < L.n_layers; ++l) {
    gemm16(L.dims[l + 1], L.dims[l], P + L.w_off[l], P + L.b_off[l], act[l], act[l + 1]);
    if (l + 1 < L.n_layers) relu16(L.dims[l + 1], act[l + 1]);
  }
  const int out = L.dims[L.n_layers];
  const float* y = act[L.n_layers];
  for (int s = 0; s < ns; ++s)
    for (int o = 0; o < out; ++o) out_rows[(s0 + static_cast<size_t>(s)) * out + o] = y[o * kTile + s];
}

}  // namespace

ForwardTileFn forward_tile_avx512() {
  return __builtin_cpu_supports("avx512f") ? &forward_tile16 : nullptr;
}

}  // namespace dz_trainer
#pragma GCC pop_options
#else
namespace dz_trainer {
ForwardTileFn forward_tile_avx512() { return nullptr; }
}  // namespace dz_trainer
#endif
