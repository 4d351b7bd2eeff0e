// SPDX-License-Identifier: Apache-2.0
// The processor's optional instruction sets, read once with CPUID (x86), and the tests' limit.
#include "cpu.h"

#include <atomic>

#if defined(__x86_64__) || defined(__i386__)
#include <cpuid.h>
#define PC_CPU_X86 1
#endif

namespace pc::sys {

namespace {

#if defined(PC_CPU_X86)
// AVX state must be enabled by the system (XCR0 bits 1 and 2), not only offered.
bool SystemSavesAvxState() {
    uint32_t dwEax, dwEdx;
    __asm__("xgetbv" : "=a"(dwEax), "=d"(dwEdx) : "c"(0));
    return (dwEax & 6u) == 6u;
}

uint32_t Detect() {
    unsigned a, b, c, d;
    uint32_t dwFeatures = 0;
    if (!__get_cpuid(1, &a, &b, &c, &d))
        return 0;
    if (d & bit_SSE2)
        dwFeatures |= kCpuSse2;
    const bool bOsxsave = (c & bit_OSXSAVE) != 0;
    if ((c & bit_PCLMUL) && (c & bit_SSE4_1))
        dwFeatures |= kCpuPclmul;
    // The AVX2 kernels count and find bits with POPCNT and TZCNT too (every AVX2 processor
    // has both).
    const bool bAvx = bOsxsave && (c & bit_AVX) && (c & bit_POPCNT) && SystemSavesAvxState();
    if (bAvx && __get_cpuid_count(7, 0, &a, &b, &c, &d) && (b & bit_AVX2) && (b & bit_BMI))
        dwFeatures |= kCpuAvx2;
    return dwFeatures;
}
#else
uint32_t Detect() {
    return 0;
}
#endif

} // namespace

namespace detail {
std::atomic<uint32_t> g_dwCpuFeatures{CpuFeaturesDetected()};
} // namespace detail

uint32_t CpuFeaturesDetected() {
    static const uint32_t s_dwDetected = Detect();
    return s_dwDetected;
}

void LimitCpuFeatures(uint32_t dwMask) {
    detail::g_dwCpuFeatures.store(CpuFeaturesDetected() & dwMask, std::memory_order_relaxed);
}

} // namespace pc::sys
