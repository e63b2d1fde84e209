"""The Python layer is typed: mypy accepts the package (against the native module's stubs) and the
worked example that uses it."""

import subprocess
import sys
from pathlib import Path

import pytest

ROOT = Path(__file__).resolve().parents[2]


@pytest.mark.parametrize(
    "target", [["-p", "zelki"], [str(ROOT / "examples" / "worked_example.py")]],
    ids=["package", "worked_example"],
)
def test_mypy_accepts(tmp_path, target):
    pytest.importorskip("mypy")
    # The installed package (with its .pyi stubs and py.typed marker) is what users type-check
    # against, so mypy runs from outside the source tree.
    result = subprocess.run(
        [sys.executable, "-m", "mypy", "--ignore-missing-imports", "--no-incremental", *target],
        cwd=tmp_path, capture_output=True, text=True, check=False,
    )
    assert result.returncode == 0, result.stdout + result.stderr
