"""Recording fakes for the collaborators of ``qelbo_sdk.visualize.viz_roi``.

A scenario is a callable ``scenario(mod, h)`` that builds its inputs through
the harness ``h`` and calls into the module ``mod``.  :func:`run` executes it
under fresh fakes and returns an :class:`Outcome`; :func:`compare` executes it
on both implementations and asserts that they behaved alike.

While a scenario runs, every collaborator that the module looks up in its
namespace (``np``, ``cv2``, ``Image``, ``ImageDraw``, ``get_rgba_color``,
``utils``) is a recording stand-in.  One shared :class:`Recorder` collects the
events in the order in which the module under test causes them:

    ("call", label, args, kwargs)      a call, positional and keyword values
    ("getattr", label, name)           an attribute read
    ("setattr", label, name, value)    an attribute write (on the instance)
    ("getitem", label, key)            a subscription (on an ROI record)
    ("op", label, name, other)         an arithmetic/comparison on a RecNum

Values are stored as normalised keys (:meth:`Recorder.key`): scalars by type
and ``repr``, numpy scalars by numpy type and value, arrays and images by type,
dtype/mode, shape/size and a digest of their contents, and every object
without value semantics (arrays and images included) by an identity token
such as ``draw1`` or ``img1``, numbered by first appearance.  So a run records
what is passed, with its type and identity, not just what it is equal to.

Pass-through stand-ins call the real library and return its real result, so a
run under fakes draws the same pixels as a run without them.  Objects whose
methods the module calls are made recording as well: frames and polygon
arrays are :class:`RecArray` (an ``ndarray`` subclass), images and drawing
contexts returned by Pillow have their class switched to a recording
subclass, ROI records are :class:`RecDict`.  Whatever the real libraries do
internally while serving a call is not recorded (the recorder is quiet while
a real call runs), so traces show only what the module under test does.

Pure fakes (:meth:`Harness.fn`, :meth:`Harness.obj`) return canned values or
raise, for the failure paths.
"""

import contextlib
import dataclasses
import hashlib
import operator

import numpy as np
import pytest
from PIL import Image, ImageDraw

import impls

MODULE_NAMES = ("np", "cv2", "ImageDraw", "Image", "get_rgba_color", "utils")
SETTINGS = (
    "show_roi",
    "show_label",
    "default_font",
    "default_roi_color",
    "default_outline_color",
    "default_outline_thickness",
    "label_color",
)
METHODS = ("__init__", "_draw_polygon_", "draw_polygon_rois", "draw_line_rois")

MISSING = object()


# --------------------------------------------------------------------------
# The recorder


def _digest(data):
    return hashlib.blake2b(data, digest_size=10).hexdigest()


class Recorder:
    def __init__(self):
        self.trace = []
        self._quiet = 0
        self._tokens = {}  # id(obj) -> token
        self.objects = {}  # token -> obj; also keeps the objects alive
        self._counts = {}

    @property
    def recording(self):
        return self._quiet == 0

    @contextlib.contextmanager
    def quiet(self):
        self._quiet += 1
        try:
            yield
        finally:
            self._quiet -= 1

    def close(self):
        """Stop recording for good (the scenario is over)."""
        self._quiet += 1

    # -- identity tokens and keys

    def token(self, obj, prefix=None):
        ident = id(obj)
        if ident not in self._tokens:
            if prefix is None:
                prefix = getattr(type(obj), "_token_prefix", None) or type(obj).__name__.lower()
            n = self._counts.get(prefix, 0) + 1
            self._counts[prefix] = n
            token = f"{prefix}{n}"
            self._tokens[ident] = token
            self.objects[token] = obj
        return self._tokens[ident]

    def key(self, value):
        with self.quiet():
            return self._key(value)

    def _key(self, v):
        t = type(v)
        if v is None or t in (bool, int, float, complex, str, bytes):
            return (t.__name__, repr(v))
        if isinstance(v, np.generic):
            return ("numpy." + t.__name__, repr(v.item()))
        if t in (tuple, list):
            return (t.__name__, tuple(self._key(x) for x in v))
        if t is dict:
            return ("dict", tuple((self._key(k), self._key(x)) for k, x in v.items()))
        if isinstance(v, type):
            return ("type", f"{v.__module__}.{v.__qualname__}")
        if isinstance(v, RecNum):
            return ("num", v._label, self._key(v._value))
        if isinstance(v, np.ndarray):
            if v.dtype.hasobject:
                content = _digest(repr(v.tolist()).encode())
            else:
                content = _digest(np.ascontiguousarray(v).tobytes())
            return ("ndarray", t.__name__, v.dtype.str, v.shape, content, self.token(v))
        if isinstance(v, Image.Image):
            return ("image", t.__name__, v.mode, v.size, _digest(v.tobytes()), self.token(v))
        if isinstance(v, BaseException):
            return ("exception", t.__name__, str(v), self.token(v))
        return ("object", t.__qualname__, self.token(v))

    # -- events

    def call(self, label, args, kwargs):
        if self.recording:
            with self.quiet():
                self.trace.append(
                    (
                        "call",
                        label,
                        tuple(self._key(a) for a in args),
                        tuple((k, self._key(v)) for k, v in kwargs.items()),
                    )
                )

    def getattr(self, label, name):
        if self.recording:
            self.trace.append(("getattr", label, name))

    def setattr(self, label, name, value):
        if self.recording:
            self.trace.append(("setattr", label, name, self.key(value)))

    def getitem(self, label, item):
        if self.recording:
            self.trace.append(("getitem", label, self.key(item)))

    def op(self, label, name, other):
        if self.recording:
            self.trace.append(("op", label, name, self.key(other)))


# --------------------------------------------------------------------------
# Recording callables and objects


def plain(value):
    """What a real library gets in place of a recording array: a plain view of it."""
    if isinstance(value, RecArray):
        return value.view(np.ndarray)
    return value


class RecFunction:
    """A callable that records its calls and then runs ``func`` quietly.

    ``unwrap`` hands plain views of recording arrays to ``func`` (for numpy
    and OpenCV, so their results are those of plain arrays); ``wrap`` is
    applied to the result (to make returned images and contexts recording).
    """

    def __init__(self, rec, label, func, wrap=None, unwrap=False):
        self._rec = rec
        self._label = label
        self._func = func
        self._wrap = wrap
        self._unwrap = unwrap

    def __call__(self, *args, **kwargs):
        self._rec.call(self._label, args, kwargs)
        with self._rec.quiet():
            if self._unwrap:
                args = tuple(plain(a) for a in args)
                kwargs = {k: plain(v) for k, v in kwargs.items()}
            result = self._func(*args, **kwargs)
        if self._wrap is not None:
            result = self._wrap(result)
        return result

    def __repr__(self):
        return f"<recording {self._label}>"


def _recorded_read(rec, obj, name, value_of):
    """Record the read of ``name`` on ``obj`` and return the (wrapped) value."""
    label = rec.token(obj)
    rec.getattr(label, name)
    value = value_of(name)
    if callable(value) and not isinstance(value, type):
        return RecFunction(rec, f"{label}.{name}", value)
    return value


class RecArray(np.ndarray):
    """An ndarray that records reads of its public attributes and calls of its methods.

    Arrays derived from it (copies, products, ``astype`` results) are
    recording too and share its recorder.
    """

    _token_prefix = "array"

    def __array_finalize__(self, obj):
        self._rec = getattr(obj, "_rec", None)

    def __getattribute__(self, name):
        if name.startswith("_"):
            return np.ndarray.__getattribute__(self, name)
        rec = np.ndarray.__getattribute__(self, "__dict__").get("_rec")
        if rec is None or not rec.recording:
            return np.ndarray.__getattribute__(self, name)
        return _recorded_read(rec, self, name, lambda n: np.ndarray.__getattribute__(self, n))


class _Adopted:
    """Recording behaviour for instances of library classes, given by switching their ``__class__``."""

    def __getattribute__(self, name):
        if name.startswith("_"):
            return object.__getattribute__(self, name)
        rec = object.__getattribute__(self, "__dict__").get("_rec_")
        if rec is None or not rec.recording:
            return object.__getattribute__(self, name)
        return _recorded_read(rec, self, name, lambda n: object.__getattribute__(self, n))


class RecImage(_Adopted, Image.Image):
    _token_prefix = "image"


class RecDraw(_Adopted, ImageDraw.ImageDraw):
    _token_prefix = "draw"


def adopt(rec, obj, cls):
    obj.__dict__["_rec_"] = rec
    obj.__class__ = cls
    return obj


class RecModule:
    """Stands in for a module (or any namespace): attribute reads return recording callables.

    ``reads`` also records every attribute read, including failed ones.
    """

    def __init__(self, rec, label, target, reads=False, wrap=None, unwrap=False):
        self.__dict__.update(_rec=rec, _label=label, _target=target, _reads=reads, _wrapmap=wrap or {}, _unwrap=unwrap)

    def __getattr__(self, name):
        if name.startswith("__"):
            raise AttributeError(name)
        if self._reads:
            self._rec.getattr(self._label, name)
        value = getattr(self._target, name)
        if callable(value) and not isinstance(value, type):
            return RecFunction(self._rec, f"{self._label}.{name}", value, wrap=self._wrapmap.get(name), unwrap=self._unwrap)
        return value

    def __repr__(self):
        return f"<recording {self._label}>"


class FakeObject:
    """A pure fake: the given attributes and nothing else; every read is recorded."""

    def __init__(self, rec, label, attrs):
        object.__setattr__(self, "_fake", (rec, label, dict(attrs)))

    def __getattribute__(self, name):
        if name.startswith("__"):
            return object.__getattribute__(self, name)
        rec, label, attrs = object.__getattribute__(self, "_fake")
        rec.getattr(label, name)
        if name not in attrs:
            raise AttributeError(f"fake {label!r} has no attribute {name!r}")
        return attrs[name]

    def __repr__(self):
        return f"<fake {object.__getattribute__(self, '_fake')[1]}>"


class RecDict(dict):
    """An ROI record that records subscriptions and calls of ``get``."""

    def __getitem__(self, item):
        rec = self.__dict__["_rec"]
        rec.getitem(rec.token(self), item)
        return dict.__getitem__(self, item)

    def get(self, *args, **kwargs):
        rec = self.__dict__["_rec"]
        rec.call(rec.token(self) + ".get", args, kwargs)
        return dict.get(self, *args, **kwargs)


class RecSeq:
    """A sequence that records subscriptions (for colours read item by item)."""

    def __init__(self, rec, items):
        self._rec = rec
        self._items = list(items)

    def __getitem__(self, index):
        self._rec.getitem(self._rec.token(self), index)
        return self._items[index]

    def __len__(self):
        return len(self._items)


class Truth:
    """An object whose truth tests are recorded (``value``: the answer, or an exception to raise)."""

    def __init__(self, rec, value, label):
        self._rec = rec
        self._value = value
        self._label = label

    def __bool__(self):
        self._rec.op(self._label, "__bool__", None)
        if isinstance(self._value, BaseException):
            raise self._value
        return self._value


class NoGetRecord:
    """A record that can be subscribed but has no ``get``."""

    def __init__(self, rec, data):
        self._rec = rec
        self._data = data

    def __getitem__(self, item):
        self._rec.getitem(self._rec.token(self), item)
        return self._data[item]


class RecNum:
    """A number that records the operations done on it; results are RecNums too.

    Used to see the order of operands and of operations on coordinates.
    """

    def __init__(self, rec, value, label):
        self._rec = rec
        self._value = value
        self._label = label

    def _binary(name, func, symbol, swapped=False):
        def method(self, other):
            self._rec.op(self._label, name, other)
            other_value = other._value if isinstance(other, RecNum) else other
            other_label = other._label if isinstance(other, RecNum) else repr(other)
            a, b = (other_value, self._value) if swapped else (self._value, other_value)
            la, lb = (other_label, self._label) if swapped else (self._label, other_label)
            result = func(a, b)
            if isinstance(result, (bool, np.bool_)):
                return result
            return RecNum(self._rec, result, f"({la}{symbol}{lb})")

        method.__name__ = name
        return method

    __add__ = _binary("__add__", operator.add, "+")
    __radd__ = _binary("__radd__", operator.add, "+", swapped=True)
    __mul__ = _binary("__mul__", operator.mul, "*")
    __rmul__ = _binary("__rmul__", operator.mul, "*", swapped=True)
    __floordiv__ = _binary("__floordiv__", operator.floordiv, "//")
    __lt__ = _binary("__lt__", operator.lt, "<")
    __gt__ = _binary("__gt__", operator.gt, ">")
    __le__ = _binary("__le__", operator.le, "<=")
    __ge__ = _binary("__ge__", operator.ge, ">=")
    del _binary

    def __int__(self):
        self._rec.op(self._label, "__int__", None)
        return int(self._value)

    def __index__(self):
        self._rec.op(self._label, "__index__", None)
        return int(self._value)

    def __float__(self):
        self._rec.op(self._label, "__float__", None)
        return float(self._value)

    def __repr__(self):
        return f"RecNum({self._label}={self._value!r})"



def recording_class(rec, cls):
    """A subclass of the drawing class whose instances record reads and writes of their attributes."""

    def __getattribute__(self, name):
        if rec.recording and not name.startswith("__") and name not in METHODS:
            rec.getattr("self", name)
        return cls.__getattribute__(self, name)

    def __setattr__(self, name, value):
        rec.setattr("self", name, value)
        cls.__setattr__(self, name, value)

    return type(cls.__name__, (cls,), {"__getattribute__": __getattribute__, "__setattr__": __setattr__})


# --------------------------------------------------------------------------
# The harness of one run


class Harness:
    """Builds the inputs of one run and binds the fakes into the module under test.

    ``traced``: bind the pass-through recorders for all six collaborators and
    make inputs recording.  Otherwise the module runs with the real libraries
    and plain inputs (the pure fakes of ``fn``/``obj`` still work).
    """

    def __init__(self, mod, monkeypatch, traced=True):
        self.mod = mod
        self.rec = Recorder()
        self.traced = traced
        self._mp = monkeypatch
        self.real = {name: getattr(mod, name) for name in MODULE_NAMES}
        self._inputs = []
        if traced:
            for name in MODULE_NAMES:
                self.bind(name, self.pass_through(name))

    # -- binding collaborators

    def bind(self, name, value):
        """Rebind ``name`` in the module's namespace for this run."""
        self._mp.setattr(self.mod, name, value)

    def setconst(self, name, value):
        """Change a constant of the real ``utils`` module for this run (``MISSING`` deletes it)."""
        if value is MISSING:
            self._mp.delattr(self.real["utils"], name)
        else:
            self._mp.setattr(self.real["utils"], name, value)

    def pass_through(self, name):
        rec, real = self.rec, self.real[name]
        image = lambda im: adopt(rec, im, RecImage)  # noqa: E731
        if name in ("np", "cv2"):
            return RecModule(rec, name, real, unwrap=True)
        if name == "Image":
            return RecModule(rec, name, real, wrap={"fromarray": image, "new": image, "alpha_composite": image})
        if name == "ImageDraw":
            return RecModule(rec, name, real, wrap={"Draw": lambda d: adopt(rec, d, RecDraw)})
        if name == "get_rgba_color":
            return RecFunction(rec, name, real)
        if name == "utils":
            return RecModule(rec, name, real, reads=True)
        raise KeyError(name)

    def namespace(self, label, **attrs):
        """A recording stand-in module with only ``attrs`` (reads recorded)."""
        return FakeObject(self.rec, label, attrs)

    # -- pure fakes

    def fn(self, label, returns=None, raises=None, func=None):
        """A recording function returning ``returns``, raising ``raises`` or calling ``func``."""

        def canned(*args, **kwargs):
            if raises is not None:
                raise raises
            if func is not None:
                return func(*args, **kwargs)
            return returns

        return RecFunction(self.rec, label, canned)

    def obj(self, label, **attrs):
        fake = FakeObject(self.rec, label, attrs)
        self.rec.token(fake, label)
        return fake

    def num(self, value, label):
        return RecNum(self.rec, value, label)

    def truth(self, value, label):
        t = Truth(self.rec, value, label)
        self.rec.token(t, label)
        return t

    def seq(self, items, name="seq"):
        s = RecSeq(self.rec, items)
        self.rec.token(s, name)
        return s

    # -- inputs

    def _keep(self, arr):
        with self.rec.quiet():
            self._inputs.append((arr, np.array(arr, copy=True), arr.flags.writeable))
        return arr

    def frame(self, h=6, w=8, seed=0, data=None, view=None):
        """A BGR frame of ``h`` x ``w`` random pixels (or ``data``); ``view`` may cut a view out of it."""
        if data is None:
            data = np.random.default_rng(seed).integers(0, 256, size=(h, w, 3), dtype=np.uint8)
        arr = np.asarray(data)
        if self.traced:
            arr = arr.view(RecArray)
            arr._rec = self.rec
        if view is not None:
            with self.rec.quiet():
                arr = view(arr)
        if self.traced:
            self.rec.token(arr, "img")
        return self._keep(arr)

    def array(self, data, dtype=None, name="array"):
        arr = np.array(data, dtype=dtype)
        if self.traced:
            arr = arr.view(RecArray)
            arr._rec = self.rec
            self.rec.token(arr, name)
        return self._keep(arr)

    def roi(self, polygon, name=MISSING, raw=False, record=dict, **extra):
        """An ROI record; ``polygon`` becomes an array unless ``raw``."""
        if not raw:
            polygon = self.array(polygon, name="polygon")
        data = {"polygon": polygon}
        if name is not MISSING:
            data["roi_name"] = name
        data.update(extra)
        if record is NoGetRecord:
            r = NoGetRecord(self.rec, data)
            self.rec.token(r, "roi")
            return r
        if self.traced and record is dict:
            r = RecDict(data)
            r._rec = self.rec
            self.rec.token(r, "roi")
            return r
        return record(data)

    def font(self, size=14):
        font = self.real["utils"].init_font(font_size=size)
        self.rec.token(font, "font")
        return font

    def instance(self, omit=(), **settings):
        """An instance with the given settings, made without the constructor.

        Defaults: labels off, a translucent green region colour.  ``omit``
        leaves attributes out.
        """
        values = {
            "show_roi": True,
            "show_label": False,
            "default_font": MISSING,
            "default_roi_color": (0, 200, 0, 120),
            "default_outline_color": (10, 210, 10, 255),
            "default_outline_thickness": 2,
            "label_color": (255, 255, 255, 255),
        }
        unknown = set(settings) - set(values)
        assert not unknown, unknown
        values.update(settings)
        if values["default_font"] is MISSING:
            values["default_font"] = self.font()
        cls = self.mod.VizPolygonDraw
        if self.traced:
            cls = recording_class(self.rec, cls)
        obj = cls.__new__(cls)
        for name, value in values.items():
            if name not in omit:
                object.__setattr__(obj, name, value)
        self.rec.token(obj, "viz")
        return obj

    def recording_class(self):
        """The drawing class, with attribute reads and writes of its instances recorded when traced."""
        if not self.traced:
            return self.mod.VizPolygonDraw
        return recording_class(self.rec, self.mod.VizPolygonDraw)

    def draw_context(self, size=(8, 6)):
        """A drawing context of the caller's own, on a transparent RGBA image."""
        im = Image.new("RGBA", size, (0, 0, 0, 0))
        draw = ImageDraw.Draw(im, "RGBA")
        if self.traced:
            adopt(self.rec, draw, RecDraw)
        self.rec.token(draw, "ctx")
        return draw

    def check_inputs(self):
        for arr, snapshot, writeable in self._inputs:
            with self.rec.quiet():
                assert arr.flags.writeable == writeable, "an input array changed its writeable flag"
                assert np.array_equal(np.asarray(arr), snapshot) and arr.shape == snapshot.shape, "an input array was modified"


# --------------------------------------------------------------------------
# Running and comparing


def exception_key(exc):
    if exc is None:
        return None
    chain = []
    seen = exc
    while seen is not None and len(chain) < 5:
        chain.append((type(seen).__module__, type(seen).__qualname__, str(seen)))
        seen = seen.__cause__ or seen.__context__
    return tuple(chain)


def result_key(rec, result):
    if type(result).__name__ == "VizPolygonDraw" and hasattr(result, "__dict__"):
        with rec.quiet():
            items = tuple((k, rec.key(v)) for k, v in vars(result).items())
        return ("instance", items)
    return rec.key(result)


@dataclasses.dataclass
class Outcome:
    impl: str
    h: Harness
    result: object
    exc: BaseException = None

    @property
    def trace(self):
        return self.h.rec.trace

    @property
    def result_key(self):
        return result_key(self.h.rec, self.result)

    @property
    def exc_key(self):
        return exception_key(self.exc)

    # -- helpers for checks against expected values

    def key(self, value):
        return self.h.rec.key(value)

    def obj(self, token):
        """The object behind an identity token such as "draw1"."""
        return self.h.rec.objects[token]

    def calls(self, label):
        """The (args, kwargs) keys of the calls of ``label``, in order."""
        return [(e[2], e[3]) for e in self.trace if e[0] == "call" and e[1] == label]

    def args(self, *args, **kwargs):
        """The key of a call with these arguments, to compare with :meth:`calls`."""
        return (tuple(self.key(a) for a in args), tuple((k, self.key(v)) for k, v in kwargs.items()))

    def call_event(self, label, *args, **kwargs):
        return ("call", label) + self.args(*args, **kwargs)

    def set_event(self, name, value):
        return ("setattr", "self", name, self.key(value))

    def labels(self, kinds=("call",)):
        return [e[1] for e in self.trace if e[0] in kinds]

    def reads(self, label):
        return [e[2] for e in self.trace if e[0] == "getattr" and e[1] == label]

    def reraise(self):
        if self.exc is not None:
            raise self.exc


def run(mod, scenario, traced=True, impl="?"):
    """Run ``scenario(mod, h)`` under fresh fakes; restore the module's namespace afterwards."""
    with pytest.MonkeyPatch.context() as mp:
        h = Harness(mod, mp, traced=traced)
        try:
            result = scenario(mod, h)
            exc = None
        except Exception as e:  # the outcome of the scenario, compared below
            result, exc = None, e
        h.rec.close()
        h.check_inputs()
        out = Outcome(impl, h, result, exc)
        out.result_key  # computed while the fakes are still bound
    return out


def _show(event):
    text = repr(event)
    return text if len(text) < 600 else text[:600] + "..."


def assert_same(a, b, traced=True):
    assert a.exc_key == b.exc_key, f"exceptions differ:\n  {a.impl}: {a.exc!r}\n  {b.impl}: {b.exc!r}"
    if isinstance(a.result, np.ndarray) or isinstance(b.result, np.ndarray):
        assert type(a.result) is type(b.result), (type(a.result), type(b.result))
        assert a.result.shape == b.result.shape and a.result.dtype == b.result.dtype
        assert np.array_equal(a.result, b.result), "result pixels differ"
    assert a.result_key == b.result_key, f"results differ:\n  {a.impl}: {a.result_key!r}\n  {b.impl}: {b.result_key!r}"
    if traced:
        for i, (ea, eb) in enumerate(zip(a.trace, b.trace)):
            assert ea == eb, f"traces differ at event {i}:\n  {a.impl}: {_show(ea)}\n  {b.impl}: {_show(eb)}\n" + "".join(
                f"  before: {_show(e)}\n" for e in a.trace[max(0, i - 3) : i]
            )
        if len(a.trace) != len(b.trace):
            longer = a if len(a.trace) > len(b.trace) else b
            extra = longer.trace[min(len(a.trace), len(b.trace))]
            raise AssertionError(
                f"traces differ in length: {a.impl} {len(a.trace)}, {b.impl} {len(b.trace)}; "
                f"first extra event ({longer.impl}): {_show(extra)}"
            )


def compare(scenario, traced=True):
    """Run ``scenario`` on the model and on the compiled module and assert equal behaviour."""
    a = run(impls.load("py"), scenario, traced, "py")
    b = run(impls.load("c"), scenario, traced, "c")
    assert_same(a, b, traced)
    return a, b


# --------------------------------------------------------------------------
# Scenario tables


@dataclasses.dataclass
class Case:
    """One row of a scenario table.

    ``run(mod, h)`` is the scenario; ``raises`` (and ``match``, a substring of
    the message) the exception it must end with; ``check(out)`` further
    expectations on its :class:`Outcome`; ``real``: also compare the two
    implementations with the real libraries and plain inputs.
    """

    id: str
    run: object
    raises: type = None
    match: str = None
    check: object = None
    real: bool = True

    def __str__(self):
        return self.id

    def verify(self, out):
        if self.raises is None:
            out.reraise()
        else:
            assert type(out.exc) is self.raises, f"expected {self.raises.__name__}, got {out.exc!r}"
            if self.match is not None:
                assert self.match in str(out.exc), str(out.exc)
        if self.check is not None:
            # A check asserts; one written as a bare expression must be true.
            assert self.check(out) is not False, f"check of {self.id} failed"


def ids(cases):
    return [c.id for c in cases]


def real_cases(cases):
    return [c for c in cases if c.real]
