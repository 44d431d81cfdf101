"""Conversion of metadata values into plain JSON types.

The records of the format library hold whatever the encoder hands them (NumPy
scalars and arrays, tuples, dates, CRS objects, ...). Everything that goes into
"meta.json", "manifest.json" or a chunk header passes through :func:`to_jsonable`
first, so the stored text is always valid JSON (NaN and infinities included:
they become the strings "NaN", "Infinity" and "-Infinity").
"""
import datetime as _dt
import json
import math

import numpy as np


def _float(v):
    v = float(v)
    if math.isnan(v):
        return "NaN"
    if math.isinf(v):
        return "Infinity" if v > 0 else "-Infinity"
    return v


def to_jsonable(value):
    """Return ``value`` as nested dicts, lists, strings, numbers, booleans and None."""
    if value is None or isinstance(value, (bool, str)):
        return value
    if isinstance(value, int):
        return int(value)
    if isinstance(value, float):
        return _float(value)
    if isinstance(value, np.bool_):
        return bool(value)
    if isinstance(value, np.integer):
        return int(value)
    if isinstance(value, np.floating):
        return _float(value)
    if isinstance(value, np.ndarray):
        return to_jsonable(value.tolist())
    if isinstance(value, np.datetime64):
        return str(value)
    if isinstance(value, (bytes, bytearray, memoryview)):
        return bytes(value).hex()
    if isinstance(value, dict):
        return {str(k): to_jsonable(v) for k, v in value.items()}
    if isinstance(value, (list, tuple)):
        return [to_jsonable(v) for v in value]
    if isinstance(value, (_dt.datetime, _dt.date, _dt.time)):
        return value.isoformat()
    to_dict = getattr(value, "to_dict", None)
    if callable(to_dict):
        return to_jsonable(to_dict())
    for attr in ("to_string", "to_wkt"):
        fn = getattr(value, attr, None)
        if callable(fn):
            try:
                return str(fn())
            except Exception:  # pragma: no cover - odd CRS objects
                pass
    if hasattr(value, "__iter__") and not isinstance(value, (str, bytes)):
        return [to_jsonable(v) for v in value]
    return str(value)


def parse_json_map(raw, what):
    """The JSON object held by the UTF-8 bytes ``raw`` (a member or header named ``what``).

    Text that is not UTF-8, not JSON, nested beyond the interpreter's recursion limit or
    not an object raises ``ValueError`` naming ``what``, with the parser's error as its cause.
    """
    try:
        text = bytes(raw).decode("utf-8")
    except UnicodeDecodeError as exc:
        raise ValueError(f"{what} is not UTF-8 text: {exc}") from exc
    try:
        value = json.loads(text)
    except RecursionError as exc:
        raise ValueError(f"{what} nests too deeply to be read") from exc
    except ValueError as exc:
        raise ValueError(f"{what} is not valid JSON: {exc}") from exc
    if not isinstance(value, dict):
        raise ValueError(f"{what} must hold a JSON object, got {type(value).__name__}")
    return value


def build_record(what, build, value):
    """``build(value)``; a malformed map (missing key, wrong type or value) raises ``ValueError`` naming ``what``."""
    try:
        return build(value)
    except KeyError as exc:
        raise ValueError(f"{what} lacks the key {exc.args[0]!r}") from exc
    except RecursionError as exc:
        raise ValueError(f"{what} nests too deeply to be read") from exc
    except (TypeError, ValueError, AttributeError, OverflowError) as exc:
        raise ValueError(f"{what} is malformed: {exc}") from exc
