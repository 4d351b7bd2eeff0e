// SPDX-License-Identifier: Apache-2.0
// Event: the auto- and manual-reset event on a mutex and a condition variable.
#include "sync.h"

#include <chrono>

namespace pc::sys {

void Event::Set() {
    {
        std::lock_guard<std::mutex> lock(m_mutex);
        m_bSignalled = true;
    }
    if (m_bManualReset)
        m_cv.notify_all();
    else
        m_cv.notify_one();
}

void Event::Reset() {
    std::lock_guard<std::mutex> lock(m_mutex);
    m_bSignalled = false;
}

bool Event::Wait(uint32_t dwTimeoutMs) {
    std::unique_lock<std::mutex> lock(m_mutex);
    auto signalled = [this] { return m_bSignalled; };
    if (dwTimeoutMs == kInfinite)
        m_cv.wait(lock, signalled);
    else if (!m_cv.wait_for(lock, std::chrono::milliseconds(dwTimeoutMs), signalled))
        return false;
    if (!m_bManualReset)
        m_bSignalled = false;
    return true;
}

} // namespace pc::sys
