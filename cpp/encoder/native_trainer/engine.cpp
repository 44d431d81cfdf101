/*
 * Trains and runs a model in which multi-level grid tables turn coordinates into feature rows and
 * an MLP decoder turns those into outputs. Parameters, gradients and Adam moments sit in flat
 * arrays sharing one set of offsets: grids first, decoder last. A step encodes, runs the decoder
 * forward and backward over sample groups, then in a second parallel pass scatters the feature
 * gradients into the tables and applies Adam. Small tables are encoded per group in worker
 * buffers, larger ones level by level into batch matrices. Uploaded pool samples can feed steps by
 * index or by range.
 */
#include "encoder/native_trainer/engine.h"

#include <algorithm>
#include <cmath>
#include <cstring>
#include <stdexcept>
#include <thread>

#if defined(__SSE2__)
#include <emmintrin.h>
#endif

namespace dz_trainer {

namespace {

constexpr size_t kEncodeChunk = 2048;                   // samples per encoding task
// Decoder gradient groups per step: models encoded per group take fewer, larger groups
// (a group sums its lane buffers once).
constexpr size_t kMaxGroups = 256;
constexpr size_t kMaxFusedGroups = 128;
// Counted in floats, so the budget is 64 MiB. step_impl divides it by the decoder size but still
// allows 16 groups, so a very large decoder can go beyond it.
constexpr size_t kGroupBufferFloats = size_t(1) << 24;  // budget of all group gradient buffers
constexpr size_t kForwardChunk = 262144;                // samples per forward pass chunk
// Padding of the batch buffer rows: with a power-of-two batch the rows would otherwise
// sit a power of two apart and compete for the same cache sets.
constexpr size_t kRowPad = 16;
constexpr int kForwardTilesPerTask = 4;
// Tables up to this size are encoded per sample group, all levels in one task.
constexpr size_t kFusedGridFloats = size_t(2) << 20;
// Grid backward: tasks of about 1/kBackwardSlices of the step's backward work; a level is
// split into at most kMaxCopies sample chunks, and only while its gradient copies cost
// (zeroing and summing) at most a quarter of its scatter work.
constexpr size_t kBackwardSlices = 48;
constexpr size_t kMaxCopies = 16;
constexpr size_t kReduceRange = 2048;  // decoder parameters per gradient sum task
constexpr size_t kSumRange = 8192;     // table floats per gradient copy sum task
// Group and task starts are whole tiles and sub-chunks advance by kSub, so kSub has to stay a
// multiple of kTile; otherwise a sub-chunk would start inside a tile and its rows would land in
// the wrong place of a block.
constexpr size_t kSub = 128;            // samples per sub-chunk of a fused group (whole tiles)
// With fused encoding the feature gradients are kept in blocks of kBlock samples (all
// rows of a block together), so that a sub-chunk writes them out in a few long runs.
constexpr size_t kBlock = static_cast<size_t>(kTile);
// One-core work that keeps one more thread busy in a step (nanoseconds).
constexpr double kWorkPerThread = 150e3;

// Rounds up, so 5 items in parts of 4 give 2 parts and 0 items give 0. b must not be zero.
size_t ceil_div(size_t a, size_t b) { return (a + b - 1) / b; }

// One Adam update of entry i (skip_zero: an entry whose gradient is exactly zero keeps
// its state).
inline void adam_one(float* p, const float* g, float* m, float* v, size_t i, float lr, float b1, float b2, float a1,
                     float a2, float eps, float c1, float c2, bool skip_zero) {
  const float gi = g[i];
  // The exact comparison means "no sample touched this entry": the moments do not decay and the
  // parameter does not drift on old momentum.
  if (skip_zero && gi == 0.0f) return;
  const float mi = b1 * m[i] + a1 * gi;
  const float vi = b2 * v[i] + a2 * (gi * gi);
  m[i] = mi;
  v[i] = vi;
  p[i] -= lr * (mi * c1) / (std::sqrt(vi * c2) + eps);
}

// Updates n entries in place. c1 and c2 are the bias corrections 1 / (1 - beta^t), worked out once
// per step by the caller, so every range of a step must receive the same pair. Entries are
// independent of each other, which lets callers cut a table into ranges on different threads
// without changing the result.
void adam_update(float* p, const float* g, float* m, float* v, size_t n, float lr, float b1, float b2, float eps,
                 float c1, float c2, bool skip_zero) {
  const float a1 = 1.0f - b1;
  const float a2 = 1.0f - b2;
  size_t i = 0;
#if defined(__SSE2__)
  // Four entries at a time, each lane computing exactly the scalar expressions (square
  // root and division are correctly rounded in SIMD as well).
  const __m128 vb1 = _mm_set1_ps(b1), vb2 = _mm_set1_ps(b2), va1 = _mm_set1_ps(a1), va2 = _mm_set1_ps(a2);
  const __m128 vlr = _mm_set1_ps(lr), vc1 = _mm_set1_ps(c1), vc2 = _mm_set1_ps(c2), veps = _mm_set1_ps(eps);
  const __m128 zero = _mm_setzero_ps();
  for (; i + 4 <= n; i += 4) {
    const __m128 gi = _mm_loadu_ps(g + i);
    // Each lane becomes all ones where the gradient is zero and all zeros elsewhere, which serves
    // both the early exit and the blending below.
    const __m128 keep = _mm_cmpeq_ps(gi, zero);
    if (skip_zero && _mm_movemask_ps(keep) == 0xF) continue;  // large tables: mostly untouched
    const __m128 m0 = _mm_loadu_ps(m + i), v0 = _mm_loadu_ps(v + i), p0 = _mm_loadu_ps(p + i);
    const __m128 mi = _mm_add_ps(_mm_mul_ps(vb1, m0), _mm_mul_ps(va1, gi));
    const __m128 vi = _mm_add_ps(_mm_mul_ps(vb2, v0), _mm_mul_ps(va2, _mm_mul_ps(gi, gi)));
    // Keep the order of operations equal to adam_one: lr * (mi * c1) over sqrt(vi * c2) + eps.
    // Regrouping the factors would round differently, and an entry's result would then depend on
    // whether it falls in a block of four or in the tail.
    const __m128 q = _mm_div_ps(_mm_mul_ps(vlr, _mm_mul_ps(mi, vc1)), _mm_add_ps(_mm_sqrt_ps(_mm_mul_ps(vi, vc2)), veps));
    const __m128 pi = _mm_sub_ps(p0, q);
    if (skip_zero) {
      // Mixed block: lanes with a zero gradient write back their old value and the others the new
      // one. For gradients {0, 2, 0, 1}, lanes 0 and 2 stay bit for bit as they were.
      _mm_storeu_ps(m + i, _mm_or_ps(_mm_and_ps(keep, m0), _mm_andnot_ps(keep, mi)));
      _mm_storeu_ps(v + i, _mm_or_ps(_mm_and_ps(keep, v0), _mm_andnot_ps(keep, vi)));
      _mm_storeu_ps(p + i, _mm_or_ps(_mm_and_ps(keep, p0), _mm_andnot_ps(keep, pi)));
    } else {
      _mm_storeu_ps(m + i, mi);
      _mm_storeu_ps(v + i, vi);
      _mm_storeu_ps(p + i, pi);
    }
  }
#endif
  // Takes the last n % 4 entries, or all of them when SSE2 is not available.
  for (; i < n; ++i) adam_one(p, g, m, v, i, lr, b1, b2, a1, a2, eps, c1, c2, skip_zero);
}

}  // namespace

// Fixes the whole layout once: grid order, parameter offsets, feature rows, decoder shape and
// whether encoding is fused. Later methods index with these values and do not check them again, so
// the order in which grids and components are appended here matters to all of them.
Engine::Engine(const ModelConfig& cfg, int n_threads, bool allow_simd, bool fixed_threads)
    : cfg_(cfg), pool_(n_threads), fixed_threads_(fixed_threads), kern_(&select_mlp_kernels(allow_simd)) {
  // Validation comes before the configuration sizes anything below. The Disabled mode then also
  // sets disable_temporal, ahead of the first use of cfg_ for the grids and the output size.
  cfg_.validate();
  if (cfg_.mode == TemporalMode::Disabled) cfg_.disable_temporal = true;
  static const int kXY[2] = {0, 1};
  static const int kXYT[3] = {0, 1, 2};
  static const int kT[1] = {2};
  grids_.emplace_back("spatial", 2, kXY, cfg_.xy, 1.0, "xy_");
  if (cfg_.mode == TemporalMode::Hash3D) {
    grids_.emplace_back("phenology", 3, kXYT, cfg_.t, cfg_.spatial_scale, "t_");
  } else if (cfg_.mode == TemporalMode::Latent) {
    // The latent mode multiplies the outputs of these two grids row by row, so both must have the
    // same width; they are built from the same cfg_.t. The first sees only x and y, the second
    // only the third coordinate.
    grids_.emplace_back("code", 2, kXY, cfg_.t, cfg_.spatial_scale, "t_");
    grids_.emplace_back("time", 1, kT, cfg_.t, 1.0, "t_");
  }
  for (Grid& g : grids_) g.set_simd(allow_simd);
  size_t off = 0;
  for (const Grid& g : grids_) {
    grid_off_.push_back(off);
    components_.push_back({g.name(), off, g.n_params()});
    off += g.n_params();
  }
  // Feature rows: spatial first, then the temporal part.
  const int ws = grids_[0].output_width();
  int in_dim = ws;
  // The last three values of a level task are the matrix it writes (0 is X, 1 is A, 2 is B), its
  // first row there, and its first row in the fused gradient blocks. The two row numbers agree for
  // X but differ for the latent factors, which have matrices of their own.
  for (int l = 0; l < grids_[0].n_levels(); ++l)
    level_tasks_.push_back({0, l, 0, l * grids_[0].features(), l * grids_[0].features()});
  if (cfg_.mode == TemporalMode::Hash3D) {
    for (int l = 0; l < grids_[1].n_levels(); ++l)
      level_tasks_.push_back({1, l, 0, ws + l * grids_[1].features(), ws + l * grids_[1].features()});
    in_dim += grids_[1].output_width();
  } else if (cfg_.mode == TemporalMode::Latent) {
    latent_rows_ = grids_[1].output_width();
    latent_row0_ = ws;
    for (int l = 0; l < grids_[1].n_levels(); ++l)
      level_tasks_.push_back({1, l, 1, l * grids_[1].features(), ws + l * grids_[1].features()});
    // The gradients of the time factor go behind those of the code factor. With ws = 8 and
    // latent_rows_ = 4, the decoder input has 12 rows, the code gradients take rows 8 to 11 and
    // the time gradients rows 12 to 15.
    for (int l = 0; l < grids_[2].n_levels(); ++l)
      level_tasks_.push_back({2, l, 2, l * grids_[2].features(), ws + latent_rows_ + l * grids_[2].features()});
    in_dim += latent_rows_;
  }
  // The decoder sees one product per latent row, but the backward pass needs a gradient for each
  // of its two factors, hence latent_rows_ extra rows.
  d_rows_ = in_dim + latent_rows_;
  // Decoder.
  mlp_.n_layers = cfg_.n_hidden_layers + 1;
  mlp_.dims[0] = in_dim;
  for (int l = 1; l <= cfg_.n_hidden_layers; ++l) mlp_.dims[l] = cfg_.decoder_hidden;
  mlp_.dims[mlp_.n_layers] = cfg_.output_dim();
  size_t doff = 0;
  mlp_.max_dim = 0;
  for (int l = 0; l < mlp_.n_layers; ++l) {
    // Each layer stores its weights and then its biases. Dimensions 12, 64, 4 give weights at 0,
    // biases at 768, second weights at 832, second biases at 1088 and 1092 parameters in total.
    // These offsets are relative to dec_off_.
    mlp_.w_off[l] = doff;
    doff += static_cast<size_t>(mlp_.dims[l + 1]) * mlp_.dims[l];
    mlp_.b_off[l] = doff;
    doff += static_cast<size_t>(mlp_.dims[l + 1]);
  }
  for (int l = 0; l <= mlp_.n_layers; ++l) mlp_.max_dim = std::max(mlp_.max_dim, mlp_.dims[l]);
  mlp_.n_params = doff;
  dec_off_ = off;
  components_.push_back({"decoder", off, doff});
  off += doff;

  params_.assign(off, 0.0f);
  grads_.assign(off, 0.0f);
  m_.assign(off, 0.0f);
  v_.assign(off, 0.0f);
  loss_w_.assign(static_cast<size_t>(cfg_.output_dim()), 1.0f);

  // One entry per worker, indexed by the worker number a task receives. The inner vectors stay
  // empty until a worker first needs them.
  tile_scratch_.resize(static_cast<size_t>(pool_.size()));
  local_.resize(static_cast<size_t>(pool_.size()));
  lanes_.resize(static_cast<size_t>(pool_.size()));
  // Heaviest level tasks first, so that the long ones start early.
  std::stable_sort(level_tasks_.begin(), level_tasks_.end(), [this](const LevelTask& a, const LevelTask& b) {
    return grids_[a.grid].corners() * grids_[a.grid].features() > grids_[b.grid].corners() * grids_[b.grid].features();
  });
  size_t grid_floats = 0;
  double grid_units = 0.0;
  for (const Grid& g : grids_) {
    grid_floats += g.n_params();
    grid_units += static_cast<double>(g.n_levels()) * g.corners() * g.features();
  }
  // The limit is 2,097,152 floats, or 8 MiB. The choice holds for the engine's lifetime:
  // ensure_capacity allocates either D_ or the X_, A_ and B_ matrices by it, and the backward pass
  // reads the matching one.
  fused_ = grid_floats <= kFusedGridFloats;
  // Measured on one core: about 0.5 ns per vertex feature read (encode and backward) and
  // 0.08 ns per decoder parameter (forward, backward and weight gradient).
  cost_per_sample_ = 0.5 * grid_units + 0.08 * static_cast<double>(mlp_.n_params);
}

// One thread for each full kWorkPerThread of estimated work, at least one and at most the pool. At
// 300 ns per sample, 2048 samples make 614,400 ns, which gives 4 threads.
int Engine::step_threads(size_t n) const {
  if (fixed_threads_) return pool_.size();
  const double work = cost_per_sample_ * static_cast<double>(n);
  const double t = std::floor(work / kWorkPerThread);
  return static_cast<int>(std::max(1.0, std::min(t, static_cast<double>(pool_.size()))));
}

// Works out how the table gradients of a batch of n samples are divided into tasks. The plan
// depends on n and the grid shapes but not on the thread count, so the order of additions, and
// with it the rounding, is the same on any number of threads.
void Engine::plan_backward(size_t n) {
  if (plan_.n == n) return;
  BackPlan plan;
  plan.n = n;
  double total = 0.0;
  std::vector<double> work(level_tasks_.size());
  for (size_t i = 0; i < level_tasks_.size(); ++i) {
    const Grid& g = grids_[static_cast<size_t>(level_tasks_[i].grid)];
    work[i] = static_cast<double>(n) * g.corners() * g.features();
    total += work[i];
  }
  const double slice = std::max(total / static_cast<double>(kBackwardSlices), 1.0);
  for (size_t i = 0; i < level_tasks_.size(); ++i) {
    const LevelTask& lt = level_tasks_[i];
    const size_t cnt = grids_[static_cast<size_t>(lt.grid)].level_params(lt.level);
    size_t c = static_cast<size_t>(std::ceil(work[i] / slice));
    // The strictest limit wins. With n = 4096, 32 vertex features per sample and a level of 16384
    // parameters, the work is 131072; the cost rule allows 131072 / 65536 = 2 copies while the
    // sample rule would allow 16, so the level gets at most 2 chunks. A huge, sparsely hit level
    // comes out at 1.
    c = std::min({c, kMaxCopies, std::max<size_t>(1, static_cast<size_t>(work[i] / (4.0 * static_cast<double>(cnt)))),
                  ceil_div(n, 256)});
    c = std::max<size_t>(c, 1);
    if (c == 1) {
      // A level left whole has copy and split at -1, which tells step_impl to write straight into
      // grads_ and update the table in the same task.
      plan.tasks.push_back({static_cast<int>(i), -1, -1, 0, n, 0});
      continue;
    }
    // per is rounded up, so the count is taken again from it; this guarantees that every chunk
    // starts below n.
    const size_t per = ceil_div(n, c);
    c = ceil_div(n, per);
    const int split = static_cast<int>(plan.split.size());
    plan.split.push_back({static_cast<int>(i), static_cast<int>(c), plan.copy_floats});
    // Copy k of a level begins k * cnt floats after the first one. The sum tasks step through the
    // copies with that same stride, so the copies of a level must stay contiguous.
    for (size_t k = 0; k < c; ++k)
      plan.tasks.push_back({static_cast<int>(i), static_cast<int>(k), split, k * per, std::min(n, (k + 1) * per),
                            plan.copy_floats + k * cnt});
    // Each sum task covers one parameter range across all copies of its level. A level of 20000
    // parameters gives 0 to 8192, 8192 to 16384 and 16384 to 20000.
    for (size_t p0 = 0; p0 < cnt; p0 += kSumRange) plan.sums.push_back({split, p0, std::min(cnt, p0 + kSumRange)});
    plan.copy_floats += c * cnt;
  }
  // Longest tasks first, so that the long ones start early.
  std::stable_sort(plan.tasks.begin(), plan.tasks.end(), [&](const BackTask& a, const BackTask& b) {
    const Grid& ga = grids_[static_cast<size_t>(level_tasks_[static_cast<size_t>(a.level_task)].grid)];
    const Grid& gb = grids_[static_cast<size_t>(level_tasks_[static_cast<size_t>(b.level_task)].grid)];
    return static_cast<double>(a.s1 - a.s0) * ga.corners() * ga.features() >
           static_cast<double>(b.s1 - b.s0) * gb.corners() * gb.features();
  });
  // Only grows, and new floats start at zero. Between completed steps the copies are all zero, so
  // a plan with other offsets can reuse the buffer without clearing it.
  if (copies_.size() < plan.copy_floats) copies_.resize(plan.copy_floats, 0.0f);
  remaining_.reset(new std::atomic<int>[std::max<size_t>(plan.split.size(), 1)]);
  // The plan is replaced last: if an allocation above throws, the old plan stays together with its
  // own counters.
  plan_ = std::move(plan);
}

// A per-sample figure: the gradient buffers, whose size does not follow the sample count directly,
// are left out. With 12 inputs, 4 latent rows and 4 outputs it is 12 + 8 + 6 + 4 = 30 floats, or
// 120 bytes.
size_t Engine::scratch_bytes_per_query() const {
  // Feature matrix (also holds the input gradient), the two latent factors, and the
  // gathered coordinates and targets of a pool step.
  size_t floats = static_cast<size_t>(mlp_.dims[0]) + 2 * static_cast<size_t>(latent_rows_) + 3 + 3 +
                  static_cast<size_t>(cfg_.output_dim());
  return floats * sizeof(float);
}

// u is indexed exactly like params_ and is expected to hold uniform values from 0 to 1. Positions
// that belong to biases are skipped, not handed to the next weights, so a given u always yields
// the same model. Optimizer state is cleared at the end because it would describe the old weights.
void Engine::set_initial_weights(const double* u) {
  for (size_t c = 0; c + 1 < components_.size(); ++c) {
    const Component& comp = components_[c];
    for (size_t i = 0; i < comp.size; ++i)
      params_[comp.offset + i] = static_cast<float>((u[comp.offset + i] * 2.0 - 1.0) * 1e-4);
  }
  for (int l = 0; l < mlp_.n_layers; ++l) {
    const double fan_in = mlp_.dims[l], fan_out = mlp_.dims[l + 1];
    // Glorot uniform range: a layer with 64 inputs and 64 outputs draws from about -0.217 to
    // 0.217.
    const double lim = std::sqrt(6.0 / (fan_in + fan_out));
    const size_t w0 = dec_off_ + mlp_.w_off[l];
    const size_t nw = static_cast<size_t>(mlp_.dims[l + 1]) * mlp_.dims[l];
    for (size_t i = 0; i < nw; ++i) params_[w0 + i] = static_cast<float>((u[w0 + i] * 2.0 - 1.0) * lim);
    for (int i = 0; i < mlp_.dims[l + 1]; ++i) params_[dec_off_ + mlp_.b_off[l] + i] = 0.0f;
  }
  reset_optimizer();
}

// The moments and step_ have to be reset together: the bias correction for step t assumes that the
// moments started from zero t steps ago.
void Engine::reset_optimizer() {
  std::fill(m_.begin(), m_.end(), 0.0f);
  std::fill(v_.begin(), v_.end(), 0.0f);
  std::fill(grads_.begin(), grads_.end(), 0.0f);
  step_ = 0;
}

// All values are checked before the assignment, so a rejected call leaves the previous weights in
// force.
void Engine::set_loss_weights(const float* w, size_t n) {
  if (n != static_cast<size_t>(cfg_.output_dim()))
    throw std::invalid_argument("weights must hold output_dim = " + std::to_string(cfg_.output_dim()) +
                                " values (got " + std::to_string(n) + ")");
  for (size_t i = 0; i < n; ++i)
    if (!std::isfinite(w[i])) throw std::invalid_argument("weights must be finite");
  loss_w_.assign(w, w + n);
}

// Buffers grow and never shrink, and growing discards their contents. ld_ belongs to the largest
// batch so far, so smaller batches run with a stride wider than they need; callers must read ld_
// only after this call. Setting cap_ last means that a failed allocation is tried again next time.
void Engine::ensure_capacity(size_t n) {
  if (n <= cap_) return;
  const size_t ld = n + kRowPad;
  cols_.assign(3 * ld, 0.0f);
  if (fused_) {
    D_.assign(static_cast<size_t>(d_rows_) * kBlock * ceil_div(n, kBlock), 0.0f);
  } else {
    X_.assign(static_cast<size_t>(mlp_.dims[0]) * ld, 0.0f);
  }
  if (latent_rows_ > 0 && !fused_) {
    A_.assign(static_cast<size_t>(latent_rows_) * ld, 0.0f);
    B_.assign(static_cast<size_t>(latent_rows_) * ld, 0.0f);
  }
  cap_ = n;
  ld_ = ld;
}

// Encodes samples s0 to s1 of all levels on the calling thread, for the fused path. A and B are
// written only by latent levels. The decoder input is complete only after the product loop, which
// needs both factors of all levels.
void Engine::encode_into(const CoordView& cv, size_t s0, size_t s1, float* X, float* A, float* B, size_t ld) const {
  for (const LevelTask& lt : level_tasks_) {
    const Grid& g = grids_[static_cast<size_t>(lt.grid)];
    const float* table = params_.data() + grid_off_[static_cast<size_t>(lt.grid)] + g.level(lt.level).offset;
    g.encode_level(lt.level, table, cv, s0, s1, lt.matrix == 0 ? X : lt.matrix == 1 ? A : B, ld, lt.row0);
  }
  for (int r = 0; r < latent_rows_; ++r) {
    const float* a = A + static_cast<size_t>(r) * ld;
    const float* b = B + static_cast<size_t>(r) * ld;
    float* x = X + static_cast<size_t>(latent_row0_ + r) * ld;
    for (size_t s = s0; s < s1; ++s) x[s] = a[s] * b[s];
  }
}

// The layout is 3 coordinate columns, the decoder input rows, then the two latent factors, each
// row kSub floats long. With 12 inputs and 4 latent rows that is 23 * 128 = 2944 floats. The
// callers derive their pointers from this order, so a change here must be made in step_impl and
// forward too.
float* Engine::local_buffers(int worker) {
  std::vector<float>& b = local_[static_cast<size_t>(worker)];
  const size_t need = (3 + static_cast<size_t>(mlp_.dims[0]) + 2 * static_cast<size_t>(latent_rows_)) * kSub;
  if (b.size() < need) b.assign(need, 0.0f);
  return b.data();
}

// Adds the gradient of one level for samples s0 to s1 into grad, which the caller must have
// zeroed. It relies on the decoder pass having replaced the feature values by their gradients, in
// X_, A_ and B_ or in D_.
void Engine::backward_range(const LevelTask& lt, float* grad, size_t s0, size_t s1) const {
  const Grid& g = grids_[static_cast<size_t>(lt.grid)];
  const size_t ld = ld_;
  if (!fused_) {
    const float* dout = lt.matrix == 0 ? X_.data() : lt.matrix == 1 ? A_.data() : B_.data();
    g.backward_level(lt.level, grad, columns(ld), s0, s1, dout, ld, lt.row0);
    return;
  }
  // Block by block, in sample order.
  const size_t block_floats = static_cast<size_t>(d_rows_) * kBlock;
  // A range may begin and end inside a block, and both the coordinates and the sample numbers are
  // shifted to the block's start. If a block held 32 samples, the range 40 to 100 would visit
  // block 1 from 8 to 32, block 2 whole and block 3 from 0 to 4.
  for (size_t b = s0 / kBlock; b * kBlock < s1; ++b) {
    const size_t b0 = b * kBlock;
    const size_t lo = std::max(s0, b0), hi = std::min(s1, b0 + kBlock);
    g.backward_level(lt.level, grad, CoordView{cols_.data() + b0, 1, ld}, lo - b0, hi - b0,
                     D_.data() + b * block_floats, kBlock, lt.drow);
  }
}

// Fills the batch matrices in separate parallel passes, since each pass reads what the one before
// it wrote: coordinates into columns, levels into matrices, then the latent product into X_.
void Engine::encode(const float* coords, size_t n, size_t ld, int threads) {
  const size_t n_chunks = ceil_div(n, kEncodeChunk);
  const size_t n_levels = level_tasks_.size();
  pool_.run(n_chunks, [&](size_t c, int) {
    const size_t s0 = c * kEncodeChunk, s1 = std::min(n, s0 + kEncodeChunk);
    float* x = cols_.data();
    float* y = x + ld;
    float* t = y + ld;
    for (size_t s = s0; s < s1; ++s) {
      x[s] = coords[3 * s];
      y[s] = coords[3 * s + 1];
      t[s] = coords[3 * s + 2];
    }
  }, threads);
  const CoordView cv = columns(ld);
  // A task number holds level and chunk together. With 5000 samples there are 3 chunks, so task 7
  // is level task 2, chunk 1, samples 2048 to 4096. No two tasks write the same rows and samples,
  // so they need no locks.
  pool_.run(n_levels * n_chunks, [&](size_t task, int) {
    const LevelTask& lt = level_tasks_[task / n_chunks];
    const size_t s0 = (task % n_chunks) * kEncodeChunk;
    const size_t s1 = std::min(n, s0 + kEncodeChunk);
    const Grid& g = grids_[static_cast<size_t>(lt.grid)];
    const float* table = params_.data() + grid_off_[static_cast<size_t>(lt.grid)] + g.level(lt.level).offset;
    g.encode_level(lt.level, table, cv, s0, s1, matrix(lt.matrix), ld, lt.row0);
  }, threads);
  if (latent_rows_ > 0) {
    pool_.run(n_chunks, [&](size_t c, int) {
      const size_t s0 = c * kEncodeChunk, s1 = std::min(n, s0 + kEncodeChunk);
      for (int r = 0; r < latent_rows_; ++r) {
        const float* a = A_.data() + static_cast<size_t>(r) * ld;
        const float* b = B_.data() + static_cast<size_t>(r) * ld;
        float* x = X_.data() + static_cast<size_t>(latent_row0_ + r) * ld;
        // A_ and B_ must survive this product: the backward pass uses each factor to form the
        // gradient of the other.
        for (size_t s = s0; s < s1; ++s) x[s] = a[s] * b[s];
      }
    }, threads);
  }
}

// Runs one pass over the batch and returns the loss from before any update. With update false it
// stops at the gradients in grads_ and leaves parameters, moments and step_ alone. Work is shared
// out by sample groups and parameter ranges, and partial sums are added in a fixed order, so
// results do not hinge on which thread ran what.
double Engine::step_impl(const float* coords, const float* targets, size_t n, bool update, float lr) {
  if (n == 0) throw std::invalid_argument("a training batch needs at least one sample");
  ensure_capacity(n);
  plan_backward(n);
  const size_t ld = ld_;
  const int threads = step_threads(n);
  if (copies_dirty_) std::fill(copies_.begin(), copies_.end(), 0.0f);  // an earlier step stopped midway

  // Decoder forward/backward over fixed sample groups.
  const size_t P = mlp_.n_params;
  const size_t n_tiles = ceil_div(n, static_cast<size_t>(kTile));
  // Group count: fixed by the batch and the decoder size only (never by the thread
  // count); large decoders get fewer groups so that their buffers stay bounded.
  const size_t max_groups = std::min(fused_ ? kMaxFusedGroups : kMaxGroups,
                                     std::max<size_t>(16, kGroupBufferFloats / std::max<size_t>(P, 1)));
  const size_t tiles_per_group = ceil_div(n_tiles, max_groups);
  const size_t n_groups = ceil_div(n_tiles, tiles_per_group);
  if (group_grads_.size() < n_groups * P) group_grads_.resize(n_groups * P);
  group_loss_.assign(n_groups, 0.0);
  // Derivative factor of a squared error averaged over samples and outputs: 1000 samples with 4
  // outputs give 2 / 4000 = 0.0005.
  const float gscale = static_cast<float>(2.0 / (static_cast<double>(n) * cfg_.output_dim()));
  const float* dparams = params_.data() + dec_off_;
  if (!fused_) encode(coords, n, ld, threads);
  const size_t F = static_cast<size_t>(cfg_.output_dim());
  const size_t in_dim = static_cast<size_t>(mlp_.dims[0]);
  const size_t lat = static_cast<size_t>(latent_rows_);
  const size_t d_rows = static_cast<size_t>(d_rows_);
  pool_.run(
      n_groups,
      [&](size_t g, int w) {
        const size_t gs0 = g * tiles_per_group * kTile;
        const size_t gs1 = std::min(n, (g + 1) * tiles_per_group * kTile);
        std::vector<float>& scratch = tile_scratch_[static_cast<size_t>(w)];
        std::vector<float>& lanes = lanes_[static_cast<size_t>(w)];
        if (scratch.size() < mlp_.tile_scratch_floats()) scratch.assign(mlp_.tile_scratch_floats(), 0.0f);
        // Sized on first use and not cleared between groups. The flag passed with a group's first
        // tile is what tells the kernel that a new sum begins, so it must be true exactly once per
        // group.
        if (lanes.size() < P * kLanes) lanes.assign(P * kLanes, 0.0f);
        double loss = 0.0;
        if (fused_) {
          // Sub-chunks of kSub samples in per-worker buffers: columns, features, decoder,
          // then only the feature gradients go out to D_ (and the columns to cols_).
          float* lc = local_buffers(w);
          float* lx = lc + 3 * kSub;
          float* la = lx + in_dim * kSub;
          float* lb = la + lat * kSub;
          for (size_t c0 = gs0; c0 < gs1; c0 += kSub) {
            const size_t m = std::min(kSub, gs1 - c0);
            for (size_t i = 0; i < m; ++i)
              for (size_t a = 0; a < 3; ++a) {
                const float v = coords[3 * (c0 + i) + a];
                lc[a * kSub + i] = v;
                // The batch-wide columns are kept as well because the backward tasks run after
                // this worker buffer has been reused.
                cols_[a * ld + c0 + i] = v;
              }
            encode_into(CoordView{lc, 1, kSub}, 0, m, lx, la, lb, kSub);
            for (size_t s0 = 0; s0 < m; s0 += kTile) {
              const int ns = static_cast<int>(std::min(static_cast<size_t>(kTile), m - s0));
              // The tile position s0 counts within the sub-chunk, so the targets are advanced by
              // c0 samples to match. After this call lx holds the loss gradient of the decoder
              // inputs in place of the features, which the copying below depends on.
              loss += kern_->train_tile(mlp_, dparams, lx, kSub, s0, ns, targets + c0 * F, loss_w_.data(), gscale,
                                        lanes.data(), c0 == gs0 && s0 == 0, scratch.data());
            }
            // Block by block (c0 is a whole number of tiles): the plain rows, then the
            // latent product backward, dL/dcode = dL/dx * time, dL/dtime = dL/dx * code.
            for (size_t i0 = 0; i0 < m; i0 += kBlock) {
              const size_t bm = std::min(kBlock, m - i0);
              // The division is exact, since group starts, kSub and i0 are all whole blocks.
              // Groups therefore write separate blocks.
              float* blk = D_.data() + ((c0 + i0) / kBlock) * d_rows * kBlock;
              for (size_t r = 0; r < in_dim - lat; ++r)
                std::memcpy(blk + r * kBlock, lx + r * kSub + i0, bm * sizeof(float));
              for (size_t r = 0; r < lat; ++r) {
                const float* d = lx + (in_dim - lat + r) * kSub + i0;
                const float* a = la + r * kSub + i0;
                const float* b = lb + r * kSub + i0;
                float* da = blk + (in_dim - lat + r) * kBlock;
                float* db = blk + (in_dim + r) * kBlock;
                for (size_t i = 0; i < bm; ++i) {
                  da[i] = d[i] * b[i];
                  db[i] = d[i] * a[i];
                }
              }
            }
          }
        } else {
          const size_t t1 = std::min(n_tiles, (g + 1) * tiles_per_group);
          for (size_t t = g * tiles_per_group; t < t1; ++t) {
            const size_t s0 = t * kTile;
            const int ns = static_cast<int>(std::min(static_cast<size_t>(kTile), n - s0));
            loss += kern_->train_tile(mlp_, dparams, X_.data(), ld, s0, ns, targets, loss_w_.data(), gscale,
                                      lanes.data(), s0 == gs0, scratch.data());
          }
          for (int r = 0; r < latent_rows_; ++r) {
            float* a = A_.data() + static_cast<size_t>(r) * ld;
            float* b = B_.data() + static_cast<size_t>(r) * ld;
            const float* d = X_.data() + static_cast<size_t>(latent_row0_ + r) * ld;
            for (size_t s = gs0; s < gs1; ++s) {
              // The factors are overwritten in place, so the old code value must be saved first.
              // With code 2, time 3 and gradient 0.5, a becomes 1.5 and b becomes 1.0; reading
              // a[s] after its update would give 0.75 for b.
              const float av = a[s];
              a[s] = d[s] * b[s];
              b[s] = d[s] * av;
            }
          }
        }
        float* gg = group_grads_.data() + g * P;
        float* ln = lanes.data();
        // Each parameter owns kLanes neighbouring partial sums. They are added in lane order,
        // because another order could change the last bits of the result.
        for (size_t p = 0; p < P; ++p) {
          float s = ln[p * kLanes];
          for (int k = 1; k < kLanes; ++k) s += ln[p * kLanes + k];
          gg[p] = s;
        }
        group_loss_[g] = loss;
      },
      threads);

  // The first update uses t = 1, where a beta1 of 0.9 gives c1 = 10. At t = 0 the formula would
  // divide by zero, so the corrections are computed only when updating.
  const uint64_t t = step_ + (update ? 1 : 0);
  float c1 = 1.0f, c2 = 1.0f;
  if (update) {
    c1 = static_cast<float>(1.0 / (1.0 - std::pow(static_cast<double>(adam_.beta1), static_cast<double>(t))));
    c2 = static_cast<float>(1.0 / (1.0 - std::pow(static_cast<double>(adam_.beta2), static_cast<double>(t))));
  }
  // The decoder's gradient sum and Adam update in parameter ranges (each summed in group
  // order); the grid backward tasks (a whole level goes straight into grads_ and gets its
  // Adam update; a split level's chunks go into their gradient copies); then the sums of
  // the copies in chunk order (clearing them for the next step) with Adam, in parameter
  // ranges. Tasks are claimed in order, so when a sum task starts, every chunk it waits
  // for is already running on another thread (or done).
  const BackPlan& plan = plan_;
  const size_t n_back = plan.tasks.size();
  const size_t n_dec = ceil_div(P, kReduceRange);
  // Raised before any copy is written and lowered only after the run has returned, so a step that
  // ends in an exception makes the next one clear the copies.
  if (!plan.split.empty()) copies_dirty_ = true;
  // The counters stand at zero after a completed step. They must be set again before the run, or
  // sum tasks would start adding copies that are still being filled.
  for (size_t i = 0; i < plan.split.size(); ++i) remaining_[i].store(plan.split[i].copies, std::memory_order_relaxed);
  // Task numbers run through decoder ranges, backward tasks and sums in that order. The sums must
  // stay last: they wait for backward chunks, and a single thread that met a sum first would wait
  // forever.
  pool_.run(
      n_dec + n_back + plan.sums.size(),
      [&](size_t task, int) {
        if (task < n_dec) {  // first: they start while the long level tasks run
          const size_t p0 = task * kReduceRange, p1 = std::min(P, p0 + kReduceRange);
          float* gd = grads_.data() + dec_off_;
          // Group 0 is copied and not added, which also replaces the gradients of the previous
          // step.
          std::memcpy(gd + p0, group_grads_.data() + p0, (p1 - p0) * sizeof(float));
          for (size_t g = 1; g < n_groups; ++g) {
            const float* gg = group_grads_.data() + g * P;
            for (size_t p = p0; p < p1; ++p) gd[p] += gg[p];
          }
          if (update)
            adam_update(params_.data() + dec_off_ + p0, gd + p0, m_.data() + dec_off_ + p0, v_.data() + dec_off_ + p0,
                        p1 - p0, lr, adam_.beta1, adam_.beta2, adam_.eps, c1, c2, false);
          return;
        }
        if (task >= n_dec + n_back) {
          const SumTask& st = plan.sums[task - n_dec - n_back];
          std::atomic<int>& left = remaining_[static_cast<size_t>(st.split)];
          // The acquire load pairs with the release in Done, so once the counter reads zero all
          // writes to the copies are visible here. The loop spins briefly and then yields, so that
          // chunks sharing this core can finish.
          for (int spins = 0; left.load(std::memory_order_acquire) != 0; ++spins) {
            if (spins > 256) std::this_thread::yield();
          }
          const SplitLevel& sl = plan.split[static_cast<size_t>(st.split)];
          const LevelTask& lt = level_tasks_[static_cast<size_t>(sl.level_task)];
          const Grid& g = grids_[static_cast<size_t>(lt.grid)];
          const size_t off = grid_off_[static_cast<size_t>(lt.grid)] + g.level(lt.level).offset;
          const size_t cnt = g.level_params(lt.level);
          const size_t p0 = st.p0, len = st.p1 - st.p0;
          float* gr = grads_.data() + off + p0;
          // Points at this range in copy 0. Other sum tasks of the level use other ranges of the
          // same copies, so adding and clearing do not collide.
          float* c0 = copies_.data() + sl.copy_off + p0;
          std::memcpy(gr, c0, len * sizeof(float));
          std::memset(c0, 0, len * sizeof(float));
          for (int k = 1; k < sl.copies; ++k) {
            float* ck = c0 + static_cast<size_t>(k) * cnt;
            for (size_t p = 0; p < len; ++p) gr[p] += ck[p];
            std::memset(ck, 0, len * sizeof(float));
          }
          if (update)
            adam_update(params_.data() + off + p0, gr, m_.data() + off + p0, v_.data() + off + p0, len, lr,
                        adam_.beta1, adam_.beta2, adam_.eps, c1, c2, true);
          return;
        }
        const BackTask& bt = plan.tasks[task - n_dec];
        const LevelTask& lt = level_tasks_[static_cast<size_t>(bt.level_task)];
        const Grid& g = grids_[static_cast<size_t>(lt.grid)];
        const size_t off = grid_off_[static_cast<size_t>(lt.grid)] + g.level(lt.level).offset;
        const size_t cnt = g.level_params(lt.level);
        if (bt.copy >= 0) {  // the copy is zero: the sum of the last step cleared it
          struct Done {  // counted even if the chunk fails, so that no sum task waits forever
            std::atomic<int>& left;
            ~Done() { left.fetch_sub(1, std::memory_order_acq_rel); }
          } done{remaining_[static_cast<size_t>(bt.split)]};
          backward_range(lt, copies_.data() + bt.off, bt.s0, bt.s1);
          return;
        }
        // Updating the table at once is possible because the backward pass is given only
        // coordinates and output gradients, not table values, and each level has its own part of
        // grads_.
        float* gr = grads_.data() + off;
        std::memset(gr, 0, cnt * sizeof(float));
        backward_range(lt, gr, 0, n);
        if (update)
          adam_update(params_.data() + off, gr, m_.data() + off, v_.data() + off, cnt, lr, adam_.beta1, adam_.beta2,
                      adam_.eps, c1, c2, true);
      },
      threads);

  copies_dirty_ = false;
  // Advanced only once the whole run has succeeded, so a step that throws does not count towards
  // the bias correction.
  if (update) step_ = t;

  double loss = 0.0;
  // Summed in group order, for the same rounding on any thread count.
  for (size_t g = 0; g < n_groups; ++g) loss += group_loss_[g];
  return loss / (static_cast<double>(n) * cfg_.output_dim());
}

double Engine::train_batch(const float* coords, const float* targets, size_t n, float lr) {
  return step_impl(coords, targets, n, true, lr);
}

// Leaves the gradients in grads_, laid out like params_, until the next step or optimizer reset
// overwrites them.
double Engine::compute_gradients(const float* coords, const float* targets, size_t n) {
  return step_impl(coords, targets, n, false, 0.0f);
}

// Writes output_dim values per sample to out. It shares the batch matrices and worker buffers with
// training, so it must not run at the same time as a step on the same engine, and it destroys the
// feature gradients a step left in X_.
void Engine::forward(const float* coords, size_t n, float* out) {
  if (n == 0) return;
  // The unfused path needs matrices for one chunk at most, however large n is. The fused path
  // works in worker buffers alone and does not use ld.
  if (!fused_) ensure_capacity(std::min(n, kForwardChunk));
  const size_t ld = ld_;
  const size_t F = static_cast<size_t>(cfg_.output_dim());
  const size_t in_dim = static_cast<size_t>(mlp_.dims[0]);
  const size_t lat = static_cast<size_t>(latent_rows_);
  const float* dparams = params_.data() + dec_off_;
  for (size_t c0 = 0; c0 < n; c0 += kForwardChunk) {
    const size_t cn = std::min(kForwardChunk, n - c0);
    const float* cc = coords + 3 * c0;
    const int threads = step_threads(cn / 3 + 1);  // a forward pass is about a third of a step
    if (!fused_) encode(cc, cn, ld, threads);
    const size_t n_tiles = ceil_div(cn, static_cast<size_t>(kTile));
    const size_t n_tasks = ceil_div(n_tiles, static_cast<size_t>(kForwardTilesPerTask));
    float* o = out + c0 * static_cast<size_t>(cfg_.output_dim());
    pool_.run(
        n_tasks,
        [&](size_t task, int w) {
          const size_t t0 = task * kForwardTilesPerTask;
          const size_t t1 = std::min(n_tiles, (task + 1) * kForwardTilesPerTask);
          std::vector<float>& scratch = tile_scratch_[static_cast<size_t>(w)];
          if (scratch.size() < mlp_.tile_scratch_floats()) scratch.assign(mlp_.tile_scratch_floats(), 0.0f);
          if (fused_) {  // sub-chunks in per-worker buffers
            float* lc = local_buffers(w);
            float* lx = lc + 3 * kSub;
            float* la = lx + in_dim * kSub;
            float* lb = la + lat * kSub;
            const size_t e1 = std::min(cn, t1 * kTile);
            // This c0 counts from the start of the current chunk and hides the outer one; cc and o
            // have already been advanced by the outer offset.
            for (size_t c0 = t0 * kTile; c0 < e1; c0 += kSub) {
              const size_t m = std::min(kSub, e1 - c0);
              for (size_t i = 0; i < m; ++i)
                for (size_t a = 0; a < 3; ++a) lc[a * kSub + i] = cc[3 * (c0 + i) + a];
              encode_into(CoordView{lc, 1, kSub}, 0, m, lx, la, lb, kSub);
              for (size_t s0 = 0; s0 < m; s0 += kTile) {
                const int ns = static_cast<int>(std::min(static_cast<size_t>(kTile), m - s0));
                kern_->forward_tile(mlp_, dparams, lx, kSub, s0, ns, o + c0 * F, scratch.data());
              }
            }
            return;
          }
          for (size_t t = t0; t < t1; ++t) {
            const size_t s0 = t * kTile;
            const int ns = static_cast<int>(std::min(static_cast<size_t>(kTile), cn - s0));
            kern_->forward_tile(mlp_, dparams, X_.data(), ld, s0, ns, o, scratch.data());
          }
        },
        threads);
  }
}

// Keeps its own copy of the samples. The cumulative weights belong to the old samples, so they are
// dropped, and draws are uniform until refresh_pool_cdf runs again.
void Engine::upload_pool(const float* coords, const float* targets, size_t n) {
  if (n == 0) throw std::invalid_argument("coords must hold at least one sample");
  const size_t F = static_cast<size_t>(cfg_.output_dim());
  pool_coords_.assign(coords, coords + 3 * n);
  pool_targets_.assign(targets, targets + F * n);
  pool_n_ = n;
  pool_cdf_.clear();
  pool_cdf_.shrink_to_fit();
  cdf_ready_ = false;
}

// The negated comparison also rejects NaN. The new exponent takes effect at the next
// refresh_pool_cdf, not on weights already computed.
void Engine::set_pool_alpha(double alpha) {
  if (!(alpha >= 0.0) || !std::isfinite(alpha))
    throw std::invalid_argument("alpha must be a finite number of at least 0");
  alpha_ = alpha;
}

// Weights each pool sample by its current mean squared error to the power alpha_ and stores
// running totals. Errors 4, 1 and 0 with alpha 0.5 give weights near 2, 1 and 0 and totals near 2,
// 3 and 3. With alpha 0 all samples weigh the same. Loss weights play no part, and the totals do
// not follow later training until this is called again.
void Engine::refresh_pool_cdf() {
  if (pool_n_ == 0) throw std::runtime_error("no training pool has been uploaded");
  const size_t F = static_cast<size_t>(cfg_.output_dim());
  std::vector<float> pred(std::min(pool_n_, kForwardChunk) * F);
  std::vector<double> cdf(pool_n_);
  const float a = static_cast<float>(alpha_);
  double total = 0.0;
  bool finite = true;
  for (size_t c0 = 0; c0 < pool_n_; c0 += kForwardChunk) {
    const size_t cn = std::min(kForwardChunk, pool_n_ - c0);
    forward(pool_coords_.data() + 3 * c0, cn, pred.data());
    for (size_t i = 0; i < cn; ++i) {
      const float* y = pred.data() + i * F;
      const float* t = pool_targets_.data() + (c0 + i) * F;
      float se = 0.0f;
      for (size_t o = 0; o < F; ++o) {
        const float d = y[o] - t[o];
        se += d * d;
      }
      const float mse = se / static_cast<float>(F);
      // The small addition keeps samples with no error drawable and the total above zero.
      const float w = std::pow(mse > 0.0f ? mse : 0.0f, a) + 1e-8f;
      if (!std::isfinite(w)) finite = false;
      // Summed in double precision: a float total over a large pool would stop growing when small
      // weights are added.
      total += static_cast<double>(w);
      cdf[c0 + i] = total;
    }
  }
  if (!finite || !(total > 0.0) || !std::isfinite(total)) {
    // No usable distribution: keep drawing uniformly.
    pool_cdf_.clear();
    cdf_ready_ = false;
    return;
  }
  pool_cdf_.swap(cdf);
  cdf_ready_ = true;
}

// Turns n numbers, expected from 0 up to but not including 1, into pool indices, independently, so
// an index may occur more than once. Asking for importance without usable weights falls back to
// uniform draws.
void Engine::pool_draw(const double* u, size_t n, bool importance, uint64_t* out) const {
  if (pool_n_ == 0) throw std::runtime_error("no training pool has been uploaded");
  if (importance && cdf_ready_) {
    const double total = pool_cdf_.back();
    for (size_t i = 0; i < n; ++i) {
      const double target = u[i] * total;
      // Finds the first total above the target. With totals 2, 3, 6, u = 0.4 gives 2.4 and index
      // 1, while u = 0.5 gives exactly 3 and index 2. The clamp below catches a target that
      // reaches the last total.
      size_t k = static_cast<size_t>(std::upper_bound(pool_cdf_.begin(), pool_cdf_.end(), target) - pool_cdf_.begin());
      out[i] = k < pool_n_ ? k : pool_n_ - 1;
    }
    return;
  }
  for (size_t i = 0; i < n; ++i) {
    uint64_t k = static_cast<uint64_t>(u[i] * static_cast<double>(pool_n_));
    out[i] = k < pool_n_ ? k : pool_n_ - 1;
  }
}

// Gathers the chosen samples into a contiguous batch and trains on it. A repeated index is legal
// and counts once per occurrence. All indices are checked before the parallel copy, so a bad one
// throws with the model unchanged.
double Engine::train_pool_indices(const uint64_t* idx, size_t n, float lr) {
  if (pool_n_ == 0) throw std::runtime_error("no training pool has been uploaded");
  if (n == 0) throw std::invalid_argument("a training batch needs at least one sample");
  for (size_t i = 0; i < n; ++i)
    if (idx[i] >= pool_n_)
      throw std::out_of_range("pool index " + std::to_string(idx[i]) + " is out of range for a pool of " +
                              std::to_string(pool_n_) + " samples");
  const size_t F = static_cast<size_t>(cfg_.output_dim());
  // These buffers only grow, so they may be longer than the batch; n is passed on and their size
  // is not used.
  if (batch_coords_.size() < 3 * n) batch_coords_.resize(3 * n);
  if (batch_targets_.size() < F * n) batch_targets_.resize(F * n);
  const size_t chunk = 8192;
  pool_.run(
      ceil_div(n, chunk),
      [&](size_t c, int) {
        const size_t s1 = std::min(n, (c + 1) * chunk);
        for (size_t s = c * chunk; s < s1; ++s) {
          const size_t r = static_cast<size_t>(idx[s]);
          std::memcpy(&batch_coords_[3 * s], &pool_coords_[3 * r], 3 * sizeof(float));
          std::memcpy(&batch_targets_[F * s], &pool_targets_[F * r], F * sizeof(float));
        }
      },
      step_threads(n));
  return step_impl(batch_coords_.data(), batch_targets_.data(), n, true, lr);
}

// Walks the pool in steps of stride and wraps at its end: start 7, stride 3 and a pool of 10 give
// 7, 0, 3, 6. pool_n must not be zero. Since cur and step are both below pool_n, one subtraction
// is enough to wrap.
void Engine::range_indices(uint64_t start, uint64_t stride, uint64_t count, uint64_t pool_n, uint64_t* out) {
  const uint64_t step = stride % pool_n;
  uint64_t cur = start % pool_n;
  for (uint64_t k = 0; k < count; ++k) {
    out[k] = cur;
    cur += step;  // both terms below pool_n <= 2^63, so no wrap
    if (cur >= pool_n) cur -= pool_n;
  }
}

// start must lie in the pool, but stride may exceed it and is reduced by range_indices. A count
// larger than the pool wraps around and trains on some samples more than once in the same batch.
double Engine::train_pool_range(uint64_t start, uint64_t stride, uint64_t count, float lr) {
  if (pool_n_ == 0) throw std::runtime_error("no training pool has been uploaded");
  if (start >= pool_n_) throw std::invalid_argument("start must be in [0, pool size " + std::to_string(pool_n_) + ")");
  if (stride < 1) throw std::invalid_argument("stride must be at least 1");
  if (count < 1) throw std::invalid_argument("count must be at least 1");
  std::vector<uint64_t> idx(static_cast<size_t>(count));
  range_indices(start, stride, count, pool_n_, idx.data());
  return train_pool_indices(idx.data(), idx.size(), lr);
}

}  // namespace dz_trainer
