// CDiagPackage: cutting received bytes into packages.
//
// The framed decoder is a four-state machine that survives any chunking. Inside a frame it
// copies whole runs between flag and escape bytes instead of walking byte by byte; the
// packages and statistics are the same as a byte-at-a-time walk would give.
#include "diagpackage.h"
#include "framescan.h"

#include "protochan/packageheap.h"

#include <algorithm>
#include <cstring>

namespace {

constexpr size_t kHeaderSize = 8;
constexpr size_t kUnframedPrefix = 6; // sn and length: enough to size the package
constexpr BYTE kTypeRaw = 0xFF;
constexpr BYTE kTypeAnyLength1 = 10;
constexpr BYTE kTypeAnyLength2 = 33;
constexpr BYTE kTypeRawSwitch = 0x62;
constexpr BYTE kSubtypeSwitchAnswer = 1;

void Reverse(BYTE* p, size_t n) {
    std::reverse(p, p + n);
}

// The device's answer to a raw-mode switch request: type 0x62, subtype 1.
bool IsSwitchAnswer(const BYTE* pPackage, DWORD dwLength) {
    return dwLength >= kHeaderSize && pPackage[6] == kTypeRawSwitch &&
           pPackage[7] == kSubtypeSwitchAnswer;
}

} // namespace

DWORD CDiagPackage::DecodeData(const BYTE* pData, DWORD dwSize) {
    pc::Lock lock(m_csDecode);
    if (!pData || dwSize == 0)
        return m_PackageQueue.Size();
    m_Status = PackageStatus{0, 0, 0};

    if (m_bRawMode && !m_bSwitchPending) {
        QueueRaw(pData, dwSize);
        return m_PackageQueue.Size();
    }
    if (m_dwPackageMode == 1)
        return DecodeUnframed(pData, dwSize);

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
    const BYTE* p = pData;
    const BYTE* const pEnd = pData + dwSize;
    const BYTE* pFrameStart = nullptr; // just after the latest opening flag of this chunk
    BYTE* const pFrame = m_abyFrame;
    DWORD dwPos = m_dwPosition;
    DWORD dwState = m_dwState;
    // Until a device in raw mode answers the switch, what it sends is raw data that may
    // hold anything, flags and frame-like runs too. Only the answer is looked for, at every
    // flag; the rest leaves no trace here and is queued raw.
    bool bAnswerOnly = m_bRawMode && m_bSwitchPending;

    // A frame that reaches the buffer's size without its closing flag is dropped.
    auto dropOverlong = [&] {
        dwPos = 0;
        dwState = kStateHunt;
        if (!bAnswerOnly)
            m_Status.wErrorFlags |= PACKAGE_ERROR_NO_TAIL;
    };
    // A flag always delimits: "7D 7E" ends a damaged frame (a bad one, unless too short to
    // look at), and the flag, not consumed, opens the next frame.
    auto abortFrame = [&] {
        if (dwPos >= m_dwMinFrameLength && !bAnswerOnly) {
            ++m_Status.byFrameCount;
            m_Status.wErrorFlags |= PACKAGE_ERROR_NO_TAIL;
        }
        dwPos = 0;
        dwState = kStateHunt;
    };

    while (p < pEnd) {
        switch (dwState) {
        case kStateHunt: {
            if (*p == pc::kFrameFlag) { // frames back to back: skip the call
                pFrameStart = ++p;
                dwState = kStateAfterFlag;
                break;
            }
            const void* pFlag = std::memchr(p, pc::kFrameFlag, size_t(pEnd - p));
            if (!pFlag) {
                p = pEnd;
                break;
            }
            p = static_cast<const BYTE*>(pFlag) + 1;
            pFrameStart = p;
            dwState = kStateAfterFlag;
            break;
        }
        case kStateAfterFlag:
            while (p < pEnd && *p == pc::kFrameFlag)
                ++p;
            if (p < pEnd)
                dwState = kStateInFrame;
            break;
        case kStateEscapePending:
            if (*p == pc::kFrameFlag) {
                abortFrame();
                break;
            }
            pFrame[dwPos++] = BYTE(*p++ ^ pc::kEscapeXor);
            dwState = kStateInFrame;
            if (dwPos == kFrameBufferSize)
                dropOverlong();
            break;
        default: { // kStateInFrame
            // Most of a frame goes block by block; flags, and everything near the end of
            // the chunk or of the frame buffer, go the careful way below. The buffer never
            // fills up in the block walk, so the 65536 rule is left to the careful way.
            {
                BYTE* pOut = pFrame + dwPos;
                pc::UnescapeBlocks(pOut, p, pEnd, pFrame + kFrameBufferSize - pc::kScanBlock);
                dwPos = DWORD(pOut - pFrame);
            }
            const BYTE* pStop = pc::FindFlagOrEscape(p, pEnd);
            const size_t nRun = size_t(pStop - p);
            const size_t nRoom = kFrameBufferSize - dwPos;
            if (nRun >= nRoom) {
                std::memcpy(pFrame + dwPos, p, nRoom);
                p += nRoom;
                dropOverlong();
                break;
            }
            std::memcpy(pFrame + dwPos, p, nRun);
            dwPos += DWORD(nRun);
            p = pStop;
            if (p == pEnd)
                break;
            if (*p == pc::kFrameEscape) {
                if (p + 1 == pEnd) {
                    dwState = kStateEscapePending;
                    p = pEnd;
                    break;
                }
                if (p[1] == pc::kFrameFlag) {
                    ++p;
                    abortFrame();
                    break;
                }
                pFrame[dwPos++] = BYTE(p[1] ^ pc::kEscapeXor);
                p += 2;
                if (dwPos == kFrameBufferSize)
                    dropOverlong();
                break;
            }
            // A closing flag.
            if (dwPos < m_dwMinFrameLength || (bAnswerOnly && !IsSwitchAnswer(pFrame, dwPos))) {
                // Too short to look at, or raw bytes; the flag opens the next frame.
                dwPos = 0;
                dwState = kStateHunt;
                break;
            }
            m_dwPosition = dwPos;
            bool bAccepted;
            if (bAnswerOnly) {
                // The raw bytes that came before the answer in this chunk go first.
                bAccepted = CheckFrame();
                if (bAccepted) {
                    if (pFrameStart && pFrameStart - 1 > pData)
                        QueueRaw(pData, size_t(pFrameStart - 1 - pData));
                    QueueFrame();
                }
                ++m_Status.byFrameCount;
            } else {
                bAccepted = EndFrame();
            }
            const DWORD dwLength = m_dwPosition;
            dwPos = 0;
            if (!bAccepted) {
                // The refused frame's closing flag may open the next frame.
                if (p + 1 == pEnd) {
                    p = pEnd;
                    dwState = kStateAfterFlag;
                } else {
                    dwState = kStateHunt;
                }
                break;
            }
            ++p; // an accepted frame keeps its closing flag: the next one brings its own
            dwState = kStateHunt;
            if (m_bSwitchPending && RawModeStep(pEnd, p, dwLength)) {
                m_dwPosition = 0;
                m_dwState = kStateHunt;
                return true;
            }
            bAnswerOnly = false; // answered, and back to frames
            break;
        }
        }
    }
    m_dwPosition = dwPos;
    m_dwState = dwState;
    return false;
}

bool CDiagPackage::RawModeStep(const BYTE* pEnd, const BYTE* pRest, DWORD dwLength) {
    const BYTE* pFrame = m_abyFrame;
    if (!IsSwitchAnswer(pFrame, dwLength))
        return false;
    // The answer's first payload byte reports the result; an answer without one is no
    // success.
    if (dwLength > kHeaderSize && pFrame[kHeaderSize] == 0)
        m_bRawMode = m_bRawModeRequested.load();
    m_bSwitchPending = false;
    if (!m_bRawMode)
        return false;
    QueueRaw(pRest, size_t(pEnd - pRest));
    return true;
}

void CDiagPackage::QueueFrame() {
    if (QueueCopy(m_abyFrame, m_dwPosition))
        ++m_Status.byGoodCount;
}

bool CDiagPackage::EndFrame() {
    const bool bAccepted = CheckFrame();
    if (bAccepted)
        QueueFrame();
    ++m_Status.byFrameCount;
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
    const DWORD dwP = m_dwPosition;
    if (dwP < kHeaderSize)
        return false;
    BYTE* pFrame = m_abyFrame;
    const DWORD dwF = pc::GetWordLittle(pFrame + 4);
    const DWORD dwSwapped = pc::ByteSwap16(WORD(dwF));
    const BYTE byType = pFrame[6];
    BYTE byLow = m_byLowEndian.load();

    // A length field read one way fits when it is the frame's size; a raw-data answer may
    // also count its length without the header, or carry 8.
    auto fits = [&](DWORD dwLength) {
        return dwLength == dwP || (byType == kTypeRaw && (dwLength == 8 || dwLength == dwP - 8));
    };
    if (byLow == ENDIAN_DETECT) {
        // A length like 0x0101 reads the same both ways: such a frame decides nothing. Length
        // 0, taken as the true length once the order is known, tells nothing here: refused.
        const bool bLittle = dwF != 0 && fits(dwF);
        const bool bBig = dwF != 0 && fits(dwSwapped);
        if (!bLittle && !bBig) {
            m_Status.wErrorFlags |= PACKAGE_ERROR_INVALID_LENGTH;
            return false;
        }
        byLow = SettleOrder(bLittle, bBig);
    } else if (dwF != 0) {
        const DWORD dwLength = IsBigEndian(byLow) ? dwSwapped : dwF;
        if (!fits(dwLength) && byType != kTypeAnyLength1 && byType != kTypeAnyLength2) {
            m_Status.wErrorFlags |= PACKAGE_ERROR_INVALID_LENGTH;
            return false;
        }
    }

    // Every accepted package leaves with its true length, in the user's order; while the
    // order is open, the header is read little-endian.
    const bool bHighBig = IsBigEndian(m_byHighEndian.load());
    pc::PutWord(pFrame + 4, WORD(dwP), bHighBig);
    if (IsBigEndian(byLow) != bHighBig)
        Reverse(pFrame, 4);
    return true;
}

DWORD CDiagPackage::DecodeUnframed(const BYTE* pData, DWORD dwSize) {
    pc::Lock lock(m_csDecode);
    const BYTE byLow = m_byLowEndian.load();
    if (!pData || byLow == ENDIAN_DETECT)
        return m_PackageQueue.Size();

    const BYTE* p = pData;
    const BYTE* const pEnd = pData + dwSize;
    while (p < pEnd) {
        if (!m_pCurPackage) {
            const size_t nTake = std::min(kUnframedPrefix - m_dwPosition, size_t(pEnd - p));
            std::memcpy(m_abyFrame + m_dwPosition, p, nTake);
            m_dwPosition += DWORD(nTake);
            p += nTake;
            if (m_dwPosition < kUnframedPrefix)
                break;
            if (IsBigEndian(byLow)) {
                Reverse(m_abyFrame, 4);
                Reverse(m_abyFrame + 4, 2);
            }
            const DWORD dwLength = pc::GetWordLittle(m_abyFrame + 4);
            if (dwLength < kHeaderSize) {
                // Without a usable length the stream cannot be followed: drop the rest.
                m_dwPosition = 0;
                ++m_Status.byFrameCount;
                m_Status.wErrorFlags |= PACKAGE_ERROR_INVALID_LENGTH;
                break;
            }
            m_pCurPackage = AllocPackageBuffer(dwLength);
            if (!m_pCurPackage) {
                m_dwPosition = 0; // out of memory: dropped like a bad length
                break;
            }
            std::memcpy(m_pCurPackage->lpData, m_abyFrame, kUnframedPrefix);
        }
        const size_t nTake =
            std::min(size_t(m_pCurPackage->dwSize - m_dwPosition), size_t(pEnd - p));
        std::memcpy(m_pCurPackage->lpData + m_dwPosition, p, nTake);
        m_dwPosition += DWORD(nTake);
        p += nTake;
        if (m_dwPosition == m_pCurPackage->dwSize) {
            ++m_Status.byFrameCount;
            if (m_PackageQueue.Push(m_pCurPackage))
                ++m_Status.byGoodCount;
            else
                pc::ReleasePackage(m_pCurPackage);
            m_pCurPackage = nullptr;
            m_dwPosition = 0;
        }
    }
    return m_PackageQueue.Size();
}
