// SPDX-License-Identifier: Apache-2.0
// CDiagChannel: the channel core with a Diag codec built in.
//
// A response belongs to a request when its Diag header carries the request's sequence
// number and type (with a few type-dependent exceptions). `type_def.def`, beside the host
// executable or named by the environment variable PROTOCHAN_TYPE_DEF, lists the types whose
// responses span several packages and the subtype that ends such a response.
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

    // Reads the multi-package table from a definitions file, replacing the table:
    // - the file must be a regular file of at most kTypeDefMaxBytes; any other (missing,
    //   a FIFO or device, too large, unreadable) leaves the table empty, and all but a
    //   missing one leave a level-1 line;
    // - two header lines are skipped (each read in pieces of at most 254 characters);
    // - every other line holds entries "type=<t>,subtype=<s>" (0 to 255 in decimal, blank
    //   space allowed between the parts and the entries); a blank line is skipped; a line
    //   with anything else is skipped whole, with a level-1 line naming the file, the
    //   line's number and its text (the first 8 such lines; then their count);
    // - the first kMaxTypeDefs entries form the table; more leave a level-1 line.
    // The lines go to the log at once when it is open, else at its next Open.
    pc::sys::ReadFileResult LoadTypeDef(const wchar_t* lpszPath);
    DWORD TypeDefCount() const { return m_nTypeDefCount; }

    static constexpr DWORD kMaxTypeDefs = 20;
    static constexpr size_t kTypeDefMaxBytes = 1024 * 1024;
    // The environment variable that names the table's file in place of the type_def.def
    // beside the host executable; read by every construction.
    static constexpr const wchar_t* kTypeDefVariable = L"PROTOCHAN_TYPE_DEF";

protected:
    // The table of the constructor: the file kTypeDefVariable names, else type_def.def
    // in the host executable's directory.
    void LoadTypeDefOfProcess();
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
