// SPDX-License-Identifier: Apache-2.0
// CDiagPackage: the Diag package codec.
//
// Encoding turns a DiagRequest into a frame: 0x7E, the escaped package (8-byte header sn,
// length, type, subtype, then the payload), 0x7E. Decoding cuts a received byte stream,
// chunked in any way, into packages, learns the device's byte order from the first
// well-formed frames and hands every header out in the user's byte order.
//
// Threads: DecodeData, DecodeUnframed, GetPackages, Reset and the statistics (property 1)
// serialise on the codec's lock. EncodeData takes no lock; the channel serialises its writes.
#ifndef PC_DIAG_BM_DIAGPACKAGE_H
#define PC_DIAG_BM_DIAGPACKAGE_H

#include "constants.h"
#include "framescan.h"
#include "iprotocolpackage.h"
#include "platform/error.h"
#include "protochan/packageheap.h"
#include "records.h"
#include "wireformat.h"

#include <atomic>
#include <cstddef>
#include <mutex>

// First-in first-out queue of decoded packages. The first slots live inside the object, so
// a codec that decodes a single frame and is thrown away touches no heap for its queue.
class CPackageQueue {
public:
    CPackageQueue() = default;
    CPackageQueue(const CPackageQueue&) = delete;
    CPackageQueue& operator=(const CPackageQueue&) = delete;
    ~CPackageQueue(); // frees the slots only: the owner gives the packages back

    // False when no memory was left to grow; the package is then not taken.
    bool Push(PackageBuffer* pPackage) {
        if (m_dwCount == m_dwCapacity && !Grow())
            return false;
        m_ppSlots[(m_dwHead + m_dwCount) & (m_dwCapacity - 1)] = pPackage;
        ++m_dwCount;
        return true;
    }
    // The oldest package, or null.
    PackageBuffer* Pop() {
        if (m_dwCount == 0)
            return nullptr;
        PackageBuffer* pPackage = m_ppSlots[m_dwHead];
        m_dwHead = (m_dwHead + 1) & (m_dwCapacity - 1);
        --m_dwCount;
        return pPackage;
    }
    // Moves up to dwMax of the oldest into ppOut, oldest first; returns how many.
    DWORD PopInto(PackageBuffer** ppOut, DWORD dwMax);
    DWORD Size() const { return m_dwCount; }

private:
    bool Grow();

    static constexpr DWORD kInlineSlots = 16;
    PackageBuffer* m_apInline[kInlineSlots] = {};
    PackageBuffer** m_ppSlots = m_apInline;
    DWORD m_dwCapacity = kInlineSlots; // a power of two
    DWORD m_dwHead = 0;
    DWORD m_dwCount = 0;
};

// A running count (wraps at 2^32) that the decoder adds to under its lock and anyone may read
// at any time; a plain load and store, since only the lock holder writes.
class CDecodeCount {
public:
    void Add(DWORD n = 1) {
        m_dwCount.store(m_dwCount.load(std::memory_order_relaxed) + n, std::memory_order_relaxed);
    }
    DWORD Get() const { return m_dwCount.load(std::memory_order_relaxed); }
    void Clear() { m_dwCount.store(0, std::memory_order_relaxed); }

private:
    std::atomic<DWORD> m_dwCount{0};
};

class CDiagPackage : public IProtocolPackage {
public:
    CDiagPackage();
    CDiagPackage(const CDiagPackage&) = delete;
    CDiagPackage& operator=(const CDiagPackage&) = delete;

    // The interface's slots 0 to 6, then the codec's own 7 to 10, in slot order. The BM
    // codec replaces EncodeData, SetProperty, the destructor and CheckFrame.
    DWORD DecodeData(const BYTE* pData, DWORD dwSize) override;
    void Reset() override;
    DWORD GetPackages(PackageBuffer** ppPackages, int32_t nCapacity) override;
    void FreeBuffer(BYTE* pBuffer) override;
    DWORD EncodeData(const void* pRequest, DWORD dwSize, BYTE** ppFrame,
                     DWORD* pdwFrameSize) override;
    bool GetProperty(DWORD dwParam, DWORD dwPropId, DWORD* pValue) override;
    bool SetProperty(DWORD dwParam, DWORD dwPropId, DWORD dwValue) override;
    // Slot 7, the destructor as Visual Studio lays one out (see pctypes.h): destroys the codec
    // and frees it when bit 0 of nFlags is set. On every system alike, so that the slots
    // after it are the same everywhere; the destructor itself follows slot 10.
    virtual void* DeletingDtor(unsigned int nFlags);
    // Package mode 1: packages back to back, delimited by their length fields.
    virtual DWORD DecodeUnframed(const BYTE* pData, DWORD dwSize);
    // A frame was closed: check it and queue a copy when it passes.
    virtual bool EndFrame();
    // Validates the m_dwPosition bytes at m_pbyFrame; may rewrite them and shorten
    // m_dwPosition to the package's size.
    virtual bool CheckFrame();
    virtual ~CDiagPackage(); // gives back every package still queued

    static constexpr DWORD kFrameBufferSize = 65536;

    // Decoder states.
    static constexpr DWORD kStateHunt = 0;          // looking for a flag
    static constexpr DWORD kStateAfterFlag = 1;     // skipping further flags
    static constexpr DWORD kStateInFrame = 2;       // storing package bytes
    static constexpr DWORD kStateEscapePending = 3; // a chunk ended right after 0x7D

    // Property 1 reads this group as frame count | good count << 8 | error flags << 16.
    struct PackageStatus {
        BYTE byFrameCount; // frames ended (or packages completed) in the last decode
        BYTE byGoodCount;  // of these, packages queued
        WORD wErrorFlags;  // PACKAGE_ERROR_*
    };

    // The decode totals (PROP_DECODE_*): every decode adds to them, Reset does not clear them.
    struct DecodeTotals {
        CDecodeCount frames, packages, badLength, badCheck, overlong;
    };

protected:
    // What the decoder knows of a protocol's frames: the shortest it looks at, where the
    // length field lies and how much the frame holds beyond what it counts (so that a
    // frame's package can be decoded straight into a record of the right size), and whether
    // EndFrame and CheckFrame are this class's own (so that the walk inlines them, and
    // queues a run of short frames whose length plainly fits in one loop).
    struct FrameLayout {
        DWORD dwMinFrameLength;
        DWORD dwLengthOffset;
        DWORD dwLengthUncounted;
        bool bDiagCheck;
    };
    explicit CDiagPackage(const FrameLayout& layout);

    // A frame ended, it became a package, it was refused with its error bit (length or
    // check value): counted in the last decode's group and in the totals alike. The caller
    // holds the lock.
    void CountFrame(DWORD n = 1) {
        m_Status.byFrameCount = BYTE(m_Status.byFrameCount + n);
        m_Totals.frames.Add(n);
    }
    void CountPackage(DWORD n = 1) {
        m_Status.byGoodCount = BYTE(m_Status.byGoodCount + n);
        m_Totals.packages.Add(n);
    }
    void RefuseFrame(WORD wError) {
        m_Status.wErrorFlags |= wError;
        (wError == PACKAGE_ERROR_CHECK ? m_Totals.badCheck : m_Totals.badLength).Add();
    }
    // The totals' counter that a property id names, or null.
    CDecodeCount* TotalOf(DWORD dwPropId);
    // Leaves the reason of a failed encode (dwCode, an ENCODE_ code) in error; returns dwCode.
    static DWORD LeaveEncodeReason(pc::sys::LastErrorScope& error, DWORD dwCode);

    // Copies n bytes into a new record at the end of the queue; false if none was queued.
    // The caller holds the lock.
    bool QueueCopy(const BYTE* pBytes, size_t n);
    // Queues received bytes unframed as one package, counted as one good frame. Nothing is
    // queued for an empty run. The caller holds the lock.
    void QueueRaw(const BYTE* pBytes, size_t n);
    // Queues a copy of the checked frame (m_dwPosition bytes) and counts it as good when
    // that worked. The caller holds the lock.
    void QueueFrame();
    // Where the framed decoder stands in the chunk it walks.
    struct FrameWalk {
        const BYTE* p;           // the next byte to read
        const BYTE* pBegin;      // the chunk
        const BYTE* pEnd;        //
        const BYTE* pFrameStart; // just after the latest opening flag of this chunk, or null
        DWORD dwPosition;        // bytes in the frame buffer
        DWORD dwState;           // kState*
        bool bAnswerOnly;        // the device is raw: only the switch answer is a frame
    };
    // EndFrame and CheckFrame of this class, for the decoder to inline.
    bool EndOwnFrame();
    bool CheckDiagFrame();
    // DecodeData and DecodeUnframed under the lock.
    DWORD DecodeLocked(const BYTE* pData, DWORD dwSize);
    DWORD DecodeUnframedLocked(const BYTE* pData, DWORD dwSize);
    // Walks one chunk through the framed decoder, one step per state; true when a raw-mode
    // switch took the rest of the chunk.
    bool DecodeFrames(const BYTE* pData, DWORD dwSize);
    // Small packages at full rate, from kStateHunt: frames back to back, each short, whole in
    // the chunk and without escapes; true as DecodeFrames.
    bool TakeShortFrames(FrameWalk& walk);
    // The run of such frames that the Diag check would take as they are, queued in one loop.
    void TakeShortDiagFrames(FrameWalk& walk);
    void HuntFlag(FrameWalk& walk);        // kStateHunt: up to and past the next flag
    void SkipFlags(FrameWalk& walk);       // kStateAfterFlag: further flags
    void TakeEscapedByte(FrameWalk& walk); // kStateEscapePending: the byte after the escape
    bool ReadFrameBytes(FrameWalk& walk);  // kStateInFrame: true as DecodeFrames
    // Where a new frame's package goes: a record as long as the length field says, when the
    // order is known and the field is plainly there; the frame buffer otherwise.
    void StartFrame(const FrameWalk& walk);
    // The frame's record is full: its bytes go on in the frame buffer.
    void SpillFrameRecord(const FrameWalk& walk);
    // The frame is done with (dropped, refused or queued): a record not queued goes back,
    // and the next frame starts in the frame buffer.
    void ForgetFrame();
    void ResetDecoderLocked(); // Reset's part under m_csDecode: queue, frame, position
    void ResetRawMode();       // and its part outside: the raw-mode switch
    bool CloseFrame(FrameWalk& walk);            // a flag inside a frame: true as DecodeFrames
    bool EndSwitchAnswer(const FrameWalk& walk); // EndFrame while the device is raw
    void StoreByte(FrameWalk& walk, BYTE by);
    // A frame that reaches the buffer's size without its closing flag is dropped.
    void DropOverlong(FrameWalk& walk);
    // A frame cut by "7D 7E": counted as bad unless too short to look at.
    void AbortFrame(FrameWalk& walk);
    // The accepted frame of dwLength bytes may answer a pending raw-mode switch; true when
    // raw mode is now on and the rest of the chunk (from pRest to pEnd) was queued raw.
    bool RawModeStep(const BYTE* pEnd, const BYTE* pRest, DWORD dwLength);
    void ReleaseQueued();
    // Byte-order detection for a frame that at least one order reads right: the order that
    // alone reads it right is decided and returned; one that both read right decides
    // nothing (ENDIAN_DETECT).
    BYTE SettleOrder(bool bLittleReadsRight, bool bBigReadsRight);
    // CheckFrame's length rules for a frame whose length field is not simply its length in
    // the known order: true when it passes (rbyLow: the order it leaves), else the error bit.
    bool CheckOddLength(BYTE& rbyLow, DWORD dwFrameLength, DWORD dwLengthField,
                        DWORD dwLengthSwapped);

    // Multi-byte header fields of the device side are big-endian only for order 1; any other
    // value but ENDIAN_DETECT is taken as little-endian.
    static bool IsBigEndian(BYTE byOrder) { return byOrder == ENDIAN_BIG; }

    BYTE m_abyFrame[kFrameBufferSize]; // the package being received, unescaped
    // Where the frame being received goes, and what CheckFrame checks (and may rewrite):
    // m_abyFrame, or the data of m_pFrameRecord, the record it is decoded into. Its room
    // ends at m_pbyFrameEnd, at most 65535 bytes on.
    BYTE* m_pbyFrame;
    BYTE* m_pbyFrameEnd;
    PackageBuffer* m_pFrameRecord;
    pc::CRecordStash m_Stash;              // every record the decoder makes
    pc::codec::CScanHistory m_ScanHistory; // how often escapes came of late
    DWORD m_dwPosition;                    // bytes in m_abyFrame (mode 1: of m_pCurPackage)
    DWORD m_dwState;                       // kState*
    PackageBuffer* m_pCurPackage;          // mode 1: the package being filled
    CPackageQueue m_PackageQueue;          // decoded packages not yet taken
    // Orders and raw-mode flags are shared between the writer (EncodeData) and the receive
    // thread, so they are atomic; single bytes all the same.
    std::atomic<BYTE> m_byHighEndian; // user side: 0 little, 1 big
    std::atomic<BYTE> m_byLowEndian;  // device side: 0 little, 1 big, 2 detect
    // Not re-entrant: no operation calls another that takes it while it holds it (a
    // recursive lock costs the receive path twice as many instructions per take).
    std::mutex m_csDecode;
    using DecodeLock = std::lock_guard<std::mutex>;
    DWORD m_dwSequence; // next sequence number to assign
    PackageStatus m_Status;
    DecodeTotals m_Totals;
    // Property 256: 0 framed, 1 unframed; changed only under m_csDecode, with the walk's
    // state, and read outside it by the encoder and GetProperty.
    std::atomic<DWORD> m_dwPackageMode;
    // Property 258: the counter wraps to 0 here. Any thread may set it while a writer encodes.
    std::atomic<DWORD> m_dwSequenceLimit;
    DWORD m_dwMinFrameLength;              // shorter closed frames are dropped unexamined
    const DWORD m_dwLengthOffset;          // FrameLayout
    const DWORD m_dwLengthUncounted;       //
    const bool m_bDiagCheck;               //
    std::atomic<bool> m_bSwitchPending;    // a raw-mode switch awaits its answer
    std::atomic<bool> m_bRawMode;          // received bytes are passed on unframed
    std::atomic<bool> m_bRawModeRequested; // what the pending switch asked for

private:
    DWORD EncodeRequest(const void* pRequest, BYTE** ppFrame, DWORD* pdwFrameSize);
    DWORD EncodeProbe(const DiagRequest& request, BYTE** ppFrame, DWORD* pdwFrameSize);
    DWORD EncodeRaw(const DiagRequest& request, BYTE** ppFrame, DWORD* pdwFrameSize);
    // The header and payload, framed or (package mode 1) not.
    DWORD EncodePackage(const DiagRequest& request, bool bBig, bool bUnframed, BYTE** ppFrame,
                        DWORD* pdwFrameSize);
    DWORD NextSequence(); // the sequence counter's next number, wrapped at the limit
    void NoteSwitchRequest(const DiagRequest& request);
};

static_assert(sizeof(CDiagPackage::PackageStatus) == 4, "the statistics are one 4-byte group");

#endif // PC_DIAG_BM_DIAGPACKAGE_H
