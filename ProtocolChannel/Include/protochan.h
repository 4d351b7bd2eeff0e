// SPDX-License-Identifier: Apache-2.0
// ProtocolChannel: the library's entry header and its eight exported factories.
//
// Create functions return false for a null out-pointer (nothing is made) and for an
// allocation failure (the out-pointer then receives null). Release functions accept null.
// A channel must be closed before it is released; releasing an open channel closes it.
// A create function that fails leaves EINVAL / ERROR_INVALID_PARAMETER (null out-pointer)
// or ENOMEM / ERROR_NOT_ENOUGH_MEMORY as the thread's last error.
#ifndef PROTOCHAN_PROTOCHAN_H
#define PROTOCHAN_PROTOCHAN_H

#include "constants.h"
#include "iprotocolchannel.h"
#include "iprotocolobserver.h"
#include "iprotocolpackage.h"
#include "packagebuffer.h"
#include "pctypes.h"
#include "protochan_version.h"
#include "records.h"

extern "C" {
PROTOCHAN_API bool CreateDiagChannel(IProtocolChannel** ppChannel);
PROTOCHAN_API void ReleaseDiagChannel(IProtocolChannel* pChannel);
PROTOCHAN_API bool CreateDiagPackage(IProtocolPackage** ppPackage);
PROTOCHAN_API void ReleaseDiagPackage(IProtocolPackage* pPackage);
PROTOCHAN_API bool CreateBmChannel(IProtocolChannel** ppChannel);
PROTOCHAN_API void ReleaseBmChannel(IProtocolChannel* pChannel);
PROTOCHAN_API bool CreateBmPackage(IProtocolPackage** ppPackage);
PROTOCHAN_API void ReleaseBmPackage(IProtocolPackage* pPackage);
}

#endif // PROTOCHAN_PROTOCHAN_H
