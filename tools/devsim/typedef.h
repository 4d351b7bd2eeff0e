// The table of Diag types whose answers span several packages, in the form of
// "type_def.def": two header lines, then entries "type=<t>,subtype=<s>" (white space
// between entries is allowed), at most 20, up to the first one that does not read.
// Each row names a type and the subtype of the package that ends its answer.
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

std::vector<TypeDefRow> ParseTypeDef(const std::string& text);
// False when the file cannot be read, is not a regular file or is too large (the table is
// then empty), with the reason in *pWhy.
bool LoadTypeDef(const std::string& path, std::vector<TypeDefRow>* pRows,
                 std::string* pWhy = nullptr);

} // namespace devsim

#endif // DEVSIM_TYPEDEF_H
