// The hosts rewriter on any list text and any marker domain: every non-empty line becomes its
// two entries and nothing else, and a marker is counted exactly as a split of the text at the
// marker line would count it.
#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

#include "common/text_lines.h"
#include "daemon/domain_blocker.h"

namespace {

std::size_t countBySplit(std::string_view text, const std::string& marker) {
  std::size_t pieces = 1;
  for (auto at = text.find(marker); at != std::string_view::npos;
       at = text.find(marker, at + marker.size())) {
    ++pieces;
  }
  return pieces - 1;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const std::string_view input(reinterpret_cast<const char*>(data), size);
  // The first line names the marker domain; the rest is the text.
  const auto cut = input.find('\n');
  const std::string_view domain = cut == std::string_view::npos ? input : input.substr(0, cut);
  const std::string_view text =
      cut == std::string_view::npos ? std::string_view() : input.substr(cut + 1);

  if (tg::daemon::countMarker(text, domain) != countBySplit(text, tg::daemon::markerLine(domain))) {
    __builtin_trap();
  }

  std::string expected;
  for (const std::string& line : tg::splitAtNewlines(text)) {
    if (!line.empty()) expected += "127.0.0.1 " + line + "\n127.0.0.1 www." + line + "\n";
  }
  if (tg::daemon::hostsEntriesOfList(text) != expected) __builtin_trap();
  return 0;
}
