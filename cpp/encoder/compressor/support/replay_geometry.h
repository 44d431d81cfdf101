// The geometry a replay of the trained engine works over, read from the
// compressor once: the model's block size (checked against the prepared
// layout's), the number of bands, frames and block-grid cells per frame, and
// the two coordinate tables, xyz_cache (cell-centre x, y per block-grid cell)
// and time_lut (one normalised time per frame), as C-contiguous float32.
//
// In memory the bands and frames come from meta_info ("n_bands", the length of
// "timestamps") and the tables pass through `_as_numpy`; when streaming they
// come from the streaming source (n_bands, n_timesteps) and the tables are
// read as they are. The cells per frame are meta_info height x width either way.
//
// Reading checks only what every user needs (the block size, a grid within 64
// bits); the checks of the tables' shape and reach are separate, because the
// replays meet a short table differently: the streamed residual replay refuses
// it before the pass, the others raise IndexError at the first row beyond it.
#pragma once

#include "block_size.h"
#include "py_glue.h"

#include <cstdint>
#include <string>

namespace dz {

// Where the frames of a replay come from.
enum class ReplayData { in_memory, streaming };

// Plain view of xyz_cache for loops without the GIL: `rows` cells of `stride`
// floats, x and y first.
struct CellTable {
  const float* xy = nullptr;
  int64_t rows = 0;
  int64_t stride = 2;

  // One coordinate row: x, y of `cell` (within rows), then t.
  inline void put_coord(float* dst, int64_t cell, float t) const {
    const float* src = xy + cell * stride;
    dst[0] = src[0];
    dst[1] = src[1];
    dst[2] = t;
  }
};

struct ReplayGeometry {
  BlockDims block;             // the model's block size
  long long slots = 1;         // block slots per row (block height x width)
  long long bands = 0;         // bands per slot
  long long frames = 0;        // frames of the cube
  long long spatial_size = 0;  // block-grid cells per frame
  Float32Array xyz_cache;      // [cells, 2] when well formed; other shapes are kept as given
  Float32Array time_lut;       // one time per frame when well formed

  // Values in one layout row: every slot's bands.
  long long row_width() const { return slots * bands; }
  // Rows of xyz_cache (the whole size of a 0-d table).
  long long cells() const { return xyz_cache.ndim() == 0 ? xyz_cache.size() : xyz_cache.shape(0); }
  // Floats per row of xyz_cache: its columns (1 for a 1-D table).
  long long xy_columns() const { return xyz_cache.ndim() == 2 ? xyz_cache.shape(1) : 1; }
  // Entries of time_lut, counted flat.
  long long time_count() const { return time_lut.size(); }
  const float* times() const { return time_lut.data(); }

  // The plain view of xyz_cache (call check_cell_table or check the columns first).
  CellTable cell_table() const { return CellTable{xyz_cache.data(), cells(), xy_columns()}; }

  // xyz_cache is a [cells, 2] table.
  void check_cell_table() const {
    if (xyz_cache.ndim() != 2 || xyz_cache.shape(1) != 2)
      value_error("xyz_cache must be a [cells, 2] table of cell-centre coordinates");
  }

  // The tables reach every cell of the grid and every frame.
  void check_covers_grid() const {
    if (spatial_size > cells())
      value_error("xyz_cache holds " + std::to_string(cells()) + " cells for a grid of " +
                  std::to_string(spatial_size));
    if (frames > time_count())
      value_error("time_lut holds " + std::to_string(time_count()) + " times for " + std::to_string(frames) +
                  " frames");
  }
};

namespace replay_detail {

// np.asarray(value, dtype=np.float32) as a C-contiguous array (copied only when it is not one).
inline Float32Array float32_table(py::handle value) {
  py::object numpy = np();
  return Float32Array(numpy.attr("asarray")(value, py::arg("dtype") = numpy.attr("float32")));
}

}  // namespace replay_detail

// meta_info height x width, refused when the product leaves the 64-bit range.
inline long long grid_cells(py::handle meta) {
  const long long h = to_ll(meta["height"]), w = to_ll(meta["width"]);
  long long cells = 0;
  if (__builtin_mul_overflow(h, w, &cells))
    value_error("meta_info grid " + std::to_string(h) + " x " + std::to_string(w) + " exceeds the 64-bit size range");
  return cells;
}

// Reads the record, in this order: bands, block size (see model_block_size for
// `require_config`), frames, cells per frame, xyz_cache, time_lut.
inline ReplayGeometry read_replay_geometry(py::handle self, ReplayData data, bool require_config = true) {
  ReplayGeometry g;
  py::object meta = self.attr("meta_info");
  py::object source = data == ReplayData::streaming ? py::object(self.attr("streaming_source")) : py::object();
  g.bands = data == ReplayData::streaming ? to_ll(source.attr("n_bands")) : to_ll(meta["n_bands"]);
  g.block = model_block_size(self, require_config);
  g.slots = g.block.factor();
  g.frames = data == ReplayData::streaming ? to_ll(source.attr("n_timesteps"))
                                           : static_cast<long long>(py::len(meta["timestamps"]));
  g.spatial_size = grid_cells(meta);
  if (data == ReplayData::streaming) {
    g.xyz_cache = replay_detail::float32_table(self.attr("xyz_cache"));
    g.time_lut = replay_detail::float32_table(self.attr("time_lut"));
  } else {
    py::object as_numpy_fn = G("_as_numpy");
    g.xyz_cache = replay_detail::float32_table(as_numpy_fn(self.attr("xyz_cache")));
    g.time_lut = replay_detail::float32_table(as_numpy_fn(self.attr("time_lut")));
  }
  return g;
}

}  // namespace dz
