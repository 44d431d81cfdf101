"""One importance-sampler build plus one 192,512-sample draw over 10^7 positions.

Two runs: first with a stand-in engine whose forward pass returns zeros, so the
figure is the sampler's own cost (gathers, errors, prefix sums), then with the
real engine on the reference configuration, where the forward passes dominate.

    PYTHONPATH=src /usr/bin/python3 bench/bench_sampler.py
"""
import os
import time

import numpy as np

import dazuze.encoder.compressor as comp


class ZeroEngine:
    def __init__(self, outputs):
        self.outputs = outputs

    def forward(self, coords):
        return np.zeros((len(coords), self.outputs), np.float32)


def real_engine():
    from dazuze.encoder.native_trainer import NativeTrainer

    config = dict(type="ZOLVNetwork", train_mode="native_cpu", n_bands=1, xy_hash_size=2 ** 18,
                  xy_base_resolution=16, xy_n_levels=16, xy_per_level_scale=1.5, xy_features_per_level=2,
                  t_hash_size=2 ** 18, t_base_resolution=8, t_n_levels=8, t_per_level_scale=1.5,
                  t_features_per_level=2, spatial_scale=1.0, decoder_hidden=64, n_hidden_layers=2, spatial_dims=2,
                  enable_deformation=False, ref_t_for_deformation=-1.0, disable_temporal=False,
                  block_size=[1, 1], temporal_mode="hash3d")
    engine = NativeTrainer(config, device="cpu")
    engine.initialize_weights(seed=42)
    return engine


def main(n=10_000_000, cells=1_000_000, outputs=1, draw=192_512, engine=None, label="a zero engine"):
    frames = n // cells
    rng = np.random.default_rng(0)
    values = rng.random((n, outputs), dtype=np.float32)
    positions = np.arange(n, dtype=np.uint32)
    coords = rng.random((cells, 2), dtype=np.float32)
    times = np.linspace(0, 1, frames, dtype=np.float32)
    c = comp.ZOLVCompressor(train_mode="native_cpu")
    c.model = engine or ZeroEngine(outputs)
    t0 = time.perf_counter()
    rec = c._native_importance_sampler(values, positions, coords, times, cells, 192_512, 1.0)
    t1 = time.perf_counter()
    g = np.random.default_rng(1)
    idx = comp._sample_hierarchical_cdf(g, rec, draw, n)
    t2 = time.perf_counter()
    reps = 20
    for _ in range(reps):
        comp._sample_hierarchical_cdf(g, rec, draw, n)
    t3 = time.perf_counter()
    print(f"sampler build over {n:,} positions ({outputs} output): {t1 - t0:.3f} s "
          f"({-(-n // 65536)} forward calls of {label})")
    print(f"draw of {draw:,} samples: first {1e3 * (t2 - t1):.1f} ms, mean of {reps} more "
          f"{1e3 * (t3 - t2) / reps:.1f} ms; max index {idx.max()}")


if __name__ == "__main__":
    print(f"cores: {os.cpu_count()}")
    main()
    main(engine=real_engine(), label="the real engine, reference config")
