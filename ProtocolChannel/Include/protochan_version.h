// SPDX-License-Identifier: Apache-2.0
// The version of ProtocolChannel these headers belong to.
//
// MAJOR changes when a slot, a record or an export changes incompatibly (the shared
// libraries' SONAME and the CMake package's compatibility follow it); MINOR when something
// is added; PATCH for mends. The build reads its version from this file, so the headers,
// the libraries, the packages and the Windows version resources always agree.
#ifndef PROTOCHAN_VERSION_H
#define PROTOCHAN_VERSION_H

#define PROTOCHAN_VERSION_MAJOR 1
#define PROTOCHAN_VERSION_MINOR 0
#define PROTOCHAN_VERSION_PATCH 0

// One number for comparisons: 0x00MMmmpp (1.0.0 is 0x010000).
#define PROTOCHAN_VERSION                                                                          \
    ((PROTOCHAN_VERSION_MAJOR << 16) | (PROTOCHAN_VERSION_MINOR << 8) | PROTOCHAN_VERSION_PATCH)

// "MAJOR.MINOR.PATCH"; the build refuses to configure when it disagrees with the numbers.
#define PROTOCHAN_VERSION_STRING "1.0.0"

#endif // PROTOCHAN_VERSION_H
