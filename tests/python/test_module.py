import subprocess
import sys
import textwrap

import pytest

import korvex_py
import _korvex_testing as kt


def test_version_and_name():
    assert korvex_py.__version__ == "1.0.0rc2"
    assert korvex_py.native_version() == korvex_py.__version__
    assert korvex_py.BOUNDARY_NAME == "korvex-py"


def test_native_version_signature_and_arguments():
    assert korvex_py.native_version.__text_signature__ == "()"
    with pytest.raises(TypeError):
        korvex_py.native_version(1)


def test_attribute_order():
    names = [n for n in vars(korvex_py) if not n.startswith("__") or n == "__version__"]
    assert names.index("__version__") < names.index("BOUNDARY_NAME") < names.index("native_version")


def test_reimport_returns_the_same_module():
    first = korvex_py
    del sys.modules["korvex_py"]
    import korvex_py as again

    assert again is first


def test_second_interpreter_is_refused():
    script = textwrap.dedent(
        """
        import korvex_py
        import _xxsubinterpreters as interpreters
        interp = interpreters.create()
        try:
            interpreters.run_string(interp, "import korvex_py")
        except Exception as exc:
            print(type(exc).__name__, exc)
        else:
            print("imported")
        """
    )
    out = subprocess.run([sys.executable, "-c", script], capture_output=True, text=True, check=True)
    assert "ImportError" in out.stdout
    assert "imported" not in out.stdout


@pytest.mark.parametrize(
    ("variant", "text", "message"),
    [
        ("invalid_input", "feature buffer length does not match rows*cols",
         "invalid v1 boundary input: feature buffer length does not match rows*cols"),
        ("unsupported_feature", "family descriptors", "unsupported v1 feature: family descriptors"),
        ("orchestrator", "-3", "v1 orchestrator error: BackendStatus(-3)"),
        ("gpu", "KORVEX_CUDA_V1_LIB", "v1 GPU boundary error: KORVEX_CUDA_V1_LIB is not set"),
    ],
)
def test_boundary_errors_are_value_errors(variant, text, message):
    with pytest.raises(ValueError) as info:
        kt.raise_boundary_error(variant, text)
    assert type(info.value) is ValueError
    assert info.value.args == (message,)


def test_escaping_bad_alloc_becomes_memory_error():
    with pytest.raises(MemoryError):
        kt.throw_bad_alloc()
