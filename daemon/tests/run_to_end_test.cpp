#include "daemon/run_to_end.h"

#include <functional>
#include <stdexcept>
#include <string>
#include <vector>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "common/testing/fakes.h"

namespace {

TEST(RunToEnd, EveryEndOfTheDaemonIsExitStatusZero) {
  struct Case {
    const char* what;
    std::function<void()> daemon;
    std::vector<std::string> printed;
  };
  const Case cases[] = {
      {"the ordinary end", [] { throw tg::daemon::DaemonExit{}; }, {}},
      {"an end with another status", [] { throw tg::daemon::DaemonExit{3}; }, {}},
      {"a standard exception", [] { throw std::runtime_error("disk full"); }, {"disk full"}},
      {"something that is no standard exception", [] { throw 42; }, {"Wardend ended unexpectedly"}},
      {"a return", [] {}, {}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    // A fresh console per case, since the lines are compared as a whole.
    tg::testing::FakeConsole console;
    EXPECT_EQ(tg::daemon::runToEnd(console, c.daemon), 0);
    EXPECT_EQ(console.lines(), c.printed);
  }
}

}  // namespace
