"""The C++ scan conversion (src/viz_roi/scan.cpp) against Pillow's own drawing.

Every case draws on an RGBA layer with ImageDraw.Draw(layer, "RGBA") on the
installed Pillow and with the kernel, and compares every pixel.  The library
is built from the sources by tests/native_lib.py; without a C++ compiler the
tests skip.  tools/scan_fuzz.py is the long run of the same comparison.
"""

import math
import platform
import random
import sys

import numpy as np
import PIL
import pytest

import native_lib
import scan_cases as sc
from qelbo_sdk.visualize import _pillow


# The kernel names its releases verified only where they were: x86-64 and aarch64 Linux.
VERIFIED_PLATFORM = sys.platform.startswith("linux") and platform.machine() in ("x86_64", "aarch64")
# The package's copy of src/viz_roi/releases.def (test_pillow_releases.py keeps the two equal).
RELEASES = [version for version, _ in _pillow.RELEASES]


@pytest.fixture(scope="module")
def scan():
    try:
        return sc.Scan()
    except native_lib.NoCompiler as exc:
        pytest.skip(str(exc))


@pytest.fixture(scope="module")
def behaviour(scan):
    b = sc.installed_behaviour(scan)
    if b < 0:
        pytest.skip(f"Pillow {PIL.__version__} is not a verified release of the scan conversion")
    return b


def _check(scan, behaviour, case, route="layer"):
    problem = sc.diff(case, sc.draw_pillow(case), sc.draw_scan(scan, behaviour, case, route == "listed"))
    assert problem is None, f"{case}: {problem}"


# "layer": drawn on the layer; "listed": listed as spans, then painted in order.
ROUTES = ["layer", "listed"]


@pytest.mark.parametrize("route", ROUTES)
@pytest.mark.parametrize("seed", range(6))
@pytest.mark.parametrize("generate", [sc.random_polygon, sc.random_line], ids=["polygon", "line"])
def test_random_shapes_match_pillow(scan, behaviour, generate, seed, route):
    rng = random.Random(1000 * seed + (generate is sc.random_line))
    for _ in range(300):
        _check(scan, behaviour, generate(rng), route)


@pytest.mark.parametrize("route", ROUTES)
@pytest.mark.parametrize("seed", range(2))
def test_frame_shapes_match_pillow(scan, behaviour, seed, route):
    rng = random.Random(seed)
    for _ in range(15):
        _check(scan, behaviour, sc.frame_case(rng), route)


def _crossing_polygon(rng, n, w, h, grid, margin):
    """n random vertices on a grid of step `grid`, some beyond the layer and some repeating the last
    row or column: many edges end on one row, and many at one x, where the corner rules join them."""
    pts = []
    for _ in range(n):
        kind = rng.random()
        if pts and kind < 0.1:
            pts.append((rng.randrange(-margin, w + margin, grid), pts[-1][1]))
        elif pts and kind < 0.2:
            pts.append((pts[-1][0], rng.randrange(-margin, h + margin, grid)))
        else:
            pts.append((rng.randrange(-margin, w + margin, grid), rng.randrange(-margin, h + margin, grid)))
    return [c for p in pts for c in p]


# Polygons of many edges: the corner rules walk only the edges that end on a row once there are enough of them.
@pytest.mark.parametrize("n", [63, 64, 300, 2000])
@pytest.mark.parametrize("grid,margin", [(1, 0), (3, 6), (7, 20)])
def test_self_crossing_polygons_of_many_vertices_match_pillow(scan, behaviour, n, grid, margin):
    rng = random.Random(n * 31 + grid)
    for fill, outline in [(RED, None), (RED, BLUE), (BLUE, BLUE)]:
        w, h = rng.choice([(40, 30), (97, 61)])
        case = {"op": "polygon", "w": w, "h": h, "xy": _crossing_polygon(rng, n, w, h, grid, margin),
                "fill": fill, "outline": outline}
        _check(scan, behaviour, case)


RED, BLUE = (200, 10, 20, 255), (10, 20, 200, 128)
CLEAR, CLEAR_RED = (10, 20, 200, 0), (200, 10, 20, 0)  # from Pillow 13.1.0 no outline or line is drawn in these

POLYGONS = {
    "triangle": [2, 2, 17, 5, 6, 15],
    "collinear": [0, 0, 5, 5, 10, 10, 15, 15],
    "collinear_back": [2, 2, 12, 12, 6, 6, 2, 9],
    "bowtie": [2, 2, 17, 17, 17, 2, 2, 17],
    "star": [10, 0, 13, 19, 0, 7, 19, 7, 6, 19],
    "repeated": [3, 3, 3, 3, 15, 4, 15, 4, 15, 4, 8, 16, 3, 3],
    "horizontal_runs": [1, 5, 6, 5, 12, 5, 18, 5, 18, 12, 9, 12, 4, 12, 1, 12],
    "horizontal_back": [1, 5, 12, 5, 6, 5, 18, 9, 2, 14],
    "two_vertices": [3, 4, 16, 11],
    "degenerate_point": [7, 7, 7, 7, 7, 7],
    "flat": [1, 8, 18, 8, 5, 8],
    "vertical": [9, 1, 9, 18, 9, 5],
    "diamond_on_centres": [10, 0, 19, 9, 10, 18, 1, 9],
    "thin_sliver": [0, 0, 19, 1, 0, 2],
    "clipped_left": [-30, 2, 8, 9, -30, 16],
    "clipped_right": [11, 3, 60, 10, 12, 17],
    "clipped_top": [3, -40, 16, -40, 9, 7],
    "clipped_bottom": [2, 12, 17, 12, 10, 55],
    "covering": [-5, -5, 25, -5, 25, 25, -5, 25],
    "outside": [30, 30, 40, 31, 35, 45],
    "negative": [-9, -9, -2, -9, -5, -1],
    "huge": [-(1 << 28), 5, (1 << 28), 6, 10, 14],
    "huge_tall": [9, -(1 << 28), 11, (1 << 28), 3, 10],
    "beyond_float_exactness": [(1 << 24) + 1, 3, -(1 << 24) - 3, 9, 5, 17],
}


@pytest.mark.parametrize("route", ROUTES)
@pytest.mark.parametrize("xy", POLYGONS.values(), ids=POLYGONS.keys())
@pytest.mark.parametrize("fill,outline", [(RED, None), (RED, BLUE), (None, BLUE), (RED, RED), (None, None),
                                          (RED, CLEAR), (None, CLEAR), (CLEAR, BLUE), (CLEAR, CLEAR_RED),
                                          (CLEAR, CLEAR)],
                         ids=["fill", "fill_outline", "outline", "same_inks", "no_inks", "clear_outline",
                              "clear_outline_only", "clear_fill", "clear_inks", "same_clear_inks"])
def test_adversarial_polygons_match_pillow(scan, behaviour, xy, fill, outline, route):
    if outline is not None or fill is None:
        # a one-pixel outline over huge coordinates is walked step by step
        pts = list(zip(xy[::2], xy[1::2]))
        if sc._steps(pts + pts[:1]) > 1_000_000:
            outline = None
            fill = fill or RED
    _check(scan, behaviour, {"op": "polygon", "w": 20, "h": 20, "xy": xy, "fill": fill, "outline": outline},
           route)


LINES = {
    "horizontal": [(1, 9), (18, 9)],
    "vertical": [(9, 1), (9, 18)],
    "diagonal": [(1, 1), (18, 18)],
    "antidiagonal": [(18, 1), (1, 18)],
    "shallow": [(0, 3), (19, 8)],
    "steep": [(4, 0), (11, 19)],
    "point": [(7, 7), (7, 7)],
    "pixel_centres": [(2.5, 3.5), (15.5, 12.5)],
    "half_pixels_negative": [(-0.5, -0.5), (10.5, 19.5)],
    "fractions": [(0.999999, 1e-9), (19.000001, 7.7)],
    "normalised": [(0.1 * 20, 0.35 * 20), (0.93 * 20, 0.71 * 20)],
    "clipped_left": [(-25, 4), (12, 15)],
    "clipped_right": [(5, 3), (70, 17)],
    "clipped_top": [(3, -44), (16, 12)],
    "clipped_bottom": [(8, 2), (12, 90)],
    "through": [(-50, -30), (70, 55)],
    "outside": [(25, 25), (40, 39)],
    "huge": [(-(1 << 20), 3), ((1 << 20), 17)],
    # Around the box [0, 20] x [0, 20] that Pillow 13.1.0 clips one-pixel lines to first
    "ends_on_the_far_corner": [(3, 3), (20, 20)],
    "along_the_right_bound": [(20, -5), (20, 25)],
    "along_the_left_bound": [(0, -5), (0.0, 25)],
    "along_the_top_bound": [(-5, 0), (25, 0)],
    "just_left_of_the_box": [(-0.5, -0.5), (-0.5, 19.5)],
    "just_above_the_box": [(-3, -1e-9), (30, -1e-9)],
    "touching_a_corner": [(-5, 5), (5, -5)],
    "touching_the_far_corner": [(15.0, 25.0), (25.0, 15.0)],
    "half_pixel_outside": [(-0.5, 3.5), (10.5, 3.5)],
    "into_the_box_from_afar": [(-1000.25, 7.75), (13, 14)],
    "out_of_the_box_steeply": [(6.5, 2), (9, 317.3)],
    "crossing_two_sides": [(-7, 12), (12.5, -3.25)],
    "negative_zero": [(-0.0, -0.0), (-0.0, 30.0)],
}


@pytest.mark.parametrize("route", ROUTES)
@pytest.mark.parametrize("xy", LINES.values(), ids=LINES.keys())
@pytest.mark.parametrize("width", [*range(0, 51), 64, 199, -1])
def test_adversarial_lines_match_pillow(scan, behaviour, xy, width, route):
    _check(scan, behaviour, {"op": "line", "w": 20, "h": 20, "xy": xy, "ink": RED, "width": width}, route)


@pytest.mark.parametrize("route", ROUTES)
@pytest.mark.parametrize("width", [0, 1, 2, 7, -1])
def test_transparent_line_ink_matches_pillow(scan, behaviour, width, route):
    # Up to 13.0.0 the line's pixels take the transparent ink (other bytes than the blank layer's); from
    # 13.1.0 nothing is drawn.
    case = {"op": "line", "w": 20, "h": 20, "xy": [(1, 2), (17, 14)], "ink": CLEAR, "width": width}
    _check(scan, behaviour, case, route)


def test_release_list(scan):
    assert scan.releases() == RELEASES
    declined = [v for v in RELEASES if scan.behaviour(v) < 0]
    if not VERIFIED_PLATFORM:
        assert declined == RELEASES
    else:
        assert declined == list(_pillow._UNVERIFIED_ON.get(platform.machine(), ()))
    # drawing_route names the releases whose shapes the kernel draws here.
    for version, fused in _pillow.RELEASES:
        if fused:
            assert (_pillow.release_route(version).route == "fused") == (version not in declined), version
    for version in ["10.0.1", "9.5.0", "13.2.0", "12.3.0.dev0", "12.3", "", "12.3.0 "]:
        assert scan.behaviour(version) == -1, version


@pytest.mark.skipif(not VERIFIED_PLATFORM, reason="no release is verified on this platform")
def test_behaviours_by_body(scan):
    # releases with the same drawing code share a behaviour, the bodies differ
    groups = [["10.1.0", "10.2.0", "10.3.0", "10.4.0", "11.0.0"], ["11.1.0"],
              ["11.2.1", "11.3.0", "12.0.0", "12.1.0", "12.1.1", "12.2.0"], ["12.3.0", "13.0.0"], ["13.1.0"]]
    declined = _pillow._UNVERIFIED_ON.get(platform.machine(), ())
    ids = [{scan.behaviour(v) for v in g if v not in declined} for g in groups]
    assert all(len(i) == 1 for i in ids)
    assert len(set().union(*ids)) == len(groups)


@pytest.mark.parametrize("value", [0, 7, -7, (1 << 24) + 1, (1 << 24) + 3, -(1 << 25) - 1, (1 << 28) - 1])
def test_int_coordinates_of_a_flat_list(scan, value):
    # Pillow reads an int of a flat coordinate list through a C float up to 13.0.0, as a double from 13.1.0.
    for version in RELEASES:
        b = scan.behaviour(version)
        if b >= 0:
            since_13_1 = tuple(map(int, version.split("."))) >= (13, 1)
            expected = float(value) if since_13_1 else float(np.float32(value))
            assert scan.lib.scan_coord_from_int(b, value) == expected, version


BAD_COORDS = [math.nan, math.inf, -math.inf, float(1 << 28) + 1, -float(1 << 28) - 1, 1e300]


@pytest.mark.parametrize("bad", BAD_COORDS)
def test_declines_coordinates_it_cannot_reproduce(scan, bad):
    # Pillow's (int) cast of these is undefined behaviour in C
    assert scan.line(0, [(1, 1), (bad, 5)], RED, 3, 8, 8) is None
    assert scan.line(0, [(bad, 1), (4, 5)], RED, 1, 8, 8) is None
    coords = (scan.lib.scan_polygon.argtypes[1]._type_ * 6)(1, 1, 5, 1, 3, bad)
    layer = scan._layer(8, 8)
    assert scan.lib.scan_polygon(0, coords, 3, scan._ink(RED), None, layer, 8, 8, 32) == 0
    assert bytes(layer) == bytes(sc.BACKGROUND) * 64


def test_declines_other_inputs(scan):
    layer = scan._layer(8, 8)
    coords = (scan.lib.scan_polygon.argtypes[1]._type_ * 4)(1, 1, 5, 6)
    ink = scan._ink(RED)
    # one vertex: Pillow raises
    assert scan.lib.scan_polygon(0, coords, 1, ink, None, layer, 8, 8, 32) == 0
    # a stride shorter than a row
    assert scan.lib.scan_polygon(0, coords, 2, ink, None, layer, 8, 8, 28) == 0
    assert scan.lib.scan_line(0, 1, 1, 5, 6, ink, 3, layer, 8, 8, 28) == 0
    # widths beyond the bound, and no ink
    assert scan.lib.scan_line(0, 1, 1, 5, 6, ink, (1 << 20) + 1, layer, 8, 8, 32) == 0
    assert scan.lib.scan_line(0, 1, 1, 5, 6, None, 3, layer, 8, 8, 32) == 0
    assert bytes(layer) == bytes(sc.BACKGROUND) * 64


def test_stride_padding_is_untouched(scan, behaviour):
    w, h, stride = 6, 5, 40
    buf = (scan._layer(10, 5))
    coords = (scan.lib.scan_polygon.argtypes[1]._type_ * 6)(-20, -20, 40, 0, 0, 40)
    assert scan.lib.scan_polygon(behaviour, coords, 3, scan._ink(RED), scan._ink(BLUE), buf, w, h, stride)
    rows = [bytes(buf)[y * stride:(y + 1) * stride] for y in range(h)]
    assert all(r[4 * w:] == bytes(sc.BACKGROUND) * 4 for r in rows)
    assert any(r[:4 * w] != bytes(sc.BACKGROUND) * w for r in rows)


@pytest.mark.parametrize("seed", range(3))
def test_clipped_walk_matches_the_full_walk(scan, seed):
    # the one-pixel line starts at its first step inside the layer; Pillow
    # walks from the start point: the same points
    rng = random.Random(seed)
    for _ in range(400):
        w, h = rng.randint(1, 24), rng.randint(1, 24)
        x0, y0, x1, y1 = (rng.choice([rng.randint(-3000, 3000), rng.randint(-5, 30)]) for _ in range(4))
        got = scan.line(0, [(x0, y0), (x1, y1)], RED, 1, w, h)
        assert got == scan.reference_thin_line(x0, y0, x1, y1, RED, w, h), (x0, y0, x1, y1, w, h)


def _listed(scan, behaviour, case):
    spans = scan.spans()
    assert spans.draw(behaviour, case) == 1
    got = spans.spans()
    assert sc.paint(got, case["w"], case["h"]) == sc.draw_pillow(case), case
    return got


def _per_row(spans):
    rows = {}
    for y, *_ in spans:
        rows[y] = rows.get(y, 0) + 1
    return rows


# A shape, and the most spans that any of its rows may be listed as: pixels
# of one ink that touch on a row are one run, whatever their number.
RUN_CASES = {
    "horizontal_line": ({"op": "line", "w": 300, "h": 9, "xy": [(1, 4), (298, 4)], "ink": RED, "width": 1}, 1),
    "leftward_line": ({"op": "line", "w": 300, "h": 9, "xy": [(298, 4), (1, 4)], "ink": RED, "width": 1}, 1),
    "shallow_line": ({"op": "line", "w": 300, "h": 9, "xy": [(0, 1), (299, 7)], "ink": RED, "width": 1}, 1),
    "shallow_back": ({"op": "line", "w": 300, "h": 9, "xy": [(299, 1), (0, 7)], "ink": RED, "width": 1}, 1),
    "wide_shallow": ({"op": "line", "w": 300, "h": 30, "xy": [(0, 5), (299, 20)], "ink": RED, "width": 5}, 2),
    "outline_only": ({"op": "polygon", "w": 300, "h": 200, "xy": [5, 5, 290, 5, 290, 190, 5, 190],
                      "fill": None, "outline": BLUE}, 2),
    "fill_outline": ({"op": "polygon", "w": 300, "h": 200, "xy": [5, 5, 290, 5, 290, 190, 5, 190],
                      "fill": RED, "outline": BLUE}, 4),
    "slanted_zone": ({"op": "polygon", "w": 400, "h": 300, "xy": [10, 20, 380, 8, 350, 280, 30, 250],
                      "fill": RED, "outline": BLUE}, 4),
    "covering_zone": ({"op": "polygon", "w": 400, "h": 300, "xy": [0, 0, 399, 0, 399, 299, 0, 299],
                       "fill": RED, "outline": BLUE}, 4),
}


@pytest.mark.parametrize("case, most", RUN_CASES.values(), ids=RUN_CASES.keys())
def test_touching_pixels_are_listed_as_one_run(scan, behaviour, case, most):
    spans = _listed(scan, behaviour, case)
    assert max(_per_row(spans).values()) <= most
    # and no two spans of one ink that follow each other on a row touch
    for a, b in zip(spans, spans[1:]):
        touch = a[0] == b[0] and a[3] == b[3] and b[1] <= a[2] + 1 and b[2] + 1 >= a[1]
        assert not touch, (a, b)


def test_earlier_drawings_spans_are_kept(scan, behaviour):
    # a later drawing of the same ink next to an earlier one lists spans of
    # its own: the earlier drawing's spans stay as they were listed
    spans = scan.spans()
    first = {"op": "line", "w": 40, "h": 5, "xy": [(0, 2), (9, 2)], "ink": RED, "width": 1}
    second = {"op": "line", "w": 40, "h": 5, "xy": [(10, 2), (30, 2)], "ink": RED, "width": 1}
    assert spans.draw(behaviour, first) == 1
    before = spans.spans()
    assert spans.draw(behaviour, second) == 1
    assert spans.spans()[: len(before)] == before == [(2, 0, 9, RED)]
    assert spans.spans()[len(before):] == [(2, 10, 30, RED)]


@pytest.mark.parametrize("w, limit", [(20, 64), (512, 64), (520, 65), (2000, 250)])
def test_a_crowded_row_is_declined(scan, behaviour, w, limit):
    # one-pixel vertical lines over rows 0-1, in two inks, every one a run
    # of its own on both rows: the row bound is an eighth of the row's
    # pixels and at least 64 runs; the line beyond it is declined as
    # crowded, with the list as it was
    spans = scan.spans()
    ink = [RED, BLUE]
    for i in range(limit):
        assert spans.line(behaviour, [(i % w, 0), (i % w, 1)], ink[i % 2], 1, w, 4) == 1, i
    listed = spans.spans()
    assert len(listed) == 2 * limit
    assert spans.line(behaviour, [(0, 1), (0, 3)], ink[limit % 2], 1, w, 4) == 2
    assert spans.spans() == listed
    # other rows still take runs; a shape that reaches a crowded row does not
    assert spans.line(behaviour, [(0, 2), (w - 1, 3)], RED, 1, w, 4) == 1
    assert spans.polygon(behaviour, [0, 0, w - 1, 0, w - 1, 3], RED, None, w, 4) == 2
    assert len(spans.spans()) > len(listed)
