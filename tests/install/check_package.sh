#!/bin/sh
# Builds the Debian package, unpacks it into a scratch root and uses what it
# installed as a user would, outside the source tree: trinx from the PATH in
# another directory, and the embedding example built once through pkg-config
# and once through find_package, linked against the installed libosk.
#
#   check_package.sh <build dir> <source dir>
set -eu
build=$(cd "$1" && pwd)
src=$(cd "$2" && pwd)
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
fail() { echo "FAIL: $*" >&2; exit 1; }

cd "$build"
cpack -G DEB -B "$work/pkg" >"$work/cpack.log" 2>&1 || { cat "$work/cpack.log"; fail "cpack"; }
deb=$(ls "$work"/pkg/trinx_*.deb)
depends=$(dpkg-deb -f "$deb" Depends)
echo "Depends: $depends"
case "$depends" in *libsdl1.2*) ;; *) fail "the package does not depend on SDL" ;; esac
root="$work/root"
dpkg -x "$deb" "$root"

lib=$(find "$root" -name 'libosk.so.*.*.*')
soname=$(objdump -p "$lib" | awk '$1 == "SONAME" {print $2}')
[ "$soname" = "libosk.so.0.3" ] || fail "soname is '$soname'"
libdir=$(dirname "$lib")
[ -L "$libdir/libosk.so" ] || fail "no development link libosk.so"
# Only the public operations leave the library.
if nm -D --defined-only "$lib" | awk '{print $3}' | c++filt | grep -v '^osk_' | grep -v '^typeinfo' | grep .; then
  fail "libosk exports more than osk.h's operations"
fi
for f in usr/include/osk/osk.h usr/share/vim/vimfiles/syntax/osk.vim usr/share/trinx/editors/osk.tmLanguage.json; do
  [ -f "$root/$f" ] || fail "$f is not installed"
done
[ ! -f "$root/usr/include/osk/state.h" ] || fail "the runtime's private state header is installed"

mkdir "$work/elsewhere"
cp "$src/examples/hello.osk" "$src/examples/embed/embed.cpp" "$work/elsewhere/"
cd "$work/elsewhere"
out=$(PATH="$root/usr/bin:$PATH" trinx hello.osk)
[ "$out" = "Hello, world!" ] || fail "installed trinx printed '$out'"

# The .pc file finds the tree it lies in.
export PKG_CONFIG_PATH="$libdir/pkgconfig"
flags=$(pkg-config --cflags --libs osk)
echo "pkg-config: $flags"
# shellcheck disable=SC2086
g++ -std=c++20 -Wall -Wextra -Werror embed.cpp $flags -o embed
LD_LIBRARY_PATH="$libdir" ./embed >embed.out 2>embed.err
diff -u "$src/tests/install/embed.stdout" embed.out
diff -u "$src/tests/install/embed.stderr" embed.err

# A C compiler gets a clear message instead of a misbuild.
printf '#include <osk.h>\n' >c_program.c
if gcc -c c_program.c $(pkg-config --cflags osk) -o c_program.o 2>c.err; then fail "osk.h compiled as C"; fi
grep -q "osk.h is a C++ header" c.err || { cat c.err; fail "no clear message for C"; }

cmake -S "$src/examples/embed" -B cmake-build -DCMAKE_PREFIX_PATH="$root/usr" >cmake.log 2>&1 || { cat cmake.log; fail "find_package"; }
cmake --build cmake-build >>cmake.log 2>&1 || { cat cmake.log; fail "build through find_package"; }
LD_LIBRARY_PATH="$libdir" ./cmake-build/embed >embed2.out 2>/dev/null
diff -u "$src/tests/install/embed.stdout" embed2.out
echo "package ok"
