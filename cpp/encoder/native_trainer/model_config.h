// Settings of the neural field, already validated (see engine.h for the model).
#pragma once

#include <cstdint>
#include <string>

namespace dz_trainer {

enum class TemporalMode { Hash3D, Latent, Disabled };

struct GridSettings {
  int64_t hash_size = 0;       // table entries per level
  double base_resolution = 0;  // cells along an axis at level 0
  int n_levels = 0;
  double per_level_scale = 0;  // resolution factor from one level to the next
  int features_per_level = 0;
};

struct ModelConfig {
  int n_bands = 1;
  int block_h = 1;
  int block_w = 1;
  GridSettings xy;
  GridSettings t;
  double spatial_scale = 1.0;
  int decoder_hidden = 64;
  int n_hidden_layers = 2;
  TemporalMode mode = TemporalMode::Hash3D;
  std::string temporal_mode_name = "hash3d";  // as given in the settings
  bool disable_temporal = false;              // effective: true for TemporalMode::Disabled

  int output_dim() const { return n_bands * block_h * block_w; }

  // Throws std::invalid_argument naming the offending setting.
  void validate() const;
};

}  // namespace dz_trainer
