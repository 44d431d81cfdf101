// Multiresolution grid encodings (dense or hashed tables, multilinear interpolation).
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

#include "encoder/native_trainer/model_config.h"

namespace dz_trainer {

// One resolution level of a grid.
//
// Along axis a the level has res[a] cells and res[a] + 1 vertices; a coordinate
// c in [0, 1] lies at pos = c * res[a] (float32), in cell i = min(floor(pos),
// res[a] - 1) with fraction pos - i, so c = 0 uses vertex 0 and c = 1 uses vertex
// res[a] with full weight. Coordinates outside [0, 1] (and NaN) are clamped.
// A level whose vertex count fits the hash size is stored dense (vertex index
// i0 + v0 * (i1 + v1 * i2), v = res + 1); otherwise its vertices are hashed into
// hash_size entries with (i0 * 1) ^ (i1 * 2654435761) ^ (i2 * 805459861) (uint32
// arithmetic) modulo the entry count. Each entry holds F consecutive floats.
struct GridLevel {
  uint32_t res[3] = {1, 1, 1};
  uint32_t verts[3] = {2, 2, 2};
  bool dense = true;
  uint32_t entries = 0;
  uint32_t mask = 0;       // entries - 1 when entries is a power of two, else 0
  uint64_t mod_magic = 0;  // reciprocal for the exact fast modulo by entries
  size_t offset = 0;       // float offset of the level's table inside the grid's parameters
};

// Sample coordinates: element (s, axis) at p[s * sample_stride + axis * axis_stride].
// [n][3] rows are {p, 3, 1}; the engine passes columns [3][ld] as {p, 1, ld}.
struct CoordView {
  const float* p = nullptr;
  size_t sample_stride = 3;
  size_t axis_stride = 1;
  float at(size_t s, int axis) const { return p[s * sample_stride + static_cast<size_t>(axis) * axis_stride]; }
};

// True when the AVX2 encoding kernels can run on this processor.
bool grid_simd_available();

class Grid {
 public:
  Grid() = default;
  // dim = 1, 2 or 3 axes, read from coordinate columns axes[0..dim-1] (x = 0, y = 1, t = 2).
  // spatial_divisor divides the resolution of the x and y axes (at least 1 cell).
  Grid(const std::string& name, int dim, const int* axes, const GridSettings& s, double spatial_divisor,
       const char* setting_prefix);

  const std::string& name() const { return name_; }
  int dim() const { return dim_; }
  int features() const { return F_; }
  int n_levels() const { return static_cast<int>(levels_.size()); }
  int output_width() const { return n_levels() * F_; }
  size_t n_params() const { return n_params_; }
  const GridLevel& level(int l) const { return levels_[static_cast<size_t>(l)]; }
  size_t level_params(int l) const { return static_cast<size_t>(levels_[l].entries) * F_; }
  // Relative cost of one level per sample (vertex reads).
  int corners() const { return 1 << dim_; }
  // Use the AVX2 kernels where they apply (column coordinates, dense or power-of-two levels).
  void set_simd(bool on) { simd_ = on && grid_simd_available(); }
  bool simd() const { return simd_; }

  // Table entry of an integer vertex (ix, iy, iz) of level l (unused axes 0).
  uint32_t vertex_index(int l, uint32_t i0, uint32_t i1, uint32_t i2) const;

  // Writes level l's F features of samples [s0, s1) into out rows (row0 + f) of a
  // feature-major matrix with leading dimension ld.
  void encode_level(int l, const float* table, const CoordView& coords, size_t s0, size_t s1, float* out, size_t ld,
                    int row0) const;
  // Adds level l's gradient for samples [s0, s1) into grad (the level's table
  // gradient, same layout as the table), reading dL/dfeature from rows (row0 + f).
  void backward_level(int l, float* grad, const CoordView& coords, size_t s0, size_t s1, const float* dout, size_t ld,
                      int row0) const;

 private:
  std::string name_;
  int dim_ = 0;
  int axes_[3] = {0, 1, 2};
  int F_ = 0;
  std::vector<GridLevel> levels_;
  size_t n_params_ = 0;
  bool simd_ = false;
};

// AVX2 kernels (grid_avx2.cpp): process whole groups of 8 samples from s0 with column
// coordinates and return how many samples they handled (0 when they do not apply).
size_t encode_level_avx2(const GridLevel& lv, int dim, const int* axes, int F, const float* table,
                         const CoordView& coords, size_t s0, size_t s1, float* out, size_t ld, int row0);
size_t backward_level_avx2(const GridLevel& lv, int dim, const int* axes, int F, float* grad, const CoordView& coords,
                           size_t s0, size_t s1, const float* dout, size_t ld, int row0);

}  // namespace dz_trainer
