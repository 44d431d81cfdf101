"""Shared fixtures of the packaging tests: a compressor whose trained state is set
directly (no training), the shared engine with weight components and helpers to
patch the replays."""
import contextlib
import io

import numpy as np

from dazuze.encoder.compressor import ZOLVCompressor
from testkit import FakeEngine


def weights_engine(params=None, names=None, config_params=None):
    """The shared engine offering these weight components (three small random ones by
    default) and, optionally, config_params."""
    if params is None:
        rng = np.random.default_rng(7)
        params = [
            (rng.standard_normal(300) * 0.01).astype(np.float32),
            (rng.standard_normal((40, 3)) * 0.2).astype(np.float32),
            (rng.standard_normal(130) * 0.5).astype(np.float32),
        ]
        names = ["spatial", "phenology", "decoder"]
    return FakeEngine(components=(params, names), config_params=config_params)


def make_config(block_size=(1, 1)):
    return {
        "type": "ZOLVNetwork",
        "n_input_dims": 3,
        "n_output_dims": 2,
        "disable_temporal": False,
        "temporal_mode": "hash3d",
        "block_size": list(block_size),
    }


def make_compressor(T=3, H=4, W=5, C=2, seed=0, engine=None, valid=None, block_size=(1, 1)):
    """A compressor as preparation and build leave it, without running either."""
    with contextlib.redirect_stdout(io.StringIO()):
        comp = ZOLVCompressor(train_mode="native_cpu")
    rng = np.random.default_rng(seed)
    comp.model = engine if engine is not None else weights_engine()
    comp.config = make_config(block_size)
    if valid is None:
        valid = rng.random((T, H, W)) > 0.3
    comp.meta_info.update(
        {
            "n_bands": C,
            "timestamps": [f"2020-{m + 1:02d}-01" for m in range(T)],
            "original_shape": [T, H, W, C],
            "height": H,
            "width": W,
            "data_range": [[0.0, 1.0 + b] for b in range(C)],
            "use_log": False,
            "norm_mode": 3,
            "scale_factor": 1.0,
        }
    )
    comp._native_pixel_mask = np.ascontiguousarray(valid.reshape(-1))
    comp.cpu_mask = np.ascontiguousarray(valid.reshape(-1))
    return comp


def metrics(source, n=10):
    return {"unit": "physical", "source": source, "n_valid": n,
            "bands": [{"rmse": 0.1, "mae": 0.05, "max": 0.3}]}


def patch_replays(monkeypatch, outliers=0, quality=None, residual_bytes=b"\x00\x00\x00\x00\x00",
                  residual_metrics=True):
    """Patch the sampled metrics and the residual section builder on the class.

    Returns a dict of call records."""
    calls = {"quality": [], "residual": []}

    def compute_quality_metrics(self, *args, **kwargs):
        calls["quality"].append((args, kwargs))
        return quality

    def _build_residual_bytes(self, T_, H_, W_, C_, *, residual_threshold, residual_dtype):
        calls["residual"].append((T_, H_, W_, C_, residual_threshold, residual_dtype))
        if residual_metrics:
            self._quality_metrics_base = metrics("model")
            self._quality_metrics_resid = metrics("residual")
        info = {
            "dtype": "int16", "value_mode": "perframe_int16", "band_scales": None,
            "threshold": float(np.asarray(residual_threshold).ravel()[0]), "scale": 1.0,
            "main_codec": "zstd", "outlier_layout": "chunked_v1", "outlier_count": outliers,
            "outlier_value_scale": 1.0, "outlier_vals_codec": "lzma",
        }
        return residual_bytes, info

    monkeypatch.setattr(ZOLVCompressor, "compute_quality_metrics", compute_quality_metrics)
    monkeypatch.setattr(ZOLVCompressor, "_build_residual_bytes", _build_residual_bytes)
    return calls
