// SPDX-License-Identifier: Apache-2.0
// Which optional instruction sets the processor offers, for the codecs' kernels that pick
// one at run time.
#ifndef PC_PLATFORM_CPU_H
#define PC_PLATFORM_CPU_H

#include <atomic>
#include <cstdint>

namespace pc::sys {

enum CpuFeature : uint32_t {
    kCpuSse2 = 1u << 0,   // x86: 16-byte vectors (every x86-64 processor)
    kCpuAvx2 = 1u << 1,   // x86: AVX2 (with POPCNT and BMI1), and the system saves its state
    kCpuPclmul = 1u << 2, // x86: carry-less multiplication, with SSE4.1
};

namespace detail {
// What CpuFeatures returns. Read on every kernel call, so a plain load; 0 (the portable
// kernels) until the processor has been asked, which happens before main.
extern std::atomic<uint32_t> g_dwCpuFeatures;
} // namespace detail

// The features the kernels may use: those the processor offers, less any a test took away.
inline uint32_t CpuFeatures() {
    return detail::g_dwCpuFeatures.load(std::memory_order_relaxed);
}
inline bool CpuHas(uint32_t dwFeatures) {
    return (CpuFeatures() & dwFeatures) == dwFeatures;
}
// The features the processor offers.
uint32_t CpuFeaturesDetected();

// Test aid: the kernels use at most the features in dwMask from now on (all of them again
// with ~0u), so that each path can be run on a processor that would pick another. Not for
// use while another thread decodes.
void LimitCpuFeatures(uint32_t dwMask);

} // namespace pc::sys

#endif // PC_PLATFORM_CPU_H
