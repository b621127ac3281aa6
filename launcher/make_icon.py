#!/usr/bin/env python3
"""Draws the launcher's application icon and writes it reproducibly.

Seven 32-bit RGBA PNG images (16, 24, 32, 48, 64, 128, 256 pixels) into
launcher/icon/, and launcher/launcher.ico holding the same PNGs in that order,
so windres turns them into icon images 1 to 7 of icon group 1. Standard library
only; the same script always writes the same bytes.

    python3 launcher/make_icon.py [output-folder]
"""
import os
import struct
import sys
import zlib

ICON_SIZES = (16, 24, 32, 48, 64, 128, 256)

# The artwork, in unit coordinates: a rounded square with a vertical gradient
# and a "start" triangle pointing right.
TILE_INSET = 0.04
TILE_RADIUS = 0.2
TILE_TOP = (0x35, 0x6C, 0xB8)
TILE_BOTTOM = (0x14, 0x2C, 0x57)
PLAY_COLOUR = (0xFF, 0xB3, 0x30)
PLAY_VERTICES = ((0.38, 0.27), (0.38, 0.73), (0.76, 0.50))


def inside_tile(x, y):
    lo, hi = TILE_INSET + TILE_RADIUS, 1.0 - TILE_INSET - TILE_RADIUS
    if x < TILE_INSET or x > 1.0 - TILE_INSET or y < TILE_INSET or y > 1.0 - TILE_INSET:
        return False
    cx = min(max(x, lo), hi)
    cy = min(max(y, lo), hi)
    return (x - cx) ** 2 + (y - cy) ** 2 <= TILE_RADIUS ** 2


def inside_play(x, y):
    (ax, ay), (bx, by), (cx, cy) = PLAY_VERTICES

    def side(px, py, qx, qy):
        return (qx - px) * (y - py) - (qy - py) * (x - px)

    d1, d2, d3 = side(ax, ay, bx, by), side(bx, by, cx, cy), side(cx, cy, ax, ay)
    return (d1 <= 0 and d2 <= 0 and d3 <= 0) or (d1 >= 0 and d2 >= 0 and d3 >= 0)


def shade_sample(x, y):
    """Colour of one sample point, or None outside the tile."""
    if not inside_tile(x, y):
        return None
    if inside_play(x, y):
        return PLAY_COLOUR
    return tuple(round(t + (b - t) * y) for t, b in zip(TILE_TOP, TILE_BOTTOM))


def draw(size):
    """RGBA rows of one image, anti-aliased by 4x4 supersampling."""
    grid = 4
    rows = []
    for py in range(size):
        row = bytearray()
        for px in range(size):
            total = [0, 0, 0]
            hits = 0
            for sy in range(grid):
                for sx in range(grid):
                    colour = shade_sample((px + (sx + 0.5) / grid) / size, (py + (sy + 0.5) / grid) / size)
                    if colour is None:
                        continue
                    hits += 1
                    for i in range(3):
                        total[i] += colour[i]
            if hits == 0:
                row += bytes(4)
                continue
            row += bytes(round(c / hits) for c in total)
            row.append(round(255 * hits / (grid * grid)))
        rows.append(bytes(row))
    return rows


def png_chunk(kind, data):
    body = kind + data
    return struct.pack(">I", len(data)) + body + struct.pack(">I", zlib.crc32(body) & 0xFFFFFFFF)


def encode_png(size, rows):
    header = struct.pack(">IIBBBBB", size, size, 8, 6, 0, 0, 0)  # 8-bit RGBA
    raw = b"".join(b"\x00" + row for row in rows)  # filter type 0 on every row
    return (b"\x89PNG\r\n\x1a\n" + png_chunk(b"IHDR", header) + png_chunk(b"IDAT", zlib.compress(raw, 9))
            + png_chunk(b"IEND", b""))


def encode_ico(images):
    """An .ico file whose entries are the given (size, png) pairs, in order."""
    header = struct.pack("<HHH", 0, 1, len(images))
    offset = len(header) + 16 * len(images)
    entries = b""
    for size, png in images:
        dimension = 0 if size == 256 else size  # 0 stands for 256
        entries += struct.pack("<BBBBHHII", dimension, dimension, 0, 0, 1, 32, len(png), offset)
        offset += len(png)
    return header + entries + b"".join(png for _, png in images)


def main():
    here = os.path.dirname(os.path.abspath(__file__))
    out = sys.argv[1] if len(sys.argv) > 1 else here
    os.makedirs(os.path.join(out, "icon"), exist_ok=True)
    images = []
    for size in ICON_SIZES:
        png = encode_png(size, draw(size))
        with open(os.path.join(out, "icon", "icon-%d.png" % size), "wb") as f:
            f.write(png)
        images.append((size, png))
    with open(os.path.join(out, "launcher.ico"), "wb") as f:
        f.write(encode_ico(images))


if __name__ == "__main__":
    main()
