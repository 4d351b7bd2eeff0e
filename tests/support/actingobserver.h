// SPDX-License-Identifier: Apache-2.0
// An observer for tests that runs the test's own action when it is called (on each event,
// with its code, or on each package), counts its calls and gives every record back.
#ifndef PC_TESTS_ACTINGOBSERVER_H
#define PC_TESTS_ACTINGOBSERVER_H

#include "iprotocolobserver.h"

#include <atomic>
#include <functional>

class CActingObserver final : public IProtocolObserver {
public:
    std::function<void(DWORD)> m_fnOnEvent; // with the event code
    std::function<void()> m_fnOnData;
    std::atomic<int> m_nEvents{0}, m_nPackages{0};

    DWORD OnChannelEvent(DWORD dwEvent, PackageBuffer* pPackage) override {
        ++m_nEvents;
        if (m_fnOnEvent)
            m_fnOnEvent(dwEvent);
        if (pPackage)
            pPackage->pfnRelease(pPackage);
        return 0;
    }
    DWORD OnChannelData(PackageBuffer* pPackage, DWORD) override {
        ++m_nPackages;
        if (m_fnOnData)
            m_fnOnData();
        if (pPackage)
            pPackage->pfnRelease(pPackage);
        return 0;
    }
    int Calls() const { return m_nEvents + m_nPackages; }
};

#endif // PC_TESTS_ACTINGOBSERVER_H
