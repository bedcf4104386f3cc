"""Concurrent use of the compiled module from several threads.

Eight threads call the drawing methods of one shared instance and of
instances of their own, on frames of their own and on frames that all of
them read, through both pipeline routes (a plain uint8 frame and an ndarray
subclass).  Every result must equal the single-threaded result for the same
input; no call may raise; every thread must finish.  Each thread stops after
a fixed number of calls or at a deadline, whichever comes first; nothing
here asserts how long anything takes.
"""

import os
import subprocess
import sys
import textwrap
import threading
import time

import numpy as np
import pytest
from PIL import Image, ImageDraw

pytestmark = pytest.mark.compiled

THREADS = 8
CALLS_PER_THREAD = 400
DEADLINE_SECONDS = 4.0
JOIN_TIMEOUT_SECONDS = 60.0

ROIS = [
    {"polygon": np.array([[0.05, 0.1], [0.7, 0.05], [0.9, 0.8], [0.2, 0.95]]), "roi_name": "zone"},
    {"polygon": np.array([[3, 4], [40, 2], [30, 28], [6, 20]]), "roi_name": "b"},
    {"polygon": np.array([[0.3, 0.3], [0.6, 0.35], [0.5, 0.6]])},
]
LINES = [((0.1, 0.2), (0.9, 0.7)), ((2, 30), (45, 3)), ((0.0, 0.5), (1.0, 0.5))]
LABELS = ["in", None, 3]


class Subframe(np.ndarray):
    """Takes the route that makes every library call."""


def make_frames(count, seed):
    rng = np.random.default_rng(seed)
    frames = [rng.integers(0, 256, (32, 48, 3), dtype=np.uint8) for _ in range(count)]
    frames.append(frames[0][::-1, ::2].copy()[:, :24])  # another size
    frames.append(frames[1].view(Subframe))
    return frames


def make_instance(mod):
    return mod.VizPolygonDraw(roi_color=(220, 40, 60, 130), outline_thickness=2, show_label=True, label_size=10)


def primitive(viz, _frame):
    layer = Image.new("RGBA", (30, 20), (255, 255, 255, 0))
    draw = ImageDraw.Draw(layer, "RGBA")
    assert viz._draw_polygon_(draw, [1, 1, 28, 3, 20, 18, 2, 15], (0, 0, 255, 255)) is draw
    return np.array(layer)


TASKS = {
    "polygons": lambda viz, frame: viz.draw_polygon_rois(frame, ROIS),
    "polygons colours": lambda viz, frame: viz.draw_polygon_rois(frame, ROIS, (0, 90, 200, 70), (255, 255, 255, 255)),
    "lines": lambda viz, frame: viz.draw_line_rois(frame, LINES, LABELS),
    "lines overrides": lambda viz, frame: viz.draw_line_rois(frame, LINES, None, None, (0, 0, 0, 255), (10, 200, 10, 255), 3),
    "primitive": primitive,
}


def run_threads(worker, count):
    errors = []

    def guarded(index):
        try:
            worker(index)
        except BaseException as exc:  # reported by the main thread
            errors.append((index, exc))

    threads = [threading.Thread(target=guarded, args=(i,), daemon=True) for i in range(count)]
    for t in threads:
        t.start()
    for t in threads:
        t.join(JOIN_TIMEOUT_SECONDS)
    alive = [t.name for t in threads if t.is_alive()]
    assert not alive, f"threads still running (deadlock?): {alive}"
    return errors


def test_threads_get_the_single_threaded_results(compiled):
    shared_frames = make_frames(3, seed=1)
    shared = make_instance(compiled)
    own_frames = [make_frames(2, seed=100 + i) for i in range(THREADS)]
    jobs = []  # (thread, frame, task name, expected)
    for t in range(THREADS):
        for frame in shared_frames + own_frames[t]:
            for name, task in TASKS.items():
                jobs.append((t, frame, name, task(shared, frame)))
    by_thread = [[job for job in jobs if job[0] == t] for t in range(THREADS)]
    copies = {id(frame): frame.copy() for frame in shared_frames + sum(own_frames, [])}
    deadline = time.monotonic() + DEADLINE_SECONDS
    mismatches = []
    calls = [0] * THREADS

    def worker(t):
        own = make_instance(compiled)
        mine = by_thread[t]
        for i in range(CALLS_PER_THREAD):
            if time.monotonic() > deadline:
                break
            _, frame, name, expected = mine[(i * 7 + t) % len(mine)]
            viz = shared if (i + t) % 2 else own
            result = TASKS[name](viz, frame)
            calls[t] += 1
            if not (result.shape == expected.shape and np.array_equal(result, expected)):
                mismatches.append((t, i, name, frame.shape))

    errors = run_threads(worker, THREADS)
    assert not errors, errors
    assert not mismatches, f"results differing from the single-threaded ones: {mismatches[:10]}"
    assert all(calls), f"a thread made no call: {calls}"
    for frame in shared_frames + sum(own_frames, []):
        assert np.array_equal(frame, copies[id(frame)]), "an input frame was changed"


def test_threads_with_failing_calls_alongside(compiled):
    """Calls that raise in some threads do not disturb the others."""
    frames = make_frames(2, seed=5)
    viz = make_instance(compiled)
    expected = [viz.draw_polygon_rois(f, ROIS) for f in frames]
    bad_calls = [
        (lambda: viz.draw_polygon_rois(frames[0], [{"roi_name": "no polygon"}]), KeyError),
        (lambda: viz.draw_line_rois(frames[1], [((1, 2), (3, 4, 5))], None), ValueError),
        (lambda: viz.draw_line_rois(frames[0][:, :, :2], LINES, None), Exception),
        (lambda: viz._draw_polygon_(None, [1, 2, 3, 4]), AttributeError),
    ]
    deadline = time.monotonic() + DEADLINE_SECONDS
    mismatches = []

    def worker(t):
        for i in range(CALLS_PER_THREAD):
            if time.monotonic() > deadline:
                break
            if t % 2:
                call, error = bad_calls[(i + t) % len(bad_calls)]
                with pytest.raises(error):
                    call()
            else:
                k = (i + t) % len(frames)
                if not np.array_equal(viz.draw_polygon_rois(frames[k], ROIS), expected[k]):
                    mismatches.append((t, i))

    errors = run_threads(worker, THREADS)
    assert not errors, errors
    assert not mismatches


def test_first_calls_of_a_process_made_at_once_from_many_threads():
    """The first drawing calls of a fresh interpreter (which also decide the
    pipeline route) come from eight threads released together; every result
    equals the one that the same call gives afterwards, single-threaded."""
    script = textwrap.dedent(
        f"""
        import sys, threading
        import numpy as np
        from qelbo_sdk.visualize.viz_roi import VizPolygonDraw

        viz = VizPolygonDraw(roi_color=(220, 40, 60, 130), show_label=True, label_size=10)
        rng = np.random.default_rng(9)
        frames = [rng.integers(0, 256, (24, 32, 3), dtype=np.uint8) for _ in range({THREADS})]
        rois = [{{"polygon": np.array([[0.1, 0.1], [0.9, 0.2], [0.5, 0.9]]), "roi_name": "z"}}]
        barrier = threading.Barrier({THREADS})
        results = [None] * {THREADS}

        def worker(i):
            barrier.wait()
            if i % 2:
                results[i] = viz.draw_polygon_rois(frames[i], rois)
            else:
                results[i] = viz.draw_line_rois(frames[i], [((0.1, 0.5), (0.9, 0.4))], None)

        threads = [threading.Thread(target=worker, args=(i,), daemon=True) for i in range({THREADS})]
        for t in threads:
            t.start()
        for t in threads:
            t.join({JOIN_TIMEOUT_SECONDS})
        if any(t.is_alive() for t in threads):
            print("deadlock"); sys.exit(3)
        for i in range({THREADS}):
            again = (viz.draw_polygon_rois(frames[i], rois) if i % 2
                     else viz.draw_line_rois(frames[i], [((0.1, 0.5), (0.9, 0.4))], None))
            if results[i] is None or not np.array_equal(results[i], again):
                print("mismatch", i); sys.exit(4)
        print("ok")
        """
    )
    proc = subprocess.run(
        [sys.executable, "-c", script],
        capture_output=True,
        text=True,
        timeout=JOIN_TIMEOUT_SECONDS * 2,
        env=dict(os.environ),
    )
    assert proc.returncode == 0 and proc.stdout.strip().endswith("ok"), proc.stdout + proc.stderr
