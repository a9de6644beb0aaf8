// What the parent enters in the setup application in the setup-flow system test: the driver
// types it, the test finds it at the service.
#pragma once

namespace tg::system_test::setup_flow {

inline constexpr const char* kFirstName = "Dana";
inline constexpr const char* kLastName = "Lindqvist";
inline constexpr const char* kEmail = "dana@example.org";
inline constexpr const char* kPassword = "correct horse battery";
inline constexpr const char* kDeviceName = "sam's MacBook";
inline constexpr const char* kChildName = "sam";
// The application shows the names with their first letter capitalized.
inline constexpr const char* kShownDeviceName = "Sam's MacBook";
inline constexpr const char* kShownChildName = "Sam";
// The line the driver prints when the parent has gone through every screen.
inline constexpr const char* kDone = "setup flow: done";

}  // namespace tg::system_test::setup_flow
