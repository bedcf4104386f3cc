"""What the installed distribution carries besides the modules."""

import importlib.metadata

import pytest

import qelbo_sdk.visualize

DISTRIBUTION = "qelbo-sdk-viz-roi"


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
