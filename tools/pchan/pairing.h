// SPDX-License-Identifier: Apache-2.0
// Which request a package answers, decided as the library's Diag and BM channels decide
// it, for pchan's parts that write requests without a condition and see every package in
// the order it came: the proxy, and the replay of a capture.
//
// Diag: a package answers a request of the same sn and type; a package or request of a
// type 211 to 216 is paired by sn alone; an sn 0xFFFFFFFF on either side pairs by type
// alone; types 254 and 255 keep no sn, so any package of such a type answers any request
// of it. A type of the multi-package table ends its answer only with the subtype the table
// names for it; every other type with its first package. BM: every package that is not a
// marked one (type 0x00FF) answers the oldest request, and ends its answer.
// Packages and requests are decoded ones, their headers little-endian (pchan's order).
#ifndef PCHAN_PAIRING_H
#define PCHAN_PAIRING_H

#include "package.h"

#include "typedef.h" // devsim's reading of type_def.def

#include <cstdint>
#include <list>
#include <unordered_map>
#include <vector>

namespace pchan {

// What pairing reads of a request or a package.
struct PairingCond {
    bool bNull = false; // too short for a header: pairs with anything
    uint32_t dwSn = 0;
    uint8_t byType = 0;
    uint8_t bySubtype = 0;
    bool bMarked = false; // BM
};

class CAnswerRule {
public:
    CAnswerRule(EProtocol eProtocol, std::vector<devsim::TypeDefRow> table);

    PairingCond OfRequest(const uint8_t* pPackage, size_t nSize) const;
    PairingCond OfAnswer(const uint8_t* pPackage, size_t nSize) const;
    bool Answers(const PairingCond& answer, const PairingCond& request) const;
    // The answer is complete with this package.
    bool Ends(const PairingCond& answer) const;
    EProtocol Protocol() const { return m_eProtocol; }

private:
    PairingCond OfDiag(const uint8_t* pPackage, size_t nSize) const;

    EProtocol m_eProtocol;
    std::vector<devsim::TypeDefRow> m_Table;
};

// The multi-package table the library's Diag channel reads for this program: type_def.def
// in the folder of the executable.
std::vector<devsim::TypeDefRow> LoadMultiPackageTable();

// Requests waiting for their answers, oldest first, each under a key of the caller's.
class COpenRequests {
public:
    explicit COpenRequests(const CAnswerRule& rule) : m_Rule(rule) {}

    void Open(uint64_t nKey, const PairingCond& request);
    // The oldest open request the package answers: its key, and whether the answer ends
    // with this package (the request is then closed). False when it answers none.
    bool Take(const PairingCond& answer, uint64_t* pnKey, bool* pbEnd);
    bool Close(uint64_t nKey);
    bool IsOpen(uint64_t nKey) const { return m_Index.count(nKey) != 0; }
    size_t Size() const { return m_Open.size(); }

private:
    struct Entry {
        uint64_t nKey;
        PairingCond cond;
        uint64_t nOrder; // when it was opened
    };
    using Iterator = std::list<Entry>::iterator;
    // Requests that only a package of their own sn and type answers, found by that pair;
    // while there is no other kind of request open, such a package needs no search.
    static bool Exact(const PairingCond& cond);
    static uint64_t ExactKey(const PairingCond& cond) {
        return uint64_t(cond.dwSn) << 8 | cond.byType;
    }
    void Erase(Iterator it);

    const CAnswerRule& m_Rule;
    std::list<Entry> m_Open;
    std::unordered_map<uint64_t, Iterator> m_Index;
    std::unordered_multimap<uint64_t, Iterator> m_Exact;
    size_t m_nOthers = 0; // open requests that are not exact ones
    uint64_t m_nOpened = 0;
};

} // namespace pchan

#endif // PCHAN_PAIRING_H
