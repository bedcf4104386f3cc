"""Helpers of the command line's tests: running it as a user would, and making inputs.

The command runs in a subprocess with ``sys.executable -m
qelbo_sdk.visualize.viz_roi_cli`` (with ``tty``, its standard error on a
pseudo-terminal, for the progress bars).
"""

import importlib.util
import json
import os
import pathlib
import subprocess
import sys

import cv2
import numpy as np
import pytest

MODULE = "qelbo_sdk.visualize.viz_roi_cli"


def _package_root():
    """The directory holding the ``qelbo_sdk`` package that this process imports."""
    found = importlib.util.find_spec("qelbo_sdk")
    assert found is not None and found.submodule_search_locations
    return str(pathlib.Path(list(found.submodule_search_locations)[0]).parent)


def _cli_env():
    env = dict(os.environ)
    env["PYTHONPATH"] = os.pathsep.join(p for p in (_package_root(), env.get("PYTHONPATH")) if p)
    return env


# The command in a process where PyAV cannot be imported, as where it is not installed.
WITHOUT_AV = ["-c", "import sys; sys.modules['av'] = None; from qelbo_sdk.visualize.viz_roi_cli import main; "
                    "sys.exit(main())"]
NO_AV_WARNING = ("warning: PyAV (the av package) is not installed, so OpenCV reads and writes this video: no H.264, "
                 "no audio, no --crf/--preset (pip install av)")


def run_cli(*args, cwd, tty=False, without_av=False):
    """Run the command; with ``tty``, its standard error is a terminal (a pseudo-terminal)."""
    if tty:
        return _run_cli_on_a_terminal(args, cwd)
    result = subprocess.run(
        [sys.executable, *(WITHOUT_AV if without_av else ["-m", MODULE]), *map(str, args)],
        cwd=cwd, env=_cli_env(), capture_output=True, timeout=300,
    )
    # Decoded by hand: text mode would turn the progress bar's "\r" into "\n".
    return subprocess.CompletedProcess(result.args, result.returncode,
                                       result.stdout.decode("utf-8"), result.stderr.decode("utf-8"))


def _run_cli_on_a_terminal(args, cwd):
    pty = pytest.importorskip("pty")
    import fcntl
    import struct
    import termios

    master, slave = pty.openpty()
    fcntl.ioctl(slave, termios.TIOCSWINSZ, struct.pack("HHHH", 24, 120, 0, 0))
    attributes = termios.tcgetattr(slave)
    attributes[1] &= ~termios.ONLCR  # keep "\n" as it was written
    termios.tcsetattr(slave, termios.TCSANOW, attributes)
    process = subprocess.Popen([sys.executable, "-m", MODULE, *map(str, args)], cwd=cwd, env=_cli_env(),
                               stdin=subprocess.DEVNULL, stdout=subprocess.PIPE, stderr=slave)
    os.close(slave)
    chunks = []
    while True:
        try:
            chunk = os.read(master, 65536)
        except OSError:  # the other end is closed
            break
        if not chunk:
            break
        chunks.append(chunk)
    os.close(master)
    stdout = process.stdout.read()
    process.stdout.close()
    returncode = process.wait(timeout=300)
    return subprocess.CompletedProcess(process.args, returncode, stdout.decode("utf-8"),
                                       b"".join(chunks).decode("utf-8"))



def write_json(path, data):
    path.write_text(json.dumps(data), encoding="utf-8")
    return path


def make_image(path, width=320, height=240):
    """A grey horizontal gradient (so every pixel is known and none is saturated)."""
    row = np.linspace(60, 180, width).astype(np.uint8)
    image = np.repeat(np.repeat(row[None, :, None], height, axis=0), 3, axis=2)
    assert cv2.imwrite(str(path), image)
    return image


def make_video(path, frames=36, fps=15.0, size=(160, 120), codec="MJPG"):
    width, height = size
    writer = cv2.VideoWriter(str(path), cv2.VideoWriter_fourcc(*codec), fps, size)
    if not writer.isOpened():
        pytest.skip(f"this OpenCV build cannot write {codec} to {path.suffix}")
    for i in range(frames):
        frame = np.full((height, width, 3), 40 + (i * 3) % 120, np.uint8)
        frame[:, : width // 8] = (200, 200, 200)
        writer.write(frame)
    writer.release()


def read_video(path):
    capture = cv2.VideoCapture(str(path))
    assert capture.isOpened(), f"{path} cannot be opened"
    fps = capture.get(cv2.CAP_PROP_FPS)
    code = int(capture.get(cv2.CAP_PROP_FOURCC))
    fourcc = "".join(chr((code >> (8 * i)) & 0xFF) for i in range(4))
    frames = []
    while True:
        ok, frame = capture.read()
        if not ok:
            break
        frames.append(frame)
    capture.release()
    return frames, fps, fourcc


def listing(directory):
    return sorted(p.name for p in pathlib.Path(directory).iterdir())


def assert_one_error_line(result, status, fragment):
    assert result.returncode == status, (result.returncode, result.stderr)
    assert "Traceback" not in result.stderr
    lines = result.stderr.splitlines()
    assert len(lines) == 1, result.stderr
    assert lines[0].startswith("error: "), lines[0]
    assert fragment in lines[0], lines[0]
    assert result.stdout == ""




# Each row: extra options, and the settings the drawing class should get for
# them (constructor keywords, and the per-call line colour).
_DEFAULTS = dict(outline_color=None, roi_color=None, outline_thickness=None, show_label=True,
                 label_size=20, label_color=(255, 255, 255, 255))
OPTION_CASES = [
    ([], {}, None),
    (["--roi-color", "#ff000080"], {"roi_color": (255, 0, 0, 128)}, None),
    (["--roi-color", "0,0,255"], {"roi_color": (0, 0, 255, 255)}, None),
    (["--outline-color", "blue"], {"outline_color": (0, 0, 255, 255)}, None),
    (["--outline-thickness", "6"], {"outline_thickness": 6}, None),
    (["--label-size", "36"], {"label_size": 36}, None),
    (["--label-color", "0,0,0,255"], {"label_color": (0, 0, 0, 255)}, None),
    (["--no-labels"], {"show_label": False}, None),
    (["--labels"], {"show_label": True}, None),
    (["--line-color", "yellow"], {}, (255, 255, 0, 255)),
]


def opaque(color):
    return tuple(color[:3]) + (255,)


def drawn_by_module(image, steps, **settings):
    """``image`` drawn by the drawing class, one call per step, as the command line should call it.

    A step is ("polygons", records, fill, outline) or ("lines", records, labels, colour).
    """
    from qelbo_sdk.visualize.viz_roi import VizPolygonDraw

    viz = VizPolygonDraw(**{**_DEFAULTS, **settings})
    out = image
    for kind, records, a, b in steps:
        if kind == "polygons":
            rois = [{"polygon": np.array(points, float), "roi_name": name} for name, points in records]
            out = viz.draw_polygon_rois(out, rois, fill_color=a, outline_color=b)
        else:
            out = viz.draw_line_rois(out, [tuple(map(tuple, points)) for points in records], a, line_color=b)
    return out



RED, BLUE, YELLOW = (255, 0, 0, 128), (0, 0, 255, 255), (255, 255, 0, 255)
GREEN = (0, 200, 0, 90)


def _box(x0, y0, x1, y1):
    return [[x0, y0], [x1, y0], [x1, y1], [x0, y1]]


REGIONS = {
    "polygons": [
        {"name": "pixels", "points": [[20, 20], [140, 20], [140, 100], [20, 100]]},
        {"name": "normalised", "points": [[0.55, 0.55], [0.9, 0.55], [0.9, 0.9], [0.55, 0.9]]},
    ],
    "lines": [{"label": "gate", "points": [[0.1, 0.7], [0.4, 0.7]]}],
}

