// SPDX-License-Identifier: Apache-2.0
#include "typedef.h"

#include <algorithm>
#include <cctype>
#include <filesystem>
#include <fstream>

namespace devsim {

namespace {

bool IsBlank(char ch) {
    return ch == ' ' || ch == '\t' || ch == '\r' || ch == '\v' || ch == '\f';
}

void SkipBlanks(const std::string& text, size_t* pPos, size_t nEnd) {
    while (*pPos < nEnd && IsBlank(text[*pPos]))
        ++*pPos;
}

bool TakeLiteral(const std::string& text, size_t* pPos, size_t nEnd, const char* lpszLiteral) {
    SkipBlanks(text, pPos, nEnd);
    size_t i = *pPos;
    for (; *lpszLiteral != '\0'; ++lpszLiteral, ++i) {
        if (i >= nEnd || text[i] != *lpszLiteral)
            return false;
    }
    *pPos = i;
    return true;
}

// A byte in decimal digits: 0 to 255, nothing else.
bool TakeByte(const std::string& text, size_t* pPos, size_t nEnd, uint8_t* pbyValue) {
    SkipBlanks(text, pPos, nEnd);
    size_t i = *pPos;
    unsigned nValue = 0;
    while (i < nEnd && std::isdigit(static_cast<unsigned char>(text[i]))) {
        nValue = nValue * 10 + static_cast<unsigned>(text[i] - '0');
        if (nValue > 255)
            return false;
        ++i;
    }
    if (i == *pPos)
        return false;
    *pbyValue = static_cast<uint8_t>(nValue);
    *pPos = i;
    return true;
}

// The entries of the line [nPos, nEnd); false when any part of it does not read.
bool ReadLine(const std::string& text, size_t nPos, size_t nEnd, std::vector<TypeDefRow>* pRows) {
    for (;;) {
        SkipBlanks(text, &nPos, nEnd);
        if (nPos == nEnd)
            return true;
        TypeDefRow row{};
        if (!TakeLiteral(text, &nPos, nEnd, "type") || !TakeLiteral(text, &nPos, nEnd, "=") ||
            !TakeByte(text, &nPos, nEnd, &row.byType) || !TakeLiteral(text, &nPos, nEnd, ",") ||
            !TakeLiteral(text, &nPos, nEnd, "subtype") || !TakeLiteral(text, &nPos, nEnd, "=") ||
            !TakeByte(text, &nPos, nEnd, &row.bySubtype))
            return false;
        pRows->push_back(row);
    }
}

} // namespace

std::vector<TypeDefRow> ParseTypeDef(const std::string& text, std::vector<TypeDefLine>* pBad) {
    // Two header lines, each read in pieces of at most 254 characters, as the channel's
    // reader does: a longer header line counts as two.
    size_t nPos = 0;
    unsigned nLine = 0;
    for (int i = 0; i < 2 && nPos < text.size(); ++i) {
        const size_t nStop = std::min(text.size(), nPos + 254);
        while (nPos < nStop && text[nPos] != '\n')
            ++nPos;
        if (nPos < text.size() && text[nPos] == '\n') {
            ++nPos;
            ++nLine;
        }
    }
    std::vector<TypeDefRow> rows;
    while (nPos < text.size()) {
        size_t nEnd = text.find('\n', nPos);
        if (nEnd == std::string::npos)
            nEnd = text.size();
        ++nLine;
        std::vector<TypeDefRow> line;
        if (ReadLine(text, nPos, nEnd, &line)) {
            for (const TypeDefRow& row : line) {
                if (rows.size() < kMaxTypeDefRows)
                    rows.push_back(row);
            }
        } else if (pBad) {
            // Skipped whole, as the channel skips it.
            std::string shown = text.substr(nPos, nEnd - nPos);
            if (!shown.empty() && shown.back() == '\r')
                shown.pop_back();
            pBad->push_back({nLine, shown});
        }
        nPos = nEnd + 1;
    }
    return rows;
}

bool LoadTypeDef(const std::string& path, std::vector<TypeDefRow>* pRows, std::string* pWhy,
                 std::vector<TypeDefLine>* pBad) {
    pRows->clear();
    std::string why;
    std::error_code ec;
    // A device or a pipe would be read for ever, or block.
    if (!std::filesystem::is_regular_file(path, ec)) {
        why = std::filesystem::exists(path, ec) ? "not a regular file" : "no such file";
    } else {
        std::ifstream in(path, std::ios::binary);
        std::string text(kMaxTypeDefBytes + 1, '\0');
        in.read(text.data(), static_cast<std::streamsize>(text.size()));
        text.resize(in ? text.size() : static_cast<size_t>(in.gcount()));
        if (!in && !in.eof())
            why = "cannot be read";
        else if (text.size() > kMaxTypeDefBytes)
            why = "larger than " + std::to_string(kMaxTypeDefBytes / 1024) + " KiB";
        else
            *pRows = ParseTypeDef(text, pBad);
    }
    if (pWhy)
        *pWhy = why;
    return why.empty();
}

} // namespace devsim
