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

void SetJsonErrors(bool bJson) {
    g_bJsonErrors = bJson;
}

void PrintError(const std::string& message, bool bUsage) {
    if (g_bJsonErrors)
        PrintJson({{"kind", "error"}, {"usage", bUsage}, {"message", message}});
    PrintNote(message);
}

} // namespace pchan
