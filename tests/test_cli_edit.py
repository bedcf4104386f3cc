"""The zone editor's server (``qelbo-viz-roi edit``): what it serves, refuses, previews and saves.

The server runs in this process for the request tests (an editor opened
from a command line, serving in a thread) and as the command itself for
how it starts and stops. The page is tested in a real browser in
test_editor_browser.py.
"""

import argparse
import http.client
import json
import os
import re
import signal
import subprocess
import sys
import threading
import time

import cv2
import numpy as np
import pytest

from qelbo_sdk.visualize.cli import edit, edit_server, files
from qelbo_sdk.visualize.cli.regions import load_regions

from cli_helpers import MODULE, _cli_env, listing, make_image, make_video, run_cli, write_json

URL = re.compile(r"http://127\.0\.0\.1:(\d+)/([A-Za-z0-9_-]+)/")

ZONE = {"name": "gate", "points": [[0.1, 0.2], [0.6, 0.2], [0.4, 0.8]], "color": "#ff000080"}
LINE = {"label": "entry", "points": [[0.05, 0.9], [0.95, 0.9]]}
GOOD = {"units": "fraction", "polygons": [ZONE], "lines": [LINE]}


class Running:
    """An editor serving in a thread of this process, and requests to it as a browser would send them."""

    def __init__(self, editor):
        self.editor = editor
        self.server = editor.server
        self.token = editor.session.token
        self.thread = threading.Thread(target=self.server.serve_forever, kwargs={"poll_interval": 0.05})
        self.thread.start()

    def request(self, method, path, body=None, *, host=None, headers=None, token=None):
        """(status, content type, body) of one request; ``path`` is below the token unless it starts with /."""
        connection = http.client.HTTPConnection("127.0.0.1", self.server.port, timeout=30)
        try:
            url = path if path.startswith("/") else f"/{self.token if token is None else token}/{path}"
            connection.putrequest(method, url, skip_host=True, skip_accept_encoding=True)
            if host is not False:
                connection.putheader("Host", host or f"127.0.0.1:{self.server.port}")
            data = body if isinstance(body, bytes) else json.dumps(body).encode() if body is not None else b""
            sent = {"Content-Type": "application/json", "Content-Length": str(len(data))} if body is not None else {}
            for name, value in {**sent, **(headers or {})}.items():
                connection.putheader(name, value)
            connection.endheaders(data)
            response = connection.getresponse()
            return response.status, response.getheader("Content-Type", ""), response.read()
        finally:
            connection.close()

    def json(self, method, path, body=None, **kwargs):
        status, _, data = self.request(method, path, body, **kwargs)
        return status, json.loads(data)

    def stop(self):
        self.server.shutdown()
        self.server.server_close()
        self.thread.join()


def parse(argv):
    parser = edit.build_edit_parser(argparse.ArgumentParser)
    return parser.parse_args(argv)


@pytest.fixture
def editor(tmp_path, monkeypatch):
    """Opens an editor for command-line words, run in ``tmp_path``; stopped at the end."""
    monkeypatch.chdir(tmp_path)
    opened = []

    def open_editor(*argv):
        running = Running(edit.open_editor(parse([*argv, "--no-browser"])))
        opened.append(running)
        return running

    yield open_editor
    for running in opened:
        running.stop()


@pytest.fixture
def image(tmp_path):
    return make_image(tmp_path / "in.png", 160, 120)


def decoded(png):
    return cv2.imdecode(np.frombuffer(png, np.uint8), cv2.IMREAD_COLOR)


# --------------------------------------------------------------------------
# What the server serves, and what it refuses


def test_serves_the_page_the_frame_and_the_state(editor, image):
    running = editor("in.png", "-r", "zones.json")
    status, kind, page = running.request("GET", "")
    assert (status, kind) == (200, "text/html; charset=utf-8") and b"editor.js" in page
    for name, kind in (("editor.js", "text/javascript"), ("editor.css", "text/css")):
        status, content_type, _ = running.request("GET", name)
        assert status == 200 and content_type.startswith(kind)
    status, kind, png = running.request("GET", "frame.png")
    assert (status, kind) == (200, "image/png") and np.array_equal(decoded(png), image)
    status, state = running.json("GET", "state")
    assert state["frame"] == {"width": 160, "height": 120} and state["created"] is True
    assert state["regions"] == {"units": "fraction", "polygons": [], "lines": []}
    assert state["defaults"] == {"fill": "#00c8005a", "outline": None, "line": "#00c800ff", "label": "#ffffffff"}
    assert (state["line_thickness"], state["label_size"], state["show_labels"]) == (2, 20, True)
    # The page draws its own sketch of the regions with the options the preview is drawn with.
    _, state = editor("in.png", "--roi-color", "blue", "--outline-thickness", "7", "--label-size", "31",
                      "--no-labels", "--line-color", "#ffff0080").json("GET", "state")
    assert state["defaults"] == {"fill": "#0000ffff", "outline": None, "line": "#ffff0080", "label": "#ffffffff"}
    assert (state["line_thickness"], state["label_size"], state["show_labels"]) == (7, 31, False)


@pytest.mark.parametrize("method, path, options, status", [
    ("GET", "/", {}, 403),  # no token
    ("GET", "/state", {}, 403),
    ("GET", "state", {"token": "x" * 43}, 403),  # another token of the same length
    ("GET", "state", {"token": ""}, 403),
    ("GET", "/?token=state", {}, 403),
    ("GET", "state", {"host": "evil.example"}, 403),  # a page of another site rebound to 127.0.0.1
    ("GET", "state", {"host": "evil.example:80"}, 403),
    ("GET", "state", {"host": "127.0.0.1"}, 403),  # not this server's port
    ("GET", "state", {"host": "127.0.0.1:1"}, 403),
    ("GET", "state", {"host": False}, 403),
    ("GET", "../state", {}, 404),
    ("GET", "../../../etc/passwd", {}, 404),
    ("GET", "%2e%2e/%2e%2e/etc/passwd", {}, 404),
    ("GET", "index.html/../state", {}, 404),
    ("GET", "regions.schema.json", {}, 404),  # a file of the package that is not the page's
    ("GET", "edit_server.py", {}, 404),
    ("GET", "zones.json", {}, 404),  # the regions file is not served
    ("GET", "in.png", {}, 404),
    ("POST", "save", {"headers": {"Origin": "http://evil.example"}}, 403),
    ("POST", "save", {"headers": {"Origin": "null"}}, 403),
    ("POST", "save", {"headers": {"Content-Type": "text/plain"}}, 415),  # what a form of another page can send
    ("POST", "save", {"headers": {"Content-Type": "application/x-www-form-urlencoded"}}, 415),
    ("POST", "elsewhere", {}, 404),
    ("PUT", "save", {}, 405),
    ("DELETE", "zones.json", {}, 405),
])
def test_requests_it_refuses_leave_the_file_alone(editor, image, tmp_path, method, path, options, status):
    write_json(tmp_path / "zones.json", {"polygons": []})
    before = (tmp_path / "zones.json").read_bytes()
    running = editor("in.png", "-r", "zones.json")
    body = GOOD if method in ("POST", "PUT") else None
    got, _, data = running.request(method, path, body, **options)
    assert got == status, data
    assert b"<html" not in data.lower() and b"image" not in data
    assert (tmp_path / "zones.json").read_bytes() == before
    assert not running.editor.session.stopped.is_set()


def test_every_answer_forbids_other_sites_and_keeps_the_address_private(editor, image):
    running = editor("in.png")
    connection = http.client.HTTPConnection("127.0.0.1", running.server.port, timeout=30)
    for path in (f"/{running.token}/", f"/{running.token}/frame.png", "/nothing"):
        connection.request("GET", path)
        response = connection.getresponse()
        response.read()
        headers = {name.lower(): value for name, value in response.getheaders()}
        assert "frame-ancestors 'none'" in headers["content-security-policy"]
        assert "script-src 'self'" in headers["content-security-policy"]
        assert headers["referrer-policy"] == "no-referrer" and headers["x-content-type-options"] == "nosniff"
        assert "access-control-allow-origin" not in headers
    connection.close()


def test_token_is_random_and_the_server_listens_on_loopback_only(editor, image):
    first, second = editor("in.png"), editor("in.png")
    assert first.token != second.token and len(first.token) >= 40
    assert first.server.server_address[0] == "127.0.0.1"


def test_too_large_a_body_is_refused_unread(editor, image, tmp_path):
    running = editor("in.png", "-r", "zones.json")
    status, _, _ = running.request("POST", "save", headers={"Content-Type": "application/json",
                                                           "Content-Length": str(edit_server.MAX_BODY + 1)})
    assert status == 413 and not (tmp_path / "zones.json").exists()


# --------------------------------------------------------------------------
# Saving

PREVIOUS = {"units": "fraction", "polygons": [{"name": "old", "points": [[0.1, 0.1], [0.2, 0.1], [0.2, 0.2]]}]}


@pytest.mark.parametrize("body, message", [
    (b"{", "invalid JSON at line 1"),
    (b'{"polygons": [', "invalid JSON"),
    (b"[1, 2", "invalid JSON"),
    (b"\xff\xfe{}", "not UTF-8"),
    (b"[]", "the top level must be an object"),
    (json.dumps({"polygons": [{"points": [[0.1, 0.1], [0.5, 0.5]]}]}).encode(), "needs at least 3 points, got 2"),
    (json.dumps({"lines": [{"points": [[0.1, 0.1], [0.2, 0.2], [0.3, 0.3]]}]}).encode(), "exactly 2 points"),
    (b'{"polygons": [{"points": [[0.1, 0.1], [0.5, NaN], [0.3, 0.3]]}]}', "finite"),
    (b'{"polygons": [{"points": [[0.1, 0.1], [0.5, Infinity], [0.3, 0.3]]}]}', "finite"),
    (b'{"polygons": [{"points": [[0.1, 0.1], [0.5, -Infinity], [0.3, 0.3]]}]}', "finite"),
    (b'{"polygons": [{"points": [[0.1, 0.1], [0.5, 1e999], [0.3, 0.3]]}]}', "out of range"),
    (b'{"polygons": [{"points": [[0.1, 0.1], [0.5, 2000000], [0.3, 0.3]]}]}', "out of range"),
    (json.dumps({"polygons": [{**ZONE, "color": "#12"}]}).encode(), "not a colour"),
    (json.dumps({"polygons": [{**ZONE, "fill": "red"}]}).encode(), "unknown key"),
    (json.dumps({"units": "px"}).encode(), '"units" must be'),
    (json.dumps({"polygons": [ZONE], "path": "/etc/passwd"}).encode(), "unknown key"),
    # Bounded as the command bounds them.
    (json.dumps({"polygons": [{**ZONE, "name": "x" * 1_000_001}]}).encode(), "has 1,000,001 characters"),
    (json.dumps({"polygons": [{**ZONE, "points": [[i / 20000, 0.5] for i in range(10_001)]}]}).encode(),
     "at most 10,000"),
    (b'{"polygons": [{"points": [[0.1, 0.1], ' + b"[" * 330 + b"]" * 330 + b', [0.3, 0.3]]}]}', "[[[[...]]]]"),
    # The command reads this with a warning (pixels mixed with fractions): the editor does not write it.
    (json.dumps({"polygons": [{"points": [[0.1, 0.1], [5, 0.1], [0.3, 0.3]]}]}).encode(), "mixes values"),
])
def test_a_bad_save_gets_a_clear_error_and_leaves_the_file_as_it_was(editor, image, tmp_path, body, message):
    write_json(tmp_path / "zones.json", PREVIOUS)
    before = (tmp_path / "zones.json").read_bytes()
    running = editor("in.png", "-r", "zones.json")
    status, answer = running.json("POST", "save", body)
    assert status == 400 and message in answer["error"], answer
    assert (tmp_path / "zones.json").read_bytes() == before
    assert listing(tmp_path) == ["in.png", "zones.json"]
    status, _, _ = running.request("POST", "preview", body)
    assert status == 400


def test_a_save_writes_the_format_that_the_command_reads_without_a_warning(editor, image, tmp_path):
    running = editor("in.png", "-r", "zones.json")
    status, answer = running.json("POST", "save", GOOD)
    assert status == 200, answer
    assert answer == {"saved": str(tmp_path / "zones.json"), "zones": 1, "lines": 1}
    assert json.loads((tmp_path / "zones.json").read_text()) == GOOD
    assert load_regions("zones.json").warnings == []
    result = run_cli("in.png", "-r", "zones.json", "-o", "out.png", cwd=tmp_path)
    assert result.returncode == 0 and result.stderr == "", result.stderr
    assert listing(tmp_path) == ["in.png", "out.png", "zones.json"]
    # Opened again, the editor starts from what was saved.
    _, state = editor("in.png", "-r", "zones.json").json("GET", "state")
    assert state["regions"] == GOOD and state["created"] is False


def test_regions_sent_without_units_are_saved_as_they_were_read(editor, image, tmp_path):
    # Pixels, judged by their values: saved with "units": "fraction" they would be drawn elsewhere.
    regions = {"polygons": [{"points": [[16, 12], [96, 12], [64, 90]]}]}
    running = editor("in.png", "-r", "zones.json")
    assert running.json("POST", "save", regions)[0] == 200
    assert json.loads((tmp_path / "zones.json").read_text()) == {"polygons": regions["polygons"], "lines": []}


def test_a_save_that_fails_midway_leaves_the_old_file_and_no_temporary(editor, image, tmp_path, monkeypatch):
    write_json(tmp_path / "zones.json", PREVIOUS)
    before = (tmp_path / "zones.json").read_bytes()
    running = editor("in.png", "-r", "zones.json")

    def failing_replace(source, destination):
        raise OSError(28, "No space left on device")

    monkeypatch.setattr(files.os, "replace", failing_replace)
    status, answer = running.json("POST", "save", GOOD)
    assert status == 400 and "cannot write" in answer["error"] and "zones.json" in answer["error"]
    assert (tmp_path / "zones.json").read_bytes() == before
    assert listing(tmp_path) == ["in.png", "zones.json"]


def test_a_save_goes_through_a_symbolic_link_and_only_to_the_file_given(editor, image, tmp_path):
    (tmp_path / "real").mkdir()
    write_json(tmp_path / "real" / "zones.json", PREVIOUS)
    os.symlink("real/zones.json", tmp_path / "link.json")
    running = editor("in.png", "-r", "link.json")
    assert running.json("POST", "save", GOOD)[0] == 200
    assert os.path.islink(tmp_path / "link.json")
    assert json.loads((tmp_path / "real" / "zones.json").read_text()) == GOOD
    assert listing(tmp_path) == ["in.png", "link.json", "real"]
    assert listing(tmp_path / "real") == ["zones.json"]


# --------------------------------------------------------------------------
# The preview: what the command draws

@pytest.mark.parametrize("options", [
    [],
    ["--roi-color", "#ff000080", "--outline-color", "blue", "--line-color", "yellow"],
    ["--no-labels", "--outline-thickness", "5"],
    ["--label-size", "30", "--label-color", "0,0,0"],
])
def test_the_preview_is_what_the_command_draws_for_the_saved_file(editor, image, tmp_path, options):
    regions = {"units": "fraction", "polygons": [ZONE, {"points": [[0.5, 0.5], [0.95, 0.55], [0.7, 0.95]]}],
               "lines": [LINE, {"points": [[0.9, 0.1], [0.9, 0.7]], "color": "#00ffff"}]}
    running = editor("in.png", "-r", "zones.json", *options)
    assert running.json("POST", "save", regions)[0] == 200
    status, kind, png = running.request("POST", "preview", regions)
    assert (status, kind) == (200, "image/bmp")
    result = run_cli("in.png", "-r", "zones.json", "-o", "out.png", *options, cwd=tmp_path)
    assert result.returncode == 0, result.stderr
    drawn = cv2.imread(str(tmp_path / "out.png"))
    assert not np.array_equal(drawn, image)
    assert np.array_equal(decoded(png), drawn)


def test_a_file_in_pixels_is_loaded_as_fractions_and_drawn_the_same(editor, image, tmp_path):
    write_json(tmp_path / "zones.json", {
        "polygons": [{"name": "px", "points": [[16, 12], [96, 12], [64, 90]], "color": "red"}],
        "lines": [{"points": [[8, 100], [150, 100]], "units": "pixel"}, {"label": "line_1", "points": [[0.1, 0.1],
                                                                                                         [0.2, 0.1]]}],
    })
    running = editor("in.png", "-r", "zones.json")
    _, state = running.json("GET", "state")
    zone, first, second = state["regions"]["polygons"][0], *state["regions"]["lines"]
    assert zone == {"name": "px", "points": [[0.1, 0.1], [0.6, 0.1], [0.4, 0.75]], "color": "#ff0000ff"}
    assert first == {"points": [[0.05, 100 / 120], [150 / 160, 100 / 120]]}  # line_1 is its default label
    assert second == {"label": "line_1", "points": [[0.1, 0.1], [0.2, 0.1]]}  # not the default at position 2
    assert any("2 regions were in pixels" in note for note in state["notes"])
    status, _, png = running.request("POST", "preview", state["regions"])
    result = run_cli("in.png", "-r", "zones.json", "-o", "out.png", cwd=tmp_path)
    assert status == 200 and result.returncode == 0
    assert np.array_equal(decoded(png), cv2.imread(str(tmp_path / "out.png")))


# --------------------------------------------------------------------------
# The command: starting, frames of videos, stopping


def start(tmp_path, *argv, sigint=signal.SIG_DFL):
    """The edit command as a process, and the address it printed."""
    def started():
        signal.signal(signal.SIGINT, sigint)  # as an interactive shell starts it, whatever this test runs under

    process = subprocess.Popen([sys.executable, "-m", MODULE, "edit", *map(str, argv), "--no-browser"],
                               cwd=tmp_path, env=_cli_env(), stdout=subprocess.PIPE, stderr=subprocess.PIPE,
                               preexec_fn=started)
    lines = []
    while True:
        line = process.stdout.readline().decode()
        lines.append(line)
        if not line or URL.search(line):
            break
    match = URL.search(line)
    if match is None:
        process.kill()
        _, stderr = process.communicate()
        pytest.fail(f"no address printed: {lines!r} {stderr!r}")
    return process, match


def post(match, name, body=b""):
    connection = http.client.HTTPConnection("127.0.0.1", int(match.group(1)), timeout=30)
    try:
        headers = {"Content-Type": "application/json"} if body else {}
        connection.request("POST", f"/{match.group(2)}/{name}", body, headers)
        response = connection.getresponse()
        return response.status, response.read()
    finally:
        connection.close()


def finish(process):
    try:
        stdout, stderr = process.communicate(timeout=60)
    finally:
        if process.poll() is None:
            process.kill()
    return process.returncode, stdout.decode(), stderr.decode()


def port_is_closed(match):
    connection = http.client.HTTPConnection("127.0.0.1", int(match.group(1)), timeout=5)
    try:
        connection.request("GET", "/")
        connection.getresponse()
    except ConnectionError:
        return True
    finally:
        connection.close()
    return False


@pytest.mark.parametrize("how, status, said", [
    ("done", 0, "editor stopped; saved zones.json; draw with: qelbo-viz-roi in.png -r zones.json"),
    ("SIGINT", 0, "editor stopped; saved zones.json"),
    ("SIGTERM", 143, None),
])
def test_the_command_stops_when_done_or_interrupted_and_leaves_only_the_file(tmp_path, image, how, status, said):
    process, match = start(tmp_path, "in.png", "-r", "zones.json")
    try:
        assert post(match, "save", json.dumps(GOOD).encode())[0] == 200
        if how == "done":
            assert post(match, "done") == (200, b'{"stopped": true}')
        else:
            process.send_signal(getattr(signal, how))
    finally:
        returncode, stdout, stderr = finish(process)
    assert returncode == status, stderr
    if said is None:
        assert stderr == "error: terminated; editor stopped\n"
    else:
        assert stderr == "" and stdout.splitlines()[-1].startswith(said)
    assert listing(tmp_path) == ["in.png", "zones.json"]
    assert port_is_closed(match)


def test_a_closed_page_stops_the_command_unless_it_comes_back(editor, image, monkeypatch):
    running = editor("in.png")
    session = running.editor.session
    monkeypatch.setattr(edit_server, "BYE_GRACE", 0.2)
    assert running.json("GET", "state?page=a1")[0] == 200
    assert running.json("POST", "bye", {"page": "a1"})[0] == 200
    running.json("GET", "state?page=a2")  # reloaded: a page of its own
    time.sleep(0.3)
    assert not session.should_stop()
    running.json("POST", "bye", {"page": "a2"})
    time.sleep(0.3)
    assert session.should_stop()


def test_two_tabs_keep_the_command_until_both_are_gone(editor, image, tmp_path, monkeypatch):
    running = editor("in.png", "-r", "zones.json")
    session = running.editor.session
    monkeypatch.setattr(edit_server, "BYE_GRACE", 0.2)
    monkeypatch.setattr(edit_server, "ALIVE_TIMEOUT", 0.6)
    for page in ("one", "two"):
        running.json("GET", f"state?page={page}")
    running.json("POST", "bye", {"page": "one"})
    time.sleep(0.3)
    assert not session.should_stop()
    assert running.json("POST", "save", GOOD)[0] == 200  # the other tab still saves
    assert running.json("POST", "alive", {"page": "two"})[0] == 200
    time.sleep(0.4)
    assert not session.should_stop()
    # The browser was killed: no goodbye, no more signs of life.
    time.sleep(0.4)
    assert session.should_stop()


def test_a_reload_after_a_save_shows_what_was_saved(editor, image, tmp_path):
    write_json(tmp_path / "zones.json", PREVIOUS)
    running = editor("in.png", "-r", "zones.json")
    assert running.json("POST", "save", GOOD)[0] == 200
    _, state = running.json("GET", "state")
    assert state["regions"] == GOOD and state["created"] is False


def test_a_save_keeps_the_file_mode_and_never_sets_the_umask(editor, image, tmp_path, monkeypatch):
    write_json(tmp_path / "zones.json", PREVIOUS)
    os.chmod(tmp_path / "zones.json", 0o600)
    running = editor("in.png", "-r", "zones.json")

    def no_umask(mask):
        raise AssertionError("os.umask changes the mask of every thread of the process")

    monkeypatch.setattr(os, "umask", no_umask)
    assert running.json("POST", "save", GOOD)[0] == 200
    assert (tmp_path / "zones.json").stat().st_mode & 0o777 == 0o600
    # A new file gets what the umask leaves of 0666.
    assert running.json("POST", "save", GOOD)[0] == 200
    new = editor("in.png", "-r", "new.json")
    assert new.json("POST", "save", GOOD)[0] == 200
    monkeypatch.undo()
    umask = os.umask(0o022)
    os.umask(umask)
    assert (tmp_path / "new.json").stat().st_mode & 0o777 == 0o666 & ~umask


def test_the_address_is_printed_and_quiet_prints_only_it(tmp_path, image):
    process, match = start(tmp_path, "in.png", "-q")
    post(match, "done")
    returncode, stdout, stderr = finish(process)
    assert (returncode, stdout, stderr) == (0, "", "")


@pytest.mark.parametrize("argv, wanted", [([], 0), (["--frame", "7"], 7), (["--time", "0.5"], 8),
                                          (["--time", "00:00.5"], 8)])
def test_a_video_gives_the_frame_asked_for(editor, tmp_path, argv, wanted):
    make_video(tmp_path / "in.avi", frames=12, fps=16.0)
    running = editor("in.avi", *argv)
    _, _, png = running.request("GET", "frame.png")
    capture = cv2.VideoCapture(str(tmp_path / "in.avi"))
    frames = [capture.read()[1] for _ in range(12)]
    capture.release()
    shown = decoded(png).astype(int)
    # The two decoders may round a pixel differently; the frames themselves differ by 3 levels or more.
    differences = [np.abs(shown - frame).mean() for frame in frames]
    assert int(np.argmin(differences)) == wanted and differences[wanted] < 1.0


@pytest.mark.parametrize("argv, status, fragment", [
    (["in.avi", "--frame", "40"], 1, "has no frame 40"),
    (["in.avi", "--time", "9"], 1, "has no frame at 9 s"),
    (["in.png", "--frame", "1"], 2, "is an image, not a video"),
    (["in.avi", "--time", "soon"], 2, "not a time"),
    (["-", "-r", "zones.json"], 2, "cannot read standard input"),
    (["in.png", "-r", "in.png"], 2, "is the input file"),
    (["in.png", "-r", "bad.json"], 1, "bad.json: invalid JSON"),
    (["in.png", "-r", "nodir/zones.json"], 1, "does not exist"),
    (["missing.png"], 1, "no such file"),
])
def test_what_the_command_refuses_before_it_serves(tmp_path, image, argv, status, fragment):
    make_video(tmp_path / "in.avi", frames=12, fps=16.0)
    (tmp_path / "bad.json").write_text("{polygons", encoding="utf-8")
    result = run_cli("edit", *argv, "--no-browser", cwd=tmp_path)
    assert result.returncode == status, result.stderr
    assert fragment in result.stderr and "Traceback" not in result.stderr
    assert (tmp_path / "bad.json").read_text(encoding="utf-8") == "{polygons"
    assert listing(tmp_path) == ["bad.json", "in.avi", "in.png"]


@pytest.mark.parametrize("environment, opened", [
    ({}, False),  # no screen: a text browser would take over the terminal
    ({"DISPLAY": ":0"}, True),
    ({"WAYLAND_DISPLAY": "wayland-0"}, True),
])
def test_the_browser_is_opened_only_where_there_is_a_screen(monkeypatch, environment, opened):
    import webbrowser

    calls = []
    monkeypatch.setattr(webbrowser, "open", lambda url, new=0: calls.append((url, new)) or True)
    for name in ("DISPLAY", "WAYLAND_DISPLAY"):
        monkeypatch.delenv(name, raising=False)
    for name, value in environment.items():
        monkeypatch.setenv(name, value)
    assert edit.open_browser("http://127.0.0.1:1/key/") is opened
    assert calls == ([("http://127.0.0.1:1/key/", 2)] if opened else [])


def test_sigterm_then_sigint_at_once_is_one_terminated_line(tmp_path, image):
    process, match = start(tmp_path, "in.png", "-r", "zones.json")
    try:
        assert post(match, "save", json.dumps(GOOD).encode())[0] == 200
        process.send_signal(signal.SIGTERM)
        time.sleep(0.005)  # pending together or not (SIGINT's handler then runs first), it is terminated
        process.send_signal(signal.SIGINT)
    finally:
        returncode, stdout, stderr = finish(process)
    assert (returncode, stderr) == (143, "error: terminated; editor stopped\n")
    assert listing(tmp_path) == ["in.png", "zones.json"]


def test_a_failed_preview_or_save_gets_an_answer(editor, image, tmp_path):
    running = editor("in.png", "-r", "zones.json")

    def failing(regions):
        raise ValueError("the drawing failed")

    running.editor.session.draw = failing
    status, answer = running.json("POST", "preview", GOOD)
    assert status == 500 and answer == {"error": "preview failed: ValueError: the drawing failed"}


@pytest.mark.parametrize("length", ["1_0", "+10", "0x0a", "10.0", "-0"])
def test_a_content_length_of_anything_but_digits_is_refused(editor, image, length):
    running = editor("in.png")
    status, answer = running.json("POST", "preview", b"{}        ", headers={"Content-Length": length})
    assert (status, answer) == (400, {"error": "bad Content-Length"})


def test_a_link_pointed_elsewhere_after_the_start_is_not_followed(editor, image, tmp_path):
    (tmp_path / "real").mkdir()
    write_json(tmp_path / "real" / "zones.json", PREVIOUS)
    (tmp_path / "notes.txt").write_text("not regions")
    os.symlink("real/zones.json", tmp_path / "link.json")
    running = editor("in.png", "-r", "link.json")
    os.remove(tmp_path / "link.json")
    os.symlink("notes.txt", tmp_path / "link.json")
    status, answer = running.json("POST", "save", GOOD)
    assert status == 400 and "link.json now leads to " in answer["error"] and "nothing was saved" in answer["error"]
    assert (tmp_path / "notes.txt").read_text() == "not regions"
    assert json.loads((tmp_path / "real" / "zones.json").read_text()) == PREVIOUS


def test_a_read_only_file_system_is_named(image, tmp_path, monkeypatch):
    monkeypatch.chdir(tmp_path)
    monkeypatch.setattr(edit.os, "access", lambda path, mode: mode != os.W_OK)
    monkeypatch.setattr(edit.os, "statvfs", lambda path: argparse.Namespace(f_flag=os.ST_RDONLY))
    with pytest.raises(edit.CliError, match="cannot write zones.json: read-only file system"):
        edit.open_editor(parse(["in.png", "-r", "zones.json", "--no-browser"]))


def test_a_long_preview_never_holds_up_a_save(editor, image, tmp_path):
    running = editor("in.png", "-r", "zones.json")
    session = running.editor.session
    drawing, release, order = threading.Event(), threading.Event(), []
    real_draw = session.draw

    def slow_draw(regions):
        drawing.set()
        release.wait(30)
        return real_draw(regions)

    session.draw = slow_draw
    previewing = threading.Thread(target=running.request, args=("POST", "preview", GOOD))
    previewing.start()
    assert drawing.wait(10)
    releaser = threading.Timer(3.0, lambda: (order.append("preview released"), release.set()))
    releaser.start()
    assert running.json("POST", "save", GOOD)[0] == 200
    order.append("saved")
    releaser.join()
    previewing.join()
    assert order == ["saved", "preview released"]


def test_a_preview_is_bounded_and_a_save_of_the_same_is_not(editor, image, monkeypatch):
    monkeypatch.setattr(edit_server, "MAX_PREVIEW_POINTS", 100)
    running = editor("in.png", "-r", "zones.json")
    zones = {"units": "fraction", "polygons": [{"points": [[0.1 + i / 1000, 0.2 + (i % 2) / 2] for i in range(60)]}
                                               for _ in range(2)]}
    status, answer = running.json("POST", "preview", zones)
    assert status == 413 and "a preview draws at most 100 points and these regions have 120" in answer["error"]
    assert running.json("POST", "save", zones)[0] == 200


@pytest.mark.parametrize("changed, said", [
    (False, "editor stopped; no changes, zones.json left as it was"),
    (True, "editor stopped; the changes were not saved to zones.json"),
])
def test_the_last_line_tells_no_changes_from_unsaved_ones(tmp_path, image, changed, said):
    process, match = start(tmp_path, "in.png", "-r", "zones.json")
    try:
        assert post(match, "alive", json.dumps({"page": "p1", "changed": changed}).encode())[0] == 200
        assert post(match, "done", json.dumps({"page": "p1", "changed": changed}).encode())[0] == 200
    finally:
        returncode, stdout, stderr = finish(process)
    assert (returncode, stderr) == (0, "") and stdout.splitlines()[-1] == said
