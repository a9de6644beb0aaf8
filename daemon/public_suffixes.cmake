# Writes the rules of a public suffix list as one text of sorted rules and the offsets where each
# begins, so that the daemon looks rules up by binary search in read-only data that needs no
# relocation (an array of pointers would be written at every start and stay resident).
# Run with -DLIST=... -DOUT=...
file(STRINGS "${LIST}" lines ENCODING UTF-8)
set(rules "")
foreach(line IN LISTS lines)
  string(STRIP "${line}" line)
  if(line STREQUAL "" OR line MATCHES "^//")
    continue()
  endif()
  # A rule ends at the first white space.
  string(REGEX REPLACE "[ \t].*$" "" line "${line}")
  list(APPEND rules "${line}")
endforeach()
list(REMOVE_DUPLICATES rules)
list(SORT rules)
list(LENGTH rules count)
set(text "")
set(starts "")
set(offset 0)
foreach(rule IN LISTS rules)
  string(APPEND text "    \"${rule}\\n\"\n")
  string(APPEND starts "${offset},")
  string(LENGTH "${rule}" length)
  math(EXPR offset "${offset} + ${length} + 1")
endforeach()
string(APPEND starts "${offset}")
math(EXPR entries "${count} + 1")
file(WRITE "${OUT}.tmp"
  "// The rules of the public suffix list, sorted (generated from\n// ${LIST}).\n"
  "#pragma once\n\n#include <array>\n#include <cstdint>\n#include <string_view>\n\n"
  "namespace tg::daemon {\n\n"
  "// Every rule followed by a line feed.\n"
  "inline constexpr std::string_view kPublicSuffixText =\n${text};\n\n"
  "// Where each rule begins in the text, and its end.\n"
  "inline constexpr std::array<std::uint32_t, ${entries}> kPublicSuffixStarts{${starts}};\n\n"
  "}  // namespace tg::daemon\n")
file(COPY_FILE "${OUT}.tmp" "${OUT}" ONLY_IF_DIFFERENT)
file(REMOVE "${OUT}.tmp")
