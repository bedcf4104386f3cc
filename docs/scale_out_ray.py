"""Draw one regions file on many videos with Ray: one task per video (see docs/scale-out.md).

    python docs/scale_out_ray.py zones.json out/ cam1.mp4 cam2.mp4 ...
"""

import json
import os
import sys

import ray

from qelbo_sdk.visualize import Appearance, DrawError, draw_video


@ray.remote(num_cpus=1)
def draw_one(src, dst, regions, appearance):
    """One video, on a worker: (src, what was written, None) or (src, None, why it failed)."""
    try:
        return src, draw_video(src, dst, regions, appearance=appearance), None
    except DrawError as exc:  # the input, the regions, the output or a setting: said in one line
        return src, None, f"{type(exc).__name__}: {exc}"


def draw_all(paths, out_dir, regions, appearance=None):
    """Draw ``regions`` (a regions file's content) on each video; return {src: result} and {src: reason}."""
    appearance = appearance or Appearance()
    appearance.face()  # the labels' face, looked up here; the workers draw in the same one
    tasks = []
    for src in paths:
        stem, ext = os.path.splitext(os.path.basename(src))
        tasks.append(draw_one.remote(src, os.path.join(out_dir, f"{stem}_roi{ext}"), regions, appearance))
    written, failed = {}, {}
    for src, result, reason in ray.get(tasks):
        if reason is None:
            written[src] = result
        else:
            failed[src] = reason
    return written, failed


def main(argv):
    regions_file, out_dir, *paths = argv
    with open(regions_file, encoding="utf-8") as stream:
        regions = json.load(stream)  # sent to the workers as data: they need no copy of the file
    ray.init()  # or ray.init(address="auto") on a cluster
    written, failed = draw_all(paths, out_dir, regions)
    for src, result in written.items():
        print(f"{src}: {result.frames} frames, {result.size[0]}x{result.size[1]}, {result.codec} -> {result.path}")
    for src, reason in failed.items():
        print(f"{src}: failed: {reason}", file=sys.stderr)
    return 1 if failed else 0


if __name__ == "__main__":
    sys.exit(main(sys.argv[1:]))
