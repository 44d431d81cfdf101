"""The .zolv container: a ZIP archive of format version 0.9.

Members:

* "meta.json": the dataset metadata record (``Meta.to_dict()``) plus "format_version";
* "manifest.json": the manifest (``Manifest.to_dict()``) plus "format_version";
* one member per chunk, named by ``encode_chunk_filename`` (e.g. "chunks/time0_y0_x0.zolvc"),
  holding the chunk bytes of ``write_chunk_bytes``, stored without further compression.

The archive comment is b"ZOLV 0.9". ``ContainerWriter`` writes the two records and then
the chunk members one at a time, each from bytes or copied from a file in blocks, so no
more than one block of chunk bytes is held at once; ``write_container`` writes through it.
Writes are atomic: the archive is written to a temporary file in the destination folder
(missing folders are created) and renamed over the destination only once complete, so a
failed write leaves no partial file and an existing container stays untouched. A destination that is a symbolic link is
followed to the file it finally names, which is replaced in its own folder; a
destination that exists and is not a regular file (a folder, a device, a FIFO), or a
path ending in a separator (which names a folder), is refused before anything is written.

The reader trusts no size it has not checked: it reads only the two records and the
chunk members the manifest names, compares each chunk's "size_bytes" with its member
before reading it, and reads every member with its expected size as the bound. Chunk
members are read when they are asked for (``Container.members[name]``), not when the
container is opened, so a reader that needs a few chunks of a large file reads only those.
"""
from dataclasses import dataclass
import json
import lzma
import os
import shutil
import stat
import struct
import tempfile
from collections.abc import Mapping
import zipfile
import zlib

from ._jsonable import build_record, parse_json_map
from .manifest import Manifest
from .meta import Meta

FORMAT_VERSION = "0.9"
META_MEMBER = "meta.json"
MANIFEST_MEMBER = "manifest.json"
_COMMENT = b"ZOLV " + FORMAT_VERSION.encode()


def _process_umask():
    # Read, not flipped: os.umask(0) would briefly change the mask for every thread.
    try:
        with open("/proc/self/status", encoding="ascii") as status:
            for line in status:
                if line.startswith("Umask:"):
                    return int(line.split()[1], 8)
    except (OSError, ValueError, IndexError):
        pass
    return 0o022


def _new_file_mode(path):
    try:
        return os.stat(path).st_mode & 0o7777
    except FileNotFoundError:
        return 0o666 & ~_process_umask()


def _regular_target(path):
    """The file a write to ``path`` replaces: links followed, refused when it is no regular file."""
    if not path:
        raise ValueError("the output path is empty")
    if path.endswith(tuple(sep for sep in (os.sep, os.altsep) if sep)):
        raise ValueError(f"{path} ends in a path separator, so it names a folder, not a file; refusing to write it")
    target = os.path.realpath(path)
    try:
        st = os.stat(target)
    except FileNotFoundError:
        return target
    if not stat.S_ISREG(st.st_mode):
        kind = "a folder" if stat.S_ISDIR(st.st_mode) else "a special file (device, FIFO or socket)"
        shown = path if target == os.path.abspath(path) else f"{path} (-> {target})"
        raise ValueError(f"{shown} is not a regular file but {kind}; refusing to replace it")
    return target


def _temp_affixes(base):
    # a long name leaves no room for the temporary name's additions
    return ("." + base + "." if len(os.fsencode(base)) <= 200 else ".zolv."), ".tmp"


class _AtomicFile:
    """A temporary sibling of the file ``path`` finally names, renamed over it by ``commit``.

    The target is checked (and missing folders are created) when the object is made, before
    anything is written; ``abort`` removes the temporary file and leaves the target untouched.
    ``resolve(path)`` gives the file to replace or raises when it refuses the path,
    ``make_folders`` says whether missing folders are created, and ``affixes(base)`` gives
    the temporary name's prefix and suffix for a target named ``base``.
    """

    def __init__(self, path, *, resolve=_regular_target, make_folders=True, affixes=_temp_affixes):
        path = os.fspath(path)
        if isinstance(path, bytes):
            path = os.fsdecode(path)
        self.target = resolve(path)
        folder = os.path.dirname(self.target)
        if make_folders:
            os.makedirs(folder, exist_ok=True)
        self.mode = _new_file_mode(self.target)
        prefix, suffix = affixes(os.path.basename(self.target))
        fd, self.tmp = tempfile.mkstemp(prefix=prefix, suffix=suffix, dir=folder)
        try:
            self.fh = os.fdopen(fd, "wb")
        except BaseException:
            os.close(fd)
            self._unlink()
            raise

    def _unlink(self):
        try:
            os.unlink(self.tmp)
        except FileNotFoundError:
            pass

    def commit(self):
        try:
            with self.fh:
                self.fh.flush()
                os.fsync(self.fh.fileno())
            os.chmod(self.tmp, self.mode)
            os.replace(self.tmp, self.target)
        except BaseException:
            self._unlink()
            raise

    def abort(self):
        try:
            self.fh.close()
        finally:
            self._unlink()


def atomic_write(path, write_fn):
    """Write ``path`` through ``write_fn(fileobj)`` into a temporary sibling, then rename it into place.

    A symbolic link is followed: the file it finally points to is replaced (the link stays
    a link) and the temporary file lives beside that file. A target that exists and is not
    a regular file (a folder, a device, a FIFO) raises ``ValueError`` before anything is written.
    """
    out = _AtomicFile(path)
    try:
        write_fn(out.fh)
    except BaseException:
        out.abort()
        raise
    out.commit()


def atomic_copy(source, path):
    """Copy the file ``source`` over ``path`` the way ``atomic_write`` writes it (1 MiB at a time)."""
    def write(fh):
        with open(source, "rb") as src:
            shutil.copyfileobj(src, fh, 1 << 20)

    atomic_write(path, write)


def _chunk_file_target(path):
    # The chunk save's own check and texts: a link is followed, an existing target that
    # is no regular file is refused, and any other stat failure is left to the write.
    real = os.path.realpath(path)
    try:
        st = os.stat(real)
    except OSError:
        return real
    if not stat.S_ISREG(st.st_mode):
        text = repr(path) + " is not a regular file"
        if os.fsencode(real) != os.fsencode(path):
            text += f" (it resolves to {real!r})"
        raise ValueError(text + "; nothing was written")
    return real


def _chunk_file_affixes(base):
    return (".zolv" if len(os.fsencode(base)) > 200 else "." + base) + ".tmp", ""


def write_chunk_file(path, data):
    """Write the bytes-like ``data`` as the file ``path`` the way ``atomic_write`` writes, for a chunk save.

    The caller creates the folder. A target that exists and is no regular file raises
    ``ValueError`` ("'<path>' is not a regular file[ (it resolves to '<file>')]; nothing
    was written"); a failed write raises ``OSError`` naming ``path``. ``data`` is written
    as it is, not copied.
    """
    try:
        out = _AtomicFile(path, resolve=_chunk_file_target, make_folders=False, affixes=_chunk_file_affixes)
        try:
            out.fh.write(data)
        except BaseException:
            out.abort()
            raise
        out.commit()
    except OSError as exc:
        if exc.errno is None:
            raise
        raise OSError(exc.errno, os.strerror(exc.errno), path) from None


def _json_bytes(d):
    return json.dumps(d, indent=1, allow_nan=False).encode("utf-8")


def _member_info(name, compress_type):
    # fixed time stamp and permissions: the same content gives the same archive bytes
    info = zipfile.ZipInfo(name, date_time=(1980, 1, 1, 0, 0, 0))
    info.compress_type = compress_type
    info.external_attr = 0o644 << 16
    return info


# Bytes of a chunk file copied into the archive per read.
COPY_BLOCK_BYTES = 1 << 20


class ContainerWriter:
    """Write a version 0.9 container at ``path`` one chunk member at a time.

    ::

        with ContainerWriter(path, meta, manifest) as out:
            for entry in manifest.chunks:
                out.add(entry.file, blob_path)     # a file path, or the chunk's bytes

    "meta.json" and "manifest.json" are written first; ``add`` then writes one member, from
    bytes-like data or copied in blocks from the file a ``str`` / path-like names, so the
    chunks need not all be held in memory. A member the manifest names must have its
    "size_bytes"; a name given twice or a reserved name is refused. Leaving the ``with``
    block normally checks that every chunk the manifest names was added and renames the
    finished archive into place; a fault inside it removes the temporary file and leaves an
    existing container untouched. The target is checked (non-regular files and paths ending
    in a separator are refused) before anything is written. Without ``with``: ``open()``,
    ``add``..., ``close()``, or ``abort()``.
    """

    def __init__(self, path, meta, manifest):
        if not isinstance(meta, Meta):
            raise TypeError(f"meta must be a Meta, got {type(meta).__name__}")
        if not isinstance(manifest, Manifest):
            raise TypeError(f"manifest must be a Manifest, got {type(manifest).__name__}")
        self.path = path
        self._meta_b = _json_bytes(dict(meta.to_dict(), format_version=FORMAT_VERSION))
        self._manifest_b = _json_bytes(dict(manifest.to_dict(), format_version=FORMAT_VERSION))
        self._expected = {}
        for entry in manifest.chunks:
            self._expected.setdefault(entry.file, entry.size_bytes)
        self._added = set()
        self._out = self._zf = None

    def open(self):
        if self._out is not None:
            raise ValueError("the container writer is open already")
        out = _AtomicFile(self.path)
        self._added = set()
        try:
            zf = zipfile.ZipFile(out.fh, "w", allowZip64=True)
            zf.comment = _COMMENT
            zf.writestr(_member_info(META_MEMBER, zipfile.ZIP_DEFLATED), self._meta_b)
            zf.writestr(_member_info(MANIFEST_MEMBER, zipfile.ZIP_DEFLATED), self._manifest_b)
        except BaseException:
            out.abort()
            raise
        self._out, self._zf = out, zf
        return self

    def __enter__(self):
        return self.open()

    def __exit__(self, kind, exc, tb):
        if kind is None:
            self.close()
        else:
            self.abort()
        return False

    def _check_name(self, name):
        if self._zf is None:
            raise ValueError("the container writer is not open")
        if name in (META_MEMBER, MANIFEST_MEMBER):
            raise ValueError(f"member name {name!r} is reserved")
        if name in self._added:
            raise ValueError("duplicate member names")

    def _check_size(self, name, size):
        expected = self._expected.get(name)
        if expected is not None and int(expected) != size:
            raise ValueError(f"chunk {name!r}: size_bytes {expected} != {size}")

    def add(self, name, data):
        """Write the member ``name`` from ``data``: bytes-like, or the path of a file holding them."""
        name = str(name)
        self._check_name(name)
        if isinstance(data, (bytes, bytearray, memoryview)):
            view = memoryview(data).cast("B")
            self._check_size(name, view.nbytes)
            self._added.add(name)
            try:
                # chunk sections are compressed already
                self._zf.writestr(_member_info(name, zipfile.ZIP_STORED), view)
            except BaseException:
                self.abort()
                raise
            return
        if not isinstance(data, (str, os.PathLike)):
            raise TypeError(f"member {name!r}: data must be bytes or a file path, got {type(data).__name__}")
        # checked before it is opened: opening a FIFO would wait for a writer
        if not stat.S_ISREG(os.stat(data).st_mode):
            raise ValueError(f"member {name!r}: {os.fspath(data)} is not a regular file")
        with open(data, "rb") as src:
            size = os.fstat(src.fileno()).st_size
            self._check_size(name, size)
            self._added.add(name)
            info = _member_info(name, zipfile.ZIP_STORED)
            info.file_size = size
            left = size
            try:
                with self._zf.open(info, "w") as dst:
                    while left:
                        block = src.read(min(left, COPY_BLOCK_BYTES))
                        if not block:
                            break
                        dst.write(block)
                        left -= len(block)
                    if left or src.read(1):
                        raise ValueError(f"member {name!r}: {os.fspath(data)} changed while it was copied "
                                         f"(expected {size} bytes)")
            except BaseException:
                self.abort()  # a member half written leaves no archive to finish
                raise

    def close(self):
        """Check that every chunk the manifest names was added, then put the archive in place."""
        if self._zf is None:
            raise ValueError("the container writer is not open")
        missing = [n for n in self._expected if n not in self._added]
        if missing:
            self.abort()
            raise ValueError(f"manifest names the chunk {missing[0]!r}, which is not among the members")
        zf, out = self._zf, self._out
        self._zf = self._out = None
        try:
            zf.close()
        except BaseException:
            out.abort()
            raise
        out.commit()

    def abort(self):
        """Drop what was written: the temporary file goes, the target stays as it was."""
        zf, out = self._zf, self._out
        self._zf = self._out = None
        if out is None:
            return
        try:
            if zf is not None:
                zf.close()
        except BaseException:
            pass
        finally:
            out.abort()


def write_container(path, meta, manifest, members):
    """Write a version 0.9 container at ``path``.

    ``meta`` is a ``Meta``, ``manifest`` a ``Manifest`` and ``members`` a sequence of
    (member name, bytes) pairs, one per chunk of the manifest.
    """
    if not isinstance(meta, Meta):
        raise TypeError(f"meta must be a Meta, got {type(meta).__name__}")
    if not isinstance(manifest, Manifest):
        raise TypeError(f"manifest must be a Manifest, got {type(manifest).__name__}")
    members = [(str(name), bytes(data)) for name, data in members]
    names = [n for n, _ in members]
    if len(set(names)) != len(names):
        raise ValueError("duplicate member names")
    for n in names:
        if n in (META_MEMBER, MANIFEST_MEMBER):
            raise ValueError(f"member name {n!r} is reserved")
    by_name = dict(members)
    for entry in manifest.chunks:
        if entry.file not in by_name:
            raise ValueError(f"manifest names the chunk {entry.file!r}, which is not among the members")
        if int(entry.size_bytes) != len(by_name[entry.file]):
            raise ValueError(f"chunk {entry.file!r}: size_bytes {entry.size_bytes} != {len(by_name[entry.file])}")
    with ContainerWriter(path, meta, manifest) as out:
        for name, data in members:
            out.add(name, data)


class ChunkMembers(Mapping):
    """The chunk members of an open container, by name, read from the file when indexed.

    Only the members the manifest names are keys; ``members[name]`` reads that member anew
    each time (nothing is kept), bounded by its expected size, and raises ``ValueError``
    naming the file and the member when it cannot be read. The archive stays open until the
    container is closed (or dropped), so a file replaced meanwhile is still read as it was.
    """

    def __init__(self, archive, infos, where):
        self._archive = archive
        self._infos = infos  # name -> (ZipInfo, expected size), in manifest order
        self._where = where

    def __getitem__(self, name):
        try:
            info, size = self._infos[name]
        except (KeyError, TypeError):
            raise KeyError(name) from None
        zf = self._archive.zf
        if zf is None:
            raise ValueError(f"{self._where}: the container is closed; member {name!r} cannot be read")
        return _read_member(zf, info, size, self._where, chunk=True)

    def __contains__(self, name):
        try:
            return name in self._infos
        except TypeError:
            return False

    def __iter__(self):
        return iter(self._infos)

    def __len__(self):
        return len(self._infos)

    def size(self, name):
        """The member's size in bytes, without reading it."""
        return self._infos[name][1]

    def __repr__(self):
        return f"<ChunkMembers of {self._where}: {len(self)} members>"


class _Archive:
    """The open file and ZIP directory of a container being read."""

    def __init__(self, fh, zf):
        self.fh, self.zf = fh, zf

    def close(self):
        zf, fh = self.zf, self.fh
        self.zf = self.fh = None
        try:
            if zf is not None:
                zf.close()
        finally:
            if fh is not None:
                fh.close()

    def __del__(self):
        self.close()


@dataclass
class Container:
    """A container read back: its format version, records and chunk members.

    ``members`` maps each chunk member the manifest names to its bytes, read from the file
    when indexed (see ``ChunkMembers``). The file stays open while the container is in use:
    ``close()`` it, use it as a context manager, or drop it.
    """

    format_version: str
    meta: Meta
    manifest: Manifest
    members: Mapping
    meta_dict: dict
    manifest_dict: dict

    def chunk_bytes(self, i=0):
        return self.members[self.manifest.chunks[i].file]

    def chunk(self, i=0):
        from .chunk_io import read_chunk_bytes

        return read_chunk_bytes(self.chunk_bytes(i), name=f"chunk {self.manifest.chunks[i].file!r}")

    def close(self):
        archive = getattr(self.members, "_archive", None)
        if archive is not None:
            archive.close()

    def __enter__(self):
        return self

    def __exit__(self, *exc):
        self.close()
        return False


# Largest "meta.json" / "manifest.json" read; a larger member is refused unread.
RECORD_MAX_BYTES = 64 << 20
# A compressed chunk member (chunks are written stored: their sections are compressed
# already) larger than 1 MiB that would expand more than this many times is refused unread.
MAX_CHUNK_EXPANSION = 100


def _check_expansion(info, where):
    if info.compress_type != zipfile.ZIP_STORED and info.file_size > (1 << 20) and \
            info.file_size > MAX_CHUNK_EXPANSION * max(info.compress_size, 1):
        raise ValueError(f"{where}: member {info.filename!r} would expand from {info.compress_size} to "
                         f"{info.file_size} bytes; refusing to decompress it")


def _read_member(zf, info, limit, where, chunk=False):
    """The bytes of one ZIP member, refused unread when its sizes are implausible, read with a bound."""
    name = info.filename
    if info.file_size > limit:
        raise ValueError(f"{where}: member {name!r} is {info.file_size} bytes, more than the {limit} expected")
    if chunk:
        _check_expansion(info, where)
    try:
        with zf.open(info) as fh:
            data = fh.read(limit + 1)
    except (zipfile.BadZipFile, zipfile.LargeZipFile, NotImplementedError, EOFError, ValueError,
            RuntimeError, zlib.error, lzma.LZMAError) as exc:
        raise ValueError(f"{where}: cannot read member {name!r}: {exc}") from exc
    if len(data) != info.file_size:
        raise ValueError(f"{where}: member {name!r} holds {len(data)} bytes, its ZIP entry says {info.file_size}")
    return data


def read_container(path):
    """Open a container written by :func:`write_container`.

    "meta.json" and "manifest.json" are read now; the chunk members the manifest names are
    read when ``members`` is indexed, and only those. Each chunk's "size_bytes" must equal its
    member's size, and a compressed member must not expand implausibly; both are checked here,
    before any member is read. A file that is no container, or whose records or sizes do not
    hold together, raises ``ValueError`` naming the file and the member (an unreadable file
    raises the ``OSError``). The file stays open until the container is closed or dropped.
    """
    where = os.fspath(path)
    where = os.fsdecode(where) if isinstance(where, bytes) else where
    if not stat.S_ISREG(os.stat(where).st_mode):
        raise ValueError(f"{where} is not a regular file, so not a .zolv container")
    fh = _open_file(where)
    try:
        if not stat.S_ISREG(os.fstat(fh.fileno()).st_mode):
            raise ValueError(f"{where} is not a regular file, so not a .zolv container")
        try:
            zf = zipfile.ZipFile(fh, "r")
        except (zipfile.BadZipFile, zipfile.LargeZipFile, EOFError, ValueError, struct.error,
                UnicodeDecodeError, NotImplementedError) as exc:
            raise ValueError(f"{where} is not a .zolv container (not a readable ZIP archive): {exc}") from exc
    except BaseException:
        fh.close()
        raise
    archive = _Archive(fh, zf)
    try:
        return _read_records(archive, where)
    except BaseException:
        archive.close()
        raise


def _open_file(path):
    return open(path, "rb")


def _read_records(archive, where):
    zf = archive.zf
    infos = {}
    for info in zf.infolist():
        infos.setdefault(info.filename, info)
    if META_MEMBER not in infos or MANIFEST_MEMBER not in infos:
        raise ValueError(f"{where} is not a .zolv container: meta.json or manifest.json missing")
    meta_d = parse_json_map(_read_member(zf, infos[META_MEMBER], RECORD_MAX_BYTES, where),
                            f"{where}: member {META_MEMBER!r}")
    man_d = parse_json_map(_read_member(zf, infos[MANIFEST_MEMBER], RECORD_MAX_BYTES, where),
                           f"{where}: member {MANIFEST_MEMBER!r}")
    version = str(man_d.get("format_version", meta_d.get("format_version", "")))
    if version != FORMAT_VERSION:
        raise ValueError(f"{where}: unsupported container format version {version!r}")
    meta_fields = {k: v for k, v in meta_d.items() if k != "format_version"}
    man_fields = {k: v for k, v in man_d.items() if k != "format_version"}
    meta = build_record(f"{where}: member {META_MEMBER!r}", Meta.from_dict, meta_fields)
    manifest = build_record(f"{where}: member {MANIFEST_MEMBER!r}", Manifest.from_dict, man_fields)
    members = {}
    for i, entry in enumerate(manifest.chunks):
        name = entry.file
        if not isinstance(name, str) or name in (META_MEMBER, MANIFEST_MEMBER):
            raise ValueError(f"{where}: chunk entry {i} names the member {name!r}")
        size = entry.size_bytes
        if isinstance(size, bool) or not isinstance(size, int) or size < 0:
            raise ValueError(f"{where}: chunk {name!r} has size_bytes {size!r}; expected a whole number")
        info = infos.get(name)
        if info is None:
            raise ValueError(f"{where}: the manifest names the chunk {name!r}, which the archive lacks")
        if info.file_size != size:
            raise ValueError(f"{where}: chunk {name!r} is {info.file_size} bytes, "
                             f"the manifest's size_bytes says {size}")
        _check_expansion(info, where)
        members.setdefault(name, (info, size))
    return Container(version, meta, manifest, ChunkMembers(archive, members, where), meta_d, man_d)
