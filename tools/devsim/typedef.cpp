#include "typedef.h"

#include <cctype>
#include <filesystem>
#include <fstream>

namespace devsim {

namespace {

// A decimal number with an optional sign, as a scanf "%d" reads it.
bool ReadNumber(const std::string& text, size_t* pPos, long long* pnValue) {
    size_t i = *pPos;
    bool bNegative = false;
    if (i < text.size() && (text[i] == '+' || text[i] == '-'))
        bNegative = text[i++] == '-';
    const size_t nDigits = i;
    long long nValue = 0;
    while (i < text.size() && std::isdigit(static_cast<unsigned char>(text[i]))) {
        if (nValue < (1LL << 40))
            nValue = nValue * 10 + (text[i] - '0');
        ++i;
    }
    if (i == nDigits)
        return false;
    *pnValue = bNegative ? -nValue : nValue;
    *pPos = i;
    return true;
}

bool ReadLiteral(const std::string& text, size_t* pPos, const char* lpszLiteral) {
    size_t i = *pPos;
    for (; *lpszLiteral != '\0'; ++lpszLiteral, ++i) {
        if (i >= text.size() || text[i] != *lpszLiteral)
            return false;
    }
    *pPos = i;
    return true;
}

} // namespace

std::vector<TypeDefRow> ParseTypeDef(const std::string& text) {
    size_t nPos = 0;
    for (int nLine = 0; nLine < 2 && nPos < text.size(); ++nLine) {
        size_t nEnd = text.find('\n', nPos);
        nPos = nEnd == std::string::npos ? text.size() : nEnd + 1;
    }
    std::vector<TypeDefRow> rows;
    while (rows.size() < kMaxTypeDefRows) {
        while (nPos < text.size() && std::isspace(static_cast<unsigned char>(text[nPos])))
            ++nPos;
        long long nType = 0, nSubtype = 0;
        if (!ReadLiteral(text, &nPos, "type=") || !ReadNumber(text, &nPos, &nType) ||
            !ReadLiteral(text, &nPos, ",subtype=") || !ReadNumber(text, &nPos, &nSubtype))
            break;
        rows.push_back({static_cast<uint8_t>(nType & 0xFF), static_cast<uint8_t>(nSubtype & 0xFF)});
    }
    return rows;
}

bool LoadTypeDef(const std::string& path, std::vector<TypeDefRow>* pRows, std::string* pWhy) {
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
            *pRows = ParseTypeDef(text);
    }
    if (pWhy)
        *pWhy = why;
    return why.empty();
}

} // namespace devsim
