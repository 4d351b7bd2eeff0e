// SPDX-License-Identifier: Apache-2.0
// The library's module handle, stored by the entry point when the library is loaded.
// Null (as in a program that links the library statically) means the executable itself.
#ifndef PC_DIAG_BM_ENTRY_H
#define PC_DIAG_BM_ENTRY_H

extern const void* g_hModule;

#endif // PC_DIAG_BM_ENTRY_H
