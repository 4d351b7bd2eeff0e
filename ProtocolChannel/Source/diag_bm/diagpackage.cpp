// SPDX-License-Identifier: Apache-2.0
// CDiagPackage: the object, its queue, its properties, Reset and GetPackages.
#include "diagpackage.h"

#include "protochan/packageheap.h"

#include <cstring>
#include <new>

// ---- CPackageQueue ----

CPackageQueue::~CPackageQueue() {
    if (m_ppSlots != m_apInline)
        delete[] m_ppSlots;
}

bool CPackageQueue::Grow() {
    if (m_dwCapacity > 0x40000000u)
        return false;
    const DWORD dwNewCapacity = m_dwCapacity * 2;
    auto* ppNew = new (std::nothrow) PackageBuffer*[dwNewCapacity];
    if (!ppNew)
        return false;
    for (DWORD i = 0; i < m_dwCount; ++i)
        ppNew[i] = m_ppSlots[(m_dwHead + i) & (m_dwCapacity - 1)];
    if (m_ppSlots != m_apInline)
        delete[] m_ppSlots;
    m_ppSlots = ppNew;
    m_dwCapacity = dwNewCapacity;
    m_dwHead = 0;
    return true;
}

DWORD CPackageQueue::PopInto(PackageBuffer** ppOut, DWORD dwMax) {
    const DWORD n = dwMax < m_dwCount ? dwMax : m_dwCount;
    // The oldest n, in at most two runs of the ring.
    const DWORD nFirst = n < m_dwCapacity - m_dwHead ? n : m_dwCapacity - m_dwHead;
    std::memcpy(ppOut, m_ppSlots + m_dwHead, nFirst * sizeof *ppOut);
    std::memcpy(ppOut + nFirst, m_ppSlots, (n - nFirst) * sizeof *ppOut);
    m_dwHead = (m_dwHead + n) & (m_dwCapacity - 1);
    m_dwCount -= n;
    return n;
}

// ---- CDiagPackage ----

CDiagPackage::CDiagPackage()
    : CDiagPackage(FrameLayout{DWORD(pc::codec::kDiagHeaderSize),
                               DWORD(pc::codec::kDiagLengthOffset), 0, true}) {}

CDiagPackage::CDiagPackage(const FrameLayout& layout)
    : m_pbyFrame(m_abyFrame), m_pbyFrameEnd(m_abyFrame + kFrameBufferSize - 1),
      m_pFrameRecord(nullptr), m_dwPosition(0), m_dwState(kStateHunt), m_pCurPackage(nullptr),
      m_byHighEndian(ENDIAN_LITTLE), m_byLowEndian(ENDIAN_BIG), m_dwSequence(0), m_Status{0, 0, 0},
      m_dwPackageMode(0), m_dwSequenceLimit(0xFFFFFFFFu),
      m_dwMinFrameLength(layout.dwMinFrameLength), m_dwLengthOffset(layout.dwLengthOffset),
      m_dwLengthUncounted(layout.dwLengthUncounted), m_bDiagCheck(layout.bDiagCheck),
      m_bSwitchPending(false), m_bRawMode(false), m_bRawModeRequested(false) {}

CDiagPackage::~CDiagPackage() {
    const DecodeLock lock(m_csDecode);
    ReleaseQueued();
    ForgetFrame();
}

void* CDiagPackage::DeletingDtor(unsigned int nFlags) {
    if (nFlags & 1)
        delete this;
    else
        this->~CDiagPackage();
    return this;
}

void CDiagPackage::ReleaseQueued() {
    while (PackageBuffer* pPackage = m_PackageQueue.Pop())
        pc::ReleasePackage(pPackage);
    // A half-received unframed package belongs to nobody else either.
    pc::ReleasePackage(m_pCurPackage);
    m_pCurPackage = nullptr;
}

bool CDiagPackage::QueueCopy(const BYTE* pBytes, size_t n) {
    PackageBuffer* pPackage = m_Stash.Take(DWORD(n));
    if (!pPackage)
        return false; // out of memory: the package is lost, nothing half-made is kept
    if (n)
        std::memcpy(pPackage->lpData, pBytes, n);
    if (!m_PackageQueue.Push(pPackage)) {
        pc::ReleasePackage(pPackage);
        return false;
    }
    return true;
}

void CDiagPackage::QueueRaw(const BYTE* pBytes, size_t n) {
    // An empty raw package would carry nothing and still look like an answer downstream.
    if (n == 0)
        return;
    CountFrame();
    if (QueueCopy(pBytes, n))
        CountPackage();
}

void CDiagPackage::Reset() {
    pc::sys::LastErrorScope error;
    {
        const DecodeLock lock(m_csDecode);
        ResetDecoderLocked();
    }
    ResetRawMode();
}

void CDiagPackage::ResetDecoderLocked() {
    ReleaseQueued();
    ForgetFrame();
    m_Stash.GiveBack();
    m_dwPosition = 0;
    m_dwState = kStateHunt;
    m_Status = PackageStatus{0, 0, 0};
}

void CDiagPackage::ResetRawMode() {
    m_bSwitchPending = false;
    m_bRawMode = false;
    m_bRawModeRequested = false;
}

DWORD CDiagPackage::GetPackages(PackageBuffer** ppPackages, int32_t nCapacity) {
    pc::sys::LastErrorScope error;
    if (!ppPackages || nCapacity <= 0) {
        error.Fail(pc::sys::ErrorKind::Invalid);
        return 0;
    }
    const DecodeLock lock(m_csDecode);
    // The codec's references go to the caller.
    return m_PackageQueue.PopInto(ppPackages, DWORD(nCapacity));
}

void CDiagPackage::FreeBuffer(BYTE* pBuffer) {
    pc::sys::LastErrorScope error;
    pc::PackageHeapFree(pBuffer);
}

CDecodeCount* CDiagPackage::TotalOf(DWORD dwPropId) {
    switch (dwPropId) {
    case PROP_DECODE_FRAMES:
        return &m_Totals.frames;
    case PROP_DECODE_PACKAGES:
        return &m_Totals.packages;
    case PROP_DECODE_BAD_LENGTH:
        return &m_Totals.badLength;
    case PROP_DECODE_BAD_CHECK:
        return &m_Totals.badCheck;
    case PROP_DECODE_OVERLONG:
        return &m_Totals.overlong;
    default:
        return nullptr;
    }
}

bool CDiagPackage::GetProperty(DWORD, DWORD dwPropId, DWORD* pValue) {
    pc::sys::LastErrorScope error;
    if (!pValue) {
        error.Fail(pc::sys::ErrorKind::Invalid);
        return false;
    }
    if (const CDecodeCount* pCount = TotalOf(dwPropId)) {
        *pValue = pCount->Get();
        return true;
    }
    switch (dwPropId) {
    case PROP_ENDIAN:
        *pValue = DWORD(m_byHighEndian.load()) * 256 + m_byLowEndian.load();
        return true;
    case PROP_PACKAGE_STATUS: {
        const DecodeLock lock(m_csDecode);
        *pValue = DWORD(m_Status.byFrameCount) | DWORD(m_Status.byGoodCount) << 8 |
                  DWORD(m_Status.wErrorFlags) << 16;
        return true;
    }
    case PROP_DIAG_FRAME_MODE:
        *pValue = m_dwPackageMode;
        return true;
    default:
        error.Fail(pc::sys::ErrorKind::Invalid);
        return false;
    }
}

bool CDiagPackage::SetProperty(DWORD, DWORD dwPropId, DWORD dwValue) {
    pc::sys::LastErrorScope error;
    if (CDecodeCount* pCount = TotalOf(dwPropId)) {
        if (dwValue != 0) {
            error.Fail(pc::sys::ErrorKind::Invalid); // a count is only ever set back to 0
            return false;
        }
        const DecodeLock lock(m_csDecode); // the decoder adds without a read-modify-write
        pCount->Clear();
        return true;
    }
    switch (dwPropId) {
    case PROP_ENDIAN:
        m_byLowEndian = BYTE(dwValue);
        m_byHighEndian = BYTE(dwValue >> 8);
        return true;
    case PROP_DIAG_FRAME_MODE:
        if (dwValue != m_dwPackageMode.load()) {
            {
                // One step for a decoder on another thread: a position of one mode's walk
                // taken by the other's would write past the buffer.
                const DecodeLock lock(m_csDecode);
                m_dwPackageMode = dwValue;
                ResetDecoderLocked();
            }
            ResetRawMode();
        }
        return true;
    case PROP_SEQUENCE_LIMIT:
        m_dwSequenceLimit.store(dwValue, std::memory_order_relaxed);
        return true;
    default:
        error.Fail(pc::sys::ErrorKind::Invalid);
        return false;
    }
}
