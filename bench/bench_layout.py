"""Preparation of a large in-memory cube: time and peak memory growth.

    PYTHONPATH=src /usr/bin/python3 bench/bench_layout.py [T H W]

Each case runs in its own process, so the peak RSS growth printed is that of
the preparation alone (the cube and its mask are allocated before it starts).
"""
import contextlib
import os
import resource
import subprocess
import sys
import time

import numpy as np


def rss_peak_mb():
    return resource.getrusage(resource.RUSAGE_SELF).ru_maxrss / 1024


def run(T, H, W, use_log, block):
    import dazuze.encoder.compressor as comp

    rng = np.random.default_rng(0)
    vol = np.empty((T, H, W, 1), np.float32)
    for t in range(T):
        vol[t, :, :, 0] = rng.random((H, W), dtype=np.float32) * 100
    mask = np.zeros((T, H, W), bool)
    mask[:, :10, :] = True
    with contextlib.redirect_stdout(open(os.devnull, "w")):
        c = comp.ZOLVCompressor(train_mode="native_cpu")
        c.volume, c.nodata_mask_vol = vol, mask
        c.meta_info.update(t_norms=np.linspace(0, 1, T), height=H, width=W, n_bands=1)
        base = rss_peak_mb()
        t0 = time.perf_counter()
        c.prepare_training_data_optimized(use_log=use_log, block_size=block)
        dt = time.perf_counter() - t0
    extra = rss_peak_mb() - base
    return (f"prepare {T}x{H}x{W}x1 use_log={use_log} block={block}: {dt:.2f} s, "
            f"{T * H * W / dt / 1e6:.0f} Mpx/s, peak RSS growth {extra:.0f} MB "
            f"(cube {vol.nbytes / 2**20:.0f} MB, mask {mask.nbytes / 2**20:.0f} MB)")


if __name__ == "__main__":
    if len(sys.argv) > 1 and sys.argv[1] == "--case":
        T, H, W, use_log, bh, bw = (int(a) for a in sys.argv[2:8])
        print(run(T, H, W, bool(use_log), (bh, bw)), flush=True)
        sys.exit(0)
    T, H, W = (int(a) for a in sys.argv[1:4]) if len(sys.argv) > 3 else (365, 1000, 1000)
    print(f"cores: {os.cpu_count()}")
    for use_log, (bh, bw), t in [(0, (1, 1), T), (1, (1, 1), T), (0, (2, 2), max(1, T // 4))]:
        subprocess.run([sys.executable, __file__, "--case", str(t), str(H), str(W), str(use_log), str(bh), str(bw)],
                       check=True)
