// SPDX-License-Identifier: Apache-2.0
#include "arrivals.h"

#include "platform.h"

#include <cstring>

namespace pchan {

const char* EventName(DWORD dwEvent) {
    switch (dwEvent) {
    case CHANNEL_EVENT_LINK:
        return "link event";
    case CHANNEL_EVENT_PEER_CLOSED:
        return "the device closed the link";
    case CHANNEL_EVENT_READ_ERROR:
        return "read error on the link";
    case CHANNEL_EVENT_WRITE_ERROR:
        return "write error on the link";
    case CHANNEL_EVENT_ENDIAN_LITTLE:
        return "byte order decided: little-endian";
    case CHANNEL_EVENT_ENDIAN_BIG:
        return "byte order decided: big-endian";
    case CHANNEL_EVENT_DEVICE:
        return "device added or removed";
    default:
        return "unknown event";
    }
}

std::string DescribeEvent(const Arrival& event) {
    std::string text = EventName(event.dwEvent);
    if (event.bHasValue &&
        (event.dwEvent == CHANNEL_EVENT_READ_ERROR || event.dwEvent == CHANNEL_EVENT_WRITE_ERROR))
        text += " (system error " + std::to_string(event.dwValue) + ": " +
                SystemErrorText(event.dwValue) + ")";
    return text;
}

nlohmann::json EventJson(const Arrival& event) {
    nlohmann::json out{{"kind", "event"}, {"event", event.dwEvent}, {"text", DescribeEvent(event)}};
    if (event.bHasValue)
        out["value"] = event.dwValue;
    return out;
}

Arrival EventArrival(DWORD dwEvent, PackageBuffer* pPackage) {
    Arrival arrival;
    arrival.eKind = Arrival::EKind::Event;
    arrival.at = Clock::now();
    arrival.dwEvent = dwEvent;
    if (pPackage) {
        if (pPackage->dwSize >= 4) {
            std::memcpy(&arrival.dwValue, pPackage->lpData, 4);
            arrival.bHasValue = true;
        }
        pPackage->pfnRelease(pPackage);
    }
    return arrival;
}

DWORD CArrivals::OnChannelEvent(DWORD dwEvent, PackageBuffer* pPackage) {
    Push(EventArrival(dwEvent, pPackage));
    return 0;
}

DWORD CArrivals::OnChannelData(PackageBuffer* pPackage, DWORD) {
    if (!pPackage)
        return 0;
    Arrival arrival;
    arrival.at = Clock::now();
    arrival.bytes.assign(pPackage->lpData, pPackage->lpData + pPackage->dwSize);
    pPackage->pfnRelease(pPackage);
    Push(std::move(arrival));
    return 0;
}

void CArrivals::Push(Arrival arrival) {
    {
        std::lock_guard<std::mutex> lock(m_Mutex);
        if (arrival.eKind == Arrival::EKind::Package)
            ++m_nPackages;
        m_Queue.push_back(std::move(arrival));
    }
    m_Changed.notify_all();
}

bool CArrivals::WaitNext(Arrival* pArrival, unsigned nTimeoutMs) {
    std::unique_lock<std::mutex> lock(m_Mutex);
    if (!m_Changed.wait_for(lock, std::chrono::milliseconds(nTimeoutMs),
                            [&] { return !m_Queue.empty(); }))
        return false;
    *pArrival = std::move(m_Queue.front());
    m_Queue.pop_front();
    if (pArrival->eKind == Arrival::EKind::Package)
        --m_nPackages;
    return true;
}

bool CArrivals::WaitPackages(size_t nPackages, unsigned nTimeoutMs) {
    std::unique_lock<std::mutex> lock(m_Mutex);
    return m_Changed.wait_for(lock, std::chrono::milliseconds(nTimeoutMs),
                              [&] { return m_nPackages >= nPackages; });
}

std::deque<Arrival> CArrivals::TakeAll() {
    std::lock_guard<std::mutex> lock(m_Mutex);
    std::deque<Arrival> all;
    all.swap(m_Queue);
    m_nPackages = 0;
    return all;
}

} // namespace pchan
