"""State and services for the resident-pool and streaming training tests.

Plain NumPy stand-ins for the neighbouring services that the training drivers look up
at call time, and a compressor in the state the streaming preparation leaves. The
engine, source and bar are the shared ones of testkit.
"""
import math
import threading

import numpy as np

import dazuze.encoder.compressor as comp
from testkit import FIT_DEFAULTS, reference_draw, reference_sampler, reference_transform


# ---- neighbouring services -------------------------------------------------------

def format_mb(byte_count):
    return f"{int(byte_count) / 1048576:.0f} MB"


def floor_multiple(value, multiple):
    value, multiple = int(value), int(multiple)
    if value <= 0:
        return 1
    if multiple <= 1:
        return value
    return max((value // multiple) * multiple, min(value, multiple))


def training_batch_size(model, requested_batch_size):
    return int(requested_batch_size), None


def workload_batch_size(batch_size, sample_count, epochs, min_steps=2005):
    return int(batch_size), None


def importance_sampler(self, values, valid_positions, spatial_coords, time_values, spatial_size, batch_size,
                       alpha):
    return reference_sampler(values, valid_positions, spatial_coords, time_values, spatial_size, batch_size, alpha,
                             self.model.forward)


def patch_services(monkeypatch):
    monkeypatch.setattr(comp, "_format_mb", format_mb)
    monkeypatch.setattr(comp, "_floor_multiple", floor_multiple)
    monkeypatch.setattr(comp, "_native_training_batch_size", training_batch_size)
    monkeypatch.setattr(comp, "_native_workload_batch_size", workload_batch_size)
    monkeypatch.setattr(comp, "_sample_hierarchical_cdf", reference_draw)
    monkeypatch.setattr(comp.ZOLVCompressor, "_transform_native_streaming_pool", reference_transform)
    monkeypatch.setattr(comp.ZOLVCompressor, "_native_importance_sampler", importance_sampler)


def make_streaming_compressor(source, engine, block_size=(1, 1), t_norms=None):
    """A compressor in the state the streaming preparation and the model build leave."""
    c = comp.ZOLVCompressor(train_mode="native_cpu")
    bh, bw = block_size
    T, H, W, C = source.n_timesteps, source.height, source.width, source.n_bands
    h, w = math.ceil(H / bh), math.ceil(W / bw)
    c.streaming_source = source
    c.model = engine
    c.config = {"block_size": [bh, bw]}
    c.meta_info.update({"height": h, "width": w, "block_size": [bh, bw], "original_shape": [T, H, W, C]})
    if t_norms is None:
        t_norms = np.linspace(0.0, 1.0, T)
    c.time_lut = np.asarray(t_norms, dtype=np.float32)
    gy, gx = np.meshgrid(np.arange(h), np.arange(w), indexing="ij")
    c.xyz_cache = np.stack([(gx.ravel() + 0.5) / w, (gy.ravel() + 0.5) / h], axis=1).astype(np.float32)
    return c


def stream_settings(**overrides):
    """The driver settings of these tests: the fit's defaults for a short run without early stopping."""
    s = dict(FIT_DEFAULTS, epochs=10, batch_size=64, early_stop=False)
    s.update(overrides)
    return s


def producer_threads():
    return [t for t in threading.enumerate()
            if t.name in ("zolv-native-stream-io", "zolv-native-stream-batches") and t.is_alive()]
