"""Several inputs into one output folder, each drawn by a process of its own, ``--jobs`` at a time.

Encoding takes nearly all of a video's time and does not spread over a
machine's cores on its own, so the unit of work is a whole file: each
input is drawn by this command run on that one file (in a new session, so
that a signal reaches it only through this process). A file that fails
does not stop the others; a stop by a signal is passed on to the running
files once, and each removes its unfinished output before it ends.
"""

from __future__ import annotations

import argparse
import importlib.util
import os
import signal
import subprocess
import sys
import tempfile
import time
from collections.abc import Callable, Sequence
from dataclasses import dataclass, field
from typing import IO, Any

from tqdm import tqdm  # type: ignore[import-untyped, unused-ignore]

from .colors import color_text
from .files import STDIO, _SafeStream, is_image_file, same_file
from .messages import EXIT_RUNTIME, EXIT_USAGE, CliError, error, one_line, state, warn

# Seconds between two looks at the running files.
_POLL = 0.05
# Extensions of the videos taken from a folder given as an input (images are recognised by their content).
FOLDER_VIDEOS = frozenset({".mp4", ".m4v", ".mov", ".mkv", ".webm", ".avi", ".ts", ".mts", ".m2ts", ".mpg",
                           ".mpeg", ".flv", ".wmv", ".3gp"})

# Options handed on to each file's run as they were given: (attribute, option, how the value is written).
_VALUE_OPTIONS: tuple[tuple[str, str, Callable[[Any], str]], ...] = (
    ("rois", "--rois", str),
    ("roi_color", "--roi-color", color_text),
    ("outline_color", "--outline-color", color_text),
    ("outline_thickness", "--outline-thickness", str),
    ("line_color", "--line-color", color_text),
    ("label_size", "--label-size", str),
    ("label_color", "--label-color", color_text),
    ("font", "--font", str),
    ("crf", "--crf", str),
    ("preset", "--preset", str),
)


@dataclass
class _Run:
    source: str
    out: str
    process: subprocess.Popen[bytes]
    stderr: IO[bytes]


@dataclass
class _Outcome:
    written: list[str] = field(default_factory=list)
    skipped: list[str] = field(default_factory=list)
    failed: list[tuple[str, str]] = field(default_factory=list)  # (input, reason)


def inputs_of(paths: Sequence[str], skip: Sequence[str | None], out_folder: str) -> list[str]:
    """The input files: the paths given, a folder standing for its images and videos.

    Left out of a folder: hidden files, the ``skip`` files (the regions
    file, the font), and in the output folder itself the outputs of an
    earlier run (``*_roi.*``).
    """
    found: list[str] = []
    for path in paths:
        if path == STDIO:
            raise CliError("argument INPUT: several inputs are read from files, not from standard input", EXIT_USAGE)
        if not os.path.isdir(path):
            found.append(path)
            continue
        try:
            names = sorted(os.listdir(path))
        except OSError as exc:
            raise CliError(f"{path}: cannot read the folder: {exc.strerror or exc}") from None
        earlier_outputs = same_file(path, out_folder)
        for name in names:
            inside = os.path.join(path, name)
            if name.startswith(".") or not os.path.isfile(inside) or any(
                    other and same_file(inside, other) for other in skip):
                continue
            if earlier_outputs and os.path.splitext(name)[0].endswith("_roi"):
                continue
            if os.path.splitext(name)[1].lower() in FOLDER_VIDEOS or is_image_file(inside):
                found.append(inside)
    if not found:
        raise CliError(f"argument INPUT: no images or videos in {', '.join(paths)}", EXIT_USAGE)
    return found


def output_folder(out: str | None) -> str:
    """The folder that -o names for several inputs; made when its parent exists."""
    if out is None or out == STDIO:
        raise CliError("argument --out: several inputs need an output folder (-o FOLDER)", EXIT_USAGE)
    if os.path.exists(out) and not os.path.isdir(out):
        raise CliError(f"argument --out: {out} is a file; several inputs need an output folder", EXIT_USAGE)
    if not os.path.isdir(out):
        try:
            os.mkdir(out)
        except OSError as exc:
            raise CliError(f"cannot make the output folder {out}: {exc.strerror or exc}") from None
    return out


def plan_outputs(sources: list[str], folder: str, name_for: Callable[[str, bool], str]) -> list[tuple[str, str]]:
    """Each input with its output in ``folder``; two inputs that would share an output are refused."""
    pairs: list[tuple[str, str]] = []
    taken: dict[str, str] = {}
    for source in sources:
        out = os.path.join(folder, name_for(source, is_image_file(source)))
        if out in taken:
            raise CliError(f"argument INPUT: {taken[out]} and {source} would both be written as {out}; "
                           "draw them into different folders", EXIT_USAGE)
        if same_file(out, source):
            raise CliError(f"argument --out: {out} would replace the input {source}; choose another folder",
                           EXIT_USAGE)
        taken[out] = source
        pairs.append((source, out))
    return pairs


def _command(args: argparse.Namespace, source: str, out: str) -> list[str]:
    words = [sys.executable, "-m", "qelbo_sdk.visualize.viz_roi_cli", "-q"]
    for attribute, option, text in _VALUE_OPTIONS:
        value = getattr(args, attribute)
        if value is not None:
            words.append(f"{option}={text(value)}")
    if args.labels is not None:
        words.append("--labels" if args.labels else "--no-labels")
    if args.allow_short:
        words.append("--allow-short")
    return [*words, "-o", out, "--", source]


def _environment() -> dict[str, str]:
    """This environment, with this package found first (as it was found here)."""
    env = dict(os.environ)
    spec = importlib.util.find_spec("qelbo_sdk")
    if spec is not None and spec.submodule_search_locations:
        root = os.path.dirname(list(spec.submodule_search_locations)[0])
        env["PYTHONPATH"] = os.pathsep.join(p for p in (root, env.get("PYTHONPATH")) if p)
    return env


def _reason(stderr: IO[bytes], status: int) -> tuple[str, list[str]]:
    """A finished run's error (without its "error: ") and its other lines."""
    stderr.seek(0)
    lines = stderr.read().decode("utf-8", "backslashreplace").splitlines()
    errors = [line[len("error: "):] for line in lines if line.startswith("error: ")]
    others = [line for line in lines if line.strip() and not line.startswith("error: ")]
    if errors:
        return errors[-1], others
    if status < 0:
        return f"stopped by signal {-status}", others
    return f"ended with status {status}", others


class _Lines:
    """Lines on standard error while the batch's bar is shown, above the bar; each line once.

    Every run reads the same regions file, so its warnings would otherwise come once per input.
    """

    def __init__(self, bar: Any) -> None:
        self.bar = bar
        self.shown: set[str] = set()

    def __call__(self, emit: Callable[[str], None], message: str) -> None:
        if message in self.shown:
            return
        self.shown.add(message)
        self.bar.clear()
        emit(message)
        self.bar.refresh()


def run_batch(args: argparse.Namespace, pairs: list[tuple[str, str]], jobs: int) -> str | None:
    """Draw each (input, output) pair; return the summary line for standard output (None: nothing to say)."""
    outcome = _Outcome()
    pending = []
    for source, out in pairs:
        if args.skip_existing and os.path.isfile(out):
            outcome.skipped.append(source)
        else:
            pending.append((source, out))
    pending.reverse()  # taken from the end, in the order given
    running: list[_Run] = []
    env = _environment()
    bar = tqdm(total=len(pairs), initial=len(outcome.skipped), desc="files", unit="file",
               file=_SafeStream(sys.stderr), disable=True if args.quiet else None, dynamic_ncols=True, leave=True)
    show = _Lines(bar)
    state.interrupted_note = "the files finished are kept; none is left half-written"
    try:
        while pending or running:
            while pending and len(running) < jobs:
                source, out = pending.pop()
                stderr = tempfile.TemporaryFile()
                try:
                    process = subprocess.Popen(_command(args, source, out), stdin=subprocess.DEVNULL,
                                               stdout=subprocess.DEVNULL, stderr=stderr, env=env,
                                               start_new_session=True)
                except OSError as exc:
                    stderr.close()
                    raise CliError(f"cannot start a run for {source}: {exc.strerror or exc}") from None
                running.append(_Run(source, out, process, stderr))
            time.sleep(_POLL)
            for run in [run for run in running if run.process.poll() is not None]:
                running.remove(run)
                _finish(run, outcome, show)
                bar.update(1)
    except BaseException:
        _stop(running)
        raise
    finally:
        bar.close()
    return _summary(outcome, len(pairs), os.path.dirname(pairs[0][1]) or ".")


def _finish(run: _Run, outcome: _Outcome, show: _Lines) -> None:
    status = run.process.returncode
    reason, others = _reason(run.stderr, status)
    run.stderr.close()
    for line in others:  # the run's warnings, which name its files
        show(warn, line[len("warning: "):] if line.startswith("warning: ") else line)
    if status == 0:
        outcome.written.append(run.source)
    else:
        outcome.failed.append((run.source, reason))
        show(error, reason if run.source in reason else f"{run.source}: {reason}")


def _stop(running: list[_Run]) -> None:
    """Pass the stop on to each running file, once, and wait until each has removed its unfinished output."""
    for run in running:
        try:
            os.kill(run.process.pid, signal.SIGTERM)
        except OSError:
            pass
    for run in running:
        run.process.wait()
        run.stderr.close()


def _without_name(reason: str, source: str) -> str:
    return reason[len(source) + 2:] if reason.startswith(f"{source}: ") else reason


def _summary(outcome: _Outcome, total: int, folder: str) -> str | None:
    skipped = f", {len(outcome.skipped)} skipped (already there)" if outcome.skipped else ""
    if not outcome.failed:
        return f"wrote {len(outcome.written)} of {total} files to {os.path.abspath(folder)}{skipped}"
    failures = "; ".join(f"{source} ({one_line(_without_name(reason, source))})" for source, reason in outcome.failed)
    raise CliError(f"{len(outcome.failed)} of {total} files failed: {failures}; "
                   f"wrote {len(outcome.written)} to {os.path.abspath(folder)}{skipped}", EXIT_RUNTIME)
