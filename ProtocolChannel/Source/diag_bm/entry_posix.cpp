// SPDX-License-Identifier: Apache-2.0
// Entry point of the shared library: remember an address inside it, through which the
// channels find the library's file and so its ini file.
#include "entry.h"

namespace {
__attribute__((constructor)) void OnLibraryLoad() {
    g_hModule = reinterpret_cast<const void*>(&OnLibraryLoad);
}
} // namespace
