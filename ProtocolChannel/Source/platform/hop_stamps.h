// SPDX-License-Identifier: Apache-2.0
// Timestamps of a received block's way through the threads, for the latency benchmark
// only: a build without PC_HOP_PROBES makes no stamp, not even a branch.
//
// They live in the thread-message library (thread_message_posix.cpp) because both the
// protocol library and the lower module link it, so one set of stamps sees every hop.
#ifndef PC_PLATFORM_HOP_STAMPS_H
#define PC_PLATFORM_HOP_STAMPS_H

#include "thread_message.h" // PCMSG_API

#include <cstdint>

namespace pc {

enum Hop : int {
    kHopLowerWritten, // the lower channel's write returned
    kHopReaderRead,   // the lower module's reader has the bytes
    kHopPosted,       // ... and has posted them
    kHopRecvWoken,    // the receive thread took the message
    kHopDecoded,      // ... decoded it, the packages not yet filed
    kHopReadWoken,    // the waiting Read woke up
    kHopCount
};
#ifdef PC_HOP_PROBES
PCMSG_API void StampHop(Hop eHop);
// Nanoseconds of a steady clock at the last stamp of that hop, 0 once taken or never made.
PCMSG_API int64_t TakeHopStamp(Hop eHop);
#define PC_HOP_STAMP(hop) ::pc::StampHop(::pc::hop)
#else
#define PC_HOP_STAMP(hop) ((void)0)
#endif

} // namespace pc

#endif // PC_PLATFORM_HOP_STAMPS_H
