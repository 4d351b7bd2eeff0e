// SPDX-License-Identifier: Apache-2.0
// The parts of the file service that are the same on every platform.
#include "file.h"

#include <algorithm>
#include <new>

namespace pc::sys {

namespace {

ReadFileResult ReadAll(ReadChunk pfnRead, void* pContext, size_t cbSize, size_t cbMax,
                       std::string* pContent) {
    // Room for one byte more than expected tells whether the file grew.
    std::string content(cbSize + 1, '\0');
    size_t cbRead = 0;
    for (;;) {
        if (cbRead == content.size()) {
            if (cbRead > cbMax)
                return ReadFileResult::TooLarge;
            content.resize(std::min(cbMax + 1, content.size() * 2));
        }
        const ptrdiff_t n = pfnRead(pContext, content.data() + cbRead, content.size() - cbRead);
        if (n < 0)
            return ReadFileResult::Failed;
        if (n == 0)
            break;
        cbRead += static_cast<size_t>(n);
    }
    if (cbRead > cbMax)
        return ReadFileResult::TooLarge;
    content.resize(cbRead);
    *pContent = std::move(content);
    return ReadFileResult::Read;
}

} // namespace

ReadFileResult ReadAllBounded(ReadChunk pfnRead, void* pContext, size_t cbSize, size_t cbMax,
                              std::string* pContent) {
    pContent->clear();
    if (cbSize > cbMax)
        return ReadFileResult::TooLarge;
    try {
        return ReadAll(pfnRead, pContext, cbSize, cbMax, pContent);
    } catch (const std::bad_alloc&) {
        return ReadFileResult::Failed;
    }
}

} // namespace pc::sys
