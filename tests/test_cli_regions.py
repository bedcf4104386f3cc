"""Tests of the command line's regions files: units, numbers the file may hold, the published JSON Schema."""

import json
import pathlib

import cv2
import numpy as np
import pytest

from cli_helpers import (GREEN, _box, assert_one_error_line, drawn_by_module, listing, make_image, opaque, run_cli,
                         write_json)


EDGE = [[0.5, 0.5], [1.0, 0.5], [1.0, 1.0], [0.5, 1.0]]  # the bottom-right quarter, touching the edges
HALF_BOX = [[160, 120], [320, 120], [320, 240], [160, 240]]  # the same quarter of 320 x 240, in pixels
MIXED = "mixes values at or above 1.0 with fractions"

# (id, regions file, what the drawing class must be given, warning expected on standard error)
UNITS_CASES = [
    ("fractions touching the edge", {"units": "fraction", "polygons": [{"points": EDGE}]},
     [("polygons", [("", HALF_BOX)])], None),
    ("region units override the file's", {"units": "pixel", "polygons": [{"points": EDGE, "units": "fraction"}]},
     [("polygons", [("", HALF_BOX)])], None),
    ("fractions below 1.0 stay fractions", {"units": "fraction", "polygons": [{"points": _box(0.5, 0.5, 0.75, 0.75)}]},
     [("polygons", [("", _box(0.5, 0.5, 0.75, 0.75))])], None),
    ("no units: the drawing class's rule, with a warning", {"polygons": [{"name": "corner", "points": EDGE}]},
     [("polygons", [("corner", EDGE)])], 'zones.json: polygons[0] ("corner") ' + MIXED),
    ("no units, pixels and a half pixel", {"polygons": [{"points": [[10, 10], [100, 10], [100, 0.5]]}]},
     [("polygons", [("", [[10, 10], [100, 10], [100, 0.5]])])], "zones.json: polygons[0] " + MIXED),
    ("no units, whole pixels with zeros", {"polygons": [{"points": [[0, 0], [100, 0], [100, 50]]}]},
     [("polygons", [("", [[0, 0], [100, 0], [100, 50]])])], None),
    ("a line along the bottom edge", {"units": "fraction", "lines": [{"label": "edge", "points": [[0, 1.0], [1.0, 1.0]]}]},
     [("lines", [[[0, 240], [320, 240]]])], None),
    ("a line without units", {"lines": [{"points": [[0.5, 0.2], [1, 1]]}]},
     [("lines", [[[0.5, 0.2], [1, 1]]])], "zones.json: lines[0] " + MIXED),
]


@pytest.mark.parametrize("data, calls, warning", [c[1:] for c in UNITS_CASES], ids=[c[0] for c in UNITS_CASES])
def test_units_of_the_regions_file(tmp_path, data, calls, warning):
    image = make_image(tmp_path / "in.png")
    write_json(tmp_path / "zones.json", data)
    result = run_cli("--image", "in.png", "--rois", "zones.json", "--out", "out.png", cwd=tmp_path)
    assert result.returncode == 0, result.stderr
    if warning is None:
        assert result.stderr == ""
    else:
        lines = result.stderr.splitlines()
        assert len(lines) == 1 and lines[0].startswith("warning: ") and warning in lines[0], result.stderr
        assert '"units": "fraction"' in lines[0]  # how to say what was meant
    steps = []
    for kind, records in calls:
        if kind == "polygons":
            steps.append((kind, records, GREEN, opaque(GREEN)))
        else:
            labels = [line.get("label", f"line_{i + 1}") for i, line in enumerate(data["lines"])]
            steps.append((kind, records, labels, opaque(GREEN)))
    assert np.array_equal(cv2.imread(str(tmp_path / "out.png")), drawn_by_module(image, steps))


def test_pixel_units_keep_a_zone_below_one_pixel_in_the_corner(tmp_path):
    image = make_image(tmp_path / "in.png")
    corner = {"points": [[0, 0], [0.9, 0], [0.9, 0.9]]}
    write_json(tmp_path / "pixels.json", {"units": "pixel", "polygons": [corner]})
    write_json(tmp_path / "judged.json", {"polygons": [corner]})
    for name in ("pixels", "judged"):
        result = run_cli("--image", "in.png", "--rois", f"{name}.json", "--out", f"{name}.png", cwd=tmp_path)
        assert result.returncode == 0 and result.stderr == "", result.stderr
    assert np.array_equal(cv2.imread(str(tmp_path / "pixels.png"))[2:, 2:], image[2:, 2:])
    # Judged by its values, the same zone is in fractions and covers most of the frame.
    assert not np.array_equal(cv2.imread(str(tmp_path / "judged.png"))[100:110, 250:260], image[100:110, 250:260])




# --------------------------------------------------------------------------
# Numbers out of range: one error line naming the file and the region, nothing drawn

LONG = "1" + "0" * 5000  # more digits than Python converts to an int

# (id, regions file text, text of the error after "zones.json: ")
RANGE_CASES = [
    ("float beyond the bound", '{"polygons": [{"name": "far", "points": [[0, 0], [1e300, 0], [5, 5]]}]}',
     'polygons[0] ("far").points[1]: x = 1e+300 is out of range (coordinates are at most 1,000,000 in magnitude)'),
    ("float too large for a double", '{"lines": [{"points": [[0, 0], [5, 1e999]]}]}',
     "lines[0].points[1]: y = 1e999 is out of range"),
    ("integer of 5001 digits", '{"lines": [{"label": "gate", "points": [[0, 0], [%s, 5]]}]}' % LONG,
     'lines[0] ("gate").points[1]: x = 100000000000...000000 (5001 characters) is out of range'),
    ("negative integer of 5001 digits", '{"polygons": [{"points": [[0, 0], [5, 5], [1, -%s]]}]}' % LONG,
     "polygons[0].points[2]: y = -10000000000...000000 (5002 characters) is out of range"),
    ("just past the bound", '{"units": "pixel", "lines": [{"points": [[-1000001, 0], [5, 5]]}]}',
     "lines[0].points[0]: x = -1000001 is out of range"),
    ("a fraction past the bound", '{"units": "fraction", "lines": [{"points": [[0, 0], [0.5, -1000000.5]]}]}',
     "lines[0].points[1]: y = -1000000.5 is out of range"),
    # Long numbers elsewhere are named as what they are, shortened.
    ("long integer as a colour channel", '{"lines": [{"points": [[0, 0], [5, 5]], "color": [0, 0, %s]}]}' % LONG,
     'lines[0]: "color": not a colour: [0, 0, 100000000000...000000 (5001 characters)]'),
    ("long integer as a name", '{"polygons": [{"name": %s, "points": [[0, 0], [5, 0], [5, 5]]}]}' % LONG,
     'polygons[0]: "name" must be a string'),
    ("NaN is still not finite", '{"lines": [{"points": [[0, 0], [NaN, 5]]}]}',
     "lines[0].points[1]: coordinates must be finite numbers, got [NaN, 5]"),
]


@pytest.mark.parametrize("text, fragment", [c[1:] for c in RANGE_CASES], ids=[c[0] for c in RANGE_CASES])
def test_numbers_out_of_range_are_one_error_line(tmp_path, text, fragment):
    make_image(tmp_path / "in.png")
    (tmp_path / "zones.json").write_text(text, encoding="utf-8")
    result = run_cli("in.png", "-r", "zones.json", "-o", "out.png", cwd=tmp_path)
    assert_one_error_line(result, 1, f"zones.json: {fragment}")
    assert listing(tmp_path) == ["in.png", "zones.json"]


def test_coordinates_at_the_bound_are_drawn(tmp_path):
    image = make_image(tmp_path / "in.png")
    big = [[-1_000_000, -1_000_000], [1_000_000, -1_000_000], [1_000_000, 1_000_000.0]]
    write_json(tmp_path / "zones.json", {"units": "pixel", "polygons": [{"name": "all", "points": big}]})
    result = run_cli("in.png", "-r", "zones.json", "-o", "out.png", cwd=tmp_path)
    assert result.returncode == 0 and result.stderr == "", result.stderr
    expected = drawn_by_module(image, [("polygons", [("all", big)], GREEN, opaque(GREEN))])
    assert np.array_equal(cv2.imread(str(tmp_path / "out.png")), expected)


# --------------------------------------------------------------------------
# The published JSON Schema: the examples of docs/cli.md, and the same verdict as the command

DOCS = pathlib.Path(__file__).resolve().parents[1] / "docs"
SCHEMA = json.loads((DOCS.parent / "src/qelbo_sdk/visualize/cli/regions.schema.json").read_text(encoding="utf-8"))


def schema_errors(value, schema=SCHEMA, where="$"):
    """What ``value`` breaks of ``schema``, for the keywords that the regions schema uses."""
    if "$ref" in schema:
        name = schema["$ref"].removeprefix("#/$defs/")
        return schema_errors(value, SCHEMA["$defs"][name], where)
    errors = []
    kind = schema.get("type")
    types = {"object": dict, "array": list, "string": str}
    if kind in types and not isinstance(value, types[kind]):
        return [f"{where}: not {kind}"]
    if kind in ("number", "integer") and (isinstance(value, bool) or not isinstance(value, (int, float)) or
                                         (kind == "integer" and not isinstance(value, int))):
        return [f"{where}: not {kind}"]
    if "enum" in schema and value not in schema["enum"]:
        errors.append(f"{where}: not one of {schema['enum']}")
    if "minimum" in schema and not value >= schema["minimum"]:
        errors.append(f"{where}: below {schema['minimum']}")
    if "maximum" in schema and not value <= schema["maximum"]:
        errors.append(f"{where}: above {schema['maximum']}")
    if isinstance(value, dict):
        properties = schema.get("properties", {})
        errors += [f"{where}: missing {key}" for key in schema.get("required", []) if key not in value]
        if schema.get("additionalProperties") is False:
            errors += [f"{where}: unknown {key}" for key in value if key not in properties]
        for key, item in value.items():
            if key in properties:
                errors += schema_errors(item, properties[key], f"{where}.{key}")
    if isinstance(value, list):
        if len(value) < schema.get("minItems", 0) or len(value) > schema.get("maxItems", len(value)):
            errors.append(f"{where}: {len(value)} items")
        for index, item in enumerate(value):
            prefix = schema.get("prefixItems", [])
            sub = prefix[index] if index < len(prefix) else schema.get("items")
            if sub is not None:
                errors += schema_errors(item, sub, f"{where}[{index}]")
    if "oneOf" in schema and sum(not schema_errors(value, sub, where) for sub in schema["oneOf"]) != 1:
        errors.append(f"{where}: not exactly one of the choices")
    return errors


def _docs_examples():
    text = (DOCS / "cli.md").read_text(encoding="utf-8")
    return [block.split("\n", 1)[1] for block in text.split("```")[1::2] if block.startswith("json\n")]


def test_docs_examples_follow_the_schema_and_are_read_by_the_command(tmp_path):
    examples = [*_docs_examples(), (DOCS / "zones.json").read_text(encoding="utf-8")]
    assert len(examples) >= 2
    make_image(tmp_path / "in.png")
    for number, text in enumerate(examples):
        assert schema_errors(json.loads(text)) == [], text
        (tmp_path / f"example{number}.json").write_text(text, encoding="utf-8")
        result = run_cli("in.png", "-r", f"example{number}.json", "-o", "out.png", "-q", cwd=tmp_path)
        assert result.returncode == 0, result.stderr


# Regions files the schema and the command both refuse (the command's own checks, like the mixed
# units warning or a colour name that does not exist, go further than a schema can).
REFUSED = [
    {"polygon": []},
    {"units": "px"},
    {"polygons": {}},
    {"polygons": [{"name": "a"}]},
    {"polygons": [{"points": [[0, 0], [1, 1]]}]},
    {"polygons": [{"points": [[0, 0], [1, 1], [2, "2"]]}]},
    {"polygons": [{"points": [[0, 0], [1, 1], [2, 2, 2]]}]},
    {"polygons": [{"points": [[0, 0], [1, 1], [True, 2]]}]},
    {"polygons": [{"points": [[0, 0], [1, 1], [2, 2]], "colour": "red"}]},
    {"polygons": [{"points": [[0, 0], [1, 1], [2, 2]], "outline": [1, 2]}]},
    {"polygons": [{"points": [[0, 0], [1, 1], [2, 2]], "color": [0, 0, 256]}]},
    {"polygons": [{"points": [[0, 0], [1, 1], [2, 2]], "name": 7}]},
    {"polygons": [{"points": [[0, 0], [1, 1], [2, 1_000_001]]}]},
    {"lines": [{"points": [[0, 0], [1, 1], [2, 2]]}]},
    {"lines": [{"points": [[0, 0], [1, 1]], "outline": "red"}]},
    {"lines": [{"points": [[0, 0], [1, 1]], "label": ["a"]}]},
    {"lines": [{"points": [[0, 0], [-1e7, 1]]}]},
]
ACCEPTED = [
    {},
    {"units": "pixel", "lines": [{"points": [[0, 0], [1_000_000, -1_000_000]]}]},
    {"polygons": [{"points": [[0, 0], [1, 1], [2, 2]], "color": "#ff000080", "outline": [1, 2, 3, 4],
                   "units": "fraction", "name": "a"}]},
]


@pytest.mark.parametrize("data", REFUSED + ACCEPTED, ids=[json.dumps(d)[:60] for d in REFUSED + ACCEPTED])
def test_schema_and_command_agree(data):
    from qelbo_sdk.visualize.cli import regions

    refused_by_schema = bool(schema_errors(data))
    try:
        regions.parse_regions(json.loads(json.dumps(data)))
    except ValueError:
        refused = True
    else:
        refused = False
    assert refused_by_schema == refused == (data in REFUSED)


@pytest.mark.parametrize("data, warning", [
    ({"units": "pixel", "polygons": [{"name": "far", "points": [[3000, 10], [3800, 10], [3400, 200]]}]},
     'zones.json: polygons[0] ("far") lies wholly outside the 320x240 frame (x 3000 to 3800, y 10 to 200 in '
     "pixels), so nothing of it is drawn"),
    # Pixel values kept under "units": "fraction": taken as fractions, far outside.
    ({"units": "fraction", "lines": [{"points": [[10, 10], [200, 100]]}]},
     "zones.json: lines[0] lies wholly outside the 320x240 frame (x 3200 to 64000, y 2400 to 24000 in pixels)"),
    ({"polygons": [{"name": "above", "points": [[10, -90], [100, -90], [50, -1]]}]}, 'polygons[0] ("above") lies'),
    ({"polygons": [{"name": "in", "points": [[-50, -50], [400, -50], [400, 300]]}]}, None),  # around the frame
])
def test_a_region_wholly_outside_the_frame_is_warned(tmp_path, data, warning):
    make_image(tmp_path / "in.png")
    write_json(tmp_path / "zones.json", data)
    result = run_cli("in.png", "-r", "zones.json", "-o", "out.png", "-q", cwd=tmp_path)
    assert result.returncode == 0
    if warning is None:
        assert result.stderr == ""
    else:
        assert result.stderr.startswith("warning: ") and warning in result.stderr and result.stderr.count("\n") == 1
