// SPDX-License-Identifier: Apache-2.0
// The table of Diag types whose answers span several packages, in the form of
// "type_def.def" as the channel reads it: two header lines, then lines of entries
// "type=<t>,subtype=<s>" (0 to 255 each, blank space between the parts allowed, several to
// a line), at most 20 in all; a line that does not read is skipped whole. Each row names a
// type and the subtype of the package that ends its answer.
#ifndef DEVSIM_TYPEDEF_H
#define DEVSIM_TYPEDEF_H

#include <cstdint>
#include <string>
#include <vector>

namespace devsim {

struct TypeDefRow {
    uint8_t byType;
    uint8_t bySubtype;
};

constexpr size_t kMaxTypeDefRows = 20;
// A larger file is refused, as the library refuses it.
constexpr size_t kMaxTypeDefBytes = 1024 * 1024;

// A line that does not read: its number (from 1) and its text.
struct TypeDefLine {
    unsigned nLine;
    std::string text;
};

std::vector<TypeDefRow> ParseTypeDef(const std::string& text,
                                     std::vector<TypeDefLine>* pBad = nullptr);
// False when the file cannot be read, is not a regular file or is too large (the table is
// then empty), with the reason in *pWhy.
bool LoadTypeDef(const std::string& path, std::vector<TypeDefRow>* pRows,
                 std::string* pWhy = nullptr, std::vector<TypeDefLine>* pBad = nullptr);

} // namespace devsim

#endif // DEVSIM_TYPEDEF_H
