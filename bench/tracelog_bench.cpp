// SPDX-License-Identifier: Apache-2.0
// Cost of the trace log: one level-3 line (wide format, as the channels write it), a
// 256-byte dump (header and 16 lines), and a line the level filter rejects, against the
// floor of one write(2)-backed file write of a line of the same length.
//
// The files go to a fresh directory under the system's temporary directory and are
// removed afterwards; no size limit, so no roll is measured.
#include "platform/file.h"
#include "protochan/tracelog.h"

#include <benchmark/benchmark.h>

#include <filesystem>
#include <random>
#include <string>

namespace {

namespace fs = std::filesystem;

// A directory of its own for one benchmark, removed at the end.
class BenchDir {
public:
    BenchDir() {
        std::random_device rd;
        m_path = fs::temp_directory_path() / ("pcbench_" + std::to_string(rd()));
        fs::create_directories(m_path);
    }
    ~BenchDir() {
        std::error_code ec;
        fs::remove_all(m_path, ec);
    }
    std::wstring WPath() const { return m_path.wstring(); }
    fs::path Path() const { return m_path; }

private:
    fs::path m_path;
};

void OpenLog(CTraceLog& log, const BenchDir& dir, DWORD dwLevel) {
    const std::wstring strDir = dir.WPath();
    log.SetOption(LOG_OPTION_DIRECTORY, 3, reinterpret_cast<uintptr_t>(strDir.c_str()));
    log.Open(L"bench", LOG_TYPE_TEXT, dwLevel, 0);
}

void BM_Level3Line(benchmark::State& state) {
    BenchDir dir;
    CTraceLog log;
    OpenLog(log, dir, LOG_LEVEL_INFO);
    int n = 0;
    for (auto _ : state)
        benchmark::DoNotOptimize(
            log.LogFormatW(LOG_LEVEL_INFO, L"Write %d bytes,cond id %d", 42, ++n));
    log.Close();
}
BENCHMARK(BM_Level3Line);

void BM_Level3LineNarrow(benchmark::State& state) {
    BenchDir dir;
    CTraceLog log;
    OpenLog(log, dir, LOG_LEVEL_INFO);
    for (auto _ : state)
        benchmark::DoNotOptimize(log.LogString(LOG_LEVEL_INFO, "Enter RecvThread"));
    log.Close();
}
BENCHMARK(BM_Level3LineNarrow);

void BM_Dump256(benchmark::State& state) {
    BenchDir dir;
    CTraceLog log;
    OpenLog(log, dir, LOG_LEVEL_FUNCTION);
    BYTE data[256];
    std::mt19937 rng(1);
    for (BYTE& b : data)
        b = static_cast<BYTE>(rng());
    for (auto _ : state)
        benchmark::DoNotOptimize(log.LogData(LOG_LEVEL_DATA, data, sizeof(data), 1, nullptr));
    state.SetBytesProcessed(static_cast<int64_t>(state.iterations()) * 256);
    log.Close();
}
BENCHMARK(BM_Dump256);

void BM_RejectedLine(benchmark::State& state) {
    BenchDir dir;
    CTraceLog log;
    OpenLog(log, dir, LOG_LEVEL_INFO);
    int n = 0;
    for (auto _ : state)
        benchmark::DoNotOptimize(log.LogFormatW(LOG_LEVEL_FUNCTION, L"Rejected %d", ++n));
    log.Close();
}
BENCHMARK(BM_RejectedLine);

// The floor: one file write of a line as long as BM_Level3Line's (about 60 bytes).
void BM_RawFileWrite(benchmark::State& state) {
    BenchDir dir;
    const std::wstring strPath = (dir.Path() / "raw.log").wstring();
    const pc::sys::FileHandle hFile = pc::sys::FileOpenForAppend(strPath.c_str());
    const std::string strLine = "[2024-05-06 07:08:09:010] Write 42 bytes,cond id 123456\r\n";
    for (auto _ : state)
        benchmark::DoNotOptimize(pc::sys::FileWrite(
            hFile, strLine.data(), static_cast<uint32_t>(strLine.size()), nullptr));
}
BENCHMARK(BM_RawFileWrite);

} // namespace

BENCHMARK_MAIN();
