#!/bin/sh
# Fills a seed corpus for the fuzz targets with the test scripts, the
# examples and the built-in library. Several of them share a file name, so
# each is copied under its path with the slashes made underscores.
# Usage: fuzz/seeds.sh <directory>
set -eu
[ $# -eq 1 ] || { echo "usage: $0 <directory>" >&2; exit 2; }
src=$(cd "$(dirname "$0")/.." && pwd)
mkdir -p "$1"
out=$(cd "$1" && pwd)
cd "$src"
find tests examples modules -name '*.osk' | while read -r f; do
  cp "$f" "$out/$(echo "$f" | tr / _)"
done
echo "$(ls "$out" | wc -l) seeds in $out"
