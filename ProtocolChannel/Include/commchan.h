// SPDX-License-Identifier: Apache-2.0
// The lower communication-channel module: UART, TCP client socket, device-change channel.
//
// CreateChannel(&p, type) makes a channel of CHANNEL_TYPE_UART (0), CHANNEL_TYPE_SOCKET (1)
// or CHANNEL_TYPE_DEVICE_CHANGE (3); any other type fails (FALSE, *ppChannel null).
// ReleaseChannel destroys it (closing it first if it is still open).
//
// An open channel runs one reader thread that posts every received block as a
// WM_CHANNEL_DATA message to the thread named by SetReceiver(WM_CHANNEL_DATA, 1, id),
// and link events as CommEventRecord messages: COMM_EVENT_PEER_CLOSED when the peer
// ends the stream, COMM_EVENT_READ_ERROR / COMM_EVENT_WRITE_ERROR with the system error
// code. Every posted block and record is given back with FreePackage. A direct receiver
// (COMM_PROP_DIRECT_RECEIVER) takes the blocks by a call on the reader thread instead.
// Write is blocking and returns the number of bytes written (0 on failure). Write may run
// on any thread alongside the reader; Open and Close are called from one thread at a time.
//
// Errors: a call that fails leaves its reason as the calling thread's last error (errno on
// POSIX, GetLastError on Windows): the system's own code where the system refused (connect
// refused, no such device, ...), else EINVAL / ERROR_INVALID_PARAMETER for a bad argument
// (a baud rate the module does not know among them), ENOTSUP / ERROR_NOT_SUPPORTED for an
// unknown channel type, ENOTCONN / ERROR_DEVICE_NOT_CONNECTED for a channel not open,
// ETIMEDOUT / ERROR_TIMEOUT for a write time-out. A call that succeeds leaves it alone.
// COMM_PROP_LAST_ERROR keeps the system's code of the last failed Open, read or write.
#ifndef PROTOCHAN_COMMCHAN_H
#define PROTOCHAN_COMMCHAN_H

#include "icommchannel.h"
#include "pctypes.h"

extern "C" {
COMMCHAN_API BOOL CreateChannel(ICommChannel** ppChannel, DWORD nChannelType);
COMMCHAN_API void ReleaseChannel(ICommChannel* pChannel);
}

#endif // PROTOCHAN_COMMCHAN_H
