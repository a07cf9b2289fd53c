#!/usr/bin/env bash
# Runs trinx from this source tree: installs the Debian packages it needs when
# some are missing, builds it (quietly; a no-op when it is up to date), then
# runs it with all arguments, in the current directory.
#
#   ./trinx.sh [switches] <file> [arguments]
#
# Environment: TRINX_BUILD_DIR (default: build/ in this tree),
# TRINX_NO_INSTALL=1 to skip the package check.
set -euo pipefail

. "$(dirname "$(readlink -f "${BASH_SOURCE[0]}")")/.ci/common.sh"

build_dir=${TRINX_BUILD_DIR:-$TRINX_ROOT/build}

trinx_install_missing

configure_once() {
  [ -f "$build_dir/CMakeCache.txt" ] || trinx_configure "$build_dir" -DCMAKE_BUILD_TYPE=RelWithDebInfo
}

quiet_build() {
  local log=$build_dir/trinx-build.log
  if { configure_once && trinx_build "$build_dir" trinx; } >"$log" 2>&1; then
    return 0
  fi
  cat "$log" >&2
  trinx_note "Building trinx in $build_dir failed (log: $log)."
  return 1
}
trinx_locked "$build_dir" quiet_build

# argv[0] is this wrapper, so the usage text shows how to call it.
exec -a "$0" "$build_dir/trinx" "$@"
