// Splitting text into lines the way the system's list files are read.
#pragma once

#include <string>
#include <string_view>
#include <vector>

namespace tg {

// The pieces of the text between newline characters (line feed, vertical tab, form feed,
// carriage return, U+0085, U+2028, U+2029), each character a separator of its own: "a\r\nb"
// gives "a", "" and "b".
[[nodiscard]] std::vector<std::string> splitAtNewlines(std::string_view text);

}  // namespace tg
