#!/usr/bin/env bash
# SPDX-License-Identifier: Apache-2.0
# A Windows zip as a user gets it: its contents listed with unzip -l and compared with
# what it must hold, then every example cross-built with mingw-w64 against the unpacked
# zip (find_package and pkg-config) and the codec example run under Wine with the zip's
# DLLs as the only ones on its path; last the MSVC-ABI client built by clang-cl against the
# zip's headers and .lib import libraries, run against the zip's DLLs and its pchan sim.
# The -win64 zip is checked as x64, the -win32 one as x86.
#
# usage: check_zip.sh ZIP SOURCE_DIR WORK_DIR
set -euo pipefail
zip=$1 source=$(cd "$2" && pwd) work=$(realpath -m "$3")
emulator=$source/cmake/wine-emulator.sh
case "$(basename "$zip")" in
*-win32.zip)
    arch=win32 triple=i686-w64-mingw32 toolchain=$source/cmake/mingw-w64-i686.cmake
    # As the toolchain file has it: the stack 32-bit Windows hands over is 4-byte aligned.
    arch_flags=(-mincoming-stack-boundary=2)
    msvc_target=i686-pc-windows-msvc msvc_machine=(/machine:x86 /safeseh:no) ;;
*)
    arch=win64 triple=x86_64-w64-mingw32 toolchain=$source/cmake/mingw-w64.cmake
    arch_flags=()
    msvc_target=x86_64-pc-windows-msvc msvc_machine=(/machine:x64) ;;
esac
cxx=$triple-g++-posix
# shellcheck source=common.sh
. "$(dirname "$0")/common.sh"
top=protochan-$version-$arch

fail() { echo "check_zip: $*" >&2; exit 1; }

expect() {
    echo "$top/LICENSE"
    echo "$top/README.md"
    echo "$top/THIRD-PARTY-NOTICES"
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
    echo "$top/lib/commchan.lib"
    echo "$top/lib/libcommchan.dll.a"
    echo "$top/lib/libprotochan.dll.a"
    echo "$top/lib/protochan.lib"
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
bin=$prefix/bin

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
    "$cxx" -std=c++11 -O2 "${arch_flags[@]}" "$source/examples/$name.cpp" \
        -o "$work/pkgconfig/$name.exe" -static -Wl,-Bdynamic "${pc_flags[@]}" -Wl,-Bstatic
done

for how in cmake pkgconfig; do
    for name in "${examples[@]}"; do
        imports=$("$triple-objdump" -p "$work/$how/$name.exe")
        grep -q "DLL Name: protochan.dll" <<<"$imports" ||
            fail "$how/$name.exe does not import protochan.dll"
    done
    [ ! -e "$work/$how/protochan.dll" ] || fail "a protochan.dll beside the $how programs"
    echo "== $how/codec_alone.exe under Wine, the zip's bin/ on its path"
    WINEPATH="Z:${bin//\//\\}" "$emulator" "$work/$how/codec_alone.exe"
done

echo "== the MSVC-ABI client against the unpacked zip, clang-cl and lld-link"
# As a Visual Studio project has it: the zip's include/ and lib/*.lib, the zip's DLLs on
# the path and type_def.def beside the program. kernel32 and user32 from mingw-w64.
msvc=$work/msvc
mkdir -p "$msvc"
objs=()
for src in msvc_client client_runtime; do
    clang-cl-14 --target="$msvc_target" /nologo /std:c++17 /O2 /W4 /WX /Zl /GS- /GR- /EHs-c- \
        /I"$prefix/include/protochan" /Fo"$msvc/$src.obj" /c -- "$source/tests/msvc_client/$src.cpp"
    objs+=("$msvc/$src.obj")
done
lld-link-14 /nologo /subsystem:console /entry:ClientMain /nodefaultlib "${msvc_machine[@]}" \
    /out:"$msvc/msvc_client.exe" "${objs[@]}" "$prefix/lib/protochan.lib" \
    "$prefix/lib/commchan.lib" "/usr/$triple/lib/libkernel32.a" "/usr/$triple/lib/libuser32.a"
cp "$prefix/bin/type_def.def" "$msvc/"
[ ! -e "$msvc/protochan.dll" ] || fail "a protochan.dll beside the client"
if ! (cd "$msvc" && WINEPATH="Z:${bin//\//\\}" "$emulator" "$msvc/msvc_client.exe" \
    "$source/tests/data" "$prefix/bin/pchan.exe" >"$msvc/client.log" 2>&1); then
    cat "$msvc/client.log"
    fail "the MSVC-ABI client failed against the zip"
fi
tail -n 1 "$msvc/client.log"
echo "check_zip: the zip holds what it must; ${#examples[@]} examples built both ways and run;" \
    "the MSVC-ABI client passed"
