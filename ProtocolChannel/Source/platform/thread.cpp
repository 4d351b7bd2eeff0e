// SPDX-License-Identifier: Apache-2.0
// AtThreadExit: the calls a thread runs at its end, as a list in the system's slot.
#include "thread.h"
#include "thread_exit.h"

#include <cstdlib>

namespace pc::sys {

namespace {

struct ExitCall {
    void (*pfn)(void*);
    void* pValue;
    ExitCall* pNext;
};

void RunExitCalls(void* pFirst) {
    for (auto* pCall = static_cast<ExitCall*>(pFirst); pCall;) {
        ExitCall* pNext = pCall->pNext;
        pCall->pfn(pCall->pValue);
        std::free(pCall);
        pCall = pNext;
    }
}

} // namespace

bool AtThreadExit(void (*pfn)(void*), void* pValue) {
    if (!detail::ExitSlotReady(RunExitCalls))
        return false;
    auto* pCall = static_cast<ExitCall*>(std::malloc(sizeof(ExitCall)));
    if (!pCall)
        return false;
    *pCall = {pfn, pValue, static_cast<ExitCall*>(detail::ExitSlotGet())};
    if (!detail::ExitSlotSet(pCall)) {
        std::free(pCall);
        return false;
    }
    return true;
}

} // namespace pc::sys
