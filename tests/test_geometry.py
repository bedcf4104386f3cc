"""A record's vertex list and label position, side by side with the model.

The module makes a plain record's geometry itself (src/viz_roi/geometry.cpp)
where numpy would make the same values and report nothing; what the
caller's code can see of it must be what numpy's own steps give: the label
position handed to ``put_text`` (down to the sign of a zero) and the numpy
functions that the steps look up at each call.
"""

import math

import numpy as np
import pytest
from PIL import ImageFile  # noqa: F401  (the plain pipeline imports it at its first call under newer Pillow)

import impls

FRAME = np.random.default_rng(3).integers(0, 256, (30, 40, 3), dtype=np.uint8)


def signed(value):
    """A number as the caller's code can tell it apart: its type, its value and the sign of a zero."""
    value = float(value)
    return (math.copysign(1.0, value), value)


# Records whose mean numpy makes from its identity, 0.0: a column of -0.0 averages to 0.0, not -0.0.
POSITIONS = {
    "pixel, x all -0.0": np.array([[-0.0, 3.0], [-0.0, 20.0], [-0.0, 11.0]]),
    "normalised, x all -0.0": np.array([[-0.0, 0.1], [-0.0, 0.5], [-0.0, 0.9]]),
    "two vertices at -0.0": np.array([[-0.0, -0.0], [-0.0, -0.0]]),
    "pixel, x mixed signs of zero": np.array([[-0.0, 3.0], [0.0, 20.0], [-0.0, 11.0]]),
    "ints": np.array([[0, 3], [0, 20], [0, 11]]),
}


@pytest.mark.parametrize("case", list(POSITIONS))
def test_label_positions_are_numpys(compiled, model, monkeypatch, case):
    from qelbo_sdk.visualize import utils

    seen = {}
    for name, impl in (("c", compiled), ("py", model)):
        drawer = impl.VizPolygonDraw(show_label=True, label_size=8)
        positions = []
        monkeypatch.setattr(utils, "put_text", lambda **kwargs: positions.append(
            tuple((type(v).__name__, *signed(v)) for v in kwargs["pos"])))
        drawer.draw_polygon_rois(FRAME, [{"polygon": POSITIONS[case], "roi_name": "a"}])
        seen[name] = positions
    assert seen["c"] == seen["py"]


class CountingUfunc:
    """numpy.maximum as a caller may patch it: a stand-in that counts the reductions made through it."""

    def __init__(self, ufunc):
        self.ufunc, self.reductions = ufunc, 0

    def reduce(self, *args, **kwargs):
        self.reductions += 1
        return self.ufunc.reduce(*args, **kwargs)

    def __call__(self, *args, **kwargs):
        return self.ufunc(*args, **kwargs)


def test_a_patched_numpy_maximum_is_used_where_np_max_looks_it_up(compiled, model, monkeypatch):
    rois = [{"polygon": np.array([[0.1, 0.2], [0.5, 0.1], [0.4, 0.9]])},
            {"polygon": np.array([[3, 4], [30, 6], [20, 25]])}]
    counts, outputs = {}, {}
    for name, impl in (("c", compiled), ("py", model)):
        drawer = impl.VizPolygonDraw()
        patched = CountingUfunc(np.maximum)
        with monkeypatch.context() as m:
            m.setattr(np, "maximum", patched)
            outputs[name] = drawer.draw_polygon_rois(FRAME, rois)
        counts[name] = patched.reductions
    assert counts["c"] == counts["py"]
    assert np.array_equal(outputs["c"], outputs["py"])


# Records whose numpy steps warn, alone and together: Python's default filter shows a warning once per
# text, category and line, so two statements that warn alike are shown twice, one statement twice once.
NAN, INF = float("nan"), float("inf")
WARNING_RECORDS = {
    "NaN pixel polygon, then -inf normalised": [np.array([[NAN, 1.0], [20.0, 3.0], [4.0, 25.0]]),
                                                np.array([[-INF, 0.1], [0.2, 0.3], [0.4, 0.5]])],
    "two NaN pixel polygons": [np.array([[NAN, 1.0], [20.0, 3.0], [4.0, 25.0]]),
                               np.array([[2.0, NAN], [20.0, 3.0], [4.0, 25.0]])],
    "normalised product overflows": [np.array([[-1e308, 0.1], [0.2, 0.3], [0.4, 0.5]])],
    "pixel and normalised overflows": [np.array([[-1e308, 0.1], [0.2, 0.3], [0.4, 0.5]]),
                                       np.array([[1e308, 1e308], [5.0, 3.0], [4.0, 25.0]])],
}


def shown_warnings(impl, records):
    """The warnings that Python's default filter shows for one call: category, text, and the place it is
    attributed to, as the index of that place among the places seen."""
    import warnings

    drawer = impl.VizPolygonDraw()
    with warnings.catch_warnings(record=True) as caught:
        warnings.simplefilter("default")
        try:
            drawer.draw_polygon_rois(FRAME, [{"polygon": points} for points in records])
        except Exception as exc:
            caught.append(type(exc).__name__)
    places = {}
    return [w if isinstance(w, str) else
            (w.category.__name__, str(w.message), places.setdefault((w.filename, w.lineno), len(places)))
            for w in caught]


@pytest.mark.parametrize("case", list(WARNING_RECORDS))
def test_numpy_warnings_are_shown_per_statement(compiled, model, case):
    records = WARNING_RECORDS[case]
    assert shown_warnings(compiled, records) == shown_warnings(model, records)


F = np.float64
WARNING_LINES = {
    "x1 and y2 products overflow": [((F(-1e308), F(0.1)), (F(0.2), F(0.3))), ((F(0.5), F(0.1)), (F(0.2), F(-1e308)))],
    "x1 product overflows twice": [((F(-1e308), F(0.1)), (F(0.2), F(0.3))), ((F(-1e308), F(0.5)), (F(0.2), F(0.3)))],
    "midpoints overflow": [((F(1.6e308), F(1.7e308)), (F(1.6e308), F(1.7e308)))],
}


def shown_line_warnings(impl, lines):
    import warnings

    drawer = impl.VizPolygonDraw()
    with warnings.catch_warnings(record=True) as caught:
        warnings.simplefilter("default")
        try:
            drawer.draw_line_rois(FRAME, lines, [""] * len(lines))
        except Exception as exc:
            caught.append(type(exc).__name__)
    places = {}
    return [w if isinstance(w, str) else
            (w.category.__name__, str(w.message), places.setdefault((w.filename, w.lineno), len(places)))
            for w in caught]


@pytest.mark.parametrize("case", list(WARNING_LINES))
def test_numpy_scalar_warnings_of_line_records_are_shown_per_statement(compiled, model, case):
    lines = WARNING_LINES[case]
    assert shown_line_warnings(compiled, lines) == shown_line_warnings(model, lines)
