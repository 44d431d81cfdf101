// The block layout of a frame: its H x W pixels cut into blocks of bh x bw pixels on a
// grid of h = ceil(H / bh) rows and w = ceil(W / bw) columns of cells (the last row and
// column of blocks padded beyond the frame). Cell (i, j) has id i * w + j; slot
// s = sub_row * bw + sub_column of the cell is the pixel (i * bh + sub_row,
// j * bw + sub_column); the cell's coordinates are its centre, normalised to the grid:
// x = (j + 0.5) / w, y = (i + 0.5) / h, each in float32 (the index and the grid size
// rounded to float32, plus 0.5f, divided: three rounded operations).
//
// Plain C++ with no Python: the training layout, the replays' slot map, the engine's
// cell decoder and the reader all place blocks and compute coordinates here, so they
// agree to the bit. The index helpers are templates so that a caller working modulo
// 2^64 (the slot map, with NumPy's wrapping int64 arithmetic) uses them on uint64_t.
#pragma once

#include <cstddef>
#include <cstdint>

namespace dz {
namespace layout {

// ceil(n / b) for n >= 0 and b >= 1, without forming n + b: the cells covering n pixels.
template <typename I>
inline I cell_count(I n, I b) {
  return n / b + (n % b != 0);
}

// The first pixel row (column) of cell row (column) i of blocks b pixels high (wide).
template <typename I>
inline I first_pixel(I i, I b) {
  return i * b;
}

// The cell row (column) holding pixel row (column) p >= 0.
template <typename I>
inline I cell_of(I p, I b) {
  return p / b;
}

// The slot of the pixel (sub_row, sub_column) inside its block of bw columns.
template <typename I>
inline I slot_index(I sub_row, I sub_column, I bw) {
  return sub_row * bw + sub_column;
}

// The slot of pixel (y, x) >= 0 inside its block.
template <typename I>
inline I slot_of_pixel(I y, I x, I bh, I bw) {
  return slot_index(y % bh, x % bw, bw);
}

// The pixel row of slot s of a block at cell row i (blocks bh x bw).
template <typename I>
inline I slot_row(I i, I s, I bh, I bw) {
  return first_pixel(i, bh) + s / bw;
}

// The pixel column of slot s of a block at cell column j.
template <typename I>
inline I slot_column(I j, I s, I bw) {
  return first_pixel(j, bw) + s % bw;
}

// The normalised centre of cell index k of a grid of n cells along one axis.
inline float cell_centre(int64_t k, int64_t n) { return (static_cast<float>(k) + 0.5f) / static_cast<float>(n); }

// The cells [k0, k1) covering the pixels [p0, p1) of one axis (blocks b pixels long):
// k0 = floor(p0 / b), k1 = ceil(p1 / b).
struct CellSpan {
  int64_t k0 = 0, k1 = 0;
  int64_t size() const { return k1 - k0; }
};

inline CellSpan cells_covering(int64_t p0, int64_t p1, int64_t b) {
  return CellSpan{cell_of(p0, b), cell_count(p1, b)};
}

// The block grid of a frame of H x W pixels in blocks of bh x bw (all >= 1, H, W >= 0).
struct BlockGrid {
  int64_t H = 0, W = 0, bh = 1, bw = 1;
  int64_t h() const { return cell_count(H, bh); }
  int64_t w() const { return cell_count(W, bw); }
  int64_t slots() const { return bh * bw; }
};

// Coordinates of the cells of rows [i0, i1) and columns [j0, j1) of an h x w grid,
// row-major: entry 2 * ((i - i0) * (j1 - j0) + (j - j0)) holds x = (j + 0.5) / w, the
// next y = (i + 0.5) / h.
inline void cell_coordinates(int64_t h, int64_t w, int64_t i0, int64_t i1, int64_t j0, int64_t j1, float* out) {
  const int64_t nj = j1 - j0;
  for (int64_t i = i0; i < i1; ++i) {
    const float y = cell_centre(i, h);
    float* row = out + 2 * (i - i0) * nj;
    for (int64_t j = j0; j < j1; ++j) {
      row[2 * (j - j0)] = cell_centre(j, w);
      row[2 * (j - j0) + 1] = y;
    }
  }
}

}  // namespace layout
}  // namespace dz
