#!/usr/bin/env bash
# Builds trinx and runs every test: first the normal build in build/, then an
# AddressSanitizer + UBSan debug build in build-asan/, then the threaded
# engine tests alone under ThreadSanitizer in build-tsan/, then a build whose
# interpreter loop dispatches through a switch in build-switch/ (the portable
# dispatch, which the other builds do not compile). Installs the Debian
# packages it needs when some are missing. Exits non-zero when a build or a
# test fails in any configuration.
#
#   ./run-tests.sh              every configuration (as --all)
#   ./run-tests.sh --normal     only the normal build
#   ./run-tests.sh --asan       only the AddressSanitizer build
#   ./run-tests.sh --tsan       only the ThreadSanitizer build
#   ./run-tests.sh --switch     only the switch-dispatch build
#   ./run-tests.sh ... -- ARGS  pass ARGS to ctest (e.g. -- -R lang/)
#
# Environment: TRINX_BUILD_ROOT (where the build directories go; default:
# this tree), TRINX_NO_INSTALL=1 to skip the package check, TRINX_JOBS
# (default 2).
set -euo pipefail

. "$(dirname "$(readlink -f "${BASH_SOURCE[0]}")")/.ci/common.sh"

usage() {
  sed -n '2,19p' "${BASH_SOURCE[0]}" | sed 's/^# \{0,1\}//'
}

normal=0
asan=0
tsan=0
switch=0
ctest_args=()
while [ $# -gt 0 ]; do
  case $1 in
    --normal) normal=1 ;;
    --asan) asan=1 ;;
    --tsan) tsan=1 ;;
    --switch) switch=1 ;;
    --all) normal=1 asan=1 tsan=1 switch=1 ;;
    -h|--help) usage; exit 0 ;;
    --) shift; ctest_args=("$@"); break ;;
    *) trinx_note "run-tests.sh: unknown option $1"; usage >&2; exit 2 ;;
  esac
  shift
done
if [ $normal = 0 ] && [ $asan = 0 ] && [ $tsan = 0 ] && [ $switch = 0 ]; then
  normal=1 asan=1 tsan=1 switch=1
fi

build_root=${TRINX_BUILD_ROOT:-$TRINX_ROOT}

trinx_install_missing

# One X server for the whole run (GL tests need one; parallel xvfb-run -a
# calls can race for the display number).
run_ctest() {
  local dir=$1
  shift
  local xvfb=()
  if command -v xvfb-run >/dev/null 2>&1; then
    xvfb=(xvfb-run -a -s "-screen 0 1024x768x24")
  fi
  env SDL_VIDEODRIVER=dummy SDL_AUDIODRIVER=dummy "$@" \
    "${xvfb[@]}" ctest --test-dir "$dir" -j "$TRINX_JOBS" --output-on-failure "${ctest_args[@]}" |
    tee "$dir/ctest-output.log"
}

# Adds one run's counts (from ctest's summary line) to the totals.
passed=0
failed_tests=0
count_results() {
  local line
  line=$(sed -n 's/.*tests passed, \([0-9]*\) tests\{0,1\} failed out of \([0-9]*\).*/\1 \2/p' "$1/ctest-output.log" | tail -n 1)
  [ -n "$line" ] || return 0
  local failed_here=${line% *} total=${line#* }
  failed_tests=$((failed_tests + failed_here))
  passed=$((passed + total - failed_here))
}

run_config() {
  local name=$1 dir=$2
  shift 2
  local cmake_args=() env_args=()
  while [ $# -gt 0 ] && [ "$1" != -- ]; do cmake_args+=("$1"); shift; done
  [ $# -gt 0 ] && shift
  env_args=("$@")
  echo "=== $name: configure and build in $dir"
  trinx_locked "$dir" trinx_configure "$dir" "${cmake_args[@]}" || return 1
  trinx_locked "$dir" trinx_build "$dir" || return 1
  echo "=== $name: tests"
  rm -f "$dir/ctest-output.log"
  local status=0
  run_ctest "$dir" "${env_args[@]}" || status=1
  count_results "$dir"
  return $status
}

failed=()
if [ $normal = 1 ]; then
  run_config normal "$build_root/build" -DCMAKE_BUILD_TYPE=RelWithDebInfo -DOSK_SANITIZE=OFF \
    -DOSK_SWITCH_DISPATCH=OFF || failed+=(normal)
fi
if [ $asan = 1 ]; then
  run_config asan "$build_root/build-asan" -DCMAKE_BUILD_TYPE=Debug -DOSK_SANITIZE=ON -DOSK_SWITCH_DISPATCH=OFF -DOSK_PACKAGE=OFF -- \
    "ASAN_OPTIONS=detect_leaks=1${ASAN_OPTIONS:+:$ASAN_OPTIONS}" \
    "UBSAN_OPTIONS=print_stacktrace=1:halt_on_error=1${UBSAN_OPTIONS:+:$UBSAN_OPTIONS}" \
    "LSAN_OPTIONS=suppressions=$TRINX_ROOT/.ci/lsan.supp${LSAN_OPTIONS:+:$LSAN_OPTIONS}" || failed+=(asan)
fi
if [ $tsan = 1 ]; then
  run_config tsan "$build_root/build-tsan" -DCMAKE_BUILD_TYPE=RelWithDebInfo -DOSK_TSAN=ON -- \
    "TSAN_OPTIONS=halt_on_error=1:suppressions=$TRINX_ROOT/.ci/tsan.supp${TSAN_OPTIONS:+:$TSAN_OPTIONS}" || failed+=(tsan)
fi
if [ $switch = 1 ]; then
  run_config switch "$build_root/build-switch" -DCMAKE_BUILD_TYPE=RelWithDebInfo -DOSK_SANITIZE=OFF \
    -DOSK_SWITCH_DISPATCH=ON -DOSK_PACKAGE=OFF || failed+=(switch)
fi

# All runs together, in one plain line.
echo "tests: $passed passed, $failed_tests failed"
if [ ${#failed[@]} -gt 0 ]; then
  echo "=== FAILED: ${failed[*]}"
  exit 1
fi
