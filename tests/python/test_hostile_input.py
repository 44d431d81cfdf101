"""Hostile and careless input to the format library: special and linked save targets, containers,
chunks and sections that lie about their sizes, and records that are not what they claim."""
import json
import lzma
import os
import stat
import struct
import time
import zipfile

import numpy as np
import pytest
import zstandard

from dazuze.format import chunk_io, container
from dazuze.format.affine import Affine
from dazuze.format.chunk_io import (ChunkMeta, QuantizationInfo, decode_mask, decode_residuals, decode_weights,
                                    encode_chunk_filename, read_chunk_bytes, write_chunk_bytes)
from dazuze.format.container import atomic_write, read_container, write_container
from dazuze.format.manifest import AxisChunking, ChunkEntry, Manifest
from dazuze.format.meta import BandInfo, Meta, TimeInfo
from dazuze.utils.compression import fast_decompress
from testkit import TINY_MODEL

GIB = 1 << 30
ZC = zstandard.ZstdCompressor(level=3)


def zstd_zeros(n, content_size=True):
    """A zstd stream of n zero bytes, built in 1 MiB steps (small on disk, cheap to build)."""
    cctx = zstandard.ZstdCompressor(level=1, write_content_size=content_size)
    obj = cctx.compressobj(size=n if content_size else -1)
    block = bytes(1 << 20)
    parts = [obj.compress(block) for _ in range(n >> 20)]
    parts.append(obj.compress(bytes(n & ((1 << 20) - 1))))
    return b"".join(parts) + obj.flush()


@pytest.fixture(scope="module")
def zstd_bombs():
    """1 GiB of zeros as zstd, with and without the content size in the frame header."""
    return {"declared": zstd_zeros(GIB), "streamed": zstd_zeros(GIB, content_size=False)}


# --------------------------------------------------------------------------- save targets


def _fifo(p):
    os.mkfifo(p)


def _folder(p):
    os.mkdir(p)


def _device(p):
    # a device node of our own (the null device's numbers): never one of the system's
    try:
        os.mknod(p, 0o600 | stat.S_IFCHR, os.makedev(1, 3))
    except PermissionError:
        pytest.skip("creating a device node needs privileges")


def _link_to(make_target):
    def make(p):
        target = os.path.join(os.path.dirname(p), "real")
        make_target(target)
        os.symlink("real", p)
    return make


@pytest.mark.parametrize("make, kind", [
    (_fifo, "special file"),
    (_folder, "folder"),
    (_device, "special file"),
    (_link_to(_fifo), "special file"),       # a link is followed to what it names
    (_link_to(_device), "special file"),
    (_link_to(_folder), "folder"),
])
def test_save_onto_a_non_regular_file_is_refused_before_writing(tmp_path, make, kind):
    target = tmp_path / "out.zolv"
    make(str(target))
    before = sorted(os.listdir(tmp_path))
    with pytest.raises(ValueError, match=rf"out\.zolv.* is not a regular file but a {kind}"):
        atomic_write(target, lambda fh: fh.write(b"never"))
    assert sorted(os.listdir(tmp_path)) == before
    assert not stat.S_ISREG(os.stat(target).st_mode)


def test_save_onto_a_fifo_through_write_container_does_not_block(tmp_path):
    target = tmp_path / "pipe.zolv"
    os.mkfifo(target)
    meta, man, members = _container_parts()
    t0 = time.monotonic()
    with pytest.raises(ValueError, match="is not a regular file"):
        write_container(target, meta, man, members)
    assert time.monotonic() - t0 < 5 and stat.S_ISFIFO(os.stat(target).st_mode)
    with pytest.raises(ValueError, match="is not a regular file"):
        read_container(target)            # reading one does not block either


def test_empty_target_is_refused(tmp_path, monkeypatch):
    monkeypatch.chdir(tmp_path)
    with pytest.raises(ValueError, match="the output path is empty"):
        atomic_write("", lambda fh: fh.write(b"x"))
    assert os.listdir(tmp_path) == []


@pytest.mark.parametrize("chain", [
    ["link.zolv"],                         # link -> real
    ["second.zolv", "link.zolv"],          # second -> link -> real
])
def test_save_through_a_symlink_replaces_the_final_target(tmp_path, monkeypatch, chain):
    real_dir, link_dir = tmp_path / "real", tmp_path / "links"
    real_dir.mkdir()
    link_dir.mkdir()
    real = real_dir / "real.zolv"
    real.write_bytes(b"old")
    os.chmod(real, 0o600)
    target = os.path.relpath(real, link_dir)
    for name in reversed(chain):
        os.symlink(target, link_dir / name)
        target = name
    temp_dirs = []
    real_mkstemp = container.tempfile.mkstemp
    monkeypatch.setattr(container.tempfile, "mkstemp",
                        lambda **kw: temp_dirs.append(kw["dir"]) or real_mkstemp(**kw))
    path = link_dir / chain[0]
    atomic_write(path, lambda fh: fh.write(b"new"))
    assert real.read_bytes() == b"new" and (real.stat().st_mode & 0o777) == 0o600
    assert all(os.path.islink(link_dir / n) for n in chain) and path.read_bytes() == b"new"
    assert temp_dirs == [str(real_dir)]
    assert sorted(os.listdir(real_dir)) == ["real.zolv"] and sorted(os.listdir(link_dir)) == sorted(chain)


def test_dangling_symlink_creates_its_target(tmp_path):
    os.symlink("made/new.zolv", tmp_path / "link.zolv")
    meta, man, members = _container_parts()
    write_container(tmp_path / "link.zolv", meta, man, members)
    assert os.path.islink(tmp_path / "link.zolv")
    assert read_container(tmp_path / "made" / "new.zolv").members == dict(members)


# --------------------------------------------------------------------------- containers


def _sections():
    """Weight (int8 recipe), mask and residual sections of a 2 x 3 x 4 x 2 cube, and the recipe."""
    ints = np.array([3, -2, 1, 0, 5], np.int8)
    dec = np.array([0.5, -1.0], np.float16)
    weights = ZC.compress(ints.tobytes() + dec.astype("<f2").tobytes())
    q = {"mode": "int8_per_tensor_f16dec", "scales": [2.0, 4.0], "sizes": [2, 3], "components": ["a", "b"],
         "decoder_size": 2, "decoder_name": "dec"}
    bits = np.zeros((2, 3, 4), bool)
    bits[1, 2, 3] = True
    packed = [ZC.compress(np.packbits(f.ravel()).tobytes()) for f in bits]
    mask = struct.pack("<Biii", 1, 2, 3, 4) + b"".join(struct.pack("<I", len(p)) + p for p in packed)
    return weights, q, mask, bits


def _residual_section(T=2, H=3, W=4, C=2, positions=(5, 9), ints=(100, -7), pos_stream=None, val_stream=None,
                      count=None):
    pos = ZC.compress(np.diff(np.r_[0, positions]).astype("<i4").tobytes()) if pos_stream is None else pos_stream
    vals = (lzma.compress(np.array(ints, "<i2").tobytes(), preset=6, check=lzma.CHECK_CRC64)
            if val_stream is None else val_stream)
    n = len(positions) if count is None else count
    frame0 = struct.pack("<fI", 0.01, len(pos)) + pos + struct.pack("<II", n, len(vals)) + vals
    empty = struct.pack("<fIII", 1.0, 0, 0, 0)
    frames = [frame0] + [empty] * (T - 1)
    offs = np.cumsum([0] + [len(f) for f in frames])
    return (struct.pack("<IBiiiiI", 0, 1, T, H, W, C, T + 1) + struct.pack(f"<{T + 1}Q", *offs)
            + b"".join(frames))


RESIDUAL_INFO = {"dtype": "int16", "value_mode": "perframe_int16", "outlier_layout": "chunked_v1",
                 "outlier_count": 2}


def _container_parts(chunk=None):
    meta = Meta(shape=[2, 3, 4, 2], axes=["time", "y", "x", "band"], dtype="float32",
                bands=[BandInfo(name="a"), BandInfo(name="b")], transform=Affine(1, 0, 0, 0, -1, 0),
                time=TimeInfo(values=["2020-01-01", "2020-01-02"]))
    if chunk is None:
        weights, q, mask, _ = _sections()
        cm = ChunkMeta(model_config={"type": "x"}, quantization_info=QuantizationInfo.from_dict(q))
        chunk = write_chunk_bytes(cm, weights, mask, b"")
    name = encode_chunk_filename([0, 0, 0], ["time", "y", "x"])
    grid = {a: AxisChunking(n=1, regular=True, size=s) for a, s in zip(("time", "y", "x"), meta.shape[:3])}
    entry = ChunkEntry(id=[0, 0, 0], bounds={a: [0, s] for a, s in zip(("time", "y", "x"), meta.shape[:3])},
                       file=name, size_bytes=len(chunk))
    return meta, Manifest(chunk_grid=grid, chunks=[entry]), [(name, chunk)]


def _good_container(tmp_path):
    path = tmp_path / "good.zolv"
    write_container(path, *_container_parts())
    return path


def _rezip(path, edit, deflated=()):
    """Rewrite the container at ``path`` with ``edit(members) -> members`` applied to its raw members."""
    with zipfile.ZipFile(path) as zf:
        members = {n: zf.read(n) for n in zf.namelist()}
    members = edit(members)
    with zipfile.ZipFile(path, "w") as zf:
        for n, data in members.items():
            kind = zipfile.ZIP_DEFLATED if n in deflated else zipfile.ZIP_STORED
            zf.writestr(zipfile.ZipInfo(n), data, compress_type=kind, compresslevel=9)
    return path


def _json_edit(member, change):
    def edit(members):
        d = json.loads(members[member])
        change(d)
        members[member] = json.dumps(d).encode()
        return members
    return edit


def _raw(member, data):
    def edit(members):
        members[member] = data
        return members
    return edit


CHUNK = "chunks/time0_y0_x0.zolvc"


def test_the_reader_reads_only_named_members_with_a_checked_size(tmp_path, monkeypatch):
    path = _good_container(tmp_path)
    bomb = bytes(64 << 20)  # 64 MiB of zeros, deflated to about 64 KB
    with zipfile.ZipFile(path, "a") as zf:
        zf.writestr(zipfile.ZipInfo("chunks/extra.zolvc"), bomb, compress_type=zipfile.ZIP_DEFLATED,
                    compresslevel=9)
    assert path.stat().st_size < 1 << 20
    opened = []
    real_open = zipfile.ZipFile.open
    monkeypatch.setattr(zipfile.ZipFile, "open",
                        lambda self, name, *a, **k: opened.append(getattr(name, "filename", name))
                        or real_open(self, name, *a, **k))
    c = read_container(path)
    # the records are read at once, a chunk member only when it is asked for
    assert list(c.members) == [CHUNK] and sorted(opened) == ["manifest.json", "meta.json"]
    assert "chunks/extra.zolvc" not in c.members and c.members.size(CHUNK) == c.manifest.chunks[0].size_bytes
    assert c.chunk().meta.model_config == {"type": "x"}
    assert sorted(opened) == sorted(["meta.json", "manifest.json", CHUNK])
    with pytest.raises(KeyError):
        c.members["chunks/extra.zolvc"]
    assert sorted(opened) == sorted(["meta.json", "manifest.json", CHUNK])
    c.close()
    with pytest.raises(ValueError, match=rf"good\.zolv: the container is closed; member '{CHUNK}' cannot be read"):
        c.members[CHUNK]


def test_a_damaged_chunk_member_is_named_when_it_is_read(tmp_path):
    path = _good_container(tmp_path)
    data = bytearray(path.read_bytes())
    with zipfile.ZipFile(path) as zf:
        info = zf.getinfo(CHUNK)
    start = info.header_offset + 30 + len(info.filename.encode()) + len(info.extra)
    data[start + 40] ^= 0xFF  # a byte inside the stored chunk: its CRC no longer holds
    path.write_bytes(bytes(data))
    with read_container(path) as c:  # the records and sizes still hold
        with pytest.raises(ValueError, match=rf"good\.zolv: cannot read member '{CHUNK}': Bad CRC-32") as e:
            c.members[CHUNK]
        assert isinstance(e.value.__cause__, zipfile.BadZipFile)


def test_a_named_chunk_that_would_expand_hugely_is_not_inflated(tmp_path):
    bomb = bytes(64 << 20)

    def swap(members):
        members = _json_edit("manifest.json", lambda d: d["chunks"][0].update(size_bytes=len(bomb)))(members)
        members[CHUNK] = bomb
        return members

    path = _rezip(_good_container(tmp_path), swap, deflated=[CHUNK])
    assert path.stat().st_size < 1 << 20
    with pytest.raises(ValueError, match=rf"good\.zolv: member '{CHUNK}' would expand from \d+ to 67108864 bytes"):
        read_container(path)


def _deep(depth):
    return ("[" * depth + "]" * depth).encode()


@pytest.mark.parametrize("edit, message, cause", [
    (_raw("meta.json", b"\xff\xfe{}"), "member 'meta.json' is not UTF-8 text", UnicodeDecodeError),
    (_raw("meta.json", b"{shape"), "member 'meta.json' is not valid JSON", json.JSONDecodeError),
    (_raw("manifest.json", b"[1, 2]"), "member 'manifest.json' must hold a JSON object, got list", None),
    (_raw("manifest.json", _deep(200000)), "member 'manifest.json' nests too deeply", RecursionError),
    (_json_edit("meta.json", lambda d: d.pop("shape")), "member 'meta.json' lacks the key 'shape'", KeyError),
    (_json_edit("meta.json", lambda d: d.update(time=5)), "member 'meta.json' is malformed", AttributeError),
    (_json_edit("meta.json", lambda d: d.update(transform="abc")), "member 'meta.json' is malformed", TypeError),
    (_json_edit("manifest.json", lambda d: d.update(chunks=5)), "member 'manifest.json' is malformed", TypeError),
    (_json_edit("manifest.json", lambda d: d.update(chunk_grid=[1])), "member 'manifest.json' is malformed",
     AttributeError),
    (_json_edit("manifest.json", lambda d: d["chunks"][0].pop("file")), "member 'manifest.json' lacks the key 'file'",
     KeyError),
    (_json_edit("manifest.json", lambda d: d["chunks"][0].update(size_bytes="12")),
     f"chunk '{CHUNK}' has size_bytes '12'; expected a whole number", None),
    (_json_edit("manifest.json", lambda d: d["chunks"][0].update(size_bytes=3 * GIB)),
     rf"chunk '{CHUNK}' is \d+ bytes, the manifest's size_bytes says {3 * GIB}", None),
    (_json_edit("manifest.json", lambda d: d["chunks"][0].update(file="chunks/none.zolvc")),
     "the manifest names the chunk 'chunks/none.zolvc', which the archive lacks", None),
    (_json_edit("manifest.json", lambda d: d["chunks"][0].update(file=["a"])),
     r"chunk entry 0 names the member \['a'\]", None),
    (_json_edit("manifest.json", lambda d: d["chunks"][0].update(file="meta.json")),
     "chunk entry 0 names the member 'meta.json'", None),
])
def test_hostile_container_records_are_named(tmp_path, edit, message, cause):
    path = _rezip(_good_container(tmp_path), edit)
    with pytest.raises(ValueError, match=message) as e:
        read_container(path)
    assert str(path) in str(e.value)
    if cause is None:
        assert e.value.__cause__ is None
    else:
        assert isinstance(e.value.__cause__, cause)


def test_a_file_that_is_no_zip_is_named(tmp_path):
    path = tmp_path / "junk.zolv"
    path.write_bytes(b"PK\x03\x04" + os.urandom(200))
    with pytest.raises(ValueError, match=r"junk\.zolv is not a \.zolv container \(not a readable ZIP") as e:
        read_container(path)
    assert isinstance(e.value.__cause__, zipfile.BadZipFile)
    with pytest.raises(FileNotFoundError):
        read_container(tmp_path / "missing.zolv")


def _blob_with_header(header):
    return struct.pack("<8sHHIQQQ", b"ZOLVCHK\x00", 1, 0, len(header), 0, 0, 0) + header


@pytest.mark.parametrize("blob, message, cause", [
    (b"ZOLVCHK\x00", "chunk 'c' is too short for a chunk: 8 bytes", None),
    (b"NOTACHNK" + bytes(32), "chunk 'c' is not a dazuze chunk", None),
    (struct.pack("<8sHHIQQQ", b"ZOLVCHK\x00", 1, 0, 0, 1 << 62, 0, 0), "does not match its header", None),
    (_blob_with_header(b"\xff{}"), "the header of chunk 'c' is not UTF-8 text", UnicodeDecodeError),
    (_blob_with_header(b"[]"), "the header of chunk 'c' must hold a JSON object", None),
    (_blob_with_header(_deep(100000)), "the header of chunk 'c' nests too deeply", RecursionError),
    (_blob_with_header(b'{"quantization_info": 5}'), "the header of chunk 'c' is malformed", TypeError),
    (_blob_with_header(b'{"quantization_info": {"scales": []}}'), "the header of chunk 'c' is malformed",
     ValueError),
    (_blob_with_header(b'{"train_time_range": {"start": "a"}}'), "the header of chunk 'c' lacks the key 'end'",
     KeyError),
    (_blob_with_header(b'{"model_config": 3}'), "the header of chunk 'c' is malformed", TypeError),
])
def test_hostile_chunk_bytes_are_named(blob, message, cause):
    with pytest.raises(ValueError, match=message) as e:
        read_chunk_bytes(blob, name="chunk 'c'")
    if cause is None:
        assert e.value.__cause__ is None
    else:
        assert isinstance(e.value.__cause__, cause)


# --------------------------------------------------------------------------- sections


def test_good_sections_decode():
    weights, q, mask, bits = _sections()
    parts = decode_weights(weights, q)
    assert [n for n, _ in parts] == ["a", "b", "dec"] and parts[1][1].tolist() == [0.25, 0.0, 1.25]
    kind, frames = decode_mask(mask, shape=(2, 3, 4))
    assert kind == 1 and np.array_equal(frames, bits)
    static = _mask(kind=0, F=1)
    assert decode_mask(static, shape=(5, 3, 4))[1].shape == (1, 3, 4)  # a static mask holds one frame
    sec = decode_residuals(_residual_section(), RESIDUAL_INFO, shape=(2, 3, 4, 2))
    assert sec.positions.tolist() == [5, 9] and sec.stored.tolist() == [100, -7]


@pytest.mark.parametrize("bomb", ["declared", "streamed"])
@pytest.mark.parametrize("recipe", ["int8", "float16"])
def test_weight_bomb_is_refused_before_inflating(zstd_bombs, bomb, recipe):
    q = _sections()[1] if recipe == "int8" else {"mode": "float16"}
    import tracemalloc

    tracemalloc.start()
    try:
        with pytest.raises(ValueError, match="weight section (declares 1073741824 bytes|decompresses to more than)"):
            decode_weights(zstd_bombs[bomb], q)
        peak = tracemalloc.get_traced_memory()[1]
    finally:
        tracemalloc.stop()
    # refused long before the 1 GiB it would inflate to (a float16 section without sizes may reach its 256 MiB cap)
    assert peak < 320 << 20


def _recipe(**change):
    q = dict(_sections()[1])
    q.update(change)
    return {k: v for k, v in q.items() if v is not None}


@pytest.mark.parametrize("q, message", [
    (_recipe(sizes=[2]), "lists 2 components, 1 sizes and 2 scales"),
    (_recipe(sizes=[2, -3]), r"'sizes'\[1\] must be 0 or more"),
    (_recipe(sizes=[2, 3.5]), r"'sizes'\[1\] must be a whole number"),
    (_recipe(sizes=5), "'sizes' must be a list"),
    (_recipe(scales=[2.0, 0.0]), r"'scales'\[1\] must be finite and non-zero"),
    (_recipe(scales=[2.0, "NaN"]), r"'scales'\[1\] must be finite and non-zero"),
    (_recipe(scales=[2.0, "x"]), r"'scales'\[1\] must be a number"),
    (_recipe(decoder_size=-1), "'decoder_size' must be 0 or more"),
    (_recipe(decoder_size=1), "weight section declares 9 bytes once decompressed, more than the 7 bytes"),
    (_recipe(sizes=[2, 4]), "weight section is 9 bytes, recipe describes 10"),
    (_recipe(mode="int4_x"), "unknown quantisation mode 'int4_x'"),
    (_recipe(sizes=None), "quantisation recipe is malformed"),
    (5, "quantisation recipe is malformed"),
])
def test_weight_recipe_faults(q, message):
    with pytest.raises(ValueError, match=message):
        decode_weights(_sections()[0], q)


def test_weight_section_that_is_no_zstd():
    with pytest.raises(ValueError, match="weight section is not a zstd stream") as e:
        decode_weights(b"garbage!", _sections()[1])
    assert isinstance(e.value.__cause__, zstandard.ZstdError)
    with pytest.raises(ValueError, match="holds 2 values, sizes add up to 3"):
        decode_weights(ZC.compress(bytes(4)), {"mode": "float16"}, sizes=[1, 2])


def _mask(kind=1, F=2, H=3, W=4, frames=None):
    if frames is None:
        frames = [ZC.compress(bytes((H * W + 7) // 8))] * F
    return struct.pack("<Biii", kind, F, H, W) + b"".join(struct.pack("<I", len(p)) + p for p in frames)


@pytest.mark.parametrize("section, shape, message", [
    (b"\x01\x00", None, "mask section too short"),
    (_mask(kind=7), None, "mask section has type 7"),
    (_mask(F=-1, frames=[]), None, "negative size"),
    (_mask(F=1000, frames=[]), None, "too short for 1000 frame records"),
    (_mask(), (2, 3, 5), r"describes 2 frame\(s\) of 3 x 4, the chunk is 2 frame\(s\) of 3 x 5"),
    (_mask(), (3, 3, 4), r"describes 2 frame\(s\) of 3 x 4, the chunk is 3 frame\(s\) of 3 x 4"),
    (_mask(F=1, H=1 << 20, W=1 << 20, frames=[b""]), None, "more than 268435456"),
    (_mask(F=1, frames=[b"\x00" * 3]), None, "mask frame 0 is not a zstd stream"),
    (_mask(F=1, frames=[ZC.compress(bytes(64))]), None, "mask frame 0 declares 64 bytes"),
    (_mask(F=1, frames=[ZC.compress(b"\x00")]), None, "mask frame 0: 1 bytes, expected 2"),
    (_mask(F=1) + b"\x00", None, "trailing bytes"),
    (_mask(F=2, frames=[ZC.compress(bytes(2))])[:-2], None, "mask frame 0: record of \\d+ bytes runs past|"
                                                            "ends inside the record of frame 1"),
])
def test_hostile_mask_sections(section, shape, message):
    with pytest.raises(ValueError, match=message):
        decode_mask(section, shape=shape)


def test_mask_frame_bomb_is_refused(zstd_bombs):
    for bomb in zstd_bombs.values():
        with pytest.raises(ValueError, match="mask frame 0 (declares|decompresses to more than)"):
            decode_mask(_mask(F=1, frames=[bomb]))


def _short(n):
    return _residual_section()[:n]


@pytest.mark.parametrize("section, info, shape, message", [
    (b"\x00\x00", RESIDUAL_INFO, None, "residual section too short"),
    (b"\x09\x00\x00\x00\x01", RESIDUAL_INFO, None, "main stream of 9 bytes runs past"),
    (b"\x00\x00\x00\x00\x02", RESIDUAL_INFO, None, "outlier flag 2"),
    (_short(12), RESIDUAL_INFO, None, "ends inside its shape record"),
    (_short(30), RESIDUAL_INFO, None, "too short for its 3 frame offsets"),
    (_residual_section(), RESIDUAL_INFO, (2, 3, 4, 3), r"describes shape \(2, 3, 4, 2\), the chunk is \(2, 3, 4, 3\)"),
    (struct.pack("<IBiiiiI", 0, 1, -1, 3, 4, 2, 0), RESIDUAL_INFO, None, "negative size"),
    (_residual_section(), dict(RESIDUAL_INFO, dtype="float32"), None, "'dtype' must be 'int8' or 'int16'"),
    (_residual_section(), dict(RESIDUAL_INFO, outlier_count=3), None, "holds 2 outliers, its recipe declares 3"),
    (_residual_section(), dict(RESIDUAL_INFO, outlier_count=1), None, "frame 0 holds 2 outliers, more than"),
    (_residual_section(), dict(RESIDUAL_INFO, outlier_count=10 ** 12), None, "declares 1000000000000 outliers"),
    (_residual_section(), dict(RESIDUAL_INFO, value_mode="native", band_scales=[1.0]), None,
     "lists 1 band scales for 2 bands"),
    (_residual_section(positions=(9, 5)), RESIDUAL_INFO, None, "frame 0 positions are not ascending"),
    (_residual_section(positions=(5, 48)), RESIDUAL_INFO, None, "frame 0 has a position beyond its 24 values"),
    (_residual_section(count=1), RESIDUAL_INFO, None, "frame 0 positions declares 8 bytes"),
    (_residual_section(val_stream=b"\xfd7zXZ\x00" + bytes(40)), RESIDUAL_INFO, None,
     "frame 0 values is not a valid .xz"),
    (_residual_section(val_stream=lzma.compress(bytes(6))), RESIDUAL_INFO, None,
     "frame 0 values decompresses to more than the 4 bytes"),
    (_residual_section(val_stream=lzma.compress(bytes(4)) + b"zz"), RESIDUAL_INFO, None, "2 bytes after its .xz"),
    (_residual_section(), [("dtype", 1, 2)], None, "residual recipe is malformed"),
])
def test_hostile_residual_sections(section, info, shape, message):
    with pytest.raises(ValueError, match=message):
        decode_residuals(section, info, shape=shape)


def test_residual_bombs_are_refused(zstd_bombs):
    for bomb in zstd_bombs.values():
        with pytest.raises(ValueError, match="frame 0 positions (declares|decompresses to more than)"):
            decode_residuals(_residual_section(pos_stream=bomb), RESIDUAL_INFO)
    xz_bomb = lzma.compress(bytes(16 << 20), preset=1)
    import tracemalloc

    tracemalloc.start()
    try:
        with pytest.raises(ValueError, match="frame 0 values decompresses to more than the 4 bytes"):
            decode_residuals(_residual_section(val_stream=xz_bomb), RESIDUAL_INFO)
        peak = tracemalloc.get_traced_memory()[1]
    finally:
        tracemalloc.stop()
    assert peak < 8 << 20  # the 16 MiB stream is never inflated


def test_fast_decompress_bounds():
    data = bytes(range(256)) * 40
    packed = ZC.compress(data)
    assert fast_decompress(packed, max_size=len(data)) == data
    with pytest.raises(ValueError, match="declares 10240 bytes once decompressed, more than the 10239"):
        fast_decompress(packed, max_size=len(data) - 1, what="x")
    streamed = zstandard.ZstdCompressor(write_content_size=False).compress(data)
    with pytest.raises(ValueError, match="decompresses to more than the 100 bytes"):
        fast_decompress(streamed + streamed, max_size=100)
    assert fast_decompress(streamed + packed, max_size=2 * len(data)) == data + data
    assert chunk_io.FLOAT16_WEIGHTS_MAX_BYTES < GIB


def test_a_real_save_reads_back_within_its_own_bounds(shared_data, tmp_path):
    """The bounds hold for what the compressor writes: a rectified bcsd save (of an untrained
    model: only the layout matters here) decodes with every section checked against the
    manifest's chunk shape."""
    import contextlib
    import io

    import dazuze.encoder.compressor as comp
    with contextlib.redirect_stdout(io.StringIO()):
        obj = comp.ZOLVCompressor(train_mode="native_cpu")
        obj.load_dataset_folder(str(shared_data / "bcsd_1999_tif"), expected_bands=2, scale_factor=1.0)
        obj.prepare_training_data_optimized()
        obj.build_zolv_model(**TINY_MODEL)
        obj.save_zolv(str(tmp_path / "b.zolv"), quantization_bit=8, mask_mode="dynamic", save_residuals=True,
                      residual_threshold=[1.0, 0.2])
    c = read_container(tmp_path / "b-rectified.zolv")
    (entry,) = c.manifest.chunks
    T, H, W = (entry.bounds[a][1] - entry.bounds[a][0] for a in ("time", "y", "x"))
    ch = c.chunk()
    parts = decode_weights(ch.weights, ch.meta.quantization_info)
    assert all(np.isfinite(a).all() for _, a in parts)
    kind, frames = decode_mask(ch.mask, shape=(T, H, W))
    assert frames.shape == (T, H, W) and frames.any()
    if ch.meta.residual_info.outlier_layout in ("dense_v1", "dense_v2"):  # the save kept the dense code (the smaller)
        from dazuze.format.dense_residual import dense_corrections
        corr = dense_corrections(ch.residual, (kind, frames), (T, H, W, c.meta.shape[3]))
        assert np.count_nonzero(corr) == ch.meta.residual_info.outlier_count > 0
        return
    sec = decode_residuals(ch.residual, ch.meta.residual_info, shape=(T, H, W, c.meta.shape[3]))
    assert sec.positions.size == ch.meta.residual_info.outlier_count > 0


# --------------------------------------------------------------------------- rebuilding crafted files

def _chunk_with_header(blob, change):
    """The chunk ``blob`` with ``change(header map)`` applied to its JSON header."""
    magic, version, flags, j, lw, lm, lr = struct.unpack_from("<8sHHIQQQ", blob, 0)
    header = json.loads(blob[40:40 + j])
    change(header)
    new = json.dumps(header).encode()
    return struct.pack("<8sHHIQQQ", magic, version, flags, len(new), lw, lm, lr) + new + blob[40 + j:]


def _header_edit(change):
    def edit(members):
        members[CHUNK] = _chunk_with_header(members[CHUNK], change)
        return _json_edit("manifest.json", lambda d: d["chunks"][0].update(size_bytes=len(members[CHUNK])))(members)
    return edit


def _config_edit(**settings):
    return _header_edit(lambda h: h["model_config"].update(settings))


def _band_edit(b, **fields):
    return _json_edit("meta.json", lambda d: d["bands"][b].update(fields))


@pytest.fixture(scope="module")
def real_files(shared_data, tmp_path_factory):
    """Saves of an untrained tiny model of the bcsd frames (12 x 33 x 81 x 2; what the model
    says does not matter here): int8 weights with a per-frame mask and a residual track, and
    float16 weights without either."""
    import contextlib
    import io

    import dazuze.encoder.compressor as comp
    out = tmp_path_factory.mktemp("real")
    with contextlib.redirect_stdout(io.StringIO()), contextlib.redirect_stderr(io.StringIO()):
        obj = comp.ZOLVCompressor(train_mode="native_cpu")
        obj.load_dataset_folder(str(shared_data / "bcsd_1999_tif"), expected_bands=2, scale_factor=1.0)
        obj.prepare_training_data_optimized()
        obj.build_zolv_model(**TINY_MODEL)
        obj.save_zolv(str(out / "b.zolv"), quantization_bit=8, mask_mode="dynamic", save_residuals=True,
                      residual_threshold=[1.0, 0.2])
        obj.save_zolv(str(out / "f16.zolv"), quantization_bit=0, mask_mode="no", save_residuals=False)
    return {"int8": out / "b-rectified.zolv", "float16": out / "f16.zolv"}


def _crafted(real_files, tmp_path, edit, kind="int8", name="crafted.zolv"):
    path = tmp_path / name
    path.write_bytes(real_files[kind].read_bytes())
    return _rezip(path, edit)


CONFIG_BOMBS = {
    # the model each would build, were it built: far beyond the weight section
    "hash tables": dict(xy_hash_size=16777216, xy_base_resolution=100000, xy_per_level_scale=1.0, xy_n_levels=8),
    "wide deep decoder": dict(decoder_hidden=4096, n_hidden_layers=32),
    "wide decoder": dict(decoder_hidden=4096, n_hidden_layers=3),
    "time tables": dict(t_hash_size=1 << 31, t_n_levels=64, t_features_per_level=64, t_base_resolution=4096),
    "blocks": dict(block_size=[256, 256]),
    "one more level": dict(xy_n_levels=3),
}


@pytest.mark.parametrize("kind", ["int8", "float16"])
@pytest.mark.parametrize("bomb", list(CONFIG_BOMBS))
def test_config_bombs_are_refused_before_the_engine_is_built(real_files, tmp_path, monkeypatch, kind, bomb):
    from dazuze import decode

    path = _crafted(real_files, tmp_path, _config_edit(**CONFIG_BOMBS[bomb]), kind)
    built = []
    monkeypatch.setattr(decode, "_engine", lambda *args: built.append(1))
    with pytest.raises(ValueError, match=rf"crafted\.zolv: member '{CHUNK}': .*'(model_config|quantization_info)'"):
        decode.reconstruct(path)
    assert built == []


@pytest.mark.parametrize("settings, key", [
    (dict(block_size=5), "block_size"),
    (dict(block_size=[1.5, 1]), "block_size"),
    (dict(block_size="ab"), "block_size"),
    (dict(xy_hash_size=None), "xy_hash_size"),
    (dict(xy_hash_size=True), "xy_hash_size"),
    (dict(xy_hash_size="1024"), "xy_hash_size"),
    (dict(xy_per_level_scale=float("nan")), "xy_per_level_scale"),
    (dict(xy_per_level_scale=1e9), "xy_per_level_scale"),
    (dict(temporal_mode=5), "temporal_mode"),
    (dict(disable_temporal="no"), "disable_temporal"),
    (dict(n_bands=3), "n_bands"),
    (dict(decoder_hidden=-1), "decoder_hidden"),
])
def test_model_config_faults_name_the_key(real_files, tmp_path, settings, key):
    from dazuze.decode import reconstruct

    path = _crafted(real_files, tmp_path, _config_edit(**settings))
    with pytest.raises(ValueError, match=rf"crafted\.zolv: member '{CHUNK}': .*'{key}'"):
        reconstruct(path)


def test_a_missing_setting_and_a_chunk_without_config_are_named(real_files, tmp_path):
    from dazuze.decode import reconstruct

    path = _crafted(real_files, tmp_path, _header_edit(lambda h: h["model_config"].pop("decoder_hidden")))
    with pytest.raises(ValueError, match=rf"member '{CHUNK}': 'model_config' lacks the key 'decoder_hidden'"):
        reconstruct(path)


METADATA_FAULTS = [
    (_band_edit(0, value_mapping={"scale": float("nan"), "offset": 0.0}), "meta.json",
     r"bands\[0\]\.value_mapping\.scale"),
    (_band_edit(1, value_mapping={"scale": float("inf"), "offset": 0.0}), "meta.json",
     r"bands\[1\]\.value_mapping\.scale"),
    (_band_edit(0, value_mapping={"scale": 1e308, "offset": 0.0}), "meta.json", r"bands\[0\]\.value_mapping\.scale"),
    (_band_edit(0, value_mapping={"scale": 1e37, "offset": 0.0}), CHUNK, r"band 0's 'value_mapping'"),
    (_band_edit(0, value_mapping={"scale": 0, "offset": 1.0}), "meta.json", r"value_mapping\.scale' must not be 0"),
    (_band_edit(0, value_mapping={"scale": None, "offset": 0.0}), "meta.json", r"value_mapping\.scale"),
    (_band_edit(0, value_mapping={"scale": 1.0, "offset": []}), "meta.json", r"value_mapping\.offset"),
    (_band_edit(0, value_mapping={"scale": 1.0, "offset": float("nan")}), "meta.json", r"value_mapping\.offset"),
    (_band_edit(0, value_mapping={"scale": True, "offset": 0}), "meta.json", r"value_mapping\.scale"),
    (_band_edit(0, value_mapping="x"), "meta.json", r"value_mapping' must be a map"),
    (_json_edit("meta.json", lambda d: d.update(use_log="no")), "meta.json", "'use_log' must be true or false"),
    (_json_edit("meta.json", lambda d: d.update(use_log=1)), "meta.json", "'use_log' must be true or false"),
    (_json_edit("meta.json", lambda d: d["shape"].__setitem__(3, 1000)), "meta.json", "1000 bands"),
    (_json_edit("meta.json", lambda d: d["shape"].__setitem__(1, 33.0)), "meta.json", "'shape' must list four whole"),
    (_json_edit("meta.json", lambda d: d["time"].update(values=list(range(12)))), "meta.json", "'time' does not hold"),
    (_json_edit("meta.json", lambda d: d["time"].update(values=["x"] * 12)), "meta.json", "'time' does not hold"),
    (_json_edit("meta.json", lambda d: d["time"].update(values=["1999-01-31"])), "meta.json", "'time' holds 1 values"),
    (_header_edit(lambda h: h.update(train_data_range=[[float("nan"), 1.0], [0.0, 1.0]])), CHUNK, "train_data_range"),
    (_header_edit(lambda h: h.update(train_data_range=[[0.0, float("inf")], [0.0, 1.0]])), CHUNK, "train_data_range"),
    (_header_edit(lambda h: h.update(train_data_range=[[0.0, 1e308], [0.0, 1.0]])), CHUNK, "train_data_range"),
    (_header_edit(lambda h: h.update(train_data_range=[[None, 1.0], [0.0, 1.0]])), CHUNK, "train_data_range"),
    (_header_edit(lambda h: h.update(train_data_range=[[5.0, 1.0], [0.0, 1.0]])), CHUNK, "maximum below"),
    (_header_edit(lambda h: h.update(train_data_range=[[0.0, 1.0]] * 3)), CHUNK, r"train_data_range' has shape"),
    (_header_edit(lambda h: h.update(train_data_range="x")), CHUNK, "train_data_range"),
    (_header_edit(lambda h: h.update(quantization_info=None)), CHUNK, "no 'quantization_info'"),
    (_header_edit(lambda h: h["residual_info"].update(dtype=None)), CHUNK, "'dtype' must be"),
]


@pytest.mark.parametrize("edit, member, message", METADATA_FAULTS)
def test_metadata_that_would_give_a_wrong_cube_is_refused(real_files, tmp_path, edit, member, message):
    from dazuze.decode import reconstruct

    path = _crafted(real_files, tmp_path, edit)
    with pytest.raises(ValueError, match=rf"crafted\.zolv: member '{member}': .*{message}"):
        reconstruct(path)


def test_a_sound_value_mapping_and_log_flag_still_apply(real_files, tmp_path):
    from dazuze.decode import reconstruct

    plain = reconstruct(real_files["int8"])
    path = _crafted(real_files, tmp_path, _band_edit(1, value_mapping={"scale": 2.0, "offset": -1.0}))
    mapped = reconstruct(path)
    np.testing.assert_array_equal(mapped[..., 0], plain[..., 0])
    np.testing.assert_array_equal(mapped[..., 1], (plain[..., 1].astype(np.float64) * 2 - 1).astype(np.float32))


def _two_tiles(real_files, tmp_path, change):
    """The real chunk twice, side by side, with ``change(manifest map)`` applied."""
    c = read_container(real_files["float16"])
    blob = c.chunk_bytes()
    T, H, W, C = c.meta.shape
    meta = Meta.from_dict(dict(c.meta_dict, shape=[T, H, 2 * W, C]))
    entries = [ChunkEntry(id=[0, 0, k], bounds={"time": [0, T], "y": [0, H], "x": [k * W, (k + 1) * W]},
                          file=f"chunks/time0_y0_x{k}.zolvc", size_bytes=len(blob)) for k in (0, 1)]
    grid = {"time": AxisChunking(1, True, T), "y": AxisChunking(1, True, H), "x": AxisChunking(2, True, W)}
    path = tmp_path / "tiles.zolv"
    write_container(path, meta, Manifest(grid, entries), [(e.file, blob) for e in entries])
    return _rezip(path, _json_edit("manifest.json", change)), W


@pytest.mark.parametrize("change, message", [
    (lambda d: d["chunks"][1].update(bounds=d["chunks"][0]["bounds"]), r"chunk entry 1 .* has the x bounds"),
    (lambda d: d["chunks"][1].update(id=[0, 0, 0], bounds=d["chunks"][0]["bounds"]), "both list the grid cell"),
    (lambda d: d["chunks"].pop(1), r"lists 1 of the grid's 2 chunks; the cell \[0, 0, 1\] is missing"),
    (lambda d: d["chunks"].append(d["chunks"][0]), r"chunk entries 0 and 2 both list the grid cell \[0, 0, 0\]"),
    (lambda d: d.update(chunks=[]), "the manifest lists no chunks"),
    (lambda d: d["chunks"][1].update(id=[0, 0, 2]), "x index 2, outside the grid's 2 chunks"),
    (lambda d: d["chunk_grid"]["x"].update(size=50), "does not fit its extent|do not cover"),
    (lambda d: d["chunks"][1]["bounds"].update(x=[104.0, 208.0]), "has the x bounds"),
])
def test_the_manifest_must_tile_the_grid(real_files, tmp_path, change, message):
    from dazuze.decode import reconstruct, residual_half_steps

    path, W = _two_tiles(real_files, tmp_path, lambda d: None)
    assert reconstruct(path).shape[2] == 2 * W
    path, _ = _two_tiles(real_files, tmp_path, change)
    for read in (reconstruct, residual_half_steps):
        with pytest.raises(ValueError, match=rf"tiles\.zolv: member 'manifest.json': .*({message})"):
            read(path)


def test_a_bare_chunk_with_a_bad_record_is_a_clear_error(real_files):
    from dazuze.decode import reconstruct_chunk

    c = read_container(real_files["float16"])
    with pytest.raises(ValueError, match="the dataset metadata lacks the key 'shape'"):
        reconstruct_chunk(c.chunk_bytes(), {})
    with pytest.raises(ValueError, match="'use_log' must be true or false"):
        reconstruct_chunk(c.chunk_bytes(), dict(c.meta_dict, use_log="no"))
    with pytest.raises(ValueError, match="chunk: 'model_config' key 'block_size'"):
        reconstruct_chunk(_chunk_with_header(c.chunk_bytes(), lambda h: h["model_config"].update(block_size=3)),
                          c.meta_dict)
    with pytest.raises(ValueError, match="chunk_bytes must be chunk bytes"):
        reconstruct_chunk("abc", c.meta_dict)


@pytest.mark.parametrize("window", [
    (0.5, 2, 0, 4, 0, 4),
    (0, 2, 0, 4.0, 0, 4),
    (True, 2, 0, 4, 0, 4),
    (0, 2, 0, np.float32(3), 0, 4),
    (slice(0.5, 2), slice(None), slice(None)),
    (slice(True, 2), slice(None), slice(None)),
    ("0", 2, 0, 4, 0, 4),
])
def test_window_bounds_must_be_whole_numbers(real_files, window):
    from dazuze.decode import reconstruct

    with pytest.raises(ValueError, match="whole numbers"):
        reconstruct(real_files["float16"], window=window)


def test_an_output_path_ending_in_a_separator_is_refused(tmp_path):
    meta, man, members = _container_parts()
    for name in ("x.zolv/", "sub/x.zolv/"):
        with pytest.raises(ValueError, match="ends in a path separator"):
            write_container(f"{tmp_path}/{name}", meta, man, members)
    assert os.listdir(tmp_path) == []


def test_a_cube_too_large_to_allocate_is_a_memory_error_that_says_what(real_files, tmp_path):
    big = 1 << 22  # 12 x 33 x 2**22 x 2 values: 12.4 GiB, far beyond the limit below
    path = _crafted(real_files, tmp_path, lambda m: _json_edit("manifest.json", lambda d: (
        d["chunk_grid"]["x"].update(size=big), d["chunks"][0]["bounds"].update(x=[0, big])))(
        _json_edit("meta.json", lambda d: d["shape"].__setitem__(2, big))(m)), kind="float16")
    code = ("import sys\nfrom dazuze.decode import reconstruct\n"
            "try:\n    reconstruct(sys.argv[1], threads=2)\n"
            "except MemoryError as exc:\n    print('MemoryError', exc)\n")
    out = _limited(code, [str(path)], 2 << 30)
    assert out.startswith("MemoryError") and "crafted.zolv" in out and "GiB for the rebuilt cube" in out, out


def _limited(code, args, limit):
    """stdout of ``code`` run by a fresh interpreter under an address-space limit of ``limit`` bytes."""
    import subprocess
    import sys

    import dazuze
    env = dict(os.environ, PYTHONPATH=os.path.dirname(os.path.dirname(dazuze.__file__)))
    res = subprocess.run(["prlimit", f"--as={limit}", sys.executable, "-c", code, *args], capture_output=True,
                         text=True, env=env, timeout=300)
    assert res.returncode == 0, res.stderr
    return res.stdout


_FUZZ_VALUES = [float("nan"), float("inf"), -float("inf"), 1e308, -1e308, 1e30, 0, -1, 0.5, 1.5, None, True, False,
                "no", "", [], {}, [1], [1, 2, 3], 2 ** 31, 2 ** 40, 16777216, 65536, 4096]
_FUZZ_CONFIG_KEYS = ["n_bands", "block_size", "xy_hash_size", "xy_base_resolution", "xy_n_levels",
                     "xy_per_level_scale", "xy_features_per_level", "t_hash_size", "t_base_resolution", "t_n_levels",
                     "t_per_level_scale", "t_features_per_level", "spatial_scale", "decoder_hidden", "n_hidden_layers",
                     "temporal_mode", "disable_temporal"]


def _fuzz_edit(rng):
    """A random hostile edit of a real container: a model setting, a value mapping, the log
    flag, the training range, the shape, the time axis or a manifest entry."""
    value = _FUZZ_VALUES[rng.integers(len(_FUZZ_VALUES))]
    where = rng.integers(8)
    if where <= 1:
        key = _FUZZ_CONFIG_KEYS[rng.integers(len(_FUZZ_CONFIG_KEYS))]
        return _config_edit(**{key: value})
    if where == 2:
        part = ["scale", "offset"][rng.integers(2)]
        mapping = {"scale": 2.0, "offset": 1.0}
        mapping[part] = value
        return _band_edit(int(rng.integers(2)), value_mapping=mapping)
    if where == 3:
        return _json_edit("meta.json", lambda d: d.update(use_log=value))
    if where == 4:
        b, k = int(rng.integers(2)), int(rng.integers(2))
        return _header_edit(lambda h: h["train_data_range"][b].__setitem__(k, value))
    if where == 5:
        k = int(rng.integers(4))
        return _json_edit("meta.json", lambda d: d["shape"].__setitem__(k, value))
    if where == 6:
        return _json_edit("meta.json", lambda d: d["time"]["values"].__setitem__(int(rng.integers(12)), value))
    field = ["id", "bounds", "file", "size_bytes"][rng.integers(4)]
    return _json_edit("manifest.json", lambda d: d["chunks"][0].update({field: value}))


def test_fuzzed_records_give_a_cube_or_a_named_error_under_a_memory_limit(real_files, tmp_path):
    """Random hostile records (config bombs among them) in real containers, rebuilt by a fresh
    interpreter limited to 2 GiB of address space: each gives a cube of the right shape or a
    ValueError naming the file, never another error, and never a cube of inf."""
    rng = np.random.default_rng(20250)
    paths = []
    for i in range(150):
        kind = ["int8", "float16"][i % 2]
        paths.append(str(_crafted(real_files, tmp_path, _fuzz_edit(rng), kind, name=f"fuzz{i}.zolv")))
    for bomb in CONFIG_BOMBS.values():
        paths.append(str(_crafted(real_files, tmp_path, _config_edit(**bomb), name=f"bomb{len(paths)}.zolv")))
    code = ("import json, sys\nimport numpy as np\nfrom dazuze.decode import reconstruct\n"
            "for p in sys.argv[1:]:\n"
            "    try:\n        cube = reconstruct(p, threads=2)\n"
            "        print(json.dumps([p, 'ok', list(cube.shape), bool(np.isinf(cube).any())]))\n"
            "    except Exception as exc:\n        print(json.dumps([p, type(exc).__name__, str(exc)]))\n")
    results = [json.loads(line) for line in _limited(code, paths, 2 << 30).splitlines()]
    assert [r[0] for r in results] == paths
    outcomes = {"ok": 0, "ValueError": 0}
    for p, kind, *rest in results:
        assert kind in outcomes, (p, kind, rest)
        outcomes[kind] += 1
        if kind == "ok":
            assert rest == [[12, 33, 81, 2], False], (p, rest)
        else:
            assert rest[0].startswith(p), (p, rest[0])
    assert outcomes["ValueError"] >= 100 and outcomes["ok"] >= 5, outcomes


@pytest.fixture(scope="module")
def ersst_file(shared_data, tmp_path_factory):
    """An untrained save of the ersst cube (128 x 89 x 180) with a model of the demo's size."""
    import contextlib
    import io

    import dazuze.encoder.compressor as comp
    path = tmp_path_factory.mktemp("ersst") / "e.zolv"
    with contextlib.redirect_stdout(io.StringIO()), contextlib.redirect_stderr(io.StringIO()):
        obj = comp.ZOLVCompressor(train_mode="native_cpu")
        obj.load_dataset_zarr(str(shared_data / "ersst_2010_2020.zarr"), variable="sst", valid_range=(-2.0, 35.0))
        obj.prepare_training_data_optimized()
        obj.build_zolv_model(temporal_mode="latent", xy_hash_size=1024, xy_base_resolution=8, xy_n_levels=9,
                             xy_per_level_scale=1.5, xy_features_per_level=2, t_hash_size=4096, t_base_resolution=4,
                             t_n_levels=6, t_per_level_scale=2.0, t_features_per_level=16, spatial_scale=1.0,
                             decoder_hidden=32, n_hidden_layers=2)
        obj.save_zolv(str(path), quantization_bit=8, mask_mode="static", save_residuals=False)
    return path


def test_the_default_threads_decode_under_an_address_space_limit(ersst_file, tmp_path):
    """Every core's thread and engine fit in 2 GiB of address space: a four-tile file decodes
    there as without the limit, again and again (the room each run leaves shrinks)."""
    from dazuze.decode import reconstruct
    from dazuze.format.container import read_container as read

    c = read(ersst_file)
    blob = c.chunk_bytes()
    T, H, W, C = c.meta.shape
    meta = Meta.from_dict(dict(c.meta_dict, shape=[T, 2 * H, 2 * W, C]))
    entries = [ChunkEntry(id=[0, i, j], bounds={"time": [0, T], "y": [i * H, (i + 1) * H], "x": [j * W, (j + 1) * W]},
                          file=f"chunks/time0_y{i}_x{j}.zolvc", size_bytes=len(blob)) for i in (0, 1) for j in (0, 1)]
    grid = {"time": AxisChunking(1, True, T), "y": AxisChunking(2, True, H), "x": AxisChunking(2, True, W)}
    path = tmp_path / "tiles.zolv"
    write_container(path, meta, Manifest(grid, entries), [(e.file, blob) for e in entries])
    np.save(tmp_path / "want.npy", reconstruct(path))
    code = ("import sys\nimport numpy as np\nfrom dazuze.decode import reconstruct\n"
            "want = np.load(sys.argv[2])\n"
            "for _ in range(4):\n    got = reconstruct(sys.argv[1])\n"
            "    print(np.array_equal(got.view(np.uint32), want.view(np.uint32)))\n")
    assert _limited(code, [str(path), str(tmp_path / "want.npy")], 2 << 30).split() == ["True"] * 4
