"""The zone editor's local web server: the page, the frame, previews and saves of one regions file.

It listens on the loopback address only. Every request must carry the
session's random token as the first part of its path and name this server
in its ``Host`` header, so that neither another page open in the browser
(nor a site that rebinds its name to 127.0.0.1) nor another local user can
read the frame or write the file. It serves a fixed list of its own files,
the one frame, previews drawn by the package's drawing module, and writes
only the regions file it was started with.
"""

from __future__ import annotations

import hmac
import http.server
import json
import os
import re
import secrets
import sys
import threading
import time
from collections.abc import Callable
from dataclasses import dataclass, field
from importlib import resources
from typing import Any
from urllib.parse import parse_qs, urlsplit

import cv2
import numpy as np

from .files import atomic_output
from .messages import CliError, one_line, warn
from .regions import Frame, Regions, decode_regions, format_regions, load_regions, parse_regions

# Largest request body: a regions file of some hundred thousand points.
MAX_BODY = 16 * 1024 * 1024
# Seconds a closed page has to come back (a reload) before the server stops.
BYE_GRACE = 3.0
# Seconds between a page's signs of life, and how long the server waits for one before it counts the page
# as gone (a browser that was killed says no goodbye). Browsers run the timers of hidden tabs about once a
# minute, so the wait is well above that.
ALIVE_EVERY = 10.0
ALIVE_TIMEOUT = 150.0
# Most points a preview draws (zones' points and lines' ends): drawing costs grow faster than the points,
# and 20,000 take a few seconds at 1080p.
MAX_PREVIEW_POINTS = 20_000
# Seconds a preview waits for the one being drawn before it is answered as busy.
PREVIEW_WAIT = 10.0
# Longest page id taken from a request.
_MAX_PAGE_ID = 64
# Seconds a connection may take to send its request.
REQUEST_TIMEOUT = 30.0

# The page's own files: name in the URL -> (file in the package, content type).
PAGE_FILES = {
    "": ("index.html", "text/html; charset=utf-8"),
    "editor.js": ("editor.js", "text/javascript; charset=utf-8"),
    "editor.css": ("editor.css", "text/css; charset=utf-8"),
}

# Sent with every response: nothing but the server's own files runs or loads
# in the page, no other site may frame it, and its address (with the token)
# is never sent on as a referrer.
SECURITY_HEADERS = {
    "Content-Security-Policy": "default-src 'self'; img-src 'self' blob: data:; style-src 'self'; "
                               "script-src 'self'; connect-src 'self'; frame-ancestors 'none'; "
                               "base-uri 'none'; form-action 'none'",
    "X-Content-Type-Options": "nosniff",
    "X-Frame-Options": "DENY",
    "Referrer-Policy": "no-referrer",
    "Cache-Control": "no-store",
    "Cross-Origin-Resource-Policy": "same-origin",
}


def page_file(name: str) -> bytes:
    return resources.files(__package__).joinpath("editor").joinpath(name).read_bytes()


class SaveError(Exception):
    """A save or preview the server refuses, with the message for the page and the HTTP status."""

    def __init__(self, message: str, status: int = 400) -> None:
        super().__init__(message)
        self.status = status


@dataclass
class EditorSession:
    """What one editor run serves: the frame, the regions file, and how previews are drawn.

    ``draw(regions)`` draws regions on the frame exactly as the command line
    does; ``state`` is what the page starts from (see :func:`page_state`),
    and ``page_regions(regions)`` the regions in the page's form, which a
    save puts into ``state``. Each open page (a tab) is known by the id it
    sends; the server stops when every page it has seen is gone.
    """

    frame: Frame
    rois_path: str  # the one file this session writes (a symbolic link is written through)
    target: str  # the path replaced by a save
    draw: Callable[[Regions], Frame]
    state: dict[str, Any]
    schema_check: Callable[[Any], list[str]]
    page_regions: Callable[[Regions], dict[str, Any]] = lambda regions: {}
    token: str = field(default_factory=lambda: secrets.token_urlsafe(32))
    stopped: threading.Event = field(default_factory=threading.Event)
    lock: threading.Lock = field(default_factory=threading.Lock)  # saves, one at a time
    preview_lock: threading.Lock = field(default_factory=threading.Lock)  # previews, one at a time, apart from saves
    pages: dict[str, float] = field(default_factory=dict)  # page id -> when it counts as gone
    changed: dict[str, bool] = field(default_factory=dict)  # page id -> whether it said it has unsaved changes
    pages_lock: threading.Lock = field(default_factory=threading.Lock)
    saves: int = 0  # successful saves
    frame_png: bytes = b""

    def __post_init__(self) -> None:
        self.frame_png = encode_image(self.frame, ".png")

    # ---- what the page asks for

    def preview(self, body: bytes) -> bytes:
        regions, _ = self._checked(body)
        points = sum(len(zone.points) for zone in regions.zones) + 2 * len(regions.lines)
        if points > MAX_PREVIEW_POINTS:
            raise SaveError(f"a preview draws at most {MAX_PREVIEW_POINTS:,} points and these regions have "
                            f"{points:,}; Save still works", 413)
        if not self.preview_lock.acquire(timeout=PREVIEW_WAIT):
            raise SaveError("another preview is still being drawn; try again", 503)
        try:
            return encode_image(self.draw(regions), ".bmp")
        finally:
            self.preview_lock.release()

    def save(self, body: bytes) -> dict[str, Any]:
        regions, data = self._checked(body)
        text = format_regions(data) + "\n"
        with self.lock:
            self._check_target()
            write_regions_file(self.rois_path, self.target, text)
            written = _read_back(self.target, self.rois_path)
            self.saves += 1
            # A reload shows what was saved, not what the editor started with.
            self.state = {**self.state, "regions": self.page_regions(written), "created": False, "notes": []}
        if not _same_regions(written, regions):
            raise SaveError(f"{self.rois_path}: the file read back differs from what was saved")
        return {"saved": self.rois_path, "zones": len(regions.zones), "lines": len(regions.lines)}

    def _check_target(self) -> None:
        """Refuse to save when the regions file's link now points elsewhere than when the editor started."""
        now = os.path.realpath(self.rois_path) if os.path.islink(self.rois_path) else self.rois_path
        if os.path.abspath(now) != os.path.abspath(self.target):
            raise SaveError(f"{self.rois_path} now leads to {now}, not to {self.target} as when the editor "
                            "started; nothing was saved (start the editor again to edit that file)")

    def _checked(self, body: bytes) -> tuple[Regions, dict[str, Any]]:
        """The regions of a request body, checked as the command line and the schema check a file."""
        try:
            text = body.decode("utf-8")
        except UnicodeDecodeError:
            raise SaveError("the regions are not UTF-8 text") from None
        try:
            data = decode_regions(text)
            regions = parse_regions(data)
        except ValueError as exc:
            raise SaveError(str(exc)) from None
        problems = self.schema_check(data)
        if problems:
            raise SaveError(f"does not follow the regions schema: {problems[0]}")
        if regions.warnings:
            raise SaveError(regions.warnings[0])
        return regions, normalized(data)

    # ---- stopping

    def current_state(self) -> dict[str, Any]:
        return self.state  # replaced whole by a save, never changed in place

    def page_alive(self, page: str, changed: bool | None = None) -> None:
        with self.pages_lock:
            self.pages[page] = time.monotonic() + ALIVE_TIMEOUT
            if changed is not None:
                self.changed[page] = changed

    def page_closed(self, page: str, changed: bool | None = None) -> None:
        with self.pages_lock:
            if changed is not None:
                self.changed[page] = changed
            if page in self.pages:
                self.pages[page] = min(self.pages[page], time.monotonic() + BYE_GRACE)

    @property
    def unsaved_changes(self) -> bool:
        """Whether a page said it holds changes that were not saved."""
        with self.pages_lock:
            return any(self.changed.values())

    def should_stop(self) -> bool:
        """Whether a page said it is done, or every page seen was closed (or went silent) and none came back."""
        if self.stopped.is_set():
            return True
        with self.pages_lock:
            return bool(self.pages) and max(self.pages.values()) < time.monotonic()


def _page_of(body: bytes) -> tuple[str, bool | None]:
    """The page id and its unsaved changes in a body of ``{"page": ID, "changed": BOOL}``: "" and None where
    it does not say."""
    try:
        data = json.loads(body.decode("utf-8"))
    except (UnicodeDecodeError, ValueError, RecursionError):
        return "", None
    if not isinstance(data, dict):
        return "", None
    page, changed = data.get("page"), data.get("changed")
    return page if isinstance(page, str) else "", changed if isinstance(changed, bool) else None


def encode_image(image: Frame, ext: str) -> bytes:
    """``image`` in a lossless format: PNG for the frame, sent once; BMP for previews, which goes to a
    browser on the same machine and takes milliseconds to make where PNG takes a large part of a second at 4K."""
    params = [cv2.IMWRITE_PNG_COMPRESSION, 1] if ext == ".png" else []
    ok, data = cv2.imencode(ext, image, params)
    if not ok:
        raise CliError(f"cannot encode the frame as {ext[1:].upper()}")
    return data.tobytes()


def normalized(data: dict[str, Any]) -> dict[str, Any]:
    """A checked regions object in the editor's file layout: units first, then zones, then lines.

    Only the keys the format knows are kept (the check refused any other),
    in a fixed order, so that saves of the same regions give the same text.
    Units are kept as given (the page always says "fraction"): regions
    without them are judged by their values, as when they were checked.
    """
    out: dict[str, Any] = {"units": data["units"]} if "units" in data else {}
    out["polygons"] = [{key: item[key] for key in ("name", "points", "color", "outline", "units") if key in item}
                       for item in data.get("polygons", [])]
    out["lines"] = [{key: item[key] for key in ("label", "points", "color", "units") if key in item}
                    for item in data.get("lines", [])]
    return out


def write_regions_file(shown: str, target: str, text: str) -> None:
    """Replace ``target`` by ``text`` atomically: a failed write leaves the old file as it was."""
    try:
        with atomic_output(target) as temporary, open(temporary, "w", encoding="utf-8") as stream:
            stream.write(text)
    except CliError as exc:
        raise SaveError(exc.message.replace(target, shown)) from None


def _read_back(path: str, shown: str) -> Regions:
    try:
        return load_regions(path)
    except CliError as exc:
        raise SaveError(exc.message.replace(path, shown)) from None


def _same_regions(a: Regions, b: Regions) -> bool:
    return (len(a.zones) == len(b.zones) and a.lines == b.lines
            and all(np.array_equal(p.points, q.points) and (p.name, p.color, p.outline, p.units, p.where)
                    == (q.name, q.color, q.outline, q.units, q.where) for p, q in zip(a.zones, b.zones)))


class EditorServer(http.server.ThreadingHTTPServer):
    """An HTTP server on 127.0.0.1 for one :class:`EditorSession`."""

    daemon_threads = True
    allow_reuse_address = False  # a port still held by another server must not be shared

    def __init__(self, session: EditorSession, port: int = 0) -> None:
        self.session = session
        super().__init__(("127.0.0.1", port), _Handler)
        self.port = int(self.server_address[1])
        self.hosts = {f"127.0.0.1:{self.port}", f"localhost:{self.port}"}
        self.origins = {f"http://{host}" for host in self.hosts}

    def handle_error(self, request: Any, client_address: Any) -> None:
        # A page closed while a response was on its way is no failure; anything
        # else is one warning line, not a traceback.
        kind, exc = sys.exc_info()[:2]
        if kind is not None and not issubclass(kind, (ConnectionError, TimeoutError)):
            warn(f"editor server: {kind.__name__}: {exc}")

    @property
    def url(self) -> str:
        return f"http://127.0.0.1:{self.port}/{self.session.token}/"


class _Handler(http.server.BaseHTTPRequestHandler):
    server: EditorServer
    server_version = "qelbo-viz-roi-editor"
    sys_version = ""
    protocol_version = "HTTP/1.1"
    timeout = REQUEST_TIMEOUT

    def log_message(self, format: str, *args: Any) -> None:  # noqa: A002 (the base class's name)
        pass  # the terminal shows the address and the outcome, not every request

    # ---- the checks every request passes

    def _route(self) -> str | None:
        """The path after the token, or None when the request was refused (and answered)."""
        if self.headers.get("Host", "") not in self.server.hosts:
            self._refuse(403, "unknown host")
            return None
        origin = self.headers.get("Origin")
        if origin is not None and origin not in self.server.origins:
            self._refuse(403, "cross-origin request")
            return None
        path = urlsplit(self.path).path
        prefix = f"/{self.server.session.token}/"
        if not hmac.compare_digest(path[:len(prefix)].encode(), prefix.encode()):
            self._refuse(403, "forbidden")
            return None
        return path[len(prefix):]

    def _refuse(self, status: int, reason: str) -> None:
        if self.command == "POST":
            self.close_connection = True  # its body may not have been read
        self._send(status, json.dumps({"error": reason}).encode(), "application/json")

    def _send(self, status: int, body: bytes, content_type: str) -> None:
        self.send_response(status)
        self.send_header("Content-Type", content_type)
        self.send_header("Content-Length", str(len(body)))
        for name, value in SECURITY_HEADERS.items():
            self.send_header(name, value)
        self.end_headers()
        if self.command != "HEAD":
            self.wfile.write(body)

    def _send_json(self, status: int, value: object) -> None:
        self._send(status, json.dumps(value, ensure_ascii=False).encode(), "application/json")

    # ---- methods

    def do_GET(self) -> None:
        name = self._route()
        if name is None:
            return
        session = self.server.session
        if name in PAGE_FILES:
            file, content_type = PAGE_FILES[name]
            self._send(200, page_file(file), content_type)
        elif name == "frame.png":
            self._send(200, session.frame_png, "image/png")
        elif name == "state":
            page = self._page_id(parse_qs(urlsplit(self.path).query).get("page", [""])[0])
            if page:
                session.page_alive(page)
            self._send_json(200, session.current_state())
        else:
            self._refuse(404, "not found")

    do_HEAD = do_GET

    def do_POST(self) -> None:
        name = self._route()
        if name is None:
            return
        session = self.server.session
        if name not in ("preview", "save", "done", "bye", "alive"):
            self._refuse(404, "not found")
            return
        body = self._body()
        if body is None:
            return
        if name in ("done", "bye", "alive"):
            self._page_said(name, body)
            return
        if self.headers.get_content_type() != "application/json":
            self._refuse(415, "send the regions as application/json")
            return
        try:
            if name == "preview":
                self._send(200, session.preview(body), "image/bmp")
            else:
                self._send_json(200, session.save(body))
        except SaveError as exc:
            self._send_json(exc.status, {"error": str(exc)})
        except Exception as exc:  # whatever failed, the page gets an answer that says what
            self.close_connection = True
            self._send_json(500, {"error": f"{name} failed: {type(exc).__name__}: {one_line(str(exc))[:300]}"})

    def _page_said(self, name: str, body: bytes) -> None:
        """A page is done, closed, or still open (and whether it holds unsaved changes)."""
        session = self.server.session
        page, changed = _page_of(body)
        page = self._page_id(page)
        if name == "done":
            if page:
                session.page_closed(page, changed)
            self._send_json(200, {"stopped": True})
            session.stopped.set()
            return
        if page:
            (session.page_closed if name == "bye" else session.page_alive)(page, changed)
        self._send_json(200, {})

    @staticmethod
    def _page_id(text: str) -> str:
        return text if 0 < len(text) <= _MAX_PAGE_ID and text.isascii() and text.isalnum() else ""

    def _body(self) -> bytes | None:
        if self.headers.get("Transfer-Encoding") is not None:
            self.close_connection = True
            self._refuse(411, "a Content-Length is needed")
            return None
        length_text = self.headers.get("Content-Length", "0")  # none: no body
        # Digits only: int() would also take "1_0", "+5" and " 5".
        length = int(length_text) if re.fullmatch(r"[0-9]{1,12}", length_text) else -1
        if length < 0:
            self._refuse(400, "bad Content-Length")
            return None
        if length > MAX_BODY:
            self.close_connection = True  # the body is not read
            self._refuse(413, f"the body is larger than {MAX_BODY // (1024 * 1024)} MB")
            return None
        return self.rfile.read(length)

    def _unsupported(self) -> None:
        if self._route() is not None:
            self._refuse(405, "method not allowed")

    do_PUT = do_DELETE = do_PATCH = do_OPTIONS = _unsupported
