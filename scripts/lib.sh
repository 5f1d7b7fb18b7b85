# Shared set-up steps of the project's scripts (sourced).

# Ctrl-C stops a script at any moment. Without a trap bash goes on after a child that caught SIGINT and exited
# by itself (a Python probe that was starting up, apt, pip), since it stops only once a child was killed by it;
# with one it runs the trap as soon as that child ends.
trap 'rm -f "${korva_setup_log:-}"; exit 130' INT

# A service's environment (env -i) has no PATH: bash looks commands up on a default of its own, but hands the
# commands it runs none, so the build (pip, CMake, the compiler) would find no tool.
[[ "$(declare -p PATH 2>/dev/null)" == "declare -x "* ]] || export PATH=/usr/local/sbin:/usr/local/bin:/usr/sbin:/usr/bin:/sbin:/bin

# Debian packages the build and the tests need.
ensure_system_packages() {
  local missing=()
  command -v redis-server >/dev/null 2>&1 || missing+=(redis-server)
  command -v g++ >/dev/null 2>&1 || missing+=(g++)
  command -v make >/dev/null 2>&1 || missing+=(make)
  # libcurl's headers: the historian's metrics POST.
  [ -e /usr/include/x86_64-linux-gnu/curl/curl.h ] || [ -e /usr/include/curl/curl.h ] || \
    dpkg -s libcurl4-openssl-dev >/dev/null 2>&1 || missing+=(libcurl4-openssl-dev)
  if [ ${#missing[@]} -gt 0 ]; then
    local sudo=""
    [ "$(id -u)" -eq 0 ] || sudo="sudo"
    echo "set-up: installing Debian packages: ${missing[*]}" >&2
    $sudo apt-get update -qq
    DEBIAN_FRONTEND=noninteractive $sudo apt-get install -y -qq "${missing[@]}" >/dev/null
  fi
}

# The CPython versions the project supports (requires-python); CI proves the first and the last.
KORVA_PYTHON_VERSIONS=(3.10 3.11 3.12 3.13)

# Prints the interpreter's "3.X" when it is a supported CPython; fails otherwise.
python_version_of() {
  [ -n "$1" ] && [ -x "$1" ] || return 1
  local version
  version=$("$1" -c 'import sys; print("%d.%d" % sys.version_info[:2]) if sys.implementation.name == "cpython" else None' \
            2>/dev/null) || return 1
  [[ " ${KORVA_PYTHON_VERSIONS[*]} " == *" $version "* ]] || return 1
  echo "$version"
}

# A supported CPython: $KORVA_PYTHON (a path, a command or a version such as 3.13), else pyenv's (3.10, the
# host's own, first, then the newest), else python3.13 ... python3.10 or python3 on PATH. When it is the system's
# own interpreter (Debian's python3), the venv module and the headers come from apt.
find_python() {
  # Without $HOME (a service's environment, env -i) there is no pyenv unless PYENV_ROOT names one.
  local wanted=${KORVA_PYTHON:-} pyenv_root=${PYENV_ROOT:-${HOME:+$HOME/.pyenv}} candidates=() candidate version
  [ -n "$pyenv_root" ] || pyenv_root=/nonexistent
  if [ -n "$wanted" ]; then
    if [[ "$wanted" =~ ^3\.[0-9]+$ ]]; then
      candidates=("$pyenv_root"/versions/"$wanted".*/bin/python "$(command -v "python$wanted" 2>/dev/null || true)")
    else
      candidates=("$(command -v "$wanted" 2>/dev/null || echo "$wanted")")
    fi
  else
    candidates=("$pyenv_root"/versions/3.10.*/bin/python)
    for version in $(printf '%s\n' "${KORVA_PYTHON_VERSIONS[@]}" | sort -rV); do
      candidates+=("$pyenv_root"/versions/"$version".*/bin/python)
    done
    for version in $(printf '%s\n' "${KORVA_PYTHON_VERSIONS[@]}" | sort -rV); do
      candidates+=("$(command -v "python$version" 2>/dev/null || true)")
    done
    candidates+=("$(command -v python3 2>/dev/null || true)")
  fi
  for candidate in "${candidates[@]}"; do
    if python_version_of "$candidate" >/dev/null; then
      ensure_python_dev "$candidate"
      echo "$candidate"
      return 0
    fi
  done
  if [ -n "$wanted" ]; then
    echo "KORVA_PYTHON=$wanted is not a supported CPython (${KORVA_PYTHON_VERSIONS[*]})" >&2
  else
    echo "no supported CPython (${KORVA_PYTHON_VERSIONS[*]}) found: install one or set KORVA_PYTHON" >&2
  fi
  return 1
}

# The venv module and the C headers for an interpreter; a system interpreter gets them from apt.
ensure_python_dev() {
  local python=$1 version
  "$python" -c 'import ensurepip, os, sys, sysconfig
sys.exit(not os.path.exists(os.path.join(sysconfig.get_paths()["include"], "Python.h")))' 2>/dev/null && return 0
  version=$(python_version_of "$python")
  case "$(readlink -f "$python")" in
    /usr/bin/*)
      local sudo=""
      [ "$(id -u)" -eq 0 ] || sudo="sudo"
      echo "set-up: installing Debian packages: python$version-venv python$version-dev" >&2
      $sudo apt-get update -qq >&2
      DEBIAN_FRONTEND=noninteractive $sudo apt-get install -y -qq "python$version-venv" "python$version-dev" >/dev/null ;;
    *) echo "$python lacks the venv module or its C headers" >&2; return 1 ;;
  esac
}

# A venv with the pinned tools; made once (again when its interpreter is not PYTHON, or when a set-up stopped
# while making it), refreshed when the requirements change.
make_venv() {
  local python=$1 venv=$2 root
  root=$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)
  if [ -x "$venv/bin/python" ] && [ "$(interpreter_id "$venv/bin/python")" != "$(interpreter_id "$python")" ]; then
    echo "$venv was made by another interpreter: making it again" >&2
    rm -rf "$venv"
  elif [ -e "$venv" ] && [ ! -e "$venv/.made" ] && [ ! -e "$venv/.requirements" ]; then
    # Stopped (Ctrl-C) while being made: it may lack pip. (.requirements marks one made before .made was.)
    echo "$venv was left unfinished: making it again" >&2
    rm -rf "$venv"
  fi
  if [ ! -e "$venv" ]; then
    echo "set-up: making the venv $venv ($python)" >&2
    quietly "$python" -m venv "$venv"
    quietly "$venv/bin/pip" install -q --upgrade pip
    touch "$venv/.made"
  fi
  if ! cmp -s "$root/requirements-dev.txt" "$venv/.requirements"; then
    echo "set-up: installing the pinned tools of requirements-dev.txt into $venv" >&2
    quietly "$venv/bin/pip" install -q -r "$root/requirements-dev.txt"
    cp "$root/requirements-dev.txt" "$venv/.requirements"
  fi
}

# Runs a command with its output kept in a log, shown only when it fails: Ctrl-C stops it without its
# traceback (the trap above removes the log).
quietly() {
  local status=0
  korva_setup_log=$(mktemp "${TMPDIR:-/tmp}/korva-setup.XXXXXX")
  "$@" >"$korva_setup_log" 2>&1 || status=$?
  [ "$status" -eq 0 ] || cat "$korva_setup_log" >&2
  rm -f "$korva_setup_log"
  return "$status"
}

# What a build depends on of an interpreter (a venv's python gives its base's).
interpreter_id() {
  "$1" -c 'import sys; print(sys.base_prefix, sys.version)'
}

# Installs both distributions into a venv, rebuilt and reinstalled on every call: the product (the compiled
# modules, warnings as errors; further arguments are -C options of its build, made incrementally in BUILD_DIR), then the host
# layer from host/ (every file under host/korva_core, .proto files compiled). The product goes first: it
# replaces a wheel of older layout that still carried the host files.
#   install_project VENV BUILD_DIR [-C option ...]
install_project() {
  local venv=$1 build_dir=$2 root
  shift 2
  root=$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)
  # A build folder configured for another interpreter would build against it: start it afresh.
  local id
  id=$(interpreter_id "$venv/bin/python")
  if [ -d "$build_dir" ] && [ "$(cat "$build_dir/.interpreter" 2>/dev/null)" != "$id" ]; then
    rm -rf "$build_dir"
  fi
  if [ -d "$build_dir" ]; then
    echo "set-up: building the product in $build_dir (the changes only)" >&2
  else
    echo "set-up: building the product in $build_dir (the first build takes a few minutes)" >&2
  fi
  mkdir -p "$build_dir"
  echo "$id" > "$build_dir/.interpreter"
  quietly "$venv/bin/pip" install -q --no-build-isolation --no-deps --force-reinstall -C "build-dir=$build_dir" \
    -C cmake.define.KORVA_WERROR=ON "$@" "$root"
  echo "set-up: installing the host layer (host/)" >&2
  quietly "$venv/bin/pip" install -q --no-build-isolation --no-deps --force-reinstall "$root/host"
}

# pytest's options for KORVA_TEST_JOBS worker processes (default: half the cores, 4 at most; 1: none, the tests run
# in pytest's own process). Most tests wait on Redis, a process or a clock, so a few workers cut the run's time by
# as much while the machine keeps room for what each test starts.
test_workers() {
  local jobs=${KORVA_TEST_JOBS:-}
  if [ -z "$jobs" ]; then
    jobs=$(( $(nproc 2>/dev/null || echo 2) / 2 ))
    [ "$jobs" -le 4 ] || jobs=4
  fi
  if ! [[ "$jobs" =~ ^[0-9]+$ ]] || [ "$jobs" -lt 1 ]; then
    echo "KORVA_TEST_JOBS=$jobs is not a number of worker processes (1 or more)" >&2
    return 1
  fi
  [ "$jobs" -le 1 ] || echo "-n $jobs"
}
