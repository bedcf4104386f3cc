"""Exit statuses, the one error that the command reports, and its lines on standard error.

Every message is one line (``error:``, ``warning:`` or ``note:``). A
message that cannot be written (standard error on a full disk, a closed
pipe) is remembered: the run then ends with a non-zero status, since a
warning or error that nobody sees must not pass for a clean run.
"""

from __future__ import annotations

import contextlib
import contextvars
import sys
import warnings
from collections.abc import Callable, Iterator
from typing import TextIO

# Status codes.
EXIT_OK = 0
EXIT_RUNTIME = 1
EXIT_USAGE = 2
EXIT_HANGUP = 129
EXIT_INTERRUPTED = 130
EXIT_TERMINATED = 143


class CliError(Exception):
    """A failure to report as one ``error:`` line with an exit status.

    The drawing function raises the subclasses below; the command line
    reports any of them as its ``error:`` line.
    """

    def __init__(self, message: str, status: int = EXIT_RUNTIME) -> None:
        super().__init__(message)
        self.message = message
        self.status = status

    def __str__(self) -> str:
        return self.message

    def __reduce__(self) -> tuple[object, ...]:
        # Rebuilt from its message and attributes, whatever its constructor takes: a worker's error
        # comes back to the caller whole.
        return _rebuilt, (type(self), self.message, dict(self.__dict__))


def _rebuilt(cls: type[CliError], message: str, attributes: dict[str, object]) -> CliError:
    error = cls.__new__(cls)
    Exception.__init__(error, message)
    error.__dict__.update(attributes)
    return error


class DrawError(CliError):
    """Drawing on an image or a video failed; the message names the file (and the region) concerned."""

    default_status = EXIT_RUNTIME

    def __init__(self, message: str, status: int | None = None) -> None:
        super().__init__(message, self.default_status if status is None else status)


class InputError(DrawError):
    """The input cannot be read or decoded."""


class ShortVideoError(InputError):
    """The video ends before the number of frames or the length it declares (truncated or damaged).

    ``frames``: the frames read; ``declared``: the count it declares (None where it declares a length only).
    """

    def __init__(self, message: str, frames: int, declared: int | None) -> None:
        super().__init__(message)
        self.frames = frames
        self.declared = declared


class RegionsError(DrawError):
    """The regions (a file or their parsed form) are invalid."""


class OutputError(DrawError):
    """The output cannot be written, or the written file fails its check."""


class SettingsError(DrawError, ValueError):
    """An argument does not fit: an output type, a video option, the label face or size."""

    default_status = EXIT_USAGE


class FaceNotFoundError(SettingsError):
    """The labels' face is not installed on this machine (an appearance made on another)."""


class _State:
    quiet = False  # no notes (-q)
    stderr_failed = False  # a message could not be written
    interrupted_note = "no output written"  # what a stop by a signal leaves behind


state = _State()


def interrupt_behind(exc: BaseException) -> KeyboardInterrupt | None:
    """The signal that ``exc`` was raised while handling, if any.

    A signal raised inside the clean-up of a lock (a queue's or an event's
    wait) can make that clean-up fail with its own error, "release unlocked
    lock"; the run was still stopped by the signal.
    """
    seen: BaseException | None = exc
    for _ in range(20):
        seen = seen.__context__ if seen is not None else None
        if isinstance(seen, KeyboardInterrupt):
            return seen
    return None


def one_line(message: str) -> str:
    return " ".join(message.split())


# Where messages go instead of standard error meanwhile (see :func:`collected`).
_sink: contextvars.ContextVar[Callable[[str, str], None] | None] = contextvars.ContextVar(
    "qelbo_viz_roi_messages", default=None)


@contextlib.contextmanager
def collected() -> Iterator[list[tuple[str, str]]]:
    """Gather the warnings and notes raised meanwhile in this context, as (kind, line), instead of printing them."""
    lines: list[tuple[str, str]] = []
    token = _sink.set(lambda kind, message: lines.append((kind, message)))
    try:
        yield lines
    finally:
        _sink.reset(token)


def _emit(prefix: str, message: str) -> None:
    sink = _sink.get()
    if sink is not None and prefix != "error":
        sink(prefix, one_line(message))
        return
    try:
        sys.stderr.write(f"{prefix}: {one_line(message)}\n")
        sys.stderr.flush()
    except (OSError, ValueError, AttributeError):
        state.stderr_failed = True


def warn(message: str) -> None:
    _emit("warning", message)


def note(message: str) -> None:
    """An informational line; none under ``--quiet``."""
    if not state.quiet or _sink.get() is not None:
        _emit("note", message)


def error(message: str) -> None:
    _emit("error", message)


def _show_warning(message: Warning | str, category: type[Warning], filename: str, lineno: int,
                  file: TextIO | None = None, line: str | None = None) -> None:
    warn(str(message))


@contextlib.contextmanager
def warnings_as_lines() -> Iterator[None]:
    """Python warnings raised meanwhile (a label font's missing glyphs, say) are printed as ``warning:`` lines."""
    with warnings.catch_warnings():
        warnings.showwarning = _show_warning
        yield


def write_stdout(text: str) -> None:
    """Write ``text`` and a newline to standard output; a failed write is a :class:`CliError`."""
    try:
        sys.stdout.write(text + "\n")
        sys.stdout.flush()
    except (OSError, ValueError) as exc:
        raise stdout_failure(exc) from None


def stdout_failure(exc: BaseException) -> CliError:
    _discard_stdout()
    reason = getattr(exc, "strerror", None) or str(exc) or type(exc).__name__
    return CliError(f"cannot write to standard output: {reason}")


def _discard_stdout() -> None:
    """Point file descriptor 1 at /dev/null, so that the interpreter's last flush does not fail again."""
    import os

    with contextlib.suppress(OSError, ValueError, AttributeError):
        devnull = os.open(os.devnull, os.O_WRONLY)
        try:
            os.dup2(devnull, sys.stdout.fileno())
        finally:
            os.close(devnull)
