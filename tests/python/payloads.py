"""The GPU payload libraries built next to the module for the tests: a host reference payload
and variants that misbehave on purpose (payloads/ at the repository root)."""

import os
from pathlib import Path

import pytest

import korvex_py

# KORVEX_TEST_PAYLOAD_DIR overrides; by default they sit beside the module in the build tree.
PAYLOAD_DIR = Path(os.environ.get("KORVEX_TEST_PAYLOAD_DIR")
                   or Path(korvex_py.__file__).parent / "payloads")


def payload(variant):
    path = PAYLOAD_DIR / f"korvex_payload_{variant}.so"
    if not path.exists():
        pytest.skip(f"payload {path} is not built (set KORVEX_TEST_PAYLOAD_DIR)")
    return str(path)
