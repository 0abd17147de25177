"""The type information shipped in the wheel: korvex's annotations and korvex_py's stubs, checked
by mypy, and the stubs compared with the extension module itself by stubtest."""

import os
import subprocess
import sys
from pathlib import Path

import pytest

pytest.importorskip("mypy")

ROOT = Path(__file__).resolve().parents[2]
PACKAGES = ROOT / "python"

USAGE = '''
import numpy as np
import korvex
import korvex_py

report = korvex_py.analyze_continuous_buffers({}, b"", b"", rows=1, cols=1)
best: list[int] = report.ranked_indices(limit=3)
pvalues = report.significance_pvalues()
result = korvex.search(np.zeros((3, 2)), np.zeros(3), top=None)
label: str = result.columns["interaction"][0]
coverage: korvex.Coverage = result.coverage
'''

WRONG = '''
import korvex_py
korvex_py.analyze_continuous_buffers({}, [1.0], b"", rows=1, cols=1)
korvex_py.native_version(1)
'''


@pytest.fixture(scope="module")
def stub_path(tmp_path_factory):
    """A search path holding the stubs as mypy reads a module's stub: korvex_py.pyi."""
    path = tmp_path_factory.mktemp("stubs")
    (path / "korvex_py.pyi").symlink_to(PACKAGES / "korvex_py-stubs" / "__init__.pyi")
    return path


def mypy(stub_path, *args, cwd):
    env = dict(os.environ, MYPYPATH=os.pathsep.join([str(stub_path), str(PACKAGES)]),
               PYTHONPATH=os.pathsep.join(sys.path))
    return subprocess.run([sys.executable, "-m", "mypy", "--config-file",
                           str(ROOT / "pyproject.toml"), "--cache-dir", str(cwd / ".mypy"),
                           *args], env=env, cwd=cwd, capture_output=True, text=True, timeout=600)


def test_korvex_and_a_typed_caller_check(stub_path, tmp_path):
    (tmp_path / "usage.py").write_text(USAGE)
    done = mypy(stub_path, str(PACKAGES / "korvex"), "usage.py", cwd=tmp_path)
    assert done.returncode == 0, done.stdout + done.stderr
    (tmp_path / "wrong.py").write_text(WRONG)
    wrong = mypy(stub_path, "wrong.py", cwd=tmp_path)
    assert wrong.returncode == 1
    assert 'Argument 2 to "analyze_continuous_buffers" has incompatible type' in wrong.stdout
    assert 'Too many arguments for "native_version"' in wrong.stdout


def test_stubs_match_the_extension_module(stub_path, tmp_path):
    env = dict(os.environ, MYPYPATH=str(stub_path), PYTHONPATH=os.pathsep.join(sys.path))
    done = subprocess.run([sys.executable, "-m", "mypy.stubtest", "korvex_py",
                           "--mypy-config-file", str(ROOT / "pyproject.toml")],
                          env=env, cwd=tmp_path, capture_output=True, text=True, timeout=600)
    assert done.returncode == 0, done.stdout + done.stderr


def test_markers_ship_with_the_packages():
    assert (PACKAGES / "korvex" / "py.typed").exists()
    assert (PACKAGES / "korvex_py-stubs" / "__init__.pyi").exists()
