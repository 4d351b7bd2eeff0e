// SPDX-License-Identifier: Apache-2.0
// The codec benchmarks' own small runner. It needs nothing but the standard library, so the
// same programs build for Linux and, cross-built, for Windows, and their ratios are measured
// the same way on both.
//
// A suite is a list of cases, each one pass over some bytes. Every round runs each case once
// (as many passes as fill the minimum time), one case after the other, so a change of load
// on the shared machine hits all of them alike; a ratio is the median over the rounds of the
// case's speed divided by its baseline's speed in the same round.
//
// Ratios also go, one per line ("area<TAB>measure<TAB>ratio<TAB>target"), to the file named
// by PC_BENCH_RATIOS when it is set: bench/run.sh prints them as one table.
#ifndef PC_BENCH_CODEC_BENCH_UTIL_H
#define PC_BENCH_CODEC_BENCH_UTIL_H

#include "iprotocolpackage.h"
#include "platform/cpu.h"

#include <algorithm>
#include <chrono>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <functional>
#include <string>
#include <vector>

namespace pcbench {

// Keeps the compiler from dropping a value or a store that nothing reads.
template <class T> inline void KeepAlive(const T& value) {
#if defined(__GNUC__)
    asm volatile("" : : "r,m"(value) : "memory");
#else
    static volatile const void* pSink;
    pSink = &value;
#endif
}

// Feeds the stream to the codec in chunks of nChunk bytes and takes the packages in
// batches of 8 after every chunk, as the receive thread does; returns how many it took.
inline size_t DecodeStream(IProtocolPackage& codec, const uint8_t* pBytes, size_t nBytes,
                           size_t nChunk) {
    PackageBuffer* apBatch[8];
    size_t nTaken = 0;
    for (size_t i = 0; i < nBytes; i += nChunk) {
        DWORD n = codec.DecodeData(pBytes + i, DWORD(std::min(nChunk, nBytes - i)));
        while (n > 0) {
            const DWORD k = codec.GetPackages(apBatch, 8);
            if (k == 0)
                break;
            for (DWORD j = 0; j < k; ++j)
                apBatch[j]->pfnRelease(apBatch[j]);
            nTaken += k;
            n -= k;
        }
    }
    return nTaken;
}

struct Case {
    std::string name;     // "Decode/realistic"
    std::string baseline; // the case it is set against, or empty
    size_t nBytes;        // bytes one pass handles
    size_t nItems;        // packages (or requests) one pass handles, 0 where not counted
    // One pass; returns its item count, which must be nItems (a check that nothing was lost).
    std::function<size_t()> pass;
    std::vector<double> seconds; // per pass, one entry per round
};

// One figure of the closing table: a's speed over b's, or (b empty) a's items per second in
// millions. With a column, the figure is one cell of a table of the area's rows and columns
// ("area<TAB>row<TAB>column<TAB>figure<TAB>target"); bench/run.sh lays such tables out.
struct Ratio {
    std::string area;    // "diag decode"
    std::string measure; // what is set against what; with a column, the row
    std::string a, b;    // case names
    std::string target;  // ">= 0.5" or empty
    std::string column;  // empty: a line of its own
};

class CSuite {
public:
    CSuite(int argc, char** argv) {
        for (int i = 1; i < argc; ++i) {
            const std::string arg = argv[i];
            if (arg.rfind("--rounds=", 0) == 0)
                m_nRounds = std::max(1, std::atoi(arg.c_str() + 9));
            else if (arg.rfind("--min-time=", 0) == 0)
                m_dMinTime = std::atof(arg.c_str() + 11);
            else if (arg.rfind("--filter=", 0) == 0)
                m_filter = arg.substr(9);
            else if (arg == "--kernels=portable") // the codecs' kernels: at most these
                pc::sys::LimitCpuFeatures(0);
            else if (arg == "--kernels=sse2")
                pc::sys::LimitCpuFeatures(pc::sys::kCpuSse2);
            else
                std::fprintf(stderr, "ignored argument: %s\n", arg.c_str());
        }
    }

    // Whether a case of this name (or set against one of this name) is run.
    bool Wants(const std::string& name) const {
        return m_filter.empty() || name.find(m_filter) != std::string::npos;
    }

    void Add(std::string name, std::string baseline, size_t nBytes, size_t nItems,
             std::function<size_t()> pass) {
        if (!Wants(name) && !Wants(baseline))
            return;
        m_cases.push_back(
            Case{std::move(name), std::move(baseline), nBytes, nItems, std::move(pass), {}});
    }
    void AddRatio(Ratio ratio) { m_ratios.push_back(std::move(ratio)); }

    // Runs every round and prints the table; non-zero when a pass lost items.
    int Run() {
        for (Case& c : m_cases) // once untimed: page faults and caches
            if (!CheckItems(c, c.pass()))
                return 1;
        for (int r = 0; r < m_nRounds; ++r)
            for (Case& c : m_cases)
                if (!TimeRound(c))
                    return 1;
        Print();
        return 0;
    }

private:
    static bool CheckItems(const Case& c, size_t nGot) {
        if (c.nItems == 0 || nGot == c.nItems)
            return true;
        std::fprintf(stderr, "%s: %zu items instead of %zu\n", c.name.c_str(), nGot, c.nItems);
        return false;
    }

    bool TimeRound(Case& c) {
        using Clock = std::chrono::steady_clock;
        size_t nPasses = 0;
        const auto start = Clock::now();
        double dElapsed = 0;
        do {
            if (!CheckItems(c, c.pass()))
                return false;
            ++nPasses;
            dElapsed = std::chrono::duration<double>(Clock::now() - start).count();
        } while (dElapsed < m_dMinTime);
        c.seconds.push_back(dElapsed / double(nPasses));
        return true;
    }

    static double Median(std::vector<double> v) {
        if (v.empty())
            return 0;
        std::sort(v.begin(), v.end());
        const size_t n = v.size();
        return n % 2 ? v[n / 2] : (v[n / 2 - 1] + v[n / 2]) / 2;
    }

    const Case* Find(const std::string& name) const {
        for (const Case& c : m_cases)
            if (c.name == name)
                return &c;
        return nullptr;
    }

    // Median over the rounds of a's speed over b's (bytes per second each).
    static double RoundRatio(const Case& a, const Case& b) {
        std::vector<double> v;
        for (size_t r = 0; r < a.seconds.size() && r < b.seconds.size(); ++r)
            v.push_back((double(a.nBytes) / a.seconds[r]) / (double(b.nBytes) / b.seconds[r]));
        return Median(v);
    }

    void Print() const {
        std::printf("%d rounds, at least %.2f s per case and round; medians\n", m_nRounds,
                    m_dMinTime);
        std::printf("%-34s %10s %11s %10s %-22s\n", "case", "MB/s", "items/s", "ns/item",
                    "vs baseline");
        for (const Case& c : m_cases) {
            const double dSec = Median(c.seconds);
            const double dMBps = double(c.nBytes) / dSec / 1e6;
            char szItems[32] = "", szNs[32] = "", szVs[64] = "";
            if (c.nItems) {
                std::snprintf(szItems, sizeof szItems, "%.1fM", double(c.nItems) / dSec / 1e6);
                std::snprintf(szNs, sizeof szNs, "%.1f", dSec * 1e9 / double(c.nItems));
            }
            if (const Case* pBase = c.baseline.empty() ? nullptr : Find(c.baseline))
                std::snprintf(szVs, sizeof szVs, "%.3f x %s", RoundRatio(c, *pBase),
                              pBase->name.c_str());
            std::printf("%-34s %10.1f %11s %10s %-22s\n", c.name.c_str(), dMBps, szItems, szNs,
                        szVs);
        }
        const char* pszFile = std::getenv("PC_BENCH_RATIOS");
        FILE* pOut = pszFile && *pszFile ? std::fopen(pszFile, "a") : nullptr;
        for (const Ratio& r : m_ratios) {
            const Case* pA = Find(r.a);
            const Case* pB = r.b.empty() ? nullptr : Find(r.b);
            if (!pA || (!pB && !r.b.empty()) || !pOut)
                continue;
            const double dFigure =
                pB ? RoundRatio(*pA, *pB) : double(pA->nItems) / Median(pA->seconds) / 1e6;
            if (r.column.empty())
                std::fprintf(pOut, "%s\t%s\t%.3f\t%s\n", r.area.c_str(), r.measure.c_str(), dFigure,
                             r.target.c_str());
            else
                std::fprintf(pOut, "%s\t%s\t%s\t%.3f\t%s\n", r.area.c_str(), r.measure.c_str(),
                             r.column.c_str(), dFigure, r.target.c_str());
        }
        if (pOut)
            std::fclose(pOut);
    }

    int m_nRounds = 9;
    double m_dMinTime = 0.1;
    std::string m_filter;
    std::vector<Case> m_cases;
    std::vector<Ratio> m_ratios;
};

} // namespace pcbench

#endif // PC_BENCH_CODEC_BENCH_UTIL_H
