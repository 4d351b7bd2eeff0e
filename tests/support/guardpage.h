// SPDX-License-Identifier: Apache-2.0
// Memory that ends where a page the process may not touch begins: a record placed at its
// end shows a read past the record as a crash, not as stray bytes.
#ifndef PC_TESTS_GUARDPAGE_H
#define PC_TESTS_GUARDPAGE_H

#include <cstddef>

namespace pctest {

class CGuardPage {
public:
    CGuardPage();
    ~CGuardPage();
    CGuardPage(const CGuardPage&) = delete;
    CGuardPage& operator=(const CGuardPage&) = delete;

    // False when the system would not give the pages.
    bool Valid() const { return m_pBase != nullptr; }
    // The last cb bytes before the guard (at most a page).
    void* End(size_t cb) const { return m_pBase + m_cbPage - cb; }
    // Copies a record to the end of the readable page and returns the copy.
    template <class T> T* Place(const T& record, size_t cb = sizeof(T)) const {
        unsigned char* p = static_cast<unsigned char*>(End(cb));
        const unsigned char* q = reinterpret_cast<const unsigned char*>(&record);
        for (size_t i = 0; i < cb; ++i)
            p[i] = q[i];
        return reinterpret_cast<T*>(p);
    }

private:
    unsigned char* m_pBase = nullptr;
    size_t m_cbPage = 0;
};

} // namespace pctest

#endif // PC_TESTS_GUARDPAGE_H
