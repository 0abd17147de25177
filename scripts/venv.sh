# Sourced by the scripts: creates .venv on first use and installs the pinned tools of the
# files in $requirements (default requirements-dev.txt); a second run reuses it unless one of
# those files changed. KORVEX_SETUP_VERBOSE=1 says what it is doing.
root="$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)"
venv="$root/.venv"
python_bin="${KORVEX_PYTHON:-python3}"
requirements="${requirements:-requirements-dev.txt}"
say() { if [ "${KORVEX_SETUP_VERBOSE:-0}" = "1" ]; then echo "$@"; fi; }
if [ ! -x "$venv/bin/python" ]; then
  say "setup: creating $venv"
  "$python_bin" -m venv "$venv"
fi
stamp="$venv/.korvex-${requirements%.txt}"
if ! (cd "$root" && cat "$requirements" requirements-demo.txt) | cmp -s - "$stamp"; then
  say "setup: installing from PyPI into .venv: $(cd "$root" && grep -hv '^#' "$requirements" requirements-demo.txt | grep -v '^-r' | sort -u | tr '\n' ' ')"
  "$venv/bin/python" -m pip install -q --upgrade pip
  "$venv/bin/python" -m pip install -q -r "$root/$requirements"
  (cd "$root" && cat "$requirements" requirements-demo.txt) > "$stamp"
fi
export PATH="$venv/bin:$PATH"
