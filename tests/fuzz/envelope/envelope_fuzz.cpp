// Any answer text decodes or fails cleanly: no crash, no exception, no undefined behaviour.
#include <cstddef>
#include <cstdint>
#include <string_view>

#include "common/service_client.h"
#include "common/testing/fakes.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  tg::testing::FakeConsole console;
  const std::string_view text(reinterpret_cast<const char*>(data), size);
  auto response = tg::decodeEnvelope(console, text);
  if (response && response->pcMonitorInfo && response->pcMonitorInfo->data) {
    // Touch the decoded values so the sanitizers see every read.
    volatile auto id = response->pcMonitorInfo->data->id.value_or(0);
    (void)id;
  }
  return 0;
}
