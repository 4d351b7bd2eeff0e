#!/usr/bin/env bash
# SPDX-License-Identifier: Apache-2.0
# The Debian packages as a user gets them: their contents listed with dpkg-deb -c and
# compared with what they must hold, lintian (errors and warnings fail; the packages'
# own overrides say why a tag does not apply), then the examples built against the
# unpacked packages and the codec example run.
#
# usage: check_debs.sh PACKAGE_DIR SOURCE_DIR WORK_DIR CXX
set -euo pipefail
packages=$1 source=$(cd "$2" && pwd) work=$(realpath -m "$3") cxx=$4
# shellcheck source=common.sh
. "$(dirname "$0")/common.sh"
arch=$(dpkg --print-architecture)
multiarch=$("$cxx" -print-multiarch)
lib=./usr/lib/$multiarch
runtime=libprotochan$major

fail() { echo "check_debs: $*" >&2; exit 1; }

# What each package must hold: every file and link (directories aside).
expect_runtime() {
    for so in libcommchan libprotochan; do
        echo "$lib/$so.so.$major -> $so.so.$version"
        echo "$lib/$so.so.$version"
    done
    echo "$lib/$runtime/libpc_threadmsg.so"
    expect_docs "$runtime"
}
expect_dev() {
    expect_development_files ./usr/include "$lib"
    echo "$lib/libcommchan.so -> libcommchan.so.$major"
    echo "$lib/libprotochan.so -> libprotochan.so.$major"
    expect_docs libprotochan-dev
}
expect_tools() {
    echo "./usr/bin/pchan -> ../lib/$multiarch/protochan-tools/pchan"
    echo "$lib/protochan-tools/pchan"
    echo "$lib/protochan-tools/type_def.def"
    echo "./usr/share/protochan-tools/wireshark/protochan.lua"
    expect_docs protochan-tools
    echo "./usr/share/doc/protochan-tools/THIRD-PARTY-NOTICES"
}
expect_python() {
    local dir=./usr/lib/python3/dist-packages
    echo "$dir/protochan$(python3_ext_suffix)"
    echo "$dir/protochan.pyi"
    expect_docs python3-protochan
    echo "./usr/share/doc/python3-protochan/THIRD-PARTY-NOTICES"
}
python3_ext_suffix() {
    /usr/bin/python3 -c 'import sysconfig; print(sysconfig.get_config_var("EXT_SUFFIX"))'
}
expect_docs() {
    echo "./usr/share/doc/$1/changelog.Debian.gz"
    echo "./usr/share/doc/$1/copyright"
    echo "./usr/share/lintian/overrides/$1"
}

# "path" for a file, "path -> target" for a link, from dpkg-deb -c.
contents() {
    dpkg-deb -c "$1" | awk '$1 !~ /^d/ { $1 = $2 = $3 = $4 = $5 = ""; sub(/^ +/, ""); print }' |
        sort
}

check_contents() {
    local deb=$1 expect=$2
    [ -f "$deb" ] || fail "missing $(basename "$deb")"
    echo "== $(basename "$deb")"
    dpkg-deb -c "$deb"
    if ! diff -u <($expect | sort) <(contents "$deb"); then
        fail "$(basename "$deb") does not hold what it must (- missing, + unexpected)"
    fi
}

debs=("$packages/${runtime}_$version-1_$arch.deb" "$packages/libprotochan-dev_$version-1_$arch.deb")
check_contents "${debs[0]}" expect_runtime
check_contents "${debs[1]}" expect_dev
# pchan joins the packages once the tools are in the source tree.
if [ -f "$source/tools/CMakeLists.txt" ]; then
    debs+=("$packages/protochan-tools_$version-1_$arch.deb")
    check_contents "${debs[2]}" expect_tools
fi
# The Python module joins them once it is in the source tree.
if [ -f "$source/python/CMakeLists.txt" ]; then
    python_deb=$packages/python3-protochan_$version-1_$arch.deb
    debs+=("$python_deb")
    check_contents "$python_deb" expect_python
    dpkg-deb -f "$python_deb" Depends | grep -q "$runtime (= $version-1)" ||
        fail "python3-protochan must depend on exactly this $runtime"
fi
[ "$(dpkg-deb -f "${debs[1]}" Depends)" = "$runtime (= $version-1)" ] ||
    fail "libprotochan-dev must depend on exactly this $runtime"

echo "== lintian"
lintian --fail-on error,warning --display-info --tag-display-limit 0 "${debs[@]}"

echo "== the examples against the unpacked packages"
rm -rf "$work"
mkdir -p "$work/root"
for deb in "${debs[@]}"; do
    dpkg-deb -x "$deb" "$work/root"
done
"$(dirname "$0")/consume.sh" --prefix "$work/root/usr" "$source/examples" "$work/consume" \
    "$cxx" "" "" "${examples[@]}"
for how in cmake pkgconfig; do
    "$work/consume/$how/codec_alone"
done
if [ -n "${python_deb:-}" ]; then
    echo "== the Python module from the unpacked packages"
    # It must load the unpacked libraries, through its own RUNPATH.
    PYTHONPATH=$work/root/usr/lib/python3/dist-packages /usr/bin/python3 - "$work/root" <<'PY'
import sys
import protochan
root = sys.argv[1]
assert protochan.__file__.startswith(root), protochan.__file__
codec = protochan.DiagCodec()
(package,) = codec.decode(codec.encode(0x3B, 1, b"\x7e", sn=5))
assert (package.sn, package.type, package.subtype, package.payload) == (5, 0x3B, 1, b"\x7e")
with open("/proc/self/maps") as maps:
    loaded = {line.split()[-1] for line in maps if ".so" in line}
for lib in ("libprotochan.so", "libcommchan.so", "libpc_threadmsg.so"):
    paths = [path for path in loaded if lib in path]
    assert paths and all(path.startswith(root) for path in paths), (lib, paths)
print("protochan", protochan.__version__, "from", protochan.__file__)
PY
fi
echo "check_debs: ${#debs[@]} packages hold what they must and work unpacked"
