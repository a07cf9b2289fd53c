#!/usr/bin/env bash
# Runs every benchmark pair in bench/programs (an Osk script and the Lua 5.4
# script doing the same work), alternating the two, and prints median CPU
# times, the Osk/Lua ratios with their geometric mean, and peak memory.
#
#   bench/run.sh [runs] [name...]      (default 5 runs, every program)
set -euo pipefail
here=$(cd "$(dirname "$0")" && pwd)
root=$(cd "$here/.." && pwd)
runs=${1:-5}
shift || true
build=${TRINX_BENCH_BUILD:-$root/build-bench}

if ! command -v lua5.4 >/dev/null 2>&1; then
  sudo_cmd=""
  [ "$(id -u)" -ne 0 ] && sudo_cmd=sudo
  $sudo_cmd apt-get update -qq
  $sudo_cmd env DEBIAN_FRONTEND=noninteractive apt-get install -y -qq lua5.4 >/dev/null
fi
if [ ! -f "$build/build.ninja" ] && [ ! -f "$build/Makefile" ]; then
  gen=""
  command -v ninja >/dev/null 2>&1 && gen="-G Ninja"
  cmake -S "$root" -B "$build" $gen -DCMAKE_BUILD_TYPE=Release -DOSK_TESTS=OFF >/dev/null
fi
cmake --build "$build" --target trinx -j2 >/dev/null
g++ -O2 -o "$build/measure" "$here/measure.cpp"

names=("$@")
if [ ${#names[@]} -eq 0 ]; then
  for f in "$here"/programs/*.osk; do names+=("$(basename "$f" .osk)"); done
fi

median() { sort -g | awk '{a[NR]=$1} END {print (NR % 2) ? a[(NR+1)/2] : (a[NR/2] + a[NR/2+1]) / 2}'; }
tmp=$(mktemp -d)
trap 'rm -rf "$tmp"' EXIT

printf "%-12s %9s %9s %7s %10s %10s %7s\n" program osk_s lua_s ratio osk_kb lua_kb mem
logsum=0
count=0
for name in "${names[@]}"; do
  osk_t=() lua_t=() osk_m=() lua_m=()
  for ((r = 0; r < runs; r++)); do
    read -r t m code < <(cd "$here/programs" && "$build/measure" "$tmp/osk.out" "$build/trinx" "$name.osk")
    [ "$code" = 0 ] || { echo "$name.osk failed with status $code" >&2; exit 1; }
    osk_t+=("$t") osk_m+=("$m")
    read -r t m code < <(cd "$here/programs" && "$build/measure" "$tmp/lua.out" lua5.4 "$name.lua")
    [ "$code" = 0 ] || { echo "$name.lua failed with status $code" >&2; exit 1; }
    lua_t+=("$t") lua_m+=("$m")
    if ! cmp -s "$tmp/osk.out" "$tmp/lua.out"; then
      echo "$name: checksums differ" >&2
      diff "$tmp/osk.out" "$tmp/lua.out" >&2 || true
      exit 1
    fi
  done
  ot=$(printf "%s\n" "${osk_t[@]}" | median)
  lt=$(printf "%s\n" "${lua_t[@]}" | median)
  om=$(printf "%s\n" "${osk_m[@]}" | median)
  lm=$(printf "%s\n" "${lua_m[@]}" | median)
  ratio=$(awk -v a="$ot" -v b="$lt" 'BEGIN {printf "%.2f", (b > 0 ? a / b : 0)}')
  mem=$(awk -v a="$om" -v b="$lm" 'BEGIN {printf "%.2f", (b > 0 ? a / b : 0)}')
  printf "%-12s %9.3f %9.3f %7s %10d %10d %7s\n" "$name" "$ot" "$lt" "$ratio" "$om" "$lm" "$mem"
  logsum=$(awk -v s="$logsum" -v r="$ratio" 'BEGIN {print s + log(r)}')
  count=$((count + 1))
done
awk -v s="$logsum" -v n="$count" 'BEGIN {printf "geometric mean of Osk/Lua: %.2f\n", exp(s / n)}'
# What an empty program holds at its peak: the part of each figure above
# that is the interpreter's start-up (for trinx mostly the SDL libraries it
# loads), not the benchmark's work.
echo 'export function main(name)<args> { return 0; }' > "$tmp/empty.osk"
: > "$tmp/empty.lua"
read -r _ om _ < <("$build/measure" "$tmp/out" "$build/trinx" "$tmp/empty.osk")
read -r _ lm _ < <("$build/measure" "$tmp/out" lua5.4 "$tmp/empty.lua")
printf "peak memory of an empty program: osk %d KB, lua %d KB\n" "$om" "$lm"

