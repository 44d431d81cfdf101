// Decoder MLP kernels on batch-major tiles.
//
// A tile holds kTile samples; every activation matrix of a tile is feature-major
// ([features][kTile], samples contiguous), so the SIMD lanes run across samples.
// Products are accumulated in float32 in a fixed order; weight gradients are kept
// per SIMD lane (8 partial sums per parameter) and summed by the caller in lane
// order, which keeps every result independent of threading.
#pragma once

#include <cstddef>

namespace dz_trainer {

constexpr int kTile = 64;
constexpr int kLanes = 8;
constexpr int kMaxWeightLayers = 33;

struct MlpLayout {
  int n_layers = 0;                     // weight layers: hidden layers + 1
  int dims[kMaxWeightLayers + 1] = {};  // dims[0] = input width, dims[n_layers] = output width
  size_t w_off[kMaxWeightLayers] = {};  // offset of layer l's weights [dims[l+1]][dims[l]] (row-major)
  size_t b_off[kMaxWeightLayers] = {};  // offset of layer l's bias [dims[l+1]]
  size_t n_params = 0;
  int max_dim = 0;
  // Floats of tile scratch one thread needs.
  size_t tile_scratch_floats() const;
};

// Trains one tile: forward, weighted squared error, backward. Samples s0 .. s0+ns-1
// (ns <= kTile) of the feature-major input X (leading dimension ld) are used; on return
// their input rows in X hold dLoss/dinput. targets are [N][out] (sample-major).
// Each output o of sample s contributes lw[o] * (y - t)^2 to the returned tile sum,
// and its gradient is scaled by gscale (2 / (N * out) for the mean). Weight and bias
// gradients are added to lanes ([n_params][kLanes]), or written there when first (every
// lane of every parameter is, so the buffer needs no clearing before a first tile).
using TrainTileFn = float (*)(const MlpLayout& L, const float* params, float* X, size_t ld, size_t s0, int ns,
                              const float* targets, const float* lw, float gscale, float* lanes, bool first,
                              float* scratch);
// Forward only: writes the outputs of samples s0 .. s0+ns-1 to out ([N][out], sample-major).
using ForwardTileFn = void (*)(const MlpLayout& L, const float* params, const float* X, size_t ld, size_t s0, int ns,
                               float* out, float* scratch);

struct MlpKernels {
  TrainTileFn train_tile;
  ForwardTileFn forward_tile;
  const char* name;
};

const MlpKernels& mlp_kernels_generic();
const MlpKernels& mlp_kernels_avx2();
// The AVX2/FMA kernels when the processor has them and simd is allowed, else the portable ones.
const MlpKernels& select_mlp_kernels(bool allow_simd);

}  // namespace dz_trainer
