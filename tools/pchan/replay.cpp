// SPDX-License-Identifier: Apache-2.0
#include "replay.h"

#include "args.h"
#include "codec.h"
#include "pairing.h"
#include "pcapfile.h"
#include "tally.h"

#include "wire.h"

#include <algorithm>

namespace pchan {

namespace {

// The frame's content, unescaped: the last frame of the record's bytes.
Bytes Content(const Bytes& raw) {
    devsim::CDeframer deframer;
    std::vector<Bytes> frames = deframer.Feed(raw.data(), raw.size());
    return frames.empty() ? Bytes() : std::move(frames.back());
}

} // namespace

bool CReplayScript::Load(const std::string& path, std::string* pError) {
    std::vector<CapturedRecord> records;
    if (!ReadCaptureFile(path, &records, pError))
        return false;
    if (records.empty()) {
        *pError = path + " holds no record";
        return false;
    }
    m_eProtocol = records[0].eProtocol;
    m_bCrc = records[0].Crc();
    m_byOrder = ENDIAN_DETECT;
    for (const CapturedRecord& record : records) {
        if (record.eProtocol != m_eProtocol) {
            *pError = path + " holds records of both protocols";
            return false;
        }
        if (m_byOrder == ENDIAN_DETECT && record.eStatus == ECaptureStatus::Good)
            m_byOrder = record.Order();
    }
    if (m_byOrder == ENDIAN_DETECT) {
        *pError = path + ": no good frame of it says the device's byte order";
        return false;
    }

    // Both directions cut as the channel cut them, then paired as it pairs them.
    CFrameTally sent(m_eProtocol, m_byOrder, m_bCrc), received(m_eProtocol, m_byOrder, m_bCrc);
    const CAnswerRule rule(m_eProtocol, LoadMultiPackageTable());
    COpenRequests open(rule);
    const int64_t nFirst = records[0].nMicros;
    size_t nAnswers = 0;
    for (const CapturedRecord& record : records) {
        const bool bRequest = record.eDirection == EDirection::ToDevice;
        (bRequest ? sent : received)
            .Feed(record.frame.data(), record.frame.size(), [&](FrameResult& frame) {
                if (frame.packages.empty())
                    return;
                const Bytes& package = frame.packages.front();
                if (bRequest) {
                    open.Open(m_Exchanges.size(), rule.OfRequest(package.data(), package.size()));
                    m_ByKey[Key(package)].push_back(m_Exchanges.size());
                    m_Exchanges.push_back(Exchange{package, {}, {}});
                    return;
                }
                uint64_t nKey = 0;
                bool bEnd = false;
                if (open.Take(rule.OfAnswer(package.data(), package.size()), &nKey, &bEnd)) {
                    Exchange& exchange = m_Exchanges[nKey];
                    const PackageView asked =
                        ViewPackage(m_eProtocol, exchange.request.data(), exchange.request.size());
                    const PackageView got =
                        ViewPackage(m_eProtocol, package.data(), package.size());
                    exchange.answers.push_back(Content(frame.raw));
                    ++nAnswers;
                    exchange.snEchoed.push_back(m_eProtocol == EProtocol::Diag && got.bHeader &&
                                                asked.bHeader && got.dwSn == asked.dwSn);
                    return;
                }
                m_Unsolicited.push_back(Unsolicited{Content(frame.raw), record.nMicros - nFirst,
                                                    m_Exchanges.size(), nAnswers});
            });
    }
    return true;
}

std::string CReplayScript::Key(const Bytes& request) const {
    // Diag: type, subtype and payload, not sn and length; BM: all of it.
    const size_t nFrom = m_eProtocol == EProtocol::Diag ? 6 : 0;
    if (request.size() < nFrom)
        return std::string(request.begin(), request.end());
    std::string key(request.begin() + static_cast<std::ptrdiff_t>(nFrom), request.end());
    if (m_eProtocol == EProtocol::Bm && key.size() >= 4)
        key.erase(2, 2); // the length follows from the payload
    return key;
}

const std::vector<size_t>* CReplayScript::Find(const Bytes& request) const {
    const auto found = m_ByKey.find(Key(request));
    return found == m_ByKey.end() ? nullptr : &found->second;
}

size_t CReplayScript::Nearest(const Bytes& request) const {
    const PackageView asked = ViewPackage(m_eProtocol, request.data(), request.size());
    if (!asked.bHeader)
        return SIZE_MAX;
    size_t nBest = SIZE_MAX;
    uint64_t nBestScore = UINT64_MAX;
    for (size_t i = 0; i < m_Exchanges.size(); ++i) {
        const Exchange& exchange = m_Exchanges[i];
        const PackageView recorded =
            ViewPackage(m_eProtocol, exchange.request.data(), exchange.request.size());
        if (!recorded.bHeader || recorded.wType != asked.wType)
            continue;
        // A recorded answer beats none, the same subtype another, then the fewest bytes apart.
        uint64_t nScore = exchange.answers.empty() ? 1ull << 40 : 0;
        if (m_eProtocol == EProtocol::Diag && recorded.bySubtype != asked.bySubtype)
            nScore += 1ull << 32;
        const size_t nCommon = std::min(asked.nPayloadSize, recorded.nPayloadSize);
        nScore += std::max(asked.nPayloadSize, recorded.nPayloadSize) - nCommon;
        for (size_t j = 0; j < nCommon; ++j)
            nScore += request[asked.nPayloadAt + j] != exchange.request[recorded.nPayloadAt + j];
        if (nScore < nBestScore) {
            nBest = i;
            nBestScore = nScore;
        }
    }
    return nBest;
}

namespace {

class CReplayBoard : public devsim::IBoard {
public:
    CReplayBoard(std::shared_ptr<const CReplayScript> pScript, ReplayOptions options,
                 std::shared_ptr<ReplayCounts> pCounts, ReplayNote note)
        : m_pScript(std::move(pScript)), m_Options(options), m_pCounts(std::move(pCounts)),
          m_Note(std::move(note)),
          m_Decoder(m_pScript->Protocol(), m_pScript->Order(), m_pScript->Crc()) {}

    std::vector<devsim::Reply> OnBytes(const uint8_t* pData, size_t nSize) override {
        std::vector<devsim::Reply> replies;
        const CCodec::Decoded decoded =
            m_Decoder.Decode(pData, nSize, [&](const PackageBuffer& package) {
                devsim::Reply answer =
                    Answer(Bytes(package.lpData, package.lpData + package.dwSize));
                // Fast: what was recorded after this request and before its answer (BM's
                // marked package, a log line) goes before it, as it went then.
                if (m_Options.bFast)
                    TakeUnsolicited(
                        [&](const CReplayScript::Unsolicited& next) {
                            return next.nAfterRequests <= m_Stats.nRequests &&
                                   next.nAfterAnswers <= m_nAnswersSent;
                        },
                        &replies);
                m_nAnswersSent += answer.packages.size();
                replies.push_back(std::move(answer));
            });
        if (decoded.nFrames > decoded.nPackages) // among them a probe's half in the other order
            m_Stats.nIgnored += decoded.nFrames - decoded.nPackages;
        return replies;
    }

    std::vector<devsim::Reply> Unsolicited(devsim::Clock::time_point start,
                                           devsim::Clock::time_point now,
                                           devsim::Clock::time_point* pNext) override {
        std::vector<devsim::Reply> replies;
        const auto& packages = m_pScript->UnsolicitedPackages();
        auto due = [&](const CReplayScript::Unsolicited& u) {
            return start + std::chrono::microseconds(u.nAtMicros);
        };
        TakeUnsolicited(
            [&](const CReplayScript::Unsolicited& next) {
                return m_Options.bFast ? next.nAfterRequests <= m_Stats.nRequests
                                       : due(next) <= now;
            },
            &replies);
        // Fast: the next one waits for requests, which wake the server anyway.
        *pNext = m_nNextUnsolicited < packages.size() && !m_Options.bFast
                     ? due(packages[m_nNextUnsolicited])
                     : devsim::Clock::time_point::max();
        return replies;
    }

    devsim::ResponderStats Stats() const override { return m_Stats; }

private:
    // The unsolicited packages from the next one on, as long as fnDue says so.
    template <class Due> void TakeUnsolicited(Due&& fnDue, std::vector<devsim::Reply>* pReplies) {
        const auto& packages = m_pScript->UnsolicitedPackages();
        while (m_nNextUnsolicited < packages.size() && fnDue(packages[m_nNextUnsolicited])) {
            devsim::Reply reply;
            reply.bRequest = false;
            reply.packages.push_back(
                devsim::OutPackage{packages[m_nNextUnsolicited].content, false});
            pReplies->push_back(std::move(reply));
            ++m_nNextUnsolicited;
            ++m_pCounts->nUnsolicited;
        }
    }

    devsim::Reply Answer(const Bytes& request) {
        ++m_Stats.nRequests;
        devsim::Reply reply;
        const std::vector<size_t>* pRecorded = m_pScript->Find(request);
        size_t nExchange = SIZE_MAX;
        if (pRecorded) {
            // The nth asking of a request gets the nth recorded answer, then the last again.
            size_t& nAsked = m_Asked[m_pScript->Key(request)];
            nExchange = (*pRecorded)[std::min(nAsked, pRecorded->size() - 1)];
            ++nAsked;
            ++m_pCounts->nAnswered;
        } else {
            ++m_pCounts->nUnmatched;
            std::string text =
                "replay: no recorded answer to " +
                Describe(ViewPackage(m_pScript->Protocol(), request.data(), request.size()));
            if (m_Options.bNearest)
                nExchange = m_pScript->Nearest(request);
            nlohmann::json fields{{"request", HexCompact(request.data(), request.size())}};
            if (nExchange != SIZE_MAX) {
                ++m_pCounts->nNearest;
                const Bytes& nearest = m_pScript->Exchanges()[nExchange].request;
                text += "; answered as " + Describe(ViewPackage(m_pScript->Protocol(),
                                                                nearest.data(), nearest.size()));
                fields["nearest"] = HexCompact(nearest.data(), nearest.size());
            } else {
                text += m_Options.bNearest ? "; nothing of its type was recorded, no answer"
                                           : "; no answer";
            }
            if (m_Note)
                m_Note(text, fields);
        }
        if (nExchange == SIZE_MAX)
            return reply;
        const CReplayScript::Exchange& exchange = m_pScript->Exchanges()[nExchange];
        const PackageView asked =
            ViewPackage(m_pScript->Protocol(), request.data(), request.size());
        const devsim::EByteOrder eOrder = m_pScript->Order() == ENDIAN_LITTLE
                                              ? devsim::EByteOrder::Little
                                              : devsim::EByteOrder::Big;
        for (size_t i = 0; i < exchange.answers.size(); ++i) {
            Bytes content = exchange.answers[i];
            if (exchange.snEchoed[i] && content.size() >= 4) {
                Bytes sn;
                devsim::PutU32(sn, asked.dwSn, eOrder);
                std::copy(sn.begin(), sn.end(), content.begin());
            }
            reply.packages.push_back(devsim::OutPackage{std::move(content), true});
        }
        return reply;
    }

    std::shared_ptr<const CReplayScript> m_pScript;
    ReplayOptions m_Options;
    std::shared_ptr<ReplayCounts> m_pCounts;
    ReplayNote m_Note;
    CCodec m_Decoder;
    std::unordered_map<std::string, size_t> m_Asked;
    size_t m_nNextUnsolicited = 0;
    size_t m_nAnswersSent = 0; // answer packages sent, to place the unsolicited ones (fast)
    devsim::ResponderStats m_Stats;
};

} // namespace

devsim::BoardFactory ReplayBoards(std::shared_ptr<const CReplayScript> pScript,
                                  ReplayOptions options, std::shared_ptr<ReplayCounts> pCounts,
                                  ReplayNote note) {
    return [=]() -> std::unique_ptr<devsim::IBoard> {
        return std::make_unique<CReplayBoard>(pScript, options, pCounts, note);
    };
}

} // namespace pchan
