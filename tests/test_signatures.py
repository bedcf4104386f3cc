"""The module frame: names bound at import, the class, its four functions and their signatures."""

import inspect
import pickle
import sys
import types

import cv2
import numpy as np
import pytest
from PIL import Image, ImageDraw

import fakes
import impls
from qelbo_sdk.visualize import palette, utils

METHODS = fakes.METHODS
PUBLIC_NAMES = ["np", "cv2", "ImageDraw", "Image", "get_rgba_color", "utils", "VizPolygonDraw"]
FUNCTION_ATTRS = ("__defaults__", "__kwdefaults__", "__annotations__", "__qualname__", "__module__", "__name__", "__doc__")

EXPECTED_PARAMETERS = {
    "__init__": ["self", "show_roi", "roi_color", "outline_color", "outline_thickness", "show_label", "label_size", "label_color"],
    "_draw_polygon_": ["self", "draw", "polygon", "outline_color", "fill", "fill_color"],
    "draw_polygon_rois": ["self", "img", "rois", "fill_color", "outline_color"],
    "draw_line_rois": ["self", "img", "lines", "labels", "label_font", "label_color", "line_color", "line_thickness"],
}


def expected_defaults(name):
    return {
        "__init__": (
            True,
            utils.DEFAULT_ROI_COLOR,
            utils.DEFAULT_ROI_COLOR,
            utils.DEFAULT_ROI_OUTLINE_THICKNESS,
            False,
            utils.DEFAULT_LABEL_SIZE,
            utils.DEFAULT_LABEL_COLOR,
        ),
        "_draw_polygon_": (None, True, None),
        "draw_polygon_rois": (None, None),
        "draw_line_rois": (None, None, None, None),
    }[name]


def describe_signature(func):
    sig = inspect.signature(func)
    return (
        str(sig),
        [(p.name, p.kind, p.default, p.annotation) for p in sig.parameters.values()],
        sig.return_annotation,
    )


def function_key(func):
    """Everything about a function object that a caller can see, as comparable keys."""
    rec = fakes.Recorder()
    return {
        "type": type(func).__name__,
        "isfunction": inspect.isfunction(func),
        **{attr: rec.key(getattr(func, attr)) for attr in FUNCTION_ATTRS},
        "signature": describe_signature(func),
    }


# --------------------------------------------------------------------------
# Module namespace


def test_module_names_in_order(impl):
    names = [n for n in vars(impl) if not (n.startswith("__") and n.endswith("__"))]
    assert names == PUBLIC_NAMES


def test_module_bindings(impl):
    assert impl.np is np
    assert impl.cv2 is cv2
    assert impl.ImageDraw is ImageDraw
    assert impl.Image is Image
    assert impl.get_rgba_color is palette.get_rgba_color
    assert impl.utils is utils
    assert impl.__name__ == "qelbo_sdk.visualize.viz_roi"


def test_model_is_not_registered(model):
    assert not impls.is_registered(model)


@pytest.mark.compiled
def test_same_module_names(model, compiled):
    strip = lambda m: [n for n in vars(m) if not (n.startswith("__") and n.endswith("__"))]  # noqa: E731
    assert strip(model) == strip(compiled)


# --------------------------------------------------------------------------
# The class


def test_class_frame(impl):
    cls = impl.VizPolygonDraw
    assert type(cls) is type
    assert cls.__module__ == "qelbo_sdk.visualize.viz_roi"
    assert cls.__qualname__ == cls.__name__ == "VizPolygonDraw"
    assert cls.__doc__ is None
    assert cls.__bases__ == (object,)
    assert cls.__mro__ == (cls, object)
    assert [n for n in cls.__dict__ if not n.startswith("__")] == ["_draw_polygon_", "draw_polygon_rois", "draw_line_rois"]


@pytest.mark.compiled
def test_same_class_dict_order(model, compiled):
    assert list(model.VizPolygonDraw.__dict__) == list(compiled.VizPolygonDraw.__dict__)
    for name in ("__module__", "__doc__", "__qualname__", "__name__"):
        assert getattr(model.VizPolygonDraw, name) == getattr(compiled.VizPolygonDraw, name)


def test_class_has_no_data(impl):
    cls = impl.VizPolygonDraw
    for name, value in vars(cls).items():
        if name not in ("__module__", "__doc__", "__dict__", "__weakref__"):
            assert name in METHODS and isinstance(value, types.FunctionType), name


def test_class_is_subclassable_and_instances_have_a_dict(impl):
    sub = type("Sub", (impl.VizPolygonDraw,), {})
    obj = sub.__new__(sub)
    obj.anything = 1
    assert vars(obj) == {"anything": 1}


# --------------------------------------------------------------------------
# The four functions


@pytest.mark.parametrize("name", METHODS)
def test_function_attributes(impl, name):
    func = impl.VizPolygonDraw.__dict__[name]
    assert isinstance(func, types.FunctionType)
    assert func.__name__ == name
    assert func.__qualname__ == "VizPolygonDraw." + name
    assert func.__module__ == "qelbo_sdk.visualize.viz_roi"
    assert func.__doc__ is None
    assert func.__kwdefaults__ is None
    assert type(func.__defaults__) is tuple
    expected = expected_defaults(name)
    assert len(func.__defaults__) == len(expected)
    for got, want in zip(func.__defaults__, expected):
        assert got is want
    if name == "_draw_polygon_":
        assert func.__annotations__ == {"draw": "ImageDraw.Draw"}
        assert type(func.__annotations__["draw"]) is str
    else:
        assert func.__annotations__ == {}


@pytest.mark.parametrize("name", METHODS)
def test_signature(impl, name):
    func = getattr(impl.VizPolygonDraw, name)
    sig = inspect.signature(func)
    assert list(sig.parameters) == EXPECTED_PARAMETERS[name]
    assert all(p.kind is inspect.Parameter.POSITIONAL_OR_KEYWORD for p in sig.parameters.values())
    defaults = [p.default for p in sig.parameters.values() if p.default is not inspect.Parameter.empty]
    assert tuple(defaults) == expected_defaults(name)
    assert sig.return_annotation is inspect.Signature.empty


@pytest.mark.compiled
@pytest.mark.parametrize("name", METHODS)
def test_same_function_attributes(model, compiled, name):
    assert function_key(model.VizPolygonDraw.__dict__[name]) == function_key(compiled.VizPolygonDraw.__dict__[name])


@pytest.mark.compiled
@pytest.mark.parametrize("name", METHODS)
def test_same_bound_signature(model, compiled, name):
    # The signature seen through an instance drops self.
    a = getattr(fakes.Harness(model, pytest.MonkeyPatch(), traced=False).instance(), name)
    b = getattr(fakes.Harness(compiled, pytest.MonkeyPatch(), traced=False).instance(), name)
    assert describe_signature(a) == describe_signature(b)


def test_init_defaults_fixed_at_import(impl, monkeypatch):
    before = impl.VizPolygonDraw.__init__.__defaults__
    signature = str(inspect.signature(impl.VizPolygonDraw.__init__))
    for name, value in [
        ("DEFAULT_ROI_COLOR", (1, 2, 3, 4)),
        ("DEFAULT_ROI_OUTLINE_THICKNESS", 9),
        ("DEFAULT_LABEL_SIZE", 33),
        ("DEFAULT_LABEL_COLOR", (9, 9, 9, 9)),
    ]:
        monkeypatch.setattr(utils, name, value)
    monkeypatch.setattr(impl, "utils", types.SimpleNamespace())
    after = impl.VizPolygonDraw.__init__.__defaults__
    assert after == before
    assert all(x is y for x, y in zip(after, before))
    assert str(inspect.signature(impl.VizPolygonDraw.__init__)) == signature


# --------------------------------------------------------------------------
# Methods through the class and through an instance


@pytest.mark.parametrize("name", METHODS)
def test_bound_methods(impl, name):
    h = fakes.Harness(impl, pytest.MonkeyPatch(), traced=False)
    obj = h.instance()
    bound = getattr(obj, name)
    assert isinstance(bound, types.MethodType)
    assert bound.__self__ is obj
    assert bound.__func__ is impl.VizPolygonDraw.__dict__[name]
    assert getattr(impl.VizPolygonDraw, name) is impl.VizPolygonDraw.__dict__[name]
    assert bound.__qualname__ == "VizPolygonDraw." + name
    assert bound == getattr(obj, name)


def _duck_self_scenario(mod, h):
    # Through the class, the functions take any object as self.
    duck = types.SimpleNamespace(default_roi_color=(1, 2, 3, 4), default_outline_color=(5, 6, 7, 8))
    ctx = h.draw_context()
    return mod.VizPolygonDraw._draw_polygon_(duck, ctx, [0, 0, 3, 0, 3, 3]) is ctx


def test_plain_function_takes_any_self(impl):
    out = fakes.run(impl, _duck_self_scenario)
    out.reraise()
    assert out.result is True
    assert out.calls("ctx1.polygon") == [out.args(xy=[0, 0, 3, 0, 3, 3], fill=(1, 2, 3, 4), outline=(5, 6, 7, 8))]


@pytest.mark.compiled
def test_same_plain_function_takes_any_self():
    fakes.compare(_duck_self_scenario)


# Bad argument lists: (id, method, positional args after self, keyword args).
# "A" stands for a valid placeholder value.
A = object()
BAD_CALLS = [
    ("init-too-many", "__init__", [A] * 8, {}),
    ("init-unknown-kw", "__init__", [], {"colour": 1}),
    ("init-twice", "__init__", [True], {"show_roi": False}),
    ("init-twice-late", "__init__", [True, None, None, 2, False, 12, None], {"label_color": None}),
    ("poly-missing-all", "_draw_polygon_", [], {}),
    ("poly-missing-one", "_draw_polygon_", [A], {}),
    ("poly-missing-kw", "_draw_polygon_", [], {"polygon": A}),
    ("poly-too-many", "_draw_polygon_", [A] * 6, {}),
    ("poly-unknown-kw", "_draw_polygon_", [A, A], {"width": 3}),
    ("poly-twice", "_draw_polygon_", [A, A, None], {"outline_color": None}),
    ("poly-twice-first", "_draw_polygon_", [A], {"draw": A}),
    ("rois-missing", "draw_polygon_rois", [A], {}),
    ("rois-missing-both", "draw_polygon_rois", [], {}),
    ("rois-too-many", "draw_polygon_rois", [A] * 5, {}),
    ("rois-unknown-kw", "draw_polygon_rois", [A, A], {"fill": None}),
    ("rois-twice", "draw_polygon_rois", [A, A], {"rois": A}),
    ("rois-self-kw", "draw_polygon_rois", [A, A], {"self": A}),
    ("lines-missing-labels", "draw_line_rois", [A, A], {}),
    ("lines-missing-all", "draw_line_rois", [], {}),
    ("lines-too-many", "draw_line_rois", [A] * 8, {}),
    ("lines-unknown-kw", "draw_line_rois", [A, A, None], {"line_width": 1}),
    ("lines-twice", "draw_line_rois", [A, A, None, None], {"label_font": None}),
    ("lines-kw-only-missing", "draw_line_rois", [], {"img": A, "lines": A}),
]


def _bad_call_scenario(method, args, kwargs, through):
    def scenario(mod, h):
        obj = h.instance()
        if method == "__init__":
            if through == "class":
                return mod.VizPolygonDraw(*args, **kwargs)
            return obj.__init__(*args, **kwargs)
        if through == "class":
            return getattr(mod.VizPolygonDraw, method)(obj, *args, **kwargs)
        return getattr(obj, method)(*args, **kwargs)

    return scenario


@pytest.mark.parametrize("through", ["class", "instance"])
@pytest.mark.parametrize("case_id, method, args, kwargs", BAD_CALLS, ids=[c[0] for c in BAD_CALLS])
def test_bad_argument_lists(impl, case_id, method, args, kwargs, through):
    out = fakes.run(impl, _bad_call_scenario(method, args, kwargs, through))
    assert type(out.exc) is TypeError
    # Nothing at all happens before the call fails.
    assert out.trace == []


@pytest.mark.compiled
@pytest.mark.parametrize("through", ["class", "instance"])
@pytest.mark.parametrize("case_id, method, args, kwargs", BAD_CALLS, ids=[c[0] for c in BAD_CALLS])
def test_same_bad_argument_lists(case_id, method, args, kwargs, through):
    a, b = fakes.compare(_bad_call_scenario(method, args, kwargs, through))
    assert str(a.exc) == str(b.exc)


def test_missing_self_through_class(impl):
    with pytest.raises(TypeError) as info:
        impl.VizPolygonDraw.draw_line_rois()
    assert "draw_line_rois()" in str(info.value)


@pytest.mark.compiled
@pytest.mark.parametrize("name", METHODS)
def test_same_missing_self_message(model, compiled, name):
    messages = []
    for mod in (model, compiled):
        with pytest.raises(TypeError) as info:
            getattr(mod.VizPolygonDraw, name)()
        messages.append(str(info.value))
    assert messages[0] == messages[1]


# --------------------------------------------------------------------------
# Pickling by reference


def _pickle_round_trips(mod, monkeypatch):
    # Pickles refer to the module by name; make the name resolve to ``mod``.
    monkeypatch.setitem(sys.modules, impls.MODULE_NAME, mod)
    cls = mod.VizPolygonDraw
    result = []
    for proto in range(pickle.HIGHEST_PROTOCOL + 1):
        for obj in [cls] + [cls.__dict__[name] for name in METHODS]:
            data = pickle.dumps(obj, protocol=proto)
            assert pickle.loads(data) is obj
            result.append(data)
    return result


def test_pickle_by_reference(impl, monkeypatch):
    _pickle_round_trips(impl, monkeypatch)


@pytest.mark.compiled
def test_same_pickles(model, compiled, monkeypatch):
    a = _pickle_round_trips(model, monkeypatch)
    b = _pickle_round_trips(compiled, monkeypatch)
    assert a == b


def test_pickle_instance(impl, monkeypatch):
    monkeypatch.setitem(sys.modules, impls.MODULE_NAME, impl)
    obj = impl.VizPolygonDraw.__new__(impl.VizPolygonDraw)
    obj.__dict__.update(show_roi=True, show_label=0, default_font="font", default_roi_color=(1, 2, 3, 4))
    copy = pickle.loads(pickle.dumps(obj))
    assert type(copy) is impl.VizPolygonDraw
    assert list(vars(copy).items()) == list(vars(obj).items())
