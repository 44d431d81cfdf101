"""The .zolv container: a ZIP archive of format version 0.9.

Members:

* "meta.json": the dataset metadata record (``Meta.to_dict()``) plus "format_version";
* "manifest.json": the manifest (``Manifest.to_dict()``) plus "format_version";
* one member per chunk, named by ``encode_chunk_filename`` (e.g. "chunks/time0_y0_x0.zolvc"),
  holding the chunk bytes of ``write_chunk_bytes``, stored without further compression.

The archive comment is b"ZOLV 0.9". Writes are atomic: the archive is written to a
temporary file in the destination folder (missing folders are created) and renamed
over the destination only once complete, so a failed write leaves no partial file and
an existing container stays untouched.
"""
from dataclasses import dataclass
import json
import os
import tempfile
from typing import Dict
import zipfile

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


def atomic_write(path, write_fn):
    """Write ``path`` through ``write_fn(fileobj)`` into a temporary sibling, then rename it into place."""
    path = os.fspath(path)
    folder = os.path.dirname(os.path.abspath(path))
    os.makedirs(folder, exist_ok=True)
    mode = _new_file_mode(path)
    base = os.path.basename(path)
    # a long name leaves no room for the temporary name's additions
    prefix = "." + base + "." if len(os.fsencode(base)) <= 200 else ".zolv."
    fd, tmp = tempfile.mkstemp(prefix=prefix, suffix=".tmp", dir=folder)
    try:
        with os.fdopen(fd, "wb") as fh:
            write_fn(fh)
            fh.flush()
            os.fsync(fh.fileno())
        os.chmod(tmp, mode)
        os.replace(tmp, path)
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

        return read_chunk_bytes(self.chunk_bytes(i))


def read_container(path):
    """Open a container written by :func:`write_container`."""
    with zipfile.ZipFile(os.fspath(path), "r") as zf:
        names = zf.namelist()
        if META_MEMBER not in names or MANIFEST_MEMBER not in names:
            raise ValueError("not a .zolv container: meta.json or manifest.json missing")
        meta_d = json.loads(zf.read(META_MEMBER).decode("utf-8"))
        man_d = json.loads(zf.read(MANIFEST_MEMBER).decode("utf-8"))
        version = str(man_d.get("format_version", meta_d.get("format_version", "")))
        if version != FORMAT_VERSION:
            raise ValueError(f"unsupported container format version {version!r}")
        members = {n: zf.read(n) for n in names if n not in (META_MEMBER, MANIFEST_MEMBER)}
    meta_fields = {k: v for k, v in meta_d.items() if k != "format_version"}
    man_fields = {k: v for k, v in man_d.items() if k != "format_version"}
    return Container(version, Meta.from_dict(meta_fields), Manifest.from_dict(man_fields), members, meta_d, man_d)
