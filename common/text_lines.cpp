/*
 * Cuts text at newline characters in a single pass over its UTF-8 bytes, without decoding the
 * rest.
 */
#include "common/text_lines.h"

namespace tg {

namespace {

// The newline characters as UTF-8: their length at the position, 0 when none stands there.
std::size_t newlineLength(std::string_view text, std::size_t i) {
  const auto byte = [&](std::size_t k) { return static_cast<unsigned char>(text[k]); };
  const unsigned char c = byte(i);
  if (c >= 0x0A && c <= 0x0D) return 1;
  // The length is checked before the next byte is read, so a sequence cut off at the end of the
  // text counts as ordinary text.
  if (c == 0xC2 && i + 1 < text.size() && byte(i + 1) == 0x85) return 2;
  if (c == 0xE2 && i + 2 < text.size() && byte(i + 1) == 0x80 &&
      (byte(i + 2) == 0xA8 || byte(i + 2) == 0xA9)) {
    return 3;
  }
  return 0;
}

}  // namespace

std::vector<std::string> splitAtNewlines(std::string_view text) {
  std::vector<std::string> pieces;
  std::size_t start = 0;
  std::size_t i = 0;
  while (i < text.size()) {
    if (const std::size_t n = newlineLength(text, i)) {
      pieces.emplace_back(text.substr(start, i - start));
      i += n;
      start = i;
    } else {
      ++i;
    }
  }
  // The rest is added even when empty: "a\n" gives "a" and "", and an empty text gives one empty
  // piece.
  pieces.emplace_back(text.substr(start));
  return pieces;
}

}  // namespace tg
