"""Decompression counterpart of dazuze.encoder.compression.fast_compress."""
import zstandard

_BLOCK = 1 << 20


def fast_decompress(data, max_size=None, what="zstd data"):
    """Decompress one or more concatenated zstd frames.

    With ``max_size`` the output may hold at most that many bytes: a first frame whose
    header declares more is refused before anything is inflated, and the stream is read
    with a cap, so a small input that would expand beyond the bound (a decompression
    bomb) raises ``ValueError`` naming ``what`` instead of filling memory. Corrupt data
    raises ``ValueError`` naming ``what`` too, the codec's error as its cause.
    """
    data = bytes(data)
    if max_size is not None:
        max_size = int(max_size)
        if max_size < 0:
            raise ValueError(f"max_size must be 0 or more, got {max_size}")
        try:
            declared = zstandard.get_frame_parameters(data).content_size
        except zstandard.ZstdError as exc:
            if not data:
                return b""
            raise ValueError(f"{what} is not a zstd stream: {exc}") from exc
        if declared != zstandard.CONTENTSIZE_UNKNOWN and declared > max_size:
            raise ValueError(f"{what} declares {declared} bytes once decompressed, more than the "
                             f"{max_size} bytes expected")
    dctx = zstandard.ZstdDecompressor()
    out = bytearray()
    try:
        with dctx.stream_reader(data, read_across_frames=True) as reader:
            while True:
                want = _BLOCK if max_size is None else min(_BLOCK, max_size + 1 - len(out))
                block = reader.read(want)
                if not block:
                    break
                out += block
                if max_size is not None and len(out) > max_size:
                    raise ValueError(f"{what} decompresses to more than the {max_size} bytes expected")
    except zstandard.ZstdError as exc:
        raise ValueError(f"{what} is not a valid zstd stream: {exc}") from exc
    return bytes(out)
