/*
 * Decodes a trained engine's outputs for many cells and frames on a thread pool, encoding features
 * shared between samples once instead of once per sample. parts_of first maps the engine's grids
 * onto rows of the decoder input. decode_cells then encodes the time features of the frames, and
 * for each block of cells fills a feature cache before the decoding tasks read it. Each task
 * assembles feature-major tiles in its worker's own scratch, runs the forward kernel, and writes
 * the outputs through to_units as rows or pixels.
 */
#include "encoder/native_trainer/inference.h"

#include <algorithm>
#include <cstring>
#include <stdexcept>
#include <vector>

#include "common/band_mapping.h"
#include "common/block_layout.h"
#include "encoder/native_trainer/thread_pool.h"

namespace dz_trainer {

namespace {

constexpr size_t kGroupCells = 4 * kTile;  // cells of one decoding task
constexpr size_t kEncodeCells = 1024;      // cells (or frames) of one encoding task
constexpr size_t kMaxFramesPerTask = 16;
constexpr size_t kTasksPerThread = 8;
constexpr size_t kPad = 16;  // keeps the cache's rows off a power-of-two stride

// Needs b > 0; a = 0 gives 0 tasks, and 257 cells in groups of 256 give 2.
size_t ceil_div(size_t a, size_t b) { return (a + b - 1) / b; }

// Which grid feeds which rows of the decoder's input.
struct Parts {
  const Grid* spatial = nullptr;
  const Grid* code = nullptr;       // "latent": rows ws .. ws + lat (times the time grid's)
  const Grid* time = nullptr;
  const Grid* phenology = nullptr;  // "hash3d": rows ws .. ws + its width, per sample
  // Offsets in floats from the start of eng.params() to each grid's tables.
  size_t spatial_off = 0, code_off = 0, time_off = 0, phenology_off = 0;
  int ws = 0;
  int lat = 0;
  int cached_rows() const { return ws + lat; }
};

// Chooses the layout from the number of grids and, for two grids, the second one's name; any other
// combination throws. The result points into the engine's own grid vector, so it must not outlive
// the engine.
Parts parts_of(const Engine& eng) {
  Parts p;
  const std::vector<Grid>& g = eng.grids();
  p.spatial = &g[0];
  p.spatial_off = eng.grid_offset(0);
  p.ws = g[0].output_width();
  int width = p.ws;
  if (g.size() == 2 && g[1].name() == "phenology") {
    p.phenology = &g[1];
    p.phenology_off = eng.grid_offset(1);
    width += g[1].output_width();
  } else if (g.size() == 3) {
    p.code = &g[1];
    p.code_off = eng.grid_offset(1);
    p.time = &g[2];
    p.time_off = eng.grid_offset(2);
    p.lat = g[1].output_width();
    width += p.lat;
  } else if (g.size() != 1) {
    throw std::logic_error("decode_cells: unknown grid layout");
  }
  // The time grid's width is not counted, because its features multiply the code rows instead of
  // taking rows of their own.
  if (width != eng.input_dim()) throw std::logic_error("decode_cells: the grids do not fill the decoder's input");
  return p;
}

// Encodes every level of a grid for samples [s0, s1) of cv into rows row0 + (level * F + f).
void encode_grid(const Grid& g, const float* table, const CoordView& cv, size_t s0, size_t s1, float* out, size_t ld,
                 int row0) {
  for (int l = 0; l < g.n_levels(); ++l)
    g.encode_level(l, table + g.level(l).offset, cv, s0, s1, out, ld, row0 + l * g.features());
}

const MlpKernels& kernels_of(const Engine& eng) {
  // The kernel is matched by the text of its name, and any name other than the AVX2 one selects
  // the portable kernels.
  return std::strcmp(eng.kernel_name(), mlp_kernels_avx2().name) == 0 ? mlp_kernels_avx2() : mlp_kernels_generic();
}

// One per worker, indexed by the worker number the pool passes to a task, so tasks share no
// buffers and need no locks.
struct WorkerScratch {
  std::vector<float> x;     // [in_dim][kTile]
  std::vector<float> mlp;   // the kernel's tile scratch
  std::vector<float> y;     // [kTile][output_dim]
  std::vector<float> cols;  // [3][kTile]
  std::vector<size_t> cells;
};

// A model output in the caller's units (see inference.h): the training range's mapping
// of the compressor's replays (a wide column's in double), then the value mapping in double,
// rounded once, the same operations as a wide column's.
inline float to_units(const CellDecode& req, float y, size_t k) {
  const float v = req.wide_col && req.wide_col[k] ? dz::bands::map_value_wide(y, req.wide_scale[k], req.wide_offset[k])
                                                  : dz::bands::map_value(y, req.scale[k], req.offset[k]);
  return req.pscale ? dz::bands::map_value_wide(v, req.pscale[k], req.poffset[k]) : v;
}

}  // namespace

size_t decode_cache_bytes_per_cell(const Engine& eng) {
  const Parts p = parts_of(eng);
  // The 3 extra floats are the cell's column in the coordinate buffer that sits beside the cache.
  return (static_cast<size_t>(p.cached_rows()) + 3) * sizeof(float);
}

void decode_cells(const Engine& eng, const CellDecode& req) {
  const size_t n_cells = req.n_cells, nt = req.n_frames;
  if (n_cells == 0 || nt == 0 || (req.pairs != nullptr && req.n_pairs == 0)) return;
  const Parts P = parts_of(eng);
  const MlpKernels& kern = kernels_of(eng);
  ForwardTileFn forward_tile = kern.forward_tile;
  // On builds without x86, mlp_kernels_avx2() returns the portable object itself, so the second
  // comparison keeps those builds on their own tile. A null from forward_tile_avx512() leaves the
  // engine's kernel in place.
  if (req.wide && &kern == &mlp_kernels_avx2() && &kern != &mlp_kernels_generic()) {
    if (ForwardTileFn f = forward_tile_avx512()) forward_tile = f;
  }
  const MlpLayout& mlp = eng.mlp();
  const float* params = eng.params();
  const float* dparams = params + eng.decoder_offset();
  const size_t in_dim = static_cast<size_t>(mlp.dims[0]);
  const size_t out_dim = static_cast<size_t>(eng.output_dim());
  const size_t lat = static_cast<size_t>(P.lat);
  const size_t ws = static_cast<size_t>(P.ws);
  const size_t rows = static_cast<size_t>(P.cached_rows());
  const int threads = std::max(1, req.threads);

  ThreadPool pool(threads);
  std::vector<WorkerScratch> scratch(static_cast<size_t>(threads));
  for (WorkerScratch& w : scratch) {
    w.x.assign(in_dim * kTile, 0.0f);
    w.mlp.assign(mlp.tile_scratch_floats(), 0.0f);
    w.y.assign(static_cast<size_t>(kTile) * out_dim, 0.0f);
    w.cols.assign(3 * static_cast<size_t>(kTile), 0.0f);
    w.cells.reserve(kTile);
  }

  // The time grid's features of every frame: [lat][ldt].
  const size_t ldt = nt + kPad;
  std::vector<float> tfeat;
  if (lat > 0) {
    tfeat.assign(lat * ldt, 0.0f);
    // Coordinates are laid out as x, y, t rows of ldt floats; x and y stay zero here and only the
    // third row is filled with the frame times.
    std::vector<float> tcols(3 * ldt, 0.0f);
    std::copy(req.t, req.t + nt, tcols.begin() + static_cast<std::ptrdiff_t>(2 * ldt));
    const CoordView cv{tcols.data(), 1, ldt};
    const float* table = params + P.time_off;
    pool.run(ceil_div(nt, kEncodeCells), [&](size_t task, int) {
      const size_t s0 = task * kEncodeCells, s1 = std::min(nt, s0 + kEncodeCells);
      encode_grid(*P.time, table, cv, s0, s1, tfeat.data(), ldt, 0);
    });
  }

  // A nonzero cache size is raised to at least one group, so a request for 100 cells gives blocks
  // of 256.
  const size_t block = req.cache_cells == 0 ? n_cells : std::max<size_t>(kGroupCells, req.cache_cells);
  const size_t cap = std::min(block, n_cells);
  const size_t ld = cap + kPad;
  std::vector<float> cache(rows * ld, 0.0f);
  std::vector<float> cols(3 * ld, 0.0f);
  // Aims at several tasks per thread, within 1 to 16 frames. With 4 threads, 1000 frames give 1000
  // / 32 = 31, capped to 16; 100 frames give 3; 10 frames give 0, raised to 1.
  const size_t frames_per_task = std::max<size_t>(1, std::min(kMaxFramesPerTask, nt / (kTasksPerThread * threads)));
  const size_t n_fchunks = ceil_div(nt, frames_per_task);

  for (size_t c0 = 0; c0 < n_cells; c0 += block) {
    const size_t c1 = std::min(n_cells, c0 + block), nb = c1 - c0;
    // the frame-independent features of the block's cells
    for (size_t s = 0; s < nb; ++s) {
      cols[s] = req.cell_xy[2 * (c0 + s)];
      cols[ld + s] = req.cell_xy[2 * (c0 + s) + 1];
    }
    const CoordView cv{cols.data(), 1, ld};
    // Tasks fill disjoint column ranges of the cache. The decoding run below reads those columns,
    // so it must come after this one, and the next block overwrites them.
    pool.run(ceil_div(nb, kEncodeCells), [&](size_t task, int) {
      const size_t s0 = task * kEncodeCells, s1 = std::min(nb, s0 + kEncodeCells);
      encode_grid(*P.spatial, params + P.spatial_off, cv, s0, s1, cache.data(), ld, 0);
      if (P.code) encode_grid(*P.code, params + P.code_off, cv, s0, s1, cache.data(), ld, P.ws);
    });

    // tiles of (frame, cells): task = (group of cells, run of frames)
    const size_t n_groups = ceil_div(nb, kGroupCells);
    pool.run(n_groups * n_fchunks, [&](size_t task, int worker) {
      WorkerScratch& w = scratch[static_cast<size_t>(worker)];
      // Frame runs vary fastest: with 63 runs, task 130 is group 2 and run 4, which at 16 frames
      // per run starts at frame 64.
      const size_t g = task / n_fchunks, fc = task % n_fchunks;
      const size_t a = c0 + g * kGroupCells, b = std::min(c1, a + kGroupCells);
      const size_t f1 = std::min(nt, (fc + 1) * frames_per_task);
      for (size_t f = fc * frames_per_task; f < f1; ++f) {
        size_t p0 = 0, p1 = b - a;  // cells a + i (every pair) or pairs [p0, p1)
        if (req.pairs != nullptr) {
          const int64_t base = static_cast<int64_t>(f * n_cells);
          // Finds this frame's listed pairs that fall in the group by binary search, which needs
          // ascending ids. With 1000 cells, frame 2 and cells 256 to 511, it selects ids 2256 to
          // 2511.
          p0 = static_cast<size_t>(std::lower_bound(req.pairs, req.pairs + req.n_pairs, base + static_cast<int64_t>(a)) -
                                   req.pairs);
          p1 = static_cast<size_t>(
              std::lower_bound(req.pairs + p0, req.pairs + req.n_pairs, base + static_cast<int64_t>(b)) - req.pairs);
        }
        for (size_t q0 = p0; q0 < p1; q0 += kTile) {
          const size_t ns = std::min(static_cast<size_t>(kTile), p1 - q0);
          w.cells.clear();
          if (req.pairs != nullptr) {
            for (size_t i = 0; i < ns; ++i)
              w.cells.push_back(static_cast<size_t>(req.pairs[q0 + i]) - f * n_cells);
          } else {
            for (size_t i = 0; i < ns; ++i) w.cells.push_back(a + q0 + i);
          }
          float* x = w.x.data();
          // Cells 5, 6, 7 pass since 7 - 5 = 2, and can be copied as one run. The test holds only
          // for strictly ascending cells: 5, 5, 7 would pass too.
          const bool contiguous = w.cells.back() - w.cells.front() == ns - 1;
          // spatial rows as cached; the latent product code * time
          for (size_t r = 0; r < rows; ++r) {
            // The cache is indexed from the block's first cell, while w.cells holds indices into
            // the whole request, hence the subtraction of c0.
            const float* src = cache.data() + r * ld;
            float* dst = x + r * kTile;
            if (contiguous) {
              std::memcpy(dst, src + (w.cells.front() - c0), ns * sizeof(float));
            } else {
              for (size_t i = 0; i < ns; ++i) dst[i] = src[w.cells[i] - c0];
            }
            // Reached only with a code grid; otherwise rows equals ws.
            if (r >= ws) {
              const float tv = tfeat[(r - ws) * ldt + f];
              for (size_t i = 0; i < ns; ++i) dst[i] = dst[i] * tv;
            }
          }
          // These features depend on cell and frame together, so they are encoded per tile, into
          // the rows after the spatial ones.
          if (P.phenology) {
            float* tc = w.cols.data();
            for (size_t i = 0; i < ns; ++i) {
              tc[i] = req.cell_xy[2 * w.cells[i]];
              tc[kTile + i] = req.cell_xy[2 * w.cells[i] + 1];
              tc[2 * kTile + i] = req.t[f];
            }
            encode_grid(*P.phenology, params + P.phenology_off, CoordView{tc, 1, kTile}, 0, ns, x, kTile, P.ws);
          }
          forward_tile(mlp, dparams, x, kTile, 0, static_cast<int>(ns), w.y.data(), w.mlp.data());
          // to the caller's units, into the output rows (or pixels)
          for (size_t i = 0; i < ns; ++i) {
            const size_t c = w.cells[i];
            const size_t id = req.dest_cells ? static_cast<size_t>(req.dest_cells[c]) : c;
            const float* y = w.y.data() + i * out_dim;
            if (req.block_w > 0) {
              // Signed, because subtracting the origin can put a block's first pixels before the
              // output window.
              const ptrdiff_t bi = static_cast<ptrdiff_t>(id / req.grid_w), bj = static_cast<ptrdiff_t>(id % req.grid_w);
              float* of = req.out + static_cast<ptrdiff_t>(f) * req.stride_t;
              size_t k = 0;
              for (int sy = 0; sy < req.block_h; ++sy) {
                const ptrdiff_t py = dz::layout::first_pixel<ptrdiff_t>(bi, req.block_h) + sy - req.origin_y;
                // k advances in the loop header so that a clipped pixel still skips its n_bands
                // outputs.
                for (int sx = 0; sx < req.block_w; ++sx, k += static_cast<size_t>(req.n_bands)) {
                  const ptrdiff_t px = dz::layout::first_pixel<ptrdiff_t>(bj, req.block_w) + sx - req.origin_x;
                  if (py < 0 || py >= req.height || px < 0 || px >= req.width) continue;
                  float* o = of + py * req.stride_y + px * req.stride_x;
                  for (int b = 0; b < req.n_bands; ++b) o[b * req.stride_b] = to_units(req, y[k + b], k + b);
                }
              }
              continue;
            }
            float* o = req.out + (f * req.frame_rows + id) * out_dim;
            for (size_t k = 0; k < out_dim; ++k) o[k] = to_units(req, y[k], k);
          }
        }
      }
    });
  }
}

}  // namespace dz_trainer
