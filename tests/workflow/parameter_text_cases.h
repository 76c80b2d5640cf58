#pragma once
// Helpers shared by the parameter text tests: items of a text in order, and a
// text in which every value is changed to one that no other key holds.

#include <map>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace tarvik::test {

using TextItems = std::vector<std::pair<std::string, std::string>>;

// The items of a well-formed text ("k=v;" each), in order.
inline TextItems text_items(std::string_view text)
{
    TextItems items;
    while (!text.empty()) {
        const std::size_t equals = text.find('=');
        const std::size_t semicolon = text.find(';');
        if (equals == std::string_view::npos || semicolon == std::string_view::npos || semicolon < equals)
            break;
        items.emplace_back(std::string(text.substr(0, equals)),
                           std::string(text.substr(equals + 1, semicolon - equals - 1)));
        text.remove_prefix(semicolon + 1);
    }
    return items;
}

inline std::string join_items(const TextItems& items)
{
    std::string text;
    for (const auto& [key, value] : items)
        text += key + "=" + value + ";";
    return text;
}

// Flags (and integers at 0 or 1) flip; every other value becomes its item's
// position plus 2, an integer that a float, a double and a one-byte code all
// hold exactly and that no other item has. `fixed` pins chosen keys.
inline std::string distinct_values_text(std::string_view default_text,
                                        const std::map<std::string, std::string>& fixed = {})
{
    TextItems items = text_items(default_text);
    for (std::size_t i = 0; i < items.size(); ++i) {
        auto& [key, value] = items[i];
        if (const auto it = fixed.find(key); it != fixed.end())
            value = it->second;
        else if (value == "0")
            value = "1";
        else if (value == "1")
            value = "0";
        else
            value = std::to_string(i + 2);
    }
    return join_items(items);
}

} // namespace tarvik::test
