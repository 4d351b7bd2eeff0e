// SPDX-License-Identifier: Apache-2.0
// CDiagPackage: cutting received bytes into packages.
//
// The framed decoder is a four-state machine that survives any chunking. Inside a frame it
// reads each byte once: the scan that finds flag and escape bytes copies the runs between
// them, unescaped, straight into the package's record, sized from the frame's length field
// (a frame whose field is no guide goes through the frame buffer). The packages and
// statistics are the same as a byte-at-a-time walk would give.
#include "diagpackage.h"
#include "framescan.h"
#include "wireformat.h"

#include "protochan/packageheap.h"

#include <algorithm>
#include <cstring>

// The walk's common steps are inlined into DecodeFrames, so that the walk stays in registers;
// the rare ones stay out of its way.
#if defined(__GNUC__)
#define PC_HOT_STEP inline __attribute__((always_inline))
#define PC_RARE_STEP __attribute__((noinline))
#else
#define PC_HOT_STEP inline
#define PC_RARE_STEP
#endif

namespace {

// A rare step works on a copy of the walk, so that the walk itself never has its address
// taken and stays in registers.
template <class Walk, class Step> PC_HOT_STEP void Apart(Walk& walk, Step step) {
    Walk copy = walk;
    step(copy);
    walk = copy;
}

void Reverse(BYTE* p, size_t n) {
    std::reverse(p, p + n);
}

// The four bytes of sn reversed, as one word.
void ReverseSn(BYTE* p) {
    uint32_t v;
    std::memcpy(&v, p, sizeof v);
    v = (v >> 24) | ((v >> 8) & 0xFF00u) | ((v << 8) & 0xFF0000u) | (v << 24);
    std::memcpy(p, &v, sizeof v);
}

// The device's answer to a raw-mode switch request: type 0x62, subtype 1.
bool IsSwitchAnswer(const BYTE* pPackage, DWORD dwLength) {
    return dwLength >= pc::codec::kDiagHeaderSize &&
           pPackage[pc::codec::kDiagTypeOffset] == pc::codec::kDiagTypeRawSwitch &&
           pPackage[pc::codec::kDiagSubtypeOffset] == pc::codec::kDiagSubtypeSwitchAnswer;
}

} // namespace

DWORD CDiagPackage::DecodeData(const BYTE* pData, DWORD dwSize) {
    pc::sys::LastErrorScope error;
    const DecodeLock lock(m_csDecode);
    const DWORD dwQueued = DecodeLocked(pData, dwSize);
    m_Stash.Flush();
    return dwQueued;
}

DWORD CDiagPackage::DecodeLocked(const BYTE* pData, DWORD dwSize) {
    if (!pData || dwSize == 0)
        return m_PackageQueue.Size();
    m_Status = PackageStatus{0, 0, 0};

    if (m_bRawMode && !m_bSwitchPending) {
        QueueRaw(pData, dwSize);
        return m_PackageQueue.Size();
    }
    if (m_dwPackageMode == 1)
        return DecodeUnframedLocked(pData, dwSize);

    if (DecodeFrames(pData, dwSize))
        return m_PackageQueue.Size();
    // The device is still raw and its answer did not come: the chunk is raw data.
    if (m_bRawMode && m_bSwitchPending) {
        QueueRaw(pData, dwSize);
        return m_PackageQueue.Size();
    }
    if (m_dwPosition != 0)
        m_Status.wErrorFlags |= PACKAGE_ERROR_NO_TAIL;
    return m_PackageQueue.Size();
}

bool CDiagPackage::DecodeFrames(const BYTE* pData, DWORD dwSize) {
    // Until a device in raw mode answers the switch, what it sends is raw data that may
    // hold anything, flags and frame-like runs too. Only the answer is looked for, at every
    // flag; the rest leaves no trace here and is queued raw.
    FrameWalk walk{pData,
                   pData,
                   pData + dwSize,
                   nullptr,
                   m_dwPosition,
                   m_dwState,
                   m_bRawMode && m_bSwitchPending};
    while (walk.p < walk.pEnd) {
        // The states in the order a frame passes them, each handing on to the next directly.
        switch (walk.dwState) {
        case kStateEscapePending:
            Apart(walk, [this](FrameWalk& w) { TakeEscapedByte(w); });
            break;
        case kStateHunt:
            if (TakeShortFrames(walk))
                return true;
            if (walk.dwState != kStateHunt || walk.p == walk.pEnd)
                break;
            HuntFlag(walk);
            if (walk.dwState != kStateAfterFlag)
                break;
            [[fallthrough]];
        case kStateAfterFlag:
            SkipFlags(walk);
            if (walk.dwState != kStateInFrame)
                break;
            [[fallthrough]];
        default:
            if (ReadFrameBytes(walk))
                return true;
            break;
        }
    }
    m_dwPosition = walk.dwPosition;
    m_dwState = walk.dwState;
    return false;
}

PC_HOT_STEP bool CDiagPackage::TakeShortFrames(FrameWalk& walk) {
    // From a flag, what HuntFlag, SkipFlags and ReadFrameBytes would do, for a frame whose
    // closing flag is in the next kShortFrame bytes and that holds no escape.
    pc::codec::FrameEnd end;
    while (!walk.bAnswerOnly && size_t(walk.pEnd - walk.p) > pc::codec::kShortFrame &&
           walk.p[0] == pc::codec::kFrameFlag && walk.p[1] != pc::codec::kFrameFlag &&
           pc::codec::FindShortFrameEnd(walk.p + 1, end) && !end.bEscapes) {
        if (m_bDiagCheck && !m_bSwitchPending) {
            const BYTE* const pBefore = walk.p;
            TakeShortDiagFrames(walk);
            if (walk.p != pBefore)
                continue;
        }
        walk.p = walk.pFrameStart = walk.p + 1;
        walk.dwState = kStateInFrame;
        // The frame and what follows it, one block: the record's room is a whole block.
        PackageBuffer* pRecord = m_Stash.Take(DWORD(pc::codec::kShortFrame));
        if (!pRecord)
            return false; // the walk goes on inside the frame
        std::memcpy(pRecord->lpData, walk.p, pc::codec::kShortFrame);
        m_pFrameRecord = pRecord;
        m_pbyFrame = pRecord->lpData;
        m_pbyFrameEnd = m_pbyFrame + pc::codec::kShortFrame;
        walk.dwPosition = DWORD(end.pFlag - walk.p);
        walk.p = end.pFlag;
        if (CloseFrame(walk))
            return true;
    }
    return false;
}

PC_HOT_STEP void CDiagPackage::TakeShortDiagFrames(FrameWalk& walk) {
    // What CloseFrame, EndFrame and CheckFrame do for such a frame when its length field is
    // its length in the known order, queued in one loop; the first frame that is not such
    // is left to the general walk, which takes it from its flag as if this had not run.
    const BYTE byLow = m_byLowEndian.load();
    if (byLow == ENDIAN_DETECT)
        return;
    const bool bLowBig = IsBigEndian(byLow);
    const bool bHighBig = IsBigEndian(m_byHighEndian.load());
    const DWORD dwMin = std::max(m_dwMinFrameLength, DWORD(pc::codec::kDiagHeaderSize));
    const BYTE* p = walk.p;
    const BYTE* pFrameStart = walk.pFrameStart;
    DWORD nQueued = 0;
    // The flags and escapes of the bytes from p on, bit 0 for p[0]; nKnown of them are
    // known. Frames step through the masks, and a block is read only when they run out.
    uint64_t flags = 0;
    uint64_t escapes = 0;
    size_t nKnown = 0;
    while (size_t(walk.pEnd - p) > pc::codec::kShortFrame) {
        // The package's length: the bytes up to the next flag after p[0].
        size_t nLength = size_t(std::countr_zero(flags >> 1));
        if (nLength + 1 >= nKnown) {
            if (size_t(walk.pEnd - p) >= pc::codec::kMaskBlock) {
                const pc::codec::BlockMasks masks = pc::codec::FindInBlock(p);
                flags = masks.flags;
                escapes = masks.escapes;
                nKnown = pc::codec::kMaskBlock;
                nLength = size_t(std::countr_zero(flags >> 1));
            } else {
                // Too near the chunk's end for a block: the 32 bytes after the flag alone.
                pc::codec::FrameEnd end;
                if (*p != pc::codec::kFrameFlag || !pc::codec::FindShortFrameEnd(p + 1, end) ||
                    end.bEscapes)
                    break;
                flags = 1;
                escapes = 0;
                nKnown = 0; // known for this frame only
                nLength = size_t(end.pFlag - (p + 1));
            }
        }
        // A flag at p, the next one within 32 bytes, at least one byte between, no escape.
        if (!(flags & 1) || nLength - 1 >= pc::codec::kShortFrame - 1 ||
            ((escapes >> 1) & ((uint64_t(1) << nLength) - 1)) != 0)
            break;
        const BYTE* const pFrame = p + 1;
        const DWORD dwLength = DWORD(nLength);
        const BYTE* const pField = pFrame + pc::codec::kDiagLengthOffset;
        const DWORD dwField =
            bLowBig ? DWORD(pField[0] << 8 | pField[1]) : DWORD(pField[0] | pField[1] << 8);
        if (dwLength < dwMin || dwField != dwLength)
            break;
        PackageBuffer* pRecord = m_Stash.Take(dwLength, DWORD(pc::codec::kShortFrame));
        if (!pRecord)
            break;
        BYTE* pPackage = pRecord->lpData;
        std::memcpy(pPackage, pFrame, pc::codec::kShortFrame);
        // The length field in the user's order: as it came when the orders are the same.
        if (bLowBig != bHighBig) {
            ReverseSn(pPackage + pc::codec::kDiagSnOffset);
            std::swap(pPackage[pc::codec::kDiagLengthOffset],
                      pPackage[pc::codec::kDiagLengthOffset + 1]);
        }
        if (!m_PackageQueue.Push(pRecord)) {
            m_Stash.Untake(pRecord);
            break;
        }
        ++nQueued;
        pFrameStart = pFrame;
        // An accepted frame keeps its closing flag: the next frame starts after it.
        const size_t nStep = nLength + 2;
        p += nStep;
        flags >>= nStep;
        escapes >>= nStep;
        nKnown = nKnown > nStep ? nKnown - nStep : 0;
    }
    CountFrame(nQueued);
    CountPackage(nQueued);
    walk.p = p;
    walk.pFrameStart = pFrameStart;
}

PC_HOT_STEP void CDiagPackage::HuntFlag(FrameWalk& walk) {
    const BYTE* p = walk.p;
    if (*p != pc::codec::kFrameFlag) { // frames back to back: no call
        const void* pFlag = std::memchr(p, pc::codec::kFrameFlag, size_t(walk.pEnd - p));
        if (!pFlag) {
            walk.p = walk.pEnd;
            return;
        }
        p = static_cast<const BYTE*>(pFlag);
    }
    walk.p = walk.pFrameStart = p + 1;
    walk.dwState = kStateAfterFlag;
}

PC_HOT_STEP void CDiagPackage::SkipFlags(FrameWalk& walk) {
    while (walk.p < walk.pEnd && *walk.p == pc::codec::kFrameFlag)
        ++walk.p;
    if (walk.p < walk.pEnd)
        walk.dwState = kStateInFrame;
}

PC_RARE_STEP void CDiagPackage::TakeEscapedByte(FrameWalk& walk) {
    if (*walk.p == pc::codec::kFrameFlag) {
        AbortFrame(walk);
        return;
    }
    walk.dwState = kStateInFrame;
    StoreByte(walk, BYTE(*walk.p++ ^ pc::codec::kEscapeXor));
}

void CDiagPackage::StoreByte(FrameWalk& walk, BYTE by) {
    if (walk.dwPosition == kFrameBufferSize - 1) {
        DropOverlong(walk); // this would be the 65536th byte
        return;
    }
    if (m_pbyFrame + walk.dwPosition == m_pbyFrameEnd)
        SpillFrameRecord(walk);
    m_pbyFrame[walk.dwPosition++] = by;
}

PC_RARE_STEP void CDiagPackage::DropOverlong(FrameWalk& walk) {
    walk.dwPosition = 0;
    walk.dwState = kStateHunt;
    ForgetFrame();
    if (!walk.bAnswerOnly) {
        m_Status.wErrorFlags |= PACKAGE_ERROR_NO_TAIL;
        m_Totals.overlong.Add();
    }
}

PC_RARE_STEP void CDiagPackage::AbortFrame(FrameWalk& walk) {
    if (walk.dwPosition >= m_dwMinFrameLength && !walk.bAnswerOnly) {
        CountFrame();
        m_Status.wErrorFlags |= PACKAGE_ERROR_NO_TAIL;
    }
    walk.dwPosition = 0;
    walk.dwState = kStateHunt;
    ForgetFrame();
}

PC_HOT_STEP bool CDiagPackage::ReadFrameBytes(FrameWalk& walk) {
    if (walk.dwPosition == 0 && !m_pFrameRecord)
        StartFrame(walk);
    for (;;) {
        const pc::codec::ScanStop stop = pc::codec::ScanCopy(
            m_pbyFrame + walk.dwPosition, m_pbyFrameEnd, walk.p, walk.pEnd, m_ScanHistory);
        walk.dwPosition = DWORD(stop.pOut - m_pbyFrame);
        walk.p = stop.pIn;
        if (walk.p == walk.pEnd)
            return false; // the chunk ends inside the frame
        const BYTE by = *walk.p;
        if (by == pc::codec::kFrameFlag)
            return CloseFrame(walk);
        if (by == pc::codec::kFrameEscape) {
            // An escape that ends the chunk: its partner comes with the next.
            if (walk.p + 1 == walk.pEnd) {
                walk.dwState = kStateEscapePending;
                walk.p = walk.pEnd;
                return false;
            }
            // A flag always delimits: "7D 7E" ends a damaged frame (a bad one, unless too
            // short to look at), and the flag, not consumed, opens the next frame.
            if (walk.p[1] == pc::codec::kFrameFlag) {
                ++walk.p;
                AbortFrame(walk);
                return false;
            }
        }
        // The room is full: 65535 bytes, and the next one drops the frame; or the record,
        // whose frame is longer than its length field said.
        if (walk.dwPosition == kFrameBufferSize - 1) {
            walk.p += by == pc::codec::kFrameEscape ? 2 : 1;
            DropOverlong(walk);
            return false;
        }
        SpillFrameRecord(walk);
    }
}

PC_HOT_STEP void CDiagPackage::StartFrame(const FrameWalk& walk) {
    // The header up to the length field, as it is on the wire: no escape among its bytes.
    const BYTE byLow = m_byLowEndian.load();
    const size_t nHeader = m_dwLengthOffset + pc::codec::kDiagLengthSize;
    if (byLow == ENDIAN_DETECT || size_t(walk.pEnd - walk.p) < nHeader)
        return;
    if (size_t(walk.pEnd - walk.p) >= pc::codec::detail::kWordBlock) {
        if (pc::codec::detail::FindInWord(walk.p) < nHeader)
            return;
    } else {
        for (size_t i = 0; i < nHeader; ++i)
            if (walk.p[i] == pc::codec::kFrameFlag || walk.p[i] == pc::codec::kFrameEscape)
                return;
    }
    const BYTE* const pField = walk.p + m_dwLengthOffset;
    const DWORD dwField =
        IsBigEndian(byLow) ? DWORD(pField[0] << 8 | pField[1]) : DWORD(pField[0] | pField[1] << 8);
    const DWORD dwFrame = dwField + m_dwLengthUncounted;
    if (dwFrame < m_dwMinFrameLength)
        return;
    // Room for the scan's blocks past the frame's end, so that it ends the frame without
    // going byte by byte.
    const DWORD dwRoom =
        std::min(dwFrame + DWORD(pc::codec::kScanBlock), DWORD(kFrameBufferSize - 1));
    PackageBuffer* pRecord = m_Stash.Take(dwRoom);
    if (!pRecord)
        return;
    m_pFrameRecord = pRecord;
    m_pbyFrame = pRecord->lpData;
    m_pbyFrameEnd = m_pbyFrame + dwRoom;
}

PC_RARE_STEP void CDiagPackage::SpillFrameRecord(const FrameWalk& walk) {
    std::memcpy(m_abyFrame, m_pbyFrame, walk.dwPosition);
    ForgetFrame();
}

void CDiagPackage::ForgetFrame() {
    if (m_pFrameRecord) {
        m_Stash.Untake(m_pFrameRecord);
        m_pFrameRecord = nullptr;
    }
    m_pbyFrame = m_abyFrame;
    m_pbyFrameEnd = m_abyFrame + kFrameBufferSize - 1;
}

PC_HOT_STEP bool CDiagPackage::CloseFrame(FrameWalk& walk) {
    bool bRestTaken = false;
    if (walk.dwPosition < m_dwMinFrameLength ||
        (walk.bAnswerOnly && !IsSwitchAnswer(m_pbyFrame, walk.dwPosition))) {
        // Too short to look at, or raw bytes; the flag opens the next frame.
        walk.dwPosition = 0;
        walk.dwState = kStateHunt;
    } else {
        m_dwPosition = walk.dwPosition;
        // This class's own EndFrame and CheckFrame are inlined.
        const bool bAccepted = walk.bAnswerOnly ? EndSwitchAnswer(FrameWalk(walk))
                               : m_bDiagCheck   ? EndOwnFrame()
                                                : EndFrame();
        const DWORD dwPackageLength = m_dwPosition;
        walk.dwPosition = 0;
        if (!bAccepted) {
            // The refused frame's closing flag may open the next frame.
            if (walk.p + 1 == walk.pEnd) {
                walk.p = walk.pEnd;
                walk.dwState = kStateAfterFlag;
            } else {
                walk.dwState = kStateHunt;
            }
        } else {
            ++walk.p; // an accepted frame keeps its closing flag: the next one brings its own
            walk.dwState = kStateHunt;
            if (m_bSwitchPending && RawModeStep(walk.pEnd, walk.p, dwPackageLength)) {
                m_dwPosition = 0;
                m_dwState = kStateHunt;
                bRestTaken = true;
            } else {
                walk.bAnswerOnly = false; // answered, and back to frames
            }
        }
    }
    // A record that was not queued goes back; a queued one is read above under the lock.
    ForgetFrame();
    return bRestTaken;
}

PC_RARE_STEP bool CDiagPackage::EndSwitchAnswer(const FrameWalk& walk) {
    const bool bAccepted = CheckFrame();
    if (bAccepted) {
        // The raw bytes that came before the answer in this chunk go first.
        if (walk.pFrameStart && walk.pFrameStart - 1 > walk.pBegin)
            QueueRaw(walk.pBegin, size_t(walk.pFrameStart - 1 - walk.pBegin));
        QueueFrame();
    }
    CountFrame();
    return bAccepted;
}

PC_RARE_STEP bool CDiagPackage::RawModeStep(const BYTE* pEnd, const BYTE* pRest, DWORD dwLength) {
    const BYTE* pFrame = m_pbyFrame;
    if (!IsSwitchAnswer(pFrame, dwLength))
        return false;
    // The answer's first payload byte reports the result; an answer without one is no
    // success.
    if (dwLength > pc::codec::kDiagHeaderSize && pFrame[pc::codec::kDiagHeaderSize] == 0)
        m_bRawMode = m_bRawModeRequested.load();
    m_bSwitchPending = false;
    if (!m_bRawMode)
        return false;
    QueueRaw(pRest, size_t(pEnd - pRest));
    return true;
}

PC_HOT_STEP void CDiagPackage::QueueFrame() {
    if (!m_pFrameRecord) {
        if (QueueCopy(m_abyFrame, m_dwPosition))
            CountPackage();
        return;
    }
    // A length field that promised far more than came (types 10 and 33 may carry any): the
    // package gets a record of its own size, the big one goes back.
    const size_t nRoom = size_t(m_pbyFrameEnd - m_pbyFrame);
    if (nRoom > 2 * (size_t(m_dwPosition) + pc::codec::kScanBlock)) [[unlikely]] {
        if (QueueCopy(m_pbyFrame, m_dwPosition))
            CountPackage();
        return;
    }
    // The package is already in its record; ForgetFrame gives it back if it stays here.
    m_pFrameRecord->dwSize = m_dwPosition;
    if (m_PackageQueue.Push(m_pFrameRecord)) {
        m_pFrameRecord = nullptr;
        CountPackage();
    }
}

bool CDiagPackage::EndFrame() {
    return EndOwnFrame();
}

PC_HOT_STEP bool CDiagPackage::EndOwnFrame() {
    const bool bAccepted = m_bDiagCheck ? CheckDiagFrame() : CheckFrame();
    if (bAccepted)
        QueueFrame();
    CountFrame();
    return bAccepted;
}

BYTE CDiagPackage::SettleOrder(bool bLittleReadsRight, bool bBigReadsRight) {
    if (bLittleReadsRight == bBigReadsRight)
        return ENDIAN_DETECT;
    const BYTE byOrder = bLittleReadsRight ? ENDIAN_LITTLE : ENDIAN_BIG;
    m_byLowEndian = byOrder;
    return byOrder;
}

bool CDiagPackage::CheckFrame() {
    return CheckDiagFrame();
}

PC_HOT_STEP bool CDiagPackage::CheckDiagFrame() {
    const DWORD dwFrameLength = m_dwPosition;
    if (dwFrameLength < pc::codec::kDiagHeaderSize)
        return false;
    BYTE* pFrame = m_pbyFrame;
    const DWORD dwLengthField = pc::codec::GetWordLittle(pFrame + pc::codec::kDiagLengthOffset);
    const DWORD dwLengthSwapped = pc::codec::ByteSwap16(WORD(dwLengthField));
    BYTE byLow = m_byLowEndian.load();
    // The common case first: the order is known and the length field is the frame's length.
    const bool bPlainFit = byLow != ENDIAN_DETECT &&
                           (IsBigEndian(byLow) ? dwLengthSwapped : dwLengthField) == dwFrameLength;
    if (!bPlainFit && !CheckOddLength(byLow, dwFrameLength, dwLengthField, dwLengthSwapped))
        return false;

    // Every accepted package leaves with its true length, in the user's order; while the
    // order is open, the header is read little-endian.
    const bool bHighBig = IsBigEndian(m_byHighEndian.load());
    pc::codec::PutWord(pFrame + pc::codec::kDiagLengthOffset, WORD(dwFrameLength), bHighBig);
    if (IsBigEndian(byLow) != bHighBig)
        Reverse(pFrame + pc::codec::kDiagSnOffset, pc::codec::kDiagSnSize);
    return true;
}

PC_RARE_STEP bool CDiagPackage::CheckOddLength(BYTE& rbyLow, DWORD dwFrameLength,
                                               DWORD dwLengthField, DWORD dwLengthSwapped) {
    const BYTE byType = m_pbyFrame[pc::codec::kDiagTypeOffset];
    BYTE byLow = rbyLow;
    // A length field read one way fits when it is the frame's length; a raw-data answer may
    // also count its length without the header, or carry the header's length alone.
    auto fits = [&](DWORD dwPackageLength) {
        return dwPackageLength == dwFrameLength ||
               (byType == pc::codec::kDiagTypeRaw &&
                (dwPackageLength == pc::codec::kDiagRawLengthHeaderOnly ||
                 dwPackageLength == dwFrameLength - pc::codec::kDiagHeaderSize));
    };
    if (byLow == ENDIAN_DETECT) {
        // A length like 0x0101 reads the same both ways: such a frame decides nothing. Length
        // 0, taken as the true length once the order is known, tells nothing here: refused.
        const bool bLittle = dwLengthField != 0 && fits(dwLengthField);
        const bool bBig = dwLengthField != 0 && fits(dwLengthSwapped);
        if (!bLittle && !bBig) {
            RefuseFrame(PACKAGE_ERROR_INVALID_LENGTH);
            return false;
        }
        byLow = SettleOrder(bLittle, bBig);
    } else if (dwLengthField != 0) {
        const DWORD dwPackageLength = IsBigEndian(byLow) ? dwLengthSwapped : dwLengthField;
        if (!fits(dwPackageLength) && byType != pc::codec::kDiagTypeAnyLength1 &&
            byType != pc::codec::kDiagTypeAnyLength2) {
            RefuseFrame(PACKAGE_ERROR_INVALID_LENGTH);
            return false;
        }
    }

    rbyLow = byLow;
    return true;
}

DWORD CDiagPackage::DecodeUnframed(const BYTE* pData, DWORD dwSize) {
    const DecodeLock lock(m_csDecode);
    const DWORD dwQueued = DecodeUnframedLocked(pData, dwSize);
    m_Stash.Flush();
    return dwQueued;
}

DWORD CDiagPackage::DecodeUnframedLocked(const BYTE* pData, DWORD dwSize) {
    const BYTE byLow = m_byLowEndian.load();
    if (!pData || byLow == ENDIAN_DETECT)
        return m_PackageQueue.Size();

    const BYTE* p = pData;
    const BYTE* const pEnd = pData + dwSize;
    while (p < pEnd) {
        if (!m_pCurPackage) {
            const size_t nTake =
                std::min(size_t(pc::codec::kDiagUnframedPrefix - m_dwPosition), size_t(pEnd - p));
            std::memcpy(m_abyFrame + m_dwPosition, p, nTake);
            m_dwPosition += DWORD(nTake);
            p += nTake;
            if (m_dwPosition < pc::codec::kDiagUnframedPrefix)
                break;
            if (IsBigEndian(byLow)) {
                Reverse(m_abyFrame + pc::codec::kDiagSnOffset, pc::codec::kDiagSnSize);
                Reverse(m_abyFrame + pc::codec::kDiagLengthOffset, pc::codec::kDiagLengthSize);
            }
            const DWORD dwPackageLength =
                pc::codec::GetWordLittle(m_abyFrame + pc::codec::kDiagLengthOffset);
            if (dwPackageLength < pc::codec::kDiagHeaderSize) {
                // Without a usable length the stream cannot be followed: drop the rest.
                m_dwPosition = 0;
                CountFrame();
                RefuseFrame(PACKAGE_ERROR_INVALID_LENGTH);
                break;
            }
            m_pCurPackage = m_Stash.Take(dwPackageLength);
            if (!m_pCurPackage) {
                m_dwPosition = 0; // out of memory: dropped like a bad length
                break;
            }
            std::memcpy(m_pCurPackage->lpData, m_abyFrame, pc::codec::kDiagUnframedPrefix);
        }
        const size_t nTake =
            std::min(size_t(m_pCurPackage->dwSize - m_dwPosition), size_t(pEnd - p));
        std::memcpy(m_pCurPackage->lpData + m_dwPosition, p, nTake);
        m_dwPosition += DWORD(nTake);
        p += nTake;
        if (m_dwPosition == m_pCurPackage->dwSize) {
            CountFrame();
            if (m_PackageQueue.Push(m_pCurPackage))
                CountPackage();
            else
                pc::ReleasePackage(m_pCurPackage);
            m_pCurPackage = nullptr;
            m_dwPosition = 0;
        }
    }
    return m_PackageQueue.Size();
}
