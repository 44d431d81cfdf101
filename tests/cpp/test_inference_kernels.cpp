// The decoder's AVX-512 forward tile against the MLP kernels, on values that test the
// operation order: ties of the fused multiply-add, ReLU of -0, NaN and infinities.
#include <gtest/gtest.h>

#include <cmath>
#include <cstdint>
#include <cstring>
#include <limits>
#include <random>
#include <vector>

#include "encoder/native_trainer/inference.h"

namespace {

using namespace dz_trainer;

// Here layers counts the hidden layers, so there is one weight matrix more than that. Parameters
// are packed layer by layer, weights first and then biases, which fixes every offset. With in 3,
// hidden 5, layers 1 and out 1, the weights start at 0 and 20, the biases at 15 and 25, and
// n_params is 26.
MlpLayout layout(int in, int hidden, int layers, int out) {
  MlpLayout L;
  L.n_layers = layers + 1;
  L.dims[0] = in;
  for (int l = 1; l <= layers; ++l) L.dims[l] = hidden;
  L.dims[L.n_layers] = out;
  size_t off = 0;
  for (int l = 0; l < L.n_layers; ++l) {
    L.w_off[l] = off;
    off += static_cast<size_t>(L.dims[l + 1]) * L.dims[l];
    L.b_off[l] = off;
    off += static_cast<size_t>(L.dims[l + 1]);
  }
  for (int l = 0; l <= L.n_layers; ++l) L.max_dim = std::max(L.max_dim, L.dims[l]);
  L.n_params = off;
  return L;
}

// Returns the whole output buffer as bit patterns, because a float comparison would treat 0 and -0
// as equal and NaN as different from itself. The prefill of 7 stays wherever the kernel wrote
// nothing, so a stray write by just one of two compared kernels also shows. ns must not exceed
// kTile.
std::vector<uint32_t> run(ForwardTileFn f, const MlpLayout& L, const std::vector<float>& P, const std::vector<float>& X,
                          size_t ld, size_t s0, int ns) {
  std::vector<float> out((s0 + kTile) * static_cast<size_t>(L.dims[L.n_layers]), 7.0f);
  std::vector<float> scratch(L.tile_scratch_floats(), 0.0f);
  f(L, P.data(), X.data(), ld, s0, ns, out.data(), scratch.data());
  std::vector<uint32_t> bits(out.size());
  std::memcpy(bits.data(), out.data(), out.size() * sizeof(float));
  return bits;
}

TEST(InferenceKernels, WideTileGivesTheBitsOfTheMlpKernels) {
  const ForwardTileFn wide = forward_tile_avx512();
  // The skip ends the whole test, so the AVX2 comparison below also runs only where the AVX-512
  // tile is available.
  if (!wide) GTEST_SKIP() << "no AVX-512F on this processor";
  std::mt19937 rng(5);
  std::uniform_real_distribution<float> u(-1.0f, 1.0f);
  const float specials[] = {0.0f, -0.0f, 1e-40f, -1e-40f, std::numeric_limits<float>::infinity(),
                            -std::numeric_limits<float>::infinity(), std::numeric_limits<float>::quiet_NaN(),
                            1e30f, -1e30f, 0.5f};
  for (int shape = 0; shape < 6; ++shape) {
    const MlpLayout L = layout(3 + 17 * shape, 5 + 7 * shape, 1 + shape % 3, 1 + shape % 4);
    std::vector<float> P(L.n_params);
    for (float& p : P) p = u(rng);
    // rounded weights and inputs: many products are exact, so the adds decide ties
    for (size_t i = 0; i < P.size(); i += 3) P[i] = std::round(P[i] * 8.0f) / 8.0f;
    const size_t ld = 3 * kTile + 5;
    std::vector<float> X(static_cast<size_t>(L.dims[0]) * ld);
    // Every eleventh value is a special one, and the ten specials repeat after 110 values.
    for (size_t i = 0; i < X.size(); ++i) X[i] = (i % 11 == 0) ? specials[(i / 11) % 10] : u(rng);
    for (int ns : {kTile, 1, 37}) {
      // The short runs start at an odd offset past two tiles. 37 samples fill two 16-float vectors
      // and leave a tail of 5.
      const size_t s0 = ns == kTile ? 0 : 2 * kTile + 1;
      const auto want = run(mlp_kernels_generic().forward_tile, L, P, X, ld, s0, ns);
      EXPECT_EQ(run(wide, L, P, X, ld, s0, ns), want) << "shape " << shape << ", " << ns << " samples";
      EXPECT_EQ(run(mlp_kernels_avx2().forward_tile, L, P, X, ld, s0, ns), want);
    }
  }
}

}  // namespace
