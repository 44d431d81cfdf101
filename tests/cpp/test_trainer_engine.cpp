// Engine internals: gradients against finite differences, Adam against a reference
// step, grid indexing at level boundaries and at the unit-cube faces, strided pool
// ranges, and determinism across thread counts.
#include <chrono>
#include <thread>
#include <gtest/gtest.h>

#include <atomic>
#include <cmath>
#include <random>
#include <stdexcept>
#include <vector>

#include "encoder/native_trainer/engine.h"
#include "encoder/native_trainer/grid.h"
#include "encoder/native_trainer/thread_pool.h"

using namespace dz_trainer;

namespace {

ModelConfig tiny_config(TemporalMode mode) {
  ModelConfig c;
  c.n_bands = 2;
  c.block_h = 1;
  c.block_w = 1;
  // Levels 0-1 dense, 2 hashed (res 4 -> 25 vertices > 24 entries ... see below).
  c.xy = {24, 2, 3, 1.5, 2};
  // In three dimensions resolutions 2 and 3 give 27 and 64 vertices, so with 40 entries the first
  // level is dense and the second hashed. The tests thus cover both kinds of level in the temporal
  // grid as well.
  c.t = {40, 2, 2, 1.5, 2};
  c.spatial_scale = 1.0;
  c.decoder_hidden = 8;
  c.n_hidden_layers = 2;
  c.mode = mode;
  // The flag has to agree with the mode, so it is derived from it rather than left to the caller.
  c.disable_temporal = mode == TemporalMode::Disabled;
  return c;
}

std::vector<double> uniforms(size_t n, uint64_t seed) {
  std::mt19937_64 g(seed);
  std::uniform_real_distribution<double> u(0.0, 1.0);
  std::vector<double> v(n);
  for (auto& x : v) x = u(g);
  return v;
}

struct Batch {
  std::vector<float> coords, targets;
  size_t n;
};

// Coordinates are interleaved as x, y, t per sample and targets as one row of out values per
// sample. Equal seeds give equal batches, which the tests rely on when they compare engines.
Batch make_batch(size_t n, int out, uint64_t seed) {
  std::mt19937_64 g(seed);
  std::uniform_real_distribution<float> u(0.0f, 1.0f);
  Batch b{std::vector<float>(3 * n), std::vector<float>(n * out), n};
  for (auto& x : b.coords) x = u(g);
  for (auto& x : b.targets) x = u(g);
  return b;
}

// Tables scaled up so that the encodings carry signal for the finite differences.
void init_engine(Engine& e, uint64_t seed, float table_scale) {
  // The engine takes one uniform number per parameter and maps it to its own initial range. For
  // the tables that is about +-1e-4, since a scale of 5000 brings them to +-0.5.
  e.set_initial_weights(uniforms(e.n_params(), seed).data());
  for (const Component& c : e.components()) {
    // The decoder keeps its normal initial weights; only the grid tables are enlarged. Component
    // offsets index the one flat parameter vector.
    if (c.name == "decoder") continue;
    for (size_t i = 0; i < c.size; ++i) e.params()[c.offset + i] *= table_scale;
  }
}

}  // namespace

// Central differences in float32: exact for the quadratic dependence of the loss on any
// single parameter when the decoder is linear; with ReLU layers a perturbation can flip
// a unit, so there a small share of mismatches is tolerated.
class GradientCheck : public ::testing::TestWithParam<std::tuple<TemporalMode, bool, int>> {};

TEST_P(GradientCheck, MatchesCentralDifferences) {
  const auto [mode, simd, hidden_layers] = GetParam();
  ModelConfig cfg = tiny_config(mode);
  cfg.n_hidden_layers = hidden_layers;
  Engine e(cfg, 2, simd);
  init_engine(e, 7, 5000.0f);                          // tables uniform in +-0.5
  const Batch b = make_batch(70, e.output_dim(), 11);  // 70: one full tile and a partial one
  // Unequal weights make a gradient that ignored or swapped them disagree with the differences.
  std::vector<float> lw = {1.0f, 0.5f};
  e.set_loss_weights(lw.data(), lw.size());
  e.compute_gradients(b.coords.data(), b.targets.data(), b.n);
  // This must be a copy: each later loss evaluation runs compute_gradients again and overwrites
  // the engine's gradient buffer.
  const std::vector<float> grad(e.grads(), e.grads() + e.n_params());
  auto loss_at = [&]() { return e.compute_gradients(b.coords.data(), b.targets.data(), b.n); };

  for (const Component& c : e.components()) {
    int checked = 0, mismatched = 0, nonzero = 0;
    for (size_t i = 0; i < c.size; ++i) {
      const size_t p = c.offset + i;
      auto central = [&](float h) {
        const float saved = e.params()[p];
        e.params()[p] = saved + h;
        const double lp = loss_at();
        e.params()[p] = saved - h;
        const double lm = loss_at();
        // Puts back the saved float instead of adding h again, because rounding could leave a
        // slightly different value and disturb the checks of the parameters that follow.
        e.params()[p] = saved;
        return (lp - lm) / (2.0 * h);
      };
      ++checked;
      if (grad[p] != 0.0f) ++nonzero;
      if (hidden_layers == 0) {
        // With a linear decoder the central difference has no truncation error at any step size. A
        // large step is therefore best, as it lifts the loss difference above float32 rounding.
        const double fd = central(1e-2f);
        EXPECT_LE(std::fabs(grad[p] - fd), 1e-5 + 1e-2 * std::fabs(fd))
            << c.name << " parameter " << i << ": " << grad[p] << " vs " << fd;
      } else {
        // A unit flipping inside [-h, h] spoils one step size, rarely both.
        bool ok = false;
        // A parameter counts as matched if either step size agrees. The looser bounds allow for
        // the rounding noise that small steps magnify when divided by 2h.
        for (float h : {1e-3f, 2.5e-4f}) {
          const double fd = central(h);
          ok = ok || std::fabs(grad[p] - fd) <= 2e-4 + 3e-2 * std::fabs(fd);
        }
        if (!ok) ++mismatched;
      }
    }
    // Guards against an empty success: if the gradients were all zero because the samples missed
    // the entries, zero would match zero everywhere.
    EXPECT_GT(nonzero, checked / 4) << c.name;
    // Integer division allows one mismatch per 20 parameters, so a component of fewer than 20
    // allows none.
    EXPECT_LE(mismatched, checked / 20) << c.name << ": " << mismatched << " of " << checked;
  }
}

INSTANTIATE_TEST_SUITE_P(Modes, GradientCheck,
                         ::testing::Combine(::testing::Values(TemporalMode::Hash3D, TemporalMode::Latent,
                                                              TemporalMode::Disabled),
                                            ::testing::Bool(), ::testing::Values(0, 2)));

TEST(Adam, MatchesReferenceSteps) {
  Engine e(tiny_config(TemporalMode::Hash3D), 3);
  init_engine(e, 3, 1000.0f);
  const size_t n = e.n_params();
  // The moments are followed in double as the reference. The two sums collect gradient magnitudes
  // and serve only to scale the tolerances below.
  std::vector<double> m(n, 0.0), v(n, 0.0), sum_g(n, 0.0), sum_g2(n, 0.0);
  // The engine's float32 constants, widened.
  const double b1 = 0.9f, b2 = 0.99f, a1 = 1.0f - 0.9f, a2 = 1.0f - 0.99f, eps = 1e-15f;
  const float lrs[3] = {1e-2f, 5e-3f, 2e-2f};
  for (int step = 1; step <= 3; ++step) {
    // Small batches leave some hashed entries without gradient.
    const Batch b = make_batch(5, e.output_dim(), 100 + step);
    // Gradient and parameters are captured before train_batch, which changes the parameters. The
    // gradient must come from the same parameters the step starts from.
    e.compute_gradients(b.coords.data(), b.targets.data(), b.n);
    const std::vector<float> g(e.grads(), e.grads() + n);
    const std::vector<float> before(e.params(), e.params() + n);
    e.train_batch(b.coords.data(), b.targets.data(), b.n, lrs[step - 1]);
    // The step recomputes the same gradient.
    for (size_t i = 0; i < n; ++i) ASSERT_EQ(g[i], e.grads()[i]) << i;
    // Bias correction follows the engine's global step, not a count per entry. At step 1, c1 is
    // about 10 and c2 about 100, so the first move is close to lr in size whatever the gradient.
    // An entry first touched at step 3 gets c1 of about 3.69 instead.
    const double c1 = 1.0 / (1.0 - std::pow(b1, step)), c2 = 1.0 / (1.0 - std::pow(b2, step));
    int untouched = 0;
    for (size_t i = 0; i < n; ++i) {
      const bool table = i < e.decoder_offset();
      // A table entry with zero gradient is skipped entirely: neither its value nor its moments
      // change, so past momentum does not move it. Decoder weights are updated even when their
      // gradient is zero.
      if (table && g[i] == 0.0f) {
        EXPECT_EQ(e.params()[i], before[i]) << "entry without gradient moved: " << i;
        ++untouched;
        continue;
      }
      m[i] = b1 * m[i] + a1 * g[i];
      v[i] = b2 * v[i] + a2 * double(g[i]) * g[i];
      const double expect = before[i] - lrs[step - 1] * (m[i] * c1) / (std::sqrt(v[i] * c2) + eps);
      EXPECT_NEAR(e.params()[i], expect, 1e-6 * std::max(1.0, std::fabs(expect))) << i;
      // Gradients of opposite sign can cancel in m while their rounding errors remain, so the
      // bound is relative to the summed magnitudes and not to m itself.
      sum_g[i] += std::fabs(g[i]);
      sum_g2[i] += double(g[i]) * g[i];
      EXPECT_LE(std::fabs(e.adam_m()[i] - m[i]), 1e-6 * sum_g[i]) << i;
      EXPECT_LE(std::fabs(e.adam_v()[i] - v[i]), 1e-6 * sum_g2[i]) << i;
    }
    EXPECT_GT(untouched, 0);
  }
  EXPECT_EQ(e.step_count(), 3u);
}

// The update runs several entries at a time: it must give the very floats of the scalar
// expressions, entries without gradient (mixed with touched ones) included.
TEST(Adam, GivesTheFloatsOfTheScalarUpdate) {
  for (int threads : {1, 4}) {
    Engine e(tiny_config(TemporalMode::Latent), threads);
    init_engine(e, 5, 1000.0f);
    const size_t n = e.n_params();
    // The reference stays in float here, unlike the previous test, because the comparison is exact
    // and each rounding has to happen at the same place as in the engine.
    std::vector<float> m(n, 0.0f), v(n, 0.0f);
    const float b1 = 0.9f, b2 = 0.99f, a1 = 1.0f - b1, a2 = 1.0f - b2, eps = 1e-15f;
    for (int step = 1; step <= 4; ++step) {
      const Batch b = make_batch(7, e.output_dim(), 300 + step);
      e.compute_gradients(b.coords.data(), b.targets.data(), b.n);
      const std::vector<float> g(e.grads(), e.grads() + n);
      std::vector<float> p(e.params(), e.params() + n);
      const float lr = 1e-2f * static_cast<float>(step);
      e.train_batch(b.coords.data(), b.targets.data(), b.n, lr);
      // The powers are taken in double and rounded to float once. Computing them in float could
      // change the last bit and break the exact comparison.
      const float c1 = static_cast<float>(1.0 / (1.0 - std::pow(static_cast<double>(b1), static_cast<double>(step))));
      const float c2 = static_cast<float>(1.0 / (1.0 - std::pow(static_cast<double>(b2), static_cast<double>(step))));
      size_t untouched = 0;
      for (size_t i = 0; i < n; ++i) {
        if (i < e.decoder_offset() && g[i] == 0.0f) {
          ++untouched;
        } else {
          m[i] = b1 * m[i] + a1 * g[i];
          // The parentheses matter: g * g is rounded before the product with a2, and (a2 * g) * g
          // may give another float.
          v[i] = b2 * v[i] + a2 * (g[i] * g[i]);
          p[i] -= lr * (m[i] * c1) / (std::sqrt(v[i] * c2) + eps);
        }
        // Skipped entries are compared too. Their p, m and v still hold the values from before the
        // step, so this also proves that the engine left them alone.
        ASSERT_EQ(e.params()[i], p[i]) << "threads " << threads << " step " << step << " entry " << i;
        ASSERT_EQ(e.adam_m()[i], m[i]) << i;
        ASSERT_EQ(e.adam_v()[i], v[i]) << i;
      }
      EXPECT_GT(untouched, 0u);
    }
  }
}

TEST(GridIndexing, DenseExactlyWhenVerticesFit) {
  const int axes[2] = {0, 1};
  // Level resolutions 4, 6, 9: vertices 25, 49, 100.
  Grid fits("g", 2, axes, GridSettings{49, 4, 3, 1.5, 1}, 1.0, "xy_");
  EXPECT_TRUE(fits.level(0).dense);
  EXPECT_TRUE(fits.level(1).dense);
  // The limit is inclusive: 49 vertices in 49 entries are still dense, while a table of 48 turns
  // the same level into a hashed one.
  EXPECT_EQ(fits.level(1).entries, 49u);
  EXPECT_FALSE(fits.level(2).dense);
  EXPECT_EQ(fits.level(2).entries, 49u);
  Grid one_short("g", 2, axes, GridSettings{48, 4, 2, 1.5, 1}, 1.0, "xy_");
  EXPECT_TRUE(one_short.level(0).dense);
  EXPECT_FALSE(one_short.level(1).dense);
  // A dense level takes only as many entries as it has vertices (25), and a hashed level takes the
  // full table size (48).
  EXPECT_EQ(one_short.n_params(), 25u + 48u);
  // 3D grid with spatial_scale 2: x/y resolution halved, t kept.
  const int axes3[3] = {0, 1, 2};
  Grid g3("p", 3, axes3, GridSettings{1000, 8, 1, 2.0, 1}, 2.0, "t_");
  EXPECT_EQ(g3.level(0).res[0], 4u);
  EXPECT_EQ(g3.level(0).res[1], 4u);
  EXPECT_EQ(g3.level(0).res[2], 8u);
  EXPECT_EQ(g3.level(0).entries, 5u * 5u * 9u);
}

namespace {
// Encodes one sample with a table whose entry i holds the value i.
float encode_one(const Grid& g, int level, float x, float y, float t) {
  std::vector<float> table(g.level_params(level));
  // At a grid vertex the interpolation puts all weight on one entry, so the output is the index of
  // that entry. The start value of -1 cannot be mistaken for one.
  for (size_t i = 0; i < table.size(); ++i) table[i] = static_cast<float>(i);
  const float coords[3] = {x, y, t};
  float out = -1.0f;
  // The view describes interleaved data: samples are 3 floats apart and the columns of one sample
  // 1 float apart.
  g.encode_level(level, table.data(), CoordView{coords, 3, 1}, 0, 1, &out, 1, 0);
  return out;
}
}  // namespace

TEST(GridIndexing, CornersOfTheUnitCube) {
  const int axes2[2] = {0, 1};
  const int axes3[3] = {0, 1, 2};
  const int axes1[1] = {2};
  // 2D: level 0 dense (res 4), level 1 hashed (res 6, 49 vertices > 30 entries).
  Grid g2("s", 2, axes2, GridSettings{30, 4, 2, 1.5, 1}, 1.0, "xy_");
  ASSERT_TRUE(g2.level(0).dense);
  ASSERT_FALSE(g2.level(1).dense);
  EXPECT_EQ(encode_one(g2, 0, 0, 0, 0), 0.0f);
  // Resolution 4 means 5 vertices per axis with x running fastest, so the index is ix + 5 * iy: 4
  // at x = 1, 20 at y = 1 and 24 at the far corner.
  EXPECT_EQ(encode_one(g2, 0, 1, 0, 0), 4.0f);
  EXPECT_EQ(encode_one(g2, 0, 0, 1, 0), 20.0f);
  EXPECT_EQ(encode_one(g2, 0, 1, 1, 0), 24.0f);
  EXPECT_EQ(encode_one(g2, 0, 0.5f, 0.25f, 0), 2.0f + 5.0f);  // vertex (2, 1)
  // Outside the unit square clamps to the faces.
  EXPECT_EQ(encode_one(g2, 0, 1.5f, -3.0f, 0), 4.0f);
  // A NaN coordinate is treated as 0, so this sample lands on vertex (0, 4), entry 20.
  EXPECT_EQ(encode_one(g2, 0, std::nanf(""), 1, 0), 20.0f);
  for (uint32_t ix : {0u, 6u})
    for (uint32_t iy : {0u, 6u}) {
      // The product wraps at 32 bits, which is part of the hash. For vertex (6, 0) the result is
      // simply 6 % 30 = 6.
      const uint32_t expect = ((ix * 1u) ^ (iy * 2654435761u)) % 30u;
      EXPECT_EQ(g2.vertex_index(1, ix, iy, 0), expect);
      EXPECT_EQ(encode_one(g2, 1, ix / 6.0f, iy / 6.0f, 0), static_cast<float>(expect));
    }
  // 3D, hashed: the t = 0 and t = 1 faces.
  Grid g3("p", 3, axes3, GridSettings{50, 3, 1, 1.5, 1}, 1.0, "t_");
  ASSERT_FALSE(g3.level(0).dense);  // 64 vertices > 50
  for (uint32_t it : {0u, 3u}) {
    // The time index enters the hash through its own multiplier. At x = 1, y = 0, t = 0 only the x
    // term remains, giving 3 % 50 = 3.
    const uint32_t expect = ((3u * 1u) ^ (0u * 2654435761u) ^ (it * 805459861u)) % 50u;
    EXPECT_EQ(encode_one(g3, 0, 1, 0, it / 3.0f), static_cast<float>(expect));
  }
  // 3D dense: vertex (x, y, t) = (3, 3, 3) is the last entry.
  Grid g3d("p", 3, axes3, GridSettings{64, 3, 1, 1.5, 1}, 1.0, "t_");
  ASSERT_TRUE(g3d.level(0).dense);
  // With 4 vertices per axis the index is ix + 4 * iy + 16 * it, so 3 + 12 + 48 = 63, and 48 when
  // only t is at its end.
  EXPECT_EQ(encode_one(g3d, 0, 1, 1, 1), 63.0f);
  EXPECT_EQ(encode_one(g3d, 0, 0, 0, 1), 48.0f);
  // 1D time grid reads the t column only.
  Grid g1("time", 1, axes1, GridSettings{100, 5, 1, 1.5, 1}, 1.0, "t_");
  EXPECT_EQ(encode_one(g1, 0, 0.7f, 0.2f, 1), 5.0f);
  EXPECT_EQ(encode_one(g1, 0, 0.7f, 0.2f, 0), 0.0f);
  // Every index stays inside its level, also for huge coordinates and fine levels.
  Grid big("s", 2, axes2, GridSettings{1021, 16, 12, 1.7, 1}, 1.0, "xy_");
  for (int l = 0; l < big.n_levels(); ++l) {
    const GridLevel& lv = big.level(l);
    // The resolution itself is a valid vertex index, since an axis of res cells has res + 1
    // vertices.
    for (uint32_t ix : {0u, 1u, lv.res[0] - 1, lv.res[0]})
      for (uint32_t iy : {0u, lv.res[1]}) EXPECT_LT(big.vertex_index(l, ix, iy, 0), lv.entries);
  }
}

TEST(GridIndexing, FastModuloIsExact) {
  const int axes2[2] = {0, 1};
  // The sizes include 1, where the index must be 0, powers of two and neighbours of them. The grid
  // has 100001 squared vertices, more than the largest table, so each size gives a hashed level.
  for (int64_t size : {1, 3, 7, 1000, 65535, 262144, 262147, 1 << 30}) {
    Grid g("s", 2, axes2, GridSettings{size, 100000, 1, 1.0, 1}, 1.0, "xy_");
    ASSERT_FALSE(g.level(0).dense);
    std::mt19937 r(5);
    for (int k = 0; k < 2000; ++k) {
      const uint32_t ix = r() % 100001u, iy = r() % 100001u;
      EXPECT_EQ(g.vertex_index(0, ix, iy, 0), ((ix) ^ (iy * 2654435761u)) % static_cast<uint32_t>(size));
    }
  }
}

TEST(PoolRange, VisitsStartPlusKStrideModN) {
  struct Case {
    uint64_t start, stride, count, n;
  };
  // Strides may exceed n and the walk may wrap many times: start 9, stride 7, n 10 gives 9, 6, 3.
  const Case cases[] = {{0, 1, 10, 10},       {3, 4, 25, 10}, {9, 7, 3, 10},
                        {5, 1000003, 40, 17}, {0, 3, 1, 1},   {123456789, (1ull << 62) + 5, 50, 1ull << 40},
                        {2, 17, 8, 3}};
  for (const Case& c : cases) {
    std::vector<uint64_t> idx(c.count);
    // The reference below works in 128 bits because 4 * (2^62 + 5) already exceeds 64 bits.
    Engine::range_indices(c.start, c.stride, c.count, c.n, idx.data());
    for (uint64_t k = 0; k < c.count; ++k)
      EXPECT_EQ(idx[k], static_cast<uint64_t>(
                            (static_cast<__uint128_t>(c.start) + static_cast<__uint128_t>(k) * c.stride) % c.n))
          << c.start << " " << c.stride << " " << k;
  }
}

TEST(Determinism, IdenticalAcrossThreadCounts) {
  std::vector<std::vector<float>> results;
  std::vector<double> losses;
  // Float addition depends on order, so equal bits require that the way gradients and losses are
  // summed does not follow the number of threads. Several steps let a single differing bit carry
  // on into the final weights.
  for (int threads : {1, 3, 8}) {
    Engine e(tiny_config(TemporalMode::Latent), threads);
    init_engine(e, 21, 1.0f);
    double loss = 0;
    for (int s = 0; s < 4; ++s) {
      const Batch b = make_batch(3000 + 17 * s, e.output_dim(), 50 + s);
      loss += e.train_batch(b.coords.data(), b.targets.data(), b.n, 1e-2f);
    }
    results.emplace_back(e.params(), e.params() + e.n_params());
    losses.push_back(loss);
  }
  for (size_t r = 1; r < results.size(); ++r) {
    EXPECT_EQ(losses[r], losses[0]);
    ASSERT_EQ(results[r].size(), results[0].size());
    for (size_t i = 0; i < results[0].size(); ++i) ASSERT_EQ(results[r][i], results[0][i]) << i;
  }
}

TEST(Forward, MatchesTrainingForwardPass) {
  Engine e(tiny_config(TemporalMode::Hash3D), 4);
  init_engine(e, 9, 3000.0f);
  const Batch b = make_batch(200, e.output_dim(), 3);
  std::vector<float> out(200 * e.output_dim());
  e.forward(b.coords.data(), b.n, out.data());
  // No loss weights are set, so the training loss should be the plain mean of squared errors over
  // all samples and outputs. Recomputing it from forward ties the two passes together.
  double mean = 0;
  for (size_t i = 0; i < out.size(); ++i) {
    const double d = static_cast<double>(out[i]) - b.targets[i];
    mean += d * d;
  }
  mean /= static_cast<double>(out.size());
  EXPECT_NEAR(e.compute_gradients(b.coords.data(), b.targets.data(), b.n), mean, 1e-6 * mean);
}

TEST(ThreadPool, RunsEveryTaskOnceAndPropagatesErrors) {
  ThreadPool pool(4);
  std::vector<std::atomic<int>> hits(1000);
  pool.run(hits.size(), [&](size_t t, int w) {
    EXPECT_GE(w, 0);
    EXPECT_LT(w, 4);
    hits[t]++;
  });
  for (auto& h : hits) EXPECT_EQ(h.load(), 1);
  // An exception thrown in a task must reach the caller of run. The run after it shows that the
  // pool still works once a task has failed.
  EXPECT_THROW(pool.run(
                   50,
                   [](size_t t, int) {
    if (t == 17) throw std::out_of_range("boom");
                   }),
               std::out_of_range);
  int count = 0;
  // Tasks may run at the same time, so the increment is atomic. Relaxed order is enough, as count
  // is read only after run has returned.
  pool.run(3, [&](size_t, int) { __atomic_add_fetch(&count, 1, __ATOMIC_RELAXED); });
  EXPECT_EQ(count, 3);
}

TEST(ThreadPool, LimitedRunsUseOnlyTheirWorkersAndBackToBackRunsAllFinish) {
  ThreadPool pool(6);
  for (int round = 0; round < 2000; ++round) {  // spinning and sleeping workers alike
    // The limit cycles through 1 to 6, so consecutive runs wake different numbers of workers.
    const int limit = 1 + round % 6;
    // The counters live for one round only and the tasks hold references to them, so run must not
    // return while a worker can still touch them.
    std::vector<std::atomic<int>> hits(37);
    std::atomic<int> max_worker{0};
    pool.run(
        hits.size(),
        [&](size_t t, int w) {
          hits[t]++;
          int m = max_worker.load();
          // Raises the maximum without a lock. A failed exchange reloads m, so the loop ends when
          // this worker's number is stored or another thread has stored one at least as high.
          while (w > m && !max_worker.compare_exchange_weak(m, w)) {
          }
        },
        limit);
    for (auto& h : hits) ASSERT_EQ(h.load(), 1);
    ASSERT_LT(max_worker.load(), limit);
    if (round % 500 == 0) std::this_thread::sleep_for(std::chrono::milliseconds(2));  // let them sleep
  }
}

TEST(Config, ValidationNamesTheSetting) {
  // Takes the config by value and accepts only invalid_argument whose text contains the key. Each
  // case starts from a fresh valid config, so one bad setting alone causes the error.
  auto expect_msg = [](ModelConfig c, const std::string& key) {
    try {
      c.validate();
      ADD_FAILURE() << "no error for " << key;
    } catch (const std::invalid_argument& e) {
      EXPECT_NE(std::string(e.what()).find(key), std::string::npos) << e.what();
    }
  };
  ModelConfig c = tiny_config(TemporalMode::Hash3D);
  c.xy.hash_size = 0;
  expect_msg(c, "xy_hash_size");
  c = tiny_config(TemporalMode::Hash3D);
  c.t.n_levels = 0;
  expect_msg(c, "t_n_levels");
  c = tiny_config(TemporalMode::Hash3D);
  c.block_w = 0;
  // The message names the combined setting block_size, although the field is block_w.
  expect_msg(c, "block_size");
  c = tiny_config(TemporalMode::Hash3D);
  c.t.base_resolution = -1;
  expect_msg(c, "t_base_resolution");
  // The temporal settings are not used when the temporal branch is off.
  c = tiny_config(TemporalMode::Disabled);
  c.t.n_levels = 0;
  EXPECT_NO_THROW(c.validate());
}

TEST(GridIndexing, SimdAndPortablePathsAgreeBitwise) {
  if (!grid_simd_available()) GTEST_SKIP() << "no AVX2";
  const int axes1[1] = {2}, axes2[2] = {0, 1}, axes3[3] = {0, 1, 2};
  struct Case {
    int dim;
    const int* axes;
    GridSettings s;
  };
  const Case cases[] = {
      {2, axes2, {4096, 3, 6, 1.7, 2}},  // dense and power-of-two hashed levels
      {2, axes2, {1000, 3, 5, 1.9, 3}},  // non-power-of-two tables, odd feature count
      {3, axes3, {2048, 2, 5, 1.6, 2}}, {3, axes3, {512, 2, 4, 2.0, 4}},      {1, axes1, {8, 3, 4, 1.5, 1}},
      {1, axes1, {64, 3, 4, 1.5, 2}},   {2, axes2, {262144, 400, 1, 1.5, 2}},  // a dense table above 1 MiB (prefetched)
  };
  // AVX2 handles 8 floats at a time: 203 is 25 full vectors and 3 samples left for the tail.
  const size_t n = 203;  // whole vectors and a tail
  std::mt19937 r(3);
  std::uniform_real_distribution<float> u(-0.1f, 1.1f);
  std::vector<float> cols(3 * n);
  for (auto& v : cols) v = u(r);
  // Columns are stored one after another, x then y then t. Sample 0 gets x = 0, sample 1 x = 1 and
  // sample 2 a NaN in y, while the random range beyond [0, 1] exercises clamping.
  cols[0] = 0.0f;
  cols[1] = 1.0f;
  cols[n + 2] = std::nanf("");
  const CoordView cv{cols.data(), 1, n};
  for (const Case& c : cases) {
    Grid portable("g", c.dim, c.axes, c.s, 1.5, "xy_");
    Grid simd("g", c.dim, c.axes, c.s, 1.5, "xy_");
    simd.set_simd(true);
    // Makes sure the switch took effect; otherwise the portable path would be compared with
    // itself.
    ASSERT_TRUE(simd.simd());
    const int W = portable.output_width();
    std::vector<float> table(portable.n_params());
    for (auto& v : table) v = u(r);
    std::vector<float> out_a(W * n), out_b(W * n), dout(W * n);
    for (auto& v : dout) v = u(r);
    // Many samples share table entries, so the contributions add up in these buffers and must be
    // added in the same order on both paths to agree bitwise.
    std::vector<float> ga(table.size(), 0.0f), gb(table.size(), 0.0f);
    for (int l = 0; l < portable.n_levels(); ++l) {
      // encode_level and backward_level expect the part of the table that belongs to their level,
      // hence the offset. The output is shared by the levels: with 2 features per level, level 3
      // starts at feature column 6.
      const size_t off = portable.level(l).offset;
      portable.encode_level(l, table.data() + off, cv, 0, n, out_a.data(), n, l * c.s.features_per_level);
      simd.encode_level(l, table.data() + off, cv, 0, n, out_b.data(), n, l * c.s.features_per_level);
      portable.backward_level(l, ga.data() + off, cv, 0, n, dout.data(), n, l * c.s.features_per_level);
      simd.backward_level(l, gb.data() + off, cv, 0, n, dout.data(), n, l * c.s.features_per_level);
    }
    // A NaN never equals itself, so this also fails if the NaN coordinate leaks into the output of
    // either path.
    for (size_t i = 0; i < out_a.size(); ++i) ASSERT_EQ(out_a[i], out_b[i]) << "dim " << c.dim << " i " << i;
    for (size_t i = 0; i < ga.size(); ++i) ASSERT_EQ(ga[i], gb[i]) << "dim " << c.dim << " i " << i;
  }
}
