# Writes the rules of a public suffix list as a sorted C++ array of string views, so that the
# daemon looks rules up by binary search in read-only data. Run with -DLIST=... -DOUT=...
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
set(body "")
foreach(rule IN LISTS rules)
  string(APPEND body "    \"${rule}\",\n")
endforeach()
file(WRITE "${OUT}.tmp"
  "// The rules of the public suffix list, sorted (generated from ${LIST}).\n"
  "#pragma once\n\n#include <array>\n#include <string_view>\n\n"
  "namespace tg::daemon {\n\n"
  "inline constexpr std::array<std::string_view, ${count}> kPublicSuffixRules{{\n"
  "${body}}};\n\n}  // namespace tg::daemon\n")
file(COPY_FILE "${OUT}.tmp" "${OUT}" ONLY_IF_DIFFERENT)
file(REMOVE "${OUT}.tmp")
