// SPDX-License-Identifier: Apache-2.0
#include "output.h"

#include <cstdio>

namespace pchan {

namespace {
bool g_bJsonErrors = false;
} // namespace

void PrintLine(const std::string& text) {
    std::fwrite(text.data(), 1, text.size(), stdout);
    std::fputc('\n', stdout);
    std::fflush(stdout);
}

void PrintJson(const nlohmann::json& object) {
    // Bytes that are not UTF-8 never reach the JSON text: payloads are hex.
    PrintLine(object.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace));
}

void PrintNote(const std::string& text) {
    std::fprintf(stderr, "pchan: %s\n", text.c_str());
    std::fflush(stderr);
}

std::string Plural(uint64_t n, const char* lpszOne, const char* lpszMany) {
    return std::to_string(n) + " " + (n == 1 ? lpszOne : lpszMany);
}

std::string Ordinal(uint64_t n) {
    const uint64_t nTens = n % 100, nOnes = n % 10;
    const char* lpszEnd = "th";
    if (nTens < 11 || nTens > 13)
        lpszEnd = nOnes == 1 ? "st" : nOnes == 2 ? "nd" : nOnes == 3 ? "rd" : "th";
    return std::to_string(n) + lpszEnd;
}

std::string FormatSeconds(double dSeconds) {
    char sz[32];
    std::snprintf(sz, sizeof sz, dSeconds < 10 ? "%.1f s" : "%.0f s", dSeconds);
    return sz;
}

void SetJsonErrors(bool bJson) {
    g_bJsonErrors = bJson;
}

void PrintError(const std::string& message, bool bUsage) {
    if (g_bJsonErrors)
        PrintJson({{"kind", "error"}, {"usage", bUsage}, {"message", message}});
    PrintNote(message);
}

} // namespace pchan
