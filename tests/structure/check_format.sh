#!/bin/sh
# Fails when a C++ file of the tree is not laid out as .clang-format says.
# Exit 77 (skipped) when clang-format is not installed.
#   check_format.sh <source tree>
root=$1
command -v clang-format >/dev/null 2>&1 || { echo "clang-format not installed"; exit 77; }
cd "$root" || exit 2
# The .def tables keep their hand-made layout; the structure fixture is data.
files=$(find runtime compiler isa vm classes modules host bindings net pindle tonkel physics tests bench fuzz examples \
  \( -name '*.cpp' -o -name '*.h' -o -name '*.inc' \) -not -path 'tests/structure/fixture/*' 2>/dev/null | sort)
# shellcheck disable=SC2086
clang-format --dry-run --Werror $files
