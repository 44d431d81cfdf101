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

# R as the keywords of build_zolv_model (the compressor adds the rest of the record): the
# settings the binding requires, read from its table.
def _required_model_settings():
    import inspect

    from dazuze.encoder.compressor import MODEL_SETTINGS, ZOLVCompressor

    params = inspect.signature(ZOLVCompressor.build_zolv_model).parameters
    return [k for k in MODEL_SETTINGS if params[k].default is inspect.Parameter.empty]


R_MODEL = {k: R[k] for k in _required_model_settings()}
