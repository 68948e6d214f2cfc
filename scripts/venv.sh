# The project's virtual environments, one per interpreter. Sourced by the interpreter scripts
# (scripts/python-packaged, scripts/python314t); the caller defines `log`.

# describe PYTHON: what tells interpreters apart (version and ABI flags), the same for a venv as
# for the interpreter it was made from.
describe_python() {
  "$1" -c 'import sys, sysconfig; print(sys.version_info[:3], sysconfig.get_config_var("ABIFLAGS"), sys.base_prefix)' 2>/dev/null
}

# A pip wheel that an interpreter carries: the distribution's python-wheels folder, or the wheel
# bundled with ensurepip in a build from source. Prints nothing when there is none.
bundled_pip_wheel() {
  "$1" - <<'EOF' 2>/dev/null
import glob, os, sys, sysconfig
places = [os.path.join(sys.base_prefix, "share", "python-wheels")]
try:
    import ensurepip
    places.append(os.path.join(os.path.dirname(ensurepip.__file__), "_bundled"))
except ImportError:
    pass
for place in places:
    wheels = sorted(glob.glob(os.path.join(place, "pip-*.whl")))
    if wheels:
        print(wheels[-1])
        break
EOF
}

# ensure_venv PYTHON VENV: a virtual environment of PYTHON with pip, made anew when VENV is missing,
# broken, or was made by another interpreter.
ensure_venv() {
  local python="$1" venv="$2" wanted wheel
  wanted=$(describe_python "$python")
  if [ -x "$venv/bin/python" ] && [ "$(describe_python "$venv/bin/python")" = "$wanted" ] &&
    "$venv/bin/python" -m pip --version >/dev/null 2>&1; then
    return
  fi
  log "creating ${venv#"$root/"}"
  rm -rf "$venv"
  "$python" -m venv --without-pip "$venv"
  # pip from the wheel the interpreter carries, offline (a distribution's ensurepip may look for
  # its wheels at a system path that belongs to another Python).
  wheel=$(bundled_pip_wheel "$python")
  if [ -n "$wheel" ]; then
    "$venv/bin/python" "$wheel/pip" install -q --no-index "$wheel"
  else
    "$python" -m pip --python "$venv/bin/python" install -q pip
  fi
}

# pip_quietly PYTHON ARGUMENT...: PYTHON's pip, its output on stderr without the warnings about
# the machine's index configuration; returns pip's status.
pip_quietly() {
  local python="$1"
  shift
  "$python" -m pip --disable-pip-version-check "$@" 2>&1 |
    { grep -v -E "^WARNING: (Location|Disabling truststore)" || true; } >&2
  return "${PIPESTATUS[0]}"
}

# ensure_requirements VENV FILE...: installs the requirements files into VENV unless the same ones
# were installed last time.
ensure_requirements() {
  local venv="$1" stamp="$1/.requirements.stamp" wanted args=() file
  shift
  wanted=$(cat "$@")
  if [ -f "$stamp" ] && [ "$(cat "$stamp")" = "$wanted" ]; then return; fi
  for file in "$@"; do args+=(-r "$file"); done
  log "installing ${*#"$root/"} into ${venv#"$root/"}"
  pip_quietly "$venv/bin/python" install -q "${args[@]}" || { log "installing the requirements failed"; exit 1; }
  printf '%s' "$wanted" > "$stamp"
}
