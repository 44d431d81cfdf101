"""Reading part of a container, and writing one without holding its chunks.

1. Bytes read and time of ``reconstruct(path, window=...)`` for a small window (inside one
   chunk) of a multi-chunk container, against the whole file: the whole reconstruct, and
   what a reader that reads every chunk member up front must read (``dict(members)``, the
   old reader's behaviour) before it decodes the same window. The container is a grid of
   real chunks: the bcsd_1999 GeoTIFF frames (12 x 33 x 81 x 2) under a model whose hash
   tables hold random weights (so the chunks do not compress away), int16 weights, the one
   chunk repeated on a --rows x --cols grid. Bytes are counted by wrapping the file the
   reader opens (every read call of the archive, read-ahead included); times are the best
   of --repeat runs.
2. Peak RSS of writing a container of --blobs chunk blobs of --blob-mb MiB each, taken from
   files: ``ContainerWriter.add(name, path)`` against reading every blob into memory and
   calling ``write_container`` (what a driver holding them all does). Each runs in a fresh
   process; the figures are that process's peak RSS (VmHWM, which unlike ru_maxrss does not
   carry the parent's peak across exec) and its RSS after imports.

Run: PYTHONPATH=src /usr/bin/python3 bench/bench_lazy_read.py [--rows R] [--cols C] [--repeat N]
     [--blobs N] [--blob-mb M]
"""
import argparse
import contextlib
import dataclasses
import io
import os
import pathlib
import subprocess
import sys
import tempfile
import time

import numpy as np

ROOT = pathlib.Path(__file__).resolve().parents[1]
sys.path.insert(0, str(ROOT / "bench"))

from reference_config import R_MODEL  # noqa: E402

import dazuze.encoder.compressor as comp  # noqa: E402
from dazuze.decode import reconstruct  # noqa: E402
from dazuze.format import container  # noqa: E402
from dazuze.format.chunk_io import encode_chunk_filename  # noqa: E402
from dazuze.format.container import read_container, write_container  # noqa: E402
from dazuze.format.manifest import AxisChunking, ChunkEntry, Manifest  # noqa: E402

DATA = ROOT.parent / "shared" / "data"
MODEL = dict(R_MODEL, xy_hash_size=2 ** 16, xy_base_resolution=8, xy_n_levels=8, t_hash_size=2 ** 10,
             t_base_resolution=2, t_n_levels=2, spatial_scale=1.0, decoder_hidden=16, n_hidden_layers=1)


def quiet(fn, *args, **kwargs):
    with contextlib.redirect_stdout(io.StringIO()), contextlib.redirect_stderr(io.StringIO()):
        return fn(*args, **kwargs)


def grid_container(folder, rows, cols):
    obj = quiet(comp.ZOLVCompressor, train_mode="native_cpu", global_start_date="1999-01-01",
                global_end_date="1999-12-31")
    quiet(obj.load_dataset_folder, str(DATA / "bcsd_1999_tif"), expected_bands=2, scale_factor=1.0)
    quiet(obj.prepare_training_data_optimized, block_size=(1, 1))
    quiet(obj.build_zolv_model, block_size=(1, 1), **MODEL)
    weights, _ = obj.model.export_weight_components()
    rng = np.random.default_rng(3)
    obj.model.load_weight_components([(rng.standard_normal(np.shape(a)) * 0.1).astype(np.float32) for a in weights])
    one = os.path.join(folder, "one.zolv")
    quiet(obj.save_zolv, one, quantization_bit=16, mask_mode="dynamic", save_residuals=False)
    with read_container(one) as c:
        blob, single = c.chunk_bytes(), c.meta
    T, H, W, C = single.shape
    meta = dataclasses.replace(single, shape=[T, rows * H, cols * W, C])
    entries = [ChunkEntry(id=[0, i, j], bounds={"time": [0, T], "y": [i * H, (i + 1) * H], "x": [j * W, (j + 1) * W]},
                          file=encode_chunk_filename([0, i, j], ["time", "y", "x"]), size_bytes=len(blob))
               for i in range(rows) for j in range(cols)]
    grid = {"time": AxisChunking(1, True, T), "y": AxisChunking(rows, True, H), "x": AxisChunking(cols, True, W)}
    path = os.path.join(folder, "grid.zolv")
    write_container(path, meta, Manifest(grid, entries), [(e.file, blob) for e in entries])
    return path, (T, H, W), len(blob)


class _Counting(io.FileIO):
    log = [0]

    def readinto(self, b):
        n = super().readinto(b)
        self.log[0] += n or 0
        return n

    def readall(self):
        data = super().readall()
        self.log[0] += len(data)
        return data


def counted(fn, repeat):
    """(result, bytes read by one run, best time of ``repeat`` runs)."""
    real = container._open_file
    container._open_file = lambda p: io.BufferedReader(_Counting(p, "rb"))
    try:
        best, nbytes, out = float("inf"), None, None
        for _ in range(repeat):
            _Counting.log[0] = 0
            t0 = time.perf_counter()
            out = fn()
            best = min(best, time.perf_counter() - t0)
            nbytes = _Counting.log[0]
    finally:
        container._open_file = real
    return out, nbytes, best


def eager_window(path, window):
    """The old reader's cost: every chunk member read up front, then the window decoded."""
    with read_container(path) as c:
        held = dict(c.members)
    out = reconstruct(path, window=window)
    del held
    return out


WRITER = r"""
import os, sys
from dazuze.format.container import ContainerWriter, write_container
from dazuze.format.manifest import AxisChunking, ChunkEntry, Manifest
from dazuze.format.meta import Meta

def status_mb(key):
    with open("/proc/self/status") as f:
        for line in f:
            if line.startswith(key + ":"):
                return int(line.split()[1]) / 1024

mode, folder, n = sys.argv[1], sys.argv[2], int(sys.argv[3])
files = [os.path.join(folder, f"{k}.blob") for k in range(n)]
entries = [ChunkEntry(id=[0, 0, k], bounds={"time": [0, 1], "y": [0, 1], "x": [k, k + 1]},
                      file=f"chunks/time0_y0_x{k}.zolvc", size_bytes=os.path.getsize(f)) for k, f in enumerate(files)]
meta = Meta(shape=[1, 1, n, 1], axes=["time", "y", "x", "band"], dtype="float32")
man = Manifest({"time": AxisChunking(1, True, 1), "y": AxisChunking(1, True, 1), "x": AxisChunking(n, True, 1)},
               entries)
base = status_mb("VmRSS")
out = os.path.join(folder, mode + ".zolv")
if mode == "streamed":
    with ContainerWriter(out, meta, man) as w:
        for e, f in zip(entries, files):
            w.add(e.file, f)
else:
    members = []
    for e, f in zip(entries, files):
        with open(f, "rb") as fh:
            members.append((e.file, fh.read()))
    write_container(out, meta, man, members)
print(base, status_mb("VmHWM"), os.path.getsize(out))
"""


def writer_rss(folder, n, blob_mb):
    rng = np.random.default_rng(1)
    for k in range(n):
        with open(os.path.join(folder, f"{k}.blob"), "wb") as fh:
            fh.write(rng.bytes(blob_mb << 20))
    env = dict(os.environ, PYTHONPATH=str(ROOT / "src"))
    rows = {}
    for mode in ("held", "streamed"):
        out = subprocess.run([sys.executable, "-c", WRITER, mode, folder, str(n)], env=env, check=True,
                             capture_output=True, text=True).stdout.split()
        rows[mode] = (float(out[0]), float(out[1]), int(out[2]))
    same = open(os.path.join(folder, "held.zolv"), "rb").read() == open(os.path.join(folder, "streamed.zolv"),
                                                                          "rb").read()
    return rows, same


def main():
    ap = argparse.ArgumentParser()
    ap.add_argument("--rows", type=int, default=4)
    ap.add_argument("--cols", type=int, default=8)
    ap.add_argument("--repeat", type=int, default=3)
    ap.add_argument("--blobs", type=int, default=32)
    ap.add_argument("--blob-mb", type=int, default=8)
    a = ap.parse_args()
    with tempfile.TemporaryDirectory() as folder:
        path, (T, H, W), blob_bytes = grid_container(folder, a.rows, a.cols)
        size = os.path.getsize(path)
        window = (2, 6, 10, 30, 20, 60)  # inside chunk (0, 0)
        print(f"container: {a.rows} x {a.cols} chunks of {T} x {H} x {W} x 2, {blob_bytes:,} bytes each, "
              f"file {size:,} bytes")
        print(f"{'read':<44} {'bytes read':>14} {'of file':>8} {'time s':>8}")
        part, n_win, t_win = counted(lambda: reconstruct(path, window=window), a.repeat)
        old, n_old, t_old = counted(lambda: eager_window(path, window), a.repeat)
        whole, n_all, t_all = counted(lambda: reconstruct(path), a.repeat)
        for label, n, t in ((f"window {window}, lazy members", n_win, t_win),
                            ("same window, every member read first", n_old, t_old),
                            ("whole cube", n_all, t_all)):
            print(f"{label:<44} {n:>14,} {n / size:>8.1%} {t:>8.3f}")
        w = window
        same = np.array_equal(part.view(np.uint32), whole[w[0]:w[1], w[2]:w[3], w[4]:w[5]].view(np.uint32)) and \
            np.array_equal(part.view(np.uint32), old.view(np.uint32))
        print(f"window equals the slice of the whole rebuild, bit for bit: {same}")
        del part, old, whole

    with tempfile.TemporaryDirectory() as folder:
        rows, same = writer_rss(folder, a.blobs, a.blob_mb)
        print(f"\nwriting {a.blobs} chunk blobs of {a.blob_mb} MiB from files "
              f"({a.blobs * a.blob_mb} MiB), one fresh process each:")
        print(f"{'writer':<40} {'RSS after imports MiB':>22} {'peak RSS MiB':>13} {'file bytes':>14}")
        for mode, label in (("held", "every blob read, write_container"), ("streamed", "ContainerWriter.add(path)")):
            base, peak, nbytes = rows[mode]
            print(f"{label:<40} {base:>22.1f} {peak:>13.1f} {nbytes:>14,}")
        print(f"same file bytes: {same}")


if __name__ == "__main__":
    main()
