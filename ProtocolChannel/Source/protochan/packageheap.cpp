#include "packageheap.h"

#include <cstdlib>
#include <new>

namespace {
std::atomic<int64_t> g_nLiveRecords{0};
std::atomic<int64_t> g_nLiveBlocks{0};

// The data area starts right after the header; keep it pointer-aligned.
static_assert(sizeof(PackageBuffer) % alignof(void*) == 0);
} // namespace

PackageBuffer* AllocPackageBuffer(DWORD n) {
    auto* pPackage = static_cast<PackageBuffer*>(std::malloc(sizeof(PackageBuffer) + size_t(n)));
    if (!pPackage)
        return nullptr;
    pPackage->dwReserved = 0;
    pPackage->lRefCount = 1;
    pPackage->dwSize = n;
    pPackage->pfnRelease = ReleasePackageBuffer;
    pPackage->lpData = reinterpret_cast<BYTE*>(pPackage + 1);
    g_nLiveRecords.fetch_add(1, std::memory_order_relaxed);
    return pPackage;
}

void ReleasePackageBuffer(PackageBuffer* pPackage) {
    if (!pPackage)
        return;
    // acq_rel: the last holder must see every other holder's use of the block.
    if (std::atomic_ref<int32_t>(pPackage->lRefCount).fetch_sub(1, std::memory_order_acq_rel) ==
        1) {
        g_nLiveRecords.fetch_sub(1, std::memory_order_relaxed);
        std::free(pPackage);
    }
}

namespace pc {

void* PackageHeapAlloc(size_t cb) {
    void* p = std::malloc(cb ? cb : 1);
    if (p)
        g_nLiveBlocks.fetch_add(1, std::memory_order_relaxed);
    return p;
}
void PackageHeapFree(void* p) {
    if (!p)
        return;
    g_nLiveBlocks.fetch_sub(1, std::memory_order_relaxed);
    std::free(p);
}
int64_t LiveHeapBlocks() {
    return g_nLiveBlocks.load(std::memory_order_relaxed);
}
int64_t LivePackageBuffers() {
    return g_nLiveRecords.load(std::memory_order_relaxed);
}

} // namespace pc
