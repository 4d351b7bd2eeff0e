// SPDX-License-Identifier: Apache-2.0
// Winsock start-up, shared by the socket code of every module that links this layer.
#include "win32_support.h"

namespace pc::sys::win32 {

int EnsureWinsock() {
    // A function-local static runs WSAStartup exactly once, even with threads racing.
    static const int s_nResult = [] {
        WSADATA data{};
        return ::WSAStartup(MAKEWORD(2, 2), &data);
    }();
    return s_nResult;
}

} // namespace pc::sys::win32
