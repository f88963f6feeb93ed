// The process-wide identity for the services' tests: a fresh key file in a temporary folder,
// loaded once into infrastructure::crypto::deviceCrypto() before the first test of every binary
// that includes this header.
#pragma once

#include <gtest/gtest.h>

#include <memory>
#include <string>

#include "foundation/crypto/sodium_crypto.h"
#include "support/test_support.h"

namespace servicestest {

class DeviceKeysEnvironment : public ::testing::Environment {
 public:
  void SetUp() override {
    dir_ = std::make_unique<testsupport::TempDir>();
    infrastructure::crypto::deviceCrypto().loadOrGenerate(dir_->file("keys.json"));
  }
  void TearDown() override { dir_.reset(); }

 private:
  std::unique_ptr<testsupport::TempDir> dir_;
};

// One registration a binary, however many of its files include this header.
inline const ::testing::Environment* const deviceKeysEnvironment =
    ::testing::AddGlobalTestEnvironment(new DeviceKeysEnvironment);

}  // namespace servicestest
