// SPDX-License-Identifier: Apache-2.0
// <windows.h> as pchan's Windows code takes it: lean, and without the min and max macros.
// (The library's headers declare the Win32 types they use, not the rest of Win32.)
#ifndef PCHAN_WIN32_LEAN_H
#define PCHAN_WIN32_LEAN_H

#ifndef WIN32_LEAN_AND_MEAN
#define WIN32_LEAN_AND_MEAN
#endif
#ifndef NOMINMAX
#define NOMINMAX
#endif
#include <windows.h>

#endif // PCHAN_WIN32_LEAN_H
