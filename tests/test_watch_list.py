"""The compiled module's list of watched library objects is complete.

The fast route is taken only while every function, class and constant of
numpy, OpenCV, Pillow and the builtins that either route of the pipeline
reaches is the object that was bound at set-up (src/viz_roi/watched.def).
Here the plain pipeline -- the pure-Python model, which makes exactly its
calls -- and the fast route's own library calls are traced with a profile
hook in a fresh interpreter on the installed releases, and every Python
function and C function that they enter must be on the list; so must
every module that the first call imports, and nothing else may be waited
for: under a release whose pipeline never imports a module, a process that
never imports it would never take the fast route.
"""

import pathlib
import re

import pytest

import impls

WATCHED = pathlib.Path(__file__).parents[1] / "src" / "viz_roi" / "watched.def"

TRACER = r'''
import builtins, sys, types
import numpy as np, cv2, PIL
from PIL import Image, ImageDraw
import impls

model = impls.load("py")
roots = {name: sys.modules[name] for name in
         ("builtins", "numpy", "cv2", "PIL.Image", "PIL.ImageDraw", "PIL._imaging", "PIL.ImageMode")}
before = set(sys.modules)

found_before = {}

def where(obj, code=None):
    """(module, class, attribute) rows under which `obj` (or the function
    whose code is `code`) can be reached and patched."""
    key = (id(obj), id(code), len(roots), len(sys.modules))
    if key not in found_before:
        found_before[key] = (obj, code, search(obj, code))  # held: ids stay unique
    return found_before[key][2]

def search(obj, code):
    found = set()
    for mname, module in list(roots.items()) + [(n, sys.modules[n]) for n in sorted(set(sys.modules) - before)]:
        for name, value in list(vars(module).items()):
            targets = [("", name, value)]
            if isinstance(value, type) and value.__module__ == mname:
                targets += [(name, attr, member) for attr, member in vars(value).items()]
            for owner, attr, member in targets:
                candidates = [member]
                if isinstance(member, property):
                    candidates += [member.fget, member.fset]
                if isinstance(member, (staticmethod, classmethod)):
                    candidates.append(member.__func__)
                if callable(member) and not isinstance(member, type):
                    candidates.append(getattr(member, "__wrapped__", None))  # functools caches
                for c in candidates:
                    if c is None:
                        continue
                    if (code is None and c is obj) or (code is not None and getattr(c, "__code__", None) is code):
                        found.add((mname, owner, attr))
    return found

rows, unplaced = set(), set()

def inside_import(frame):
    while frame is not None:
        name = frame.f_globals.get("__name__", "")
        if name.startswith("importlib") or (frame.f_code.co_name == "<module>" and name != "__main__"):
            return True
        frame = frame.f_back
    return False

traced = ("PIL", "numpy", "cv2")
narrow = False

def bound_where_used(place, caller):
    """Whether a function reached under `place` is looked up there: with
    `narrow`, only the calling module's own names, the numpy package's (as
    `np.<name>`), the builtins and class attributes count; otherwise every
    place that binds it."""
    module, owner, _ = place
    return not narrow or owner != "" or module in (caller, "numpy", "builtins")

def profile(frame, event, arg):
    if inside_import(frame):
        return
    if event == "call":
        name = frame.f_globals.get("__name__", "")
        # Comprehensions and lambdas belong to the function that runs them.
        if frame.f_code.co_name.startswith("<") or not name.startswith(traced):
            return
        # So do functions defined inside the function that calls them.
        if frame.f_back is not None and frame.f_code in frame.f_back.f_code.co_consts:
            return
        places = where(None, frame.f_code)
        if not places:
            unplaced.add((name, frame.f_code.co_name))
        caller = frame.f_back.f_globals.get("__name__", "") if frame.f_back is not None else ""
        rows.update(p for p in places if bound_where_used(p, caller))
    elif event == "c_call":
        places = where(arg)
        rows.update(p for p in places if p[0] in roots and bound_where_used(p, frame.f_globals.get("__name__", "")))

img = np.zeros((6, 7, 3), np.uint8)
viz = model.VizPolygonDraw(show_label=True)
sys.setprofile(profile)
viz.draw_polygon_rois(img, [])
# The fast route's own library calls, as it makes them.
layer = Image.frombuffer("RGBA", (7, 6), bytearray(7 * 6 * 4), "raw", "RGBA", 0, 1)
layer.readonly = 0
draw = ImageDraw.Draw(layer, "RGBA")
core = layer.im
np.empty((6, 7, 3), np.uint8)
type(draw).polygon, type(draw).line, type(draw).text
sys.setprofile(None)
imported = sorted(n for n in set(sys.modules) - before if n.split(".")[0] in ("PIL", "numpy", "cv2"))
pipeline = (sorted(rows), sorted(unplaced), imported)

# The package's own label drawing on such a layer, for labels of built-in
# types: rendered afresh, from the cache, moved in at an edge, and with a
# character that the face cannot draw (which warns).
import warnings
from qelbo_sdk.visualize import utils, palette, _labels
warnings.simplefilter("ignore")
own = (utils.__name__, palette.__name__, _labels.__name__)
roots.update((n, m) for n, m in list(sys.modules.items()) if n.startswith("PIL.") or n in own)
traced = ("PIL", "numpy") + own
rows, unplaced = set(), set()
font = utils.init_font(font_size=9)
labels = [((3.0, 2.0), "a1", (255, 255, 255, 255)), ((np.float64(3.5), 2), "a1", (255, 255, 255, 255)),
          ((6, 5), "Wg\U0010fff0", (1, 2, 3, 4)), ((-3.0, 50.0), "edge", (9, 9, 9, 255))]
sys.setprofile(profile)
for pos, text, colour in labels:
    utils.put_text(draw=draw, font=font, pos=pos, large_padding=True, text=text, text_color=colour,
                   show_shadow=True, show_bg=False, bg_thickness=-1)
sys.setprofile(None)
labelled = (sorted(rows), sorted(unplaced))

# The drawing loop's numpy geometry, for records of float64 and int64
# arrays, and line records of ints and floats.
roots.update((n, m) for n, m in list(sys.modules.items()) if n.startswith("numpy."))
rows, unplaced = set(), set()
narrow = True
img = np.zeros((60, 70, 3), np.uint8)
rois = [{"polygon": np.array([[0.1, 0.2], [0.5, 0.1], [0.4, 0.9]]), "roi_name": "a"},
        {"polygon": np.array([[3, 4], [50, 6], [20, 40]]), "roi_name": "b"},
        {"polygon": np.array([[3.5, 4.0], [50.25, 6.0], [20.0, 40.0], [2.0, 30.0]])}]
lines = [((0.1, 0.2), (0.9, 0.3)), ((3, 4), (50, 40)), ((3.5, 4), (60, 7.25))]
sys.setprofile(profile)
viz.draw_polygon_rois(img, rois)
viz.draw_line_rois(img, lines, ["x"])
# One-pixel lines reaching outside the layer, which Pillow clips first (13.1.0 on).
viz.draw_line_rois(img, [((-5, 4), (50, 40)), ((3.5, -2.0), (80.25, 7))], ["y"], line_thickness=1)
sys.setprofile(None)
print(repr(pipeline + labelled + (sorted(rows), sorted(unplaced))))
'''


def watched(kind="WATCH"):
    text = WATCHED.read_text()
    rows = set(re.findall(rf'^{kind}\("([^"]*)", "([^"]*)", "([^"]*)"\)', text, re.M))
    imported = dict(re.findall(r'^IMPORTED\("([^"]*)", "([^"]*)"\)', text, re.M))
    return rows, imported


def imported_under_installed(imported_rows):
    """The IMPORTED rows that apply to the installed Pillow: from their first release on."""
    from qelbo_sdk.visualize import _pillow

    installed = _pillow._key(_pillow._pillow_version() or "")
    return {module for module, since in imported_rows.items() if installed >= _pillow._known_key(since)}


BUILTIN_TYPES = {"dict", "list", "str", "tuple", "set", "frozenset", "bytes", "type", "int", "object", "float"}


@pytest.fixture(scope="module")
def traced():
    return eval(impls.run_python(TRACER))


def unlisted(reached, unplaced, rows):
    assert not unplaced, f"functions reached that no module or class attribute names: {unplaced}"
    reached = {tuple(r) for r in reached if not (r[0] == "builtins" and r[1] in BUILTIN_TYPES)}
    return sorted(reached - rows)


def test_everything_the_pipeline_reaches_is_watched(traced):
    reached, unplaced, imported = traced[:3]
    rows, imported_rows = watched()
    missing = unlisted(reached, unplaced, rows)
    assert not missing, f"reached but not in {WATCHED.name}: {missing}"
    assert set(imported) == imported_under_installed(imported_rows), f"imported by the first call: {imported}"


def test_everything_the_label_drawing_reaches_is_watched(traced):
    reached, unplaced = traced[3:5]
    assert {("qelbo_sdk.visualize.utils", "", "_draw_label"), ("qelbo_sdk.visualize._labels", "", "blend")} <= {
        tuple(r) for r in reached
    }
    missing = unlisted(reached, unplaced, watched()[0] | watched("LABEL")[0])
    assert not missing, f"reached but not in {WATCHED.name}: {missing}"


def test_everything_the_geometry_reaches_is_watched(traced):
    reached, unplaced = traced[5:]
    assert ("numpy", "", "average") in {tuple(r) for r in reached}
    missing = unlisted(reached, unplaced, watched()[0] | watched("LABEL")[0] | watched("GEOMETRY")[0])
    assert not missing, f"reached but not in {WATCHED.name}: {missing}"
