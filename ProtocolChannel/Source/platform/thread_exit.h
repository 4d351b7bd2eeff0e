// SPDX-License-Identifier: Apache-2.0
// The system's slot behind AtThreadExit: one value per thread, given to the run function
// when a thread that holds one ends (a pthread key, fiber-local storage on Windows).
#ifndef PC_PLATFORM_THREAD_EXIT_H
#define PC_PLATFORM_THREAD_EXIT_H

namespace pc::sys::detail {

// Makes the slot at the first call; false when the system has none left.
bool ExitSlotReady(void (*pfnRun)(void*));
void* ExitSlotGet();
bool ExitSlotSet(void* pValue);

} // namespace pc::sys::detail

#endif // PC_PLATFORM_THREAD_EXIT_H
