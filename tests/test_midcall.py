"""Caller code that runs in the middle of a drawing call.

A drawing call runs the caller's code while it draws: warning handlers (the
label font warns of characters it lacks), gc callbacks at any allocation,
signal handlers, other threads whenever the GIL is let go, methods set on
the label font's instance. Whatever that code does -- replace a record or
its polygon, zero or resize the frame, patch numpy, set a profile hook or
numpy's error state, flip a setting of the drawing object, read the layer
-- the call must not crash, and its outcome (the frame it returns or the
exception it raises, with what the caller's code saw: warnings, calls of
patched functions, calls a profile hook saw, the layer as read) must be one
that the pure-Python model gives when the same thing is done at some step
of the model's call: before one of the lines it runs, or at no step.

Where the caller's code ran while a label was drawn (utils.put_text is on
the stack), only the model's steps inside the drawing of that same label
count: by then the frame has been copied and the earlier records drawn.

Each row of the table runs in a fresh interpreter (tests/midcall_child.py):
both drawing methods, with labels and without, on the compiled module; the
model's outcomes come from interpreters of their own, one for each method
and label setting, started once for the whole file.
"""

import json
import os
import pathlib
import signal
import subprocess
import sys

import pytest

pytestmark = pytest.mark.compiled

CHILD = pathlib.Path(__file__).with_name("midcall_child.py")
TIMEOUT = 300
BLANK = (255, 255, 255, 0)
ZEROED = (0, 0, 0, 0)


def launch(**cfg):
    return subprocess.Popen(
        [sys.executable, str(CHILD), json.dumps(cfg)],
        stdout=subprocess.PIPE,
        stderr=subprocess.PIPE,
        text=True,
        env={**os.environ, "PYTHONPATH": os.pathsep.join(sys.path)},
    )


def finish(proc, what):
    """The JSON lines that `proc` printed, its return code and its stderr."""
    try:
        out, err = proc.communicate(timeout=TIMEOUT)
    except subprocess.TimeoutExpired:
        proc.kill()
        out, err = proc.communicate()
        pytest.fail(f"{what}: no end after {TIMEOUT} s\n{err[-3000:]}")
    return [json.loads(line) for line in out.splitlines() if line.startswith("{")], proc.returncode, err


def how_it_ended(code):
    return f"killed by {signal.Signals(-code).name}" if code < 0 else f"exit status {code}"


def output_of(proc, what):
    """The lines of an interpreter that must end normally."""
    lines, code, err = finish(proc, what)
    if code != 0:
        pytest.fail(f"{what}: {how_it_ended(code)}\n{err[-3000:]}")
    return lines


def run_row(what, **cfg):
    """The lines of the row's interpreter; after a crash, a new interpreter
    goes on with the next step, and the crash is reported with the rest."""
    lines, crashes, first = [], [], 0
    while True:
        got, code, err = finish(launch(**cfg, first=first), what)
        lines += got
        if code == 0:
            return lines, crashes
        started = [line for line in got if line["kind"] == "start"]
        if not started:
            pytest.fail(f"{what}: {how_it_ended(code)} before its first step\n{err[-3000:]}")
        crashes.append(f"{started[-1]['action']!r}: {how_it_ended(code)}\n{err[-1500:]}")
        first = started[-1]["index"] + 1
        if first >= started[-1]["steps"]:
            return lines, crashes


def variant(injection, labels):
    # Without labels, a warning comes from numpy (polygons) or a label
    # object (lines) that the call must run as the model does.
    return "warn" if injection == "warning" and not labels else "plain"


class Model:
    """The model's outcomes for one method, label setting and variant."""

    def __init__(self, lines):
        self.never = next(line["outcome"] for line in lines if line["kind"] == "never")
        self.layer = {tuple(v) for line in lines if line["kind"] == "layer" for v in line["values"]}
        self.actions = {line["action"]: line for line in lines if line["kind"] == "action"}
        self.toggles = {line["action"]: set(line["outcomes"]) for line in lines if line["kind"] == "toggle"}
        self.fonts = {line["action"]: line["outcome"] for line in lines if line["kind"] == "font"}

    def allowed(self, action, phase):
        if phase == "none":
            return {self.never}
        if phase == "toggle":
            return self.toggles[action]
        phases = self.actions[action]["phases"]
        if phase.startswith("label"):
            return set(phases.get(phase, ()))
        return {o for outcomes in phases.values() for o in outcomes} | {self.never}


KEYS = [
    (method, labels, var)
    for method in ("polygons", "lines")
    for labels in (True, False)
    for var in (("plain",) if labels else ("plain", "warn"))
]


@pytest.fixture(scope="module")
def models():
    """All model runs, started together; waited for on first use of each."""
    procs = {
        key: launch(mode="model", impl="py", method=key[0], labels=key[1], variant=key[2]) for key in KEYS
    }
    done = {}

    def get(key):
        if key not in done:
            done[key] = Model(output_of(procs[key], f"model {key}"))
        return done[key]

    yield get
    for proc in procs.values():
        if proc.poll() is None:
            proc.kill()
            proc.communicate()


def short(outcome):
    """An outcome in a line: the result, then what the caller's code saw."""
    result, log = json.loads(outcome)
    seen = []
    for entry in log:
        if entry[0] == "warning":
            seen.append(f"{entry[1]}({entry[2][:30]})")
        elif entry[0] == "profiled":
            seen.append(f"profiled {entry[3]}")
        else:
            seen.append(" ".join(map(str, entry)))
    return f"{result[:120]} | {', '.join(seen)}"


def alternatives(allowed, limit=4):
    shown = sorted(short(o) for o in allowed)
    more = f"\n      ... {len(shown) - limit} more" if len(shown) > limit else ""
    return "".join(f"\n      {o}" for o in shown[:limit]) + more


def mismatches(model, lines):
    """What the module gave that the model does not, by action."""
    found = []
    for line in lines:
        if line["kind"] == "action":
            for phase, outcomes in sorted(line["outcomes"].items()):
                allowed = model.allowed(line["action"], phase)
                bad = [o for o in outcomes if o not in allowed]
                if bad:
                    found.append(
                        f"{line['action']!r}, caller code run {phase_named(phase)}: {len(bad)} of {len(outcomes)} "
                        f"outcomes not the model's, e.g.\n      {short(bad[0])}\n"
                        f"    the model gives one of:{alternatives(allowed)}"
                    )
        elif line["kind"] == "layer":
            stray = {tuple(v) for v in line["values"]} - model.layer - {BLANK, ZEROED}
            if stray:
                found.append(f"layer walk: {len(stray)} pixel values no layer of the model holds: {sorted(stray)[:8]}")
        elif line["kind"] == "font":
            expected = model.fonts[line["action"]]
            if line["outcome"] != expected:
                found.append(
                    f"font, {line['action']!r}:\n      {short(line['outcome'])}\n    the model: {short(expected)}"
                )
    return found


PHASES = {
    "other": "outside the label drawing",
    "none": "never (it did not fire)",
    "toggle": "all along",
}


def phase_named(phase):
    return PHASES.get(phase) or f"while the {phase} was drawn"


# injection: what runs the caller's code mid-call (see midcall_child.py).
# * warning: warnings.showwarning, at the call's first warning (the label
#   font's MissingGlyphWarning; without labels, numpy's underflow warning
#   under np.seterr(under="warn") or a label object that warns);
# * gc: a gc callback at the K-th collection under gc.set_threshold(1), for
#   every K up to the call's last collection; also a walk of the
#   collector's objects that reads every layer it finds;
# * signal: a SIGALRM handler (setitimer), the timers spread over the call;
# * thread: another thread flipping the last record, its polygon or a
#   setting of the drawing object, and one zeroing the frame while a label
#   is drawn, over a bounded number of calls;
# * font: getbbox set on the label font's instance, reading the layer and
#   writing the frame (compared with the model running the same).
# The actions: the last record's polygon replaced by a 0-d, 1-D int64,
# int32, object or datetime64 array or a list; that record replaced by a
# Mapping or a dict subclass; the frame zeroed or resized; np.max or
# np.average patched; ImageDraw's polygon and line patched;
# a profile hook set; np.seterr(all="raise").
ROWS = [
    (injection, method, labels)
    for injection in ("warning", "gc", "signal", "thread", "font")
    for method in ("polygons", "lines")
    for labels in (True, False)
    if injection != "font" or labels
]


@pytest.mark.parametrize(
    "injection, method, labels",
    ROWS,
    ids=[f"{i}-{m}-{'labels' if lab else 'no-labels'}" for i, m, lab in ROWS],
)
def test_caller_code_mid_call_gives_a_model_outcome(models, injection, method, labels):
    var = variant(injection, labels)
    lines, crashes = run_row(
        f"{injection} {method} labels={labels}", mode=injection, impl="c", method=method, labels=labels, variant=var
    )
    found = [f"crashed in {crash}" for crash in crashes] + mismatches(models((method, labels, var)), lines)
    assert not found, "\n".join(found)


@pytest.fixture(scope="module")
def seterr_runs():
    procs = {impl: launch(mode="seterr", impl=impl) for impl in ("py", "c")}
    return {
        impl: {(line["method"], line["mode"]): line["outcome"] for line in output_of(proc, f"seterr {impl}")}
        for impl, proc in procs.items()
    }


# numpy's error state set before the call, on a polygon whose vertex mean
# underflows and on a line whose midpoint overflows: the exception, the
# warnings and the seterrcall callback are numpy's, as in the model.
@pytest.mark.parametrize("mode", ["raise", "warn", "call", "ignore"])
@pytest.mark.parametrize("method", ["polygons", "lines"])
def test_numpy_error_state_set_before_the_call(seterr_runs, method, mode):
    assert seterr_runs["c"][method, mode] == seterr_runs["py"][method, mode]
