import datetime as dt

import numpy as np
import pytest

from dazuze.encoder.compression import fast_compress
from dazuze.utils.compression import fast_decompress
from dazuze.utils.date_utils import normalize_time, to_datetime64


def test_compress_roundtrip_and_concatenated_frames():
    data = bytes(range(256)) * 100
    packed = fast_compress(data)
    assert isinstance(packed, bytes) and len(packed) < len(data)
    assert fast_decompress(packed) == data
    assert fast_decompress(fast_compress(b"ab") + fast_compress(memoryview(b"cd"))) == b"abcd"
    assert fast_decompress(fast_compress(b"")) == b""


@pytest.mark.parametrize("value, expected", [
    ("1999-01-31", "1999-01-31T00:00:00"),
    ("1999-01-31 06:30:00", "1999-01-31T06:30:00"),
    ("1999-01-31T06:30:00Z", "1999-01-31T06:30:00"),
    ("2001-12-31T23:00:00+00:00", "2001-12-31T23:00:00"),
    ("2000-01-01T02:00:00+02:00", "2000-01-01T00:00:00"),
    (dt.date(2000, 5, 6), "2000-05-06T00:00:00"),
    (dt.datetime(2000, 1, 1, 3, tzinfo=dt.timezone(dt.timedelta(hours=3))), "2000-01-01T00:00:00"),
    (np.datetime64("2000-01-01T00:00:00.5"), "2000-01-01T00:00:00"),
])
def test_to_datetime64(value, expected):
    assert str(to_datetime64(value)) == expected


def test_normalize_time():
    dates = ["2000-01-01", "2000-01-02", "2000-01-05"]
    assert normalize_time(dates).tolist() == [0.0, 0.25, 1.0]
    assert normalize_time(dates, start="1999-12-31", end="2000-01-02").tolist() == [0.5, 1.0, 2.5]
    assert normalize_time(np.array(dates, dtype="datetime64[ns]")).tolist() == [0.0, 0.25, 1.0]
    assert normalize_time(["2000-01-01"]).tolist() == [0.0]
    assert normalize_time([]).size == 0
    with pytest.raises(ValueError, match="before its start"):
        normalize_time(dates, start="2001-01-01", end="2000-01-01")
    with pytest.raises(ValueError, match="cannot interpret"):
        normalize_time(["not a date"])
