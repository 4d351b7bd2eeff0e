// SPDX-License-Identifier: Apache-2.0
#include "pairing.h"

#include "commands.h"
#include "platform.h"

#include <algorithm>

namespace pchan {

namespace {

// The Diag types paired by sn alone, the sn that pairs by type alone, the types that keep
// no sn (docs/WIRE.md).
constexpr uint8_t kSnOnlyFirst = 211, kSnOnlyLast = 216;
constexpr uint32_t kAnySn = 0xFFFFFFFF;
constexpr uint8_t kNoSnFirst = 254;

bool SnOnly(uint8_t byType) {
    return byType >= kSnOnlyFirst && byType <= kSnOnlyLast;
}

} // namespace

CAnswerRule::CAnswerRule(EProtocol eProtocol, std::vector<devsim::TypeDefRow> table)
    : m_eProtocol(eProtocol), m_Table(std::move(table)) {}

PairingCond CAnswerRule::OfDiag(const uint8_t* pPackage, size_t nSize) const {
    PairingCond cond;
    const PackageView view = ViewPackage(EProtocol::Diag, pPackage, nSize);
    // Answers tests bNull before the other fields, which stay zero here.
    if (!view.bHeader) {
        cond.bNull = true;
        return cond;
    }
    cond.dwSn = view.dwSn;
    cond.byType = static_cast<uint8_t>(view.wType);
    cond.bySubtype = view.bySubtype;
    // With sn and subtype zeroed on both sides, the plain comparison in Answers decides by type
    // alone: a request of type 255 with sn 7 and a package with sn 9 both carry 0.
    if (cond.byType >= kNoSnFirst) {
        cond.dwSn = 0;
        cond.bySubtype = 0;
    }
    return cond;
}

PairingCond CAnswerRule::OfRequest(const uint8_t* pPackage, size_t nSize) const {
    // A BM request's condition comes from its frame, which starts with a flag: never a
    // marked package's.
    return m_eProtocol == EProtocol::Diag ? OfDiag(pPackage, nSize) : PairingCond{};
}

PairingCond CAnswerRule::OfAnswer(const uint8_t* pPackage, size_t nSize) const {
    if (m_eProtocol == EProtocol::Diag)
        return OfDiag(pPackage, nSize);
    PairingCond cond;
    // OfRequest leaves bMarked false for BM, so a marked package matches no request in Answers.
    cond.bMarked = ViewPackage(EProtocol::Bm, pPackage, nSize).IsMarked();
    return cond;
}

bool CAnswerRule::Answers(const PairingCond& answer, const PairingCond& request) const {
    if (m_eProtocol == EProtocol::Bm)
        return answer.bMarked == request.bMarked;
    // The order of the tests settles their overlaps: a side without a header matches first, and a
    // type 213 package with sn 0xFFFFFFFF is still held to its sn, not its type.
    if (answer.bNull || request.bNull)
        return true;
    if (SnOnly(answer.byType) || SnOnly(request.byType))
        return answer.dwSn == request.dwSn;
    if (answer.dwSn == kAnySn || request.dwSn == kAnySn)
        return answer.byType == request.byType;
    return answer.dwSn == request.dwSn && answer.byType == request.byType;
}

bool CAnswerRule::Ends(const PairingCond& answer) const {
    if (m_eProtocol == EProtocol::Bm || answer.bNull)
        return true;
    bool bEnds = true;
    // A type may have several rows, so a wrong subtype only notes that the type is listed and the
    // search goes on. With a single row of type 20 and subtype 3, a package of subtype 1 leaves
    // the answer open.
    for (const devsim::TypeDefRow& row : m_Table) {
        if (row.byType != answer.byType)
            continue;
        if (row.bySubtype == answer.bySubtype)
            return true;
        bEnds = false;
    }
    return bEnds;
}

std::vector<devsim::TypeDefRow> LoadMultiPackageTable() {
    // The table the clients' channels read too: the one PROTOCHAN_TYPE_DEF names, if any.
    std::vector<devsim::TypeDefRow> rows;
    devsim::LoadTypeDef(DefaultTypeDefPath(), &rows);
    return rows;
}

bool COpenRequests::Exact(const PairingCond& cond) {
    return !cond.bNull && cond.dwSn != kAnySn && !SnOnly(cond.byType) && cond.byType < kNoSnFirst;
}

void COpenRequests::Open(uint64_t nKey, const PairingCond& request) {
    // A key used again drops its older request, which would otherwise stay in m_Open with no index
    // entry.
    Close(nKey);
    m_Open.push_back(Entry{nKey, request, m_nOpened++});
    // List iterators stay valid while other entries come and go, so both maps can hold them.
    const Iterator it = std::prev(m_Open.end());
    m_Index[nKey] = it;
    if (m_Rule.Protocol() == EProtocol::Diag && Exact(request))
        m_Exact.emplace(ExactKey(request), it);
    else
        ++m_nOthers;
}

bool COpenRequests::Take(const PairingCond& answer, uint64_t* pnKey, bool* pbEnd) {
    Iterator found = m_Open.end();
    // The map is enough only when both sides are exact: an open request with sn 0xFFFFFFFF could
    // be older and match by type, which takes the scan.
    if (m_nOthers == 0 && m_Rule.Protocol() == EProtocol::Diag && Exact(answer)) {
        // Only requests of this sn and type can take it: the oldest of them.
        const auto range = m_Exact.equal_range(ExactKey(answer));
        // Equal keys come in no promised order, so nOrder picks the oldest.
        for (auto it = range.first; it != range.second; ++it) {
            if (found == m_Open.end() || it->second->nOrder < found->nOrder)
                found = it->second;
        }
    } else {
        found = std::find_if(m_Open.begin(), m_Open.end(), [&](const Entry& entry) {
            return m_Rule.Answers(answer, entry.cond);
        });
    }
    if (found == m_Open.end())
        return false;
    *pnKey = found->nKey;
    *pbEnd = m_Rule.Ends(answer);
    if (*pbEnd)
        Erase(found);
    return true;
}

bool COpenRequests::Close(uint64_t nKey) {
    const auto found = m_Index.find(nKey);
    if (found == m_Index.end())
        return false;
    Erase(found->second);
    return true;
}

void COpenRequests::Erase(Iterator it) {
    // This must be the test Open made, or m_nOthers would drift and Take would choose the wrong
    // search.
    if (m_Rule.Protocol() == EProtocol::Diag && Exact(it->cond)) {
        const auto range = m_Exact.equal_range(ExactKey(it->cond));
        for (auto exact = range.first; exact != range.second; ++exact) {
            // Requests can share sn and type; the iterator tells which one is leaving.
            if (exact->second == it) {
                m_Exact.erase(exact);
                break;
            }
        }
    } else {
        --m_nOthers;
    }
    // The list entry goes last, because its key and condition are still read to clear the maps.
    m_Index.erase(it->nKey);
    m_Open.erase(it);
}

} // namespace pchan
