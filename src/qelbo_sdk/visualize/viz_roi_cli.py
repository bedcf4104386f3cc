"""Command line: draw region-of-interest zones and lines on an image or a video.

Run as ``qelbo-viz-roi`` or ``python -m qelbo_sdk.visualize.viz_roi_cli``; the
parts are in :mod:`qelbo_sdk.visualize.cli`.

* With no input option it draws the built-in sample regions on a generated
  1280 x 720 road scene and writes ``viz_roi_sample.png`` in the current
  directory (or ``--out``).
* ``--image PATH`` draws on one image (anything ``cv2.imread`` decodes).
* ``--video PATH`` draws on every frame of a video (anything
  ``cv2.VideoCapture`` decodes). The output keeps the frame rate and, where
  the output's container holds it and OpenCV can write it, the codec of the
  input; otherwise it uses the container's usual codec (``mp4v`` for
  ``.mp4``, ``.m4v``, ``.mov`` and ``.mkv``, ``MJPG`` for ``.avi``, ``VP80``
  for ``.webm``) and says so. A progress bar (tqdm) is shown on standard
  error when that is a terminal, unless ``--quiet`` is given.

Regions come from ``--rois FILE``, a JSON file of this form (every key is
optional)::

    {
      "units": "fraction",
      "polygons": [
        {"name": "zone A", "points": [[0.10, 0.60], [0.45, 0.60], [0.40, 0.95]],
         "color": "#ff000060", "outline": "red"}
      ],
      "lines": [
        {"label": "entry", "points": [[0.20, 0.55], [0.80, 0.55]], "color": "yellow"}
      ]
    }

A polygon needs at least 3 points and a line exactly 2; every point is a
pair of finite numbers. ``units`` says what the coordinates are:
``"fraction"`` (of the frame's width for x and height for y, so 1.0 is the
right or bottom edge) or ``"pixel"``; it may be given for the whole file and
for one region. Without it, each region is judged by itself: when all of its
values are below 1.0 they are fractions, otherwise pixels; a region that
mixes values at or above 1.0 with fractions gets a warning, since it is
probably a fraction region touching the frame's edge. ``name`` and ``label``
are optional strings; a line without a label is called ``line_<n>``
(1-based). ``color`` (a zone's fill, a line's colour) and ``outline`` (a
zone's edge) are colours as below; without them the command-line colours
apply, and a zone's outline is its fill colour made opaque. Without
``--rois`` the built-in sample regions are used (``--sample-rois`` prints
them in this format).

Colours are ``#rrggbb``, ``#rrggbbaa``, a name such as ``red``, or
``r,g,b`` / ``r,g,b,a`` with integers 0..255 (in the regions file also a
list ``[r, g, b]`` or ``[r, g, b, a]``); the alpha makes fills translucent.

The output is written to a temporary file next to the final name, checked
(a video is reopened and every frame decoded, an image is read back), and
renamed over the final name only when complete and correct, so a failed or
interrupted run never leaves a partial file behind. An output that is one
of the inputs is refused. The temporaries carry the host name and process
id, so a later run removes those of runs that were killed.

A video whose frames run out before the count that it declares (truncated
or damaged) is an error unless ``--allow-short`` is given, which keeps the
frames read and warns.

Exit status: 0 on success, 1 when an input cannot be read or decoded, the
regions file is invalid, a video is short, or the output cannot be written
or fails its check, 2 for a bad command line (unknown option, bad value,
conflicting options, an output type that does not fit, an output that is
an input), 129 on SIGHUP, 130 when interrupted, 143 on SIGTERM. Every
failure prints a single line starting with ``error:`` on standard error.
"""

from __future__ import annotations

import sys

from .cli.colors import parse_color
from .cli.main import main
from .cli.regions import SAMPLE_REGIONS, parse_regions, sample_frame

__all__ = ["main", "parse_color", "parse_regions", "sample_frame", "SAMPLE_REGIONS"]

if __name__ == "__main__":
    sys.exit(main())
