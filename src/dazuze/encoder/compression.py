"""Compression of the raw weight section (zstd)."""
import zstandard

DEFAULT_LEVEL = 3


def fast_compress(data, level=DEFAULT_LEVEL):
    """Compress bytes-like data into one zstd frame (content size recorded)."""
    return zstandard.ZstdCompressor(level=level, write_content_size=True).compress(bytes(data))
