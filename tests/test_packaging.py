"""What the installed distribution carries besides the modules."""

import importlib.metadata
import pathlib
import re
import shlex

import pytest

import qelbo_sdk.visualize

DISTRIBUTION = "qelbo-sdk-viz-roi"
_ROOT = pathlib.Path(__file__).resolve().parent.parent


@pytest.fixture
def distribution():
    try:
        return importlib.metadata.distribution(DISTRIBUTION)
    except importlib.metadata.PackageNotFoundError:
        pytest.skip(f"{DISTRIBUTION} is not installed (the package is imported from a source tree)")


def test_version_of_the_package_is_the_distributions(distribution):
    assert qelbo_sdk.visualize.__version__ == distribution.version


def test_license_file_is_installed(distribution):
    licenses = [f for f in distribution.files or [] if f.name == "LICENSE"]
    assert licenses, "no LICENSE among the distribution's files"
    assert "MIT License" in licenses[0].read_text()


@pytest.mark.compiled
def test_compiled_module_binds_no_version(compiled):
    # The module's namespace is fixed; the version lives in the package.
    assert "__version__" not in vars(compiled)


def _declared_dependencies(pyproject_text):
    """The requirements of ``[project] dependencies`` in pyproject.toml (a plain list of strings)."""
    match = re.search(r"^dependencies\s*=\s*\[(.*?)\]", pyproject_text, re.M | re.S)
    assert match, "pyproject.toml has no dependencies list"
    return re.findall(r'"([^"]+)"', match[1])


def test_full_opencv_lines_install_every_other_requirement():
    # tools/test_install.sh OPENCV=full runs these README lines as written, so they must name every
    # requirement but the headless OpenCV, with the same bounds.
    readme = (_ROOT / "README.md").read_text(encoding="utf-8")
    block = re.search(r"<!-- full-opencv: begin[^>]*-->\n(.*?)<!-- full-opencv: end -->", readme, re.S)
    assert block, "README.md has no full-opencv block"
    lines = [shlex.split(line) for line in block[1].splitlines() if line.strip()]
    assert [line[:4] for line in lines] == [["python", "-m", "pip", "install"]] * 2
    first, second = lines[0][4:], lines[1][4:]
    declared = _declared_dependencies((_ROOT / "pyproject.toml").read_text(encoding="utf-8"))
    assert sorted(first) == sorted(["opencv-python"] + [r for r in declared if not r.startswith("opencv-python")])
    assert second[0] == "--no-deps" and len(second) == 2 and re.fullmatch(r"qelbo_sdk_viz_roi-\S+\.whl", second[1])
