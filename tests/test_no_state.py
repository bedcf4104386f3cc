"""A call keeps nothing once it returns: no memory, no environment read.

Memory is read as the resident set of a fresh interpreter before and after
4K calls whose results are dropped, in the calling thread and in four
threads that stay alive afterwards; the compiled module may hold no more
than the pure-Python model does in the same situation.
"""

import pathlib
import sys

import pytest

import impls

pytestmark = pytest.mark.compiled

MEMORY = """
import gc, threading
import numpy as np
from PIL import ImageFile  # so that the compiled module takes its fast route
import impls
mod = impls.load({impl!r})
viz = mod.VizPolygonDraw(show_label=True)
frame = np.full((2160, 3840, 3), 90, np.uint8)
rois = [{{"polygon": np.array([[0.1, 0.1], [0.9, 0.2], [0.5, 0.9]]), "roi_name": "zone"}}]

def rss():
    gc.collect()
    with open("/proc/self/statm") as f:
        return int(f.read().split()[1]) * 4096

viz.draw_polygon_rois(frame[:8, :8].copy(), rois)  # first call: lazy imports, fonts
before = rss()
viz.draw_polygon_rois(frame, rois)
one = rss() - before
done, stop = threading.Barrier(5), threading.Event()
def worker():
    viz.draw_polygon_rois(frame, rois)
    done.wait()
    stop.wait()
threads = [threading.Thread(target=worker) for _ in range(4)]
for t in threads:
    t.start()
done.wait()
four = rss() - before
stop.set()
for t in threads:
    t.join()
print(one, four)
"""

MIB = 1 << 20


@pytest.mark.skipif(not pathlib.Path("/proc/self/statm").exists(), reason="needs /proc")
def test_nothing_held_after_4k_calls():
    model = [int(v) for v in impls.run_python(MEMORY.format(impl="py")).split()]
    compiled = [int(v) for v in impls.run_python(MEMORY.format(impl="c")).split()]
    for held, allowed in zip(compiled, model):
        assert held <= max(allowed, 0) + 8 * MIB, (compiled, model)


def test_no_environment_is_read():
    module = impls.load("c")
    binary = pathlib.Path(module.__file__).read_bytes()
    if b"__asan_init" in binary:
        pytest.skip("a sanitizer build links the sanitizer runtime, which reads its options")
    assert b"getenv" not in binary
