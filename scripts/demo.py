"""What the module can show today: its frame and version."""

import korvex_py

print(f"korvex_py {korvex_py.__version__} ({korvex_py.BOUNDARY_NAME})")
print(f"native_version() -> {korvex_py.native_version()}")
