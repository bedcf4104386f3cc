"""The process exits cleanly while daemon threads are inside drawing calls.

At interpreter shutdown a daemon thread that asks for the GIL back is ended
where it stands (on 3.10 to 3.13 by a forced unwind of its stack); that
must never abort the process, whichever call of the module the thread is
in.  Each run is a fresh interpreter whose main thread returns while three
daemon threads loop on one call; a failure that shows once in ten runs
shows here.

Calls that take the plain pipeline are left out: there the thread spends its
time in OpenCV's cvtColor, whose own C++ frames abort the process in this
situation (a daemon thread looping on cv2.cvtColor alone, without this
module, aborted 10 runs of 10 with OpenCV 5.1), as they do under the
pure-Python model.
"""

import concurrent.futures
import os
import subprocess
import sys
import textwrap

import pytest

pytestmark = pytest.mark.compiled

RUNS = 20

SCRIPT = """
import threading, time
import numpy as np
from PIL import ImageFile
from qelbo_sdk.visualize import utils
from qelbo_sdk.visualize.viz_roi import VizPolygonDraw

viz = VizPolygonDraw(show_label=True)
img = np.random.default_rng(1).integers(0, 256, (360, 640, 3), dtype=np.uint8)
rois = [{{"polygon": np.array([[0.1, 0.1], [0.9, 0.2], [0.5, 0.9]]), "roi_name": "zone"}}]
lines = [((0.1, 0.5), (0.9, 0.6))]
big = np.zeros((2160, 3840, 3), np.uint8)
huge = [{{"polygon": np.array([[0, 0], [3839, 10], [3000, 2159], [5, 2000]]), "roi_name": "x" * 200}}]

def work():
    while True:
        {call}

for _ in range(3):
    threading.Thread(target=work, daemon=True).start()
time.sleep(0.3)
"""

CALLS = {
    "polygons": "viz.draw_polygon_rois(img, rois)",
    "lines": "viz.draw_line_rois(img, lines, None)",
    "polygon primitive": "viz._draw_polygon_(__import__('PIL.ImageDraw').ImageDraw.Draw(__import__('PIL.Image').Image.new('RGBA', (64, 48))), [1, 1, 30, 2, 12, 20])",
    "constructor": "VizPolygonDraw(roi_color=(1, 2, 3, 4), outline_color=None)",
    "long Pillow calls at 4K": "viz.draw_polygon_rois(big, huge)",
}


def run_once(call):
    code = textwrap.dedent(SCRIPT).format(call=call)
    proc = subprocess.run(
        [sys.executable, "-c", code],
        capture_output=True,
        text=True,
        timeout=120,
        env={**os.environ, "PYTHONPATH": os.pathsep.join(sys.path)},
    )
    return proc.returncode, proc.stderr[-2000:]


@pytest.mark.parametrize("case", sorted(CALLS))
def test_daemon_threads_inside_a_call_at_exit(case):
    with concurrent.futures.ThreadPoolExecutor(max_workers=min(RUNS, os.cpu_count() or 2)) as pool:
        ends = list(pool.map(run_once, [CALLS[case]] * RUNS))
    failures = [end for end in ends if end[0] != 0]
    assert not failures, f"{len(failures)} of {RUNS} runs failed; first: {failures[0]}"
