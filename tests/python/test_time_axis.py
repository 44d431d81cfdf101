"""The time axis of meta.json: a regular axis as start, step and count, any other as its list."""
import json
import zipfile

import numpy as np
import pytest

from dazuze.format.meta import Meta, TimeInfo, regular_axis

HOURLY = [f"2020-01-{d:02d}T{h:02d}:00:00Z" for d in range(1, 32) for h in range(24)]


@pytest.mark.parametrize("values, compact", [
    (HOURLY, {"start": "2020-01-01T00:00:00Z", "step_seconds": 3600, "count": 744}),
    (["1999-12-30T00:00:00Z", "1999-12-31T00:00:00Z", "2000-01-01T00:00:00Z"],
     {"start": "1999-12-30T00:00:00Z", "step_seconds": 86400, "count": 3}),
    (["1999-01-31T00:00:00Z", "1999-02-28T00:00:00Z", "1999-03-31T00:00:00Z"], None),  # months differ
    (HOURLY[:2], None),  # too short to pay
    (["2020-01-01Z", "2020-01-02Z", "2020-01-03Z"], None),  # another text form: the key would not give it back
    (["2020-01-01T00:00:00+01:00", "2020-01-01T01:00:00+01:00", "2020-01-01T02:00:00+01:00"], None),
    (["2020-01-01T00:00:00.5Z", "2020-01-01T00:00:01.5Z", "2020-01-01T00:00:02.5Z"], None),
    (HOURLY[:5][::-1], None),  # descending
    (HOURLY[:3] + HOURLY[4:6], None),  # a gap
    (["2020-01-01T00:00:00Z"] * 4, None),
])
def test_regular_axes_are_written_compact_and_read_back_text_for_text(values, compact):
    assert regular_axis(values) == compact
    t = TimeInfo(values=list(values), calendar="gregorian", global_start=values[0], global_end=values[-1])
    d = t.to_dict()
    assert d["values"] == list(values) and d.get("regular") == compact
    assert TimeInfo.from_dict(json.loads(json.dumps(d))) == t
    if compact:  # a record that leaves the list out is read from the key alone
        assert TimeInfo.from_dict(json.loads(json.dumps(dict(d, values=[])))) == t


@pytest.mark.parametrize("regular, message", [
    ({"start": "2020-01-01T00:00:00", "step_seconds": 60, "count": 3}, "ending in 'Z'"),
    ({"start": "2020-01-01Z", "step_seconds": 60, "count": 3}, "YYYY-MM-DDTHH:MM:SSZ"),
    ({"start": "not a dateZ", "step_seconds": 60, "count": 3}, "not an ISO 8601"),
    ({"start": "2020-01-01T00:00:00Z", "step_seconds": 0, "count": 3}, "positive step"),
    ({"start": "2020-01-01T00:00:00Z", "step_seconds": 1.5, "count": 3}, "must be an integer"),
    ({"start": "2020-01-01T00:00:00Z", "step_seconds": 60, "count": 1 << 40}, "count in"),
    ({"start": "2020-01-01T00:00:00Z", "step_seconds": 60}, "must be an integer"),
    ([1, 2], "must be a map"),
])
def test_a_bad_regular_key_is_refused(regular, message):
    with pytest.raises(ValueError, match=message):
        TimeInfo.from_dict({"values": [], "regular": regular})


def test_a_regular_count_other_than_the_frames_is_refused():
    d = Meta(shape=[4, 2, 2, 1], time=TimeInfo(values=HOURLY[:3])).to_dict()
    d["time"]["values"] = []
    with pytest.raises(ValueError, match="counts 3 frames, the shape 4"):
        Meta.from_dict(d)


def test_an_hourly_file_stores_the_compact_axis_and_rebuilds_the_same_times(tmp_path):
    import zarr

    import dazuze.encoder.compressor as cm
    from dazuze.decode import reconstruct, time_coordinates
    from dazuze.format.container import read_container
    from dazuze.utils.date_utils import normalize_time
    from testkit import TINY_MODEL

    T = 40
    g = zarr.open_group(str(tmp_path / "hourly.zarr"), mode="w")
    g.create_dataset("time", data=np.arange(T, dtype=np.float64)).attrs.update(
        {"_ARRAY_DIMENSIONS": ["time"], "units": "hours since 2001-03-01 00:00:00", "calendar": "standard"})
    data = np.linspace(0, 1, T * 36, dtype=np.float32).reshape(T, 6, 6)
    g.create_dataset("v", data=data).attrs["_ARRAY_DIMENSIONS"] = ["time", "y", "x"]
    c = cm.ZOLVCompressor(train_mode="native_cpu")
    c.load_dataset_zarr(str(tmp_path / "hourly.zarr"), variable="v", valid_range=[0.0, 1.0])
    listed = [str(v) + ("" if str(v).endswith("Z") else "Z") for v in c.meta_info["timestamps"]]
    c.prepare_training_data_optimized()
    c.build_zolv_model(**TINY_MODEL)
    c.fit(epochs=1, batch_size=256, early_stop=False, min_steps=5)
    out = tmp_path / "hourly.zolv"
    c.save_zolv(str(out), quantization_bit=8, save_residuals=False)
    with zipfile.ZipFile(out) as z:
        stored = json.loads(z.read("meta.json"))["time"]
    assert stored["values"] == listed and stored["regular"] == {"start": "2001-03-01T00:00:00Z",
                                                           "step_seconds": 3600, "count": T}
    meta = read_container(str(out)).meta
    assert list(meta.time.values) == listed
    want = normalize_time(listed, meta.time.global_start, meta.time.global_end).astype(np.float32)
    np.testing.assert_array_equal(time_coordinates(meta), want)
    assert reconstruct(str(out)).shape == (T, 6, 6, 1)
