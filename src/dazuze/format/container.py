"""The .zolv container: a ZIP archive of format version 0.9.

Members:

* "meta.json": the dataset metadata record (``Meta.to_dict()``) plus "format_version";
* "manifest.json": the manifest (``Manifest.to_dict()``) plus "format_version";
* one member per chunk, named by ``encode_chunk_filename`` (e.g. "chunks/time0_y0_x0.zolvc"),
  holding the chunk bytes of ``write_chunk_bytes``, stored without further compression.

The archive comment is b"ZOLV 0.9". Writes are atomic: the archive is written to a
temporary file in the destination folder (missing folders are created) and renamed
over the destination only once complete, so a failed write leaves no partial file and
an existing container stays untouched. A destination that is a symbolic link is
followed to the file it finally names, which is replaced in its own folder; a
destination that exists and is not a regular file (a folder, a device, a FIFO), or a
path ending in a separator (which names a folder), is refused before anything is written.

The reader trusts no size it has not checked: it reads only the two records and the
chunk members the manifest names, compares each chunk's "size_bytes" with its member
before reading it, and reads every member with its expected size as the bound.
"""
from dataclasses import dataclass
import json
import lzma
import os
import stat
import struct
import tempfile
from typing import Dict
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


def atomic_write(path, write_fn):
    """Write ``path`` through ``write_fn(fileobj)`` into a temporary sibling, then rename it into place.

    A symbolic link is followed: the file it finally points to is replaced (the link stays
    a link) and the temporary file lives beside that file. A target that exists and is not
    a regular file (a folder, a device, a FIFO) raises ``ValueError`` before anything is written.
    """
    path = os.fspath(path)
    if isinstance(path, bytes):
        path = os.fsdecode(path)
    target = _regular_target(path)
    folder = os.path.dirname(target)
    os.makedirs(folder, exist_ok=True)
    mode = _new_file_mode(target)
    base = os.path.basename(target)
    # a long name leaves no room for the temporary name's additions
    prefix = "." + base + "." if len(os.fsencode(base)) <= 200 else ".zolv."
    fd, tmp = tempfile.mkstemp(prefix=prefix, suffix=".tmp", dir=folder)
    try:
        with os.fdopen(fd, "wb") as fh:
            write_fn(fh)
            fh.flush()
            os.fsync(fh.fileno())
        os.chmod(tmp, mode)
        os.replace(tmp, target)
    except BaseException:
        try:
            os.unlink(tmp)
        except FileNotFoundError:
            pass
        raise


def _json_bytes(d):
    return json.dumps(d, indent=1, allow_nan=False).encode("utf-8")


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
    meta_json = dict(meta.to_dict(), format_version=FORMAT_VERSION)
    manifest_json = dict(manifest.to_dict(), format_version=FORMAT_VERSION)
    meta_b, manifest_b = _json_bytes(meta_json), _json_bytes(manifest_json)

    def member(name, compress_type):
        # fixed time stamp and permissions: the same content gives the same archive bytes
        info = zipfile.ZipInfo(name, date_time=(1980, 1, 1, 0, 0, 0))
        info.compress_type = compress_type
        info.external_attr = 0o644 << 16
        return info

    def write(fh):
        with zipfile.ZipFile(fh, "w", allowZip64=True) as zf:
            zf.comment = _COMMENT
            zf.writestr(member(META_MEMBER, zipfile.ZIP_DEFLATED), meta_b)
            zf.writestr(member(MANIFEST_MEMBER, zipfile.ZIP_DEFLATED), manifest_b)
            for name, data in members:
                # chunk sections are compressed already
                zf.writestr(member(name, zipfile.ZIP_STORED), data)

    atomic_write(path, write)


@dataclass
class Container:
    """A container read back: its format version, records and chunk members."""

    format_version: str
    meta: Meta
    manifest: Manifest
    members: Dict[str, bytes]
    meta_dict: dict
    manifest_dict: dict

    def chunk_bytes(self, i=0):
        return self.members[self.manifest.chunks[i].file]

    def chunk(self, i=0):
        from .chunk_io import read_chunk_bytes

        return read_chunk_bytes(self.chunk_bytes(i), name=f"chunk {self.manifest.chunks[i].file!r}")


# Largest "meta.json" / "manifest.json" read; a larger member is refused unread.
RECORD_MAX_BYTES = 64 << 20
# A compressed chunk member (chunks are written stored: their sections are compressed
# already) larger than 1 MiB that would expand more than this many times is refused unread.
MAX_CHUNK_EXPANSION = 100


def _read_member(zf, info, limit, where, chunk=False):
    """The bytes of one ZIP member, refused unread when its sizes are implausible, read with a bound."""
    name = info.filename
    if info.file_size > limit:
        raise ValueError(f"{where}: member {name!r} is {info.file_size} bytes, more than the {limit} expected")
    if chunk and info.compress_type != zipfile.ZIP_STORED and info.file_size > (1 << 20) and \
            info.file_size > MAX_CHUNK_EXPANSION * max(info.compress_size, 1):
        raise ValueError(f"{where}: member {name!r} would expand from {info.compress_size} to "
                         f"{info.file_size} bytes; refusing to decompress it")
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

    Only "meta.json", "manifest.json" and the chunk members the manifest names are read;
    each chunk's "size_bytes" must equal its member's size, which is checked before the
    member is read. A file that is no container, or whose records or sizes do not hold
    together, raises ``ValueError`` naming the file and the member (an unreadable file
    raises the ``OSError``).
    """
    where = os.fspath(path)
    where = os.fsdecode(where) if isinstance(where, bytes) else where
    if not stat.S_ISREG(os.stat(where).st_mode):
        raise ValueError(f"{where} is not a regular file, so not a .zolv container")
    try:
        zf = zipfile.ZipFile(where, "r")
    except (zipfile.BadZipFile, zipfile.LargeZipFile, EOFError, ValueError, struct.error,
            UnicodeDecodeError, NotImplementedError) as exc:
        raise ValueError(f"{where} is not a .zolv container (not a readable ZIP archive): {exc}") from exc
    with zf:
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
            if name not in members:
                members[name] = _read_member(zf, info, size, where, chunk=True)
    return Container(version, meta, manifest, members, meta_d, man_d)
