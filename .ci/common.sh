# shellcheck shell=bash
# Shared by trinx.sh, run-tests.sh and .ci/run (sourced, not run): the
# package list, the package installation and the CMake build steps.

TRINX_ROOT=$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd -P)
TRINX_JOBS=${TRINX_JOBS:-2}

trinx_note() { printf '%s\n' "$*" >&2; }

# The Debian packages, one per line.
trinx_packages() {
  sed -e 's/#.*//' -e 's/[[:space:]]\+/\n/g' "$TRINX_ROOT/.ci/packages.txt" | grep -v '^$'
}

# The packages of the list that are not installed.
trinx_missing_packages() {
  local pkgs installed
  pkgs=$(trinx_packages)
  # One dpkg-query for all: it is on the path of every trinx.sh start.
  # shellcheck disable=SC2086
  installed=$(dpkg-query -W -f='${Package} ${db:Status-Status}\n' $pkgs 2>/dev/null |
              awk '$2 == "installed" { print $1 }' || true)
  comm -23 <(sort -u <<<"$pkgs") <(sort -u <<<"$installed")
}

# Runs a command as root: directly when we are root, through sudo otherwise.
trinx_as_root() {
  if [ "$(id -u)" -eq 0 ]; then
    "$@"
  elif command -v sudo >/dev/null 2>&1; then
    sudo "$@"
  else
    trinx_note "Need root rights for: $*"
    trinx_note "Run as root, install sudo, or install the packages in .ci/packages.txt yourself and set TRINX_NO_INSTALL=1."
    return 1
  fi
}

trinx_apt() {
  trinx_as_root env DEBIAN_FRONTEND=noninteractive apt-get "$@"
}

# apt-get update, retried: a mirror hiccup should not fail a whole CI run.
trinx_apt_update() {
  local try
  for try in 1 2 3; do
    trinx_apt update -q && return 0
    trinx_note "apt-get update failed (try $try of 3)"
    sleep $((try * 5))
  done
  return 1
}

# Installs the given packages (after apt-get update).
trinx_apt_install() {
  trinx_apt_update || return 1
  trinx_apt install -y -q --no-install-recommends "$@"
}

# Installs what is missing of the list; does nothing when all is there, when
# TRINX_NO_INSTALL is set, or on a system without dpkg and apt-get.
trinx_install_missing() {
  [ -n "${TRINX_NO_INSTALL:-}" ] && return 0
  if ! command -v dpkg-query >/dev/null 2>&1 || ! command -v apt-get >/dev/null 2>&1; then
    trinx_note "No dpkg/apt-get here: install the packages of .ci/packages.txt by other means."
    return 0
  fi
  local missing
  missing=$(trinx_missing_packages) || return 1
  [ -z "$missing" ] && return 0
  trinx_note "Installing Debian packages: $(tr '\n' ' ' <<<"$missing")"
  # shellcheck disable=SC2086
  trinx_apt_install $missing >&2
}

# Runs a command while holding the build directory's lock, so that two
# wrappers started at once do not run two builds in one tree.
trinx_locked() {
  local dir=$1
  shift
  mkdir -p "$dir"
  if command -v flock >/dev/null 2>&1; then
    ( flock 9 && "$@" ) 9>"$dir/.trinx-build.lock"
  else
    "$@"
  fi
}

# trinx_configure DIR [cmake options...]: configures DIR from the source tree,
# with Ninja when it is there. A directory already configured keeps its
# generator; the options are applied again.
trinx_configure() {
  local dir=$1
  shift
  local gen=()
  if [ ! -f "$dir/CMakeCache.txt" ] && command -v ninja >/dev/null 2>&1; then
    gen=(-G Ninja)
  fi
  cmake -S "$TRINX_ROOT" -B "$dir" "${gen[@]}" "$@"
}

# trinx_build DIR [target...]: builds; a no-op when everything is up to date.
trinx_build() {
  local dir=$1
  shift
  local targets=()
  local t
  for t in "$@"; do targets+=(--target "$t"); done
  cmake --build "$dir" -j "$TRINX_JOBS" "${targets[@]}"
}
