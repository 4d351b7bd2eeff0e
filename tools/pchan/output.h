// SPDX-License-Identifier: Apache-2.0
// Writing pchan's results: text lines or one JSON object per line on standard output,
// each flushed at once so that a reader sees it as it happens; notes on standard error.
#ifndef PCHAN_OUTPUT_H
#define PCHAN_OUTPUT_H

#include <nlohmann/json.hpp>

#include <cstdint>
#include <string>

namespace pchan {

void PrintLine(const std::string& text);
void PrintJson(const nlohmann::json& object);
void PrintNote(const std::string& text); // "pchan: ..." on standard error

// "1 frame", "3 frames".
std::string Plural(uint64_t n, const char* lpszOne, const char* lpszMany);
// "1st", "2nd", "11th", "23rd".
std::string Ordinal(uint64_t n);
// "0.4 s", "12 s".
std::string FormatSeconds(double dSeconds);

// Under --json failures and usage errors are told on standard output too.
void SetJsonErrors(bool bJson);
// A failure (bUsage false) or a usage error: one note on standard error and, under --json,
// {"kind": "error", "usage": ..., "message": ...} on standard output.
void PrintError(const std::string& message, bool bUsage = false);

} // namespace pchan

#endif // PCHAN_OUTPUT_H
