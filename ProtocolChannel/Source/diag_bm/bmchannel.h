// SPDX-License-Identifier: Apache-2.0
// CBmChannel: the channel core with a BM codec built in.
//
// BM pairs requests and responses without sequence numbers: each request waits for the
// next package that is not a marked one (first 16-bit field 0x00FF), one package each.
#ifndef PC_DIAG_BM_BMCHANNEL_H
#define PC_DIAG_BM_BMCHANNEL_H

#include "diag_bm/bmpackage.h"
#include "protochan/basechan.h"

class CBmChannel : public CBaseChannel {
public:
    CBmChannel();
    ~CBmChannel() override;

    BOOL SetProperty(DWORD dwParam, DWORD dwPropId, uintptr_t dwValue) override;
    bool CompareCond(ConditionData a, ConditionData b, int nReserved) override;
    ConditionData GetCondition(const BYTE* pData, DWORD nSize, bool bEncoded) override;
    ConditionData CloneCond(ConditionData pCondData) override;
    void FreeCond(ConditionData pCondData) override;

    // The condition values: a marked package, and everything else.
    static constexpr uintptr_t kMarked = 255;
    static constexpr uintptr_t kUnmarked = 0;

protected:
    // Never one write whose length is a multiple of 64: such a frame goes as all but its
    // last byte, then the last byte.
    DWORD WriteFrame(const CLink& link, BYTE* pFrame, DWORD dwFrameSize, DWORD dwParam) override;

    CBmPackage m_Package;
};

#endif // PC_DIAG_BM_BMCHANNEL_H
