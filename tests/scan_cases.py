"""Differential cases for the scan conversion in ``src/viz_roi/scan.cpp``.

Shared by ``tests/test_scan.py`` (a bounded run) and ``tools/scan_fuzz.py``
(the long run).  A case is a plain dict; ``draw_pillow`` draws it with the
installed Pillow on an RGBA layer through an RGBA drawing context, as the
module does, and ``draw_scan`` with the C++ kernel; both return the layer's
bytes.
"""

from __future__ import annotations

import ctypes
import math
import random

import PIL
from PIL import Image, ImageDraw

import native_lib

BACKGROUND = (255, 255, 255, 0)


class Scan:
    """ctypes view of ``tests/native/scan_shim.cpp``."""

    def __init__(self, directory: str | None = None) -> None:
        lib = native_lib.load(["scan.cpp"], "scan_shim.cpp", directory)
        u8p = ctypes.POINTER(ctypes.c_uint8)
        lib.scan_release_count.restype = ctypes.c_int
        lib.scan_release_version.restype = ctypes.c_char_p
        lib.scan_release_version.argtypes = [ctypes.c_int]
        lib.scan_behaviour.restype = ctypes.c_int
        lib.scan_behaviour.argtypes = [ctypes.c_char_p]
        lib.scan_coord_from_int.restype = ctypes.c_double
        lib.scan_coord_from_int.argtypes = [ctypes.c_int, ctypes.c_longlong]
        lib.scan_polygon.restype = ctypes.c_int
        lib.scan_polygon.argtypes = [ctypes.c_int, ctypes.POINTER(ctypes.c_double), ctypes.c_size_t,
                                     u8p, u8p, u8p, ctypes.c_int, ctypes.c_int, ctypes.c_size_t]
        lib.scan_line.restype = ctypes.c_int
        lib.scan_line.argtypes = [ctypes.c_int, ctypes.c_double, ctypes.c_double, ctypes.c_double,
                                  ctypes.c_double, u8p, ctypes.c_longlong, u8p, ctypes.c_int, ctypes.c_int,
                                  ctypes.c_size_t]
        lib.list_new.restype = ctypes.c_void_p
        lib.list_free.argtypes = [ctypes.c_void_p]
        lib.list_size.restype = ctypes.c_size_t
        lib.list_size.argtypes = [ctypes.c_void_p]
        lib.list_data.restype = ctypes.c_void_p
        lib.list_data.argtypes = [ctypes.c_void_p]
        lib.list_polygon.restype = ctypes.c_int
        lib.list_polygon.argtypes = [ctypes.c_void_p] + lib.scan_polygon.argtypes
        lib.list_line.restype = ctypes.c_int
        lib.list_line.argtypes = [ctypes.c_void_p] + lib.scan_line.argtypes
        lib.scan_reference_thin_line.restype = None
        lib.scan_reference_thin_line.argtypes = [ctypes.c_int] * 4 + [u8p, u8p, ctypes.c_int, ctypes.c_int,
                                                                      ctypes.c_size_t]
        self.lib = lib

    def releases(self) -> list[str]:
        return [self.lib.scan_release_version(i).decode() for i in range(self.lib.scan_release_count())]

    def behaviour(self, version: str) -> int:
        return self.lib.scan_behaviour(version.encode())

    @staticmethod
    def _ink(ink):
        return None if ink is None else (ctypes.c_uint8 * 4)(*ink)

    @staticmethod
    def _layer(w, h):
        return (ctypes.c_uint8 * max(1, 4 * w * h)).from_buffer_copy(bytes(BACKGROUND) * max(1, w * h))

    def polygon(self, behaviour, xy, fill, outline, w, h):
        """The layer's bytes, or None when the kernel declines.  ``xy``: the
        flat list of Python ints given to ImageDraw.polygon."""
        coords = (ctypes.c_double * len(xy))(*(self.lib.scan_coord_from_int(behaviour, v) for v in xy))
        layer = self._layer(w, h)
        ok = self.lib.scan_polygon(behaviour, coords, len(xy) // 2, self._ink(fill), self._ink(outline),
                                   layer, w, h, 4 * w)
        return bytes(layer)[: 4 * w * h] if ok else None

    def line(self, behaviour, xy, ink, width, w, h):
        """The layer's bytes, or None when the kernel declines.  ``xy``: the
        two (x, y) tuples given to ImageDraw.line."""
        (x1, y1), (x2, y2) = xy
        layer = self._layer(w, h)
        ok = self.lib.scan_line(behaviour, float(x1), float(y1), float(x2), float(y2), self._ink(ink), width,
                                layer, w, h, 4 * w)
        return bytes(layer)[: 4 * w * h] if ok else None

    def spans(self) -> "SpanList":
        return SpanList(self.lib)

    def reference_thin_line(self, x0, y0, x1, y1, ink, w, h):
        layer = self._layer(w, h)
        self.lib.scan_reference_thin_line(x0, y0, x1, y1, self._ink(ink), layer, w, h, 4 * w)
        return bytes(layer)[: 4 * w * h]


# viz::Span: row, first and last column, the four ink bytes.
SPAN = [("y", ctypes.c_int32), ("x0", ctypes.c_int32), ("x1", ctypes.c_int32), ("ink", ctypes.c_uint8 * 4)]


class _Span(ctypes.Structure):
    _fields_ = SPAN


class SpanList:
    """A viz::SpanList that lives across drawings, through the shim's
    listing entry points: each returns 1 (listed), 0 (declined) or 2 (a row
    would be crowded); on 0 and 2 the list is as it was before."""

    def __init__(self, lib) -> None:
        self.lib = lib
        self.handle = lib.list_new()
        assert self.handle

    def __del__(self) -> None:
        if getattr(self, "handle", None):
            self.lib.list_free(self.handle)
            self.handle = None

    def spans(self) -> list[tuple[int, int, int, tuple[int, ...]]]:
        n = self.lib.list_size(self.handle)
        if n == 0:
            return []
        items = (_Span * n).from_address(self.lib.list_data(self.handle))
        return [(s.y, s.x0, s.x1, tuple(s.ink)) for s in items]

    def polygon(self, behaviour, xy, fill, outline, w, h) -> int:
        coords = (ctypes.c_double * len(xy))(*(self.lib.scan_coord_from_int(behaviour, v) for v in xy))
        return self.lib.list_polygon(self.handle, behaviour, coords, len(xy) // 2, Scan._ink(fill),
                                     Scan._ink(outline), Scan._layer(w, h), w, h, 4 * w)

    def line(self, behaviour, xy, ink, width, w, h) -> int:
        (x1, y1), (x2, y2) = xy
        return self.lib.list_line(self.handle, behaviour, float(x1), float(y1), float(x2), float(y2),
                                  Scan._ink(ink), width, Scan._layer(w, h), w, h, 4 * w)

    def draw(self, behaviour, case) -> int:
        if case["op"] == "polygon":
            return self.polygon(behaviour, case["xy"], case["fill"], case["outline"], case["w"], case["h"])
        return self.line(behaviour, case["xy"], case["ink"], case["width"], case["w"], case["h"])


def paint(spans, w, h) -> bytes:
    """The listed spans drawn in order on a blank layer: each replaces what it covers."""
    layer = bytearray(bytes(BACKGROUND) * (w * h))
    for y, x0, x1, ink in spans:
        assert 0 <= y < h and 0 <= x0 <= x1 < w, (y, x0, x1)
        layer[4 * (y * w + x0):4 * (y * w + x1 + 1)] = bytes(ink) * (x1 - x0 + 1)
    return bytes(layer)


def draw_listed(scan: Scan, behaviour: int, case):
    """The layer's bytes as the listing draws them, or None when it declines."""
    spans = scan.spans()
    status = spans.draw(behaviour, case)
    if status != 1:
        assert spans.spans() == []
        return None
    return paint(spans.spans(), case["w"], case["h"])


def draw_pillow(case) -> bytes:
    im = Image.new("RGBA", (case["w"], case["h"]), BACKGROUND)
    draw = ImageDraw.Draw(im, "RGBA")
    if case["op"] == "polygon":
        draw.polygon(case["xy"], fill=case["fill"], outline=case["outline"])
    else:
        draw.line(case["xy"], fill=case["ink"], width=case["width"])
    return im.tobytes()


def draw_scan(scan: Scan, behaviour: int, case, listed: bool = False):
    if listed:
        return draw_listed(scan, behaviour, case)
    if case["op"] == "polygon":
        return scan.polygon(behaviour, case["xy"], case["fill"], case["outline"], case["w"], case["h"])
    return scan.line(behaviour, case["xy"], case["ink"], case["width"], case["w"], case["h"])


def installed_behaviour(scan: Scan) -> int:
    return scan.behaviour(PIL.__version__)


def diff(case, expected: bytes, got) -> str | None:
    """None when equal, else a description of the first differing pixels."""
    if got is None:
        return "kernel declined"
    if got == expected:
        return None
    w = case["w"]
    bad = [i // 4 for i in range(0, len(expected), 4) if expected[i:i + 4] != got[i:i + 4]]
    where = ", ".join(f"({p % w},{p // w}) pillow {tuple(expected[4 * p:4 * p + 4])} "
                      f"scan {tuple(got[4 * p:4 * p + 4])}" for p in bad[:4])
    return f"{len(bad)} pixels differ: {where}"


# --- generators -------------------------------------------------------------

def _ink(rng: random.Random):
    # Now and then transparent: from Pillow 13.1.0 an outline or line of alpha 0 draws nothing.
    alpha = 0 if rng.random() < 0.06 else rng.randrange(1, 256)
    return (rng.randrange(256), rng.randrange(256), rng.randrange(256), alpha)


def _size(rng: random.Random):
    r = rng.random()
    if r < 0.05:
        return rng.randint(1, 3), rng.randint(1, 3)
    if r < 0.9:
        return rng.randint(4, 40), rng.randint(4, 40)
    return rng.randint(41, 160), rng.randint(41, 120)


# One-pixel lines longer than this are kept rare: Pillow walks each step.
MAX_STEPS = 100_000


def _steps(pts) -> int:
    return sum(max(abs(int(bx) - int(ax)), abs(int(by) - int(ay))) for (ax, ay), (bx, by) in zip(pts, pts[1:]))


# The kernel declines coordinates beyond this (tested on their own).
COORD_LIMIT = 1 << 28


def _clamp(v: int) -> int:
    return max(-COORD_LIMIT, min(COORD_LIMIT, v))


def _huge(rng: random.Random, limit: int) -> int:
    magnitude = rng.choice([10 ** 3, 10 ** 4, 10 ** 5, 1 << 24, limit])
    return rng.randint(-magnitude, magnitude)


def random_polygon(rng: random.Random, huge_limit: int = 1 << 22):
    """A polygon as the module gives it: a flat list of ints, with the
    adversarial shapes mixed in (repeated vertices, horizontal and vertical
    runs, collinear runs, self-intersections, vertices far outside the layer,
    around 2**24 where ints stop being exact floats)."""
    w, h = _size(rng)
    r = rng.random()
    if r < 0.1:
        n = rng.randint(2, 3)
    elif r < 0.95:
        n = rng.randint(3, 10)
    else:
        n = rng.randint(11, 70)
    margin = rng.choice([0, 2, 8, 30])
    pts: list[tuple[int, int]] = []
    if rng.random() < 0.15:
        # star or regular polygon, possibly self-intersecting
        cx, cy = rng.uniform(-5, w + 5), rng.uniform(-5, h + 5)
        rad = rng.uniform(0.5, max(w, h))
        step = rng.randint(1, 4)
        phase = rng.uniform(0, 2 * math.pi)
        for i in range(n):
            a = phase + 2 * math.pi * step * i / n
            pts.append((round(cx + rad * math.cos(a)), round(cy + rad * math.sin(a))))
    else:
        for i in range(n):
            kind = rng.random()
            if pts and kind < 0.08:
                pts.append(pts[-1])
            elif pts and kind < 0.2:
                pts.append((rng.randint(-margin, w + margin), pts[-1][1]))
            elif pts and kind < 0.28:
                pts.append((pts[-1][0], rng.randint(-margin, h + margin)))
            elif len(pts) >= 2 and kind < 0.36:
                (ax, ay), (bx, by) = pts[-2], pts[-1]
                t = rng.choice([1, 2, -1])
                pts.append((bx + t * (bx - ax), by + t * (by - ay)))
            elif kind < 0.40:
                pts.append((_huge(rng, huge_limit), _huge(rng, huge_limit)))
            elif kind < 0.42:
                base = rng.choice([1 << 24, -(1 << 24), 1 << 25])
                pts.append((base + rng.randint(-3, 3), rng.randint(-margin, h + margin)))
            else:
                pts.append((rng.randint(-margin, w + margin), rng.randint(-margin, h + margin)))
    pts = [(_clamp(x), _clamp(y)) for x, y in pts]
    xy = [c for p in pts for c in p]
    fill = _ink(rng) if rng.random() < 0.8 else None
    r = rng.random()
    if r < 0.15:
        outline = fill
    elif r < 0.45:
        outline = None
    else:
        outline = _ink(rng)
    if outline is not None and outline != fill and _steps(pts + pts[:1]) > MAX_STEPS and rng.random() < 0.997:
        # Pillow walks every step of a one-pixel line, inside the layer or not
        outline = None
        if fill is None:
            fill = _ink(rng)
    return {"op": "polygon", "w": w, "h": h, "xy": xy, "fill": fill, "outline": outline}


def _line_coord(rng: random.Random, size: int, huge_limit: int):
    kind = rng.random()
    if kind < 0.06:
        # on the bounds of the box that Pillow 13.1.0 clips one-pixel lines to, [0, w] x [0, h]
        return rng.choice([0, size, 0.0, -0.0, float(size), size - 1e-12, 1e-300, -1e-300])
    if kind < 0.3:
        return rng.randint(-10, size + 10)
    if kind < 0.55:
        return rng.uniform(-0.2, 1.2) * size
    if kind < 0.7:
        return rng.randint(-10, size + 10) + 0.5
    if kind < 0.8:
        return rng.randint(-3, size + 3) + rng.choice([-1e-9, 1e-9, -0.999999, 0.999999])
    if kind < 0.9:
        return rng.uniform(-1.5, 0.5)
    return float(_huge(rng, huge_limit)) if rng.random() < 0.5 else _huge(rng, huge_limit)


def random_line(rng: random.Random, huge_limit: int = 1 << 20):
    """A two-point line as the module draws it: tuples of ints or floats,
    widths 0..50 mostly, some wider and a few negative."""
    w, h = _size(rng)
    p1 = (_line_coord(rng, w, huge_limit), _line_coord(rng, h, huge_limit))
    r = rng.random()
    if r < 0.1:
        p2 = p1
    elif r < 0.2:
        p2 = (_line_coord(rng, w, huge_limit), p1[1])
    elif r < 0.3:
        p2 = (p1[0], _line_coord(rng, h, huge_limit))
    elif r < 0.35:
        d = rng.randint(-30, 30)
        p2 = (p1[0] + d, p1[1] + rng.choice([d, -d]))
    else:
        p2 = (_line_coord(rng, w, huge_limit), _line_coord(rng, h, huge_limit))
    r = rng.random()
    if r < 0.15:
        width = rng.choice([0, 1])
    elif r < 0.85:
        width = rng.randint(0, 50)
    elif r < 0.97:
        width = rng.randint(51, 300)
    else:
        width = rng.randint(-5, -1)
    if width <= 1 and _steps([p1, p2]) > MAX_STEPS and rng.random() < 0.997:
        width = rng.randint(2, 50)
    return {"op": "line", "w": w, "h": h, "xy": [p1, p2], "ink": _ink(rng), "width": width}


def random_case(rng: random.Random):
    return random_polygon(rng) if rng.random() < 0.6 else random_line(rng)


FRAMES = [(640, 480), (1280, 720), (1920, 1080)]


def frame_case(rng: random.Random):
    """A shape as the module draws it on a whole frame: polygon vertices are
    normalised coordinates times the frame size, rounded to ints; line ends
    are the unrounded floats."""
    w, h = rng.choice(FRAMES)
    if rng.random() < 0.6:
        n = rng.randint(3, 8)
        xy = []
        for _ in range(n):
            xy += [round(rng.uniform(-0.1, 1.1) * w), round(rng.uniform(-0.1, 1.1) * h)]
        fill = _ink(rng)
        outline = rng.choice([None, fill, _ink(rng)])
        return {"op": "polygon", "w": w, "h": h, "xy": xy, "fill": fill, "outline": outline}
    xy = [(rng.uniform(-0.1, 1.1) * w, rng.uniform(-0.1, 1.1) * h) for _ in range(2)]
    width = 1 if rng.random() < 0.2 else rng.randint(0, 50)  # one-pixel lines are clipped from 13.1.0
    return {"op": "line", "w": w, "h": h, "xy": xy, "ink": _ink(rng), "width": width}
