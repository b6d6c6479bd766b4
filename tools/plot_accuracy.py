#!/usr/bin/env python3
"""Draws the accuracy benchmark's table as an SVG: per setting and case, the median
position error of the matched peaks (both axes) against the SNR, beside the
square roots of the Cramer-Rao bounds for all samples and for the samples the
bank reads. Noise-free rows have no bound and are left out.

    build/release/accuracy > accuracy.md
    python3 tools/plot_accuracy.py accuracy.md accuracy.svg
"""
import math
import sys

WIDTH, HEIGHT = 820, 420
LEFT, RIGHT, TOP, BOTTOM = 70, 330, 20, 50
COLOURS = ["#1f77b4", "#d62728", "#2ca02c", "#9467bd", "#ff7f0e", "#8c564b"]


def read_rows(path):
    """The table's rows as dicts keyed by the header's column names."""
    rows, header = [], None
    with open(path) as f:
        for line in f:
            if not line.startswith("|") or line.startswith("|---"):
                continue
            cells = [c.strip() for c in line.strip().strip("|").split("|")]
            if header is None:
                header = cells
            else:
                rows.append(dict(zip(header, cells)))
    return rows


def series(rows):
    """Per setting and case: (snr, error, bound all, bound read) for finite SNRs."""
    out = {}
    for r in rows:
        if r["SNR dB"] == "inf":
            continue
        error = (float(r["err x med"]) + float(r["err y med"])) / 2
        point = (float(r["SNR dB"]), error, float(r["sqrt CRB all"]), float(r["sqrt CRB read"]))
        name = f'{r["setting"]}, {r["case"]}' if "case" in r else r["setting"]
        out.setdefault(name, []).append(point)
    return {name: sorted(points) for name, points in out.items()}


def svg(data):
    snrs = [p[0] for points in data.values() for p in points]
    values = [v for points in data.values() for p in points for v in p[1:] if v > 0]
    x_lo, x_hi = min(snrs), max(snrs)
    y_lo = 10 ** math.floor(math.log10(min(values)))
    y_hi = 10 ** math.ceil(math.log10(max(values)))
    plot_w, plot_h = WIDTH - LEFT - RIGHT, HEIGHT - TOP - BOTTOM

    def px(snr):
        return LEFT + (snr - x_lo) / ((x_hi - x_lo) or 1) * plot_w

    def py(v):
        return TOP + (math.log10(y_hi) - math.log10(v)) / math.log10(y_hi / y_lo) * plot_h

    parts = [f'<svg xmlns="http://www.w3.org/2000/svg" width="{WIDTH}" height="{HEIGHT}" '
             'font-family="sans-serif" font-size="12">',
             f'<rect x="{LEFT}" y="{TOP}" width="{plot_w}" height="{plot_h}" fill="none" stroke="black"/>']
    decade = y_lo
    while decade <= y_hi * 1.0001:
        y = py(decade)
        parts.append(f'<line x1="{LEFT}" y1="{y:.1f}" x2="{LEFT + plot_w}" y2="{y:.1f}" stroke="#ddd"/>')
        parts.append(f'<text x="{LEFT - 6}" y="{y + 4:.1f}" text-anchor="end">{decade:g}</text>')
        decade *= 10
    for snr in sorted(set(snrs)):
        parts.append(f'<text x="{px(snr):.1f}" y="{TOP + plot_h + 18}" text-anchor="middle">{snr:g}</text>')
    parts.append(f'<text x="{LEFT + plot_w / 2}" y="{HEIGHT - 10}" text-anchor="middle">SNR (dB)</text>')
    parts.append(f'<text x="16" y="{TOP + plot_h / 2}" text-anchor="middle" '
                 f'transform="rotate(-90 16 {TOP + plot_h / 2})">position error (bins)</text>')
    legend_y = TOP + 10
    for i, (name, points) in enumerate(data.items()):
        colour = COLOURS[i % len(COLOURS)]
        for column, dash, label in ((1, "", "median error"), (3, "6,3", "sqrt CRB read"),
                                    (2, "2,3", "sqrt CRB all")):
            line = " ".join(f"{px(p[0]):.1f},{py(p[column]):.1f}" for p in points if p[column] > 0)
            parts.append(f'<polyline points="{line}" fill="none" stroke="{colour}" '
                         f'stroke-width="2" stroke-dasharray="{dash}"/>')
            x = LEFT + plot_w + 12
            parts.append(f'<line x1="{x}" y1="{legend_y}" x2="{x + 24}" y2="{legend_y}" '
                         f'stroke="{colour}" stroke-width="2" stroke-dasharray="{dash}"/>')
            parts.append(f'<text x="{x + 30}" y="{legend_y + 4}">{name}: {label}</text>')
            legend_y += 18
    parts.append("</svg>")
    return "\n".join(parts) + "\n"


def main():
    if len(sys.argv) != 3:
        sys.exit("usage: plot_accuracy.py TABLE.md OUT.svg")
    data = series(read_rows(sys.argv[1]))
    if not data:
        sys.exit("no rows with a finite SNR in " + sys.argv[1])
    with open(sys.argv[2], "w") as f:
        f.write(svg(data))


if __name__ == "__main__":
    main()
