// Writing pchan's results: text lines or one JSON object per line on standard output,
// each flushed at once so that a reader sees it as it happens; notes on standard error.
#ifndef PCHAN_OUTPUT_H
#define PCHAN_OUTPUT_H

#include <nlohmann/json.hpp>

#include <string>

namespace pchan {

void PrintLine(const std::string& text);
void PrintJson(const nlohmann::json& object);
void PrintNote(const std::string& text); // "pchan: ..." on standard error

} // namespace pchan

#endif // PCHAN_OUTPUT_H
