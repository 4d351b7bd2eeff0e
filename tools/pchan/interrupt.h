// SPDX-License-Identifier: Apache-2.0
// Ending a command early. Ctrl-C and SIGTERM (on Windows Ctrl-C, Ctrl-Break and closing the
// console) do not end the process: they set a flag that every loop of a command looks at,
// wake what sleeps here, and run the actions registered now, such as closing a channel a
// Read waits on, so that the command can still finish its files and print its summary. A
// second one ends the process at once.
#ifndef PCHAN_INTERRUPT_H
#define PCHAN_INTERRUPT_H

#include <cstdint>
#include <functional>

namespace pchan {

// From main, before any other thread starts.
void InstallInterruptHandler();
bool Interrupted();
// Sleeps nMs, or less once interrupted; false when interrupted.
bool SleepUnlessInterrupted(unsigned nMs);

// An action that runs once when the interrupt comes while it is registered, on the thread
// that noticed the interrupt (one registered after it never runs: look at Interrupted()
// once it is registered). The destructor unregisters it and waits for it to finish if it is
// running, so whatever it touches may go right after; it must not be destroyed under a lock
// that the action takes.
class CInterruptAction {
public:
    explicit CInterruptAction(std::function<void()> fnAction);
    ~CInterruptAction();
    CInterruptAction(const CInterruptAction&) = delete;
    CInterruptAction& operator=(const CInterruptAction&) = delete;

private:
    uint64_t m_nId;
};

// Called by the platform's watch on the first interrupt.
void OnInterrupt();

} // namespace pchan

#endif // PCHAN_INTERRUPT_H
