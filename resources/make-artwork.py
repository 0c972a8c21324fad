#!/usr/bin/env python3
"""Generate Brindlewick's own artwork (Python 3 standard library only).

Writes, relative to this script's directory:
  icons/64x64/empty-64x64.png     64x64, fully transparent
  icons/notify.png                293x101 pale-yellow rounded popup background
  icons/128x128/BrindlewickLogo.png  128x128 application logo

Re-run with:  python3 resources/make-artwork.py
The output is deterministic, so re-running only changes files if this
script changes.
"""

import math
import os
import struct
import zlib

HERE = os.path.dirname(os.path.abspath(__file__))
ICONS = os.path.join(HERE, "icons")


# --------------------------------------------------------------------------
# PNG output

def write_png(path, width, height, pixels):
    """Write an 8-bit RGBA PNG.  pixels: list of rows, each a list of
    (r, g, b, a) tuples with components 0..255 (straight, not premultiplied)."""
    assert len(pixels) == height
    raw = bytearray()
    for row in pixels:
        assert len(row) == width
        raw.append(0)  # filter type: none
        for r, g, b, a in row:
            raw += bytes((r, g, b, a))

    def chunk(tag, data):
        body = tag + data
        return (struct.pack(">I", len(data)) + body
                + struct.pack(">I", zlib.crc32(body) & 0xFFFFFFFF))

    ihdr = struct.pack(">IIBBBBB", width, height, 8, 6, 0, 0, 0)
    png = (b"\x89PNG\r\n\x1a\n"
           + chunk(b"IHDR", ihdr)
           + chunk(b"IDAT", zlib.compress(bytes(raw), 9))
           + chunk(b"IEND", b""))
    os.makedirs(os.path.dirname(path), exist_ok=True)
    with open(path, "wb") as f:
        f.write(png)


# --------------------------------------------------------------------------
# Small rendering helpers

SUB = 4  # supersampling: SUB x SUB samples per pixel


def clamp(v, lo=0.0, hi=1.0):
    return lo if v < lo else hi if v > hi else v


def mix(c1, c2, t):
    t = clamp(t)
    return tuple(a + (b - a) * t for a, b in zip(c1, c2))


def hexcol(s):
    s = s.lstrip("#")
    return tuple(int(s[i:i + 2], 16) / 255.0 for i in (0, 2, 4))


def smoothstep(e0, e1, x):
    t = clamp((x - e0) / (e1 - e0))
    return t * t * (3 - 2 * t)


def render(width, height, shade):
    """shade(x, y) -> (r, g, b, a) floats 0..1 for a sample point, or None
    for fully transparent.  Samples are averaged in premultiplied space."""
    rows = []
    n = SUB * SUB
    offs = [(i + 0.5) / SUB for i in range(SUB)]
    for py in range(height):
        row = []
        for px in range(width):
            ar = ag = ab = aa = 0.0
            for oy in offs:
                for ox in offs:
                    c = shade(px + ox, py + oy)
                    if c is None:
                        continue
                    r, g, b, a = c
                    ar += r * a
                    ag += g * a
                    ab += b * a
                    aa += a
            if aa <= 0.0:
                row.append((0, 0, 0, 0))
                continue
            alpha = aa / n
            px_rgba = (round(ar / aa * 255), round(ag / aa * 255),
                       round(ab / aa * 255), round(alpha * 255))
            if px_rgba[3] == 0:
                px_rgba = (0, 0, 0, 0)
            row.append(px_rgba)
        rows.append(row)
    return rows


def sd_round_rect(x, y, x0, y0, x1, y1, r):
    """Signed distance to a rounded rectangle [x0,x1]x[y0,y1] (negative inside)."""
    cx, cy = (x0 + x1) / 2, (y0 + y1) / 2
    qx = abs(x - cx) - ((x1 - x0) / 2 - r)
    qy = abs(y - cy) - ((y1 - y0) / 2 - r)
    outside = math.hypot(max(qx, 0.0), max(qy, 0.0))
    inside = min(max(qx, qy), 0.0)
    return outside + inside - r


def in_teardrop(x, y, ax, ay, cx, cy, r):
    """Point-up teardrop: circle (cx, cy, r) joined by tangent lines to apex (ax, ay)."""
    if (x - cx) ** 2 + (y - cy) ** 2 <= r * r:
        return True
    dx, dy = cx - ax, cy - ay
    d = math.hypot(dx, dy)
    ux, uy = dx / d, dy / d
    px, py = x - ax, y - ay
    t = px * ux + py * uy                 # distance along the axis
    s = abs(px * -uy + py * ux)           # distance from the axis
    tan_a = r / math.sqrt(d * d - r * r)
    tangent_t = (d * d - r * r) / d
    return 0.0 <= t <= tangent_t and s <= t * tan_a


# --------------------------------------------------------------------------
# Artwork

def make_empty():
    size = 64
    return size, size, [[(0, 0, 0, 0)] * size for _ in range(size)]


def make_notify():
    # Shape covers pixels x 3..290 and y 3..96 (inclusive), i.e. the
    # continuous area [3, 291) x [3, 97), with corners of radius 8.
    width, height = 293, 101
    x0, y0, x1, y1, radius = 3.0, 3.0, 291.0, 97.0, 8.0
    fill = (1.0, 1.0, 153 / 255.0)
    edge = (190 / 255.0, 170 / 255.0, 60 / 255.0)

    def shade(x, y):
        d = sd_round_rect(x, y, x0, y0, x1, y1, radius)
        if d > 0.0:
            return None
        if d > -1.0:
            return edge + (1.0,)
        return fill + (1.0,)

    return width, height, render(width, height, shade)


def make_logo():
    size = 128
    cx, cy, radius = 64.0, 64.0, 60.0
    ring = 3.0

    amber = hexcol("f2b24c")
    brown = hexcol("7a4018")
    stripe = hexcol("4e2610")
    rim = hexcol("3f200c")
    rim_light = hexcol("8a5224")

    flame_outer = hexcol("fff4cf")
    flame_outer_edge = hexcol("ffd77a")
    flame_inner = hexcol("ffb43a")
    flame_core = hexcol("ff8a1e")
    wick = hexcol("2e1808")

    def flame_sway(y):
        # Lean the upper part of the flame a little to the right.
        return 5.0 * smoothstep(84.0, 18.0, y) ** 1.6

    def shade(x, y):
        dist = math.hypot(x - cx, y - cy)
        if dist > radius:
            return None

        # Disc: diagonal amber -> brown gradient with soft brindle stripes.
        t = ((x - 14) + (y - 14)) / 200.0
        col = mix(amber, brown, t)
        wave = math.sin((x * 0.55 + y * 0.9) / 3.6 + 1.8 * math.sin(x / 11.0 + y / 23.0))
        col = mix(col, stripe, 0.38 * smoothstep(0.50, 0.90, wave))
        # Gentle light from the top left.
        hl = clamp(1.0 - math.hypot(x - 42, y - 36) / 46.0)
        col = mix(col, (1.0, 0.93, 0.75), 0.28 * hl * hl)

        # Rim.
        if dist > radius - ring:
            col = rim
        elif dist > radius - ring - 1.5:
            col = mix(col, rim_light, 0.6)

        # Wick (drawn under the flame's inner part).
        fx = x - flame_sway(y)
        if abs(x - 64.0) <= 2.2 and 86.0 <= y <= 104.0:
            col = wick
        elif (x - 64.0) ** 2 + (y - 104.0) ** 2 <= 2.2 ** 2:
            col = wick

        # Flame: outer glow, body, inner core.
        if in_teardrop(fx, y, 64.0, 16.0, 64.0, 74.0, 20.0):
            if not in_teardrop(fx, y, 64.0, 19.0, 64.0, 74.0, 18.0):
                col = flame_outer_edge
            else:
                col = mix(flame_outer, flame_outer_edge,
                          smoothstep(30.0, 92.0, y) * 0.5)
            if abs(x - 64.0) <= 2.2 and y >= 86.0:
                col = mix(col, wick, 0.55)
            if in_teardrop(fx, y, 64.0, 44.0, 64.0, 80.0, 11.0):
                col = mix(flame_inner, flame_core, smoothstep(60.0, 90.0, y))

        return col + (1.0,)

    return size, size, render(size, size, shade)


def main():
    outputs = [
        ("64x64/empty-64x64.png", make_empty),
        ("notify.png", make_notify),
        ("128x128/BrindlewickLogo.png", make_logo),
    ]
    for rel, fn in outputs:
        w, h, pixels = fn()
        path = os.path.join(ICONS, rel)
        write_png(path, w, h, pixels)
        print("wrote icons/%s (%dx%d)" % (rel, w, h))


if __name__ == "__main__":
    main()
