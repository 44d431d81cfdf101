/*
 * Checks the numbers of a ModelConfig against fixed ranges before a model is built from them.
 * validate() runs through the settings in order and hands each grid to check_grid with its key
 * prefix. The first setting out of range ends the check with an exception that names it, so a
 * normal return means that each test has passed.
 */
#include "encoder/native_trainer/model_config.h"

#include <cmath>
#include <stdexcept>

namespace dz_trainer {

namespace {

[[noreturn]] void bad(const std::string& key, const std::string& what) {
  throw std::invalid_argument(key + " " + what);
}

// p is the key prefix, so the message names the full setting, such as xy_hash_size.
void check_grid(const GridSettings& g, const std::string& p) {
  if (g.hash_size < 1) bad(p + "hash_size", "must be positive (got " + std::to_string(g.hash_size) + ")");
  if (g.hash_size > (int64_t(1) << 31))
    bad(p + "hash_size", "must be at most 2147483648 (got " + std::to_string(g.hash_size) + ")");
  // The negated comparison also refuses NaN, for which x > 0 is false.
  if (!(g.base_resolution > 0) || !std::isfinite(g.base_resolution))
    bad(p + "base_resolution", "must be a positive number");
  // A value such as 0.5 is positive but rounds down to zero cells, so it is refused here.
  if (std::floor(g.base_resolution) < 1) bad(p + "base_resolution", "must be at least 1");
  if (g.n_levels < 1) bad(p + "n_levels", "must be positive (got " + std::to_string(g.n_levels) + ")");
  if (g.n_levels > 64) bad(p + "n_levels", "must be at most 64 (got " + std::to_string(g.n_levels) + ")");
  if (!(g.per_level_scale > 0) || !std::isfinite(g.per_level_scale))
    bad(p + "per_level_scale", "must be a positive number");
  if (g.features_per_level < 1)
    bad(p + "features_per_level", "must be positive (got " + std::to_string(g.features_per_level) + ")");
  if (g.features_per_level > 64)
    bad(p + "features_per_level", "must be at most 64 (got " + std::to_string(g.features_per_level) + ")");
}

}  // namespace

void ModelConfig::validate() const {
  if (n_bands < 1) bad("n_bands", "must be positive (got " + std::to_string(n_bands) + ")");
  if (block_h < 1 || block_w < 1) bad("block_size", "entries must be at least 1");
  check_grid(xy, "xy_");
  // With the temporal branch disabled, t may still hold its zero defaults, which check_grid would
  // refuse.
  if (mode != TemporalMode::Disabled) {
    check_grid(t, "t_");
    if (!(spatial_scale > 0) || !std::isfinite(spatial_scale)) bad("spatial_scale", "must be a positive number");
  }
  if (decoder_hidden < 1) bad("decoder_hidden", "must be positive (got " + std::to_string(decoder_hidden) + ")");
  if (decoder_hidden > 4096) bad("decoder_hidden", "must be at most 4096");
  if (n_hidden_layers < 0) bad("n_hidden_layers", "must not be negative (got " + std::to_string(n_hidden_layers) + ")");
  // 32 hidden layers make 33 weight layers, which is kMaxWeightLayers, the array size in
  // MlpLayout.
  if (n_hidden_layers > 32) bad("n_hidden_layers", "must be at most 32");
  // Each factor is at least 1, so a running product past the bound stays past it.
  if (static_cast<int64_t>(n_bands) * block_h > 65536 || static_cast<int64_t>(n_bands) * block_h * block_w > 65536)
    bad("block_size", "gives more than 65536 outputs");
}

}  // namespace dz_trainer
