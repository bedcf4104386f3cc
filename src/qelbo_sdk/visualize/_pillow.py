"""The Pillow releases this build knows, and the route the drawing calls take under the installed one.

The compiled module draws a call on its fused route (C++, mostly without the
GIL) only where nobody could tell it from the plain numpy/OpenCV/Pillow
pipeline, and that depends on the Pillow release: the module's scan
conversion reproduces, pixel for pixel, the polygons and lines of the
releases it was verified against, listed in ``src/viz_roi/releases.def``;
:data:`RELEASES` holds the same rows (a test keeps the two equal).

Under any other release the calls still give the same pictures, but more
slowly, so importing the package warns once (:class:`PillowReleaseWarning`),
never a drawing call; :func:`drawing_route` tells which route a call takes and
why.
"""

from __future__ import annotations

import platform
import re
import sys
import warnings
from typing import Any, Literal, NamedTuple

# (PIL.__version__, fused): the rows of src/viz_roi/releases.def, oldest first.
# fused is False for a release under whose major.minor the drawing calls take
# the plain pipeline, because it does something there that the fused route does not.
RELEASES: tuple[tuple[str, bool], ...] = (
    ("10.1.0", True),
    ("10.2.0", True),
    ("10.3.0", True),
    ("10.4.0", True),
    ("11.0.0", True),
    ("11.1.0", True),
    ("11.2.1", True),
    ("11.3.0", False),  # fromarray warns of its mode argument on every call
    ("12.0.0", True),
    ("12.1.0", True),
    ("12.1.1", True),
    ("12.2.0", True),
    ("12.3.0", True),
    ("13.0.0", True),
    ("13.1.0", True),
)

# (module, first release): the IMPORTED rows of src/viz_roi/watched.def. From that Pillow release on, the
# plain pipeline imports the module at its first call, and the drawing calls take that pipeline until the
# module is imported; under an older release nothing waits for it.
FIRST_IMPORTS: tuple[tuple[str, str], ...] = (
    ("PIL.ImageFile", "11.3.0"),
)

# Why a release's fused flag is False, for the messages ({version}: the installed release).
_NOT_FUSED_BECAUSE = {
    (11, 3): "Pillow {version}'s Image.fromarray warns of its mode argument on every call of the plain "
             "pipeline, which the fused route does not make",
}

# What sscanf's "%d.%d" accepts: blanks and a sign before each number.
_MAJOR_MINOR = re.compile(r"\s*([+-]?\d+)\.\s*([+-]?\d+)")

RouteName = Literal["fused", "fused_pillow_shapes", "plain"]


class Route(NamedTuple):
    """What :func:`drawing_route` found: the route a drawing call takes, and why.

    ``route`` is one of

    * ``"fused"``: the module's fused route and its own scan conversion of
      the shapes (the fast case);
    * ``"fused_pillow_shapes"``: the fused route, with the shapes drawn by
      Pillow on a whole layer, as the plain pipeline draws them (slower: a
      full-frame layer per call);
    * ``"plain"``: the plain numpy/OpenCV/Pillow pipeline, call for call (the
      slowest: up to 80 times the fused route's time).

    ``reason`` says why, in a sentence.
    """

    route: RouteName
    reason: str


class PillowReleaseWarning(UserWarning):
    """Importing the package under a Pillow release this build does not know: the drawing calls are slower."""


def _key(version: str) -> tuple[int, int] | None:
    """(major, minor) of a release read as the compiled module reads it (C's "%d.%d"); None where it cannot."""
    match = _MAJOR_MINOR.match(version)
    if match is None:
        return None
    major, minor = int(match[1]), int(match[2])
    if not (0 <= major <= 9999 and 0 <= minor <= 9999):
        return None
    return major, minor


def _known_key(version: str) -> tuple[int, int]:
    key = _key(version)
    assert key is not None
    return key


def _span() -> str:
    return f"{RELEASES[0][0]} to {RELEASES[-1][0]}"


def _fast_releases() -> list[str]:
    return [version for version, fused in RELEASES if fused]


def _pillow_version() -> str | None:
    try:
        import PIL
    except ImportError:
        return None
    version = getattr(PIL, "__version__", None)
    return version if isinstance(version, str) else None


# Releases whose wheels for one architecture the scan conversion does not reproduce (scan.cpp).
_UNVERIFIED_ON = {"aarch64": ("10.1.0",), "arm64": ("10.1.0",)}


def _verified_platform() -> bool:
    return sys.platform.startswith("linux") and platform.machine() in ("x86_64", "AMD64", "aarch64", "arm64")


def release_route(version: str | None) -> Route:
    """The route that the drawing calls take under the Pillow release ``version`` (``PIL.__version__``).

    This is what the compiled module decides when it is imported, from the
    same table.
    """
    key = _key(version) if version is not None else None
    if version is None or key is None:
        return Route("plain", f"the Pillow release {version!r} cannot be read as major.minor")
    for known, fused in RELEASES:
        if not fused and _known_key(known) == key:
            why = _NOT_FUSED_BECAUSE.get(key, "the fused route is not taken under Pillow {version}")
            return Route("plain", why.format(version=version))
    if not _known_key(RELEASES[0][0]) <= key <= _known_key(RELEASES[-1][0]):
        return Route("plain", f"Pillow {version} is not a release this build knows ({_span()})")
    if version not in {known for known, _ in RELEASES}:
        return Route("fused_pillow_shapes",
                     f"Pillow {version} is not a release this build knows, and the module's scan conversion "
                     f"reproduces the drawing of those only")
    if not _verified_platform():
        return Route("fused_pillow_shapes",
                     f"the scan conversion was verified on x86-64 and aarch64 Linux only, so Pillow draws the shapes here "
                     f"({sys.platform}, {platform.machine()})")
    if version in _UNVERIFIED_ON.get(platform.machine(), ()):
        return Route("fused_pillow_shapes",
                     f"Pillow {version}'s {platform.machine()} wheels round the shapes' float arithmetic unlike the "
                     f"later releases (no fused multiply-add), which the scan conversion does not reproduce, so Pillow "
                     f"draws the shapes here")
    return Route("fused", f"Pillow {version} is a release this build knows")


def _hook() -> str | None:
    if sys.getprofile() is not None:
        return "a profile function is set (sys.setprofile)"
    if sys.gettrace() is not None:
        return "a trace function is set (sys.settrace, a debugger or coverage)"
    monitoring = getattr(sys, "monitoring", None)
    if monitoring is not None:
        for tool in range(6):
            if monitoring.get_tool(tool) is not None:
                return f"a sys.monitoring tool is registered ({monitoring.get_tool(tool)!r})"
    return None


def _first_import_missing(version: str) -> str | None:
    key = _key(version)
    for module, since in FIRST_IMPORTS:
        if key is not None and key >= _known_key(since) and module not in sys.modules:
            return (f"{module} is not imported yet, and under Pillow {version} the plain pipeline imports it "
                    f"at the first call of a process, which therefore takes that pipeline")
    return None


def _frame_problem(frame: Any) -> str | None:
    import numpy

    if type(frame) is not numpy.ndarray:
        return f"the frame is a {type(frame).__module__}.{type(frame).__qualname__}, not a plain numpy.ndarray"
    if frame.dtype != numpy.uint8:
        return f"the frame's dtype is {frame.dtype}, not uint8"
    if frame.ndim != 3 or frame.shape[2] != 3:
        return f"the frame's shape is {frame.shape}, not (height, width, 3)"
    return None


def drawing_route(frame: Any = None) -> Route:
    """Which route a drawing call of ``viz_roi.VizPolygonDraw`` takes now, and why.

    From what decides it for every call: the Pillow release (see
    :func:`release_route`), a profile, trace or monitoring hook, and, when
    ``frame`` is given, the frame (a plain ``numpy.ndarray`` of ``uint8``,
    shape (height, width, 3)). A call can still take the plain pipeline for a
    reason this cannot see ahead: a library function or class attribute
    rebound since the import, colours or labels of other types, or a label
    that changes the drawing context; the README's Performance
    section lists them.

    >>> from qelbo_sdk.visualize import drawing_route
    >>> drawing_route(frame)  # doctest: +SKIP
    Route(route='fused', reason='Pillow 13.1.0 is a release this build knows')
    """
    release = release_route(_pillow_version())
    if release.route == "plain":
        return release
    hook = _hook()
    if hook is not None:
        return Route("plain", hook)
    if frame is not None:
        problem = _frame_problem(frame)
        if problem is not None:
            return Route("plain", problem)
    first = _first_import_missing(_pillow_version() or "")
    if first is not None:
        return Route("plain", first)
    return release


def warning_text(version: str | None) -> str | None:
    """The warning that importing the package gives under the Pillow release ``version``, or None."""
    fast = _fast_releases()
    if version in fast:
        return None  # also where the scan conversion is not verified (not x86-64 or aarch64 Linux): no news there
    route = release_route(version)
    if route.route == "plain":
        effect = ("so the drawing calls take the plain numpy/OpenCV/Pillow pipeline (the same pictures, "
                  "up to 80 times slower than on the fused route)")
    else:
        effect = ("so the drawing calls take the fused route but Pillow draws the shapes on a full-frame layer "
                  "(the same pictures, more slowly)")
    return (f"{route.reason}, {effect}. For the fast route, install a Pillow release that this build knows "
            f"(python -m pip install \"pillow=={fast[-1]}\"; qelbo_sdk.visualize.PILLOW_RELEASES lists them) or a "
            f"build of qelbo-sdk-viz-roi that knows Pillow {version}; qelbo_sdk.visualize.drawing_route() tells "
            f"which route a call takes and why.")


def warn_for_installed_release(stacklevel: int = 2) -> None:
    """Warn (PillowReleaseWarning) when the installed Pillow is not a release this build knows."""
    text = warning_text(_pillow_version())
    if text is not None:
        warnings.warn(text, PillowReleaseWarning, stacklevel=stacklevel)
