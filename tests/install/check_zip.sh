#!/usr/bin/env bash
# The Windows zip as a user gets it: its contents listed with unzip -l and compared with
# what it must hold, then every example cross-built with mingw-w64 against the unpacked
# zip (find_package and pkg-config) and the codec example run under Wine with the zip's
# DLLs as the only ones on its path.
#
# usage: check_zip.sh ZIP SOURCE_DIR WORK_DIR
set -euo pipefail
zip=$1 source=$(cd "$2" && pwd) work=$(realpath -m "$3")
toolchain=$source/cmake/mingw-w64.cmake
emulator=$source/cmake/wine-emulator.sh
cxx=x86_64-w64-mingw32-g++-posix
# shellcheck source=common.sh
. "$(dirname "$0")/common.sh"
top=protochan-$version-win64

fail() { echo "check_zip: $*" >&2; exit 1; }

expect() {
    echo "$top/README.md"
    for doc in API GUIDE LOGGING WIRE; do
        echo "$top/docs/$doc.md"
    done
    echo "$top/bin/commchan.dll"
    echo "$top/bin/protochan.dll"
    # pchan joins the zip once the tools are in the source tree.
    if [ -f "$source/tools/CMakeLists.txt" ]; then
        echo "$top/bin/pchan.exe"
        echo "$top/bin/type_def.def"
        echo "$top/docs/PCHAN.md"
        echo "$top/docs/WIRESHARK.md"
        echo "$top/docs/wireshark.png"
        echo "$top/wireshark/protochan.lua"
    fi
    expect_development_files "$top/include" "$top/lib"
    echo "$top/lib/libcommchan.dll.a"
    echo "$top/lib/libprotochan.dll.a"
}

[ -f "$zip" ] || fail "missing $zip"
echo "== $(basename "$zip")"
unzip -l "$zip"
if ! diff -u <(expect | sort) <(unzip -Z1 "$zip" | grep -v '/$' | sort); then
    fail "$(basename "$zip") does not hold what it must (- missing, + unexpected)"
fi

rm -rf "$work"
mkdir -p "$work/pkgconfig"
unzip -q "$zip" -d "$work"
prefix=$work/$top

echo "== find_package(ProtocolChannel) in the unpacked zip, mingw-w64"
# A cross build searches only the target's root; the package is named by its directory.
cmake -S "$source/examples" -B "$work/cmake" -G Ninja -DCMAKE_BUILD_TYPE=Release \
    -DCMAKE_TOOLCHAIN_FILE="$toolchain" \
    -DProtocolChannel_DIR="$prefix/lib/cmake/ProtocolChannel" >"$work/cmake.log" ||
    { cat "$work/cmake.log"; exit 1; }
cmake --build "$work/cmake" >"$work/cmake-build.log" || { cat "$work/cmake-build.log"; exit 1; }

echo "== pkg-config protochan in the unpacked zip, mingw-w64"
export PKG_CONFIG_LIBDIR=$prefix/lib/pkgconfig
read -r -a pc_flags <<<"$(pkg-config --cflags --libs protochan)"
# The GCC runtimes linked in, as the zip's DLLs have them, so that the programs need no
# runtime DLLs; -static would also turn -lprotochan into a search for a static library,
# so the import libraries are linked between -Bdynamic and -Bstatic.
for name in "${examples[@]}"; do
    "$cxx" -std=c++11 -O2 "$source/examples/$name.cpp" -o "$work/pkgconfig/$name.exe" \
        -static -Wl,-Bdynamic "${pc_flags[@]}" -Wl,-Bstatic
done

for how in cmake pkgconfig; do
    for name in "${examples[@]}"; do
        imports=$(x86_64-w64-mingw32-objdump -p "$work/$how/$name.exe")
        grep -q "DLL Name: protochan.dll" <<<"$imports" ||
            fail "$how/$name.exe does not import protochan.dll"
    done
    [ ! -e "$work/$how/protochan.dll" ] || fail "a protochan.dll beside the $how programs"
    echo "== $how/codec_alone.exe under Wine, the zip's bin/ on its path"
    bin=$prefix/bin
    WINEPATH="Z:${bin//\//\\}" "$emulator" "$work/$how/codec_alone.exe"
done
echo "check_zip: the zip holds what it must; ${#examples[@]} examples built both ways and run"
