// SPDX-License-Identifier: Apache-2.0
// A client of the DLLs as a Visual Studio program sees them: built by clang-cl for the MSVC
// ABI against the installed headers and the .lib import libraries, with no C runtime. The
// same source built with mingw-w64 must pass the same checks. It calls every operation of
// every interface on real objects and checks what each one did, both ways: the codecs on
// the wire vectors, a Diag and a BM channel over loopback TCP to `pchan sim`, and the
// library calling the client's own observer and its own lower channel.
//
//   msvc_client DATA_DIR PCHAN_EXE
//
// Each check prints a line; the exit code is 0 when all of them passed.
#include "client_runtime.h"
#include "commchan.h"
#include "protochan.h"

namespace {

using client::CLine;

// --- Checks --------------------------------------------------------------------------------

uint32_t g_nChecks = 0;
// Changed by Report alone, which the checks call from the main thread; the library's threads never
// touch it, so it needs no atomic access.
uint32_t g_nFailed = 0;

// Each check prints and flushes its own line, so the output shows how far the run got even if a
// later call crashes. The result is handed back so that a caller can stop when the rest depends on
// it. With bValues set, a failure also prints both numbers in hexadecimal.
bool Report(bool bOk, const char* lpszWhat, int nLine, bool bValues = false, uint32_t nGot = 0,
            uint32_t nWant = 0) {
    ++g_nChecks;
    CLine line;
    line.Add(bOk ? "ok   " : "FAIL ").Add(lpszWhat);
    if (!bOk) {
        ++g_nFailed;
        if (bValues)
            line.Add(": got ").Hex(nGot).Add(", want ").Hex(nWant);
        line.Add(" (line ").Num(static_cast<uint32_t>(nLine)).Add(")");
    }
    line.Flush();
    return bOk;
}

// Each side evaluated once.
bool ReportEqual(uint32_t nGot, uint32_t nWant, const char* lpszWhat, int nLine) {
    // Both sides arrive as parameters, already computed, so an expression with a side effect such
    // as sim.Stop in the macro's argument runs once although its value is compared and printed.
    return Report(nGot == nWant, lpszWhat, nLine, true, nGot, nWant);
}

// A macro, and not a function, so that __LINE__ is the line of the check itself.
#define CHECK(expr, what) Report((expr), what, __LINE__)
// The casts let signed, WORD and enum results share one comparison. A -1 on both sides is
// compared, and would be printed, as 0xffffffff.
#define CHECK_EQ(got, want, what)                                                                  \
    ReportEqual(static_cast<uint32_t>(got), static_cast<uint32_t>(want), what, __LINE__)

constexpr DWORD kErrorNotSupported = 50;     // ERROR_NOT_SUPPORTED
constexpr DWORD kErrorInvalidParameter = 87; // ERROR_INVALID_PARAMETER
constexpr DWORD kErrorAlreadyOpen = 1247;    // ERROR_ALREADY_INITIALIZED
constexpr DWORD kLoopback = 0x7F000001;      // 127.0.0.1, host order
constexpr DWORD kWaitMs = 10000;             // for anything the library does on its threads

// The library's threads call the observer and the lower channel: counters are atomic.
#if defined(__GNUC__) || defined(__clang__)
long AtomicAdd(volatile long* p, long n) {
    // Returns the value after the addition; the other branch has to match this.
    return __atomic_add_fetch(p, n, __ATOMIC_SEQ_CST);
}
long AtomicLoad(const volatile long* p) {
    return __atomic_load_n(p, __ATOMIC_SEQ_CST);
}
void AtomicStore(volatile long* p, long n) {
    __atomic_store_n(p, n, __ATOMIC_SEQ_CST);
}
long AtomicExchange(volatile long* p, long n) {
    return __atomic_exchange_n(p, n, __ATOMIC_SEQ_CST);
}
#else
extern "C" long _InterlockedExchangeAdd(volatile long*, long);
extern "C" long _InterlockedExchange(volatile long*, long);
#pragma intrinsic(_InterlockedExchangeAdd, _InterlockedExchange)
// The intrinsic returns the value before the addition, so n is added once more to give the new
// value.
long AtomicAdd(volatile long* p, long n) {
    return _InterlockedExchangeAdd(p, n) + n;
}
long AtomicLoad(const volatile long* p) {
    // Adding 0 yields the current value as an atomic operation. It also writes that value back, so
    // the counter must not lie in read-only memory, and the const has to be cast away.
    return _InterlockedExchangeAdd(const_cast<volatile long*>(p), 0);
}
void AtomicStore(volatile long* p, long n) {
    _InterlockedExchange(p, n);
}
long AtomicExchange(volatile long* p, long n) {
    return _InterlockedExchange(p, n);
}
#endif

// Polls until *p reaches n or the time is up: the library works on threads of its own.
bool WaitFor(const volatile long* p, long n, HANDLE hWake) {
    // The elapsed time is an unsigned difference, which stays right when the tick count wraps:
    // from 0xFFFFFFF0 to 0x10 it is 32 ms.
    const DWORD dwStart = GetTickCount();
    while (AtomicLoad(p) < n) {
        if (GetTickCount() - dwStart > kWaitMs)
            return false;
        // The event only shortens the wait. It may have been set for another counter, or its
        // signal used up by an earlier wait, so the counter is looked at again after 20 ms at the
        // latest.
        WaitForSingleObject(hWake, 20);
    }
    return true;
}

DWORD ReadLe32(const BYTE* p) {
    // Each byte is widened before it is shifted; as a plain int, a top byte of 0x80 or more would
    // be shifted into the sign bit. The bytes 44 33 22 11 give 0x11223344.
    return DWORD(p[0]) | DWORD(p[1]) << 8 | DWORD(p[2]) << 16 | DWORD(p[3]) << 24;
}
WORD ReadLe16(const BYTE* p) {
    return static_cast<WORD>(p[0] | p[1] << 8);
}

// A Diag package as the channel hands it out: sn, length, type, subtype (little-endian,
// the default high-level order), payload.
bool IsDiagPackage(const PackageBuffer* pPackage, DWORD dwSn, BYTE byType, BYTE bySubtype,
                   const BYTE* pPayload, WORD wLength) {
    // The size is compared before any field is read, and the && stops there, so a short package is
    // never read beyond its end. Both the size and the length field count the 8 header bytes: a
    // payload of 5 needs 13 in each. A null package is simply not a match, so a failed Read can be
    // passed in directly.
    return pPackage && pPackage->dwSize == 8u + wLength && ReadLe32(pPackage->lpData) == dwSn &&
           ReadLe16(pPackage->lpData + 4) == 8u + wLength && pPackage->lpData[6] == byType &&
           pPackage->lpData[7] == bySubtype &&
           client::SameBytes(pPackage->lpData + 8, pPayload, wLength);
}

// A BM package: type, length (little-endian), the payload padded to an even length.
bool IsBmPackage(const PackageBuffer* pPackage, WORD wType, const BYTE* pPayload, WORD wLength) {
    // Rounds up to even: 5 becomes 6, 4 stays 4. The length field has to hold the padded value, so
    // the receiver cannot tell that a byte was added.
    const WORD wPadded = static_cast<WORD>((wLength + 1) & ~1);
    if (!pPackage || pPackage->dwSize != 4u + wPadded || ReadLe16(pPackage->lpData) != wType ||
        ReadLe16(pPackage->lpData + 2) != wPadded ||
        !client::SameBytes(pPackage->lpData + 4, pPayload, wLength))
        return false;
    // When a byte was added, it must be zero.
    return wPadded == wLength || pPackage->lpData[4 + wLength] == 0;
}

// --- The client's own objects that the library calls -----------------------------------------

// Counts what the channels hand it; each record is given back at once through its own
// release function.
class CObserver final : public IProtocolObserver {
public:
    enum class EProtocol { Diag, Bm };
    // The two protocols keep the type in different places, so the observer is told which one it
    // serves and which type to count. Packages of another type are released without being counted.
    CObserver(EProtocol eProtocol, DWORD dwWatchedType)
        : m_eProtocol(eProtocol), m_dwWatchedType(dwWatchedType) {
        // Auto-reset and initially unset: one wait uses up one signal.
        m_hWake = CreateEventA(nullptr, FALSE, FALSE, nullptr);
    }
    ~CObserver() { CloseHandle(m_hWake); }

    DWORD OnChannelEvent(DWORD dwEvent, PackageBuffer* pPackage) override {
        // Taken out before the release, after which the package must not be touched. An event
        // without a 4-byte package is recorded as -1.
        long nData =
            pPackage && pPackage->dwSize == 4 ? static_cast<long>(ReadLe32(pPackage->lpData)) : -1;
        if (pPackage)
            pPackage->pfnRelease(pPackage);
        AtomicStore(&m_nLastEvent, static_cast<long>(dwEvent));
        AtomicStore(&m_nLastEventData, nData);
        // Raised last, after the event and its data are stored, so a thread that WaitEvents lets
        // go on finds both values in place.
        AtomicAdd(&m_nEvents, 1);
        SetEvent(m_hWake);
        return 0;
    }
    // Runs on a thread of the library, so it only reads the type, gives the package back and
    // counts. The checks themselves are made later by the main thread.
    DWORD OnChannelData(PackageBuffer* pPackage, DWORD dwReserved) override {
        // Diag: the type is byte 6; BM: the first 16-bit field.
        DWORD dwType = 0xFFFFFFFF;
        // The size is tested for the protocol's full header, 8 or 4 bytes, before the type is
        // read. A package that is too short keeps 0xFFFFFFFF, which neither a one-byte nor a
        // 16-bit type can equal.
        if (pPackage && m_eProtocol == EProtocol::Diag && pPackage->dwSize >= 8)
            dwType = pPackage->lpData[6];
        else if (pPackage && m_eProtocol == EProtocol::Bm && pPackage->dwSize >= 4)
            dwType = ReadLe16(pPackage->lpData);
        if (pPackage)
            pPackage->pfnRelease(pPackage);
        // Noted here and checked at the end of each test, since Report is not meant for the
        // library's threads.
        if (dwReserved != 0)
            AtomicAdd(&m_nBadCalls, 1);
        if (dwType == m_dwWatchedType)
            AtomicAdd(&m_nWatched, 1);
        SetEvent(m_hWake);
        return 0;
    }

    bool WaitWatched(long n) { return WaitFor(&m_nWatched, n, m_hWake); }
    bool WaitEvents(long n) { return WaitFor(&m_nEvents, n, m_hWake); }
    long LastEvent() const { return AtomicLoad(&m_nLastEvent); }
    long LastEventData() const { return AtomicLoad(&m_nLastEventData); }
    long BadCalls() const { return AtomicLoad(&m_nBadCalls); }

private:
    const EProtocol m_eProtocol;
    const DWORD m_dwWatchedType;
    HANDLE m_hWake;
    volatile long m_nWatched = 0, m_nEvents = 0, m_nBadCalls = 0;
    // The start value -1 means that no event has arrived yet.
    volatile long m_nLastEvent = -1, m_nLastEventData = -1;
};

// A lower channel of the client's own, as a Visual Studio lower module would have it:
// whatever is written to it comes back as the answer (a Diag request frame answers
// itself), in blocks that the library must give back with FreePackage.
class CEchoLink final : public ICommChannel {
public:
    PC_IMPLEMENT_DESTRUCTOR_SLOT(CEchoLink)

    CEchoLink() { m_hWake = CreateEventA(nullptr, FALSE, FALSE, nullptr); }
    ~CEchoLink() { CloseHandle(m_hWake); }

    BOOL ConfigLog(const wchar_t*, DWORD, DWORD, DWORD, DWORD) override { return FALSE; }
    // Remembers the thread that Post and PostEvent send their messages to, so it has to be called
    // before anything is written to the link. Detaching arrives here as well, with zeros, and is
    // counted like an attach.
    bool SetReceiver(DWORD dwMessage, DWORD dwMode, DWORD dwThreadId) override {
        AtomicStore(&m_nMessage, static_cast<long>(dwMessage));
        AtomicStore(&m_nMode, static_cast<long>(dwMode));
        AtomicStore(&m_nThread, static_cast<long>(dwThreadId));
        AtomicAdd(&m_nSetReceiver, 1);
        return true;
    }
    void Reserved(DWORD, DWORD, DWORD) override {}
    BOOL Open(OpenArgument*) override { return FALSE; }
    void Close() override { AtomicAdd(&m_nClose, 1); }
    BOOL Clear() override {
        AtomicAdd(&m_nClear, 1);
        return TRUE;
    }
    DWORD Read(void*, DWORD, DWORD, DWORD) override { return 0; }
    // Records the frame for the checks and posts it back to the receiving thread as if the other
    // side had answered with it. Returns the full size when it was posted, and 0 when no block was
    // free, the frame is too large or the message could not be sent.
    DWORD Write(void* pData, DWORD nSize, DWORD dwParam) override {
        AtomicStore(&m_nLastParam, static_cast<long>(dwParam));
        // A longer frame leaves the last copy as it was. The copy and its size are plain members;
        // they are filled before the write count goes up atomically.
        if (nSize <= sizeof m_abyWritten) {
            memcpy(m_abyWritten, pData, nSize);
            m_cbWritten = nSize;
        }
        AtomicAdd(&m_nWrites, 1);
        return Post(pData, nSize) ? nSize : 0;
    }
    // Recognises a block by the address of its bytes, the same address that was posted. Exchanging
    // the busy flag makes sure that a block is counted as freed once: a second release of it, like
    // an address the link never posted, ends up in m_nForeignFrees.
    void FreePackage(void* pPackage) override {
        for (int i = 0; i < kBlocks; ++i) {
            if (pPackage == m_aBlocks[i].aby && AtomicExchange(&m_aBlocks[i].nBusy, 0) == 1) {
                AtomicAdd(&m_nFreed, 1);
                SetEvent(m_hWake);
                return;
            }
        }
        if (pPackage == &m_event && AtomicExchange(&m_nEventBusy, 0) == 1) {
            AtomicAdd(&m_nFreed, 1);
            SetEvent(m_hWake);
            return;
        }
        AtomicAdd(&m_nForeignFrees, 1);
    }
    BOOL GetProperty(DWORD, DWORD, DWORD*) override { return FALSE; }
    BOOL SetProperty(DWORD, DWORD dwPropId, uintptr_t dwValue) override {
        // The value is not the setting itself but the address of a bool, passed as an integer, so
        // 0 has to be turned away before it is read through.
        if (dwPropId != LOWER_PROP_DEVICE_CHANGE || dwValue == 0)
            return FALSE;
        AtomicStore(&m_nDeviceChange, *reinterpret_cast<const bool*>(dwValue) ? 1 : 0);
        AtomicAdd(&m_nDeviceChangeSets, 1);
        return TRUE;
    }

    // An event record to the registered thread, as a lower module reports a link event.
    bool PostEvent(DWORD dwKind, DWORD dwValue) {
        // There is only one record, so a second event is refused until the library has given the
        // first one back; otherwise it would be overwritten while still being read.
        if (AtomicExchange(&m_nEventBusy, 1) != 0)
            return false;
        m_event.dwValue = dwValue;
        m_event.dwKind = dwKind;
        // The record travels with a second message parameter of 0, where a data block carries its
        // byte count.
        if (!PostThreadMessageW(static_cast<DWORD>(AtomicLoad(&m_nThread)), WM_CHANNEL_DATA,
                                reinterpret_cast<uintptr_t>(&m_event), 0)) {
            // Nobody received the record, so nobody will free it; the flag has to be cleared here
            // or no later event could be posted.
            AtomicStore(&m_nEventBusy, 0);
            return false;
        }
        AtomicAdd(&m_nPosted, 1);
        return true;
    }
    // The target is read once at the call, so blocks posted during the wait are not waited for.
    bool WaitAllFreed() { return WaitFor(&m_nFreed, AtomicLoad(&m_nPosted), m_hWake); }

    long Message() const { return AtomicLoad(&m_nMessage); }
    long Mode() const { return AtomicLoad(&m_nMode); }
    long Thread() const { return AtomicLoad(&m_nThread); }
    long SetReceiverCalls() const { return AtomicLoad(&m_nSetReceiver); }
    long Writes() const { return AtomicLoad(&m_nWrites); }
    long LastParam() const { return AtomicLoad(&m_nLastParam); }
    long Clears() const { return AtomicLoad(&m_nClear); }
    long Posted() const { return AtomicLoad(&m_nPosted); }
    long Freed() const { return AtomicLoad(&m_nFreed); }
    long ForeignFrees() const { return AtomicLoad(&m_nForeignFrees); }
    long DeviceChange() const { return AtomicLoad(&m_nDeviceChange); }
    long DeviceChangeSets() const { return AtomicLoad(&m_nDeviceChangeSets); }
    const BYTE* Written() const { return m_abyWritten; }
    DWORD WrittenSize() const { return m_cbWritten; }

private:
    // Takes the first free block, copies the data into it and posts its address to the receiving
    // thread. The block stays taken until FreePackage gets that address back. False is returned
    // when all four are out.
    bool Post(const void* pData, DWORD nSize) {
        for (int i = 0; i < kBlocks; ++i) {
            Block& block = m_aBlocks[i];
            // The size is tested first, so an oversized frame does not mark a block as busy. The
            // exchange both tests and claims a free one in a single step, which is needed because
            // FreePackage may run on another thread.
            if (nSize > sizeof block.aby || AtomicExchange(&block.nBusy, 1) != 0)
                continue;
            memcpy(block.aby, pData, nSize);
            if (!PostThreadMessageW(static_cast<DWORD>(AtomicLoad(&m_nThread)), WM_CHANNEL_DATA,
                                    reinterpret_cast<uintptr_t>(block.aby),
                                    static_cast<intptr_t>(nSize))) {
                // The message never left, so no FreePackage will follow and the block is made free
                // again here.
                AtomicStore(&block.nBusy, 0);
                return false;
            }
            AtomicAdd(&m_nPosted, 1);
            return true;
        }
        return false;
    }

    // Enough for the few frames that are under way at a time; a write that finds all of them out
    // reports 0 bytes.
    static constexpr int kBlocks = 4;
    struct Block {
        volatile long nBusy = 0;
        BYTE aby[128];
    };
    Block m_aBlocks[kBlocks];
    CommEventRecord m_event = {};
    volatile long m_nEventBusy = 0;
    HANDLE m_hWake;
    BYTE m_abyWritten[128];
    DWORD m_cbWritten = 0;
    volatile long m_nMessage = -1, m_nMode = -1, m_nThread = 0, m_nSetReceiver = 0;
    volatile long m_nWrites = 0, m_nLastParam = -1, m_nClose = 0, m_nClear = 0;
    volatile long m_nPosted = 0, m_nFreed = 0, m_nForeignFrees = 0;
    // -1 tells "never set" apart from a property set to false.
    volatile long m_nDeviceChange = -1, m_nDeviceChangeSets = 0;
};

// --- The codecs on the wire vectors -------------------------------------------------------

char g_szText[64 * 1024];
// Shared by both codec checks and filled anew for each row. The requests point at it without
// copying, so it has to stay unchanged until RoundTrip returns.
BYTE g_abyPayload[2048];
BYTE g_abyFrame[4096];
// Larger than the payload buffer by more than a header, so the longest payload still fits behind
// the 8 bytes of a Diag header.
BYTE g_abyExpected[4096];

// Encodes the request, compares the frame with g_abyFrame, decodes the frame back and
// compares the package with g_abyExpected; false with the step that differed in *ppszStep.
bool RoundTrip(IProtocolPackage* pCodec, const void* pRequest, DWORD cbRequest, long cbFrame,
               DWORD cbPackage, const char** ppszStep) {
    // The step name is always set before the step is tried, so at an early return it already names
    // the one that failed.
    BYTE* pFrame = nullptr;
    DWORD cbEncoded = 0;
    *ppszStep = "EncodeData";
    if (pCodec->EncodeData(pRequest, cbRequest, &pFrame, &cbEncoded) != ENCODE_OK || !pFrame)
        return false;
    // Compared now, because the frame belongs to the codec and is handed back right after. The
    // length comes first, which keeps the byte comparison within both buffers.
    bool bSame = cbEncoded == static_cast<DWORD>(cbFrame) &&
                 client::SameBytes(pFrame, g_abyFrame, cbEncoded);
    pCodec->FreeBuffer(pFrame);
    *ppszStep = "the frame";
    if (!bSame)
        return false;
    *ppszStep = "DecodeData";
    // Decoding uses the frame from the vector file and not the encoded copy, so a mistake made the
    // same way in both directions cannot cancel out. One whole frame must complete exactly one
    // package.
    if (pCodec->DecodeData(g_abyFrame, static_cast<DWORD>(cbFrame)) != 1)
        return false;
    DWORD dwStatus = 0;
    *ppszStep = "PROP_PACKAGE_STATUS";
    if (!pCodec->GetProperty(0, PROP_PACKAGE_STATUS, &dwStatus) || dwStatus != 0x0101)
        return false;
    // Room for two although one is expected, so that a surplus package would show up in the count.
    PackageBuffer* apPackages[2] = {};
    *ppszStep = "GetPackages";
    if (pCodec->GetPackages(apPackages, 2) != 1 || !apPackages[0])
        return false;
    PackageBuffer* pPackage = apPackages[0];
    // Besides the content this pins down the layout: the data follows directly behind the
    // PackageBuffer record, and the caller holds the only reference.
    bSame = pPackage->dwSize == cbPackage &&
            client::SameBytes(pPackage->lpData, g_abyExpected, cbPackage) &&
            pPackage->lpData == reinterpret_cast<BYTE*>(pPackage + 1) && pPackage->lRefCount == 1;
    pPackage->pfnRelease(pPackage);
    *ppszStep = "the package";
    return bSame;
}

// One row of a vector file: its words, the payload and the frame parsed into g_abyPayload
// and g_abyFrame.
struct VectorRow {
    static constexpr int kMaxWords = 6;
    // The words point into g_szText and are not terminated, so their lengths go with them, and a
    // row must not be used after that buffer is filled again.
    const char* apWord[kMaxWords];
    size_t acbWord[kMaxWords];
    // Byte counts as ParseHexBytes returns them, with -1 for a word that could not be parsed.
    // CheckVectors turns such a row down before it calls fnRow, so the function sees valid counts
    // only.
    long cbPayload, cbFrame;

    bool Number(int i, uint32_t* pn) const {
        return client::ParseHexNumber(apWord[i], acbWord[i], pn);
    }
    bool Is(int i, const char* lpsz) const {
        // The length is compared as well, since a prefix alone would take a longer word for the
        // right one.
        return acbWord[i] == client::Length(lpsz) && client::StartsWith(apWord[i], lpsz);
    }
};

// Reads DATA_DIR/lpszFile and runs fnRow(row, &step) on each row of nWords words whose
// last two are the payload and the frame; one check for the file, which names the first row
// that failed and at which step.
template <class Fn>
void CheckVectors(const char* lpszDataDir, const char* lpszFile, int nWords, const char* lpszWhat,
                  Fn&& fnRow) {
    static char s_szPath[1024];
    size_t n = client::Length(lpszDataDir), m = client::Length(lpszFile);
    // The 2 stands for the slash and the final NUL.
    bool bRead = n + m + 2 <= sizeof s_szPath;
    if (bRead) {
        memcpy(s_szPath, lpszDataDir, n);
        s_szPath[n] = '/';
        memcpy(s_szPath + n + 1, lpszFile, m + 1);
        // An empty file counts as unreadable too: with no rows in it nothing would be tested.
        bRead = client::ReadWholeFile(s_szPath, g_szText, sizeof g_szText) > 0;
    }
    if (!CHECK(bRead, lpszFile))
        return;
    uint32_t nRows = 0, nPassed = 0, nFirstBad = 0;
    const char* lpszBadStep = "";
    const char* pText = g_szText;
    const char* pLine = nullptr;
    size_t cbLine = 0;
    while (client::NextLine(&pText, &pLine, &cbLine)) {
        // Blank lines and lines that begin with # are not rows and do not count.
        if (cbLine == 0 || pLine[0] == '#')
            continue;
        VectorRow row;
        const char* p = pLine;
        int nFound = 0;
        // The second limit keeps a caller's nWords from running past the arrays of the row. Words
        // beyond the expected number are ignored.
        while (nFound < nWords && nFound < VectorRow::kMaxWords &&
               client::NextWord(&p, pLine + cbLine, &row.apWord[nFound], &row.acbWord[nFound]))
            ++nFound;
        if (nFound != nWords)
            continue;
        // Only rows with enough words get here, so a damaged line vanishes from the total without
        // failing. The minimum of 10 at the end guards against a file that has largely become
        // unreadable this way.
        ++nRows;
        const int iPayload = nWords - 2, iFrame = nWords - 1;
        // One byte spare after the payload, for the BM pad.
        row.cbPayload = client::ParseHexBytes(row.apWord[iPayload], row.acbWord[iPayload],
                                              g_abyPayload, sizeof g_abyPayload - 1);
        row.cbFrame = client::ParseHexBytes(row.apWord[iFrame], row.acbWord[iFrame], g_abyFrame,
                                            sizeof g_abyFrame);
        const char* lpszStep = "the vector";
        // A payload may be empty, written as "-" in the file, but a frame may not. A row that
        // fails to parse keeps the step "the vector".
        if (row.cbPayload >= 0 && row.cbFrame > 0 && fnRow(row, &lpszStep))
            ++nPassed;
        else if (nFirstBad == 0) {
            // Rows are counted from 1, so 0 can mean that none has failed yet, and only the first
            // failure is remembered.
            nFirstBad = nRows;
            lpszBadStep = lpszStep;
        }
    }
    CLine line;
    line.Add(lpszWhat).Add(": ").Num(nPassed).Add(" of ").Num(nRows).Add(" vectors");
    if (nPassed != nRows)
        line.Add(", row ").Num(nFirstBad).Add(" fails at ").Add(lpszBadStep);
    line.Flush();
    CHECK(nRows >= 10 && nPassed == nRows, lpszWhat);
}

// Runs the vector file through the codec, then the property calls, and last the handling of a
// frame that arrives in pieces.
void CheckDiagCodec(const char* lpszDataDir) {
    IProtocolPackage* pCodec = nullptr;
    // Cleared before the call, so the code checked next cannot be left over from an earlier
    // failure. The same step comes before the other last-error checks.
    SetLastError(0);
    CHECK(!CreateDiagPackage(nullptr), "CreateDiagPackage refuses a null out-pointer");
    CHECK_EQ(GetLastError(), kErrorInvalidParameter, "... with ERROR_INVALID_PARAMETER");
    if (!CHECK(CreateDiagPackage(&pCodec) && pCodec, "CreateDiagPackage"))
        return;
    // low-level order, sn, type, subtype, payload, frame
    CheckVectors(
        lpszDataDir, "diag_frames.txt", 6, "Diag codec encodes and decodes diag_frames.txt",
        [&](const VectorRow& row, const char** ppszStep) {
            // The columns are numbers in hexadecimal without a prefix; a column that does not
            // parse fails the row.
            uint32_t nOrder = 0, nSn = 0, nType = 0, nSubtype = 0;
            if (!row.Number(0, &nOrder) || !row.Number(1, &nSn) || !row.Number(2, &nType) ||
                !row.Number(3, &nSubtype))
                return false;
            // The package as the codec hands it out: its header little-endian (the
            // high-level order 0), whatever the wire's order.
            const DWORD cbPackage = 8 + static_cast<DWORD>(row.cbPayload);
            // The length in the header covers the header itself. For sn 0x1234, type 0x3B, subtype
            // 0 and a payload of 4 bytes this gives 34 12 00 00 0C 00 3B 00.
            const BYTE abyHeader[8] = {BYTE(nSn),       BYTE(nSn >> 8),  BYTE(nSn >> 16),
                                       BYTE(nSn >> 24), BYTE(cbPackage), BYTE(cbPackage >> 8),
                                       BYTE(nType),     BYTE(nSubtype)};
            memcpy(g_abyExpected, abyHeader, 8);
            memcpy(g_abyExpected + 8, g_abyPayload, static_cast<size_t>(row.cbPayload));
            // Carries the bare payload length, unlike the package header, and only points at the
            // payload.
            const DiagRequest request = {nSn, static_cast<WORD>(row.cbPayload), BYTE(nType),
                                         BYTE(nSubtype), g_abyPayload};
            *ppszStep = "SetProperty(PROP_ENDIAN)";
            // The byte order differs from row to row and stays set in the codec, so it has to be
            // set again before each encoding.
            return pCodec->SetProperty(0, PROP_ENDIAN, nOrder) &&
                   RoundTrip(pCodec, &request, sizeof request, row.cbFrame, cbPackage, ppszStep);
        });

    DWORD dwValue = 0;
    CHECK(pCodec->SetProperty(0, PROP_ENDIAN, 0x0101) &&
              pCodec->GetProperty(0, PROP_ENDIAN, &dwValue) && dwValue == 0x0101,
          "Diag codec GetProperty(PROP_ENDIAN) reads what SetProperty set");
    SetLastError(0);
    CHECK(!pCodec->GetProperty(0, 0x7777, &dwValue), "Diag codec refuses an unknown property");
    CHECK_EQ(GetLastError(), kErrorInvalidParameter, "... with ERROR_INVALID_PARAMETER");
    // The pointers are null on purpose: the refusal must come as a return code, without writing
    // through them.
    CHECK_EQ(pCodec->EncodeData(nullptr, 0, nullptr, nullptr), ENCODE_NULL_OUTPUT,
             "Diag codec EncodeData without out-pointers");
    // Reset forgets a partial frame: its second half then closes nothing.
    const BYTE abyFrame[] = {0x7E, 0x00, 0x00, 0x00, 0x01, 0x00, 0x08, 0x3B, 0x00, 0x7E};
    // The frame is big-endian, while the checks above left another order in the codec, so it is
    // set here. Between the two 0x7E marks stand sn 1, length 8, type 0x3B and subtype 0, without
    // a payload.
    pCodec->SetProperty(0, PROP_ENDIAN, ENDIAN_BIG);
    // Ends in the middle of the header: the mark and the four bytes of sn are in, the length is
    // still to come.
    pCodec->DecodeData(abyFrame, 5);
    pCodec->Reset();
    CHECK_EQ(pCodec->DecodeData(abyFrame + 5, 5), 0, "Diag codec Reset drops a partial frame");
    // The counterpart: the same halves without a Reset between them must give a package, which
    // shows that the 0 above came from the Reset and not from the split.
    pCodec->DecodeData(abyFrame, 5);
    CHECK_EQ(pCodec->DecodeData(abyFrame + 5, 5), 1, "... and without Reset it completes");
    PackageBuffer* pPackage = nullptr;
    CHECK_EQ(pCodec->GetPackages(&pPackage, 1), 1, "Diag codec GetPackages");
    if (pPackage)
        pPackage->pfnRelease(pPackage);
    // A package left in the queue goes with the codec.
    pCodec->DecodeData(abyFrame, sizeof abyFrame);
    ReleaseDiagPackage(pCodec);
    // Releasing null must do nothing, so a caller may release without testing first.
    ReleaseDiagPackage(nullptr);
}

// The same procedure as for Diag with one column more to decide on: each row also says which of
// the two check modes its frame was made with.
void CheckBmCodec(const char* lpszDataDir) {
    IProtocolPackage* pCodec = nullptr;
    if (!CHECK(CreateBmPackage(&pCodec) && pCodec, "CreateBmPackage"))
        return;
    // low-level order, check (crc|sum), type, payload, frame
    CheckVectors(lpszDataDir, "bm_frames.txt", 5, "BM codec encodes and decodes bm_frames.txt",
                 [&](const VectorRow& row, const char** ppszStep) {
                     uint32_t nOrder = 0, nType = 0;
                     if (!row.Number(0, &nOrder) || !row.Number(2, &nType))
                         return false;
                     // Type and length little-endian, the payload padded to an even length.
                     const WORD wPadded = static_cast<WORD>((row.cbPayload + 1) & ~1);
                     // The header states the padded length: a payload of 5 bytes gives a length
                     // field of 06 00 and a package of 10 bytes.
                     const BYTE abyHeader[4] = {BYTE(nType), BYTE(nType >> 8), BYTE(wPadded),
                                                BYTE(wPadded >> 8)};
                     memcpy(g_abyExpected, abyHeader, 4);
                     memcpy(g_abyExpected + 4, g_abyPayload, static_cast<size_t>(row.cbPayload));
                     // Sets the pad byte for an odd payload. For an even one this byte lies just
                     // behind the part that is compared, so writing it does no harm.
                     g_abyExpected[4 + row.cbPayload] = 0;
                     // Gives the true length, odd or even; adding the pad is the codec's task.
                     const BmRequest request = {static_cast<WORD>(nType),
                                                static_cast<WORD>(row.cbPayload), g_abyPayload};
                     *ppszStep = "SetProperty";
                     // Order and check mode both stay set in the codec, so each row sets the two
                     // anew. Any word other than "crc" selects mode 0.
                     return pCodec->SetProperty(0, PROP_ENDIAN, nOrder) &&
                            pCodec->SetProperty(0, PROP_BM_CHECK_MODE, row.Is(1, "crc") ? 1 : 0) &&
                            RoundTrip(pCodec, &request, sizeof request, row.cbFrame, 4u + wPadded,
                                      ppszStep);
                 });
    ReleaseBmPackage(pCodec);
    ReleaseBmPackage(nullptr);
}

// --- Channels ------------------------------------------------------------------------------

// Writes a Diag request and returns Write's result; *pnCondId is the condition's id.
DWORD WriteDiag(IProtocolChannel* pChannel, DWORD dwSn, BYTE byType, const BYTE* pPayload,
                WORD wLength, int32_t* pnCondId, DWORD dwParam = 0) {
    DiagRequest request = {dwSn, wLength, byType, 0, pPayload};
    // The id starts at -1 and is filled in by Write, so a write that leaves no condition is
    // recognised by the -1 that remains.
    WriteArgument write = {WRITE_WITH_CONDITION, -1, &request};
    DWORD n = pChannel->Write(&write, sizeof request, dwParam);
    *pnCondId = write.nCondId;
    return n;
}

// The id goes in and out: it names the condition to wait on, and afterwards holds -1 when the
// condition has ended or the same id while more packages are to come. Waits up to kWaitMs; the
// caller owns the package returned and has to free it.
PackageBuffer* Read(IProtocolChannel* pChannel, int32_t* pnCondId) {
    PackageBuffer* pPackage = nullptr;
    ReadArgument read = {*pnCondId, nullptr, &pPackage};
    DWORD n = pChannel->Read(&read, 1, kWaitMs, 0);
    *pnCondId = read.nCondId;
    return n == 1 ? pPackage : nullptr;
}

// The library's own deleting destructor behind slot 0: in a Visual Studio program `delete`
// through the interface does what the release function does. A mingw-w64 program has no
// `delete` there (the destructor is protected), so its twin calls the release function.
void DeleteThroughTheInterface(IProtocolChannel* pChannel) {
#if PC_MSVC_DESTRUCTOR_SLOT
    // This names the BM release function, so only a BM channel may be passed here, although the
    // parameter type would admit a Diag channel too.
    ReleaseBmChannel(pChannel);
#else
    delete pChannel;
#endif
}
void DeleteThroughTheInterface(ICommChannel* pChannel) {
#if PC_MSVC_DESTRUCTOR_SLOT
    ReleaseChannel(pChannel);
#else
    delete pChannel;
#endif
}

// A Diag channel on the client's own lower channel: the library calls SetReceiver, Write
// and FreePackage of the client, and its SetProperty and Clear, and reports the client's
// link event to the client's observer.
void CheckOwnLowerChannel() {
    IProtocolChannel* pChannel = nullptr;
    if (!CHECK(CreateDiagChannel(&pChannel) && pChannel, "CreateDiagChannel"))
        return;
    // The observer and the link below live on this function's stack while the library holds
    // pointers to them. The link has to be detached and the observer removed before the function
    // returns.
    CObserver observer(CObserver::EProtocol::Diag, 0xA0);
    CEchoLink link;
    const int32_t nObserver = pChannel->AddObserver(&observer);
    CHECK_EQ(nObserver, 0, "AddObserver gives the first id");

    pChannel->SetLowerChannel(&link, false);
    CHECK_EQ(link.SetReceiverCalls(), 1, "SetLowerChannel calls the link's SetReceiver");
    // The thread id is the one the link will post its answers to; 0 would mean that there is
    // nobody to receive them.
    CHECK(link.Message() == WM_CHANNEL_DATA && link.Mode() == 1 && link.Thread() != 0,
          "... with (WM_CHANNEL_DATA, 1, the receive thread)");
    ICommChannel* pBelow = nullptr;
    pChannel->GetLowerChannel(&pBelow, true);
    CHECK(pBelow == &link, "GetLowerChannel yields the client's link");

    // The frame the library writes, against the one its codec makes.
    static const BYTE kPayload[] = {0x61, 0x7E, 0x7D, 0x62};
    // A separate codec makes the reference frame, so what the channel writes is compared as a
    // whole with the output of a codec that has already been tested on the vectors.
    IProtocolPackage* pCodec = nullptr;
    BYTE* pFrame = nullptr;
    DWORD cbFrame = 0;
    DiagRequest request = {0x1234, sizeof kPayload, 0x3B, 0, kPayload};
    if (CreateDiagPackage(&pCodec) && pCodec) {
        // The channel is left at its default wire order, and the frames can only be equal when the
        // codec uses the same one.
        pCodec->SetProperty(0, PROP_ENDIAN, ENDIAN_BIG);
        pCodec->EncodeData(&request, sizeof request, &pFrame, &cbFrame);
    }
    int32_t nCondId = -1;
    // The 0x55 has no meaning for the link; it is only a value that can be recognised when it
    // arrives there as the last argument.
    DWORD n = WriteDiag(pChannel, 0x1234, 0x3B, kPayload, sizeof kPayload, &nCondId, 0x55);
    CHECK(pFrame && n == cbFrame, "Write returns the bytes of the frame");
    CHECK(link.Writes() == 1 && link.WrittenSize() == cbFrame && pFrame &&
              client::SameBytes(link.Written(), pFrame, cbFrame),
          "... which the library wrote to the client's link");
    CHECK_EQ(link.LastParam(), 0x55, "... passing Write's third argument on");
    CHECK(nCondId >= 0, "... and left a condition for the answer");
    if (pCodec) {
        // Only after the comparisons above, which still read the frame, and through the codec that
        // made it.
        pCodec->FreeBuffer(pFrame);
        ReleaseDiagPackage(pCodec);
    }
    // The echoed frame has the same sn and type as the request, so the channel takes it for the
    // answer and matches it with the condition.
    PackageBuffer* pAnswer = Read(pChannel, &nCondId);
    CHECK(IsDiagPackage(pAnswer, 0x1234, 0x3B, 0, kPayload, sizeof kPayload),
          "Read returns the answer the client's link posted");
    CHECK_EQ(nCondId, -1, "... and the condition is gone");
    pChannel->FreePackage(pAnswer);
    pChannel->FreePackage(nullptr);
    // The block is given back on a thread of the library, possibly after Read has returned, so
    // this has to wait and not just compare the counts.
    CHECK(link.WaitAllFreed(), "the library gave the posted block back with FreePackage");

    CHECK(link.PostEvent(COMM_EVENT_DEVICE_ADDED, 0xABCD) && observer.WaitEvents(1),
          "the client's observer hears of the client's link event");
    CHECK(observer.LastEvent() == CHANNEL_EVENT_DEVICE && observer.LastEventData() == 0xABCD,
          "... as CHANNEL_EVENT_DEVICE with the event's value");
    // Waiting first matters, since a wrong release would be noticed only once the library has
    // finished with the record.
    CHECK(link.WaitAllFreed() && link.ForeignFrees() == 0,
          "... and the event record came back with FreePackage, nothing else did");

    CHECK(pChannel->SetProperty(0, PROP_DEVICE_CHANGE, 1), "SetProperty(PROP_DEVICE_CHANGE)");
    CHECK(link.DeviceChangeSets() == 1 && link.DeviceChange() == 1,
          "... reaches the link's SetProperty(LOWER_PROP_DEVICE_CHANGE, &true)");
    CHECK(pChannel->Clear(), "Clear");
    CHECK_EQ(link.Clears(), 1, "... clears the link");

    // One call to attach and one to detach make the two expected below.
    pChannel->SetLowerChannel(nullptr, false);
    CHECK(link.SetReceiverCalls() == 2 && link.Message() == 0 && link.Thread() == 0,
          "SetLowerChannel(null) detaches: the link's SetReceiver(0, 0, 0)");
    pChannel->GetLowerChannel(&pBelow, true);
    CHECK(pBelow == nullptr, "... and GetLowerChannel yields null");
    CHECK(pChannel->RemoveObserver(nObserver), "RemoveObserver");
    // Only one observer was added, with id 0, so 5 is a number nobody was given.
    CHECK(!pChannel->RemoveObserver(5), "RemoveObserver refuses an id not in the table");
    CHECK_EQ(observer.BadCalls(), 0, "OnChannelData's second argument was always 0");
    pChannel->Close();
    ReleaseDiagChannel(pChannel);

    // Slot 0: a channel attached to a link, destroyed through the interface, lets go of it.
    IProtocolChannel* pBm = nullptr;
    // Must outlive the channel, because the channel calls its SetReceiver once more while it is
    // being destroyed.
    CEchoLink other;
    if (CHECK(CreateBmChannel(&pBm) && pBm, "CreateBmChannel")) {
        pBm->SetLowerChannel(&other, false);
        DeleteThroughTheInterface(pBm);
        // No Close was called, so the second SetReceiver call can only come from the destruction.
        CHECK(other.SetReceiverCalls() == 2 && other.Thread() == 0,
              PC_MSVC_DESTRUCTOR_SLOT ? "ReleaseBmChannel closes the channel first"
                                      : "delete through the interface releases and closes");
    }
}

// `pchan sim` on a free port; 0 when it did not start or said no port.
DWORD StartSimulator(client::CChildProcess& sim, const char* lpszPchan, const char* lpszArgs) {
    static char s_szCommand[2048];
    size_t n = client::Length(lpszPchan), m = client::Length(lpszArgs);
    // The 4 covers two quotes, the space and the final NUL.
    if (n + m + 4 > sizeof s_szCommand)
        return 0;
    // The quotes keep a program path with spaces in one piece.
    s_szCommand[0] = '"';
    memcpy(s_szCommand + 1, lpszPchan, n);
    s_szCommand[n + 1] = '"';
    s_szCommand[n + 2] = ' ';
    memcpy(s_szCommand + n + 3, lpszArgs, m + 1);
    char szLine[512];
    // Reading the line also serves as the signal to go on: the simulator reports its port once it
    // listens, so connecting after this does not race with its start.
    if (!sim.Start(s_szCommand) || !sim.ReadLine(szLine, sizeof szLine))
        return 0;
    // {"kind":"listening",...,"port":34971,...}
    for (const char* p = szLine; *p; ++p) {
        if (client::StartsWith(p, "\"port\":")) {
            DWORD dwPort = 0;
            // Skips the 7 characters of "port": with its quotes and colon, then reads digits up to
            // the first other character, 34971 in the line above.
            for (p += 7; *p >= '0' && *p <= '9'; ++p)
                dwPort = dwPort * 10 + static_cast<DWORD>(*p - '0');
            return dwPort;
        }
    }
    return 0;
}

// A Diag channel over loopback TCP to the simulator: Open with the whole record, every
// operation of the interface, an answer of several packages, and unsolicited packages for
// the observer.
void CheckDiagChannel(const char* lpszPchan) {
    // Declared before the first early return, so its destructor ends the simulator on each path
    // out of the function.
    client::CChildProcess sim;
    const DWORD dwPort = StartSimulator(sim, lpszPchan, "sim --json --sessions 1 --unsolicited 50");
    if (!CHECK(dwPort != 0, "pchan sim (Diag) listens"))
        return;
    IProtocolChannel* pChannel = nullptr;
    SetLastError(0);
    CHECK(!CreateDiagChannel(nullptr), "CreateDiagChannel refuses a null out-pointer");
    CHECK_EQ(GetLastError(), kErrorInvalidParameter, "... with ERROR_INVALID_PARAMETER");
    if (!CHECK(CreateDiagChannel(&pChannel) && pChannel, "CreateDiagChannel"))
        return;

        // Slots 1 to 3, 10 and 11 before there is a link.
        // A relative name: the log lands in Log beside the program (the working directory).
#if PC_MSVC_DESTRUCTOR_SLOT
#define PC_CLIENT_LOG "msvc_client_mingw_diag.log"
#else
// Each build has a log name of its own, so the two programs do not delete or read each other's
// file when they run in the same directory.
#define PC_CLIENT_LOG "msvc_client_diag.log"
#endif
    static const char kLog[] = "Log/" PC_CLIENT_LOG;
    // Removes the log of an earlier run, which would otherwise satisfy the search for its text at
    // the end.
    DeleteFileA(kLog);
    // The empty wide literal in front turns the whole concatenated name into a wide string.
    CHECK(pChannel->ConfigLog(L"" PC_CLIENT_LOG, LOG_TYPE_TEXT, LOG_LEVEL_INFO, 0, 0),
          "ConfigLog opens a log named by a wide string");
    SetLastError(0);
    CHECK(!pChannel->SetReceiver(WM_CHANNEL_DATA, 1, GetCurrentThreadId()),
          "SetReceiver is refused by a protocol channel");
    CHECK_EQ(GetLastError(), kErrorNotSupported, "... with ERROR_NOT_SUPPORTED");
    pChannel->Reserved(1, 2, 3);
    DWORD dwValue = 0;
    CHECK(pChannel->GetProperty(0, PROP_ENDIAN, &dwValue) && dwValue == 1,
          "GetProperty(PROP_ENDIAN) reads the default 1");
    CHECK(pChannel->SetProperty(0, PROP_PACKAGE_CAPACITY, 7),
          "SetProperty(PROP_PACKAGE_CAPACITY, 7)");
    // Reset, so the 7 has to come from the call and not from what the variable held before.
    dwValue = 0;
    CHECK(pChannel->GetProperty(0, PROP_PACKAGE_CAPACITY, &dwValue) && dwValue == 7,
          "... reads back 7");
    SetLastError(0);
    CHECK(!pChannel->GetProperty(0, PROP_DEVICE_CHANGE, &dwValue),
          "GetProperty refuses a write-only property");
    CHECK_EQ(GetLastError(), kErrorInvalidParameter, "... with ERROR_INVALID_PARAMETER");
    // Starts as a pointer that is not null, and never followed, so the check below proves that the
    // call stored a null itself.
    ICommChannel* pLower = reinterpret_cast<ICommChannel*>(1);
    pChannel->GetLowerChannel(&pLower, true);
    CHECK(pLower == nullptr, "GetLowerChannel before Open yields null");

    CObserver observer(CObserver::EProtocol::Diag, 0xA0); // the simulator's unsolicited type
    const int32_t nObserver = pChannel->AddObserver(&observer);
    CHECK_EQ(nObserver, 0, "AddObserver");
    CHECK_EQ(pChannel->AddObserver(nullptr), -1, "AddObserver(null) gives -1");

    SetLastError(0);
    CHECK(!pChannel->Open(nullptr), "Open(null) is refused");
    CHECK_EQ(GetLastError(), kErrorInvalidParameter, "... with ERROR_INVALID_PARAMETER");
    OpenArgument target = {};
    // The extended flag announces that the record goes on beyond its first three fields, which is
    // where the connect timeout stands.
    target.nChannelType = CHANNEL_TYPE_SOCKET | CHANNEL_TYPE_EXTENDED;
    target.dwPortNum = dwPort;
    target.dwAddress = kLoopback;
    target.dwConnectTimeout = 5000;
    if (!CHECK(pChannel->Open(&target), "Open on the simulator (extended record)")) {
        ReleaseDiagChannel(pChannel);
        return;
    }
    SetLastError(0);
    // The first link has to survive the refusal; the rest of the function goes on using it.
    CHECK(!pChannel->Open(&target), "a second Open is refused");
    CHECK_EQ(GetLastError(), kErrorAlreadyOpen, "... with ERROR_ALREADY_INITIALIZED");
    pChannel->GetLowerChannel(&pLower, true);
    CHECK(pLower != nullptr, "GetLowerChannel yields the lower module's channel");

    static const BYTE kPayload[] = {0x01, 0x7E, 0x02, 0x7D, 0x03};
    int32_t nCondId = -1;
    DWORD n = WriteDiag(pChannel, 0x11223344, 0x3B, kPayload, sizeof kPayload, &nCondId);
    // At least 15 bytes: 8 of header, 5 of payload and the two marks around the frame. It is a
    // lower bound, because payload bytes such as 0x7E need more room on the wire.
    CHECK(n >= 8 + sizeof kPayload + 2 && nCondId >= 0, "Write a request of type 0x3B");
    dwValue = 0;
    // Equal to n only because this was the first write on the link; the counter runs on with later
    // ones.
    CHECK(pLower && pLower->GetProperty(0, COMM_PROP_BYTES_WRITTEN, &dwValue) && dwValue == n,
          "the lower module's GetProperty(COMM_PROP_BYTES_WRITTEN) counts them");
    PackageBuffer* pAnswer = Read(pChannel, &nCondId);
    CHECK(IsDiagPackage(pAnswer, 0x11223344, 0x3B, 0, kPayload, sizeof kPayload),
          "Read returns the simulator's answer: sn, type, payload");
    pChannel->FreePackage(pAnswer);

    // Type 16 is answered by two intermediate packages and one of subtype 2 (type_def.def).
    n = WriteDiag(pChannel, 0x55, 16, kPayload, 1, &nCondId);
    uint32_t nParts = 0;
    for (BYTE bySubtype = 0; bySubtype < 3; ++bySubtype) {
        const int32_t nBefore = nCondId;
        pAnswer = Read(pChannel, &nCondId);
        // While parts are outstanding the condition keeps its id, and the part with subtype 2 ends
        // it. Checking this each time shows that the condition neither ends early nor stays
        // behind.
        if (IsDiagPackage(pAnswer, 0x55, 16, bySubtype, kPayload, 1) &&
            (bySubtype < 2 ? nCondId == nBefore : nCondId == -1))
            ++nParts;
        pChannel->FreePackage(pAnswer);
    }
    CHECK(n > 0 && nParts == 3, "a multi-package answer: Read three times, subtypes 0, 1, 2");
    // Far from the ids handed out above, so no condition can have it by chance.
    int32_t nMadeUp = 1000;
    SetLastError(0);
    CHECK(Read(pChannel, &nMadeUp) == nullptr, "Read of a condition id not in the list");
    CHECK_EQ(GetLastError(), kErrorInvalidParameter, "... with ERROR_INVALID_PARAMETER");

    // Two and not one, so it is shown that the observer goes on being called after its first
    // package.
    CHECK(observer.WaitWatched(2), "the client's observer receives unsolicited packages");
    CHECK(pChannel->GetProperty(0, PROP_LINK_STATE, &dwValue) && dwValue == 0,
          "GetProperty(PROP_LINK_STATE): the link is up");
    CHECK(pChannel->Clear(), "Clear");
    CHECK(pChannel->RemoveObserver(nObserver), "RemoveObserver");
    pChannel->Close();
    pChannel->GetLowerChannel(&pLower, true);
    CHECK(pLower == nullptr, "Close lets go of the lower channel");
    CHECK_EQ(observer.BadCalls(), 0, "OnChannelData's second argument was always 0");
    ReleaseDiagChannel(pChannel);
    ReleaseDiagChannel(nullptr);
    // Read only after the channel has been released. The text searched for is spelled as the
    // library writes it and must not be corrected here alone. The log has to fit into g_szText, as
    // ReadWholeFile gives -1 otherwise.
    CHECK(client::ReadWholeFile(kLog, g_szText, sizeof g_szText) > 0 &&
              client::Contains(g_szText, "Open channel successed"),
          "the log named through ConfigLog holds the channel's lines");
    DeleteFileA(kLog);
    // The simulator serves a single session and then ends by itself. If it had to be ended after
    // the timeout, Stop would return STILL_ACTIVE, which is not 0, so a link left open fails this
    // check.
    CHECK_EQ(sim.Stop(kWaitMs), 0, "the simulator saw the session end and stopped");
}

// A BM channel over loopback TCP, opened with a record of the first three fields only.
void CheckBmChannel(const char* lpszPchan) {
    client::CChildProcess sim;
    const DWORD dwPort =
        StartSimulator(sim, lpszPchan, "sim --json --sessions 1 --protocol bm --marked");
    if (!CHECK(dwPort != 0, "pchan sim (BM) listens"))
        return;
    IProtocolChannel* pChannel = nullptr;
    if (!CHECK(CreateBmChannel(&pChannel) && pChannel, "CreateBmChannel"))
        return;
    // The watched type is compared with the first 16-bit field of each package, as the observer
    // reads it for BM.
    CObserver observer(CObserver::EProtocol::Bm, 0x00FF); // the simulator's marked packages
    const int32_t nObserver = pChannel->AddObserver(&observer);
    CHECK(pChannel->SetProperty(0, PROP_BM_CHECK_MODE, 0), "SetProperty(PROP_BM_CHECK_MODE)");
    // What a caller of the three-field OpenArgument hands over.
    struct ThreeFieldArgument {
        // Deliberately shorter than OpenArgument, and its type lacks the extended flag. The
        // library therefore may read these three fields only; behind them lies other memory of
        // this stack frame.
        int32_t nChannelType;
        DWORD dwPortNum;
        DWORD dwAddress;
    } target = {CHANNEL_TYPE_SOCKET, dwPort, kLoopback};
    if (!CHECK(pChannel->Open(reinterpret_cast<OpenArgument*>(&target)),
               "Open on the simulator (three-field record)")) {
        ReleaseBmChannel(pChannel);
        return;
    }
    static const BYTE kPayload[] = {0x10, 0x7E, 0x20, 0x7D, 0x30};
    BmRequest request = {0x0123, sizeof kPayload, kPayload};
    WriteArgument write = {WRITE_WITH_CONDITION, -1, &request};
    CHECK(pChannel->Write(&write, sizeof request, 0) > 0 && write.nCondId >= 0,
          "Write a BM request");
    int32_t nCondId = write.nCondId;
    PackageBuffer* pAnswer = Read(pChannel, &nCondId);
    // The 5 payload bytes come back as 6 with a zero at the end, so the package has 10 bytes in
    // all.
    CHECK(IsBmPackage(pAnswer, 0x0123, kPayload, sizeof kPayload),
          "Read returns the simulator's answer: type, padded payload");
    // Released through the record's own function, where the Diag test uses the channel's
    // FreePackage. Unlike that call it needs a test for null first.
    if (pAnswer)
        pAnswer->pfnRelease(pAnswer);
    CHECK(observer.WaitWatched(1), "the client's observer receives the marked package");
    CHECK(pChannel->RemoveObserver(nObserver), "RemoveObserver");
    pChannel->Close();
    ReleaseBmChannel(pChannel);
    CHECK_EQ(sim.Stop(kWaitMs), 0, "the simulator saw the session end and stopped");
}

// The lower module on its own, through commchan.lib.
void CheckLowerModule(const char* lpszPchan) {
    ICommChannel* pLink = nullptr;
    SetLastError(0);
    // The pointer is checked too: a refused call must not leave something in it that looks like a
    // channel.
    CHECK(!CreateChannel(&pLink, 99) && pLink == nullptr, "CreateChannel refuses type 99");
    CHECK_EQ(GetLastError(), kErrorNotSupported, "... with ERROR_NOT_SUPPORTED");
    if (!CHECK(CreateChannel(&pLink, CHANNEL_TYPE_DEVICE_CHANGE) && pLink,
               "CreateChannel(CHANNEL_TYPE_DEVICE_CHANGE)"))
        return;
    bool bSet = true, bRead = false;
    CHECK(pLink->SetProperty(0, LOWER_PROP_DEVICE_CHANGE, reinterpret_cast<uintptr_t>(&bSet)),
          "lower SetProperty(LOWER_PROP_DEVICE_CHANGE, &true)");
    // The property is a bool behind a DWORD pointer, so the module may store a single byte; more
    // would overwrite what lies beside bRead.
    CHECK(pLink->GetProperty(0, LOWER_PROP_DEVICE_CHANGE, reinterpret_cast<DWORD*>(&bRead)) &&
              bRead,
          "... reads back true");
    SetLastError(0);
    CHECK(!pLink->ConfigLog(nullptr, 0, 0, 0, 0), "lower ConfigLog is not offered");
    CHECK_EQ(GetLastError(), kErrorNotSupported, "... ERROR_NOT_SUPPORTED");
    OpenArgument target = {};
    target.nChannelType = CHANNEL_TYPE_DEVICE_CHANGE;
    CHECK(!pLink->Open(&target), "lower Open: the device-change channel has no link");
    // Released before pLink is used again for the socket channel below.
    ReleaseChannel(pLink);
    ReleaseChannel(nullptr);

    // Slot 0 of the module's channel: an open link destroyed through the interface closes.
    client::CChildProcess sim;
    const DWORD dwPort = StartSimulator(sim, lpszPchan, "sim --json --sessions 1");
    if (!CHECK(dwPort != 0, "pchan sim listens") ||
        !CHECK(CreateChannel(&pLink, CHANNEL_TYPE_SOCKET) && pLink,
               "CreateChannel(CHANNEL_TYPE_SOCKET)"))
        return;
    // The three-field record again, this time handed straight to the lower module without a
    // protocol channel in between.
    struct {
        int32_t nChannelType;
        DWORD dwPortNum;
        DWORD dwAddress;
    } socket = {CHANNEL_TYPE_SOCKET, dwPort, kLoopback};
    CHECK(pLink->Open(reinterpret_cast<OpenArgument*>(&socket)),
          "lower Open on the simulator (three-field record)");
    // No Close comes before it, so it is the destruction that has to end the connection. pLink
    // must not be used from here on.
    DeleteThroughTheInterface(pLink);
    CHECK_EQ(sim.Stop(kWaitMs), 0,
             PC_MSVC_DESTRUCTOR_SLOT ? "ReleaseChannel closed the link: the simulator stopped"
                                     : "delete through the interface closed the link: the "
                                       "simulator stopped");
}

// Returns 0 when all checks passed, 1 when one failed and 2 for a wrong command line, so a caller
// can tell a failed test from one that never ran.
int Run() {
    const char* argv[8] = {};
    // The 3 includes the program's own name. With room for 8 words, a command line with too many
    // arguments is noticed and not cut down to a valid one.
    if (client::CommandLine(argv, 8) != 3) {
        CLine().Add("usage: msvc_client DATA_DIR PCHAN_EXE").Flush();
        return 2;
    }
    // The line names the build, the pointer width (32 or 64) and the library version, since the
    // same source is run in several combinations.
    CLine()
        .Add("msvc_client: ")
        .Add(PC_MSVC_DESTRUCTOR_SLOT ? "mingw-w64 build" : "MSVC ABI build")
        .Add(", ")
        .Num(static_cast<uint32_t>(8 * sizeof(void*)))
        .Add("-bit, library ")
        .Add(PROTOCHAN_VERSION_STRING)
        .Flush();
    // The codecs come first because the later checks build on them: the test with the client's own
    // link uses a codec to make its reference frame.
    CheckDiagCodec(argv[1]);
    CheckBmCodec(argv[1]);
    CheckOwnLowerChannel();
    CheckDiagChannel(argv[2]);
    CheckBmChannel(argv[2]);
    CheckLowerModule(argv[2]);
    // Printed after all the groups have run, since a failed group only returns early and does not
    // stop those after it.
    CLine()
        .Add("msvc_client: ")
        .Num(g_nChecks)
        .Add(" checks, ")
        .Num(g_nFailed)
        .Add(" failed")
        .Flush();
    return g_nFailed == 0 ? 0 : 1;
}

} // namespace

// The entry point (no C runtime starts the program).
extern "C" int ClientMain() {
    // With no runtime to return to, the process is ended explicitly and takes its exit code from
    // Run.
    ExitProcess(static_cast<unsigned int>(Run()));
}
