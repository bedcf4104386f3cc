"""Draws the same labelled zones on a bright frame twice, with the labels
as they used to be (Pillow's bundled face, white with a 1-pixel shadow,
clipped at the frame edge) and as they are now (a face with wide
coverage, dark outline, moved inside the frame), and saves the pair, one
above the other, as docs/labels.png.

    python docs/labels.py

The "after" half needs DejaVu Sans, Noto Sans or Liberation Sans on the
machine (Debian: fonts-dejavu-core); without one, both halves show boxes.
"""

import pathlib

import cv2
import numpy as np
from PIL import ImageFont

from qelbo_sdk.visualize import utils
from qelbo_sdk.visualize.viz_roi import VizPolygonDraw

WIDTH, HEIGHT = 960, 540
LABEL_SIZE = 26
ZONES = [
    ([[0.04, 0.10], [0.36, 0.08], [0.33, 0.42], [0.06, 0.40]], "Café Terrasse"),
    ([[0.45, 0.12], [0.80, 0.16], [0.76, 0.46], [0.48, 0.42]], "Zone Süd"),
    ([[0.08, 0.56], [0.42, 0.60], [0.38, 0.94], [0.05, 0.90]], "Зона въезда"),
    ([[0.52, 0.58], [0.86, 0.56], [0.90, 0.94], [0.50, 0.90]], "Łódź – Ñandú"),
]
LINES = [((0.80, 0.05), (0.999, 0.05))]  # labelled at its midpoint, near the right edge
LINE_LABELS = ["Ausfahrt Nord / Выезд"]


def bright_frame(seed=3):
    """A sunlit scene: pale sky, white walls, light paving (BGR)."""
    rng = np.random.default_rng(seed)
    frame = np.empty((HEIGHT, WIDTH, 3), np.float64)
    frame[:] = np.linspace(255, 225, HEIGHT)[:, None, None]
    for x in range(0, WIDTH, 120):  # white and cream facades
        shade = rng.uniform(225, 252)
        frame[int(HEIGHT * 0.2):, x + 10 : x + 100] = (shade - 12, shade, shade + 3)
    frame[int(HEIGHT * 0.7):] = (205, 215, 222)  # light paving
    return frame.clip(0, 255).astype(np.uint8)


def old_put_text(draw, font, pos, large_padding=False, text="", text_color=None, show_shadow=False,
                 show_bg=False, bg_thickness=-1):
    """The earlier label: white text and a black copy 1 pixel down and right."""
    if not text:
        return
    x, y = float(pos[0]), float(pos[1])
    if show_shadow:
        draw.text((x + 1, y + 1), text, fill=(0, 0, 0, 255), font=font, anchor="mm")
    draw.text((x, y), text, fill=(255, 255, 255, 255), font=font, anchor="mm")


def draw_scene(frame, viz):
    rois = [{"polygon": np.array(points), "roi_name": name} for points, name in ZONES]
    out = viz.draw_polygon_rois(frame, rois)
    return viz.draw_line_rois(out, LINES, LINE_LABELS, line_color=(255, 120, 0, 255), line_thickness=4)


def caption(img, text):
    band = np.full((36, img.shape[1], 3), 40, np.uint8)
    cv2.putText(band, text, (12, 25), cv2.FONT_HERSHEY_SIMPLEX, 0.7, (255, 255, 255), 1, cv2.LINE_AA)
    return np.vstack([band, img])


def main():
    frame = bright_frame()
    viz = VizPolygonDraw(roi_color=(0, 200, 0, 70), show_label=True, label_size=LABEL_SIZE)

    new_put_text = utils.put_text
    utils.put_text = old_put_text
    saved_font = viz.default_font
    viz.default_font = ImageFont.load_default(size=LABEL_SIZE)
    try:
        before = draw_scene(frame, viz)
    finally:
        utils.put_text = new_put_text
        viz.default_font = saved_font
    after = draw_scene(frame, viz)

    face = saved_font.getname()[0]
    picture = np.vstack([
        caption(before, "before: bundled face, 1-pixel shadow, clipped at the edge"),
        caption(after, f"after: {face}, dark outline, moved inside the frame"),
    ])
    path = pathlib.Path(__file__).with_name("labels.png")
    cv2.imwrite(str(path), picture)
    print(f"wrote {path}")


if __name__ == "__main__":
    main()
