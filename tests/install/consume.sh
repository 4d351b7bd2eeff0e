#!/usr/bin/env bash
# SPDX-License-Identifier: Apache-2.0
# Builds every example against an installed ProtocolChannel the two ways a client would:
# CMake's find_package, and a plain compiler line from pkg-config. Checks that the
# programs load the installed libraries, not the build tree's.
#
# usage: consume.sh (--install BUILD_DIR | --prefix PREFIX) EXAMPLES_DIR WORK_DIR CXX
#                   "CXX_FLAGS" "LINK_FLAGS" EXAMPLE...
#   --install  installs BUILD_DIR into WORK_DIR/prefix first
#   --prefix   an installed tree, such as the unpacked Debian packages' usr/
set -euo pipefail
mode=$1 from=$2 examples=$3 work=$4 cxx=$5 cxxflags=$6 linkflags=$7
shift 7
work=$(realpath -m "$work")
[ "$mode" = --install ] || from=$(realpath "$from")

rm -rf "$work"
mkdir -p "$work/pkgconfig"
if [ "$mode" = --install ]; then
    prefix=$work/prefix
    cmake --install "$from" --prefix "$prefix" >"$work/install.log"
else
    prefix=$from
fi
pcfile=$(find "$prefix" -path '*/pkgconfig/protochan.pc' | head -n 1)
[ -n "$pcfile" ] || { echo "consume: no protochan.pc under $prefix" >&2; exit 1; }
libdir=$(dirname "$(dirname "$pcfile")")

fail() { echo "consume: $*" >&2; exit 1; }

# The programs must take their libraries from the prefix: the ones of the build tree are
# the same files, so only the loader's answer tells them apart.
check_loads_from_prefix() {
    local exe=$1 lib loads
    loads=$(ldd "$exe")
    for lib in libprotochan.so libcommchan.so libpc_threadmsg.so; do
        grep -q "$lib.* => $prefix/" <<<"$loads" ||
            fail "$exe does not load $lib from $prefix: $(grep "$lib" <<<"$loads" || echo none)"
    done
}

echo "== find_package(ProtocolChannel) against $prefix"
cmake -S "$examples" -B "$work/cmake" -G Ninja -DCMAKE_BUILD_TYPE=Release \
    -DCMAKE_PREFIX_PATH="$prefix" -DCMAKE_CXX_COMPILER="$cxx" \
    -DCMAKE_CXX_FLAGS="$cxxflags" -DCMAKE_EXE_LINKER_FLAGS="$linkflags" \
    -DCMAKE_FIND_USE_PACKAGE_REGISTRY=OFF >"$work/cmake.log" || { cat "$work/cmake.log"; exit 1; }
found=$(sed -n 's/^ProtocolChannel_DIR:PATH=//p' "$work/cmake/CMakeCache.txt")
[ "$found" = "$libdir/cmake/ProtocolChannel" ] || fail "find_package found '$found'"
cmake --build "$work/cmake" >"$work/cmake-build.log" || { cat "$work/cmake-build.log"; exit 1; }
for example in "$@"; do
    check_loads_from_prefix "$work/cmake/$example"
done

echo "== pkg-config protochan against $prefix"
export PKG_CONFIG_LIBDIR=$libdir/pkgconfig # this prefix only, no system .pc files
[ "$(pkg-config --modversion protochan)" = "$(sed -n 's/^Version: //p' "$PKG_CONFIG_LIBDIR/protochan.pc")" ]
read -r -a pc_flags <<<"$(pkg-config --cflags --libs protochan)"
[ "$(realpath "$(pkg-config --variable=libdir protochan)")" = "$(realpath "$libdir")" ] ||
    fail "protochan.pc names $(pkg-config --variable=libdir protochan), not $libdir"
pids=()
for example in "$@"; do
    # shellcheck disable=SC2086 # the flags are lists of words
    "$cxx" -std=c++11 $cxxflags "$examples/$example.cpp" -o "$work/pkgconfig/$example" \
        "${pc_flags[@]}" $linkflags "-Wl,-rpath,$libdir" &
    pids+=($!)
done
for pid in "${pids[@]}"; do
    wait "$pid" || fail "a pkg-config build failed"
done
for example in "$@"; do
    check_loads_from_prefix "$work/pkgconfig/$example"
done
echo "consume: $# examples built both ways against the installed package"
