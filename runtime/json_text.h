#pragma once
// Text as a JSON string literal, for the small JSON files and requests the
// program writes by hand.

#include <string>

namespace tarvik {

// `text` in double quotes with quotes and backslashes escaped and every
// control character written as \u00XX, so any file name stays valid JSON.
std::string json_quoted(const std::string& text);

} // namespace tarvik
