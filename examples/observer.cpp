// SPDX-License-Identifier: Apache-2.0
// An observer gets what no Read is waiting for: packages the device sends on its own,
// answers to requests written without a condition, and the channel's events. It is called
// on the channel's threads, so it hands the count over under a lock.
//
//   observer (--tcp HOST:PORT | --serial PATH [--baud N]) [--count N] [--timeout MS]
#include "example_target.h"

#include <chrono>
#include <condition_variable>
#include <mutex>

namespace {

class CPrintingObserver : public IProtocolObserver {
public:
    DWORD OnChannelEvent(DWORD dwEvent, PackageBuffer* pPackage) override {
        std::printf("event %u\n", unsigned(dwEvent)); // CHANNEL_EVENT_*
        if (pPackage)
            pPackage->pfnRelease(pPackage);
        return 0;
    }
    DWORD OnChannelData(PackageBuffer* pPackage, DWORD) override {
        std::printf("unsolicited: ");
        PrintDiagPackage(pPackage);
        pPackage->pfnRelease(pPackage); // or keep it and release it later
        std::lock_guard<std::mutex> lock(m_Mutex);
        ++m_nPackages;
        m_Arrived.notify_all();
        return 0;
    }
    bool WaitFor(unsigned nCount, DWORD dwTimeout) {
        std::unique_lock<std::mutex> lock(m_Mutex);
        return m_Arrived.wait_for(lock, std::chrono::milliseconds(dwTimeout),
                                  [&] { return m_nPackages >= nCount; });
    }

private:
    std::mutex m_Mutex;
    std::condition_variable m_Arrived;
    unsigned m_nPackages = 0;
};

} // namespace

int main(int argc, char** argv) {
    OpenArgument target;
    if (!ParseTarget(argc, argv, &target, " [--count N] [--timeout MS]"))
        return 2;
    unsigned nCount = OptionValue(argc, argv, "--count", 3);
    DWORD dwTimeout = OptionValue(argc, argv, "--timeout", 10000);

    IProtocolChannel* pChannel = nullptr;
    if (!CreateDiagChannel(&pChannel) || !pChannel)
        return 1;
    CPrintingObserver observer;
    int nObserverId = pChannel->AddObserver(&observer);
    int nResult = 1;
    if (pChannel->Open(&target)) {
        // A request without a condition: its answer is unclaimed and comes to the observer,
        // so something arrives even from a device that sends nothing by itself.
        DiagRequest request{0xFFFFFFFF, 0, 0x3B, 0, nullptr};
        WriteArgument write{WRITE_NO_CONDITION, -1, &request};
        pChannel->Write(&write, sizeof request, 0);
        if (observer.WaitFor(nCount, dwTimeout))
            nResult = 0;
        else
            std::printf("fewer than %u packages within %u ms\n", nCount, unsigned(dwTimeout));
        pChannel->Close();
    } else {
        std::printf("Open failed\n");
    }
    // Once RemoveObserver returns, the channel no longer calls the observer.
    pChannel->RemoveObserver(nObserverId);
    ReleaseDiagChannel(pChannel);
    return nResult;
}
