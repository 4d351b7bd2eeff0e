// SPDX-License-Identifier: Apache-2.0
// An observer for tests: keeps what it is given (events with their 4 data bytes, packages'
// bytes), gives every reference back at once, and lets a test wait for counts.
#ifndef PC_TESTS_RECORDINGOBSERVER_H
#define PC_TESTS_RECORDINGOBSERVER_H

#include "iprotocolobserver.h"
#include "support/testutil.h"

#include <cstring>
#include <mutex>
#include <vector>

// Records what a channel reports so that a test can check it from another thread. Each callback
// copies what it needs into a list under m_mutex and then releases the package, so nothing
// recorded points into a channel's buffer. The getters return copies under the same mutex, and the
// waits poll those getters until the total reaches the count asked for.
class RecordingObserver : public IProtocolObserver {
public:
    struct EventSeen {
        DWORD dwEvent;
        // Tells an event without a package from one whose value is 0.
        bool bHasRecord;
        DWORD dwValue;
    };

    DWORD OnChannelEvent(DWORD dwEvent, PackageBuffer* pPackage) override {
        EventSeen seen{dwEvent, pPackage != nullptr, 0};
        // A package shorter than 4 bytes leaves the value at 0.
        if (pPackage && pPackage->dwSize >= 4)
            std::memcpy(&seen.dwValue, pPackage->lpData, 4);
        {
            std::lock_guard<std::mutex> lock(m_mutex);
            m_events.push_back(seen);
        }
        // Released only after the copy, and outside the lock, so the release function never runs
        // with m_mutex held.
        if (pPackage)
            pPackage->pfnRelease(pPackage);
        return 0;
    }

    DWORD OnChannelData(PackageBuffer* pPackage, DWORD) override {
        if (!pPackage)
            return 0;
        {
            std::lock_guard<std::mutex> lock(m_mutex);
            m_packages.emplace_back(pPackage->lpData, pPackage->lpData + pPackage->dwSize);
        }
        pPackage->pfnRelease(pPackage);
        return 0;
    }

    std::vector<EventSeen> Events() {
        std::lock_guard<std::mutex> lock(m_mutex);
        return m_events;
    }
    std::vector<std::vector<BYTE>> Packages() {
        std::lock_guard<std::mutex> lock(m_mutex);
        return m_packages;
    }
    bool WaitForEvents(size_t n) {
        // Events takes the lock itself, so this must not be called with m_mutex held.
        return pctest::WaitUntil([&] { return Events().size() >= n; });
    }
    bool WaitForPackages(size_t n) {
        return pctest::WaitUntil([&] { return Packages().size() >= n; });
    }

private:
    std::mutex m_mutex;
    std::vector<EventSeen> m_events;
    std::vector<std::vector<BYTE>> m_packages;
};

#endif // PC_TESTS_RECORDINGOBSERVER_H
