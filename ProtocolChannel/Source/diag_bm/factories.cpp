// SPDX-License-Identifier: Apache-2.0
// The eight exported factories.
#include "bmchannel.h"
#include "diag_bm/bmpackage.h"
#include "diag_bm/diagpackage.h"
#include "diagchannel.h"
#include "entry.h"
#include "platform/error.h"
#include "protochan.h"

#include <new>

const void* g_hModule = nullptr;

namespace {

template <class T, class I> bool Create(I** ppOut) {
    pc::sys::LastErrorScope error;
    if (!ppOut) {
        error.Fail(pc::sys::ErrorKind::Invalid);
        return false;
    }
    // A constructor that runs out of memory throws; nothing may cross the boundary.
    try {
        *ppOut = new (std::nothrow) T;
    } catch (...) {
        *ppOut = nullptr;
    }
    // Out of memory is a failure, not a success with a null object.
    if (!*ppOut) {
        error.Fail(pc::sys::ErrorKind::NoMemory);
        return false;
    }
    return true;
}

template <class T> void ReleaseCodec(IProtocolPackage* pPackage) {
    pc::sys::LastErrorScope error;
    delete static_cast<T*>(pPackage);
}

void ReleaseChannelObject(IProtocolChannel* pChannel) {
    // Closes it first if need be; the object goes once its threads and calls are done.
    if (pChannel)
        static_cast<CBaseChannel*>(pChannel)->ReleaseByClient();
}

} // namespace

extern "C" {

PROTOCHAN_API bool CreateDiagChannel(IProtocolChannel** ppChannel) {
    return Create<CDiagChannel>(ppChannel);
}
PROTOCHAN_API void ReleaseDiagChannel(IProtocolChannel* pChannel) {
    ReleaseChannelObject(pChannel);
}
PROTOCHAN_API bool CreateDiagPackage(IProtocolPackage** ppPackage) {
    return Create<CDiagPackage>(ppPackage);
}
PROTOCHAN_API void ReleaseDiagPackage(IProtocolPackage* pPackage) {
    ReleaseCodec<CDiagPackage>(pPackage);
}
PROTOCHAN_API bool CreateBmChannel(IProtocolChannel** ppChannel) {
    return Create<CBmChannel>(ppChannel);
}
PROTOCHAN_API void ReleaseBmChannel(IProtocolChannel* pChannel) {
    ReleaseChannelObject(pChannel);
}
PROTOCHAN_API bool CreateBmPackage(IProtocolPackage** ppPackage) {
    return Create<CBmPackage>(ppPackage);
}
PROTOCHAN_API void ReleaseBmPackage(IProtocolPackage* pPackage) {
    ReleaseCodec<CDiagPackage>(pPackage);
}

} // extern "C"
