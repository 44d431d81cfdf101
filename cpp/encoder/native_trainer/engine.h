// The CPU training engine behind NativeTrainer.
//
// Model
//   enc_spatial    2D multiresolution grid over (x, y) with the xy_* settings.
//   temporal part  "hash3d": enc_phenology, a 3D grid over (x, y, t) with the t_*
//                  settings, its x/y resolution divided by spatial_scale;
//                  "latent": enc_code (2D grid over x, y; t_* settings, x/y resolution
//                  divided by spatial_scale) times enc_time (1D grid over t, t_*
//                  settings), element-wise per level and feature;
//                  "disable_temporal" (or disable_temporal true): none.
//   decoder        MLP on the concatenated features (spatial first): n_hidden_layers
//                  layers of decoder_hidden units with ReLU, then a linear layer with
//                  output_dim = n_bands * block_h * block_w outputs. Parameters per layer:
//                  weights [out][in] row-major, then the bias [out].
//   Level l of a grid has floor(base_resolution * per_level_scale^l) cells per axis
//   (at least 1); see grid.h for indexing and interpolation.
// Loss: mean over samples and outputs of loss_weight[o] * (y - target)^2.
// Optimizer: Adam (beta1 0.9, beta2 0.99, epsilon 1e-15) with the learning rate of each
// step and one step counter for the bias correction. Decoder parameters are updated
// every step. Hash-table entries whose gradient in a step is exactly zero (no sample
// touched them) are left alone, moments included (sparse Adam, as is usual for hash
// encodings); all other entries get the plain Adam update.
// Parallel work is split so that every result is computed in a fixed order: the
// encoding of each sample, the decoder gradient through a fixed number of sample groups
// summed in group order, and the backward pass of each level through a fixed number of
// sample chunks (samples in batch order within a chunk), each with its own gradient
// copy of the level, summed in chunk order. The groups and chunks depend on the batch
// size and the model only. Results are therefore bit-identical for the same seed,
// settings and inputs, whatever the thread count; the portable and the AVX2 kernels
// give identical results too.
// A step runs in two parallel phases: (1) per sample group: encoding, latent
// product, decoder forward and backward, latent product backward (models whose tables
// are large encode level by level first, so that threads share the tables in the
// caches); (2) the grid backward per level and chunk, and the decoder's gradient sum
// and Adam update, then the sums of the split levels' copies with their Adam update, in
// parameter ranges.
// Unless the thread count was given (threads= or DAZUZE_NATIVE_THREADS), a step uses no
// more threads than its work keeps busy.
#pragma once

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "encoder/native_trainer/big_alloc.h"
#include "encoder/native_trainer/grid.h"
#include "encoder/native_trainer/mlp_kernels.h"
#include "encoder/native_trainer/model_config.h"
#include "encoder/native_trainer/thread_pool.h"

namespace dz_trainer {

struct Component {
  std::string name;  // "spatial", "phenology", "code", "time", "decoder"
  size_t offset = 0;
  size_t size = 0;
};

struct AdamSettings {
  float beta1 = 0.9f;
  float beta2 = 0.99f;
  float eps = 1e-15f;
};

class Engine {
 public:
  // fixed_threads: use all n_threads on every step (else fewer when a step is small).
  Engine(const ModelConfig& cfg, int n_threads, bool allow_simd = true, bool fixed_threads = true);

  const ModelConfig& config() const { return cfg_; }
  int output_dim() const { return cfg_.output_dim(); }
  int input_dim() const { return mlp_.dims[0]; }
  int n_threads() const { return pool_.size(); }
  // Threads a step of n samples runs on.
  int step_threads(size_t n) const;
  const char* kernel_name() const { return kern_->name; }
  size_t n_params() const { return params_.size(); }
  uint64_t step_count() const { return step_; }
  const std::vector<Component>& components() const { return components_; }
  const std::vector<Grid>& grids() const { return grids_; }
  const MlpLayout& mlp() const { return mlp_; }
  size_t decoder_offset() const { return dec_off_; }
  float* params() { return params_.data(); }
  const float* params() const { return params_.data(); }
  const float* grads() const { return grads_.data(); }
  const float* adam_m() const { return m_.data(); }
  const float* adam_v() const { return v_.data(); }
  const AdamSettings& adam() const { return adam_; }
  // Parameters of one grid (index into grids()).
  size_t grid_offset(size_t g) const { return grid_off_[g]; }

  // Scratch memory of a training step per sample, in bytes.
  size_t scratch_bytes_per_query() const;

  // Weights from uniform numbers in [0, 1), one per parameter: tables uniform in
  // [-1e-4, 1e-4], decoder weights uniform in +-sqrt(6 / (fan_in + fan_out)), biases 0.
  // Resets the optimizer state.
  void set_initial_weights(const double* u01);
  void reset_optimizer();

  void set_loss_weights(const float* w, size_t n);
  const std::vector<float>& loss_weights() const { return loss_w_; }

  // One Adam step on a batch (coords [n][3], targets [n][output_dim]); returns the loss.
  double train_batch(const float* coords, const float* targets, size_t n, float lr);
  // Loss and gradients (grads()) of a batch, without an update.
  double compute_gradients(const float* coords, const float* targets, size_t n);
  // out [n][output_dim].
  void forward(const float* coords, size_t n, float* out);

  // Resident pool (host memory).
  void upload_pool(const float* coords, const float* targets, size_t n);
  size_t pool_size() const { return pool_n_; }
  void set_pool_alpha(double alpha);
  double pool_alpha() const { return alpha_; }
  void refresh_pool_cdf();
  bool pool_cdf_ready() const { return cdf_ready_; }
  // Pool rows for uniform numbers u in [0, 1): uniform when the distribution was never
  // built (or importance is false), else by the importance distribution.
  void pool_draw(const double* u, size_t n, bool importance, uint64_t* out) const;
  double train_pool_indices(const uint64_t* idx, size_t n, float lr);
  // Rows (start + k * stride) mod pool size, k = 0 .. count - 1.
  static void range_indices(uint64_t start, uint64_t stride, uint64_t count, uint64_t pool_n, uint64_t* out);
  double train_pool_range(uint64_t start, uint64_t stride, uint64_t count, float lr);

 private:
  struct LevelTask {
    int grid;
    int level;
    int matrix;  // 0 = X, 1 = latent code rows, 2 = latent time rows
    int row0;
    int drow;  // first row of its feature gradient in D_
  };

  // One backward task: samples [s0, s1) of a level task, into its gradient copy
  // (copy < 0: straight into grads_, followed by the level's Adam update).
  struct BackTask {
    int level_task;
    int copy;
    int split;  // index into split (copy >= 0)
    size_t s0, s1;
    size_t off;  // first float of its gradient copy in copies_
  };
  struct SplitLevel {
    int level_task;
    int copies;
    size_t copy_off;  // first float of its copies in copies_
  };
  struct SumTask {
    int split;
    size_t p0, p1;  // floats of the level
  };
  struct BackPlan {
    size_t n = 0;
    std::vector<BackTask> tasks;
    std::vector<SplitLevel> split;
    std::vector<SumTask> sums;
    size_t copy_floats = 0;
  };
  void plan_backward(size_t n);
  // Encodes samples [s0, s1) of cv at every level into X, A, B (leading dimension ld),
  // with the latent product.
  void encode_into(const CoordView& cv, size_t s0, size_t s1, float* X, float* A, float* B, size_t ld) const;
  // Per-worker buffers of one sub-chunk of kSub samples: columns, X, A, B.
  float* local_buffers(int worker);
  // Adds the gradient of a level task for samples [s0, s1) into grad (the level's layout).
  void backward_range(const LevelTask& lt, float* grad, size_t s0, size_t s1) const;

  void ensure_capacity(size_t n);
  // Copies coords [n][3] into the column buffer (3 rows of ld) and encodes them into X.
  void encode(const float* coords, size_t n, size_t ld, int threads);
  CoordView columns(size_t ld) const { return CoordView{cols_.data(), 1, ld}; }
  double step_impl(const float* coords, const float* targets, size_t n, bool update, float lr);
  float* matrix(int which) { return which == 0 ? X_.data() : which == 1 ? A_.data() : B_.data(); }

  ModelConfig cfg_;
  std::vector<Grid> grids_;
  std::vector<size_t> grid_off_;
  std::vector<LevelTask> level_tasks_;
  int latent_rows_ = 0;  // rows of the latent product (0 unless "latent")
  int latent_row0_ = 0;  // first X row of the latent product
  MlpLayout mlp_;
  size_t dec_off_ = 0;
  std::vector<Component> components_;

  std::vector<float, BigAllocator<float>> params_;  // read at random by the grids
  std::vector<float> grads_, m_, v_;
  std::vector<float> loss_w_;
  AdamSettings adam_;
  uint64_t step_ = 0;

  ThreadPool pool_;
  bool fixed_threads_ = true;
  bool fused_ = false;         // tables small enough to encode per sample group
  double cost_per_sample_ = 0;  // estimated one-core nanoseconds of a training step per sample
  BackPlan plan_;
  std::vector<float> copies_;  // gradient copies of the split levels (all zero between steps)
  bool copies_dirty_ = false;
  std::unique_ptr<std::atomic<int>[]> remaining_;  // chunks of each split level still running
  const MlpKernels* kern_;

  size_t cap_ = 0;
  size_t ld_ = 0;  // row stride of the batch buffers: cap_ plus a little padding
  std::vector<float, BigAllocator<float>> X_, A_, B_, cols_;  // large, streamed by many rows
  // With fused_: features live in per-worker buffers of a sub-chunk only; D_ keeps their
  // gradients (the grid outputs' rows: spatial, then phenology or code, then time), in
  // blocks of whole tiles: [block][row][sample in the block].
  std::vector<float, BigAllocator<float>> D_;
  int d_rows_ = 0;
  std::vector<std::vector<float>> local_;
  std::vector<std::vector<float>> tile_scratch_, lanes_;
  std::vector<float> group_grads_;
  std::vector<double> group_loss_;

  std::vector<float> pool_coords_, pool_targets_;
  size_t pool_n_ = 0;
  double alpha_ = 1.0;
  std::vector<double> pool_cdf_;
  bool cdf_ready_ = false;
  std::vector<float> batch_coords_, batch_targets_;
};

}  // namespace dz_trainer
