// SPDX-License-Identifier: Apache-2.0
#include "interrupt.h"

#include "platform.h"

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <map>
#include <mutex>

namespace pchan {

namespace {

std::atomic<bool> g_bInterrupted{false};

struct Actions {
    std::mutex mutex; // held while the actions run, so that unregistering waits for them
    std::condition_variable woken;
    std::map<uint64_t, std::function<void()>> actions;
    uint64_t nNextId = 1;
};

Actions& TheActions() {
    static Actions* pActions = new Actions; // never destroyed: the watch may outlive main
    return *pActions;
}

} // namespace

void InstallInterruptHandler() {
    TheActions();
    StartInterruptWatch(&OnInterrupt);
}

bool Interrupted() {
    return g_bInterrupted.load();
}

void OnInterrupt() {
    Actions& all = TheActions();
    std::lock_guard<std::mutex> lock(all.mutex);
    g_bInterrupted = true;
    all.woken.notify_all();
    for (auto& [nId, fnAction] : all.actions)
        fnAction();
    all.actions.clear();
}

bool SleepUnlessInterrupted(unsigned nMs) {
    Actions& all = TheActions();
    std::unique_lock<std::mutex> lock(all.mutex);
    return !all.woken.wait_for(lock, std::chrono::milliseconds(nMs), [] { return Interrupted(); });
}

CInterruptAction::CInterruptAction(std::function<void()> fnAction) {
    Actions& all = TheActions();
    std::lock_guard<std::mutex> lock(all.mutex);
    m_nId = all.nNextId++;
    all.actions.emplace(m_nId, std::move(fnAction));
}

CInterruptAction::~CInterruptAction() {
    Actions& all = TheActions();
    std::lock_guard<std::mutex> lock(all.mutex);
    all.actions.erase(m_nId);
}

} // namespace pchan
