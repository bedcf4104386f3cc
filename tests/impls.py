"""The two implementations of ``qelbo_sdk.visualize.viz_roi`` under test.

* ``py``: the pure-Python model in ``tests/py_viz_roi.py``, executed under
  the module name ``qelbo_sdk.visualize.viz_roi`` so that ``__module__`` and
  ``__qualname__`` read as in the compiled module, but never entered in
  ``sys.modules`` (the name there belongs to the compiled module).
* ``c``: the compiled extension module, imported normally.

For checking the tests themselves, the environment variable
``VIZ_ROI_COMPARE_WITH`` may name a Python file (a deliberately broken copy
of the model, say) that is loaded in place of the compiled module.

Both are loaded once per process, like an extension module is; tests that
rebind names in a module's namespace use ``monkeypatch`` so that the
bindings are restored afterwards.
"""

import importlib
import importlib.machinery
import importlib.util
import os
import pathlib
import subprocess
import sys
import textwrap

MODULE_NAME = "qelbo_sdk.visualize.viz_roi"
MODEL_PATH = pathlib.Path(__file__).with_name("py_viz_roi.py")

_cache = {}


def _load_model(path=MODEL_PATH):
    spec = importlib.util.spec_from_file_location(MODULE_NAME, path)
    module = importlib.util.module_from_spec(spec)
    spec.loader.exec_module(module)
    return module


def _load_compiled():
    if os.environ.get("VIZ_ROI_COMPARE_WITH"):
        return _load_model(os.environ["VIZ_ROI_COMPARE_WITH"])
    module = importlib.import_module(MODULE_NAME)
    origin = getattr(module, "__file__", None) or ""
    if not origin.endswith(tuple(importlib.machinery.EXTENSION_SUFFIXES)):
        raise ImportError(f"{MODULE_NAME} was found at {origin!r}, which is not a compiled extension module")
    return module


_LOADERS = {"py": _load_model, "c": _load_compiled}


def load(name):
    """Return the implementation ``name`` ("py" or "c"); raise the load error again on every call."""
    if name not in _cache:
        try:
            _cache[name] = (_LOADERS[name](), None)
        except Exception as exc:  # kept so that every test that needs it reports it
            _cache[name] = (None, exc)
    module, error = _cache[name]
    if error is not None:
        raise RuntimeError(f"implementation {name!r} of {MODULE_NAME} could not be loaded: {error!r}") from error
    return module


def load_all():
    """Load both implementations early, before any test changes the sibling modules."""
    for name in _LOADERS:
        try:
            load(name)
        except RuntimeError:
            pass


def is_registered(module):
    return sys.modules.get(MODULE_NAME) is module


def run_python(code):
    """Runs `code` in a fresh interpreter with this process's import path;
    fails the test when it exits non-zero; returns its stripped stdout."""
    proc = subprocess.run(
        [sys.executable, "-c", textwrap.dedent(code)],
        capture_output=True,
        text=True,
        timeout=120,
        env={**os.environ, "PYTHONPATH": os.pathsep.join(sys.path)},
    )
    assert proc.returncode == 0, proc.stderr
    return proc.stdout.strip()
