"""Import lifecycle of the compiled module, each case in a fresh interpreter.

Set-up runs once per process: a re-import after removal from sys.modules
and importlib.reload give back the same module without running set-up
again; a failed set-up caches nothing; a second interpreter of the process
is refused before any dependency is imported; and set-up failures are the
interpreter's own exceptions, exactly as the equivalent import statements
raise them.
"""

import pytest

from impls import run_python

MODULE = "qelbo_sdk.visualize.viz_roi"


def test_reimport_after_removal_and_reload_give_the_same_module():
    out = run_python(
        f"""
        import importlib, sys
        import {MODULE} as first
        from qelbo_sdk.visualize import utils
        cls = first.VizPolygonDraw
        defaults = cls.__init__.__defaults__
        utils.DEFAULT_LABEL_SIZE = 99      # set-up would read this again
        del sys.modules["{MODULE}"]
        import {MODULE} as second
        third = importlib.reload(second)
        from {MODULE} import VizPolygonDraw
        print(first is second is third,
              second.VizPolygonDraw is cls is VizPolygonDraw,
              cls.__init__.__defaults__ == defaults,
              sys.modules["{MODULE}"] is first)
        """
    )
    assert out == "True True True True"


@pytest.mark.parametrize(
    "constant",
    [
        "DEFAULT_ROI_COLOR",
        "DEFAULT_ROI_OUTLINE_THICKNESS",
        "DEFAULT_LABEL_SIZE",
        "DEFAULT_LABEL_COLOR",
    ],
)
def test_failed_set_up_caches_nothing_and_the_next_import_runs_again(constant):
    out = run_python(
        f"""
        import sys
        from qelbo_sdk.visualize import utils
        saved = utils.{constant}
        del utils.{constant}
        try:
            import {MODULE}
        except AttributeError as exc:
            print(type(exc).__name__, "{MODULE}" in sys.modules)
        utils.{constant} = saved
        utils.DEFAULT_LABEL_SIZE = 31
        import {MODULE} as module
        print(module.VizPolygonDraw.__init__.__defaults__[5])
        """
    )
    assert out.splitlines() == ["AttributeError False", "31"]


def test_set_up_does_not_read_the_outline_colour_constant():
    out = run_python(
        f"""
        from qelbo_sdk.visualize import utils
        del utils.DEFAULT_ROI_OUTLINE_COLOR
        import {MODULE} as module
        print(module.VizPolygonDraw.__name__)
        """
    )
    assert out == "VizPolygonDraw"


# Each case breaks one dependency the same way for the import of the module
# and for the import statement it stands for; both must fail identically.
BROKEN_DEPENDENCIES = {
    "numpy missing": ("sys.modules['numpy'] = None", "import numpy as np"),
    "cv2 missing": ("sys.modules['cv2'] = None", "import cv2"),
    "PIL without ImageDraw": (
        "import types; pil = types.ModuleType('PIL'); pil.Image = types.ModuleType('Image');"
        " sys.modules['PIL'] = pil",
        "from PIL import ImageDraw, Image",
    ),
    "palette without get_rgba_color": (
        "import qelbo_sdk.visualize.palette as p; del p.get_rgba_color",
        "from qelbo_sdk.visualize.palette import get_rgba_color",
    ),
    "utils missing": (
        "sys.modules['qelbo_sdk.visualize.utils'] = None",
        "from qelbo_sdk.visualize import utils",
    ),
}


@pytest.mark.parametrize("case", sorted(BROKEN_DEPENDENCIES))
def test_set_up_failures_are_the_interpreters_own(case):
    breakage, statement = BROKEN_DEPENDENCIES[case]
    out = run_python(
        f"""
        import sys
        {breakage}
        def outcome(run):
            try:
                run()
            except Exception as exc:
                return type(exc).__name__, str(exc)
            return None
        def statement():
            {statement}
        def module():
            import {MODULE}
        print(outcome(statement))
        print(outcome(module))
        print("{MODULE}" in sys.modules)
        """
    )
    expected, actual, cached = out.splitlines()
    assert expected != "None"
    assert actual == expected
    assert cached == "False"


SUBINTERPRETER_CODE = """
import sys, types
# Stand-ins for the dependencies, which do not load in a subinterpreter: if
# the module's guard did not stop the import, these would be imported.
for name in ("numpy", "cv2", "PIL", "PIL.Image", "PIL.ImageDraw"):
    sys.modules[name] = types.ModuleType(name)
try:
    import qelbo_sdk.visualize.viz_roi
    result = "imported"
except ImportError as exc:
    result = type(exc).__name__ + ": " + str(exc)
with open(RESULT_PATH, "w") as f:
    f.write(result)
"""


@pytest.mark.parametrize("loaded_in_main_first", [True, False])
def test_a_second_interpreter_is_refused(tmp_path, loaded_in_main_first):
    result = tmp_path / "result.txt"
    code = SUBINTERPRETER_CODE.replace("RESULT_PATH", repr(str(result)))
    out = run_python(
        f"""
        import sys
        try:
            import _testcapi
        except ImportError:
            print("no-testcapi")
            sys.exit(0)
        if {loaded_in_main_first}:
            import {MODULE}
        status = _testcapi.run_in_subinterp({code!r})
        import {MODULE} as module
        print(status, module.VizPolygonDraw.__name__)
        """
    )
    if out == "no-testcapi":
        pytest.skip("this interpreter has no _testcapi to start a subinterpreter")
    assert out == "0 VizPolygonDraw"
    text = result.read_text()
    assert text.startswith("ImportError: ")
    assert "main interpreter" in text


@pytest.mark.compiled
def test_import_leaves_the_label_helpers_namespace_as_it_was(own_shapes):
    """Set-up binds nothing into `utils` (nor into `_labels`); the label
    drawing finds the module's helpers itself, once the module is imported,
    and falls back to Pillow while it is not."""
    out = run_python(
        f"""
        import sys, warnings
        import numpy as np
        from PIL import ImageFile  # so that the compiled module takes its fast route
        from qelbo_sdk.visualize import _labels, utils
        spaces = [(m, dict(vars(m))) for m in (utils, _labels)]
        plain = _labels.blend(None, (0, 0, 1, 1), b"\\0" * 4, 0, 0, 1)
        import {MODULE} as mod
        changed = lambda now, before: sorted(k for k in {{**now, **before}} if now.get(k, spaces) is not before.get(k, spaces))
        print(plain, [changed(vars(m), before) for m, before in spaces])

        took = []
        def blend_from_the_label(message, *args, **kwargs):  # a warning's handler, inside put_text
            frame = sys._getframe(1)
            while "draw" not in frame.f_locals:
                frame = frame.f_back
            took.append(_labels.blend(frame.f_locals["draw"], (0, 0, 1, 1), b"\\0" * 4, 0, 0, 1))
        warnings.showwarning = blend_from_the_label
        frame = np.zeros((40, 60, 3), np.uint8)
        rois = [{{"polygon": np.array([[2, 2], [50, 4], [30, 30]]), "roi_name": "x\\U0010fff0"}}]
        mod.VizPolygonDraw(show_label=True).draw_polygon_rois(frame, rois)
        print(took, [n for n in vars(mod) if not n.startswith("__")])
        """
    )
    assert out.splitlines() == [
        "False [[], []]",
        "[True] ['np', 'cv2', 'ImageDraw', 'Image', 'get_rgba_color', 'utils', 'VizPolygonDraw']",
    ]
