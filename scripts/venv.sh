# Sourced by the scripts: creates .venv on first use and installs the pinned tools;
# a second run reuses it unless requirements-dev.txt changed.
root="$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)"
venv="$root/.venv"
python_bin="${KORVEX_PYTHON:-python3}"
if [ ! -x "$venv/bin/python" ]; then
  "$python_bin" -m venv "$venv"
fi
stamp="$venv/.korvex-requirements"
if ! cmp -s "$root/requirements-dev.txt" "$stamp"; then
  "$venv/bin/python" -m pip install -q --upgrade pip
  "$venv/bin/python" -m pip install -q -r "$root/requirements-dev.txt"
  cp "$root/requirements-dev.txt" "$stamp"
fi
export PATH="$venv/bin:$PATH"
