import os
import shutil
import subprocess

import pytest


@pytest.fixture(scope="session")
def dezarun():
    path = os.environ.get("DEZARUN") or shutil.which("dezarun")
    if not path:
        pytest.fail("DEZARUN is not set: run the tests through ctest")
    return path


@pytest.fixture(scope="session")
def examples():
    here = os.path.dirname(os.path.abspath(__file__))
    return os.environ.get("DEZA_EXAMPLES") or os.path.join(here, "..", "..", "..", "examples")


@pytest.fixture
def cli(dezarun):
    """Runs dezarun with an argument list; returns (status, stdout, stderr)."""
    def call(*argv):
        done = subprocess.run([dezarun, *argv], capture_output=True, text=True, check=False)
        return done.returncode, done.stdout, done.stderr
    return call
