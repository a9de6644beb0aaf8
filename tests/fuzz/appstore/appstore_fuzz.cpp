// Any App Store answer is cut cleanly: no crash, no undefined behaviour, and whatever is
// recorded for an application is a clean value the known-applications list can hold.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>
#include <string_view>

#include "daemon/game_guard.h"

namespace {

bool clean(std::string_view value) {
  if (value.empty()) return false;
  for (const char c : value) {
    if (c == '"' || c == '\\' || static_cast<unsigned char>(c) < 0x20) return false;
  }
  return true;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const std::string_view text(reinterpret_cast<const char*>(data), size);
  using Kind = tg::daemon::AppStoreVerdict::Kind;
  const auto verdict = tg::daemon::judgeAppStoreAnswer(text, "com.example.game");
  if (verdict.kind == Kind::Genre) {
    // Only a clean genre for the very application asked about is ever recorded.
    if (verdict.bundleId != "com.example.game" || !clean(verdict.genre) ||
        verdict.genre.find_first_of(";:") != std::string::npos) {
      std::abort();
    }
    // Recorded, it reads back as exactly that category.
    const std::string list = std::string(text.substr(0, 64)) + ";Game:" + verdict.genre;
    const auto category = tg::daemon::knownCategory(";Game:" + verdict.genre, "Game");
    if (!category || *category != verdict.genre) std::abort();
    (void)tg::daemon::knownCategory(list, "Game");
  }
  if (verdict.kind == Kind::NotListed && !verdict.bundleId.empty() && !clean(verdict.bundleId)) {
    std::abort();
  }
  // The same text as a known-applications list, read by name and by identity; an identity
  // entry appended to it reads back as written, whatever the list held before.
  (void)tg::daemon::knownCategory(text, "Game");
  const tg::daemon::AppIdentity identity{"com.example.game", "ABCDE12345"};
  (void)tg::daemon::knownCategoryOfIdentity(text, identity);
  const std::string list = std::string(text);
  if (list.find(std::string(tg::daemon::kIdentitiesFollow) + ";com.example.game/ABCDE12345:") ==
      std::string::npos) {
    const auto category = tg::daemon::knownCategoryOfIdentity(
        tg::daemon::withIdentityEntry(list, identity, "Games"), identity);
    if (!category || *category != "Games") std::abort();
  }
  return 0;
}
