#!/bin/sh
# Builds the compiler fuzzer: the language library with clang's fuzzer
# instrumentation, AddressSanitizer and UndefinedBehaviorSanitizer, linked
# with libFuzzer. Usage: fuzz/build.sh [build directory]
# (default: build-fuzz beside the source tree). The result is
# <build directory>/fuzz_compile.
set -eu
src=$(cd "$(dirname "$0")/.." && pwd)
out=${1:-$src/../build-fuzz}
sanitize="-fsanitize=address,undefined -fno-sanitize-recover=undefined -fno-omit-frame-pointer"

cmake -S "$src" -B "$out/lib" -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo -DOSK_TESTS=OFF \
  -DCMAKE_C_COMPILER=clang-14 -DCMAKE_CXX_COMPILER=clang++-14 \
  -DCMAKE_CXX_FLAGS="-fsanitize=fuzzer-no-link $sanitize"
ninja -C "$out/lib" -j2 osk
clang++-14 -std=c++20 -g -O1 -Wall -Wextra -fsanitize=fuzzer $sanitize \
  -I"$src/runtime" -I"$src/compiler" -I"$src/vm" -I"$src/classes" -I"$src/modules" \
  "$src/fuzz/fuzz_compile.cpp" "$out/lib/libosk.a" -lm -o "$out/fuzz_compile"
echo "built $out/fuzz_compile"
