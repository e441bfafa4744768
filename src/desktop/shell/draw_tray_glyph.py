#!/usr/bin/env python3
"""Draws the menu-bar glyph: the mark as a 36 x 36 black image whose alpha carries the shape, so
the system can tint it for light and dark menu bars. Run it to rewrite tray_glyph.png beside it;
the build embeds that file as it is committed.

The mark: a clock face ring, open at the top where a small bar stands like a stopwatch's crown,
with its hand at ten to the hour of the lock."""
import math
import os
import struct
import zlib

SIZE = 36
SAMPLES = 4  # per axis, for the anti-aliased edges
CX, CY = 18.0, 19.5
RING_OUTER, RING_INNER = 14.5, 11.5
GAP_HALF_ANGLE = math.radians(16)  # the opening under the crown


def in_ring(x, y):
    dx, dy = x - CX, y - CY
    r = math.hypot(dx, dy)
    if not RING_INNER <= r <= RING_OUTER:
        return False
    # Angle from straight up, clockwise.
    a = math.atan2(dx, -dy)
    return abs(a) > GAP_HALF_ANGLE


def in_segment(x, y, x0, y0, x1, y1, half_width):
    vx, vy = x1 - x0, y1 - y0
    t = max(0.0, min(1.0, ((x - x0) * vx + (y - y0) * vy) / (vx * vx + vy * vy)))
    px, py = x0 + t * vx, y0 + t * vy
    return math.hypot(x - px, y - py) <= half_width


def inside(x, y):
    if in_ring(x, y):
        return True
    # The crown: a short bar above the opening.
    if 15.0 <= x <= 21.0 and 1.5 <= y <= 4.0:
        return True
    # The stem from the crown down into the face.
    if in_segment(x, y, CX, 3.0, CX, 8.5, 1.25):
        return True
    # The hand, from the centre towards ten to the hour, and the hub.
    hx = CX + 8.0 * math.sin(math.radians(-60))
    hy = CY - 8.0 * math.cos(math.radians(-60))
    if in_segment(x, y, CX, CY, hx, hy, 1.5):
        return True
    return math.hypot(x - CX, y - CY) <= 2.5


def coverage(px, py):
    hits = 0
    for sy in range(SAMPLES):
        for sx in range(SAMPLES):
            if inside(px + (sx + 0.5) / SAMPLES, py + (sy + 0.5) / SAMPLES):
                hits += 1
    return round(255 * hits / (SAMPLES * SAMPLES))


def chunk(kind, data):
    body = kind + data
    return struct.pack(">I", len(data)) + body + struct.pack(">I", zlib.crc32(body) & 0xFFFFFFFF)


def png():
    rows = bytearray()
    for y in range(SIZE):
        rows.append(0)  # no filter
        for x in range(SIZE):
            rows += bytes((0, 0, 0, coverage(x, y)))
    header = struct.pack(">IIBBBBB", SIZE, SIZE, 8, 6, 0, 0, 0)  # 8-bit RGBA
    return (b"\x89PNG\r\n\x1a\n" + chunk(b"IHDR", header) + chunk(b"IDAT", zlib.compress(bytes(rows), 9)) +
            chunk(b"IEND", b""))


if __name__ == "__main__":
    out = os.path.join(os.path.dirname(os.path.abspath(__file__)), "tray_glyph.png")
    with open(out, "wb") as f:
        f.write(png())
