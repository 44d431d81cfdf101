"""Chunk records and the byte layout of one chunk of a .zolv container.

A chunk carries the chunk metadata record (``ChunkMeta``: model configuration,
weight quantisation recipe, training value and time range, residual recipe and
the open ``extras`` map) and three byte sections: weights, mask and residuals.

Chunk byte layout, version 1 (every integer little-endian, unsigned)::

    offset      size  field
    0           8     magic b"ZOLVCHK\\x00"
    8           2     layout version (1)
    10          2     flags: bit 0 = mask section present, bit 1 = residual section present
    12          4     J, byte length of the header
    16          8     Lw, byte length of the weight section
    24          8     Lm, byte length of the mask section (0 when no mask is stored)
    32          8     Lr, byte length of the residual section (0 for a chunk without residuals)
    40          J     header: ChunkMeta.to_dict() as UTF-8 JSON
    40+J        Lw    weight section
    40+J+Lw     Lm    mask section
    40+J+Lw+Lm  Lr    residual section

The blob ends right after the residual section (length 40 + J + Lw + Lm + Lr).

Sections (written by the compressor, decoded here for readers and tests; the mask and
residual sections have one C++ codec each, encoder beside decoder, under ``cpp/format/``,
whose decoders ``dazuze.format._residual_codec`` exposes):

* Weight section: one zstd stream (``dazuze.encoder.compression.fast_compress``) of the
  raw parameters. Modes "int8_per_tensor_f16dec" / "int16_per_tensor_f16dec": for each
  encoding component in recipe order, "sizes"[i] signed integers (int8, or int16 LE) equal
  to round(weight * "scales"[i]); then "decoder_size" IEEE half-precision values (LE) of
  the decoder, all back to back without padding. Mode "float16": every component flattened
  and joined, as half-precision values. See :func:`decode_weights`.
* Mask section: empty, or u8 type (0 static, 1 per frame), i32 frame count F, i32 rows H,
  i32 columns W, then F records of u32 length + one zstd frame holding the frame's no-data
  bits (1 = no data) packed row-major, first pixel in the most significant bit.
  See :func:`decode_mask`.
* Residual section "chunked_v1": see :func:`decode_residuals`.
"""
from dataclasses import dataclass, field
import json
import math
import struct
from typing import Any, Dict, List, Optional

import numpy as np

from ._jsonable import build_record, parse_json_map, to_jsonable

MAGIC = b"ZOLVCHK\x00"
LAYOUT_VERSION = 1
_HEADER = struct.Struct("<8sHHIQQQ")
HEADER_SIZE = _HEADER.size  # 40

FLAG_MASK = 1
FLAG_RESIDUAL = 2


# --------------------------------------------------------------------------- records


class _MapRecord:
    """A record built from a recipe map: keeps every key, in the map's order."""

    _REQUIRED: tuple = ()

    def __init__(self, **fields):
        for k in self._REQUIRED:
            if k not in fields:
                raise ValueError(f"{type(self).__name__} needs the key {k!r}")
        self._fields = dict(fields)

    @classmethod
    def from_dict(cls, d):
        if d is None:
            raise TypeError(f"{cls.__name__}.from_dict needs a map, got None")
        return cls(**dict(d))

    def to_dict(self):
        return to_jsonable(self._fields)

    def __getattr__(self, name):
        fields = self.__dict__.get("_fields")
        if fields is not None and name in fields:
            return fields[name]
        raise AttributeError(f"{type(self).__name__!s} has no field {name!r}")

    def __getitem__(self, key):
        return self._fields[key]

    def get(self, key, default=None):
        return self._fields.get(key, default)

    def keys(self):
        return self._fields.keys()

    def __eq__(self, other):
        return type(self) is type(other) and self.to_dict() == other.to_dict()

    def __repr__(self):
        return f"{type(self).__name__}({self._fields!r})"


class QuantizationInfo(_MapRecord):
    """Weight quantisation recipe: "mode" and, for the integer modes, "scales", "sizes",
    "components", "decoder_size" and "decoder_name"."""

    _REQUIRED = ("mode",)

    def __init__(self, **fields):
        super().__init__(**fields)
        mode = self._fields["mode"]
        if not isinstance(mode, str):
            raise TypeError(f"quantisation mode must be text, got {type(mode).__name__}")
        if mode != "float16":
            for k in ("scales", "sizes", "components", "decoder_size", "decoder_name"):
                if k not in self._fields:
                    raise ValueError(f"quantisation mode {mode!r} needs the key {k!r}")

    @property
    def bits(self):
        """8 or 16 for the integer modes, None for "float16"."""
        mode = self._fields["mode"]
        if mode.startswith("int8"):
            return 8
        if mode.startswith("int16"):
            return 16
        return None


class ResidualInfo(_MapRecord):
    """Residual recipe ("dtype", "value_mode", "band_scales", "threshold", "scale",
    "main_codec", "outlier_layout", "outlier_count", "outlier_value_scale",
    "outlier_vals_codec")."""

    _REQUIRED = ("dtype", "outlier_layout", "outlier_count")


@dataclass
class TrainTimeRange:
    start: str
    end: str
    n_frames: int = 0

    def __post_init__(self):
        n = int(self.n_frames)
        if n < 0:
            raise ValueError(f"n_frames must be 0 or more, got {n}")
        self.n_frames = n

    def to_dict(self):
        return {"start": str(self.start), "end": str(self.end), "n_frames": self.n_frames}

    @classmethod
    def from_dict(cls, d):
        return cls(start=d["start"], end=d["end"], n_frames=d.get("n_frames", 0))


@dataclass
class ChunkMeta:
    """Chunk metadata record; ``extras`` is an open map (quality metrics, inference parameters)."""

    model_config: Dict[str, Any] = field(default_factory=dict)
    quantization_info: Optional[QuantizationInfo] = None
    train_data_range: List[list] = field(default_factory=list)
    train_time_range: Optional[TrainTimeRange] = None
    has_residuals: bool = False
    residual_info: Optional[ResidualInfo] = None
    extras: Dict[str, Any] = field(default_factory=dict)

    def to_dict(self):
        return {
            "model_config": to_jsonable(self.model_config),
            "quantization_info": to_jsonable(self.quantization_info),
            "train_data_range": to_jsonable(self.train_data_range),
            "train_time_range": to_jsonable(self.train_time_range),
            "has_residuals": bool(self.has_residuals),
            "residual_info": to_jsonable(self.residual_info),
            "extras": to_jsonable(self.extras),
        }

    @classmethod
    def from_dict(cls, d):
        q, r, t = d.get("quantization_info"), d.get("residual_info"), d.get("train_time_range")
        return cls(
            model_config=dict(d.get("model_config", {})),
            quantization_info=None if q is None else QuantizationInfo.from_dict(q),
            train_data_range=list(d.get("train_data_range", [])),
            train_time_range=None if t is None else TrainTimeRange.from_dict(t),
            has_residuals=bool(d.get("has_residuals", False)),
            residual_info=None if r is None else ResidualInfo.from_dict(r),
            extras=dict(d.get("extras", {})),
        )


@dataclass
class ChunkPayload:
    """A chunk read back: its record and its three sections."""

    meta: ChunkMeta
    weights: bytes
    mask: bytes
    residual: bytes
    layout_version: int = LAYOUT_VERSION


# --------------------------------------------------------------------------- names


def encode_chunk_filename(index, axes):
    """Member name of a chunk inside the container, e.g. "chunks/time0_y0_x0.zolvc"."""
    index, axes = list(index), list(axes)
    if len(index) != len(axes):
        raise ValueError(f"chunk index {index} does not match the axes {axes}")
    parts = []
    for i, a in zip(index, axes):
        a = str(a)
        if not a or not a.replace("_", "").isalnum() or "_" in a:
            raise ValueError(f"invalid axis name {a!r}")
        i = int(i)
        if i < 0:
            raise ValueError(f"chunk index must be 0 or more, got {i}")
        parts.append(f"{a}{i}")
    return "chunks/" + "_".join(parts) + ".zolvc"


def decode_chunk_filename(name):
    """Inverse of :func:`encode_chunk_filename`: returns (index, axes)."""
    if not (name.startswith("chunks/") and name.endswith(".zolvc")):
        raise ValueError(f"not a chunk member name: {name!r}")
    index, axes = [], []
    for part in name[len("chunks/"):-len(".zolvc")].split("_"):
        head = part.rstrip("0123456789")
        if not head or head == part:
            raise ValueError(f"not a chunk member name: {name!r}")
        axes.append(head)
        index.append(int(part[len(head):]))
    return index, axes


# --------------------------------------------------------------------------- chunk bytes


def _as_bytes(name, data):
    if data is None:
        return b""
    if isinstance(data, (bytes, bytearray, memoryview)):
        return bytes(data)
    raise TypeError(f"{name} section must be bytes, got {type(data).__name__}")


def write_chunk_bytes(chunk_meta, weights, mask, residual):
    """Return the bytes of one chunk (see the module docstring for the layout)."""
    if not isinstance(chunk_meta, ChunkMeta):
        raise TypeError(f"chunk_meta must be a ChunkMeta, got {type(chunk_meta).__name__}")
    w = _as_bytes("weight", weights)
    m = _as_bytes("mask", mask)
    r = _as_bytes("residual", residual)
    header = json.dumps(chunk_meta.to_dict(), allow_nan=False, separators=(",", ":")).encode("utf-8")
    flags = (FLAG_MASK if m else 0) | (FLAG_RESIDUAL if r else 0)
    return b"".join(
        [_HEADER.pack(MAGIC, LAYOUT_VERSION, flags, len(header), len(w), len(m), len(r)), header, w, m, r]
    )


def read_chunk_bytes(blob, name="chunk"):
    """Parse chunk bytes into a :class:`ChunkPayload` (record and the three sections).

    Bytes that do not follow the layout raise ``ValueError`` naming ``name``.
    """
    blob = bytes(blob)
    if len(blob) < HEADER_SIZE:
        raise ValueError(f"{name} is too short for a chunk: {len(blob)} bytes")
    magic, version, _flags, j, lw, lm, lr = _HEADER.unpack_from(blob, 0)
    if magic != MAGIC:
        raise ValueError(f"{name} is not a dazuze chunk (bad magic)")
    if version != LAYOUT_VERSION:
        raise ValueError(f"{name}: unsupported chunk layout version {version}")
    end = HEADER_SIZE + j + lw + lm + lr
    if end != len(blob):
        raise ValueError(f"{name}: chunk length {len(blob)} does not match its header ({end})")
    p = HEADER_SIZE
    header = parse_json_map(blob[p:p + j], f"the header of {name}")
    meta = build_record(f"the header of {name}", ChunkMeta.from_dict, header)
    p += j
    w = blob[p:p + lw]
    p += lw
    m = blob[p:p + lm]
    p += lm
    r = blob[p:p + lr]
    return ChunkPayload(meta=meta, weights=w, mask=m, residual=r, layout_version=version)


# --------------------------------------------------------------------------- section decoders

# Output bounds for sections whose size nothing else fixes (see the decoders' docstrings).
FLOAT16_WEIGHTS_MAX_BYTES = 1 << 28
MASK_MAX_PIXELS = 1 << 28
RESIDUAL_MAX_OUTLIERS = 1 << 26


def _count(value, what):
    """A whole number of 0 or more (bools and fractions refused)."""
    if isinstance(value, bool) or not isinstance(value, (int, np.integer)):
        raise ValueError(f"{what} must be a whole number, got {value!r}")
    if value < 0:
        raise ValueError(f"{what} must be 0 or more, got {value}")
    return int(value)


def _counts(values, what):
    if not isinstance(values, (list, tuple)):
        raise ValueError(f"{what} must be a list, got {type(values).__name__}")
    return [_count(v, f"{what}[{i}]") for i, v in enumerate(values)]


def _weight_recipe(q):
    """Integer-mode recipe as (bits, components, sizes, scales, decoder size, decoder name), checked."""
    mode = q.mode
    bits = q.bits
    if bits is None:
        raise ValueError(f"unknown quantisation mode {mode!r}")
    components, scales = q.components, q.scales
    for key, v in (("components", components), ("scales", scales)):
        if not isinstance(v, (list, tuple)):
            raise ValueError(f"quantisation recipe: {key!r} must be a list, got {type(v).__name__}")
    sizes = _counts(q.sizes, "quantisation recipe 'sizes'")
    if not (len(components) == len(sizes) == len(scales)):
        raise ValueError(f"quantisation recipe lists {len(components)} components, {len(sizes)} sizes and "
                         f"{len(scales)} scales")
    out_scales = []
    for i, sc in enumerate(scales):
        try:
            v = float(sc)
        except (TypeError, ValueError):
            raise ValueError(f"quantisation recipe 'scales'[{i}] must be a number, got {sc!r}") from None
        if not np.isfinite(v) or v == 0.0:
            raise ValueError(f"quantisation recipe 'scales'[{i}] must be finite and non-zero, got {sc!r}")
        out_scales.append(v)
    nd = _count(q.decoder_size, "quantisation recipe 'decoder_size'")
    return bits, [str(c) for c in components], sizes, out_scales, nd, str(q.decoder_name)


def decode_weights(weights_bytes, quantization_info, sizes=None, max_size=None):
    """Decode a weight section into a list of (name, float32 array) pairs.

    Integer modes: one pair per encoding component (stored integers divided by the
    component's scale) and the decoder last. "float16": one pair ("params", all values),
    or one pair per entry of ``sizes`` when given (names "c0", "c1", ...).

    The recipe (or ``sizes``) fixes the section's decompressed length; it is checked
    before anything is inflated and the stream is decompressed with that bound. A
    "float16" section without ``sizes`` is bounded by ``max_size`` bytes
    (default ``FLOAT16_WEIGHTS_MAX_BYTES``). Faults raise ``ValueError``.
    """
    from dazuze.format import _residual_codec
    from dazuze.utils.compression import fast_decompress

    q = quantization_info
    if not isinstance(q, QuantizationInfo):
        q = build_record("quantisation recipe", lambda d: QuantizationInfo.from_dict(d), q)
    mode = q.mode
    if mode == "float16":
        if sizes is not None:
            sizes = _counts(list(sizes), "sizes")
            expected = 2 * sum(sizes)
            raw = fast_decompress(weights_bytes, max_size=expected, what="weight section")
            if len(raw) != expected:
                raise ValueError(f"weight section holds {len(raw) // 2} values, sizes add up to {sum(sizes)}")
        else:
            cap = FLOAT16_WEIGHTS_MAX_BYTES if max_size is None else int(max_size)
            raw = fast_decompress(weights_bytes, max_size=cap, what="weight section")
        if len(raw) % 2:
            raise ValueError("float16 weight section has an odd length")
        vals = _residual_codec.decode_weight_section(raw, 0, [], [], 0)
        if sizes is None:
            return [("params", vals)]
        out, p = [], 0
        for i, n in enumerate(sizes):
            out.append((f"c{i}", vals[p:p + n]))
            p += n
        return out
    bits, components, counts, scales, nd, decoder_name = _weight_recipe(q)
    itype = np.dtype("<i1") if bits == 8 else np.dtype("<i2")
    expected = sum(counts) * itype.itemsize + 2 * nd
    raw = fast_decompress(weights_bytes, max_size=expected, what="weight section")
    if len(raw) != expected:
        raise ValueError(f"weight section is {len(raw)} bytes, recipe describes {expected}")
    vals = _residual_codec.decode_weight_section(raw, bits, counts, scales, nd)
    out, p = [], 0
    for name, n in zip(components + [decoder_name], counts + [nd]):
        out.append((name, vals[p:p + n]))
        p += n
    return out


def decode_mask(mask_bytes, shape=None):
    """Decode a mask section: None when empty, else (type_flag, bool array (F, H, W), True = no data).

    ``shape``, when given, is the chunk's (T, H, W): the section must cover H x W pixels
    and hold T frames, or one (a static mask); without it the section may describe at
    most ``MASK_MAX_PIXELS`` pixels. Each frame is decompressed
    with its packed size as the bound. Faults raise ``ValueError``.

    The section's codec (encoder and decoder) is ``cpp/format/mask_section``; this
    calls its decoder.
    """
    from dazuze.format import _residual_codec

    if shape is not None:
        T, Hs, Ws = (int(v) for v in shape)
        shape = (T, Hs, Ws)
    return _residual_codec.decode_mask_section(bytes(mask_bytes), shape, int(MASK_MAX_PIXELS))


@dataclass
class ResidualSection:
    """A decoded "chunked_v1" residual section."""

    shape: tuple  # (T, H, W, C), or None without outliers
    positions: np.ndarray  # int64 flat positions ((t*H + y)*W + x)*C + band, ascending
    stored: np.ndarray  # stored integers (int8 or int16)
    frame_scales: np.ndarray  # float32, one per frame
    values: np.ndarray  # float64 dequantised differences (target minus prediction)
    offsets: np.ndarray  # uint64 frame offset table (T + 1 entries)


def decode_residuals(residual_bytes, residual_info, shape=None):
    """Decode a "chunked_v1" residual section with its recipe (map or ResidualInfo).

    ``shape`` (T, H, W, C), when given, must match the section's header; without it the
    section may hold at most ``RESIDUAL_MAX_OUTLIERS`` outliers. Every count is checked
    against the bytes that carry it before a stream is decompressed, and each stream is
    decompressed with its expected size as the bound. Faults raise ``ValueError``.

    The section's codec (encoder and decoder) is ``cpp/format/sparse_track``: its
    decoder reads the bytes; the recipe's values are read here.
    """
    from dazuze.format import _residual_codec

    if isinstance(residual_info, ResidualInfo):
        info = residual_info.to_dict()
    else:
        info = build_record("residual recipe", dict, residual_info)
    data = bytes(residual_bytes)
    if shape is not None:
        shape = [int(v) for v in shape]
    layout = _residual_codec.sparse_track_layout(data, shape)
    if layout is None:
        return ResidualSection(None, np.zeros(0, dtype=np.int64), np.zeros(0, np.int16), np.zeros(0, np.float32),
                               np.zeros(0, np.float64), np.zeros(0, np.uint64))
    (T, H, W, C), offsets = layout
    dtype = info.get("dtype")
    if dtype not in ("int8", "int16"):
        raise ValueError(f"residual recipe 'dtype' must be 'int8' or 'int16', got {dtype!r}")
    native = info.get("value_mode") == "native"
    band_scales = None
    if native:
        try:
            band_scales = np.asarray(info.get("band_scales") or [], dtype=np.float64)
        except (TypeError, ValueError) as exc:
            raise ValueError(f"residual recipe 'band_scales' must be a list of numbers: {exc}") from exc
        if band_scales.shape != (C,):
            raise ValueError(f"residual recipe lists {band_scales.size} band scales for {C} bands")
        if not np.isfinite(band_scales).all():
            raise ValueError(f"residual recipe 'band_scales' must be finite, got {band_scales.tolist()}")
    S = H * W * C
    if T * S >= 1 << 63:
        raise ValueError(f"residual section shape {T} x {H} x {W} x {C} is too large")
    bound = T * S if shape is not None else min(T * S, RESIDUAL_MAX_OUTLIERS)
    declared = info.get("outlier_count")
    if declared is not None:
        declared = _count(declared, "residual recipe 'outlier_count'")
        if declared > bound:
            raise ValueError(f"residual recipe declares {declared} outliers, more than the {bound} "
                             "the section can hold")
        bound = declared
    positions, stored, frame_scales, values = _residual_codec.decode_sparse_track(
        data, shape, 1 if dtype == "int8" else 2, native, band_scales, bound, declared)
    return ResidualSection((T, H, W, C), positions, stored, frame_scales, values, offsets)


# --------------------------------------------------------------------------- model layout

# Largest model a reader builds: the engine holds four float32 copies of the parameters
# (values, gradients and two optimiser moments), 1 GiB at this count.
MODEL_MAX_PARAMS = 1 << 26
MODEL_MAX_OUTPUTS = 65536
_MAX_RESOLUTION = 16777216
_TEMPORAL_MODES = ("hash3d", "latent", "disable_temporal")


@dataclass
class ModelLayout:
    """What a chunk's "model_config" builds: the parameter components in the engine's order
    (name, size), the decoder's input width and the outputs per block cell."""

    components: List[tuple]
    input_dim: int
    output_dim: int
    n_bands: int
    block_size: tuple
    temporal_mode: str

    @property
    def n_params(self):
        return sum(n for _, n in self.components)


def _setting(cfg, key, required=True):
    if key not in cfg:
        if required:
            raise ValueError(f"'model_config' lacks the key {key!r}")
        return None
    return cfg[key]


def _whole_setting(value, key, lo, hi):
    """An integer setting (an integral float too, as the engine takes it) within [lo, hi]."""
    if isinstance(value, float) and math.isfinite(value) and value == math.floor(value):
        value = int(value)
    if isinstance(value, bool) or not isinstance(value, (int, np.integer)):
        raise ValueError(f"'model_config' key {key!r} must be a whole number, got {value!r}")
    if not lo <= value <= hi:
        raise ValueError(f"'model_config' key {key!r} must lie in [{lo}, {hi}], got {value}")
    return int(value)


def _real_setting(value, key):
    """A finite positive number."""
    if isinstance(value, bool) or not isinstance(value, (int, float, np.integer, np.floating)):
        raise ValueError(f"'model_config' key {key!r} must be a number, got {value!r}")
    v = float(value)
    if not (math.isfinite(v) and v > 0):
        raise ValueError(f"'model_config' key {key!r} must be a finite positive number, got {value!r}")
    return v


def _flag_setting(cfg, key):
    v = _setting(cfg, key, required=False)
    if v is None:
        return False
    if not isinstance(v, (bool, np.bool_)):
        raise ValueError(f"'model_config' key {key!r} must be true or false, got {v!r}")
    return bool(v)


def _grid_params(cfg, prefix, dims, divisor):
    """Parameters of one hash grid: per level, its vertices (capped by the table size) times
    its features; ``dims`` lists per axis whether it is the time axis (never divided)."""
    hash_size = _whole_setting(_setting(cfg, prefix + "hash_size"), prefix + "hash_size", 1, 1 << 31)
    base = _real_setting(_setting(cfg, prefix + "base_resolution"), prefix + "base_resolution")
    if math.floor(base) < 1:
        raise ValueError(f"'model_config' key {prefix + 'base_resolution'!r} must be at least 1, got {base!r}")
    levels = _whole_setting(_setting(cfg, prefix + "n_levels"), prefix + "n_levels", 1, 64)
    scale = _real_setting(_setting(cfg, prefix + "per_level_scale"), prefix + "per_level_scale")
    feats = _whole_setting(_setting(cfg, prefix + "features_per_level"), prefix + "features_per_level", 1, 64)
    total = 0
    for level in range(levels):
        try:
            r = math.floor(base * math.pow(scale, float(level)))
        except OverflowError:
            r = math.inf
        if not r <= _MAX_RESOLUTION:
            raise ValueError(f"'model_config' key {prefix + 'per_level_scale'!r} gives level {level} a resolution "
                             f"above {_MAX_RESOLUTION}")
        vertices = 1
        for is_time in dims:
            ra = r if is_time else math.floor(r / divisor)
            vertices = min(vertices * (max(ra, 1) + 1), 1 << 62)
        total += min(vertices, hash_size) * feats
    return total, levels * feats


def model_layout(model_config):
    """The parameter layout the engine builds from a chunk's "model_config" (checked as the
    engine checks it, without building anything).

    Settings that are missing, of the wrong type or out of range raise ``ValueError``
    naming the key; so does a model of more than ``MODEL_MAX_PARAMS`` parameters or
    ``MODEL_MAX_OUTPUTS`` outputs per cell.
    """
    cfg = model_config
    if not isinstance(cfg, dict):
        raise ValueError(f"'model_config' must be a map, got {type(cfg).__name__}")
    n_bands = _whole_setting(_setting(cfg, "n_bands"), "n_bands", 1, MODEL_MAX_OUTPUTS)
    bs = _setting(cfg, "block_size", required=False)
    bh = bw = 1
    if bs is not None:
        if not isinstance(bs, (list, tuple)) or len(bs) != 2:
            raise ValueError(f"'model_config' key 'block_size' must be a list of two whole numbers, got {bs!r}")
        bh = _whole_setting(bs[0], "block_size", 1, MODEL_MAX_OUTPUTS)
        bw = _whole_setting(bs[1], "block_size", 1, MODEL_MAX_OUTPUTS)
    if n_bands * bh * bw > MODEL_MAX_OUTPUTS:
        raise ValueError(f"'model_config' keys 'n_bands' and 'block_size' give {n_bands * bh * bw} outputs per "
                         f"cell, more than {MODEL_MAX_OUTPUTS}")
    if _flag_setting(cfg, "enable_deformation"):
        raise ValueError("'model_config' key 'enable_deformation' is not supported by the engine")
    mode = _setting(cfg, "temporal_mode", required=False) if "temporal_mode" in cfg else "hash3d"
    if mode not in _TEMPORAL_MODES:
        raise ValueError(f"'model_config' key 'temporal_mode' must be one of {list(_TEMPORAL_MODES)}, got {mode!r}")
    if _flag_setting(cfg, "disable_temporal"):
        mode = "disable_temporal"
    spatial, width = _grid_params(cfg, "xy_", (False, False), 1.0)
    components = [("spatial", spatial)]
    if mode != "disable_temporal":
        ss = _setting(cfg, "spatial_scale", required=False)
        ss = 1.0 if ss is None else _real_setting(ss, "spatial_scale")
        if mode == "hash3d":
            n, w = _grid_params(cfg, "t_", (False, False, True), ss)
            components.append(("phenology", n))
        else:
            n, w = _grid_params(cfg, "t_", (False, False), ss)
            nt, _ = _grid_params(cfg, "t_", (True,), 1.0)
            components += [("code", n), ("time", nt)]
        width += w
    hidden = _whole_setting(_setting(cfg, "decoder_hidden"), "decoder_hidden", 1, 4096)
    layers = _whole_setting(_setting(cfg, "n_hidden_layers"), "n_hidden_layers", 0, 32)
    dims = [width] + [hidden] * layers + [n_bands * bh * bw]
    components.append(("decoder", sum(dims[i + 1] * dims[i] + dims[i + 1] for i in range(len(dims) - 1))))
    layout = ModelLayout(components, width, n_bands * bh * bw, n_bands, (bh, bw), mode)
    if layout.n_params > MODEL_MAX_PARAMS:
        raise ValueError(f"'model_config' describes a model of {layout.n_params} parameters, more than "
                         f"{MODEL_MAX_PARAMS}")
    return layout


def check_weight_recipe(quantization_info, layout, weights_bytes=None):
    """The weight recipe of a chunk against the model its "model_config" builds: the same
    components, of the same sizes, in the same order (for "float16", the size the weight
    section's stream declares, when it declares one). Returns the component sizes."""
    q = quantization_info
    if q is None:
        raise ValueError("the chunk has no 'quantization_info'")
    sizes = [n for _, n in layout.components]
    if q.mode == "float16":
        declared = _declared_size(weights_bytes)
        if declared is not None and declared != 2 * layout.n_params:
            raise ValueError(f"the 'model_config' builds {layout.n_params} parameters; the float16 weight section "
                             f"declares {declared // 2}")
        return sizes
    _, components, counts, _, nd, _ = _weight_recipe(q)
    names = [c for c, _ in layout.components[:-1]]
    if components != names or counts != sizes[:-1] or nd != sizes[-1]:
        raise ValueError(f"'quantization_info' lists the components {components} of {counts} values and a decoder "
                         f"of {nd}; the 'model_config' builds {names} of {sizes[:-1]} and a decoder of {sizes[-1]}")
    return sizes


def _declared_size(data):
    """The decompressed size a zstd stream's first frame declares, or None."""
    import zstandard

    if not data:
        return None
    try:
        size = zstandard.get_frame_parameters(bytes(data)).content_size
    except zstandard.ZstdError:
        return None
    return None if size == zstandard.CONTENTSIZE_UNKNOWN else int(size)
