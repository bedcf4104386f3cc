"""What a caller can see of a call, from the first call of a fresh interpreter.

Each case runs one script in a new interpreter, once over the pure-Python
model and once over the compiled module, and the two must print the same.
The script sees the module as `mod` (loaded after `BEFORE` ran, so import
hooks and patches are in place for the set-up) and a 64 x 48 frame `img`.
These are the places where a fast route could show itself: state kept
between calls, calls made or skipped that a patch or hook would see,
exceptions swallowed, bindings changed mid-call, a layer kept or swapped by
caller code.
"""

import textwrap

import pytest

import impls

pytestmark = pytest.mark.compiled

PRELUDE = """
import builtins, gc, sys, threading
from unittest import mock
import numpy as np
{before}
import impls
mod = impls.load({impl!r})
from qelbo_sdk.visualize import utils
from PIL import Image, ImageDraw
img = np.random.default_rng(5).integers(0, 256, (48, 64, 3), dtype=np.uint8)
roi = {{"polygon": np.array([[0.1, 0.1], [0.8, 0.2], [0.5, 0.9]]), "roi_name": "a"}}
def digest(a):
    import hashlib
    return hashlib.blake2b(np.ascontiguousarray(a).tobytes(), digest_size=8).hexdigest()
def layer_digest():
    for obj in gc.get_objects():
        if type(obj) is ImageDraw.ImageDraw and obj._image.size == (64, 48):
            return digest(np.asarray(obj._image))
def outcome(run):
    try:
        return "ok " + digest(run())
    except BaseException as exc:
        return f"raised {{type(exc).__name__}}: {{exc}}"
"""

CASES = {
    # A class-level patch of a drawing method sees the same calls on the
    # first call of a process as on later ones.
    "polygon patched before the first call": (
        "",
        """
        viz = mod.VizPolygonDraw()
        with mock.patch.object(ImageDraw.ImageDraw, "polygon", autospec=True) as polygon:
            viz.draw_line_rois(img, [], None)
            first = polygon.call_count
            viz.draw_polygon_rois(img, [roi])
            print(first, polygon.call_count)
        """,
    ),
    # A Pillow method that only the plain pipeline's closing reaches.
    "tobytes patched at class level": (
        "",
        """
        viz = mod.VizPolygonDraw()
        calls = []
        original = Image.Image.tobytes
        def tobytes(self, *args, **kwargs):
            calls.append(self.size)
            return original(self, *args, **kwargs)
        with mock.patch.object(Image.Image, "tobytes", tobytes):
            for _ in range(2):
                viz.draw_polygon_rois(img, [roi])
        print(calls)
        """,
    ),
    # Ctrl-C inside Pillow's drawing during the first call reaches the caller.
    "KeyboardInterrupt from the first polygon": (
        "",
        """
        viz = mod.VizPolygonDraw()
        def polygon(self, *args, **kwargs):
            raise KeyboardInterrupt
        with mock.patch.object(ImageDraw.ImageDraw, "polygon", polygon):
            print(outcome(lambda: viz.draw_line_rois(img, [], None)))
            print(outcome(lambda: viz.draw_polygon_rois(img, [roi])))
        """,
    ),
    # A label that rebinds the libraries in the module's namespace: later
    # steps, the closing included, use the new bindings.
    "put_text rebinds Image, np and cv2": (
        "",
        """
        import types
        reads = []
        def proxy(module):
            p = types.ModuleType(module.__name__)
            def getattr_(name):
                reads.append((module.__name__, name))
                return getattr(module, name)
            p.__getattr__ = getattr_
            return p
        def put_text(**kwargs):
            for name in ("Image", "np", "cv2"):
                setattr(mod, name, proxy(getattr(mod, name)))
        viz = mod.VizPolygonDraw(show_label=True)
        utils.put_text = put_text
        print(outcome(lambda: viz.draw_polygon_rois(img, [roi, roi])), reads)
        """,
    ),
    # A label that changes how the context draws, on the instance and on
    # its class: the next records are drawn as the changed context draws.
    "put_text changes the context's drawing": (
        "",
        """
        calls = []
        def put_text(draw, **kwargs):
            if not calls:
                original = draw.polygon
                def polygon(**kw):
                    calls.append("instance polygon")
                    return original(xy=kw["xy"], fill=(9, 9, 9, 255), outline=None)
                draw.polygon = polygon
                def line(self, *args, **kw):
                    calls.append("class line")
                ImageDraw.ImageDraw.line = line
            calls.append("label")
        utils.put_text = put_text
        viz = mod.VizPolygonDraw(show_label=True)
        print(outcome(lambda: viz.draw_polygon_rois(img, [roi, roi, roi])), calls)
        calls.clear()
        print(outcome(lambda: viz.draw_line_rois(img, [((1, 2), (30, 40)), ((0.1, 0.2), (0.5, 0.6))], None)), calls)
        """,
    ),
    # A label that keeps the drawing context: after the call the layer
    # still holds what the call drew.
    "put_text keeps the drawing context": (
        "",
        """
        kept = []
        utils.put_text = lambda **kwargs: kept.append(kwargs["draw"])
        viz = mod.VizPolygonDraw(show_label=True)
        print(outcome(lambda: viz.draw_polygon_rois(img, [roi])))
        layer = kept[0]._image
        print(layer.mode, layer.size, digest(np.array(layer)))
        """,
    ),
    # A label that swaps the layer's core image for another mode: the
    # composite refuses it as Pillow does.
    "put_text swaps the layer's core": (
        "",
        """
        def put_text(draw, **kwargs):
            draw._image.im = Image.new("RGBa", draw._image.size).im
        utils.put_text = put_text
        viz = mod.VizPolygonDraw(show_label=True)
        print(outcome(lambda: viz.draw_polygon_rois(img, [roi])))
        """,
    ),
    # A profile hook set by a label sees the closing's calls.
    "put_text sets a profile hook": (
        "",
        """
        seen = []
        def profile(frame, event, arg):
            if event == "call" and frame.f_globals.get("__name__", "").startswith("PIL"):
                seen.append(frame.f_code.co_name)
        def put_text(**kwargs):
            sys.setprofile(profile)
        utils.put_text = put_text
        viz = mod.VizPolygonDraw(show_label=True)
        result = outcome(lambda: viz.draw_polygon_rois(img, [roi]))
        sys.setprofile(None)
        print(result, "alpha_composite" in seen, "tobytes" in seen)
        """,
    ),
    # The set-up's imports go through the import statement, hooks included.
    "import hook sees the set-up's imports": (
        """
        seen = []
        real_import = builtins.__import__
        def hook(name, globals=None, locals=None, fromlist=(), level=0):
            if (globals or {}).get("__name__") == "qelbo_sdk.visualize.viz_roi":
                seen.append((name, tuple(fromlist or ()), level))
            return real_import(name, globals, locals, fromlist, level)
        builtins.__import__ = hook
        """,
        """
        builtins.__import__ = real_import
        print(seen)
        """,
    ),
    "import hook refuses cv2": (
        """
        real_import = builtins.__import__
        def hook(name, globals=None, locals=None, fromlist=(), level=0):
            if name == "cv2" and (globals or {}).get("__name__") == "qelbo_sdk.visualize.viz_roi":
                raise ImportError("no cv2 here")
            return real_import(name, globals, locals, fromlist, level)
        builtins.__import__ = hook
        try:
            import impls
            impls.load({impl!r})
        except RuntimeError as exc:
            print("refused:", repr(exc.__cause__))
        builtins.__import__ = real_import
        raise SystemExit(0)
        """,
        "",
    ),
    # Caller code that runs while a label is drawn, and digs the layer out
    # of the collector's objects, sees it as the plain pipeline has it then:
    # a label colour read by the label drawing, and a warning handler
    # (the label holds a character that no bundled face draws).
    "label colour reads the layer": (
        "",
        """
        seen = []
        class Colour(tuple):
            def __iter__(self):
                seen.append(layer_digest())
                return tuple.__iter__(self)
        viz = mod.VizPolygonDraw(label_size=9)
        lines = [((2, 5), (60, 7)), ((0.1, 0.9), (0.9, 0.1)), ((3, 40), (63, 44))]
        viz.draw_line_rois(img, lines, ["in", "out"])  # the first call imports what Pillow needs
        result = outcome(lambda: viz.draw_line_rois(img, lines, ["in", "out"], None, Colour((250, 250, 0, 200))))
        print(result, seen)
        """,
    ),
    "a wrapped label helper reads the layer": (
        "",
        """
        seen = []
        render = utils._render
        def wrapped(draw, *args):
            seen.append(layer_digest())
            return render(draw, *args)
        viz = mod.VizPolygonDraw(show_label=True, label_size=9)
        rois = [roi, {"polygon": np.array([[0.05, 0.5], [0.9, 0.45], [0.6, 0.99]]), "roi_name": "b"}]
        viz.draw_polygon_rois(img, rois[:1])
        utils._render = wrapped
        print(outcome(lambda: viz.draw_polygon_rois(img, rois)), seen)
        """,
    ),
    "warning handler reads the layer": (
        "",
        """
        import warnings
        seen = []
        warnings.simplefilter("always")
        warnings.showwarning = lambda *args, **kwargs: seen.append(layer_digest())
        viz = mod.VizPolygonDraw(show_label=True, label_size=9)
        rois = [roi, {"polygon": np.array([[0.05, 0.5], [0.9, 0.45], [0.6, 0.99]]), "roi_name": "\U0010fff0"},
                {"polygon": np.array([[0.5, 0.0], [0.95, 0.1], [0.7, 0.6]]), "roi_name": "b"}]
        viz.draw_polygon_rois(img, rois[:1])
        print(outcome(lambda: viz.draw_polygon_rois(img, rois)), seen)
        """,
    ),
    # A colour whose indexing walks every object the collector knows and
    # touches the lists among them, while the outline is being derived.
    "colour indexing walks the collector's objects": (
        "",
        """
        class Colour(tuple):
            def __getitem__(self, index):
                for obj in gc.get_objects():
                    if type(obj) is list:
                        repr(obj)
                return tuple.__getitem__(self, index)
        viz = mod.VizPolygonDraw(roi_color=Colour((10, 20, 30, 40)), outline_color=None)
        print(viz.default_outline_color)
        """,
    ),
}


def script(impl, before, body):
    before = textwrap.dedent(before).replace("{impl!r}", repr(impl))
    return PRELUDE.format(before=before, impl=impl) + textwrap.dedent(body)


@pytest.mark.parametrize("case", sorted(CASES))
def test_first_call_as_in_the_model(case):
    before, body = CASES[case]
    expected = impls.run_python(script("py", before, body))
    assert impls.run_python(script("c", before, body)) == expected
