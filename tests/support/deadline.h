// SPDX-License-Identifier: Apache-2.0
// Time left to a deadline, for the test peers' bounded waits.
#ifndef PC_TESTS_DEADLINE_H
#define PC_TESTS_DEADLINE_H

#include <chrono>
#include <cstdint>

namespace pctest {

// Milliseconds from now to the deadline, 0 once it has passed.
inline uint32_t MsLeft(std::chrono::steady_clock::time_point deadline) {
    const auto nLeft = std::chrono::duration_cast<std::chrono::milliseconds>(
                           deadline - std::chrono::steady_clock::now())
                           .count();
    return nLeft > 0 ? static_cast<uint32_t>(nLeft) : 0;
}

} // namespace pctest

#endif // PC_TESTS_DEADLINE_H
