"""The Pillow releases the fused route knows: one table, and what happens under any other release.

``src/viz_roi/releases.def`` is the table. The compiled module is built with
it (the scan conversion's releases, the releases under which the fused route
is taken); the package's copy (``qelbo_sdk.visualize._pillow.RELEASES``, which
the scan tests compare with the compiled module's list) and the Pillow
requirement in ``pyproject.toml`` must follow it.
Under a release it does not know (simulated by setting ``PIL.__version__``
before the package is imported, in a fresh interpreter), importing the
package warns once, no drawing call warns, and ``drawing_route`` names the
route that the calls then take.
"""

import json
import pathlib
import platform
import re

import pytest

import impls
from qelbo_sdk.visualize import PILLOW_RELEASES, _pillow, drawing_route

ROOT = pathlib.Path(__file__).resolve().parent.parent


def _table():
    text = (ROOT / "src" / "viz_roi" / "releases.def").read_text(encoding="utf-8")
    rows = re.findall(r'^PILLOW_RELEASE\("([^"]+)", (\w+), (true|false)\)', text, re.M)
    assert rows, "releases.def lists no release"
    return [(version, behaviour, fused == "true") for version, behaviour, fused in rows]


def _version_key(version):
    return tuple(int(part) for part in version.split("."))


def test_the_package_lists_the_tables_releases():
    table = _table()
    assert list(_pillow.RELEASES) == [(version, fused) for version, _, fused in table]
    assert [_version_key(v) for v, _, _ in table] == sorted(_version_key(v) for v, _, _ in table)
    assert PILLOW_RELEASES == tuple(version for version, _, fused in table if fused)


def test_the_pillow_requirement_follows_the_table():
    # The requirement starts at the oldest release the table knows and admits every one; past the newest it
    # reaches to the next major release at most (releases there are warned of, not excluded).
    pyproject = (ROOT / "pyproject.toml").read_text(encoding="utf-8")
    requirement = re.search(r'"pillow>=([\d.]+),<([\d.]+)"', pyproject)
    assert requirement, "pyproject.toml has no pillow>=X,<Y requirement"
    lower, upper = (_version_key(v) for v in requirement.groups())
    versions = [_version_key(version) for version, _, _ in _table()]
    assert lower == versions[0][:len(lower)]
    assert all(v < upper + (0,) * (len(v) - len(upper)) for v in versions)
    assert upper <= (versions[-1][0] + 1,)


# A child that sets PIL.__version__, imports the package with warnings recorded, draws, and reports.
_CHILD = """
    import json, sys, tracemalloc, warnings
    import numpy as np
    import PIL, PIL.Image, PIL.ImageDraw, PIL.ImageFile
    PIL.__version__ = {version!r}
    with warnings.catch_warnings(record=True) as at_import:
        warnings.simplefilter("always")
        import qelbo_sdk.visualize as package
        from qelbo_sdk.visualize import viz_roi
    frame = np.full((120, 200, 3), 40, np.uint8)
    viz = viz_roi.VizPolygonDraw(roi_color=(250, 20, 60, 140))
    rois = [{{"polygon": np.array([[0.1, 0.1], [0.8, 0.2], [0.5, 0.9]])}}]
    with warnings.catch_warnings(record=True) as in_calls:
        warnings.simplefilter("always")
        for _ in range(3):  # the first call of a process takes the plain pipeline
            viz.draw_polygon_rois(frame, rois)
            viz.draw_line_rois(frame, [((0.1, 0.5), (0.9, 0.6))], ["x"])
        tracemalloc.start()
        viz.draw_polygon_rois(frame, rois)
        peak = tracemalloc.get_traced_memory()[1]
        tracemalloc.stop()
    print(json.dumps({{
        "import": [[w.category.__name__, str(w.message)] for w in at_import],
        "calls": [w.category.__name__ for w in in_calls],
        "told": package.drawing_route(frame).route,
        # The plain pipeline holds RGBA copies of the frame in numpy arrays (traced); the fused route only its output.
        "taken": "fused" if peak < 9 * frame.shape[0] * frame.shape[1] else "plain",
    }}))
"""

def _installed():
    return _pillow._pillow_version() or ""


def _patch_release_of_installed():
    """A release of the installed Pillow's major.minor that the table does not list."""
    key = _pillow._key(_installed())
    return f"{key[0]}.{key[1]}.97" if key else "12.2.97"


# Simulated release: the route drawing_route names (the compiled module decides the same from the same table).
# The fused ones are the installed release and one of its major.minor, so that the library the module finds
# is the one it expects.
CASES = {
    "installed": lambda: (_installed(), "fused" if _installed() in PILLOW_RELEASES else None),
    "unlisted patch release": lambda: (_patch_release_of_installed(), "fused_pillow_shapes"),
    "blank before it": lambda: (" " + _installed(), "fused_pillow_shapes"),  # C reads " 13.0.0" as 13.0
    "newer minor": lambda: ("13.2.0", "plain"),  # admitted by the requirement, so warned of
    "newer major": lambda: ("14.0.0", "plain"),
    "development": lambda: ("14.0.0.dev0", "plain"),
    "older": lambda: ("10.0.0", "plain"),
    "known, plain pipeline": lambda: ("11.3.0", "plain"),  # its fromarray warns on every call
    "patch of that": lambda: ("11.3.1", "plain"),
    "not a version": lambda: ("junk", "plain"),
}


@pytest.mark.compiled
@pytest.mark.parametrize("case", list(CASES))
def test_a_release_is_warned_of_once_at_import_and_told(compiled, case):
    version, expected = CASES[case]()
    if expected is None or _pillow.release_route(_installed()).route == "plain":
        pytest.skip(f"the installed Pillow {_installed()} takes the plain pipeline itself")
    if expected == "fused" and (not _pillow._verified_platform()
                                or version in _pillow._UNVERIFIED_ON.get(platform.machine(), ())):
        expected = "fused_pillow_shapes"
    if expected == "fused_pillow_shapes" and _pillow.release_route(version).route == "plain":
        pytest.skip("the installed Pillow's major.minor takes the plain pipeline")
    report = json.loads(impls.run_python(_CHILD.format(version=version)))
    ours = [message for category, message in report["import"] if category == "PillowReleaseWarning"]
    if version in PILLOW_RELEASES:
        assert ours == []
    else:
        assert len(ours) == 1, report["import"]
        assert f"Pillow {version}" in ours[0] and "pip install" in ours[0] and "drawing_route()" in ours[0]
    assert "PillowReleaseWarning" not in report["calls"]
    assert report["told"] == expected
    assert report["taken"] == ("plain" if expected == "plain" else "fused")


def test_release_route_reads_major_and_minor_as_the_module_does():
    for version, route in [("12.3.0", "fused"), ("12.3", "fused_pillow_shapes"), ("12.3.0rc1", "fused_pillow_shapes"),
                           ("13.0", "fused_pillow_shapes"), ("13.2rc1", "plain"), ("13", "plain"), ("", "plain"),
                           (" 12.3.0", "fused_pillow_shapes"), ("12.-3", "plain"), ("v12.3", "plain")]:
        if route == "fused" and not _pillow._verified_platform():
            route = "fused_pillow_shapes"
        assert _pillow.release_route(version).route == route, version


@pytest.mark.parametrize("frame, reason", [
    ("not an array", "not a plain numpy.ndarray"),
    ("float", "dtype is float64"),
    ("gray", "shape is (4, 5)"),
    ("subclass", "not a plain numpy.ndarray"),
])
def test_drawing_route_names_a_frame_that_takes_the_plain_pipeline(frame, reason):
    import numpy as np

    class Frame(np.ndarray):
        pass

    frames = {
        "not an array": [[0, 0, 0]],
        "float": np.zeros((4, 5, 3)),
        "gray": np.zeros((4, 5), np.uint8),
        "subclass": np.zeros((4, 5, 3), np.uint8).view(Frame),
    }
    told = drawing_route(frames[frame])
    if _pillow.release_route(_pillow._pillow_version()).route != "plain":
        assert told.route == "plain" and reason in told.reason, told


def test_drawing_route_names_a_profile_hook():
    import sys

    if _pillow.release_route(_pillow._pillow_version()).route == "plain":
        pytest.skip("the installed Pillow already sends every call to the plain pipeline")
    sys.setprofile(lambda *args: None)
    try:
        told = drawing_route()
    finally:
        sys.setprofile(None)
    assert told == ("plain", "a profile function is set (sys.setprofile)")


def test_the_package_lists_the_modules_the_first_call_imports():
    text = (ROOT / "src" / "viz_roi" / "watched.def").read_text(encoding="utf-8")
    assert list(_pillow.FIRST_IMPORTS) == re.findall(r'^IMPORTED\("([^"]*)", "([^"]*)"\)', text, re.M)


# A process that never imports PIL.ImageFile itself, as a video loop of cv2 or PyAV: what drawing_route tells
# before each call, the route the call takes, and whether the module got imported.
_FIRST_CALLS_CHILD = """
    import json, sys, tracemalloc
    import numpy as np
    from qelbo_sdk.visualize import drawing_route, viz_roi
    frame = np.full((120, 200, 3), 40, np.uint8)
    viz = viz_roi.VizPolygonDraw(roi_color=(250, 20, 60, 140))
    rois = [{"polygon": np.array([[0.1, 0.1], [0.8, 0.2], [0.5, 0.9]])}]
    calls = []
    for _ in range(3):
        told = drawing_route(frame).route
        tracemalloc.start()
        viz.draw_polygon_rois(frame, rois)
        peak = tracemalloc.get_traced_memory()[1]
        tracemalloc.stop()
        calls.append([told, "plain" if peak >= 9 * frame.shape[0] * frame.shape[1] else "fused"])
    print(json.dumps({"calls": calls, "imported": "PIL.ImageFile" in sys.modules}))
"""


@pytest.mark.compiled
def test_the_fused_route_waits_only_for_imports_the_plain_pipeline_makes(compiled):
    release = _pillow.release_route(_installed()).route
    if release == "plain":
        pytest.skip(f"the installed Pillow {_installed()} takes the plain pipeline itself")
    report = json.loads(impls.run_python(_FIRST_CALLS_CHILD))
    waits = _pillow._key(_installed()) >= (11, 3)
    assert report["imported"] == waits
    told = [told for told, _ in report["calls"]]
    taken = [taken for _, taken in report["calls"]]
    assert taken == ["plain" if waits else "fused", "fused", "fused"], report
    assert told == ["plain" if waits else release, release, release], report
