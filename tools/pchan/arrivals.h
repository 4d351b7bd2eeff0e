// SPDX-License-Identifier: Apache-2.0
// An observer that keeps everything a channel hands it (packages no request claimed,
// and events) with the time it came, for the command's own thread to take.
#ifndef PCHAN_ARRIVALS_H
#define PCHAN_ARRIVALS_H

#include "package.h"

#include "protochan.h"

#include <chrono>
#include <condition_variable>
#include <deque>
#include <mutex>
#include <string>

namespace pchan {

using Clock = std::chrono::steady_clock;

struct Arrival {
    enum class EKind { Package, Event } eKind = EKind::Package;
    Clock::time_point at;
    Bytes bytes;       // a package's bytes
    DWORD dwEvent = 0; // CHANNEL_EVENT_*
    DWORD dwValue = 0; // the event's data, when it has any
    bool bHasValue = false;
};

const char* EventName(DWORD dwEvent);
// An event as an observer receives it; gives the payload back.
Arrival EventArrival(DWORD dwEvent, PackageBuffer* pPackage);
// The event's name, and for a read or write error the system's code and its text.
std::string DescribeEvent(const Arrival& event);
// {"kind": "event", "event": code, "text": ..., "value": its data when it has any}.
nlohmann::json EventJson(const Arrival& event);

class CArrivals : public IProtocolObserver {
public:
    DWORD OnChannelEvent(DWORD dwEvent, PackageBuffer* pPackage) override;
    DWORD OnChannelData(PackageBuffer* pPackage, DWORD dwReserved) override;

    // The oldest arrival not taken yet; false when none came within nTimeoutMs.
    bool WaitNext(Arrival* pArrival, unsigned nTimeoutMs);
    std::deque<Arrival> TakeAll();
    // Waits up to nTimeoutMs until at least nPackages packages are waiting to be taken.
    bool WaitPackages(size_t nPackages, unsigned nTimeoutMs);

private:
    void Push(Arrival arrival);

    std::mutex m_Mutex;
    std::condition_variable m_Changed;
    std::deque<Arrival> m_Queue;
    size_t m_nPackages = 0; // packages in m_Queue
};

} // namespace pchan

#endif // PCHAN_ARRIVALS_H
