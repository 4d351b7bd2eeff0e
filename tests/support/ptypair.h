// SPDX-License-Identifier: Apache-2.0
// A pseudo-terminal for serial-port tests: the channel opens SlavePath() as its device,
// and the test plays the board on the master side. One thread of the pair keeps
// everything the channel writes; the test sends with Send and waits with a deadline.
//
// Open() is false where the system has no pseudo-terminals: such tests skip.
#ifndef PC_TESTS_PTYPAIR_H
#define PC_TESTS_PTYPAIR_H

#include <cstddef>
#include <cstdint>
#include <memory>
#include <string>
#include <vector>

class CPtyPair {
public:
    static constexpr uint32_t kDefaultTimeoutMs = 10000;

    CPtyPair();
    ~CPtyPair();
    CPtyPair(const CPtyPair&) = delete;
    CPtyPair& operator=(const CPtyPair&) = delete;

    // Before Open: the board side reads nothing, so the channel's writes fill the line and
    // block, until CloseMaster.
    void HoldReceiving();

    bool Open();
    const std::string& SlavePath() const;

    // Sends every byte to the channel's side; false on failure or at the deadline.
    bool Send(const void* pData, size_t nSize, uint32_t dwTimeoutMs = kDefaultTimeoutMs);
    bool WaitReceived(size_t nBytes, uint32_t dwTimeoutMs = kDefaultTimeoutMs);
    std::vector<uint8_t> Received() const;
    // Hangs up: closes the master side, as when a device goes away.
    void CloseMaster();

    struct Impl;

private:
    std::unique_ptr<Impl> m_pImpl;
};

#endif // PC_TESTS_PTYPAIR_H
