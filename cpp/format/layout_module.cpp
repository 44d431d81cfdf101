// The reader's side of the block layout (common/block_layout.h, the layout the
// training rows, the replays and the engine's cell decoder use): the cells covering a
// window of a chunk with their coordinates, the placement of a grid of block values
// into the window's pixels, and which cells of a window hold no valid pixel.
#include <pybind11/numpy.h>
#include <pybind11/pybind11.h>

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <string>
#include <utility>
#include <vector>

#include "common/block_layout.h"

namespace py = pybind11;

namespace {

using dz::layout::BlockGrid;
using dz::layout::CellSpan;

// Unpacks a two-item Python sequence into signed 64-bit integers. The argument's name goes in
// through what, so the message tells the caller which pair had the wrong length.
std::pair<int64_t, int64_t> pair_of(const py::handle& v, const char* what) {
  py::sequence s = py::reinterpret_borrow<py::sequence>(v);
  if (py::len(s) != 2) throw py::value_error(std::string(what) + " must be a pair (rows, columns)");
  return {s[0].cast<int64_t>(), s[1].cast<int64_t>()};
}

// Both sizes must be at least 1 before a caller goes on, because cell indices come from dividing
// pixel positions by them.
std::pair<int64_t, int64_t> block_of(const py::handle& block) {
  const auto b = pair_of(block, "block");
  if (b.first < 1 || b.second < 1)
    throw py::value_error("block must be two positive sizes, got (" + std::to_string(b.first) + ", " +
                          std::to_string(b.second) + ")");
  return b;
}

// Answers with half-open cell ranges plus one (x, y) pair per cell. With a 10 x 10 frame, blocks
// of 4 x 4, rows (3, 9) and columns (0, 4), the cell rows are 0 to 3 and the cell columns 0 to 1,
// so xy has 3 rows. The coordinates are relative to the whole frame's 3 x 3 grid, not to the
// window.
py::tuple window_cells(int64_t height, int64_t width, py::handle block, py::handle rows, py::handle columns) {
  const auto [bh, bw] = block_of(block);
  const auto [y0, y1] = pair_of(rows, "rows");
  const auto [x0, x1] = pair_of(columns, "columns");
  // Bounds are half-open, so y1 may equal height, and an empty window (y0 == y1) passes.
  if (height < 0 || width < 0 || y0 < 0 || y0 > y1 || y1 > height || x0 < 0 || x0 > x1 || x1 > width)
    throw py::value_error("the window rows [" + std::to_string(y0) + ", " + std::to_string(y1) + ") x columns [" +
                          std::to_string(x0) + ", " + std::to_string(x1) + ") does not lie inside " +
                          std::to_string(height) + " x " + std::to_string(width) + " pixels");
  const BlockGrid g{height, width, bh, bw};
  const CellSpan ci = dz::layout::cells_covering(y0, y1, bh), cj = dz::layout::cells_covering(x0, x1, bw);
  const int64_t n = ci.size() * cj.size();
  py::array_t<float> xy({static_cast<py::ssize_t>(n), static_cast<py::ssize_t>(2)});
  float* out = xy.mutable_data();
  const int64_t h = g.h(), w = g.w();
  {
    // Only plain integers and the raw output pointer are used while the lock is released. The
    // scope closes before make_tuple, which creates Python objects and needs the lock.
    py::gil_scoped_release nogil;
    dz::layout::cell_coordinates(h, w, ci.k0, ci.k1, cj.k0, cj.k1, out);
  }
  return py::make_tuple(ci.k0, ci.k1, cj.k0, cj.k1, xy);
}

// Copies grid values into the caller's array in place and returns nothing. All checks come before
// the first write, so a rejected call leaves out untouched.
void place_blocks(py::handle grid_in, py::handle out_in, py::handle block, py::handle origin) {
  const auto [bh, bw] = block_of(block);
  const auto [oy, ox] = pair_of(origin, "origin");
  // ensure may produce a converted or reordered copy, which is fine for an input that is only
  // read. On failure it gives an empty handle instead of throwing, hence the !grid test.
  auto grid = py::array_t<float, py::array::c_style>::ensure(grid_in);
  if (!grid || grid.ndim() != 4)
    throw py::value_error("grid must be a C-contiguous float32 array [frames, cell rows, cell columns, values]");
  // Unlike grid, out is never converted: the values would land in a temporary copy that the caller
  // does not see.
  if (!py::isinstance<py::array>(out_in))
    throw py::value_error("out must be a float32 array [frames, rows, columns, bands]");
  py::array out = py::reinterpret_borrow<py::array>(out_in);
  if (!out.dtype().is(py::dtype::of<float>()) || out.ndim() != 4 || !out.writeable())
    throw py::value_error("out must be a writable float32 array [frames, rows, columns, bands]");
  const int64_t n = out.shape(0), ny = out.shape(1), nx = out.shape(2), C = out.shape(3);
  const int64_t ni = grid.shape(1), nj = grid.shape(2), vals = grid.shape(3);
  // The window may start and end inside a cell but must not pass the grid's edge: 5 rows at origin
  // row 1 in blocks 2 high need 1 + 5 <= ni * 2, so at least 3 cell rows.
  if (grid.shape(0) != n || vals != bh * bw * C || oy < 0 || ox < 0 || oy + ny > ni * bh || ox + nx > nj * bw)
    throw py::value_error("grid and out do not fit: out " + std::to_string(n) + " x " + std::to_string(ny) + " x " +
                          std::to_string(nx) + " x " + std::to_string(C) + " at (" + std::to_string(oy) + ", " +
                          std::to_string(ox) + ") in blocks " + std::to_string(bh) + " x " + std::to_string(bw) +
                          " of a grid " + std::to_string(grid.shape(0)) + " x " + std::to_string(ni) + " x " +
                          std::to_string(nj) + " x " + std::to_string(vals));
  for (int d = 0; d < 4; ++d)
    if (out.strides(d) % static_cast<py::ssize_t>(sizeof(float)) != 0)
      throw py::value_error("out's strides must be whole float32 values");
  // Strides are turned from bytes into floats for the pointer arithmetic below. The check above
  // makes the division exact, also for the negative strides of a reversed view.
  const ptrdiff_t st = out.strides(0) / 4, sy = out.strides(1) / 4, sx = out.strides(2) / 4, sb = out.strides(3) / 4;
  const float* src = grid.data();
  float* dst = static_cast<float*>(out.mutable_data());
  const bool packed = sb == 1 && sx == C;  // a row's pixels are contiguous in out
  // Cell column and offset within it of the window's first pixel, the same for every row: ox = 5
  // with bw = 4 gives j0 = 1 and c0 = 1.
  const int64_t j0 = dz::layout::cell_of(ox, bw), c0 = ox - dz::layout::first_pixel(j0, bw);
  // Declared after grid and out, so it is destroyed first and the lock is held again when their
  // references are dropped.
  py::gil_scoped_release nogil;
  for (int64_t f = 0; f < n; ++f) {
    for (int64_t y = 0; y < ny; ++y) {
      const int64_t gy = y + oy;
      const int64_t i = dz::layout::cell_of(gy, bh), r = gy - dz::layout::first_pixel(i, bh);
      const float* grow = src + (f * ni + i) * nj * vals;
      float* orow = dst + f * st + y * sy;
      if (packed && bh == 1 && bw == 1) {  // the grid's row is the pixels' row
        std::memcpy(orow, grow + ox * C, static_cast<std::size_t>(nx * C) * sizeof(float));
        continue;
      }
      // the row's pixels cell by cell: in a cell, sub-row r's slots are bw contiguous pixels
      int64_t j = j0, c = c0;
      // Only the first cell can start at a nonzero offset, so c returns to 0 after each step. With
      // bw = 4, c0 = 1 and nx = 6, the runs are 3 pixels (the rest of the first cell) and then 3
      // (cut short by nx).
      for (int64_t x = 0; x < nx; ++j, c = 0) {
        const int64_t run = std::min(bw - c, nx - x);
        // Slots are numbered row by row within a cell and each holds C bands: r = 1, c = 1, bw = 4
        // and C = 3 give slot 5, which starts at value 15 of the cell.
        const float* v = grow + j * vals + dz::layout::slot_index(r, c, bw) * C;
        float* o = orow + x * sx;
        if (packed) {
          for (int64_t q = 0; q < run * C; ++q) o[q] = v[q];
        } else {
          for (int64_t p = 0; p < run; ++p)
            for (int64_t b = 0; b < C; ++b) o[p * sx + b * sb] = v[p * C + b];
        }
        x += run;
      }
    }
  }
}

py::array_t<bool> empty_cells(py::handle nodata_in, py::handle block, py::handle origin, py::handle cells) {
  const auto [bh, bw] = block_of(block);
  const auto [oy, ox] = pair_of(origin, "origin");
  const auto [ni, nj] = pair_of(cells, "cells");
  // forcecast accepts other element types and turns them into booleans; c_style guarantees the
  // contiguous order that the plane and row offsets below rely on.
  auto nodata = py::array_t<bool, py::array::c_style | py::array::forcecast>::ensure(nodata_in);
  if (!nodata || nodata.ndim() < 2) throw py::value_error("nodata must be a boolean array [..., rows, columns]");
  const int nd = static_cast<int>(nodata.ndim());
  const int64_t ny = nodata.shape(nd - 2), nx = nodata.shape(nd - 1);
  if (oy < 0 || ox < 0 || ni < 0 || nj < 0 || oy + ny > ni * bh || ox + nx > nj * bw)
    throw py::value_error("the pixels " + std::to_string(ny) + " x " + std::to_string(nx) + " at (" +
                          std::to_string(oy) + ", " + std::to_string(ox) + ") do not lie inside " + std::to_string(ni) +
                          " x " + std::to_string(nj) + " cells of " + std::to_string(bh) + " x " + std::to_string(bw));
  std::vector<py::ssize_t> shape(nodata.shape(), nodata.shape() + nd);
  shape[nd - 2] = static_cast<py::ssize_t>(ni);
  shape[nd - 1] = static_cast<py::ssize_t>(nj);
  py::array_t<bool> out(shape);
  // Leading dimensions are flattened into a count of independent planes: 1 for a plain 2-D mask, 0
  // when one of them is empty.
  int64_t planes = 1;
  for (int d = 0; d < nd - 2; ++d) planes *= nodata.shape(d);
  const bool* src = nodata.data();
  bool* dst = out.mutable_data();
  const int64_t j0 = dz::layout::cell_of(ox, bw), c0 = ox - dz::layout::first_pixel(j0, bw);
  {
    py::gil_scoped_release nogil;
    const int64_t cells_per_plane = ni * nj;
    if (bh == 1 && bw == 1 && ni == ny && nj == nx) {  // one pixel per cell (the origin is then 0, 0)
      std::memcpy(dst, src, static_cast<std::size_t>(planes * cells_per_plane));
      planes = 0;  // nothing left to reduce
    } else {
      // Every cell starts as empty and can only be cleared, so a cell that no pixel reaches stays
      // true, and the rows of one cell can be combined one after another.
      std::memset(dst, 1, static_cast<std::size_t>(planes * cells_per_plane));
    }
    for (int64_t p = 0; p < planes; ++p) {
      const bool* sp = src + p * ny * nx;
      bool* dp = dst + p * cells_per_plane;
      // i and r follow the pixel row without a division per row. With bh = 4 and oy = 3, the first
      // pixel row is the last of cell row 0 and the next one opens cell row 1.
      int64_t i = dz::layout::cell_of(oy, bh), r = oy - dz::layout::first_pixel(i, bh);
      for (int64_t y = 0; y < ny; ++y) {
        bool* drow = dp + i * nj;
        const bool* srow = sp + y * nx;
        // cell by cell along the row: a cell holds data when any of its pixels does
        int64_t j = j0, c = c0;
        for (int64_t x = 0; x < nx; ++j, c = 0) {
          const int64_t run = std::min(bw - c, nx - x);
          bool all = true;
          for (int64_t k = 0; k < run; ++k) all &= srow[x + k];
          // Combines this pixel row with the cell's earlier ones: a single valid pixel makes the
          // cell false, and no later row can set it back.
          drow[j] = drow[j] && all;
          x += run;
        }
        // After the last pixel row i may reach ni, but the loop ends before that row pointer is
        // formed.
        if (++r == bh) {
          r = 0;
          ++i;
        }
      }
    }
  }
  return out;
}

}  // namespace

// The arrays and pairs are bound as raw handles, so their shape and type checks run inside the
// functions, which raise ValueError with their own messages.
void register_layout(py::module_& m) {
  m.def("window_cells", &window_cells, py::arg("height"), py::arg("width"), py::arg("block"), py::arg("rows"),
        py::arg("columns"),
        "(i0, i1, j0, j1, cell_xy) of the pixels rows = (y0, y1), columns = (x0, x1) of a height x width frame in "
        "blocks block = (bh, bw): the cell rows [i0, i1) and columns [j0, j1) covering them and float32 "
        "[(i1 - i0) * (j1 - j0), 2] the coordinates of those cells, row-major: x = (j + 0.5) / w, "
        "y = (i + 0.5) / h on the frame's grid of h = ceil(height / bh) x w = ceil(width / bw) cells, as the "
        "training rows hold them.");
  m.def("place_blocks", &place_blocks, py::arg("grid"), py::arg("out"), py::arg("block"), py::arg("origin"),
        "Writes the block values grid (float32 [frames, cell rows, cell columns, bh * bw * bands], slot-major) "
        "into out (float32 [frames, rows, columns, bands], any strides): out[f, y, x, b] is slot "
        "((y + origin[0]) % bh) * bw + (x + origin[1]) % bw, band b, of cell ((y + origin[0]) // bh, "
        "(x + origin[1]) // bw).");
  m.def("empty_cells", &empty_cells, py::arg("nodata"), py::arg("block"), py::arg("origin"), py::arg("cells"),
        "bool [..., cells[0], cells[1]]: whether every pixel of a cell is no data, for the pixels nodata "
        "(bool [..., rows, columns]) placed at origin of the cells' blocks (pixels beyond them count as no "
        "data).");
}
