// SPDX-License-Identifier: Apache-2.0
// The module's entry points: CreateChannel and ReleaseChannel.
#include "commchan.h"

#include "commchannel.h"
#include "constants.h"
#include "platform/error.h"

#include <mutex>
#include <new>
#include <unordered_set>

namespace {

// The channels this module made, so ReleaseChannel destroys only those, and each once.
struct ChannelList {
    std::mutex mutex;
    std::unordered_set<ICommChannel*> live;
};

ChannelList& TheChannelList() {
    static ChannelList* s_pList = new ChannelList;
    return *s_pList;
}

} // namespace

extern "C" COMMCHAN_API BOOL CreateChannel(ICommChannel** ppChannel, DWORD nChannelType) {
    pc::sys::LastErrorScope error;
    if (ppChannel == nullptr) {
        error.Fail(pc::sys::ErrorKind::Invalid);
        return FALSE;
    }
    *ppChannel = nullptr;
    if (nChannelType != CHANNEL_TYPE_UART && nChannelType != CHANNEL_TYPE_SOCKET &&
        nChannelType != CHANNEL_TYPE_DEVICE_CHANGE) {
        error.Fail(pc::sys::ErrorKind::Unsupported);
        return FALSE;
    }
    auto* pChannel = new (std::nothrow) commchan::CCommChannel(nChannelType);
    if (pChannel == nullptr) {
        error.Fail(pc::sys::ErrorKind::NoMemory);
        return FALSE;
    }
    ChannelList& list = TheChannelList();
    try {
        std::lock_guard<std::mutex> lock(list.mutex);
        list.live.insert(pChannel);
    } catch (const std::bad_alloc&) {
        delete pChannel;
        error.Fail(pc::sys::ErrorKind::NoMemory);
        return FALSE;
    }
    *ppChannel = pChannel;
    return TRUE;
}

extern "C" COMMCHAN_API void ReleaseChannel(ICommChannel* pChannel) {
    pc::sys::LastErrorScope error;
    if (pChannel == nullptr)
        return;
    ChannelList& list = TheChannelList();
    {
        std::lock_guard<std::mutex> lock(list.mutex);
        if (list.live.erase(pChannel) == 0)
            return; // not ours, or released already
    }
    // The destructor closes an open channel first.
    delete static_cast<commchan::CCommChannel*>(pChannel);
}

#if PC_MSVC_DESTRUCTOR_SLOT
void* commchan::CCommChannel::DeletingDtor(unsigned int) {
    ReleaseChannel(this);
    return this;
}
#endif
