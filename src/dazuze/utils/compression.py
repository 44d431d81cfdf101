"""Decompression counterpart of dazuze.encoder.compression.fast_compress."""
import zstandard


def fast_decompress(data):
    """Decompress one or more concatenated zstd frames."""
    dctx = zstandard.ZstdDecompressor()
    out = bytearray()
    with dctx.stream_reader(bytes(data), read_across_frames=True) as reader:
        while True:
            block = reader.read(1 << 20)
            if not block:
                break
            out += block
    return bytes(out)
