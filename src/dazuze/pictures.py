"""The job's picture: every band (up to ``MAX_BANDS``) of the frame with the largest error,
labelled with the frame's date, and for each band a strip of each file's RMSE over time."""
import numpy as np

MAX_BANDS = 6  # band rows drawn at most


def worst_frame(rebuilt, source, spread):
    """(frame, band) of the largest error relative to the band's spread."""
    best, where = -1.0, (0, 0)
    for b in range(source.shape[3]):
        e = np.abs(rebuilt[..., b].astype(np.float64) - source[..., b])
        per_frame = np.nanmax(np.where(np.isfinite(e), e, -1.0).reshape(e.shape[0], -1), axis=1)
        t = int(np.argmax(per_frame))
        rel = per_frame[t] / (spread[b] or 1.0)
        if rel > best:
            best, where = rel, (t, b)
    return where


def _date(timestamps, frame):
    if timestamps and 0 <= frame < len(timestamps):
        return str(timestamps[frame])[:10] if str(timestamps[frame]).endswith("T00:00:00") else str(timestamps[frame])
    return f"frame {frame}"


def write_picture(path, source, results, frame, band, band_names, units, timestamps=None):
    """For the frame ``frame`` (the one with the largest error, found in ``band``): one row
    per band with the source, the standard file's rebuild, its error and (when written) the
    rectified file's error; below, each file's RMSE of every frame, per band. Returns the
    titles of the first row's panels (the PNG's "Description" lists them)."""
    import matplotlib

    matplotlib.use("Agg")
    import matplotlib.pyplot as plt

    if isinstance(band_names, str):
        band_names = [band_names]
    C = source.shape[3]
    rows = list(range(min(C, MAX_BANDS)))
    if band not in rows:
        rows[-1] = band
    unit = f" [{units}]" if units else ""
    std_name, std = results[0]
    ncol = 2 + len(results)
    fig = plt.figure(figsize=(4.0 * ncol, 3.4 * len(rows) + 2.6))
    grid = fig.add_gridspec(len(rows) + 1, ncol, height_ratios=[3.4] * len(rows) + [2.2])
    first_titles = None
    for row, b in enumerate(rows):
        def summary(r):
            e = r["errors"][b]
            return f"{r['ratio']:.1f}:1, rmse {e['rmse']:.3g}, max {e['max']:.3g}"

        src = source[frame, :, :, b]
        std_img = std["cube"][frame, :, :, b]
        panels = [(f"source, band {band_names[b]}", src, "value"),
                  (f"rebuilt from {std_name}\n{summary(std)}", std_img, "value"),
                  (f"error of {std_name}\n{summary(std)}", std_img - src, "error")]
        for name, r in results[1:]:
            panels.append((f"error of {name}\n{summary(r)}", r["cube"][frame, :, :, b] - src, "error"))
        if first_titles is None:
            first_titles = [t.replace("\n", " | ") for t, _, _ in panels]
        finite = src[np.isfinite(src)]
        vmin, vmax = (float(finite.min()), float(finite.max())) if finite.size else (0.0, 1.0)
        emax = 1e-12
        for _, img, kind in panels:
            e = np.abs(img[np.isfinite(img)])
            if kind == "error" and e.size:
                emax = max(emax, float(e.max()))
        for col, (title, img, kind) in enumerate(panels):
            ax = fig.add_subplot(grid[row, col])
            cmap = plt.get_cmap("viridis" if kind == "value" else "RdBu_r").copy()
            cmap.set_bad("0.6")  # no data in grey
            lim = (vmin, vmax) if kind == "value" else (-emax, emax)
            im = ax.imshow(np.ma.masked_invalid(img), cmap=cmap, vmin=lim[0], vmax=lim[1], interpolation="nearest")
            fig.colorbar(im, ax=ax, shrink=0.8,
                         label=band_names[b] + unit if kind == "value" else f"rebuilt - source{unit}")
            ax.set_xticks([])
            ax.set_yticks([])
            ax.set_title(title, fontsize=8)
    T = source.shape[0]
    x = np.arange(T)
    ticks = x if T <= 12 else np.linspace(0, T - 1, 12).round().astype(int)
    strips = grid[len(rows), :].subgridspec(1, len(rows), wspace=0.25)
    for k, b in enumerate(rows):  # one strip per band: each in its own units
        strip = fig.add_subplot(strips[0, k])
        for name, r in results:
            fr = r["errors"][b].get("frame_rmse")
            if fr:
                strip.plot(x, fr, marker=".", label=name)
        strip.set_xticks(ticks)
        strip.set_xticklabels([_date(timestamps, int(t)) for t in ticks], fontsize=6, rotation=35, ha="right")
        strip.axvline(frame, color="0.5", linestyle=":")
        strip.set_ylim(bottom=0)
        strip.set_ylabel(f"RMSE{unit}", fontsize=8)
        strip.set_title(f"RMSE of every frame, band {band_names[b]}", fontsize=8)
        strip.legend(fontsize=6, loc="best")
    fig.suptitle(f"{_date(timestamps, frame)} (frame {frame}): the frame with the largest error, "
                 f"in band {band_names[band]}", fontsize=10)
    fig.tight_layout()
    desc = (f"panels: {ncol}; bands: {len(rows)}; date: {_date(timestamps, frame)}; strip: rmse over time; "
            + " ;; ".join(first_titles))
    fig.savefig(path, dpi=80, metadata={"Description": desc})
    plt.close(fig)
    return first_titles
