// Host-side array kernels of resident-pool and streaming training: strided pass
// orders, fused sample gathers (coordinates and targets of training rows) and the
// validity scan of streamed pools. Plain C++ over raw buffers, no Python; the
// callers release the GIL around them.
#pragma once

#include <algorithm>
#include <atomic>
#include <cmath>
#include <cstdint>
#include <cstring>
#include <mutex>
#include <vector>

#include "stride_walk.h"
#include "support/parallel.h"

namespace dz {
namespace pools {

// First out-of-range index seen by a kernel (the position with the smallest i).
struct IndexFault {
  bool failed = false;
  uint64_t position = 0;  // sample number i that failed
  int64_t index = 0;      // the offending index value
  uint64_t size = 0;      // the size of the axis it indexed
};

class FaultCollector {
 public:
  void report(uint64_t position, int64_t index, uint64_t size) {
    std::lock_guard<std::mutex> g(lock_);
    if (!best_.failed || position < best_.position) {
      best_.failed = true;
      best_.position = position;
      best_.index = index;
      best_.size = size;
      first_.store(position, std::memory_order_relaxed);
    }
  }
  bool any() const { return first_.load() != UINT64_MAX; }
  uint64_t first() const { return first_.load(std::memory_order_relaxed); }
  IndexFault result() const { return best_; }

 private:
  std::atomic<uint64_t> first_{UINT64_MAX};
  std::mutex lock_;
  IndexFault best_;
};

// The tables a training sample is assembled from: row p of `values` is frame
// p / spatial_size, cell p % spatial_size; x, y come from `xy` (cells x 2), t from `t`.
struct SampleTables {
  const float* values = nullptr;
  uint64_t rows = 0;
  uint64_t features = 0;
  const float* xy = nullptr;
  uint64_t cells = 0;
  const float* t = nullptr;
  uint64_t frames = 0;
  uint64_t spatial_size = 1;
};

// Writes coords [n, 3] (x, y, t) and targets [n, F] for the rows row_of(i), i < n.
// row_of(i, &row) returns false (after reporting) when its own index lookup failed.
// Every table access is bounds-checked; the first fault is returned, nothing is read
// out of range.
template <class RowOf>
IndexFault gather_samples(const SampleTables& tb, uint64_t n, RowOf&& row_of, float* coords, float* targets) {
  FaultCollector faults;
  const uint64_t F = tb.features;
  const int workers = par::worker_count(n * (F + 3), uint64_t{1} << 17, 8);
  par::run_ranges(n, workers, [&](uint64_t b, uint64_t e) {
    for (uint64_t i = b; i < e; ++i) {
      if (i > faults.first()) return;
      uint64_t row;
      if (!row_of(i, &row, faults)) return;
      uint64_t cell = row % tb.spatial_size;
      uint64_t frame = row / tb.spatial_size;
      if (cell >= tb.cells) {
        faults.report(i, static_cast<int64_t>(cell), tb.cells);
        return;
      }
      if (frame >= tb.frames) {
        faults.report(i, static_cast<int64_t>(frame), tb.frames);
        return;
      }
      if (row >= tb.rows) {
        faults.report(i, static_cast<int64_t>(row), tb.rows);
        return;
      }
      float* c = coords + i * 3;
      c[0] = tb.xy[cell * 2];
      c[1] = tb.xy[cell * 2 + 1];
      c[2] = tb.t[frame];
      if (F == 1) {
        targets[i] = tb.values[row];
      } else if (F > 0) {
        std::memcpy(targets + i * F, tb.values + row * F, F * sizeof(float));
      }
    }
  });
  return faults.result();
}

// An index array of one of the integer dtypes the drivers receive.
struct IndexView {
  enum Kind { U32, I64, U64, I32 } kind = I64;
  const void* data = nullptr;
  uint64_t size = 0;

  // Element i as an unsigned row; false (and a fault) for a negative value.
  bool get(uint64_t i, uint64_t* out, uint64_t position, FaultCollector& faults) const {
    switch (kind) {
      case U32:
        *out = static_cast<const uint32_t*>(data)[i];
        return true;
      case U64:
        *out = static_cast<const uint64_t*>(data)[i];
        return true;
      case I64: {
        int64_t v = static_cast<const int64_t*>(data)[i];
        if (v < 0) {
          faults.report(position, v, size);
          return false;
        }
        *out = static_cast<uint64_t>(v);
        return true;
      }
      case I32: {
        int32_t v = static_cast<const int32_t*>(data)[i];
        if (v < 0) {
          faults.report(position, v, size);
          return false;
        }
        *out = static_cast<uint64_t>(v);
        return true;
      }
    }
    return false;
  }
};

// Looks up base[draw[i]] (or draw[i] itself when base has no data), bounds-checked.
struct MappedRows {
  IndexView draw;
  IndexView base;           // data == nullptr: identity
  uint64_t draw_limit = 0;  // draws must be below this (the number of candidates)

  bool operator()(uint64_t i, uint64_t* row, FaultCollector& faults) const {
    uint64_t d;
    if (!draw.get(i, &d, i, faults)) return false;
    if (d >= draw_limit) {
      faults.report(i, static_cast<int64_t>(d), draw_limit);
      return false;
    }
    if (base.data == nullptr) {
      *row = d;
      return true;
    }
    return base.get(d, row, i, faults);
  }
};

// Rows of a strided pass: base[(offset + (first + i) * stride) mod n].
struct StridedRows {
  IndexView base;
  uint64_t offset = 0, first = 0, stride = 1, n = 1;

  bool operator()(uint64_t i, uint64_t* row, FaultCollector& faults) const {
    uint64_t k = walk_entry(offset, first + i, stride, n);
    if (k >= base.size) {
      faults.report(i, static_cast<int64_t>(k), base.size);
      return false;
    }
    return base.get(k, row, i, faults);
  }
};

// Geometry of a streamed pool row: F = slots * bands values, slot-major; a slot is
// a pixel of a bh x bw block of the h x w grid over an unpadded H x W frame.
struct PoolGeometry {
  uint64_t bands = 1, bh = 1, bw = 1, h = 1, w = 1, height = 1, width = 1;
  uint64_t features() const { return bands * bh * bw; }
  uint64_t cells() const { return h * w; }
};

// Marks each row valid when at least one of its real (non-padding) pixels has all
// bands finite. In valid rows, every pixel with a non-finite band gets all its bands
// set to 0 when `sanitize` is true; otherwise `needs_sanitize` tells whether any
// such pixel exists. Returns the number of valid rows.
inline uint64_t scan_pool_rows(float* data, uint64_t rows, const PoolGeometry& g, uint8_t* flags, bool sanitize,
                               bool* needs_sanitize) {
  const uint64_t C = g.bands, S = g.bh * g.bw, F = C * S, cells = g.cells();
  const bool blocks = S > 1;
  std::atomic<uint64_t> total{0};
  std::atomic<bool> dirty{false};
  const int workers = par::worker_count(rows * F, uint64_t{1} << 18, 8);
  par::run_ranges(rows, workers, [&](uint64_t b, uint64_t e) {
    uint64_t count = 0;
    bool local_dirty = false;
    for (uint64_t r = b; r < e; ++r) {
      float* row = data + r * F;
      bool any_valid = false, any_bad = false;
      uint64_t gr = 0, gc = 0;
      if (blocks) {
        uint64_t cell = r % cells;
        gr = cell / g.w;
        gc = cell % g.w;
      }
      for (uint64_t s = 0; s < S; ++s) {
        const float* px = row + s * C;
        bool finite = true;
        for (uint64_t c = 0; c < C; ++c) {
          if (!std::isfinite(px[c])) {
            finite = false;
            break;
          }
        }
        if (!finite) {
          any_bad = true;
          continue;
        }
        if (blocks) {
          uint64_t py_ = gr * g.bh + s / g.bw, px_ = gc * g.bw + s % g.bw;
          if (py_ >= g.height || px_ >= g.width) continue;  // padding
        }
        any_valid = true;
      }
      flags[r] = any_valid ? 1 : 0;
      if (!any_valid) continue;
      ++count;
      if (!any_bad) continue;
      local_dirty = true;
      if (!sanitize) continue;
      for (uint64_t s = 0; s < S; ++s) {
        float* px = row + s * C;
        bool finite = true;
        for (uint64_t c = 0; c < C; ++c) finite = finite && std::isfinite(px[c]);
        if (!finite)
          for (uint64_t c = 0; c < C; ++c) px[c] = 0.0f;
      }
    }
    total.fetch_add(count);
    if (local_dirty) dirty.store(true);
  });
  if (needs_sanitize) *needs_sanitize = dirty.load();
  return total.load();
}

// ---- sample pools: rows drawn from frames across the whole axis -------------------

// Chooses `k` of the `count` candidate rows of a read group, each k-subset equally
// likely (selection sampling, in ascending order, from a generator seeded with
// `seed`), and appends them to a sample pool: their `features` values to `dst`, their
// row numbers in the whole source (`first_row` + the group's row) to `dst_rows`.
// Candidate i is group row base[i] (or i when base has no data). Returns the rows
// written, fewer than k only when a candidate is out of range (a fault then).
template <class Row>
uint64_t sample_group_rows(const float* rows, uint64_t group_rows, uint64_t features, const IndexView& base,
                           uint64_t count, uint64_t k, uint64_t seed, uint64_t first_row, float* dst, Row* dst_rows,
                           IndexFault* fault) {
  FaultCollector faults;
  uint64_t state = seed * 0x9E3779B97F4A7C15ull + 0x2545F4914F6CDD1Dull;
  auto next_unit = [&state]() {  // splitmix64, 53-bit uniform in [0, 1)
    uint64_t z = (state += 0x9E3779B97F4A7C15ull);
    z = (z ^ (z >> 30)) * 0xBF58476D1CE4E5B9ull;
    z = (z ^ (z >> 27)) * 0x94D049BB133111EBull;
    z ^= z >> 31;
    return static_cast<double>(z >> 11) * (1.0 / 9007199254740992.0);
  };
  k = std::min(k, count);
  uint64_t taken = 0;
  for (uint64_t i = 0; i < count && taken < k; ++i) {
    if (next_unit() * static_cast<double>(count - i) >= static_cast<double>(k - taken)) continue;
    uint64_t row = i;
    if (base.data != nullptr && !base.get(i, &row, i, faults)) break;
    if (row >= group_rows) {
      faults.report(i, static_cast<int64_t>(row), group_rows);
      break;
    }
    std::memcpy(dst + taken * features, rows + row * features, features * sizeof(float));
    dst_rows[taken] = static_cast<Row>(first_row + row);
    ++taken;
  }
  if (fault) *fault = faults.result();
  return taken;
}

// Coordinates [n, 3] and targets [n, F] of draws from a sample pool: pool row d has
// the values values[d] and lies in source row rows[d] (frame rows[d] / spatial_size,
// cell rows[d] % spatial_size). Bounds-checked like gather_samples.
template <class Row>
struct SampledTables {
  const float* values = nullptr;
  const Row* rows = nullptr;
  uint64_t count = 0, features = 0;
  const float* xy = nullptr;
  uint64_t cells = 0;
  const float* t = nullptr;
  uint64_t frames = 0, spatial_size = 1;
};

template <class Row>
IndexFault gather_sampled(const SampledTables<Row>& tb, const IndexView& draws, float* coords, float* targets) {
  FaultCollector faults;
  const uint64_t F = tb.features, n = draws.size;
  const int workers = par::worker_count(n * (F + 3), uint64_t{1} << 17, 8);
  par::run_ranges(n, workers, [&](uint64_t b, uint64_t e) {
    for (uint64_t i = b; i < e; ++i) {
      if (i > faults.first()) return;
      uint64_t d;
      if (!draws.get(i, &d, i, faults)) return;
      if (d >= tb.count) {
        faults.report(i, static_cast<int64_t>(d), tb.count);
        return;
      }
      const uint64_t row = static_cast<uint64_t>(tb.rows[d]), cell = row % tb.spatial_size, frame = row / tb.spatial_size;
      if (cell >= tb.cells) {
        faults.report(i, static_cast<int64_t>(cell), tb.cells);
        return;
      }
      if (frame >= tb.frames) {
        faults.report(i, static_cast<int64_t>(frame), tb.frames);
        return;
      }
      float* c = coords + i * 3;
      c[0] = tb.xy[cell * 2];
      c[1] = tb.xy[cell * 2 + 1];
      c[2] = tb.t[frame];
      std::memcpy(targets + i * F, tb.values + d * F, F * sizeof(float));
    }
  });
  return faults.result();
}

// ---- streaming pool size under a memory budget ---------------------------------

inline uint64_t mul_held(uint64_t a, uint64_t b) {
  uint64_t r;
  return __builtin_mul_overflow(a, b, &r) ? UINT64_MAX : r;
}
inline uint64_t add_held(uint64_t a, uint64_t b) {
  uint64_t r;
  return __builtin_add_overflow(a, b, &r) ? UINT64_MAX : r;
}

// Host bytes that one frame of a streamed pool costs while the pools alive at once
// exist: the pool in training and the queued one hold their rows (`features` float32
// values per cell) and their valid-row numbers; the pool being read holds the
// source's frame stack (`pixels` x `bands` float32), its reordered copy and masks,
// and the transformed rows: about three frame stacks, plus a flag per row.
inline uint64_t stream_frame_bytes(uint64_t cells, uint64_t features, uint64_t pixels, uint64_t bands) {
  const uint64_t rows = mul_held(cells, add_held(mul_held(features, 4), 4));
  const uint64_t stack = std::max(mul_held(mul_held(pixels, bands), 4), mul_held(mul_held(cells, features), 4));
  return add_held(add_held(mul_held(rows, 2), mul_held(stack, 3)), cells);
}

struct StreamPoolPlan {
  long long chunk_frames = 1;    // frames per read
  long long chunks_in_pool = 1;  // chunks drawn per pool
  long long pool_frames = 1;     // frames of the largest pool
  bool shrunk = false;
};

// Frames of the largest pool: `chunks` distinct chunks of `chunk_frames` frames,
// never more than the source holds.
inline long long stream_pool_frames(long long chunk_frames, long long chunks, long long frame_count) {
  const long long chunk_count = std::max(1LL, frame_count / chunk_frames + (frame_count % chunk_frames != 0));
  const long long k = std::min(chunks, chunk_count);
  long long frames;
  if (__builtin_mul_overflow(k, chunk_frames, &frames)) frames = frame_count;
  return std::min(frames, frame_count);
}

// Keeps the requested pool when the pools alive at once fit `budget_bytes`; otherwise
// draws fewer chunks per pool, and reads fewer frames at a time once a single chunk
// is too large. A pool always holds at least one frame. All counts at least 1.
inline StreamPoolPlan plan_stream_pools(long long chunk_frames, long long chunks_in_pool, long long frame_count,
                                        uint64_t frame_bytes, uint64_t budget_bytes) {
  StreamPoolPlan p;
  p.chunk_frames = chunk_frames;
  p.chunks_in_pool = chunks_in_pool;
  p.pool_frames = stream_pool_frames(chunk_frames, chunks_in_pool, frame_count);
  const uint64_t fit = std::max<uint64_t>(1, budget_bytes / std::max<uint64_t>(frame_bytes, 1));
  if (static_cast<uint64_t>(p.pool_frames) <= fit) return p;
  p.shrunk = true;
  if (static_cast<uint64_t>(chunk_frames) <= fit) {
    p.chunks_in_pool = static_cast<long long>(fit / static_cast<uint64_t>(chunk_frames));
  } else {
    p.chunk_frames = static_cast<long long>(fit);
    p.chunks_in_pool = 1;
  }
  p.pool_frames = stream_pool_frames(p.chunk_frames, p.chunks_in_pool, frame_count);
  return p;
}

// The sample-pool plan under the budget that held `pool_frames` frames of frame pools
// (`frame_bytes` each): reads of `read_frames` frames that cost `read_frame_bytes` a
// frame (one chunk of `chunk_frames` when four of them fit the pool, else the chunk
// in equal parts of at most a quarter of the pool, so that most of the budget holds
// rows and no read crosses a chunk's edge), and the rows a sample pool
// holds when two are alive at once (the one in training and the one queued or being
// drawn), each row `features` float32 values and its source row number of
// `row_number_bytes`.
struct SamplePoolPlan {
  long long read_frames = 1;
  uint64_t capacity = 1;  // rows of a sample pool
};

inline uint64_t stream_read_frame_bytes(uint64_t cells, uint64_t features, uint64_t pixels, uint64_t bands) {
  const uint64_t stack = std::max(mul_held(mul_held(pixels, bands), 4), mul_held(mul_held(cells, features), 4));
  return add_held(mul_held(stack, 3), cells);
}

inline SamplePoolPlan plan_sample_pools(long long chunk_frames, long long pool_frames, uint64_t frame_bytes,
                                        uint64_t read_frame_bytes, uint64_t features, uint64_t row_number_bytes) {
  SamplePoolPlan p;
  const long long quarter = std::max(1LL, pool_frames / 4), chunk = std::max(1LL, chunk_frames);
  const long long parts = (chunk + quarter - 1) / quarter;  // reads per chunk
  p.read_frames = (chunk + parts - 1) / parts;
  const uint64_t held = mul_held(static_cast<uint64_t>(pool_frames), frame_bytes);
  const uint64_t read = mul_held(static_cast<uint64_t>(p.read_frames), read_frame_bytes);
  const uint64_t row_bytes = add_held(mul_held(features, 4), row_number_bytes);
  p.capacity = std::max<uint64_t>(1, (held > read ? held - read : 0) / std::max<uint64_t>(1, mul_held(row_bytes, 2)));
  return p;
}

}  // namespace pools
}  // namespace dz
