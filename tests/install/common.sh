# SPDX-License-Identifier: Apache-2.0
# shellcheck shell=bash disable=SC2034,SC2154 # sourced; the caller sets and uses these
# What check_debs.sh and check_zip.sh share: the version, the examples, and the
# development files that both the -dev package and the zip hold. Sourced, with $source
# set to the source tree.

header=$source/ProtocolChannel/Include/protochan_version.h
major=$(sed -n 's/^#define PROTOCHAN_VERSION_MAJOR //p' "$header")
version=$(sed -n 's/^#define PROTOCHAN_VERSION_STRING "\(.*\)"/\1/p' "$header")

# The examples that clients build (the loopback demo plays its own device).
examples=()
for cpp in "$source"/examples/*.cpp; do
    name=$(basename "$cpp" .cpp)
    [ "$name" = loopback_demo ] || examples+=("$name")
done

# expect_development_files INCLUDE_DIR LIB_DIR: every public header, the CMake package
# files and the pkg-config files, as listed paths.
expect_development_files() {
    local h f
    for h in "$source"/ProtocolChannel/Include/*.h; do
        echo "$1/protochan/$(basename "$h")"
    done
    for f in ProtocolChannelConfig ProtocolChannelConfigVersion ProtocolChannelTargets \
        ProtocolChannelTargets-release; do
        echo "$2/cmake/ProtocolChannel/$f.cmake"
    done
    echo "$2/pkgconfig/commchan.pc"
    echo "$2/pkgconfig/protochan.pc"
}
