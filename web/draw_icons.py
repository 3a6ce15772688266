#!/usr/bin/env python3
"""The page's icons, drawn here: a boat on the water sounding the bottom.

    draw_icons.py OUTPUT_FOLDER

writes icon.svg, icon-192.png, icon-512.png, icon-maskable.png (512 pixels,
the drawing on a full square, for launchers that cut their own shape) and
apple-touch-icon.png (180 pixels, opaque: iOS fills what is transparent
with black and rounds the corners itself).

One drawing, in polygons on a 512-unit square, gives the SVG and every
PNG, so that they cannot drift apart. The PNGs are rasterised here rather
than by an image program, which would write the time into them: the same
drawing gives the same bytes at every build (given the same Python, C
maths library and zlib: floating point and deflate are all there is).
"""
import math
import os
import struct
import sys
import zlib

SIZE = 512.0  # the drawing's units
# Everything but the background lies within this distance of the middle,
# which keeps it inside the circle (0.4 of the size) that a launcher may
# cut a maskable icon down to.
SAFE_RADIUS = 0.4 * SIZE

SEA = (0x0b, 0x5c, 0xad)      # the page's own accent colour
BEAM = (0x2a, 0x78, 0xc6)
PING = (0xcf, 0xe6, 0xfb)
BOAT = (0xff, 0xff, 0xff)
BOTTOM = (0xf2, 0xc1, 0x4e)
CORNER = 112  # units: the rounding of the plain icons' corners
SCALE = 1.12  # the drawing in the plain icons, against the maskable one


def arc(cx, cy, r, start, end, steps):
    """Points along a circle's arc, angles in degrees, clockwise on screen
    from the positive x axis."""
    return [(cx + r * math.cos(math.radians(start + (end - start) * i / steps)),
             cy + r * math.sin(math.radians(start + (end - start) * i / steps)))
            for i in range(steps + 1)]


def rounded_square(radius, steps=24):
    """The background with corners of `radius` units (0: a plain square)."""
    if radius == 0:
        return [(0.0, 0.0), (SIZE, 0.0), (SIZE, SIZE), (0.0, SIZE)]
    r, far = radius, SIZE - radius
    return (arc(far, r, r, 270, 360, steps) + arc(far, far, r, 0, 90, steps)
            + arc(r, far, r, 90, 180, steps) + arc(r, r, r, 180, 270, steps))


def ring(cx, cy, inner, outer, start, end, steps=32):
    return arc(cx, cy, outer, start, end, steps) + arc(cx, cy, inner, end, start, steps)


def trace(x0, x1, depth, half_width, steps=64):
    """The bottom as a sounder draws it: a band `half_width` units either
    side of the curve y = depth(x), with round ends."""
    xs = [x0 + (x1 - x0) * i / steps for i in range(steps + 1)]
    top = [(x, depth(x) - half_width) for x in xs]
    bottom = [(x, depth(x) + half_width) for x in reversed(xs)]
    # Round ends: half circles about each end of the curve.
    right = arc(x1, depth(x1), half_width, 270, 450, 12)[1:-1]
    left = arc(x0, depth(x0), half_width, 90, 270, 12)[1:-1]
    return top + right + bottom + left


def drawing():
    """(colour, polygon) in painting order, the background excluded."""
    apex = (256.0, 186.0)  # under the hull, where the sounder sends from
    hull = [(150.0, 150.0), (362.0, 150.0), (330.0, 190.0), (182.0, 190.0)]
    cabin = [(212.0, 112.0), (286.0, 112.0), (286.0, 151.0), (212.0, 151.0)]

    def depth(x):
        return 352.0 + 18.0 * math.sin((x - 96.0) / 330.0 * 2.2 * math.pi)

    def hit(side):
        """Where the beam's edge (side -1 left, 1 right, 30 degrees off
        the vertical) meets the bottom's curve: bisection on the distance."""
        near, far = 0.0, 300.0
        for _ in range(60):
            t = (near + far) / 2
            x, y = apex[0] + side * t * 0.5, apex[1] + t * math.sqrt(3) / 2
            near, far = (t, far) if y < depth(x) else (near, t)
        return apex[0] + side * near * 0.5, apex[1] + near * math.sqrt(3) / 2

    # The beam down to the middle of the bottom's curve, which covers its end.
    (left, _), (right, _) = hit(-1), hit(1)
    beam = [apex, hit(1)] + [(x, depth(x)) for x in
                             (right - (right - left) * i / 32 for i in range(1, 32))] + [hit(-1)]
    return [
        (BEAM, beam),
        (PING, ring(apex[0], apex[1], 54, 68, 90 - 24, 90 + 24)),
        (PING, ring(apex[0], apex[1], 98, 112, 90 - 24, 90 + 24)),
        (BOTTOM, trace(100.0, 412.0, depth, 13.0)),
        (BOAT, hull),
        (BOAT, cabin),
    ]


# --- rasterising ------------------------------------------------------------

SUBROWS = 8  # scan lines per pixel row; across, coverage is exact


def coverage(polygon, pixels, scale):
    """The part of each pixel (rows of floats 0..1) that `polygon`
    (even-odd) covers, the drawing scaled by `scale` about the middle."""
    def place(p):
        return (((p[0] - SIZE / 2) * scale + SIZE / 2) * pixels / SIZE,
                ((p[1] - SIZE / 2) * scale + SIZE / 2) * pixels / SIZE)

    points = [place(p) for p in polygon]
    # Each edge goes in the buckets of the pixel rows it crosses.
    rows = [[] for _ in range(pixels)]
    for (xa, ya), (xb, yb) in zip(points, points[1:] + points[:1]):
        if ya == yb:
            continue
        if ya > yb:
            xa, ya, xb, yb = xb, yb, xa, ya
        for row in range(max(0, int(math.floor(ya))), min(pixels, int(math.ceil(yb)))):
            rows[row].append((ya, yb, xa, (xb - xa) / (yb - ya)))
    out = []
    for row in range(pixels):
        cover = [0.0] * (pixels + 1)
        runs = [0.0] * (pixels + 1)  # +1 where full pixels start, -1 past their end
        edges = rows[row]
        for sub in range(SUBROWS if edges else 0):
            y = row + (sub + 0.5) / SUBROWS
            xs = sorted(xa + (y - ya) * slope for ya, yb, xa, slope in edges if ya <= y < yb)
            for a, b in zip(xs[0::2], xs[1::2]):
                a, b = min(max(a, 0.0), pixels), min(max(b, 0.0), pixels)
                if b <= a:
                    continue
                ia, ib = int(a), int(b)
                if ia == ib:
                    cover[ia] += b - a
                    continue
                cover[ia] += ia + 1 - a
                runs[ia + 1] += 1.0
                runs[ib] -= 1.0
                cover[ib] += b - ib
        line, run = [], 0.0
        for x in range(pixels):
            run += runs[x]
            line.append(min(1.0, (cover[x] + run) / SUBROWS))
        out.append(line)
    return out


def render(pixels, corner, scale):
    """RGBA rows (premultiplied floats) of the icon `pixels` wide: the
    background with corners of `corner` units, the drawing scaled by
    `scale` about the middle."""
    image = [[(0.0, 0.0, 0.0, 0.0)] * pixels for _ in range(pixels)]
    shapes = [(SEA, rounded_square(corner), 1.0)] + [(c, p, scale) for c, p in drawing()]
    for colour, polygon, polygon_scale in shapes:
        rgb = [c / 255.0 for c in colour]
        cov = coverage(polygon, pixels, polygon_scale)
        for y in range(pixels):
            row, line = image[y], cov[y]
            for x in range(pixels):
                a = line[x]
                if a == 0.0:
                    continue
                r, g, b, al = row[x]
                keep = 1.0 - a
                row[x] = (rgb[0] * a + r * keep, rgb[1] * a + g * keep,
                          rgb[2] * a + b * keep, a + al * keep)
    return image


def png(image, alpha):
    """A PNG of the premultiplied rows; RGBA when `alpha`, else RGB (the
    image must then be opaque)."""
    raw = bytearray()
    for row in image:
        raw.append(0)  # no filter
        for r, g, b, a in row:
            if alpha:
                if a > 0.0:
                    r, g, b = r / a, g / a, b / a
                raw += bytes((int(r * 255 + 0.5), int(g * 255 + 0.5), int(b * 255 + 0.5),
                              int(a * 255 + 0.5)))
            else:
                raw += bytes((int(r * 255 + 0.5), int(g * 255 + 0.5), int(b * 255 + 0.5)))

    def chunk(kind, data):
        return struct.pack(">I", len(data)) + kind + data + \
            struct.pack(">I", zlib.crc32(kind + data) & 0xFFFFFFFF)

    size = len(image)
    header = struct.pack(">IIBBBBB", size, size, 8, 6 if alpha else 2, 0, 0, 0)
    return (b"\x89PNG\r\n\x1a\n" + chunk(b"IHDR", header)
            + chunk(b"IDAT", zlib.compress(bytes(raw), 9)) + chunk(b"IEND", b""))


def svg(corner, scale):
    def path(polygon):
        def n(v):
            text = "%.2f" % v
            return text.rstrip("0").rstrip(".")
        return "M" + " ".join("%s %s" % (n(x), n(y)) for x, y in polygon) + "Z"

    def fill(colour, polygon):
        return '<path fill="#%02x%02x%02x" d="%s"/>' % (colour + (path(polygon),))

    lines = ['<svg xmlns="http://www.w3.org/2000/svg" viewBox="0 0 512 512">',
             fill(SEA, rounded_square(corner)),
             '<g transform="translate(256 256) scale(%s) translate(-256 -256)">' % scale]
    lines += [fill(colour, polygon) for colour, polygon in drawing()]
    lines += ["</g>", "</svg>"]
    return ("\n".join(lines) + "\n").encode()


def main():
    if len(sys.argv) != 2:
        sys.exit(__doc__)
    for polygon in [p for _, p in drawing()]:
        far = max(math.hypot(x - SIZE / 2, y - SIZE / 2) for x, y in polygon)
        if far > SAFE_RADIUS:
            sys.exit("draw_icons.py: the drawing reaches %.1f units from the middle, past %.1f"
                     % (far, SAFE_RADIUS))
    out = sys.argv[1]
    os.makedirs(out, exist_ok=True)
    # The drawing fills more of the plain icons than of the maskable one,
    # whose safe circle it must keep to.
    # name                 pixels  corner     scale  alpha
    icons = [
        ("icon-192.png",         192, CORNER, SCALE, True),
        ("icon-512.png",         512, CORNER, SCALE, True),
        ("icon-maskable.png",    512, 0,      1.0,   False),
        ("apple-touch-icon.png", 180, 0,      SCALE, False),
    ]
    for name, pixels, corner, scale, alpha in icons:
        with open(os.path.join(out, name), "wb") as f:
            f.write(png(render(pixels, corner, scale), alpha))
    with open(os.path.join(out, "icon.svg"), "wb") as f:
        f.write(svg(CORNER, SCALE))


if __name__ == "__main__":
    main()
