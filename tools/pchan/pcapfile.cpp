#include "pcapfile.h"

#include "protochan.h"

namespace pchan {

namespace {

constexpr uint8_t kVersion = 1;
constexpr uint8_t kFlagBigEndian = 0x01;
constexpr uint8_t kFlagOrderUnknown = 0x02;
constexpr uint8_t kFlagCrc = 0x04;

} // namespace

ECaptureStatus CaptureStatus(const FrameResult& frame) {
    if (frame.bAccepted)
        return ECaptureStatus::Good;
    if (frame.bBadLength)
        return ECaptureStatus::BadLength;
    if (frame.bBadCheck)
        return ECaptureStatus::BadCheck;
    return ECaptureStatus::Malformed;
}

Bytes BuildCaptureRecord(const CaptureRecord& record) {
    const FrameResult& frame = *record.pFrame;
    uint8_t byFlags = 0;
    if (record.byOrder == ENDIAN_BIG)
        byFlags |= kFlagBigEndian;
    else if (record.byOrder != ENDIAN_LITTLE)
        byFlags |= kFlagOrderUnknown;
    if (record.eProtocol == EProtocol::Bm && record.bCrc)
        byFlags |= kFlagCrc;
    const uint64_t nOffset = frame.nEndOffset - frame.raw.size();

    Bytes out;
    out.reserve(kPseudoHeaderSize + frame.raw.size());
    out.push_back(kVersion);
    out.push_back(static_cast<uint8_t>(kPseudoHeaderSize));
    out.push_back(static_cast<uint8_t>(record.eDirection));
    out.push_back(record.eProtocol == EProtocol::Diag ? 1 : 2);
    out.push_back(static_cast<uint8_t>(CaptureStatus(frame)));
    out.push_back(byFlags);
    out.push_back(0);
    out.push_back(0);
    for (int nShift = 56; nShift >= 0; nShift -= 8)
        out.push_back(static_cast<uint8_t>(nOffset >> nShift));
    out.insert(out.end(), frame.raw.begin(), frame.raw.end());
    return out;
}

} // namespace pchan
