// SPDX-License-Identifier: Apache-2.0
// Entry point of the DLL: keep its module handle, through which the channels find the
// library's file and so its ini file.
#include "entry.h"

#include "platform/win32_support.h"

extern "C" BOOL WINAPI DllMain(HINSTANCE hInstance, DWORD dwReason, LPVOID) {
    if (dwReason == DLL_PROCESS_ATTACH)
        g_hModule = hInstance;
    return TRUE;
}
