"""Draws two translucent labelled zones and two labelled lines on a
1920 x 1080 street-like frame and saves the result as docs/example.png,
and the frame itself as docs/street.jpg.

    python docs/example.py
"""

import pathlib

import cv2
import numpy as np

from qelbo_sdk.visualize.viz_roi import VizPolygonDraw


def street_frame(width=1920, height=1080, seed=5):
    """A synthetic camera frame: sky, buildings, a road with lane marks."""
    rng = np.random.default_rng(seed)
    frame = np.zeros((height, width, 3), np.uint8)
    horizon = int(height * 0.42)
    sky = np.linspace(235, 150, horizon)[:, None]
    frame[:horizon] = np.dstack([sky + 15, sky, sky - 40]).clip(0, 255).astype(np.uint8)
    for x in range(0, width, 140):  # buildings along the horizon
        h = int(rng.integers(80, 300))
        shade = int(rng.integers(70, 140))
        cv2.rectangle(frame, (x, horizon - h), (x + 120, horizon), (shade, shade, shade + 10), -1)
    frame[horizon:] = (88, 92, 95)
    road = np.array([[width * 0.30, horizon], [width * 0.70, horizon],
                     [width * 1.05, height], [-width * 0.05, height]], np.int32)
    cv2.fillPoly(frame, [road], (60, 62, 64))
    for t in np.linspace(0.05, 0.95, 9):  # dashed centre line
        y0, y1 = horizon + t * (height - horizon), horizon + (t + 0.05) * (height - horizon)
        cv2.line(frame, (width // 2, int(y0)), (width // 2, int(y1)), (220, 220, 220), 2 + int(12 * t))
    noise = rng.normal(0, 6, frame.shape)
    return (frame + noise).clip(0, 255).astype(np.uint8)


def main():
    frame = street_frame()
    viz = VizPolygonDraw(roi_color=(0, 200, 0, 90), show_label=True, label_size=34)
    lane = [{"polygon": np.array([[0.36, 0.50], [0.64, 0.50], [0.80, 0.95], [0.20, 0.95]]),
             "roi_name": "Fahrspur Süd"}]           # normalised coordinates
    kerb = [{"polygon": np.array([[40, 620], [420, 560], [380, 1040], [20, 1060]]),
             "roi_name": "Тротуар"}]                # pixel coordinates
    out = viz.draw_polygon_rois(frame, lane)
    out = viz.draw_polygon_rois(out, kerb, fill_color=(255, 150, 0, 110),
                                outline_color=(255, 150, 0, 255))
    lines = [((0.30, 0.62), (0.70, 0.62)), ((1200, 300), (1850, 420))]
    out = viz.draw_line_rois(out, lines, ["Stopplinie / стоп-линия"], line_color=(255, 60, 30, 255),
                             line_thickness=6)
    path = pathlib.Path(__file__).with_name("example.png")
    cv2.imwrite(str(path), out)
    print(f"wrote {path}")
    # The frame with nothing drawn on it: a sample input for the command line and its zone editor.
    plain = pathlib.Path(__file__).with_name("street.jpg")
    cv2.imwrite(str(plain), frame, [cv2.IMWRITE_JPEG_QUALITY, 90])
    print(f"wrote {plain}")


if __name__ == "__main__":
    main()
