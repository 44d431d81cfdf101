"""What ``dazuze info`` prints about a container: shape, bands, units, time axis, CRS, the
errors the compressor recorded, and the bytes of every section."""
import os
import zipfile


def _fmt(v):
    return f"{v:.4g}" if isinstance(v, float) else str(v)


def describe_container(path):
    """Printable lines describing a .zolv container."""
    from dazuze.format.chunk_io import read_chunk_bytes
    from dazuze.format.container import read_container
    from dazuze.format.meta import band_value_mappings
    from dazuze.xio import file_description

    path = os.fspath(path)
    cont = read_container(path)
    meta = cont.meta
    T, H, W, C = (int(v) for v in meta.shape)
    extras, dsd = file_description(meta)
    lines = [f"{path}: {os.path.getsize(path):,} bytes, format {cont.format_version}",
             f"  shape: {T} frames x {H} rows x {W} columns x {C} bands (stored dtype {meta.dtype})"]
    if dsd is not None:
        lines.append(f"  variable: {extras[0].get('variable')}, dimensions {tuple(dsd['dims'])}"
                     + (" (latitude ascending in the source)" if dsd.get("y_flipped") else ""))
    for i, b in enumerate(meta.bands):
        ex = extras[i] if i < len(extras) else {}
        attrs = ex.get("attrs") or {}
        units = attrs.get("units", "")
        coords = ", ".join(f"{k}={v}" for k, v in (ex.get("coords") or {}).items())
        desc = attrs.get("long_name") or ""
        lines.append(f"  band {i}: {b.name}" + (f" [{units}]" if units else "") + (f" {desc}" if desc else "")
                     + (f" ({coords})" if coords else ""))
    if meta.time is not None and meta.time.values:
        vals = meta.time.values
        cal = dsd["time"]["calendar"] if dsd is not None else meta.time.calendar
        lines.append(f"  time: {len(vals)} frames, {vals[0]} .. {vals[-1]}, calendar {cal}")
    lines.append(f"  crs: {meta.crs or 'none'}")
    if meta.transform is not None:
        lines.append(f"  transform: {[round(float(v), 9) for v in list(meta.transform)[:6]]}")
    mappings = band_value_mappings(meta)
    with zipfile.ZipFile(path) as zf:
        infos = {i.filename: i for i in zf.infolist()}
    lines.append("  sections:")
    for name in ("meta.json", "manifest.json"):
        if name in infos:
            lines.append(f"    {name}: {infos[name].compress_size:,} bytes")
    totals = {"weights": 0, "mask": 0, "residual": 0}
    for k, entry in enumerate(cont.manifest.chunks):
        payload = read_chunk_bytes(cont.members[entry.file], name=f"{path}: chunk {entry.file!r}")
        sizes = {"weights": len(payload.weights), "mask": len(payload.mask), "residual": len(payload.residual)}
        for key in totals:
            totals[key] += sizes[key]
        if k < 8:
            lines.append(f"    {entry.file}: {entry.size_bytes:,} bytes (weights {sizes['weights']:,}, mask "
                         f"{sizes['mask']:,}, residual {sizes['residual']:,})")
            q = (payload.meta.extras or {}).get("quality_metrics")
            if isinstance(q, dict):
                lines.append("      recorded errors: " + _metrics_text(q, mappings))
    if len(cont.manifest.chunks) > 1:
        lines.append(f"    all {len(cont.manifest.chunks)} chunks: weights {totals['weights']:,}, mask "
                     f"{totals['mask']:,}, residual {totals['residual']:,} bytes")
    return lines


def _metrics_text(q, mappings):
    """The compressor's recorded metrics per band, in physical units (a band's value mapping
    applied to errors recorded in the [0, 1] units of its training)."""
    bands = q.get("bands")
    if not isinstance(bands, list):
        return ", ".join(f"{k} {_fmt(v)}" for k, v in list(q.items())[:6])
    parts = []
    for i, b in enumerate(bands):
        if not isinstance(b, dict):
            continue
        scale = abs(mappings[i][0]) if mappings and i < len(mappings) else 1.0
        vals = ", ".join(f"{k} {_fmt(float(b[k]) * scale)}" for k in ("rmse", "mae", "max")
                         if isinstance(b.get(k), (int, float)))
        parts.append(f"band {i}: {vals}")
    where = f" over {q['n_valid']:,} values" if isinstance(q.get("n_valid"), int) else ""
    return "; ".join(parts) + where
