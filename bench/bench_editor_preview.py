"""How long the zone editor takes to answer a preview, against drawing the same regions in-process.

    PYTHONPATH=src python bench/bench_editor_preview.py [--runs 15]

For docs/street.jpg at 1080p and scaled to 4K, with four labelled zones
and a labelled line: the median time of a preview request over loopback
(the regions checked, drawn and encoded, the image sent), and of the same
drawing made directly, as the command line makes it.
"""

from __future__ import annotations

import argparse
import http.client
import json
import pathlib
import statistics
import sys
import tempfile
import threading
import time

import cv2

from qelbo_sdk.visualize.cli import edit
from qelbo_sdk.visualize.cli.appearance import drawing_plan
from qelbo_sdk.visualize.cli.regions import parse_regions, render

STREET = pathlib.Path(__file__).resolve().parents[1] / "docs" / "street.jpg"
REGIONS = {
    "units": "fraction",
    "polygons": [{"name": f"zone {i}", "points": [[0.1 + i * 0.2, 0.1], [0.25 + i * 0.2, 0.15], [0.2 + i * 0.2, 0.8]]}
                 for i in range(4)],
    "lines": [{"label": "entry", "points": [[0.05, 0.9], [0.95, 0.9]]}],
}


def median_ms(action, runs: int) -> float:
    times = []
    for _ in range(runs):
        start = time.perf_counter()
        action()
        times.append(time.perf_counter() - start)
    return 1000 * statistics.median(times)


def measure(frame_path: pathlib.Path, runs: int) -> tuple[float, float]:
    args = edit.build_edit_parser(argparse.ArgumentParser).parse_args(
        [str(frame_path), "-r", str(frame_path.with_suffix(".json")), "--no-browser"])
    editor = edit.open_editor(args)
    thread = threading.Thread(target=editor.server.serve_forever, daemon=True)
    thread.start()
    body = json.dumps(REGIONS).encode()
    connection = http.client.HTTPConnection("127.0.0.1", editor.server.port)

    def preview() -> None:
        connection.request("POST", f"/{editor.session.token}/preview", body, {"Content-Type": "application/json"})
        response = connection.getresponse()
        response.read()
        assert response.status == 200

    frame = editor.session.frame
    drawer = edit.set_up_drawing(args)
    regions = parse_regions(REGIONS)
    size = (frame.shape[1], frame.shape[0])

    def direct() -> None:
        render(frame, drawer, drawing_plan(args, drawer, regions, size))

    try:
        preview()
        direct()
        return median_ms(preview, runs), median_ms(direct, runs)
    finally:
        connection.close()
        editor.server.shutdown()
        editor.server.server_close()


def main() -> int:
    parser = argparse.ArgumentParser(description=__doc__.split("\n\n")[0])
    parser.add_argument("--runs", type=int, default=15)
    runs = parser.parse_args().runs
    street = cv2.imread(str(STREET))
    print(f"{'frame':>10} {'preview request':>16} {'drawing alone':>14} {'ratio':>6}")
    with tempfile.TemporaryDirectory() as directory:
        for name, size in (("1080p", (1920, 1080)), ("4K", (3840, 2160))):
            path = pathlib.Path(directory) / f"{name}.png"
            cv2.imwrite(str(path), cv2.resize(street, size, interpolation=cv2.INTER_CUBIC))
            request, alone = measure(path, runs)
            print(f"{name:>10} {request:13.1f} ms {alone:11.1f} ms {request / alone:5.1f}x")
    return 0


if __name__ == "__main__":
    sys.exit(main())
