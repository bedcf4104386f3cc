"""Drawing calls with caller code that runs in the middle of them.

Run by tests/test_midcall.py in a fresh interpreter, as

    python midcall_child.py '{"mode": ..., "impl": ..., "method": ..., "labels": ..., "variant": ...}'

and prints one JSON object per line (flushed, so that a crash still shows
which step was running; "first" starts at a later step).

``mode`` is one of:

* ``model``: on the pure-Python model, for every action below, the outcomes
  of one call with the action applied at each step of the model (before a
  line of its method or of any function of utils; ``sys.settrace``), by
  the phase it was applied in
  ("label <text>" while that label is drawn, "other" elsewhere); for every
  toggle, the outcomes with each read of the toggled value seeing either of
  its two values; the pixel values the layer holds at any step; and the
  outcome of every font action.
* ``warning``, ``gc``, ``signal``, ``thread``, ``font``: on the
  implementation named by ``impl``, the outcomes of calls in which that kind
  of caller code applies the actions (see the table in the test).
* ``seterr``: numpy's error state set before the call, on a polygon whose
  vertex mean underflows and a line whose midpoint overflows; the outcome
  of each mode.

An outcome is the call's result (shape and digest of the frame returned, or
the exception's type and message) together with what the caller's code saw
(warnings, calls of patched numpy functions, calls seen by a profile hook,
layer digests read by a font), as a JSON string.
"""

import collections.abc
import gc
import hashlib
import json
import re
import signal
import sys
import threading
import time
import warnings

import numpy as np
from PIL import ImageDraw

import impls

UTILS = "qelbo_sdk.visualize.utils"
MODULE = impls.MODULE_NAME
W, H = 64, 48
FRAME = np.random.default_rng(5).integers(0, 256, (H, W, 3), dtype=np.uint8)
MISSING = "\U0010fff0"  # a character no face draws: utils warns of it

# The record that actions replace (the last one).
TARGET = 3


def emit(**fields):
    sys.stdout.write(json.dumps(fields, sort_keys=True) + "\n")
    sys.stdout.flush()


def digest(a):
    return hashlib.blake2b(np.ascontiguousarray(a).tobytes(), digest_size=8).hexdigest()


def described(exc):
    return f"raised {type(exc).__name__}: {re.sub(r'0x[0-9a-fA-F]+', '0x?', str(exc))}"


# --------------------------------------------------------------------------
# Records
# --------------------------------------------------------------------------


class MappingRecord(collections.abc.Mapping):
    """A record that is a Mapping but no dict."""

    def __init__(self, data):
        self._data = dict(data)

    def __getitem__(self, key):
        return self._data[key]

    def __iter__(self):
        return iter(self._data)

    def __len__(self):
        return len(self._data)


class ShiftedRecord(dict):
    """A dict whose own item lookup moves the polygon by 4 pixels, or whose
    iteration gives other points (as a line record)."""

    def __getitem__(self, key):
        value = dict.__getitem__(self, key)
        return value + 4 if key == "polygon" else value

    def __iter__(self):
        return iter([(40, 2), (3, 44)])


class QuietLabel:
    """A label whose text is empty and which warns when it is made a string."""

    def __str__(self):
        warnings.warn("label made a string", UserWarning)
        return ""


PIXELS = [[3.0, 4.0], [30.0, 5.0], [20.0, 40.0]]


def polygon_records():
    return [
        {"polygon": np.array([[0.1, 0.1], [0.8, 0.2], [0.5, 0.9]]), "roi_name": "a"},
        # Pixel coordinates whose x mean underflows in numpy.
        {"polygon": np.array([[5e-324, 2.0], [5e-324, 40.0], [1e-323, 20.0]]), "roi_name": "t"},
        {"polygon": np.array([[2.0, 3.0], [30.0, 4.0], [25.0, 20.0], [5.0, 18.0]]), "roi_name": "b" + MISSING},
        {"polygon": np.array([[0.3, 0.5], [0.9, 0.45], [0.6, 0.99]]), "roi_name": "c"},
    ]


def line_records():
    return [
        ((0.1, 0.2), (0.9, 0.7)),
        ((2, 30), (45, 3)),
        [(3.0, 44.5), [60, 40.0]],
        ((0.3, 0.9), (0.6, 0.1)),
    ]


def line_labels(labels, warn):
    if labels:
        return ["in", "b" + MISSING, 7, "d"]
    return ["", QuietLabel() if warn else "", "", ""]


# What replaces the target record, as a polygon (polygons) or as a line.
REPLACEMENTS = {
    "0-d array": lambda: np.array(0.5),
    "1-D int64 array": lambda: np.array([3, 4, 30, 5, 20, 40], dtype=np.int64),
    "int32 array": lambda: np.array(PIXELS, dtype=np.int32),
    "object array": lambda: np.array(PIXELS, dtype=object),
    "datetime64 array": lambda: np.array(PIXELS, dtype=np.int64).astype("datetime64[s]"),
    "list": lambda: [list(p) for p in PIXELS],
}


def as_line(polygon):
    """The replacement polygon as a line record: its first two points."""
    if isinstance(polygon, np.ndarray) and polygon.ndim == 2:
        return polygon[:2]
    if isinstance(polygon, list):
        return polygon[:2]
    return polygon


# --------------------------------------------------------------------------
# One call
# --------------------------------------------------------------------------


class Call:
    """The frame, records and drawing object of one call, made afresh."""

    def __init__(self, mod, method, labels, variant):
        self.mod = mod
        self.method = method
        self.img = FRAME.copy()
        self.viz = mod.VizPolygonDraw(
            roi_color=(220, 40, 60, 130),
            outline_color=(10, 250, 250, 255),
            outline_thickness=2,
            show_label=bool(labels) and method == "polygons",
            label_size=9,
        )
        self.warn = variant == "warn"
        if method == "polygons":
            self.records = polygon_records()
            self.labels = None
        else:
            self.records = line_records()
            self.labels = line_labels(labels, self.warn)
        self.log = []
        self.on_warning = None

    def draw(self):
        if self.method == "polygons":
            return self.viz.draw_polygon_rois(self.img, self.records)
        return self.viz.draw_line_rois(self.img, self.records, self.labels)

    def replace_target(self, polygon):
        if self.method == "polygons":
            self.records[TARGET]["polygon"] = polygon
        else:
            self.records[TARGET] = as_line(polygon)

    def replace_record(self, kind):
        if self.method == "polygons":
            record = {"polygon": np.array(PIXELS), "roi_name": "m"}
        else:
            record = {tuple(PIXELS[0]): 0, tuple(PIXELS[1]): 1}
        self.records[TARGET] = kind(record)


# The labels of the records above, which the label cache of utils may keep
# between calls; any other label is rendered afresh at every call.
KEPT = {text.encode("utf-8") for text in ("a", "t", "c", "in", "7", "d")}


def settle_label_cache():
    """Makes the label cache of utils keep only the labels in KEPT in the
    default colour, so that what a call renders does not depend on the
    calls before it: every call renders the label with MISSING (and warns)
    and every label that an action brings in."""
    from qelbo_sdk.visualize import utils

    class Cache(utils._BoundedCache):
        def get(self, key):
            if key[3] not in KEPT or key[6] != (255, 255, 255, 255):
                return None
            return super().get(key)

    utils._LABELS = Cache(utils._LABELS.max_entries, utils._LABELS.max_bytes)


CURRENT = [None]  # the call running, for the warning handler


def showwarning(message, category, filename, lineno, file=None, line=None):
    call = CURRENT[0]
    if call is None:
        return
    call.log.append(["warning", category.__name__, str(message)])
    if call.on_warning is not None:
        call.on_warning()


warnings.simplefilter("always")
warnings.showwarning = showwarning


def run(call, start=None, stop=None):
    """Makes the call; returns its outcome. `start` and `stop` run just
    before and just after it (to arm and disarm the caller code)."""
    from qelbo_sdk.visualize import utils

    # MissingGlyphWarning comes once per process and character, and which
    # characters a face draws is remembered: every call starts with neither
    # (see also settle_label_cache).
    utils._warned.clear()
    utils._COVERAGE.clear()
    saved_err = np.geterr()
    saved_call = np.geterrcall()
    saved = np.max, np.average
    saved_drawing = ImageDraw.ImageDraw.polygon, ImageDraw.ImageDraw.line
    CURRENT[0] = call
    try:
        if start is not None:
            start()
        try:
            out = call.draw()
        finally:
            if stop is not None:
                stop()
        result = f"ok {out.shape} {digest(out)}"
    except Exception as exc:
        result = described(exc)
    finally:
        sys.setprofile(None)
        CURRENT[0] = None
        np.seterr(**saved_err)
        np.seterrcall(saved_call)
        np.max, np.average = saved
        ImageDraw.ImageDraw.polygon, ImageDraw.ImageDraw.line = saved_drawing
    return json.dumps([result, call.log])


# --------------------------------------------------------------------------
# Actions: what the caller's code does once, mid-call
# --------------------------------------------------------------------------


def counting(call, name, func):
    def wrapper(*args, **kwargs):
        call.log.append(["called", name])
        return func(*args, **kwargs)

    return wrapper


# The public functions written in Python that the pipeline calls, as a
# profile hook sees them. (Calls of functions written in C show only when
# Python code makes them, so they are not compared.)
PROFILED = {
    ("call", "numpy", "max"),
    ("call", "numpy", "amax"),
    ("call", "numpy", "average"),
    ("call", "PIL.ImageDraw", "polygon"),
    ("call", "PIL.ImageDraw", "line"),
    ("call", "PIL.ImageDraw", "Draw"),
    ("call", "PIL.Image", "new"),
    ("call", "PIL.Image", "fromarray"),
    ("call", "PIL.Image", "alpha_composite"),
    ("call", UTILS, "put_text"),
}


def _inside_a_library(frame):
    """Whether `frame` is code of numpy or Pillow: calls they make themselves
    are theirs, and differ between their releases."""
    module = frame.f_globals.get("__name__", "") if frame is not None else ""
    return module.split(".")[0] in ("numpy", "PIL")


def set_profile(call):
    def profile(frame, event, arg):
        if event != "call" or _inside_a_library(frame.f_back):
            return
        module = frame.f_globals.get("__name__", "")
        key = ("call", module.split(".")[0] if module.startswith("numpy") else module, frame.f_code.co_name)
        if key in PROFILED:
            call.log.append(["profiled", *key])

    sys.setprofile(profile)


def zero_frame(call):
    call.img[...] = 0


def resize_frame(call):
    call.img.resize((1, 1, 3), refcheck=False)


def patch_max(call):
    np.max = counting(call, "max", np.max)


def patch_average(call):
    np.average = counting(call, "average", np.average)


def patch_drawing(call):
    # The context's methods, looked up by the call once per shape: a shape
    # whose method was looked up before the patch is still drawn unpatched.
    for name in ("polygon", "line"):
        setattr(ImageDraw.ImageDraw, name, counting(call, name, getattr(ImageDraw.ImageDraw, name)))


def seterr_raise(call):
    np.seterr(all="raise")


ACTIONS = {f"polygon {name}": (lambda f: lambda call: call.replace_target(f()))(f) for name, f in REPLACEMENTS.items()}
ACTIONS.update(
    {
        "record Mapping": lambda call: call.replace_record(MappingRecord),
        "record dict subclass": lambda call: call.replace_record(ShiftedRecord),
        "frame zeroed": zero_frame,
        "frame resized": resize_frame,
        "np.max patched": patch_max,
        "np.average patched": patch_average,
        "ImageDraw patched": patch_drawing,
        "profile set": set_profile,
        "np.seterr raise": seterr_raise,
    }
)


# Toggles: a value that another thread flips back and forth. Each is
# (how to set value 0 or 1 on a call, what the model reads it through).
def toggle_polygon(make):
    def set_(call, which):
        call.replace_target(np.array(PIXELS) if which == 0 else make())

    return set_, "target"


def toggle_record(kind):
    def set_(call, which):
        call.replace_record(dict if which == 0 else kind)

    return set_, "records"


def toggle_setting(name, values):
    def set_(call, which):
        setattr(call.viz, name, values[which])

    return set_, name


TOGGLES = {
    "polygon float64/int32": toggle_polygon(REPLACEMENTS["int32 array"]),
    "polygon float64/object": toggle_polygon(REPLACEMENTS["object array"]),
    "polygon float64/datetime64": toggle_polygon(REPLACEMENTS["datetime64 array"]),
    "polygon float64/list": toggle_polygon(REPLACEMENTS["list"]),
    "polygon float64/0-d": toggle_polygon(REPLACEMENTS["0-d array"]),
    "record dict/Mapping": toggle_record(MappingRecord),
    "record dict/dict subclass": toggle_record(ShiftedRecord),
    "show_label": toggle_setting("show_label", (False, True)),
    "default_roi_color": toggle_setting("default_roi_color", ((220, 40, 60, 130), (0, 0, 255, 255))),
    "default_outline_color": toggle_setting("default_outline_color", ((10, 250, 250, 255), (250, 0, 250, 90))),
    "default_outline_thickness": toggle_setting("default_outline_thickness", (2, 5)),
    "label_color": toggle_setting("label_color", ((255, 255, 255, 255), (255, 0, 0, 128))),
}


# --------------------------------------------------------------------------
# The model: every step
# --------------------------------------------------------------------------


def phase_of(frame):
    """Where `frame` runs: "label <text>" inside utils.put_text drawing the
    label `text`, else "other"."""
    while frame is not None:
        if frame.f_globals.get("__name__") == UTILS and frame.f_code.co_name == "put_text":
            text = frame.f_locals.get("text")
            return f"label {text!r}" if isinstance(text, (str, int)) else f"label {type(text).__name__}"
        frame = frame.f_back
    return "other"


# Where the model may have the action applied: before each line of its
# own methods and of every function of utils (the label drawing, its
# caches, colours and rendering).  Caller code can run at any allocation,
# so any of these lines is a point where the module may have run it too.
STEPPED_MODULES = (MODULE, UTILS)


def traced(call, at=None, action=None, layer_values=None):
    """The outcome of `call` with `action` applied at the `at`-th step of the
    model (see STEPPED_MODULES); returns (outcome, phase, steps)."""
    state = {"n": 0, "phase": None, "layer": None}

    def step(frame):
        if layer_values is not None:
            if state["layer"] is None and frame.f_globals.get("__name__") == MODULE:
                state["layer"] = frame.f_locals.get("pil_viz_im")
            if state["layer"] is not None:
                pixels = np.asarray(state["layer"]).reshape(-1, 4)
                layer_values.update(map(tuple, np.unique(pixels, axis=0).tolist()))
        if state["n"] == at:
            state["phase"] = phase_of(frame)
            action(call)
        state["n"] += 1

    def local(frame, event, arg):
        if event == "line":
            step(frame)
        return local

    def global_(frame, event, arg):
        return local if frame.f_globals.get("__name__") in STEPPED_MODULES else None

    outcome = run(call, start=lambda: sys.settrace(global_), stop=lambda: sys.settrace(None))
    return outcome, state["phase"], state["n"]


class Scripted:
    """Reads of a toggled value, each answered from a script of 0s and 1s."""

    def __init__(self, call, set_, script):
        self.call, self.set_, self.script, self.reads = call, set_, script, 0

    def value(self):
        which = self.script[min(self.reads, len(self.script) - 1)]
        self.reads += 1
        self.set_(self.call, which)


def scripted_call(mod, method, labels, set_, where, script):
    """A model call in which every read of the toggled value (`where`: the
    target record's polygon, the target record, or a setting of the
    drawing object) sees the next value of `script`."""
    call = Call(mod, method, labels, "plain")
    reads = Scripted(call, set_, script)
    if where == "target" and method == "polygons":

        class Record(dict):
            def __getitem__(self, key):
                if key == "polygon":
                    reads.value()
                return dict.__getitem__(self, key)

        call.records[TARGET] = Record(call.records[TARGET])
    elif where in ("target", "records"):

        class Records(list):
            def __iter__(self):
                for index in range(len(self)):
                    if index == TARGET:
                        reads.value()
                    yield list.__getitem__(self, index)

        call.records = Records(call.records)
    else:
        cls = type(call.viz)

        class Viz(cls):
            def __getattribute__(self, name):
                if name == where:
                    reads.value()
                    return cls.__getattribute__(self, "__dict__")[name]
                return cls.__getattribute__(self, name)

        call.viz.__class__ = Viz
    return call, reads


def model_main(cfg):
    mod = impls.load("py")
    method, labels, variant = cfg["method"], cfg["labels"], cfg["variant"]
    make = lambda: Call(mod, method, labels, variant)  # noqa: E731
    run(make())  # the first call imports what Pillow needs
    if variant == "warn" and method == "polygons" and not labels:
        np.seterr(under="warn")
    layer_values = set()
    never, _, lines = traced(make(), layer_values=layer_values)
    emit(kind="never", outcome=never, lines=lines)
    emit(kind="layer", values=sorted(layer_values))
    for name, action in ACTIONS.items():
        outcomes = {}
        for at in range(lines + 1):
            outcome, phase, _ = traced(make(), at, action)
            outcomes.setdefault(phase or "other", set()).add(outcome)
        emit(kind="action", action=name, phases={phase: sorted(o) for phase, o in outcomes.items()})
    if variant != "plain":
        return
    for name, (set_, where) in TOGGLES.items():
        reads = 0
        for first in (0, 1):
            call, scripted = scripted_call(mod, method, labels, set_, where, (first,))
            run(call)
            reads = max(reads, scripted.reads)
        outcomes = set()
        for bits in range(2 ** max(reads, 1)):
            script = tuple((bits >> i) & 1 for i in range(max(reads, 1)))
            call, _ = scripted_call(mod, method, labels, set_, where, script)
            outcomes.add(run(call))
        emit(kind="toggle", action=name, reads=reads, outcomes=sorted(outcomes))
    if labels:
        for name, outcome in font_outcomes(mod, method, labels).items():
            emit(kind="font", action=name, outcome=outcome)


# --------------------------------------------------------------------------
# Caller code on the implementation under test
# --------------------------------------------------------------------------


def phase_now():
    """Where the main thread is, seen from code it runs."""
    return phase_of(sys._getframe(1))


def main_thread_phase(main_id):
    return phase_of(sys._current_frames().get(main_id))


class Results:
    """Outcomes of one action, by the phase its caller code ran in."""

    def __init__(self):
        self.by_phase = {}

    def add(self, phase, outcome):
        self.by_phase.setdefault(phase or "none", set()).add(outcome)

    def emit(self, name, **extra):
        emit(kind="action", action=name, outcomes={p: sorted(o) for p, o in self.by_phase.items()}, **extra)


def collections_of(make):
    """How many collections one call makes under gc.set_threshold(1)."""
    count = [0]

    def callback(phase, info):
        if phase == "start":
            count[0] += 1

    old = gc.get_threshold()
    gc.callbacks.append(callback)
    try:
        run(make(), start=lambda: gc.set_threshold(1), stop=lambda: gc.set_threshold(*old))
    finally:
        gc.callbacks.remove(callback)
    return count[0]


def at_collection(make, k, action):
    """A call whose k-th collection applies `action`; returns (phase, outcome)."""
    call = make()
    state = {"n": 0, "phase": None, "armed": False}

    def callback(phase, info):
        if phase != "start" or not state["armed"]:
            return
        state["n"] += 1
        if state["n"] == k:
            state["phase"] = phase_now()
            action(call)

    def start():
        state["armed"] = True
        gc.set_threshold(1)

    def stop():
        gc.set_threshold(*old)
        state["armed"] = False

    old = gc.get_threshold()
    gc.callbacks.append(callback)
    try:
        outcome = run(call, start=start, stop=stop)
    finally:
        gc.callbacks.remove(callback)
    return state["phase"], outcome


def layer_walk_values(draw_type):
    """The pixel values of every layer of the frame's size that a walk of
    the collector's objects finds."""
    values = set()
    for obj in gc.get_objects():
        if type(obj) is draw_type:
            image = obj._image
            if image.size == (W, H) and image.mode == "RGBA":
                pixels = np.asarray(image).reshape(-1, 4)
                values.update(map(tuple, np.unique(pixels, axis=0).tolist()))
    return values


def gc_steps(make):
    from PIL import ImageDraw

    total = collections_of(make)

    def each_k(name, action):
        results = Results()
        for k in range(1, total + 1):
            results.add(*at_collection(make, k, action))
        results.emit(name, collections=total)

    def layer_walk():
        # The layer as a walk of the collector's objects finds it, at every collection.
        seen = set()
        for k in range(1, total + 1):
            at_collection(make, k, lambda call: seen.update(layer_walk_values(ImageDraw.ImageDraw)))
        emit(kind="layer", values=sorted(seen))

    steps = [(name, (lambda n, a: lambda: each_k(n, a))(name, action)) for name, action in ACTIONS.items()]
    return steps + [("layer walk", layer_walk)]


def warning_steps(make):
    def one(name, action):
        call = make()
        state = {"phase": None}

        def on_warning():
            if state["phase"] is None:
                state["phase"] = phase_now()
                action(call)

        call.on_warning = on_warning
        results = Results()
        outcome = run(call)
        results.add(state["phase"], outcome)
        results.emit(name)

    return [(name, (lambda n, a: lambda: one(n, a))(name, action)) for name, action in ACTIONS.items()]


SIGNAL_CALLS = 40


def signal_steps(make):
    # How long a call takes, to spread the timers over it.
    started = time.perf_counter()
    for _ in range(5):
        run(make())
    duration = (time.perf_counter() - started) / 5

    def timed(name, action):
        results = Results()
        for i in range(SIGNAL_CALLS):
            call = make()
            state = {"phase": None, "armed": False}

            def handler(signum, frame, call=call, state=state):
                if state["armed"] and state["phase"] is None:
                    state["phase"] = phase_of(frame)
                    action(call)

            def start(state=state, delay=duration * (i + 0.5) / SIGNAL_CALLS):
                state["armed"] = True
                signal.setitimer(signal.ITIMER_REAL, delay)

            def stop(state=state):
                state["armed"] = False
                signal.setitimer(signal.ITIMER_REAL, 0)

            old = signal.signal(signal.SIGALRM, handler)
            try:
                outcome = run(call, start=start, stop=stop)
            finally:
                signal.signal(signal.SIGALRM, old)
            results.add(state["phase"], outcome)
        results.emit(name)

    return [(name, (lambda n, a: lambda: timed(n, a))(name, action)) for name, action in ACTIONS.items()]


THREAD_CALLS = 150


def with_thread(target, calls):
    """Runs `calls()` while another thread runs `target(stop)`."""
    stop = threading.Event()
    thread = threading.Thread(target=target, args=(stop,), daemon=True)
    interval = sys.getswitchinterval()
    sys.setswitchinterval(1e-6)
    thread.start()
    try:
        calls()
    finally:
        stop.set()
        thread.join()
        sys.setswitchinterval(interval)


def thread_steps(make):
    main_id = threading.get_ident()

    def toggled(name, set_):
        outcomes = set()
        state = {"call": None}

        def flip(stop):
            which = 0
            while not stop.is_set():
                call = state["call"]
                if call is not None:
                    which ^= 1
                    set_(call, which)

        def calls():
            for _ in range(THREAD_CALLS):
                call = make()
                set_(call, 0)
                outcomes.add(run(call, start=lambda: state.update(call=call), stop=lambda: state.update(call=None)))

        with_thread(flip, calls)
        emit(kind="action", action=name, outcomes={"toggle": sorted(outcomes)})

    def zeroed():
        # Another thread zeroes the frame while a label is drawn.
        results = Results()
        state = {"call": None, "phase": None}

        def zero(stop):
            while not stop.is_set():
                call = state["call"]
                if call is not None and state["phase"] is None:
                    phase = main_thread_phase(main_id)
                    if phase != "other":
                        state["phase"] = phase
                        zero_frame(call)

        def calls():
            for _ in range(THREAD_CALLS):
                call = make()
                state["phase"] = None
                outcome = run(call, start=lambda: state.update(call=call), stop=lambda: state.update(call=None))
                results.add(state["phase"], outcome)

        with_thread(zero, calls)
        results.emit("frame zeroed")

    steps = [(name, (lambda n, t: lambda: toggled(n, t))(name, set_)) for name, (set_, _) in TOGGLES.items()]
    return steps + [("frame zeroed", zeroed)]


# Font actions: what a method set on the label font's instance does.
def font_read_write(call):
    call.log.append(["layer", layer_digest()])
    call.img[:4] = 255


def layer_digest():
    from PIL import ImageDraw

    for obj in gc.get_objects():
        if type(obj) is ImageDraw.ImageDraw and obj._image.size == (W, H):
            return digest(np.asarray(obj._image))
    return None


FONT_ACTIONS = {"reads the layer, writes the frame": None, **ACTIONS}


def font_call(make, name):
    """A call whose label font has `getbbox` set on the instance; the
    wrapper reads the layer and writes the frame at every call, and applies
    the action at its first."""
    gc.collect()  # no layer of an earlier call left for layer_digest to find
    call = make()
    font = call.viz.default_font
    original = font.getbbox
    action = ACTIONS.get(name)
    state = {"done": False}

    def getbbox(*args, **kwargs):
        font_read_write(call)
        if action is not None and not state["done"]:
            state["done"] = True
            action(call)
        return original(*args, **kwargs)

    font.getbbox = getbbox
    try:
        return run(call)
    finally:
        del font.getbbox


def font_outcomes(mod, method, labels):
    make = lambda: Call(mod, method, labels, "plain")  # noqa: E731
    return {name: font_call(make, name) for name in FONT_ACTIONS}


def font_steps(make):
    def one(name):
        emit(kind="font", action=name, outcome=font_call(make, name))

    return [(name, (lambda n: lambda: one(n))(name)) for name in FONT_ACTIONS]


# --------------------------------------------------------------------------
# numpy's error state set before the call
# --------------------------------------------------------------------------


def seterr_main(mod):
    f = np.float64
    cases = {
        "polygons": lambda viz, img: viz.draw_polygon_rois(
            img,
            [
                {"polygon": np.array([[0.1, 0.1], [0.8, 0.2], [0.5, 0.9]]), "roi_name": "a"},
                {"polygon": np.array([[5e-324, 2.0], [5e-324, 40.0], [1e-323, 20.0]]), "roi_name": "t"},
            ],
        ),
        "lines": lambda viz, img: viz.draw_line_rois(
            img, [((0.1, 0.2), (0.9, 0.7)), ((f(1e308), f(2.0)), (f(1e308), f(30.0)))], None
        ),
    }
    viz = mod.VizPolygonDraw(roi_color=(220, 40, 60, 130), outline_color=(10, 250, 250, 255), label_size=9)
    viz.draw_polygon_rois(FRAME.copy(), [])  # the first call imports what Pillow needs
    for method, draw in cases.items():
        for mode in ("raise", "warn", "call", "ignore"):
            log = []
            saved, saved_call = np.geterr(), np.geterrcall()
            np.seterr(all=mode)
            np.seterrcall(lambda kind, flag: log.append(["seterrcall", kind, flag]))
            warned = []
            with warnings.catch_warnings(record=True) as warned:
                warnings.simplefilter("always")
                try:
                    result = f"ok {digest(draw(viz, FRAME.copy()))}"
                except Exception as exc:
                    result = described(exc)
                finally:
                    np.seterr(**saved)
                    np.seterrcall(saved_call)
            log += [["warning", w.category.__name__, str(w.message)] for w in warned]
            emit(kind="seterr", method=method, mode=mode, outcome=json.dumps([result, log]))


STEPS = {"gc": gc_steps, "warning": warning_steps, "signal": signal_steps, "thread": thread_steps, "font": font_steps}


def main():
    cfg = json.loads(sys.argv[1])
    settle_label_cache()
    if cfg["mode"] == "model":
        model_main(cfg)
        return
    mod = impls.load(cfg["impl"])
    if cfg["mode"] == "seterr":
        seterr_main(mod)
        return
    method, labels, variant = cfg["method"], cfg["labels"], cfg["variant"]
    make = lambda: Call(mod, method, labels, variant)  # noqa: E731
    run(make())  # the first call imports what Pillow needs
    if variant == "warn" and method == "polygons" and not labels:
        np.seterr(under="warn")
    steps = STEPS[cfg["mode"]](make)
    # After a crash the test starts a new interpreter at the next step.
    for index, (name, step) in enumerate(steps):
        if index >= cfg.get("first", 0):
            emit(kind="start", action=name, index=index, steps=len(steps))
            step()
    emit(kind="done")


if __name__ == "__main__":
    main()
