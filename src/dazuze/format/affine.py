"""Affine georeference of a dataset.

The stored form is the six coefficients (a, b, c, d, e, f) of the map

    x_geo = a * column + b * row + c
    y_geo = d * column + e * row + f

in the order of rasterio's ``Affine`` (``tuple(transform)[:6]``).
"""
from collections import namedtuple
import numbers


class Affine(namedtuple("Affine", "a b c d e f")):
    """Six affine coefficients; JSON form is the list [a, b, c, d, e, f]."""

    __slots__ = ()

    def to_list(self):
        return [float(v) for v in self]

    def to_dict(self):  # used by the JSON conversion of Meta
        return self.to_list()

    def to_gdal(self):
        """GDAL geotransform order (c, a, b, f, d, e)."""
        return (self.c, self.a, self.b, self.f, self.d, self.e)

    def apply(self, column, row):
        return (self.a * column + self.b * row + self.c, self.d * column + self.e * row + self.f)


def _number(v):
    if isinstance(v, bool) or not isinstance(v, numbers.Real):
        # NumPy scalars are numbers.Real too; strings and None are not.
        raise TypeError(f"affine coefficient must be a real number, got {type(v).__name__}")
    return float(v)


def coerce_affine(tx):
    """Read a transform into an :class:`Affine`.

    Accepted forms: an ``Affine`` of this module, any object with attributes
    ``a`` .. ``f`` (rasterio / affine ``Affine``), a sequence of six coefficients in
    the order (a, b, c, d, e, f), a sequence of nine (a 3 x 3 matrix in row-major
    order whose last row is 0, 0, 1), a 3 x 3 nested sequence, or a map with the
    keys "a" .. "f". Anything else raises ``TypeError`` or ``ValueError``.
    """
    if isinstance(tx, Affine):
        return tx
    if tx is None:
        raise TypeError("no transform given")
    if isinstance(tx, dict):
        try:
            return Affine(*(_number(tx[k]) for k in "abcdef"))
        except KeyError as e:
            raise ValueError(f"transform map lacks the coefficient {e.args[0]!r}") from None
    if all(hasattr(tx, k) for k in "abcdef") and not isinstance(tx, (list, tuple)):
        return Affine(*(_number(getattr(tx, k)) for k in "abcdef"))
    if isinstance(tx, (str, bytes)):
        raise TypeError("a transform cannot be read from text")
    try:
        items = list(tx)
    except TypeError:
        raise TypeError(f"cannot read a transform from {type(tx).__name__}") from None
    if len(items) == 3 and all(hasattr(r, "__len__") and len(r) == 3 for r in items):
        items = [v for r in items for v in r]
    if len(items) == 9:
        tail = [_number(v) for v in items[6:]]
        if tail != [0.0, 0.0, 1.0]:
            raise ValueError("the last row of an affine matrix must be 0, 0, 1")
        items = items[:6]
    if len(items) != 6:
        raise ValueError(f"a transform needs 6 coefficients, got {len(items)}")
    return Affine(*(_number(v) for v in items))
