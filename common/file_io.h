// Reading and writing whole files through descriptors, whatever pieces the system hands over.
#pragma once

#include <filesystem>
#include <string>
#include <string_view>

#include "common/result.h"

namespace tg {

// The whole file, or why it cannot be read: "Cannot read <file>: <the system's reason>".
[[nodiscard]] Result<std::string> readWhole(const std::filesystem::path& file);

// Writes every byte of the text, going on after a partial write or an interrupted one: 0, or the
// error number of the write that failed.
[[nodiscard]] int writeAll(int fd, std::string_view text);

}  // namespace tg
