"""Chunk members read on demand, and the container writer that adds them one at a time."""
import contextlib
import dataclasses
import io
import os
import zipfile

import numpy as np
import pytest

import dazuze.encoder.compressor as comp
from dazuze.decode import reconstruct, reconstruct_chunk
from dazuze.format import container
from dazuze.format.chunk_io import encode_chunk_filename
from dazuze.format.container import ContainerWriter, read_container, write_container
from dazuze.format.manifest import AxisChunking, ChunkEntry, Manifest
from testkit import ROUND_TRIP_MODEL

ROWS, COLS = 2, 3  # the chunk grid of the tiled file


def quiet(step, *args, **kwargs):
    with contextlib.redirect_stdout(io.StringIO()), contextlib.redirect_stderr(io.StringIO()):
        return step(*args, **kwargs)


@pytest.fixture(scope="module")
def tiled(shared_data, tmp_path_factory):
    """A 2 x 3 grid of real chunks (two different blobs, alternating) on a grid of the bcsd frames
    tiled: (path, meta, entries, blobs by member name)."""
    tmp = tmp_path_factory.mktemp("lazy")
    obj = quiet(comp.ZOLVCompressor, train_mode="native_cpu", global_start_date="1999-01-01",
                global_end_date="1999-12-31")
    quiet(obj.load_dataset_folder, str(shared_data / "bcsd_1999_tif"), expected_bands=2, scale_factor=1.0)
    quiet(obj.prepare_training_data_optimized, block_size=(1, 1))
    # hash tables of random weights: a chunk outweighs what reading the archive itself costs
    quiet(obj.build_zolv_model, block_size=(1, 1), **dict(ROUND_TRIP_MODEL, xy_hash_size=2 ** 14, xy_n_levels=8))
    weights, _ = obj.model.export_weight_components()
    rng = np.random.default_rng(5)
    obj.model.load_weight_components([(rng.standard_normal(np.shape(a)) * 0.1).astype(np.float32)
                                      for a in weights])
    blobs = []
    for q in (8, 16):
        fn = tmp / f"q{q}.zolv"
        quiet(obj.save_zolv, str(fn), quantization_bit=q, mask_mode="dynamic", save_residuals=False)
        with read_container(fn) as c:
            blobs.append(c.chunk_bytes())
            single = c.meta
    T, H, W, C = single.shape
    meta = dataclasses.replace(single, shape=[T, ROWS * H, COLS * W, C])
    entries, by_name = [], {}
    for i in range(ROWS):
        for j in range(COLS):
            name = encode_chunk_filename([0, i, j], ["time", "y", "x"])
            blob = blobs[(i + j) % 2]
            entries.append(ChunkEntry(id=[0, i, j], bounds={"time": [0, T], "y": [i * H, (i + 1) * H],
                                                            "x": [j * W, (j + 1) * W]},
                                      file=name, size_bytes=len(blob)))
            by_name[name] = blob
    grid = {"time": AxisChunking(1, True, T), "y": AxisChunking(ROWS, True, H), "x": AxisChunking(COLS, True, W)}
    path = tmp / "tiled.zolv"
    write_container(path, meta, Manifest(grid, entries), [(e.file, by_name[e.file]) for e in entries])
    return path, meta, entries, by_name


class _Counting(io.FileIO):
    """A file that counts the bytes read from it."""

    def __init__(self, path, log):
        super().__init__(path, "rb")
        self.log = log

    def readinto(self, b):
        n = super().readinto(b)
        self.log[0] += n or 0
        return n

    def readall(self):
        data = super().readall()
        self.log[0] += len(data)
        return data


@pytest.fixture
def counted(monkeypatch):
    """[bytes read], [member names opened] of the containers read while the test runs."""
    log, opened = [0], []
    monkeypatch.setattr(container, "_open_file", lambda path: io.BufferedReader(_Counting(path, log)))
    real_open = zipfile.ZipFile.open
    monkeypatch.setattr(zipfile.ZipFile, "open", lambda self, name, *a, **k: opened.append(
        getattr(name, "filename", name)) or real_open(self, name, *a, **k))
    return log, opened


def _expected(meta, entries, by_name, window=None):
    """The cube assembled from each blob rebuilt on its own (no container reader involved)."""
    T, H, W, C = meta.shape
    out = np.full((T, H, W, C), np.nan, np.float32)
    for e in entries:
        b = e.bounds
        out[b["time"][0]:b["time"][1], b["y"][0]:b["y"][1], b["x"][0]:b["x"][1]] = \
            reconstruct_chunk(by_name[e.file], meta, bounds=b)
    return out


@pytest.mark.parametrize("window, touched", [
    (lambda h, w: None, ROWS * COLS),
    (lambda h, w: (0, 2, 3, 9, 5, 12), 1),                             # inside chunk (0, 0)
    (lambda h, w: (4, 6, h - 2, h + 2, COLS * w - 3, COLS * w), 2),    # across the last column's two
])
def test_a_window_reads_only_the_chunks_it_touches(tiled, counted, window, touched):
    path, meta, entries, by_name = tiled
    log, opened = counted
    T, H, W, C = meta.shape
    window = window(H // ROWS, W // COLS)
    whole = _expected(meta, entries, by_name)
    got = reconstruct(path, window=window)
    win = (0, T, 0, H, 0, W) if window is None else window
    np.testing.assert_array_equal(got.view(np.uint32),
                                  whole[win[0]:win[1], win[2]:win[3], win[4]:win[5]].view(np.uint32))
    chunks = [n for n in opened if n.startswith("chunks/")]
    assert len(chunks) == touched and len(set(chunks)) == touched  # each touched member read once
    with zipfile.ZipFile(path) as zf:
        records = sum(zf.getinfo(n).compress_size for n in ("meta.json", "manifest.json"))
    member_bytes = sum(len(by_name[n]) for n in chunks)
    # the records, the touched members, the archive's directory (its search reads up to 64 KiB
    # of the file's tail) and read-ahead; nothing else
    assert member_bytes + records <= log[0] <= member_bytes + records + (160 << 10)
    if touched < ROWS * COLS:
        assert log[0] < 0.6 * path.stat().st_size


def test_chunks_too_large_to_keep_are_read_again_for_the_decode(tiled, counted, monkeypatch):
    import dazuze.decode as decode

    path, meta, entries, by_name = tiled
    _, opened = counted
    monkeypatch.setattr(decode, "_KEEP_CHECKED_BYTES", 0)
    got = reconstruct(path)
    np.testing.assert_array_equal(got.view(np.uint32), _expected(meta, entries, by_name).view(np.uint32))
    assert sorted(n for n in opened if n.startswith("chunks/")) == sorted(2 * [e.file for e in entries])


def test_members_read_on_demand_are_those_written(tiled, counted):
    path, _, entries, by_name = tiled
    log, opened = counted
    with read_container(path) as c:
        assert [n for n in opened if n.startswith("chunks/")] == []
        assert list(c.members) == [e.file for e in entries] and len(c.members) == len(entries)
        assert entries[-1].file in c.members and "meta.json" not in c.members and 5 not in c.members
        assert c.members[entries[-1].file] == by_name[entries[-1].file]
        assert [n for n in opened if n.startswith("chunks/")] == [entries[-1].file]
        assert c.members == by_name and dict(c.members) == by_name
    assert log[0] >= path.stat().st_size - (1 << 10)


# --------------------------------------------------------------------------- the streaming writer


def _parts(tiled, tmp_path):
    """meta, manifest, [(name, blob file)] of the tiled container, its blobs written to files."""
    path, meta, entries, by_name = tiled
    with read_container(path) as c:
        manifest = c.manifest
    files = []
    for k, e in enumerate(entries):
        f = tmp_path / "blobs" / f"{k}.zolvc"
        f.parent.mkdir(exist_ok=True)
        f.write_bytes(by_name[e.file])
        files.append((e.file, f))
    return meta, manifest, files


@pytest.mark.parametrize("source", ["path", "str", "bytes", "memoryview"])
def test_the_streaming_writer_gives_the_bytes_of_write_container(tiled, tmp_path, monkeypatch, source):
    path = tiled[0]
    meta, manifest, files = _parts(tiled, tmp_path)
    monkeypatch.setattr(container, "COPY_BLOCK_BYTES", 4096)  # many blocks per chunk
    out = tmp_path / "streamed.zolv"
    with ContainerWriter(out, meta, manifest) as w:
        for name, f in files:
            data = {"path": f, "str": str(f), "bytes": f.read_bytes(),
                    "memoryview": memoryview(bytearray(f.read_bytes()))}[source]
            w.add(name, data)
    assert out.read_bytes() == path.read_bytes()
    assert sorted(os.listdir(tmp_path)) == ["blobs", "streamed.zolv"]


def _write_all(out, meta, manifest, files, upto=None):
    with ContainerWriter(out, meta, manifest) as w:
        for name, f in files[:upto]:
            w.add(name, f)


def test_the_streaming_writer_refuses_faults_and_keeps_the_old_file(tiled, tmp_path):
    meta, manifest, files = _parts(tiled, tmp_path)
    out = tmp_path / "c.zolv"
    out.write_bytes(b"old")
    # a chunk missing at the end, a wrong size, a name twice or reserved, a source that is no file
    with pytest.raises(ValueError, match=f"manifest names the chunk '{files[-1][0]}', which is not among"):
        _write_all(out, meta, manifest, files, upto=-1)
    short = tmp_path / "short.zolvc"
    short.write_bytes(files[0][1].read_bytes()[:-1])
    size = manifest.chunks[0].size_bytes
    bad = [
        ([(files[0][0], short)], rf"chunk '{files[0][0]}': size_bytes {size} != {size - 1}"),
        ([files[0], files[0]], "duplicate member names"),
        ([("meta.json", files[0][1])], "member name 'meta.json' is reserved"),
        ([(files[0][0], tmp_path / "blobs")], "is not a regular file"),
    ]
    for members, message in bad:
        with pytest.raises(ValueError, match=message):
            _write_all(out, meta, manifest, members)
    with pytest.raises(TypeError, match="data must be bytes or a file path"):
        _write_all(out, meta, manifest, [(files[0][0], 5)])
    with pytest.raises(RuntimeError, match="stop"):
        with ContainerWriter(out, meta, manifest) as w:
            w.add(*files[0])
            raise RuntimeError("stop")
    assert out.read_bytes() == b"old" and sorted(os.listdir(tmp_path)) == ["blobs", "c.zolv", "short.zolvc"]


def test_a_source_that_changes_while_copied_leaves_no_archive(tiled, tmp_path, monkeypatch):
    meta, manifest, files = _parts(tiled, tmp_path)
    out = tmp_path / "c.zolv"
    size = manifest.chunks[0].size_bytes
    manifest = dataclasses.replace(manifest, chunks=[dataclasses.replace(manifest.chunks[0], size_bytes=size - 1)]
                                   + manifest.chunks[1:])
    real_fstat = os.fstat

    def fstat(fd):  # the file's size as it was before it grew by a byte
        st = real_fstat(fd)
        if st.st_size != size:
            return st
        fields = list(st)
        fields[6] = size - 1
        return os.stat_result(fields)

    monkeypatch.setattr(container.os, "fstat", fstat)
    w = ContainerWriter(out, meta, manifest).open()
    with pytest.raises(ValueError, match=f"member '{files[0][0]}': .* changed while it was copied"):
        w.add(*files[0])
    with pytest.raises(ValueError, match="the container writer is not open"):
        w.add(*files[1])
    assert not out.exists() and sorted(os.listdir(tmp_path)) == ["blobs"]


@pytest.mark.parametrize("target", ["folder", "fifo", "slash"])
def test_the_streaming_writer_refuses_a_target_that_is_no_file_before_writing(tiled, tmp_path, target):
    meta, manifest, files = _parts(tiled, tmp_path)
    out = tmp_path / "out.zolv"
    if target == "folder":
        out.mkdir()
    elif target == "fifo":
        os.mkfifo(out)
    where = str(out) + os.sep if target == "slash" else out
    message = "ends in a path separator" if target == "slash" else "is not a regular file"
    with pytest.raises(ValueError, match=message):
        ContainerWriter(where, meta, manifest).open()
    assert sorted(os.listdir(tmp_path)) == (["blobs"] if target == "slash" else ["blobs", "out.zolv"])
