// Device keys for tests: the programs only ever read the key the installer made, so making one
// and writing its private key file are the tests' own business.
#pragma once

#include <optional>
#include <string>

#include "common/request_signature.h"

namespace tg::testing {

class TestDeviceKey : public DeviceSigner {
 public:
  // A new random key.
  [[nodiscard]] static std::optional<TestDeviceKey> generate();

  // The private key file's contents: the seed as 64 hex digits and a line feed.
  [[nodiscard]] const std::string& seedFileText() const { return seedFileText_; }

 private:
  TestDeviceKey(DeviceSigner&& signer, std::string seedFileText)
      : DeviceSigner(std::move(signer)), seedFileText_(std::move(seedFileText)) {}

  std::string seedFileText_;
};

}  // namespace tg::testing
