"""Fixtures for the differential tests of ``qelbo_sdk.visualize.viz_roi``.

``impl`` runs a test once on the pure-Python model ("py") and once on the
compiled module ("c"); the "c" runs and every model-versus-compiled
comparison carry the marker ``compiled``, so ``-m "not compiled"`` runs the
model alone while the extension is not built.
"""

import os

import pytest

import impls


def pytest_configure(config):
    config.addinivalue_line("markers", "compiled: needs the compiled qelbo_sdk.visualize.viz_roi extension")


def pytest_report_header(config):
    import qelbo_sdk

    return f"qelbo_sdk: {os.path.dirname(qelbo_sdk.__file__)}"


def pytest_sessionstart(session):
    # Both implementations read the utils defaults when they are loaded;
    # load them before any test has had a chance to change those constants.
    impls.load_all()


def _load(name):
    try:
        return impls.load(name)
    except RuntimeError as exc:
        pytest.fail(str(exc), pytrace=False)


@pytest.fixture(params=["py", pytest.param("c", marks=pytest.mark.compiled)])
def impl(request):
    """The module under test, once per implementation."""
    return _load(request.param)


@pytest.fixture
def model():
    return _load("py")


@pytest.fixture
def compiled():
    return _load("c")


@pytest.fixture
def own_shapes():
    """For tests of what the module's own drawing of the shapes gives (spans, a layer that is not whole):
    skips under a release whose shapes Pillow draws on a whole layer (drawing_route() says why)."""
    from qelbo_sdk.visualize import _pillow

    route = _pillow.release_route(_pillow._pillow_version())
    if route.route != "fused":
        pytest.skip(f"Pillow draws the shapes here: {route.reason}")
