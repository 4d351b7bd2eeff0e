// CDiagChannel: the channel core with a Diag codec built in.
//
// A response belongs to a request when its Diag header carries the request's sequence
// number and type (with a few type-dependent exceptions). `type_def.def`, beside the host
// executable, lists the types whose responses span several packages and the subtype that
// ends such a response.
#ifndef PC_DIAG_BM_DIAGCHANNEL_H
#define PC_DIAG_BM_DIAGCHANNEL_H

#include "diag_bm/diagpackage.h"
#include "protochan/basechan.h"

#include <atomic>

class CDiagChannel : public CBaseChannel {
public:
    CDiagChannel();
    ~CDiagChannel() override;

    BOOL GetProperty(DWORD dwParam, DWORD dwPropId, DWORD* pValue) override;
    BOOL SetProperty(DWORD dwParam, DWORD dwPropId, uintptr_t dwValue) override;
    bool CompareCond(ConditionData a, ConditionData b, int nReserved) override;
    ConditionData GetCondition(const BYTE* pData, DWORD nSize, bool bEncoded) override;
    ConditionData CloneCond(ConditionData pCondData) override;
    void FreeCond(ConditionData pCondData) override;
    bool IsCondEnd(ConditionData pCondData) override;

    // Reads the multi-package table from a definitions file; the constructor reads the
    // one beside the host executable. Public for tests and tools.
    void LoadTypeDef(const wchar_t* lpszPath);
    DWORD TypeDefCount() const { return m_nTypeDefCount; }

    static constexpr DWORD kMaxTypeDefs = 20;

protected:
    // Writes an upper channel's frame through this channel as raw-data requests.
    static DWORD CarryFrame(CBaseChannel* pLower, const BYTE* pData, DWORD dwSize, DWORD dwParam);

    CDiagPackage m_Package;
    // Decodes the frames Write is about to send, under its own lock: a codec on the
    // writing thread's stack would need more than 64 KiB of it.
    pc::sys::CriticalSection m_csProbe; // a leaf
    CDiagPackage m_Probe;
    BYTE m_TypeDef[kMaxTypeDefs][2]; // type, subtype
    DWORD m_nTypeDefCount;
    std::atomic<DWORD> m_dwFrameMode; // read by a Write of a channel stacked on this one
};

#endif // PC_DIAG_BM_DIAGCHANNEL_H
