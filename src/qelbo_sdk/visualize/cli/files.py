"""Files: checks of inputs and outputs, output written through a checked temporary, images.

An output is written to a hidden temporary beside its final name
(``.NAME.tmp-vizroi-HOST-PID-XXXXXXXX.EXT``), checked, flushed to disk and
only then renamed over the final name; temporaries that killed runs left are
removed by the next run for the same output.
"""

from __future__ import annotations

import contextlib
import errno
import os
import re
import socket
import stat
import sys
import tempfile
from collections.abc import Iterator
from typing import Any

import cv2
import numpy as np
import numpy.typing as npt
from tqdm import tqdm  # type: ignore[import-untyped, unused-ignore]

from .messages import CliError, InputError, OutputError, note, stdout_failure

Frame = npt.NDArray[np.uint8]

# Standing for standard input or output, for images.
STDIO = "-"
# Below this much free space a failed write is put down to a full disk.
_NEARLY_FULL = 1 << 20
# Image types whose read-back must give back exactly the pixels written.
_LOSSLESS_IMAGES = frozenset({".png", ".bmp", ".dib", ".tif", ".tiff", ".ppm"})
# The type of an image written to standard output.
STDOUT_IMAGE_TYPE = ".png"

def check_readable(path: str, error: type[CliError] = InputError) -> None:
    if not os.path.exists(path):
        raise error(f"{path}: no such file")
    if os.path.isdir(path):
        raise error(f"{path}: is a directory")
    if not os.access(path, os.R_OK):
        raise error(f"{path}: permission denied")


def check_writable_target(path: str) -> None:
    directory = os.path.dirname(os.path.abspath(path))
    if not os.path.isdir(directory):
        shown = os.path.dirname(path) or "."
        if os.path.exists(directory):
            raise OutputError(f"cannot write {path}: {shown} is not a directory")
        raise OutputError(f"cannot write {path}: directory {shown} does not exist")
    if os.path.isdir(path):
        raise OutputError(f"cannot write {path}: is a directory")


def _current_umask() -> int:
    """The process's umask, read without changing it (``os.umask`` sets one to read one, for every thread)."""
    try:
        with open("/proc/self/status", encoding="ascii") as status:
            for line in status:
                if line.startswith("Umask:"):
                    return int(line.split()[1], 8)
    except (OSError, ValueError, IndexError):
        pass
    return 0o022  # the usual one, where the system does not tell


def output_mode(path: str) -> int:
    """The permissions of the file that replaces ``path``: the existing file's, else a new file's."""
    try:
        return stat.S_IMODE(os.stat(path).st_mode)
    except OSError:
        return 0o666 & ~_current_umask()


def free_bytes(directory: str) -> int | None:
    """Space that this process may still write in ``directory``, or None when unknown."""
    try:
        info = os.statvfs(directory)
    except (OSError, AttributeError):
        return None
    blocks = info.f_bfree if hasattr(os, "geteuid") and os.geteuid() == 0 else info.f_bavail
    return blocks * info.f_frsize


def write_failure(path: str, directory: str, what: str) -> OutputError:
    """The error for a write that failed; a nearly full disk is named as the likely cause."""
    free = free_bytes(directory)
    if free is not None and free < _NEARLY_FULL:
        return OutputError(f"cannot write {path}: no space left on device ({what})")
    return OutputError(f"cannot write {path}: {what}")


def host_tag() -> str:
    return re.sub(r"[^A-Za-z0-9]", "", socket.gethostname())[:40] or "host"


def _temporary_prefix(stem: str) -> str:
    # ".NAME.tmp-vizroi-HOST-PID-", then mkstemp's 8 random characters and the extension.
    return f".{stem}.tmp-vizroi-{host_tag()}-{os.getpid()}-"


def _process_alive(pid: int) -> bool:
    if os.name != "posix":  # os.kill would end the process there
        return True
    try:
        os.kill(pid, 0)
    except ProcessLookupError:
        return False
    except (PermissionError, OverflowError, OSError):
        return True  # someone else's process, or cannot tell: keep its file
    return True


def remove_stale_temporaries(directory: str, stem: str, ext: str) -> list[str]:
    """Remove the temporaries of ``stem + ext`` that killed runs on this host left in ``directory``.

    Only regular files of this user, named by this program for this host,
    whose process no longer exists, are removed. Returns their names.
    """
    pattern = re.compile(rf"\.{re.escape(stem)}\.tmp-vizroi-{re.escape(host_tag())}-(\d+)-[a-z0-9_]{{8}}"
                         rf"{re.escape(ext)}")
    removed: list[str] = []
    try:
        names = os.listdir(directory)
    except OSError:
        return removed
    for name in sorted(names):
        match = pattern.fullmatch(name)
        if not match:
            continue
        pid = int(match.group(1))
        if pid == os.getpid() or _process_alive(pid):
            continue
        path = os.path.join(directory, name)
        try:
            info = os.lstat(path)
            if not stat.S_ISREG(info.st_mode) or (hasattr(os, "geteuid") and info.st_uid != os.geteuid()):
                continue
            os.remove(path)
        except OSError:
            continue
        removed.append(name)
    return removed


def _fsync(path: str) -> None:
    fd = os.open(path, os.O_RDONLY)
    try:
        os.fsync(fd)
    finally:
        os.close(fd)


@contextlib.contextmanager
def atomic_output(path: str) -> Iterator[str]:
    """Yield a temporary path beside ``path`` with the same extension.

    When the block completes, the temporary file is flushed to disk and
    renamed to ``path``; when it raises (also ``KeyboardInterrupt`` or
    ``SystemExit``), the temporary file is removed and ``path`` is left as
    it was. Temporaries that killed runs left for the same ``path`` are
    removed first.
    """
    check_writable_target(path)
    directory = os.path.dirname(os.path.abspath(path))
    stem, ext = os.path.splitext(os.path.basename(path))
    for name in remove_stale_temporaries(directory, stem, ext):
        note(f"removed {os.path.join(os.path.dirname(path), name)}, left by an earlier run that was killed")
    try:
        fd, temporary = tempfile.mkstemp(prefix=_temporary_prefix(stem), suffix=ext, dir=directory)
    except PermissionError:
        raise OutputError(f"cannot write {path}: permission denied") from None
    except OSError as exc:
        raise OutputError(f"cannot write {path}: {exc.strerror or exc}") from None
    os.close(fd)
    try:
        yield temporary
        _fsync(temporary)
        # mkstemp creates the file readable by its owner only; the result keeps
        # the permissions of the file it replaces, or those of a new file.
        os.chmod(temporary, output_mode(path))
        os.replace(temporary, path)
    except OSError as exc:
        error = write_failure(path, directory, exc.strerror or str(exc))
        remove_quietly(temporary)
        raise error from None
    except BaseException:
        remove_quietly(temporary)
        raise


def remove_quietly(path: str) -> None:
    with contextlib.suppress(OSError):
        os.remove(path)


def same_file(a: str, b: str) -> bool:
    try:
        return os.path.samefile(a, b)
    except OSError:
        return False


def write_target(out: str) -> str:
    """The path to replace for ``--out``: a symbolic link is written through, not replaced."""
    return os.path.realpath(out) if os.path.islink(out) else out


@contextlib.contextmanager
def native_stderr_silenced() -> Iterator[None]:
    """Send what OpenCV and FFmpeg print on file descriptor 2 to /dev/null.

    When Python's ``sys.stderr`` writes to that descriptor, it is pointed at
    a duplicate of the original meanwhile, so this program's own messages
    still get through.
    """
    original = sys.stderr
    try:
        original.flush()
        uses_fd2 = original.fileno() == 2
    except (AttributeError, OSError, ValueError):
        uses_fd2 = False
    try:
        saved = os.dup(2)
    except OSError:
        yield
        return
    try:
        devnull = os.open(os.devnull, os.O_WRONLY)
        try:
            os.dup2(devnull, 2)
        finally:
            os.close(devnull)
        if uses_fd2:
            sys.stderr = os.fdopen(os.dup(saved), "w", encoding=getattr(original, "encoding", None) or "utf-8",
                                   errors="backslashreplace", buffering=1)
        try:
            yield
        finally:
            if uses_fd2:
                with contextlib.suppress(Exception):
                    sys.stderr.flush()
                    sys.stderr.close()
                sys.stderr = original
    finally:
        os.dup2(saved, 2)
        os.close(saved)


def read_image(path: str) -> Frame:
    check_readable(path)
    try:
        image = cv2.imread(path, cv2.IMREAD_COLOR)
    except cv2.error:
        image = None
    if image is None or image.size == 0:
        raise InputError(f"{path}: cannot decode image (not an image format OpenCV reads, or damaged)")
    return np.ascontiguousarray(image, dtype=np.uint8)


def write_image(path: str, image: Frame, target: str | None = None) -> None:
    """Write ``image`` to ``path`` (through ``target``), read it back, and only then put it in place."""
    target = target or path
    directory = os.path.dirname(os.path.abspath(target))
    with atomic_output(target) as temporary:
        try:
            ok = cv2.imwrite(temporary, image)
        except cv2.error:
            ok = False
        if not ok:
            raise write_failure(path, directory, "OpenCV could not encode or write the image")
        try:
            back = cv2.imread(temporary, cv2.IMREAD_COLOR)
        except cv2.error:
            back = None
        if back is None or back.shape != image.shape:
            raise write_failure(path, directory, "the written image cannot be read back")
        lossless = os.path.splitext(target)[1].lower() in _LOSSLESS_IMAGES
        if lossless and not np.array_equal(back, image):
            raise write_failure(path, directory, "the written image reads back with other pixels")


class _SafeStream:
    """A text stream for the progress bar that stops writing, instead of failing, once writing fails.

    A terminal that went away (a closed ssh session) must not turn into an
    error of the run, nor be taken for a failure to write the output.
    """

    def __init__(self, stream: Any) -> None:
        self.stream = stream
        self.broken = False

    def write(self, text: str) -> int:
        if not self.broken:
            try:
                self.stream.write(text)
            except (OSError, ValueError):
                self.broken = True
        return len(text)

    def flush(self) -> None:
        if not self.broken:
            try:
                self.stream.flush()
            except (OSError, ValueError):
                self.broken = True

    def isatty(self) -> bool:
        try:
            return bool(self.stream.isatty())
        except (AttributeError, OSError, ValueError):
            return False

    def fileno(self) -> int:
        return int(self.stream.fileno())


def progress(total: int | None, quiet: bool, desc: str) -> Any:
    """A tqdm bar on standard error; none when ``quiet`` or when standard error is not a terminal."""
    return tqdm(total=total, desc=desc, unit="frame", file=_SafeStream(sys.stderr),
                disable=True if quiet else None, dynamic_ncols=True, leave=True)


def close_quietly(bar: Any) -> None:
    # A closed terminal (SIGHUP) makes writing fail; the clean-up must go on.
    with contextlib.suppress(Exception):
        bar.close()


def size_text(size: int) -> str:
    if size < 1000:
        return f"{size} bytes"
    value = float(size)
    for unit in ("KB", "MB", "GB", "TB"):
        value /= 1000
        if value < 1000 or unit == "TB":
            break
    return f"{value:.1f} {unit}"


def is_image_file(path: str) -> bool:
    """Whether an image decoder of OpenCV recognises the file by its first bytes (its name does not count)."""
    try:
        return bool(cv2.haveImageReader(path))
    except cv2.error:
        return False


def read_stdin() -> bytes:
    try:
        return bytes(sys.stdin.buffer.read())
    except (OSError, ValueError, AttributeError) as exc:
        raise InputError(f"cannot read standard input: {getattr(exc, 'strerror', None) or exc}") from None


def decode_image(data: bytes) -> Frame | None:
    """The BGR image that ``data`` encodes, or None when no image decoder takes it."""
    if not data:
        return None
    try:
        image = cv2.imdecode(np.frombuffer(data, np.uint8), cv2.IMREAD_COLOR)
    except cv2.error:
        image = None
    if image is None or image.size == 0:
        return None
    return np.ascontiguousarray(image, dtype=np.uint8)


def write_image_stdout(image: Frame) -> None:
    """Write ``image`` to standard output as a PNG, checked by decoding it first."""
    try:
        ok, encoded = cv2.imencode(STDOUT_IMAGE_TYPE, image)
    except cv2.error:
        ok = False
    if not ok:
        raise OutputError("cannot write to standard output: OpenCV could not encode the image")
    data = encoded.tobytes()
    back = decode_image(data)
    if back is None or not np.array_equal(back, image):
        raise OutputError("cannot write to standard output: the encoded image decodes to other pixels")
    try:
        sys.stdout.flush()
        _write_all(sys.stdout.buffer, data)
        sys.stdout.buffer.flush()
    except (OSError, ValueError, AttributeError) as exc:
        raise stdout_failure(exc) from None


def _write_all(stream: Any, data: bytes) -> None:
    """Write every byte of ``data``: an unbuffered stream (``python -u``) writes what one ``write(2)`` takes."""
    view = memoryview(data)
    while view:
        written = stream.write(view)
        if written is None:  # a non-blocking descriptor that is full
            raise OSError(errno.EAGAIN, "standard output would block")
        if written <= 0:
            raise OSError(errno.EIO, f"standard output took {len(data) - len(view)} of {len(data)} bytes")
        view = view[written:]


def stdout_is_terminal() -> bool:
    try:
        return bool(sys.stdout.isatty())
    except (AttributeError, OSError, ValueError):
        return False
