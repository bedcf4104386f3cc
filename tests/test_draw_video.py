"""Tests of the drawing function ``qelbo_sdk.visualize.draw_video``: the command line's work as a call.

Its outputs are compared byte for byte with the command's; its failures are
typed and leave nothing behind; nothing of one call stays for the next.
"""

import pathlib
import pickle
import signal
import subprocess
import sys
import textwrap
import threading

import pytest

from cli_helpers import REGIONS, _cli_env, listing, make_image, make_video, run_cli, write_json

av = pytest.importorskip("av")
from test_cli_av import make_av_video  # noqa: E402

import qelbo_sdk.visualize as viz  # noqa: E402
from qelbo_sdk.visualize import utils  # noqa: E402


def _system_face():
    face = utils._system_face()
    if face is None:
        pytest.skip("no system face installed")
    return face


def test_video_is_the_commands_byte_for_byte_and_the_result_says_what_was_written(tmp_path, capsys):
    make_av_video(tmp_path / "in.mp4", frames=12)
    zones = write_json(tmp_path / "zones.json", REGIONS)
    stages = []
    result = viz.draw_video(tmp_path / "in.mp4", tmp_path / "api.mp4", zones, crf=23, preset="ultrafast",
                            appearance=viz.Appearance(roi_color="#ff000080", label_size=14),
                            progress=lambda stage, done, total: stages.append((stage, done, total)))
    ran = run_cli("in.mp4", "-r", zones, "-o", "cli.mp4", "--crf", "23", "--preset", "ultrafast",
                  "--roi-color", "#ff000080", "--label-size", "14", cwd=tmp_path)
    assert ran.returncode == 0, ran.stderr
    assert (tmp_path / "api.mp4").read_bytes() == (tmp_path / "cli.mp4").read_bytes()
    assert capsys.readouterr() == ("", "")  # nothing printed
    assert (result.path, result.kind, result.frames, result.size, result.rate, result.codec, result.audio) == (
        str(tmp_path / "api.mp4"), "video", 12, (320, 240), 25.0, "H.264", "audio 'aac' copied")
    assert [s for s in stages if s[0] == "drawing"][-1] == ("drawing", 12, 12)
    assert [s for s in stages if s[0] == "checking"][-1] == ("checking", 12, 12)


def test_image_with_regions_given_as_data(tmp_path):
    make_image(tmp_path / "in.png")
    result = viz.draw_video(str(tmp_path / "in.png"), str(tmp_path / "api.png"), REGIONS)
    ran = run_cli("in.png", "-r", write_json(tmp_path / "zones.json", REGIONS), "-o", "cli.png", cwd=tmp_path)
    assert ran.returncode == 0, ran.stderr
    assert (tmp_path / "api.png").read_bytes() == (tmp_path / "cli.png").read_bytes()
    assert (result.kind, result.frames, result.size, result.rate, result.codec) == ("image", 1, (320, 240), None, None)


def test_warnings_come_back_in_the_result_not_on_standard_error(tmp_path, capsys):
    make_image(tmp_path / "in.png")
    far = {"polygons": [{"name": "far", "points": [[3000, 3000], [3800, 3000], [3800, 3800]]}]}
    result = viz.draw_video(tmp_path / "in.png", tmp_path / "out.png", far)
    assert capsys.readouterr() == ("", "")
    assert len(result.warnings) == 1 and result.warnings[0].startswith("the regions: "), result.warnings
    assert "lies wholly outside the 320x240 frame" in result.warnings[0]


def _bad_regions(tmp_path):
    return write_json(tmp_path / "bad.json", {"polygons": [{"points": [[0, 0], [1, 1]]}]})


def _short_video(tmp_path):
    # An AVI cut short declares more frames than it holds.
    make_video(tmp_path / "full.avi", frames=30)
    data = (tmp_path / "full.avi").read_bytes()
    (tmp_path / "in.avi").write_bytes(data[: len(data) * 2 // 3])
    return tmp_path / "in.avi"


@pytest.mark.parametrize("case, error, fragment", [
    ("missing input", viz.InputError, "nope.png: no such file"),
    ("not a video", viz.InputError, "cannot decode video"),
    ("bad regions file", viz.RegionsError, "needs at least 3 points"),
    ("bad regions data", viz.RegionsError, "regions: polygons[0]: needs at least 3 points"),
    ("output type", viz.SettingsError, "dst: '.txt' is not a video type"),
    ("crf for MJPEG", viz.SettingsError, "crf: .avi is written as MJPEG, which has no CRF"),
    ("unknown preset", viz.SettingsError, "preset: must be one of"),
    ("missing font", viz.SettingsError, "font: nope.ttf: no such file"),
    ("no such directory", viz.OutputError, "directory"),
    ("short video", viz.ShortVideoError, "only"),
])
def test_each_failure_has_its_type_and_leaves_nothing(tmp_path, monkeypatch, capsys, case, error, fragment):
    monkeypatch.chdir(tmp_path)
    make_av_video(tmp_path / "in.mp4", frames=6, audio=None)
    (tmp_path / "junk.bin").write_bytes(b"\0" * 4096)
    src, dst, regions, options = "in.mp4", "out.mp4", REGIONS, {}
    if case == "missing input":
        src = "nope.png"
    elif case == "not a video":
        src = "junk.bin"
    elif case == "bad regions file":
        regions = _bad_regions(tmp_path)
    elif case == "bad regions data":
        regions = {"polygons": [{"points": [[0, 0], [1, 1]]}]}
    elif case == "output type":
        dst = "out.txt"
    elif case == "crf for MJPEG":
        dst, options = "out.avi", {"crf": 10}
    elif case == "unknown preset":
        options = {"preset": "quick"}
    elif case == "missing font":
        options = {"appearance": viz.Appearance(font="nope.ttf")}
    elif case == "no such directory":
        dst = "gone/out.mp4"
    else:
        src, dst = _short_video(tmp_path), "out.avi"
    before = listing(tmp_path)
    with pytest.raises(error) as raised:
        viz.draw_video(src, dst, regions, **options)
    assert isinstance(raised.value, viz.DrawError)
    assert fragment in str(raised.value)
    assert listing(tmp_path) == before
    assert capsys.readouterr() == ("", "")
    if case == "short video":
        assert raised.value.frames < raised.value.declared
        result = viz.draw_video(src, dst, regions, allow_short=True)
        assert result.frames == raised.value.frames and result.declared == raised.value.declared


def test_errors_pickle_whole():
    # A worker's error comes back to the caller with its type, message and counts.
    for error in (viz.InputError("a.mp4: no such file"), viz.SettingsError("crf: must be 0..51"),
                  viz.ShortVideoError("a.mp4: only 3 of the 9 frames", 3, 9), viz.FaceNotFoundError("the face")):
        back = pickle.loads(pickle.dumps(error))
        assert (type(back), str(back), back.__dict__) == (type(error), str(error), error.__dict__)
    assert pickle.loads(pickle.dumps(viz.ShortVideoError("short", 3, 9))).declared == 9


def test_calls_leave_no_process_wide_state_also_when_they_overlap(tmp_path):
    make_av_video(tmp_path / "in.mp4", frames=30, audio=None)
    face = _system_face()
    handlers = {signum: signal.getsignal(signum) for signum in (signal.SIGINT, signal.SIGTERM, signal.SIGHUP)}
    interval = sys.getswitchinterval()
    calls = [threading.Thread(target=viz.draw_video, args=(tmp_path / "in.mp4", tmp_path / f"out{n}.mp4", REGIONS),
                              kwargs={"appearance": viz.Appearance(font=face), "preset": "ultrafast"})
             for n in range(3)]
    for call in calls:
        call.start()
    for call in calls:
        call.join()
    assert listing(tmp_path) == ["in.mp4", "out0.mp4", "out1.mp4", "out2.mp4"]
    assert {signum: signal.getsignal(signum) for signum in handlers} == handlers
    assert sys.getswitchinterval() == interval
    assert utils.FONT_PATH is None


_DRAW_IN_A_FRESH_PROCESS = """
import sys
from qelbo_sdk.visualize import Appearance, draw_video
draw_video(sys.argv[1], sys.argv[2], {regions!r}, appearance=Appearance(font=sys.argv[3], label_size=30))
"""


def test_calls_with_different_fonts_draw_what_fresh_processes_draw(tmp_path):
    regular = pathlib.Path(_system_face())
    bold = regular.with_name(regular.stem + "-Bold" + regular.suffix)
    if not bold.is_file():
        pytest.skip(f"no bold face beside {regular}")
    make_image(tmp_path / "in.png", 400, 300)
    for name, face in (("regular", regular), ("bold", bold)):
        subprocess.run([sys.executable, "-c", _DRAW_IN_A_FRESH_PROCESS.format(regions=REGIONS), str(tmp_path / "in.png"),
                        str(tmp_path / f"fresh_{name}.png"), str(face)], check=True, env=_cli_env())
    for number, (name, face) in enumerate((("regular", regular), ("bold", bold), ("regular", regular))):
        viz.draw_video(tmp_path / "in.png", tmp_path / f"call{number}.png", REGIONS,
                       appearance=viz.Appearance(font=face, label_size=30))
        assert (tmp_path / f"call{number}.png").read_bytes() == (tmp_path / f"fresh_{name}.png").read_bytes(), name
    assert (tmp_path / "fresh_regular.png").read_bytes() != (tmp_path / "fresh_bold.png").read_bytes()


# A process where no face is installed: neither fontconfig nor the usual paths find one.
_WITHOUT_FACES = """
import pickle, sys
from qelbo_sdk.visualize import utils
utils._FC_MATCH = "/nonexistent/fc-match"
utils._SYSTEM_FACES = ()
utils._system_face.cache_clear()
from qelbo_sdk.visualize import FaceNotFoundError, draw_video
appearance = pickle.loads(bytes.fromhex(sys.argv[1]))
try:
    draw_video(sys.argv[2], sys.argv[3], {}, appearance=appearance)
except FaceNotFoundError as exc:
    print(exc)
"""


@pytest.mark.parametrize("given", [False, True])
def test_appearance_pickles_small_by_its_face_and_fails_clearly_where_the_face_is_missing(tmp_path, monkeypatch,
                                                                                         given):
    # Made where the face is a file of its own (given, or found as this machine's face), unpickled where it
    # is gone and no other file holds it.
    face = pathlib.Path(_system_face())
    (tmp_path / "copy.ttf").write_bytes(face.read_bytes())
    monkeypatch.setattr(utils, "_system_face", lambda: str(tmp_path / "copy.ttf"))
    make_image(tmp_path / "in.png")
    appearance = viz.Appearance(font=tmp_path / "copy.ttf", roi_color="red") if given else viz.Appearance()
    data = pickle.dumps(appearance)
    assert len(data) < 1000
    assert pickle.loads(data) == appearance
    (tmp_path / "copy.ttf").unlink()
    ran = subprocess.run([sys.executable, "-c", textwrap.dedent(_WITHOUT_FACES), data.hex(), str(tmp_path / "in.png"),
                          str(tmp_path / "out.png")], capture_output=True, text=True, env=_cli_env(), check=False)
    assert ran.returncode == 0 and ran.stderr == "", ran.stderr
    named = appearance.face()  # "DejaVu Sans Book", say
    assert ran.stdout.startswith(f"the label face {named} (copy.ttf where the appearance was made) is not "
                                 "installed here: install it ("), ran.stdout
    if named.family == "DejaVu Sans":
        assert "Debian and Ubuntu: fonts-dejavu-core" in ran.stdout
    assert not (tmp_path / "out.png").exists()
    # Without labels the face is not needed.
    data = pickle.dumps(viz.Appearance(labels=False))
    ran = subprocess.run([sys.executable, "-c", textwrap.dedent(_WITHOUT_FACES), data.hex(), str(tmp_path / "in.png"),
                          str(tmp_path / "out.png")], capture_output=True, text=True, env=_cli_env(), check=False)
    assert (ran.returncode, ran.stdout, ran.stderr) == (0, "", "")
    assert (tmp_path / "out.png").exists()


def test_an_unpickled_appearance_finds_its_face_elsewhere_here(tmp_path):
    # Made with a copy of the face that is gone where it is unpickled: the installed face of that name is used.
    face = pathlib.Path(_system_face())
    (tmp_path / "copy.ttf").write_bytes(face.read_bytes())
    make_image(tmp_path / "in.png")
    data = pickle.dumps(viz.Appearance(font=tmp_path / "copy.ttf"))
    viz.draw_video(tmp_path / "in.png", tmp_path / "before.png", REGIONS, appearance=pickle.loads(data))
    (tmp_path / "copy.ttf").unlink()
    viz.draw_video(tmp_path / "in.png", tmp_path / "after.png", REGIONS, appearance=pickle.loads(data))
    assert (tmp_path / "before.png").read_bytes() == (tmp_path / "after.png").read_bytes()
