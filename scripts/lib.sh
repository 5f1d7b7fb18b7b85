# Shared set-up steps of the project's scripts (sourced).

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
    echo "installing Debian packages: ${missing[*]}" >&2
    $sudo apt-get update -qq
    DEBIAN_FRONTEND=noninteractive $sudo apt-get install -y -qq "${missing[@]}" >/dev/null
  fi
}

# A CPython 3.10 interpreter: $KORVA_PYTHON, pyenv's 3.10, or python3.10 on PATH.
find_python310() {
  local candidate
  for candidate in "${KORVA_PYTHON:-}" "$HOME"/.pyenv/versions/3.10*/bin/python /root/.pyenv/versions/3.10*/bin/python \
                   "$(command -v python3.10 2>/dev/null || true)"; do
    if [ -n "$candidate" ] && [ -x "$candidate" ] && \
       "$candidate" -c 'import sys; sys.exit(sys.version_info[:2] != (3, 10))' 2>/dev/null; then
      echo "$candidate"
      return 0
    fi
  done
  echo "no Python 3.10 found: install one (pyenv install 3.10) or set KORVA_PYTHON" >&2
  return 1
}

# A venv with the pinned tools; made once, refreshed when requirements change.
make_venv() {
  local python=$1 venv=$2 root
  root=$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)
  if [ ! -x "$venv/bin/python" ]; then
    "$python" -m venv "$venv"
    "$venv/bin/pip" install -q --upgrade pip
  fi
  if ! cmp -s "$root/requirements-dev.txt" "$venv/.requirements"; then
    "$venv/bin/pip" install -q -r "$root/requirements-dev.txt"
    cp "$root/requirements-dev.txt" "$venv/.requirements"
  fi
}

# Installs both distributions into a venv, rebuilt and reinstalled on every call: the product (the compiled
# modules; any further arguments are -C options of its build, made incrementally in BUILD_DIR), then the host
# layer from host/ (every file under host/korva_core, .proto files compiled). The product goes first: it
# replaces a wheel of older layout that still carried the host files.
#   install_project VENV BUILD_DIR [-C option ...]
install_project() {
  local venv=$1 build_dir=$2 root
  shift 2
  root=$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)
  "$venv/bin/pip" install -q --no-build-isolation --no-deps --force-reinstall -C "build-dir=$build_dir" "$@" "$root"
  "$venv/bin/pip" install -q --no-build-isolation --no-deps --force-reinstall "$root/host"
}
