"""The zone editor's page in a real browser: ``qelbo-viz-roi edit`` driven through headless Chromium.

Each test starts the command with ``--no-browser`` on a frame (docs/street.jpg, or the generated
road scene), reads the page's address from its standard output and works the page with the mouse
and the keyboard as a user would, then checks the regions file it saved, the preview it shows
(against the command line's own drawing of that file) and that Done stops the command cleanly.

Each test works one thing, on a page of its own, so that one failure hides nothing else.
``EDITOR_SCREENSHOT=docs/editor.png`` writes the screenshot of the preview's test there as well.
"""

import base64
import json
import os
import pathlib
import queue
import re
import shutil
import subprocess
import sys
import threading
import time

import cv2
import numpy as np
import pytest

from cli_helpers import MODULE, _cli_env, listing, run_cli
from qelbo_sdk.visualize.cli import edit_server

# .ci/run installs the browser and sets this: there, a missing browser fails the run instead of skipping.
REQUIRED = os.environ.get("EDITOR_BROWSER_REQUIRED") == "1"


def _unavailable(reason):
    if REQUIRED:
        pytest.fail(f"{reason}, and EDITOR_BROWSER_REQUIRED=1 asks for the browser test", pytrace=False)
    pytest.skip(reason, allow_module_level=True)


try:
    from selenium import webdriver
except ImportError:
    _unavailable("selenium is not installed (pip install selenium)")
from selenium.common.exceptions import NoAlertPresentException, WebDriverException
from selenium.webdriver.chrome.service import Service
from selenium.webdriver.common.action_chains import ActionChains
from selenium.webdriver.common.actions.wheel_input import ScrollOrigin
from selenium.webdriver.common.by import By
from selenium.webdriver.common.keys import Keys
from selenium.webdriver.support.ui import WebDriverWait

CHROMIUM = os.environ.get("EDITOR_CHROMIUM", "/usr/bin/chromium")
CHROMEDRIVER = os.environ.get("EDITOR_CHROMEDRIVER", "/usr/bin/chromedriver")
URL = re.compile(r"http://127\.0\.0\.1:\d+/[A-Za-z0-9_-]+/")
WAIT = 30  # seconds any one wait on the page or the command may take before the test fails
ROAD = (1280, 720)  # the generated road scene
REPOSITORY = pathlib.Path(__file__).resolve().parents[1]
STREET = "docs/street.jpg"  # in the repository; 1920 x 1080

for _binary in (CHROMIUM, CHROMEDRIVER):
    if not (os.path.isfile(_binary) and os.access(_binary, os.X_OK)):
        _unavailable(f"{_binary} is not installed (the browser test needs Chromium and its chromedriver)")


@pytest.fixture(scope="module")
def browser():
    options = webdriver.ChromeOptions()
    options.binary_location = CHROMIUM
    options.set_capability("goog:loggingPrefs", {"browser": "ALL"})  # the console, for errors and refused loads
    for argument in ("--headless=new", "--no-sandbox", "--disable-dev-shm-usage", "--window-size=1400,900",
                     "--force-device-scale-factor=1"):
        options.add_argument(argument)
    # The browser and its driver are no code of ours: a preloaded library (a sanitizer run's) stays away.
    environment = {name: value for name, value in os.environ.items() if name != "LD_PRELOAD"}
    try:
        driver = webdriver.Chrome(service=Service(CHROMEDRIVER, env=environment), options=options)
    except WebDriverException as exc:
        _unavailable(f"Chromium does not start here: {exc.msg}")
    driver.set_script_timeout(WAIT)
    yield driver
    driver.quit()


class Editor:
    """One run of ``qelbo-viz-roi edit`` and the page it serves, open in the browser."""

    def __init__(self, driver, work, rois, source=None):
        self.driver = driver
        self.rois = rois
        self.process = subprocess.Popen(
            [sys.executable, "-m", MODULE, "edit", *([str(source)] if source else []), "-r", str(rois), "--no-browser"],
            cwd=work, env=_cli_env(), stdout=subprocess.PIPE, stderr=subprocess.PIPE, text=True)
        self.lines = queue.Queue()
        self.stderr = []
        threading.Thread(target=self._read, args=(self.process.stdout, self.lines.put), daemon=True).start()
        threading.Thread(target=self._read, args=(self.process.stderr, self._stderr_line), daemon=True).start()
        self.url = self._address()
        driver.get(self.url)
        self.wait(lambda d: d.execute_script("return document.body.dataset.ready === 'true'"), "the page to load")
        self.canvas = driver.find_element(By.ID, "canvas")

    @staticmethod
    def _read(stream, put):
        for line in stream:
            put(line)
        put(None)  # the end of the stream

    def _stderr_line(self, line):
        if line is not None:
            self.stderr.append(line)

    def _address(self):
        while True:
            try:
                line = self.lines.get(timeout=WAIT)
            except queue.Empty:
                pytest.fail("the command printed no page address")
            if line is None:
                self.process.wait(timeout=WAIT)
                pytest.fail(f"the command ended without a page address: {''.join(self.stderr)}")
            found = URL.search(line)
            if found:
                return found.group(0)

    def close(self):
        if self.process.poll() is None:
            self.process.terminate()
            try:
                self.process.wait(timeout=WAIT)
            except subprocess.TimeoutExpired:
                self.process.kill()
                self.process.wait()

    # ---- the page

    def wait(self, condition, what):
        return WebDriverWait(self.driver, WAIT).until(condition, f"waited for {what}")

    def frame_rect(self):
        """The frame's rectangle on the canvas, in CSS pixels from its top-left corner."""
        return [float(v) for v in self.canvas.get_attribute("data-frame").split()]

    def offset(self, fx, fy):
        """The offset from the canvas's centre (as Selenium takes it) of a point in fractions, and that
        point as the offset actually lands (offsets are whole pixels)."""
        left, top, width, height = self.frame_rect()
        size = self.canvas.rect
        ox = round(left + fx * width - size["width"] / 2)
        oy = round(top + fy * height - size["height"] / 2)
        landed = ((size["width"] / 2 + ox - left) / width, (size["height"] / 2 + oy - top) / height)
        return (ox, oy), landed

    def click(self, fx, fy):
        (ox, oy), landed = self.offset(fx, fy)
        ActionChains(self.driver).move_to_element_with_offset(self.canvas, ox, oy).click().perform()
        return landed

    def drag(self, fx, fy, dx, dy):
        """Press at a point in fractions and release ``dx``, ``dy`` screen pixels away; the distance in fractions."""
        (ox, oy), _ = self.offset(fx, fy)
        (ActionChains(self.driver).move_to_element_with_offset(self.canvas, ox, oy).click_and_hold()
         .move_by_offset(dx // 2, dy // 2).move_by_offset(dx - dx // 2, dy - dy // 2).release().perform())
        _, _, width, height = self.frame_rect()
        return dx / width, dy / height

    def tolerance(self):
        """How far (in fractions of width and height) a click may land from where it was aimed: 1.5 screen pixels."""
        _, _, width, height = self.frame_rect()
        return 1.5 / width, 1.5 / height

    def press(self, *keys):
        ActionChains(self.driver).send_keys(*keys).perform()

    def shortcut(self, key):
        ActionChains(self.driver).key_down(Keys.CONTROL).send_keys(key).key_up(Keys.CONTROL).perform()

    def set_color(self, field, rgb=None, alpha=None):
        """Set a colour field's picker and alpha slider as the user does (the picker is the system's dialog)."""
        for selector, value in ((".color-rgb", rgb), (".color-alpha", alpha)):
            if value is not None:
                self.driver.execute_script(
                    "arguments[0].value = arguments[1];"
                    "arguments[0].dispatchEvent(new Event('input', {bubbles: true}));"
                    "arguments[0].dispatchEvent(new Event('change', {bubbles: true}));",
                    field.find_element(By.CSS_SELECTOR, selector), str(value))

    def button(self, element_id):
        self.driver.find_element(By.ID, element_id).click()

    def items(self, kind):
        return self.driver.find_elements(By.CSS_SELECTOR, f"#{kind}-list li.region")

    def status(self):
        return self.driver.find_element(By.ID, "status").text

    def save(self):
        self.button("save")
        self.wait(lambda d: self.status().startswith(("saved to", "Not saved")), "the save's outcome")
        assert self.status().startswith("saved to"), self.status()
        return json.loads(self.rois.read_text(encoding="utf-8"))

    def preview_pixels(self):
        """The preview image the page shows, as a BGR array of its pixels (read back through a canvas)."""
        self.wait(lambda d: d.find_element(By.ID, "preview-state").get_attribute("data-state") in ("ready", "error"),
                  "the preview")
        assert self.driver.find_element(By.ID, "preview-state").get_attribute("data-state") == "ready", self.status()
        width, height, encoded = self.driver.execute_script("""
            const image = document.getElementById("preview-image");
            const canvas = document.createElement("canvas");
            canvas.width = image.naturalWidth;
            canvas.height = image.naturalHeight;
            const context = canvas.getContext("2d", {colorSpace: "srgb"});
            context.drawImage(image, 0, 0);
            const bytes = new Uint8Array(context.getImageData(0, 0, canvas.width, canvas.height).data.buffer);
            let text = "";
            for (let i = 0; i < bytes.length; i += 0x8000) text += String.fromCharCode(...bytes.subarray(i, i + 0x8000));
            return [canvas.width, canvas.height, btoa(text)];""")
        rgba = np.frombuffer(base64.b64decode(encoded), np.uint8).reshape(height, width, 4)
        assert (rgba[..., 3] == 255).all()
        return np.ascontiguousarray(rgba[..., 2::-1])


@pytest.fixture
def start_editor(browser, tmp_path):
    """Start ``edit`` on ``source`` (default: the road scene) with ``-r work/zones.json`` (holding ``regions``
    if given)."""
    editors = []
    work = tmp_path / "work"
    work.mkdir()

    def start(regions=None, source=None):
        rois = work / "zones.json"
        if regions is not None:
            rois.write_text(json.dumps(regions), encoding="utf-8")
        # An input of the repository is named as a user there would name it.
        editor = Editor(browser, REPOSITORY if source else work, rois, source)
        editors.append(editor)
        return editor

    yield start
    for editor in editors:
        editor.close()
    browser.get("about:blank")
    browser.set_window_size(1400, 900)


def drawn_by_command(source, rois, tmp_path):
    """``source`` with ``rois`` drawn on it by the command line, as it writes it."""
    out = tmp_path / "drawn" / "out.png"
    out.parent.mkdir(exist_ok=True)
    result = run_cli(source, "-r", rois, "-o", out, cwd=tmp_path)
    assert result.returncode == 0, result.stderr
    return cv2.imread(str(out), cv2.IMREAD_UNCHANGED)


def assert_near(points, aimed, tolerance):
    assert len(points) == len(aimed)
    for got, want in zip(points, aimed):
        assert abs(got[0] - want[0]) <= tolerance[0] and abs(got[1] - want[1]) <= tolerance[1], (points, aimed)


def draw_two_zones_and_a_line(editor):
    """Two zones (closed on the first point, and with Enter) and a line, clicked on the canvas: where each
    click landed."""
    editor.button("mode-zone")
    assert "click the first point or press Enter" in editor.driver.find_element(By.ID, "hint").text
    lane = [editor.click(fx, fy) for fx, fy in [(0.29, 0.45), (0.49, 0.45), (0.49, 0.97), (0.04, 0.97)]]
    editor.click(0.29, 0.45)
    editor.button("mode-zone")
    sidewalk = [editor.click(fx, fy) for fx, fy in [(0.74, 0.44), (0.98, 0.44), (0.98, 0.85)]]
    editor.press(Keys.ENTER)
    editor.button("mode-line")
    ends = [editor.click(0.26, 0.58), editor.click(0.74, 0.58)]
    return lane, sidewalk, ends


def test_zones_and_a_line_clicked_on_the_frame_are_saved_where_aimed(start_editor):
    editor = start_editor(source=STREET)
    assert editor.driver.find_element(By.ID, "info-rois").text.endswith("(new file)")
    lane, sidewalk, ends = draw_two_zones_and_a_line(editor)
    assert (len(editor.items("zone")), len(editor.items("line"))) == (2, 1)
    assert "selected" in editor.items("line")[0].get_attribute("class")  # the region just made
    assert editor.driver.title.startswith("*")
    assert editor.driver.find_element(By.ID, "dirty").is_displayed()
    assert "primary" in editor.driver.find_element(By.ID, "save").get_attribute("class").split()

    saved = editor.save()
    assert not editor.driver.title.startswith("*")
    assert not editor.driver.find_element(By.ID, "dirty").is_displayed()
    # Save stands out only while there is something to save; the file is no longer "new".
    assert "primary" not in editor.driver.find_element(By.ID, "save").get_attribute("class").split()
    assert editor.driver.find_element(By.ID, "info-rois").text == "zones.json"
    tolerance = editor.tolerance()
    assert saved["units"] == "fraction"
    assert_near(saved["polygons"][0]["points"], lane, tolerance)
    assert_near(saved["polygons"][1]["points"], sidewalk, tolerance)
    assert_near(saved["lines"][0]["points"], ends, tolerance)
    # Colours left at the default stay absent, so --roi-color and the like still apply to them.
    assert [set(region) for region in saved["polygons"] + saved["lines"]] == [{"points"}] * 3
    for value in [v for p in saved["polygons"] + saved["lines"] for point in p["points"] for v in point]:
        assert value == round(value, 6)


def test_undo_and_redo(start_editor):
    editor = start_editor()
    draw_two_zones_and_a_line(editor)
    editor.button("undo")
    assert (len(editor.items("zone")), len(editor.items("line"))) == (2, 0)
    editor.shortcut("y")
    assert (len(editor.items("zone")), len(editor.items("line"))) == (2, 1)
    editor.shortcut("z")
    editor.shortcut("z")
    assert (len(editor.items("zone")), len(editor.items("line"))) == (1, 0)


def test_names_and_colours_typed_in_the_list(start_editor):
    editor = start_editor({"polygons": [{"points": [[0.1, 0.1], [0.3, 0.1], [0.3, 0.3]]},
                                        {"points": [[0.5, 0.5], [0.7, 0.5], [0.7, 0.7]]}],
                           "lines": [{"points": [[0.1, 0.8], [0.9, 0.8]]}]})
    fill = editor.items("zone")[1].find_element(By.CSS_SELECTOR, ".color-fill")
    assert "is-default" in fill.get_attribute("class")
    editor.set_color(fill, rgb="#1e78ff", alpha=160)
    assert "is-default" not in fill.get_attribute("class")
    # The keys go to the fields, not to the canvas's shortcuts ("l" would be Line mode, "p" the preview,
    # Backspace a deletion).
    name = editor.items("zone")[0].find_element(By.CSS_SELECTOR, ".region-name")
    name.click()
    name.send_keys("lane 1x", Keys.BACKSPACE)
    editor.items("zone")[1].find_element(By.CSS_SELECTOR, ".region-name").send_keys("sidewalk")
    editor.items("line")[0].find_element(By.CSS_SELECTOR, ".region-name").send_keys("entry")
    assert "active" in editor.driver.find_element(By.ID, "mode-select").get_attribute("class").split()
    assert editor.driver.find_element(By.ID, "preview-toggle").get_attribute("aria-pressed") == "false"
    assert (len(editor.items("zone")), len(editor.items("line"))) == (2, 1)
    saved = editor.save()
    assert [p.get("name") for p in saved["polygons"]] == ["lane 1", "sidewalk"]
    assert [line.get("label") for line in saved["lines"]] == ["entry"]
    assert saved["polygons"][1]["color"] == "#1e78ffa0" and "outline" not in saved["polygons"][1]


# Zones and a line on docs/street.jpg, as the first test draws them: the preview and the screenshot.
STREET_REGIONS = {
    "units": "fraction",
    "polygons": [
        {"name": "lane 1", "points": [[0.29, 0.45], [0.49, 0.45], [0.49, 0.97], [0.04, 0.97]]},
        {"name": "sidewalk", "points": [[0.74, 0.44], [0.98, 0.44], [0.98, 0.85]], "color": "#1e78ffa0"},
    ],
    "lines": [{"label": "entry", "points": [[0.26, 0.58], [0.74, 0.58]]}],
}


def test_the_preview_is_what_the_command_draws(start_editor, tmp_path):
    editor = start_editor(STREET_REGIONS, source=STREET)
    editor.button("preview-toggle")
    preview = editor.preview_pixels()
    expected = drawn_by_command(REPOSITORY / STREET, editor.rois, tmp_path)
    assert preview.shape == expected.shape == (1080, 1920, 3)
    assert np.array_equal(preview, expected)
    # The screenshot: the page's own drawing, with the first zone selected (its handles and list entry).
    editor.button("preview-toggle")
    editor.click(0.3, 0.85)
    assert "selected" in editor.items("zone")[0].get_attribute("class")
    shot = tmp_path / "editor.png"
    editor.driver.save_screenshot(str(shot))
    assert cv2.imread(str(shot)) is not None
    if os.environ.get("EDITOR_SCREENSHOT"):
        shutil.copyfile(shot, os.environ["EDITOR_SCREENSHOT"])
    # Nothing on the page failed or was refused (the server's Content-Security-Policy included).
    assert [entry["message"] for entry in editor.driver.get_log("browser") if entry["level"] == "SEVERE"] == []


def test_done_stops_the_command_and_leaves_the_file_as_saved(start_editor):
    editor = start_editor(STREET_REGIONS)
    editor.items("line")[0].find_element(By.CSS_SELECTOR, ".region-name").send_keys(" 2")
    saved = editor.save()
    editor.button("done")
    editor.wait(lambda d: d.find_element(By.ID, "stopped").is_displayed(), "the stopped state")
    assert "you can close this tab" in editor.driver.find_element(By.ID, "stopped").text.lower()
    assert editor.driver.find_element(By.ID, "stopped-detail").text == f"The regions are saved in {editor.rois}."
    assert editor.process.wait(timeout=WAIT) == 0, "".join(editor.stderr)
    assert listing(editor.rois.parent) == ["zones.json"]
    assert json.loads(editor.rois.read_text(encoding="utf-8")) == saved
    assert saved["lines"][0]["label"] == "entry 2"


# Points chosen so that any rewriting shows: more than 6 decimals, and a point off the frame.
LOADED = {
    "units": "fraction",
    "polygons": [
        {"name": "north", "points": [[0.1234567891, 0.2], [0.4, 0.2], [0.4, 0.45], [-0.05, 0.45]], "color": "#ff000060"},
        {"name": "south", "points": [[0.5, 0.55], [0.85, 0.55], [0.85, 0.9]]},
    ],
    "lines": [{"label": "gate", "points": [[0.1, 0.75], [0.45, 0.75]], "color": "#ffd200ff"}],
}
NORTH, SOUTH = LOADED["polygons"][0]["points"], LOADED["polygons"][1]["points"]


def test_dragging_a_corner_and_an_edge_keeps_the_other_points_to_the_digit(start_editor):
    editor = start_editor(LOADED)
    assert [i.find_element(By.CSS_SELECTOR, ".region-name").get_attribute("value") for i in editor.items("zone")] \
        == ["north", "south"]
    # Drag the south zone's second corner: that point moves by the drag, rounded to 6 decimals.
    editor.click(0.75, 0.65)  # inside "south": selects it
    assert "selected" in editor.items("zone")[1].get_attribute("class")
    dx, dy = editor.drag(*SOUTH[1], 40, -30)
    # Drag the middle of the north zone's top edge down: a point is added there, between its two ends.
    _, ey = editor.drag(0.3, 0.2, 0, 24)
    saved = editor.save()
    first, second = saved["polygons"]
    assert first["name"] == "north" and first["color"] == "#ff000060"
    tolerance = editor.tolerance()
    # The added point comes second; the others are as loaded, to the last digit (and off the frame).
    assert [first["points"][0], *first["points"][2:]] == NORTH
    assert_near([first["points"][1]], [(0.3, 0.2 + ey)], tolerance)
    assert second["points"][0] == SOUTH[0] and second["points"][2] == SOUTH[2]
    assert_near([second["points"][1]], [(SOUTH[1][0] + dx, SOUTH[1][1] + dy)], tolerance)
    assert second["points"][1] == [round(v, 6) for v in second["points"][1]]
    assert saved["lines"] == LOADED["lines"]


def test_delete_keeps_three_points_esc_cancels_and_enter_closes(start_editor):
    editor = start_editor(LOADED)
    # Delete on a selected corner removes it, but a zone keeps 3 points.
    editor.click(0.75, 0.65)
    editor.click(*SOUTH[2])
    editor.press(Keys.DELETE)
    assert "at least 3 points" in editor.status()
    # An unfinished zone is cancelled by Esc and is never saved; Enter closes a zone of 3 points.
    editor.button("mode-zone")
    editor.click(0.6, 0.1)
    editor.click(0.7, 0.1)
    editor.press(Keys.ESCAPE)
    editor.button("mode-zone")
    triangle = [editor.click(0.6, 0.1), editor.click(0.7, 0.1), editor.click(0.65, 0.3)]
    editor.press(Keys.ENTER)
    assert len(editor.items("zone")) == 3
    saved = editor.save()
    assert saved["polygons"][:2] == LOADED["polygons"]
    assert_near(saved["polygons"][2]["points"], triangle, editor.tolerance())


def test_a_colour_reset_and_a_reorder_are_undone_one_by_one(start_editor):
    editor = start_editor(LOADED)
    editor.button("mode-zone")
    [editor.click(0.6, 0.1), editor.click(0.7, 0.1), editor.click(0.65, 0.3)]
    editor.press(Keys.ENTER)
    # The line's own colour back to the default; the new zone moved up above "south".
    editor.items("line")[0].find_element(By.CSS_SELECTOR, ".color-default").click()
    editor.items("zone")[2].find_element(By.CSS_SELECTOR, ".move-up").click()
    saved = editor.save()
    assert [p.get("name") for p in saved["polygons"]] == ["north", None, "south"]
    assert saved["lines"] == [{"label": "gate", "points": LOADED["lines"][0]["points"]}]
    # Undo steps back through the changes one by one: the reorder first, then the colour.
    editor.shortcut("z")
    assert [i.find_element(By.CSS_SELECTOR, ".region-name").get_attribute("value") for i in editor.items("zone")] \
        == ["north", "south", ""]
    assert editor.driver.title.startswith("*")
    editor.shortcut("z")
    line_color = editor.items("line")[0].find_element(By.CSS_SELECTOR, ".color-line")
    assert "is-default" not in line_color.get_attribute("class")
    assert line_color.find_element(By.CSS_SELECTOR, ".color-rgb").get_attribute("value") == "#ffd200"


def test_leaving_the_page_stops_the_command(start_editor):
    editor = start_editor(LOADED)
    editor.items("zone")[0].find_element(By.CSS_SELECTOR, ".region-name").send_keys("!")
    saved = editor.save()
    editor.driver.get("about:blank")  # closing the tab
    assert editor.process.wait(timeout=WAIT) == 0, "".join(editor.stderr)
    assert json.loads(editor.rois.read_text(encoding="utf-8")) == saved


# A zone in pixels of the road scene: the page keeps it in fractions from the start.
BIG = {"polygons": [{"name": "big", "points": [[64, 36], [1216, 36], [1216, 684], [64, 684]]}]}


def zoom_in(editor, fx, fy):
    """Zoom with the wheel over a point in fractions: the frame's rectangle before, and the point as aimed."""
    fitted = editor.frame_rect()
    (ox, oy), aimed = editor.offset(fx, fy)
    ActionChains(editor.driver).scroll_from_origin(ScrollOrigin.from_element(editor.canvas, ox, oy), 0, -600).perform()
    editor.wait(lambda d: editor.frame_rect()[2] > fitted[2] * 2, "the wheel to zoom in")
    return fitted, aimed


def test_the_wheel_zooms_around_the_cursor(start_editor):
    editor = start_editor(BIG)
    assert "pixels" in editor.driver.find_element(By.ID, "notes").text
    fitted = editor.frame_rect()
    canvas = editor.canvas.rect
    assert abs(fitted[2] / fitted[3] - ROAD[0] / ROAD[1]) < 1e-6
    assert 0 <= fitted[0] and fitted[0] + fitted[2] <= canvas["width"] and fitted[1] + fitted[3] <= canvas["height"]
    fitted, aimed = zoom_in(editor, 0.3, 0.4)
    left, top, width, height = editor.frame_rect()
    assert abs(left + aimed[0] * width - (fitted[0] + aimed[0] * fitted[2])) < 0.5
    assert abs(top + aimed[1] * height - (fitted[1] + aimed[1] * fitted[3])) < 0.5
    assert abs(width / height - ROAD[0] / ROAD[1]) < 1e-6
    editor.button("zoom-fit")
    assert editor.frame_rect() == fitted


def test_space_drag_pans_and_clicks_on_the_zoomed_view_land_where_aimed(start_editor):
    editor = start_editor(BIG)
    zoom_in(editor, 0.3, 0.4)
    # Dragging with Space held pans, even when it starts inside a zone, which stays where it was.
    before = editor.frame_rect()
    (ox, oy), _ = editor.offset(0.3, 0.4)
    (ActionChains(editor.driver).key_down(Keys.SPACE).move_to_element_with_offset(editor.canvas, ox, oy)
     .click_and_hold().move_by_offset(-60, -25).release().key_up(Keys.SPACE).perform())
    after = editor.frame_rect()
    assert [round(a - b, 6) for a, b in zip(after, before)] == [-60, -25, 0, 0]
    assert not editor.driver.title.startswith("*")
    editor.button("mode-line")
    ends = [editor.click(0.3, 0.4), editor.click(0.35, 0.42)]
    tolerance = editor.tolerance()
    assert tolerance[0] * ROAD[0] < 1  # to a fraction of a frame pixel
    saved = editor.save()
    assert_near(saved["lines"][0]["points"], ends, tolerance)
    assert saved["polygons"][0]["points"] == [[0.05, 0.05], [0.95, 0.05], [0.95, 0.95], [0.05, 0.95]]


def test_a_failed_save_says_why_and_keeps_the_changes_marked(start_editor):
    editor = start_editor(BIG)
    editor.button("mode-line")
    editor.click(0.3, 0.4)
    editor.click(0.35, 0.42)
    editor.rois.unlink()
    editor.rois.mkdir()
    editor.button("save")
    editor.wait(lambda d: editor.status().startswith(("saved to", "Not saved")), "the save's outcome")
    assert editor.status().startswith("Not saved: ") and "zones.json" in editor.status()
    assert "error" in editor.driver.find_element(By.ID, "status").get_attribute("class").split()
    assert editor.driver.title.startswith("*")
    editor.rois.rmdir()
    assert len(editor.save()["lines"]) == 1


def test_dragging_a_zone_moves_all_of_it(start_editor):
    editor = start_editor(BIG)
    big = [[0.05, 0.05], [0.95, 0.05], [0.95, 0.95], [0.05, 0.95]]
    dx, dy = editor.drag(0.6, 0.7, 30, 20)
    # Delete on a selected corner removes that corner.
    editor.click(big[3][0] + dx, big[3][1] + dy)
    editor.press(Keys.DELETE)
    saved = editor.save()
    moved = saved["polygons"][0]["points"]
    assert_near(moved, [(x + dx, y + dy) for x, y in big[:3]], editor.tolerance())
    assert moved == [[round(v, 6) for v in point] for point in moved]
    # The whole zone moved by one amount (each point rounded once, from where it was).
    shifts = np.array(moved) - np.array(big[:3])
    assert np.ptp(shifts, axis=0).max() <= 2e-6
    assert editor.status().startswith("saved to")
    editor.drag(0.8, 0.3, 10, 10)  # inside what is left of the zone
    assert editor.status() == ""  # "saved to ..." was about the regions before the drag


def test_points_placed_near_the_edge_go_onto_it(start_editor):
    editor = start_editor()
    editor.button("mode-zone")
    corner, top_edge, left_edge = editor.click(1.002, 1.003), editor.click(0.5, -0.002), editor.click(0.003, 0.6)
    editor.press(Keys.ENTER)
    zone = editor.save()["polygons"][-1]["points"]
    tolerance = editor.tolerance()
    assert zone[0] == [1, 1] and zone[1][1] == 0 and zone[2][0] == 0
    assert abs(zone[1][0] - top_edge[0]) <= tolerance[0] and abs(zone[2][1] - left_edge[1]) <= tolerance[1]


def test_a_fitted_frame_follows_the_window(start_editor):
    editor = start_editor()
    fitted = editor.frame_rect()
    editor.driver.set_window_size(1000, 800)
    editor.wait(lambda d: editor.frame_rect() != fitted, "the frame to fit the smaller window")
    left, top, width, height = editor.frame_rect()
    canvas = editor.canvas.rect
    assert width < fitted[2] and abs(width / height - ROAD[0] / ROAD[1]) < 1e-6
    assert 0 <= left and left + width <= canvas["width"] and top + height <= canvas["height"]


def test_done_with_unsaved_changes_asks_first(start_editor):
    editor = start_editor(LOADED)
    saved = editor.save()
    editor.items("line")[0].find_element(By.CSS_SELECTOR, ".delete").click()
    assert editor.driver.title.startswith("*")
    # Dismissed, the editor goes on; accepted, it stops, unsaved.
    editor.button("done")
    editor.wait(lambda d: _alert(d), "the question about unsaved changes").dismiss()
    assert not editor.driver.find_element(By.ID, "stopped").is_displayed()
    assert editor.process.poll() is None
    editor.button("done")
    editor.wait(lambda d: _alert(d), "the question about unsaved changes").accept()
    editor.wait(lambda d: d.find_element(By.ID, "stopped").is_displayed(), "the stopped state")
    assert "changes after the last save were not saved" in editor.driver.find_element(By.ID, "stopped-detail").text
    assert editor.process.wait(timeout=WAIT) == 0, "".join(editor.stderr)
    assert json.loads(editor.rois.read_text(encoding="utf-8")) == saved


def _alert(driver):
    try:
        return driver.switch_to.alert
    except NoAlertPresentException:
        return False


def test_opacity_is_shown_as_a_percentage(start_editor):
    editor = start_editor(LOADED)
    fill = editor.items("zone")[0].find_element(By.CSS_SELECTOR, ".color-fill")
    assert fill.find_element(By.CSS_SELECTOR, ".color-alpha-value").text == "38%"  # alpha 0x60 of 255
    editor.set_color(fill, alpha=255)
    assert fill.find_element(By.CSS_SELECTOR, ".color-alpha-value").text == "100%"
    assert fill.find_element(By.CSS_SELECTOR, ".color-alpha").get_attribute("title") == "opacity 100% (alpha 255 of 255)"


def test_closing_one_of_two_tabs_leaves_the_other_working(start_editor):
    editor = start_editor(LOADED)
    first = editor.driver.current_window_handle
    editor.driver.switch_to.new_window("tab")
    editor.driver.get(editor.url)
    editor.wait(lambda d: d.execute_script("return document.body.dataset.ready === 'true'"), "the second tab")
    editor.driver.close()  # its goodbye must not stop the server for the first tab
    editor.driver.switch_to.window(first)
    time.sleep(edit_server.BYE_GRACE + 1.5)
    assert editor.process.poll() is None, "".join(editor.stderr)
    editor.items("zone")[0].find_element(By.CSS_SELECTOR, ".region-name").send_keys("!")
    assert editor.save()["polygons"][0]["name"] == "north!"


# In the page: blob URLs made and not yet revoked, and image decodes slowed down and rejected when the image's
# source changes meanwhile, as a browser rejects them, so that previews overlap.
_TRACK_PREVIEWS = """
    window.liveUrls = new Set();
    window.madeUrls = 0;
    const make = URL.createObjectURL, revoke = URL.revokeObjectURL;
    URL.createObjectURL = (blob) => { const url = make(blob); window.liveUrls.add(url); window.madeUrls++; return url; };
    URL.revokeObjectURL = (url) => { window.liveUrls.delete(url); revoke(url); };
    const decode = HTMLImageElement.prototype.decode;
    HTMLImageElement.prototype.decode = function () {
      const source = this.src;
      return new Promise((resolve) => setTimeout(resolve, 800)).then(() =>
        this.src === source ? decode.call(this) : Promise.reject(new Error("the source changed")));
    };
"""


def test_a_preview_overtaken_by_a_newer_one_gives_its_memory_back(start_editor):
    editor = start_editor(LOADED)
    editor.driver.execute_script(_TRACK_PREVIEWS)
    editor.button("preview-toggle")
    editor.wait(lambda d: d.execute_script("return window.madeUrls") == 1, "the first preview to arrive")
    fill = editor.items("zone")[0].find_element(By.CSS_SELECTOR, ".color-fill")
    editor.set_color(fill, alpha=200)  # a second preview while the first one decodes
    editor.wait(lambda d: d.execute_script("return window.madeUrls") == 2, "the second preview to arrive")
    preview = editor.preview_pixels()
    assert preview.shape == (ROAD[1], ROAD[0], 3)
    editor.wait(lambda d: d.execute_script("return window.liveUrls.size") == 1, "one blob URL: the preview shown")
    shown = editor.driver.execute_script("return document.getElementById('preview-image').src")
    assert editor.driver.execute_script("return [...window.liveUrls]") == [shown]
