/*
 * Turns coordinates into interpolated table features for a multiresolution grid, and carries
 * gradients of those features back into the tables. The Grid constructor fixes each level's
 * resolution, storage mode and offset, and the later calls only read that layout. Encoding and
 * backward both derive corners and weights through corners_of, so a gradient lands on the same
 * entries, with the same weights, that produced the feature. Each call first offers its samples to
 * an AVX2 kernel, then finishes the remainder with the portable loops chosen by with_shape.
 */
#include "encoder/native_trainer/grid.h"

#include <cmath>
#include <stdexcept>
#include <type_traits>

namespace dz_trainer {

namespace {

// Must equal kP1 and kP2 in grid_avx2.cpp, or the two paths would read different entries for one
// vertex.
constexpr uint32_t kPrime1 = 2654435761u;
constexpr uint32_t kPrime2 = 805459861u;
constexpr double kMaxResolution = 16777216.0;  // 2^24: beyond this float32 positions lose cells

// Exact h % entries (Lemire's fastmod for 32-bit operands, or a mask).
inline uint32_t reduce(const GridLevel& lv, uint32_t h) {
  if (lv.mask) return h & lv.mask;
  // The 64-bit product wraps on purpose: its low bits hold the fraction h / entries, and scaling
  // by entries leaves the remainder in the top word. For entries 3 and h 5 the result is 2.
  return static_cast<uint32_t>((static_cast<__uint128_t>(lv.mod_magic * h) * lv.entries) >> 64);
}

// NaN fails the first comparison and becomes 0, which keeps the later cast to uint32_t defined.
inline float clamp01(float c) { return c >= 0.0f ? (c <= 1.0f ? c : 1.0f) : 0.0f; }

// Cell and weights of all 2^D corners of one sample at one level.
template <int D>
struct Corners {
  // Counted in entries, so users multiply by F to reach the floats.
  uint32_t idx[1 << D];
  float w[1 << D];
};

template <int D>
inline void corners_of(const GridLevel& lv, const int* axes, const CoordView& cv, size_t s, Corners<D>& out) {
  uint32_t cell[3] = {0, 0, 0};
  float fr[3] = {0, 0, 0};
  for (int a = 0; a < D; ++a) {
    float pos = clamp01(cv.at(s, axes[a])) * static_cast<float>(lv.res[a]);
    uint32_t i = static_cast<uint32_t>(pos);
    // At c = 1 with res 4, pos is 4; the cell becomes 3 and the fraction 1, putting full weight on
    // vertex 4.
    if (i >= lv.res[a]) i = lv.res[a] - 1;
    cell[a] = i;
    fr[a] = pos - static_cast<float>(i);
  }
  // Bit a of k selects the upper vertex on axis a. With 2D fractions 0.25 and 0.5, corner k = 1
  // weighs 0.25 * 0.5 = 0.125.
  for (int k = 0; k < (1 << D); ++k) {
    uint32_t v[3] = {0, 0, 0};
    float w = 1.0f;
    for (int a = 0; a < D; ++a) {
      const bool hi = (k >> a) & 1;
      v[a] = cell[a] + (hi ? 1u : 0u);
      w *= hi ? fr[a] : 1.0f - fr[a];
    }
    uint32_t index;
    if (lv.dense) {
      index = v[0] + lv.verts[0] * (v[1] + lv.verts[1] * v[2]);
    } else {
      uint32_t h = v[0];
      if (D > 1) h ^= v[1] * kPrime1;
      if (D > 2) h ^= v[2] * kPrime2;
      index = reduce(lv, h);
    }
    out.idx[k] = index;
    out.w[k] = w;
  }
}

template <int D, int FC>
void encode_impl(const GridLevel& lv, const int* axes, int Frt, const float* table, const CoordView& coords, size_t s0,
                 size_t s1, float* out, size_t ld, int row0) {
  const int F = FC > 0 ? FC : Frt;
  float acc[8];
  Corners<D> c;
  for (size_t s = s0; s < s1; ++s) {
    corners_of<D>(lv, axes, coords, s, c);
    // acc holds 8 floats, enough for the largest compiled count; the general branch sums one
    // feature at a time and so has no such limit. Both add corners in the order of k.
    if (FC > 0) {
      for (int f = 0; f < F; ++f) acc[f] = 0.0f;
      for (int k = 0; k < (1 << D); ++k) {
        const float* e = table + static_cast<size_t>(c.idx[k]) * F;
        for (int f = 0; f < F; ++f) acc[f] += c.w[k] * e[f];
      }
      for (int f = 0; f < F; ++f) out[static_cast<size_t>(row0 + f) * ld + s] = acc[f];
    } else {
      for (int f = 0; f < F; ++f) {
        float a = 0.0f;
        for (int k = 0; k < (1 << D); ++k) a += c.w[k] * table[static_cast<size_t>(c.idx[k]) * F + f];
        out[static_cast<size_t>(row0 + f) * ld + s] = a;
      }
    }
  }
}

// Transpose of encode_impl: adds weight times dL/dfeature to each corner's entry. Accumulating
// matters because samples, and even corners of one sample after hashing, can share an entry.
// Concurrent calls must therefore not share a level's grad.
template <int D, int FC>
void backward_impl(const GridLevel& lv, const int* axes, int Frt, float* grad, const CoordView& coords, size_t s0,
                   size_t s1, const float* dout, size_t ld, int row0) {
  const int F = FC > 0 ? FC : Frt;
  float g[8];
  Corners<D> c;
  for (size_t s = s0; s < s1; ++s) {
    corners_of<D>(lv, axes, coords, s, c);
    if (FC > 0) {
      for (int f = 0; f < F; ++f) g[f] = dout[static_cast<size_t>(row0 + f) * ld + s];
      for (int k = 0; k < (1 << D); ++k) {
        float* e = grad + static_cast<size_t>(c.idx[k]) * F;
        for (int f = 0; f < F; ++f) e[f] += c.w[k] * g[f];
      }
    } else {
      for (int f = 0; f < F; ++f) {
        const float gf = dout[static_cast<size_t>(row0 + f) * ld + s];
        for (int k = 0; k < (1 << D); ++k) grad[static_cast<size_t>(c.idx[k]) * F + f] += c.w[k] * gf;
      }
    }
  }
}

// Calls fn(D, FC) with both as std::integral_constant: D the level's dimension (1, 2, or
// 3 for any other) and FC a compiled feature count (1, 2, 4 or 8; 0 takes the general
// loop for any other count).
template <class Fn>
void with_shape(int dim, int features, Fn&& fn) {
  auto by_features = [&](auto d) {
    switch (features) {
      case 1:
        fn(d, std::integral_constant<int, 1>{});
        break;
      case 2:
        fn(d, std::integral_constant<int, 2>{});
        break;
      case 4:
        fn(d, std::integral_constant<int, 4>{});
        break;
      case 8:
        fn(d, std::integral_constant<int, 8>{});
        break;
      default:
        fn(d, std::integral_constant<int, 0>{});
        break;
    }
  };
  switch (dim) {
    case 1:
      by_features(std::integral_constant<int, 1>{});
      break;
    case 2:
      by_features(std::integral_constant<int, 2>{});
      break;
    default:
      by_features(std::integral_constant<int, 3>{});
      break;
  }
}

}  // namespace

Grid::Grid(const std::string& name, int dim, const int* axes, const GridSettings& s, double spatial_divisor,
           const char* prefix)
    : name_(name), dim_(dim), F_(s.features_per_level) {
  for (int a = 0; a < dim; ++a) axes_[a] = axes[a];
  const std::string p(prefix);
  size_t offset = 0;
  for (int l = 0; l < s.n_levels; ++l) {
    GridLevel lv;
    const double r = std::floor(s.base_resolution * std::pow(s.per_level_scale, static_cast<double>(l)));
    // Written as a negated comparison so that a NaN resolution is rejected too.
    if (!(r <= kMaxResolution))
      throw std::invalid_argument(p + "per_level_scale gives level " + std::to_string(l) +
                                  " a resolution above 16777216");
    uint64_t vertex_count = 1;
    for (int a = 0; a < dim; ++a) {
      double ra = r;
      // Only x and y are coarsened; time keeps the full r. With r 128 and divisor 4, x and y get
      // 32 cells and t gets 128.
      if (axes_[a] != 2) ra = std::floor(r / spatial_divisor);
      if (ra < 1.0) ra = 1.0;
      lv.res[a] = static_cast<uint32_t>(ra);
      lv.verts[a] = lv.res[a] + 1;
      vertex_count *= lv.verts[a];
      if (vertex_count > (uint64_t(1) << 62)) vertex_count = uint64_t(1) << 62;
    }
    // A 32 by 32 cell level has 33 * 33 = 1089 vertices, so it is dense when hash_size is at least
    // 1089.
    lv.dense = vertex_count <= static_cast<uint64_t>(s.hash_size);
    lv.entries = static_cast<uint32_t>(lv.dense ? vertex_count : static_cast<uint64_t>(s.hash_size));
    if ((lv.entries & (lv.entries - 1)) == 0 && lv.entries > 1) lv.mask = lv.entries - 1;
    // For a single entry this wraps to 0, and reduce then returns 0, the correct remainder.
    lv.mod_magic = UINT64_C(0xFFFFFFFFFFFFFFFF) / lv.entries + 1;
    lv.offset = offset;
    offset += static_cast<size_t>(lv.entries) * static_cast<size_t>(F_);
    levels_.push_back(lv);
  }
  n_params_ = offset;
}

// Has to stay in step with corners_of. The dense formula ignores dim_, so a nonzero index on an
// unused axis would shift the result.
uint32_t Grid::vertex_index(int l, uint32_t i0, uint32_t i1, uint32_t i2) const {
  const GridLevel& lv = levels_[static_cast<size_t>(l)];
  if (lv.dense) return i0 + lv.verts[0] * (i1 + lv.verts[1] * i2);
  uint32_t h = i0;
  if (dim_ > 1) h ^= i1 * kPrime1;
  if (dim_ > 2) h ^= i2 * kPrime2;
  return reduce(lv, h);
}

// table must already point at this level's first float, as lv.offset is not added here. Output is
// overwritten, not accumulated.
void Grid::encode_level(int l, const float* table, const CoordView& coords, size_t s0, size_t s1, float* out, size_t ld,
                        int row0) const {
  const GridLevel& lv = levels_[static_cast<size_t>(l)];
  // The kernel returns how many samples it handled from s0. Of 20 samples it can take 16, leaving
  // 4 to the loop below; a return of 0 leaves them all.
  if (simd_) s0 += encode_level_avx2(lv, dim_, axes_, F_, table, coords, s0, s1, out, ld, row0);
  if (s0 >= s1) return;
  with_shape(dim_, F_, [&](auto d, auto f) {
    encode_impl<decltype(d)::value, decltype(f)::value>(lv, axes_, F_, table, coords, s0, s1, out, ld, row0);
  });
}

void Grid::backward_level(int l, float* grad, const CoordView& coords, size_t s0, size_t s1, const float* dout,
                          size_t ld, int row0) const {
  const GridLevel& lv = levels_[static_cast<size_t>(l)];
  // The kernel takes the leading samples, so gradients are still added in sample order, which
  // keeps the float sums equal to the portable path's.
  if (simd_) s0 += backward_level_avx2(lv, dim_, axes_, F_, grad, coords, s0, s1, dout, ld, row0);
  if (s0 >= s1) return;
  with_shape(dim_, F_, [&](auto d, auto f) {
    backward_impl<decltype(d)::value, decltype(f)::value>(lv, axes_, F_, grad, coords, s0, s1, dout, ld, row0);
  });
}

}  // namespace dz_trainer
