// SPDX-License-Identifier: Apache-2.0
// The guard page on Windows: two committed pages, the second one PAGE_NOACCESS.
#include "guardpage.h"

#include "platform/win32_support.h"

namespace pctest {

CGuardPage::CGuardPage() {
    SYSTEM_INFO info;
    GetSystemInfo(&info);
    m_cbPage = info.dwPageSize;
    void* p = VirtualAlloc(nullptr, 2 * m_cbPage, MEM_RESERVE | MEM_COMMIT, PAGE_READWRITE);
    if (!p)
        return;
    m_pBase = static_cast<unsigned char*>(p);
    DWORD dwOld = 0;
    if (!VirtualProtect(m_pBase + m_cbPage, m_cbPage, PAGE_NOACCESS, &dwOld)) {
        VirtualFree(m_pBase, 0, MEM_RELEASE);
        m_pBase = nullptr;
    }
}

CGuardPage::~CGuardPage() {
    if (m_pBase)
        VirtualFree(m_pBase, 0, MEM_RELEASE);
}

} // namespace pctest
