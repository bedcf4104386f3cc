"""Command line: draw region-of-interest zones and lines on an image or a video.

Run as ``qelbo-viz-roi`` or ``python -m qelbo_sdk.visualize.viz_roi_cli``;
the parts are in :mod:`qelbo_sdk.visualize.cli`, whose docstring says what
each module is. ``docs/cli.md`` describes the command in full.

    qelbo-viz-roi [INPUT] [-r FILE] [-o PATH] [options]
    qelbo-viz-roi INPUT... [-r FILE] -o FOLDER [--jobs N] [--skip-existing] [options]

* With no input it draws the built-in sample regions on a generated
  1280 x 720 road scene and writes ``viz_roi_sample.png``.
* ``INPUT`` is an image or a video, told apart by its content
  (``--image`` / ``--video`` say which instead); ``-`` reads an image from
  standard input, and ``-o -`` writes one to standard output as a PNG.
* Videos go through PyAV where it is installed (H.264 for ``.mp4``,
  ``.m4v``, ``.mov`` and ``.mkv``, VP9 for ``.webm``, MJPEG for ``.avi``;
  ``--crf``, ``--preset``; the audio copied or re-encoded), with decoding,
  drawing and encoding in three threads; else through OpenCV, with one
  warning line.
* Several inputs, or a folder of them, are drawn into the folder ``-o``
  names, ``--jobs`` at a time, each by a process of its own; the last line
  says which failed and why (:mod:`.cli.batch`). The same drawing is
  :func:`qelbo_sdk.visualize.draw_video` for programs.
* Regions come from ``--rois FILE``, a JSON file of ``"polygons"`` and
  ``"lines"`` (its JSON Schema is ``qelbo_sdk/visualize/cli/regions.schema.json``); without it
  the sample regions are used.

The output is written to a temporary file next to the final name, checked
and renamed over the final name only when complete and correct, so a failed
or interrupted run never leaves a partial file behind.

Exit status: 0 on success, 1 when an input cannot be read or decoded, the
regions file is invalid, a video is short, the output cannot be written or
fails its check, or writing to standard output or error fails; 2 for a bad
command line; 129 on SIGHUP, 130 when interrupted, 143 on SIGTERM. Every
failure prints a single line starting with ``error:`` on standard error.
"""

from __future__ import annotations

import sys

from .cli.colors import parse_color
from .cli.main import main
from .cli.regions import SAMPLE_REGIONS, parse_regions
from .cli.scene import sample_frame

__all__ = ["main", "parse_color", "parse_regions", "sample_frame", "SAMPLE_REGIONS"]

if __name__ == "__main__":
    sys.exit(main())
