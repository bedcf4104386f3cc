"""The generated road scene that the sample regions are drawn on, without an input."""

from __future__ import annotations

import cv2
import numpy as np
import numpy.typing as npt

Frame = npt.NDArray[np.uint8]

SAMPLE_SIZE = (1280, 720)  # width, height


def sample_frame(width: int = SAMPLE_SIZE[0], height: int = SAMPLE_SIZE[1]) -> Frame:
    """A generated BGR road scene: sky, hills, grass, a road with markings."""
    frame = np.empty((height, width, 3), np.uint8)
    horizon = int(height * 0.42)
    # Sky: light at the horizon, deeper blue at the top (BGR).
    t = np.linspace(0.0, 1.0, horizon)[:, None]
    sky = (1 - t) * np.array([200, 140, 90]) + t * np.array([250, 225, 205])
    frame[:horizon] = sky[:, None, :].astype(np.uint8)
    # Ground: grass, darker towards the viewer.
    t = np.linspace(0.0, 1.0, height - horizon)[:, None]
    grass = (1 - t) * np.array([130, 180, 195]) + t * np.array([70, 125, 150])
    frame[horizon:] = grass[:, None, :].astype(np.uint8)
    # Sun and distant hills.
    cv2.circle(frame, (int(width * 0.82), int(height * 0.14)), int(height * 0.06), (170, 235, 255), -1, cv2.LINE_AA)
    xs = np.arange(width)
    ridge = horizon - (height * 0.05 * (1.2 + np.sin(xs / width * 7.0) + 0.5 * np.sin(xs / width * 17.0))).astype(int)
    hills = np.stack([xs, ridge], axis=1)
    hills = np.vstack([hills, [[width - 1, horizon], [0, horizon]]]).astype(np.int32)
    cv2.fillPoly(frame, [hills], (120, 150, 150), cv2.LINE_AA)
    # Road: a trapezoid towards a vanishing point, asphalt lighter far away.
    vx = width // 2
    road = np.array([[vx - 40, horizon], [vx + 40, horizon], [int(width * 0.93), height], [int(width * 0.07), height]])
    mask = np.zeros((height, width), np.uint8)
    cv2.fillPoly(mask, [road.astype(np.int32)], (255,), cv2.LINE_AA)
    rows = np.linspace(105, 70, height)[:, None, None]
    asphalt = np.broadcast_to(rows, (height, width, 1)).repeat(3, axis=2)
    alpha = (mask.astype(np.float32) / 255.0)[:, :, None]
    frame[:] = (frame * (1 - alpha) + asphalt * alpha).astype(np.uint8)
    # Edge lines and a dashed centre line, in perspective.
    for end_x in (width * 0.10, width * 0.90):
        start = (vx + (-34 if end_x < vx else 34), horizon)
        cv2.line(frame, start, (int(end_x), height), (225, 225, 225), 3, cv2.LINE_AA)
    depth = np.linspace(0.0, 1.0, 16) ** 2
    for a, b in zip(depth[0::2], depth[1::2]):
        y_a = int(horizon + a * (height - horizon))
        y_b = int(horizon + b * (height - horizon))
        thickness = max(1, int(1 + 7 * b))
        cv2.line(frame, (vx, y_a), (vx, y_b), (60, 215, 240), thickness, cv2.LINE_AA)
    # Two boxes standing in for cars.
    for (x, y, w, h), color in (((0.38, 0.70, 0.07, 0.09), (60, 60, 170)), ((0.56, 0.58, 0.04, 0.05), (150, 90, 40))):
        p1 = (int(width * x), int(height * y))
        p2 = (int(width * (x + w)), int(height * (y + h)))
        cv2.rectangle(frame, p1, p2, color, -1, cv2.LINE_AA)
        cv2.rectangle(frame, p1, p2, (30, 30, 30), 2, cv2.LINE_AA)
    return frame
