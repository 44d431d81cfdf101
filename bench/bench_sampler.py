"""One importance-sampler build plus one 192,512-sample draw over 10^7 positions.

The engine is a stand-in whose forward pass returns zeros, so the figure is the
sampler's own cost (gathers, errors, prefix sums) and the draw.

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


def main(n=10_000_000, cells=1_000_000, outputs=1, draw=192_512):
    frames = n // cells
    rng = np.random.default_rng(0)
    values = rng.random((n, outputs), dtype=np.float32)
    positions = np.arange(n, dtype=np.uint32)
    coords = rng.random((cells, 2), dtype=np.float32)
    times = np.linspace(0, 1, frames, dtype=np.float32)
    c = comp.ZOLVCompressor(train_mode="native_cpu")
    c.model = ZeroEngine(outputs)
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
    print(f"cores: {os.cpu_count()}")
    print(f"sampler build over {n:,} positions ({outputs} output): {t1 - t0:.3f} s "
          f"({-(-n // 65536)} forward calls of a zero engine)")
    print(f"draw of {draw:,} samples: first {1e3 * (t2 - t1):.1f} ms, mean of {reps} more "
          f"{1e3 * (t3 - t2) / reps:.1f} ms; max index {idx.max()}")


if __name__ == "__main__":
    main()
