// SPDX-License-Identifier: Apache-2.0
// The guard page on POSIX: two mapped pages, the second one PROT_NONE.
#include "guardpage.h"

#include <sys/mman.h>
#include <unistd.h>

namespace pctest {

CGuardPage::CGuardPage() : m_cbPage(static_cast<size_t>(sysconf(_SC_PAGESIZE))) {
    void* p =
        mmap(nullptr, 2 * m_cbPage, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
    if (p == MAP_FAILED)
        return;
    m_pBase = static_cast<unsigned char*>(p);
    if (mprotect(m_pBase + m_cbPage, m_cbPage, PROT_NONE) != 0) {
        munmap(m_pBase, 2 * m_cbPage);
        m_pBase = nullptr;
    }
}

CGuardPage::~CGuardPage() {
    if (m_pBase)
        munmap(m_pBase, 2 * m_cbPage);
}

} // namespace pctest
