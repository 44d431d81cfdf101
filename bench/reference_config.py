"""The reference engine configuration R, shared by the benchmarks and the tests (tests/python/testkit.py
reads it from here and derives the tests' small models from it)."""

R = {
    "type": "ZOLVNetwork", "train_mode": "native_wgpu", "n_bands": 1,
    "xy_hash_size": 262144, "xy_base_resolution": 16, "xy_n_levels": 16, "xy_per_level_scale": 1.5,
    "xy_features_per_level": 2,
    "t_hash_size": 262144, "t_base_resolution": 8, "t_n_levels": 8, "t_per_level_scale": 1.5,
    "t_features_per_level": 2,
    "spatial_scale": 1, "decoder_hidden": 64, "n_hidden_layers": 2, "spatial_dims": 2,
    "enable_deformation": False, "ref_t_for_deformation": -1.0, "disable_temporal": False,
    "block_size": [1, 1], "temporal_mode": "hash3d",
}

# R as the keywords of build_zolv_model (the compressor adds the rest of the record).
R_MODEL = {k: R[k] for k in ("xy_hash_size", "xy_base_resolution", "xy_n_levels", "xy_per_level_scale",
                             "xy_features_per_level", "t_hash_size", "t_base_resolution", "t_n_levels",
                             "t_per_level_scale", "t_features_per_level", "spatial_scale", "decoder_hidden",
                             "n_hidden_layers")}
