#!/usr/bin/env python3
"""Renders quillary.svg's shapes (a rounded square and three speakers: a dot in a ring) as PNG files
at the hicolor sizes given, e.g. render-png.py 48 64 128 256 writes hicolor/NxN/apps/quillary.png.
The shapes are drawn here from the same numbers as the SVG, 4x4 samples a pixel, so no image
tool is needed to make them again."""
import math
import os
import struct
import sys
import zlib

BACKGROUND = (0x1D, 0x4E, 0x89)
SPEAKERS = ((60.0, 128.0), (128.0, 128.0), (196.0, 128.0))
DOT = 12.0
RING = 28.0
HALF_STROKE = 5.0


def inside_rounded_square(x, y):
    lo, hi, r = 16.0, 240.0, 48.0
    if not (lo <= x <= hi and lo <= y <= hi):
        return False
    cx = min(max(x, lo + r), hi - r)
    cy = min(max(y, lo + r), hi - r)
    return (x - cx) ** 2 + (y - cy) ** 2 <= r * r


def on_mark(x, y):
    for cx, cy in SPEAKERS:
        dist = math.hypot(x - cx, y - cy)
        if dist <= DOT or abs(dist - RING) <= HALF_STROKE:
            return True
    return False


def render(size):
    rows = []
    n = 4
    for py in range(size):
        row = bytearray([0])
        for px in range(size):
            bg = mark = 0
            for sy in range(n):
                for sx in range(n):
                    x = (px + (sx + 0.5) / n) * 256.0 / size
                    y = (py + (sy + 0.5) / n) * 256.0 / size
                    if inside_rounded_square(x, y):
                        if on_mark(x, y):
                            mark += 1
                        else:
                            bg += 1
            cover = bg + mark
            if cover == 0:
                row += bytes(4)
                continue
            rgb = [(c * bg + 255 * mark) // cover for c in BACKGROUND]
            row += bytes(rgb + [255 * cover // (n * n)])
        rows.append(bytes(row))
    raw = zlib.compress(b"".join(rows), 9)

    def chunk(kind, data):
        return struct.pack(">I", len(data)) + kind + data + struct.pack(">I", zlib.crc32(kind + data))

    header = struct.pack(">IIBBBBB", size, size, 8, 6, 0, 0, 0)
    return b"\x89PNG\r\n\x1a\n" + chunk(b"IHDR", header) + chunk(b"IDAT", raw) + chunk(b"IEND", b"")


if __name__ == "__main__":
    here = os.path.dirname(os.path.abspath(__file__))
    for arg in sys.argv[1:]:
        size = int(arg)
        folder = os.path.join(here, "hicolor", f"{size}x{size}", "apps")
        os.makedirs(folder, exist_ok=True)
        with open(os.path.join(folder, "quillary.png"), "wb") as f:
            f.write(render(size))
