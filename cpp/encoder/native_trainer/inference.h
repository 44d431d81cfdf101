// Decoding many frames of a block grid with a trained engine.
//
// A decoder asks for the model's outputs at every cell (x, y) of a grid in every frame t
// (or at a chosen set of (frame, cell) pairs). The features of the spatial grid, and in
// the "latent" mode those of the code grid, do not depend on the frame: they are encoded
// once per cell (for a block of cells at a time, so that the cache stays bounded), the
// time grid's features once per frame. Each tile of 64 samples then gathers its cells'
// cached features, forms the latent product (code * time, one float32 product, as the
// engine does), encodes the "hash3d" grid where there is one, and runs the engine's
// decoder kernel. Every sample's features are the floats the engine's own forward pass
// computes for it, through the same kernels (the engine's MLP kernel and grid settings),
// so the outputs are bit for bit those of Engine::forward.
//
// The outputs are mapped to the caller's units in place, as the compressor's replays map
// theirs (common/band_mapping.h): v * scale[o] + offset[o] in float32 (a product and a sum,
// each rounded), or, for the columns flagged in wide_col, v * wide_scale[o] +
// wide_offset[o] in double rounded once to float32; then, when given, physical =
// v * pscale[o] + poffset[o] in float64, rounded to float32.
#pragma once

#include <cstddef>
#include <cstdint>

#include "encoder/native_trainer/engine.h"

namespace dz_trainer {

struct CellDecode {
  const float* cell_xy = nullptr;  // [n_cells][2]: x, y
  size_t n_cells = 0;
  const float* t = nullptr;  // [n_frames]
  size_t n_frames = 0;
  // Pairs decoded: every (frame, cell) when pairs is null, else the n_pairs ascending ids
  // f * n_cells + c listed there.
  const int64_t* pairs = nullptr;
  size_t n_pairs = 0;
  // Output row of (f, c): f * frame_rows + (dest_cells ? dest_cells[c] : c); rows of
  // output_dim floats.
  const int64_t* dest_cells = nullptr;
  size_t frame_rows = 0;
  float* out = nullptr;
  // Pixels instead of rows (block_w > 0): the cell id i * grid_w + j is the block at block row
  // i, column j; its slot (sy, sx) (output sy * block_w + sx of n_bands) is the pixel
  // y = i * block_h + sy - origin_y, x = j * block_w + sx - origin_x, written to
  // out[f * stride_t + y * stride_y + x * stride_x + band * stride_b] when 0 <= y < height and
  // 0 <= x < width (strides in floats).
  size_t grid_w = 0;
  int block_h = 0, block_w = 0, n_bands = 0;
  ptrdiff_t origin_y = 0, origin_x = 0, height = 0, width = 0;
  ptrdiff_t stride_t = 0, stride_y = 0, stride_x = 0, stride_b = 0;
  const float* scale = nullptr;    // [output_dim]
  const float* offset = nullptr;   // [output_dim]
  // [output_dim] or null: the columns mapped in double precision, with wide_scale and
  // wide_offset ([output_dim]) instead of scale and offset.
  const char* wide_col = nullptr;
  const double* wide_scale = nullptr;
  const double* wide_offset = nullptr;
  const double* pscale = nullptr;  // [output_dim] or null
  const double* poffset = nullptr;
  int threads = 1;
  size_t cache_cells = 0;  // cells whose features are held at once (0: all)
  // With the engine's AVX2 kernels: run the decoder in 16-lane AVX-512 tiles where the
  // processor has them (the same results).
  bool wide = true;
};

// The forward tile in AVX-512 registers (same signature and results as the MLP kernels'
// forward_tile); null when the processor lacks AVX-512F.
ForwardTileFn forward_tile_avx512();

// Bytes of cached features per cell (spatial rows, code rows and their coordinates).
size_t decode_cache_bytes_per_cell(const Engine& eng);

// Runs the decode on req.threads threads (a pool made for the call; std::runtime_error when
// a thread cannot be started). The request must be checked by the caller.
void decode_cells(const Engine& eng, const CellDecode& req);

}  // namespace dz_trainer
