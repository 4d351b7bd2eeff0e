// SPDX-License-Identifier: Apache-2.0
// The few blocking-with-a-deadline socket calls the soak peer and the proxy's tests need,
// on both platforms.
#ifndef PC_TESTS_NETSOCKET_H
#define PC_TESTS_NETSOCKET_H

#include <cstddef>
#include <cstdint>

namespace pctest::net {

using Socket = intptr_t;
constexpr Socket kNoSocket = -1;

// Listens on 127.0.0.1 at a port the system picks.
bool ListenLoopback(Socket* pListen, uint16_t* pwPort);
// Connects to 127.0.0.1 at the port from the address dwFrom (host order; 0: any), with
// the receive buffer nReceiveBuffer bytes when not 0; kNoSocket when the address cannot
// be bound or the connection fails.
Socket ConnectLoopback(uint16_t wPort, uint32_t dwFrom = 0, int nReceiveBuffer = 0);
// A connection, or kNoSocket when none came within the time (or on failure).
Socket AcceptFor(Socket listen, uint32_t dwTimeoutMs);
// Bytes received (> 0), 0 at the end of the stream, -1 when nothing came within the time,
// -2 on failure.
int ReceiveFor(Socket socket, void* pBuffer, size_t nCapacity, uint32_t dwTimeoutMs);
// Every byte within the time, or false.
bool SendAllFor(Socket socket, const void* pData, size_t nSize, uint32_t dwTimeoutMs);
// bReset: the other side sees a reset instead of an orderly end.
void CloseSocket(Socket socket, bool bReset = false);

} // namespace pctest::net

#endif // PC_TESTS_NETSOCKET_H
