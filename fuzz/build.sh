#!/bin/sh
# Builds the fuzz targets: the language library with clang's fuzzer
# instrumentation, AddressSanitizer and UndefinedBehaviorSanitizer and the
# VM's watchdog hook, a sandboxed copy of it, and the targets linked with
# libFuzzer. Usage: fuzz/build.sh [build directory]
# (default: build-fuzz beside the source tree). The results are
# <build directory>/fuzz_compile, fuzz_run and fuzz_ioread.
set -eu
src=$(cd "$(dirname "$0")/.." && pwd)
out=${1:-$src/../build-fuzz}
sanitize="-fsanitize=address,undefined -fno-sanitize-recover=undefined -fno-omit-frame-pointer"

cmake -S "$src" -B "$out/lib" -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo -DOSK_TESTS=OFF \
  -DCMAKE_C_COMPILER=clang-14 -DCMAKE_CXX_COMPILER=clang++-14 \
  -DCMAKE_CXX_FLAGS="-fsanitize=fuzzer-no-link $sanitize -DOSK_WATCHDOG"
ninja -C "$out/lib" -j2 osk

# The sandboxed copy: the library's calls of the C library functions that
# reach outside the process go to the stubs in sandbox_stubs.cpp instead.
# A function of this list that the library starts to call without a stub
# fails the link, so nothing slips through.
reaching_out="fopen freopen opendir system popen open open64 openat creat unlink unlinkat remove rename mkdir rmdir
  execl execlp execle execv execvp execve fork vfork posix_spawn posix_spawnp"
redefine=""
for f in $reaching_out; do redefine="$redefine --redefine-sym $f=osk_fuzz_$f"; done
# The language's libraries, top first, as the linker wants them.
sandboxed=""
for lib in osk osk_modules osk_compiler osk_vm osk_isa osk_runtime; do
  # shellcheck disable=SC2086
  objcopy $redefine "$out/lib/lib$lib.a" "$out/lib${lib}_sandbox.a"
  for f in $reaching_out; do
    if nm -u "$out/lib${lib}_sandbox.a" | awk '{ print $2 }' | grep -qx "$f"; then
      echo "the sandboxed library $lib still calls $f" >&2
      exit 1
    fi
  done
  sandboxed="$sandboxed $out/lib${lib}_sandbox.a"
done

build_target() {
  name=$1
  shift
  clang++-14 -std=c++20 -g -O1 -Wall -Wextra -fsanitize=fuzzer $sanitize \
    -I"$src/runtime" -I"$src/compiler" -I"$src/compiler/symbols" -I"$src/isa" -I"$src/vm" -I"$src/classes" \
    -I"$src/modules" "$src/fuzz/$name.cpp" "$@" "$src/fuzz/sandbox_stubs.cpp" $sandboxed -lm -o "$out/$name"
  echo "built $out/$name"
}
build_target fuzz_compile
build_target fuzz_run "$src/fuzz/sandbox.cpp"
build_target fuzz_ioread "$src/fuzz/sandbox.cpp"
