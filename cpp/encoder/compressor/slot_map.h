// The block-slot map kernel: for rows of (frame, block-grid cell), the flat pixel
// index of every slot of the block and whether that slot counts (inside the
// unpadded frame and, with a pixel mask, valid there).
//
// Plain C++ without Python, so that the C++ tests can check it directly. All
// index arithmetic wraps modulo 2^64 exactly as NumPy's int64 does; the cell is
// split with floor division and remainder by the block-grid width w (w >= 1).
// The row split needs no hardware division: w's 64-bit reciprocal gives the
// quotient up to one, which a single correction settles. With 1 x 1 blocks on a
// grid whose width is the frame width, the pixel index is frame * H * W + cell
// and no split is needed at all.
#pragma once

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <limits>
#include <vector>

#include "common/block_layout.h"

namespace dz {
namespace slotmap {

// Floor division and remainder by a fixed positive divisor.
class FloorDivider {
 public:
  explicit FloorDivider(int64_t w)
      : w_(w), uw_(static_cast<uint64_t>(w)), inv_(UINT64_MAX / static_cast<uint64_t>(w)) {}

  inline void split(int64_t c, int64_t& q, int64_t& r) const {
    if (c >= 0) {
      // inv_ = floor((2^64 - 1) / w) lies within one of 2^64 / w, so for c < 2^63 the
      // estimate is the quotient or one below it
      const uint64_t uc = static_cast<uint64_t>(c);
      uint64_t qq = static_cast<uint64_t>((static_cast<unsigned __int128>(uc) * inv_) >> 64);
      uint64_t rr = uc - qq * uw_;
      if (rr >= uw_) {
        rr -= uw_;
        ++qq;
      }
      q = static_cast<int64_t>(qq);
      r = static_cast<int64_t>(rr);
    } else {
      q = c / w_;
      r = c % w_;
      if (r != 0) {  // round toward minus infinity, remainder in [0, w)
        --q;
        r += w_;
      }
    }
  }

 private:
  int64_t w_;
  uint64_t uw_, inv_;
};

struct Geometry {
  int64_t bh = 1, bw = 1;      // block height and width, both >= 1
  int64_t H = 0, W = 0;        // unpadded frame size
  int64_t w = 1;               // block-grid width, >= 1
  const bool* mask = nullptr;  // pixel validity, frame-major, or null
  int64_t mask_len = 0;
};

// The first mask lookup that fell outside the mask: its row and the index that
// was looked up (the flat index clamped to the mask's last entry).
struct LookupFault {
  int64_t row = -1;
  int64_t index = 0;
  bool found() const { return row >= 0; }
};

namespace detail {

inline int64_t wrap(uint64_t v) { return static_cast<int64_t>(v); }

// The mask entry for flat index g, NumPy-style: clamped to the last entry, a
// negative index counts from the end. False when the lookup is out of range.
inline bool mask_lookup(const bool* mask, int64_t len, int64_t g, bool& value, int64_t& looked_up) {
  int64_t k = g < len - 1 ? g : len - 1;
  looked_up = k;
  if (k < 0) {
    k += len;
    if (k < 0) return false;
  }
  value = mask[k];
  return true;
}

// 1 x 1 cells on a grid as wide as the frame, no mask.
__attribute__((noinline)) inline void single_cells(const int64_t* __restrict f, const int64_t* __restrict c,
                                                   std::size_t n, uint64_t frame_pixels, int64_t limit,
                                                   bool* __restrict v, int64_t* __restrict p) {
  for (std::size_t r = 0; r < n; ++r) {
    p[r] = wrap(static_cast<uint64_t>(f[r]) * frame_pixels + static_cast<uint64_t>(c[r]));
    v[r] = c[r] < limit;
  }
}

// The same with a mask; stops before the first row whose flat index is negative
// (or whose mask is empty) and returns the number of rows done.
__attribute__((noinline)) inline std::size_t single_cells_masked(const int64_t* __restrict f,
                                                                 const int64_t* __restrict c, std::size_t n,
                                                                 uint64_t frame_pixels, int64_t limit,
                                                                 const bool* __restrict mask, int64_t mask_len,
                                                                 bool* __restrict v, int64_t* __restrict p) {
  if (mask_len < 1) return 0;
  const int64_t last = mask_len - 1;
  for (std::size_t r = 0; r < n; ++r) {
    const int64_t gp = wrap(static_cast<uint64_t>(f[r]) * frame_pixels + static_cast<uint64_t>(c[r]));
    p[r] = gp;
    if (gp < 0) return r;
    v[r] = (c[r] < limit) & mask[gp < last ? gp : last];
  }
  return n;
}

// Rows [lo, hi) for blocks other than 1 x 1 cells; BW is the block width when it
// is known at compile time (0: read it from the geometry).
template <int BW>
__attribute__((noinline)) LookupFault block_rows(const Geometry& g, const int64_t* __restrict frames,
                                                 const int64_t* __restrict cells, std::size_t lo, std::size_t hi,
                                                 bool* __restrict valid, int64_t* __restrict pixels) {
  LookupFault fault;
  const uint64_t uH = static_cast<uint64_t>(g.H), uW = static_cast<uint64_t>(g.W);
  const bool* mask = g.mask;
  const int64_t mask_len = g.mask_len;
  const int64_t bw = BW > 0 ? BW : g.bw;
  const FloorDivider div(g.w);
  const std::size_t slots = static_cast<std::size_t>(g.bh) * static_cast<std::size_t>(bw);
  const uint64_t ubh = static_cast<uint64_t>(g.bh), ubw = static_cast<uint64_t>(bw);
  for (std::size_t r = lo; r < hi; ++r) {
    int64_t q, rem;
    div.split(cells[r], q, rem);
    // the block's first pixel, modulo 2^64
    const uint64_t row0 = layout::first_pixel(static_cast<uint64_t>(q), ubh);
    const uint64_t col0 = layout::first_pixel(static_cast<uint64_t>(rem), ubw);
    const uint64_t fH = static_cast<uint64_t>(frames[r]) * uH;
    bool* __restrict vo = valid + r * slots;
    int64_t* __restrict po = pixels + r * slots;
    for (int64_t i = 0; i < g.bh; ++i) {
      const uint64_t rows = row0 + static_cast<uint64_t>(i);
      const bool row_inside = wrap(rows) < g.H;
      // (frame * H + rows) * W + columns, with columns = col0 + j
      const uint64_t base = (fH + rows) * uW + col0;
      bool* __restrict vs = vo + i * bw;
      int64_t* __restrict ps = po + i * bw;
      for (int64_t j = 0; j < bw; ++j) {
        ps[j] = wrap(base + static_cast<uint64_t>(j));
        vs[j] = row_inside & (wrap(col0 + static_cast<uint64_t>(j)) < g.W);
      }
      if (mask) {
        for (int64_t j = 0; j < bw; ++j) {
          const int64_t gp = ps[j];
          if (gp >= 0 && mask_len >= 1) {
            vs[j] = vs[j] & mask[gp < mask_len - 1 ? gp : mask_len - 1];
            continue;
          }
          bool mv = false;
          int64_t looked_up = 0;
          if (!mask_lookup(mask, mask_len, gp, mv, looked_up)) {
            // slots are looked up in slot order, so this is the row's first fault
            fault.row = static_cast<int64_t>(r);
            fault.index = looked_up;
            return fault;
          }
          vs[j] = vs[j] && mv;
        }
      }
    }
  }
  return fault;
}

}  // namespace detail

// Rows [lo, hi) of the (N, bh * bw) results, row-major. Stops at the first row
// whose mask lookup is out of range and reports it (the rows before it are filled).
__attribute__((noinline)) inline LookupFault fill_rows(const Geometry& g, const int64_t* __restrict frames,
                                                       const int64_t* __restrict cells, std::size_t lo, std::size_t hi,
                                                       bool* __restrict valid, int64_t* __restrict pixels) {
  using detail::wrap;
  LookupFault fault;
  const uint64_t uH = static_cast<uint64_t>(g.H), uW = static_cast<uint64_t>(g.W);
  const bool* mask = g.mask;
  const int64_t mask_len = g.mask_len;
  int64_t limit = 0;
  const bool single_pixel_cells = g.bh == 1 && g.bw == 1 && g.w == g.W && !__builtin_mul_overflow(g.H, g.w, &limit);
  if (single_pixel_cells) {
    // cell = row * w + column exactly, so the flat index is frame * H * W + cell, and
    // the row is inside the frame exactly when cell < H * w (the column always is)
    const uint64_t frame_pixels = uH * uW;
    if (!mask) {
      detail::single_cells(frames + lo, cells + lo, hi - lo, frame_pixels, limit, valid + lo, pixels + lo);
      return fault;
    }
    for (std::size_t r = lo; r < hi; ++r) {
      r += detail::single_cells_masked(frames + r, cells + r, hi - r, frame_pixels, limit, mask, mask_len, valid + r,
                                       pixels + r);
      if (r == hi) break;
      // a row whose lookup needs the negative-index rule (or fails)
      const int64_t gp = wrap(static_cast<uint64_t>(frames[r]) * frame_pixels + static_cast<uint64_t>(cells[r]));
      pixels[r] = gp;
      bool mv = false;
      int64_t looked_up = 0;
      if (!detail::mask_lookup(mask, mask_len, gp, mv, looked_up)) {
        fault.row = static_cast<int64_t>(r);
        fault.index = looked_up;
        return fault;
      }
      valid[r] = (cells[r] < limit) && mv;
    }
    return fault;
  }

  switch (g.bw) {
    case 1:
      return detail::block_rows<1>(g, frames, cells, lo, hi, valid, pixels);
    case 2:
      return detail::block_rows<2>(g, frames, cells, lo, hi, valid, pixels);
    case 3:
      return detail::block_rows<3>(g, frames, cells, lo, hi, valid, pixels);
    case 4:
      return detail::block_rows<4>(g, frames, cells, lo, hi, valid, pixels);
    default:
      return detail::block_rows<0>(g, frames, cells, lo, hi, valid, pixels);
  }
}

}  // namespace slotmap
}  // namespace dz
