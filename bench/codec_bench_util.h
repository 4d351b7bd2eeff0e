// Shared by the codec benchmarks: a console reporter that, after the table, prints each
// benchmark's throughput (the median, when repeated) as a ratio to the memcpy benchmark of
// the same bytes.
//
// Naming: a baseline is "Memcpy/<stream>", the measured ones "<Anything>/<stream>"; every
// benchmark whose name ends in "/<stream>" is set against that stream's memcpy.
#ifndef PC_BENCH_CODEC_BENCH_UTIL_H
#define PC_BENCH_CODEC_BENCH_UTIL_H

#include "iprotocolpackage.h"

#include <benchmark/benchmark.h>

#include <algorithm>
#include <cstdint>

#include <cstdio>
#include <map>
#include <string>
#include <vector>

namespace pcbench {

// Feeds the stream to the codec in chunks of nChunk bytes and takes the packages in
// batches of 8 after every chunk, as the receive thread does; returns how many it took.
inline size_t DecodeStream(IProtocolPackage& codec, const std::vector<uint8_t>& bytes,
                           size_t nChunk) {
    PackageBuffer* apBatch[8];
    size_t nTaken = 0;
    for (size_t i = 0; i < bytes.size(); i += nChunk) {
        DWORD n = codec.DecodeData(bytes.data() + i, DWORD(std::min(nChunk, bytes.size() - i)));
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

class CRatioReporter : public benchmark::ConsoleReporter {
public:
    void ReportRuns(const std::vector<Run>& runs) override {
        ConsoleReporter::ReportRuns(runs);
        for (const Run& run : runs) {
            if (run.error_occurred)
                continue;
            // With repetitions, the medians stand for the runs.
            const bool bMedian =
                run.run_type == Run::RT_Aggregate && run.aggregate_name == "median";
            if (run.run_type != Run::RT_Iteration && !bMedian)
                continue;
            if (run.run_type == Run::RT_Iteration && run.repetitions > 1)
                continue;
            const auto it = run.counters.find("bytes_per_second");
            if (it == run.counters.end())
                continue;
            const auto items = run.counters.find("items_per_second");
            m_results.push_back({run.run_name.function_name, double(it->second),
                                 items == run.counters.end() ? 0.0 : double(items->second)});
        }
    }

    void Finalize() override {
        ConsoleReporter::Finalize();
        std::map<std::string, double> baselines;
        for (const auto& r : m_results)
            if (r.name.rfind("Memcpy/", 0) == 0)
                baselines[Stream(r.name)] = r.dBytesPerSecond;
        std::printf("\n%-32s %12s %10s %14s\n", "benchmark", "MB/s", "vs memcpy", "items/s");
        for (const auto& r : m_results) {
            const auto it = baselines.find(Stream(r.name));
            const double dRatio = it == baselines.end() ? 0 : r.dBytesPerSecond / it->second;
            std::printf("%-32s %12.1f %10.3f %14.0f\n", r.name.c_str(), r.dBytesPerSecond / 1e6,
                        dRatio, r.dItemsPerSecond);
        }
    }

private:
    // "Decode/realistic" -> "realistic"
    static std::string Stream(const std::string& name) {
        const size_t nFirst = name.find('/');
        if (nFirst == std::string::npos)
            return name;
        const size_t nSecond = name.find('/', nFirst + 1);
        return name.substr(nFirst + 1,
                           nSecond == std::string::npos ? std::string::npos : nSecond - nFirst - 1);
    }

    struct Result {
        std::string name;
        double dBytesPerSecond;
        double dItemsPerSecond; // packages or requests, 0 where not counted
    };
    std::vector<Result> m_results;
};

inline int RunWithRatios(int argc, char** argv) {
    benchmark::Initialize(&argc, argv);
    if (benchmark::ReportUnrecognizedArguments(argc, argv))
        return 1;
    CRatioReporter reporter;
    benchmark::RunSpecifiedBenchmarks(&reporter);
    benchmark::Shutdown();
    return 0;
}

} // namespace pcbench

#endif // PC_BENCH_CODEC_BENCH_UTIL_H
