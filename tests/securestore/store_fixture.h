#pragma once

#include <gtest/gtest.h>

#include <cstdlib>
#include <optional>
#include <string>

#include "support/temp_dir.h"

namespace quelmaris::securestore {

// Points HOME (where the per-user key lives) at a fresh directory for each test, so that tests
// never touch the real user's key and can play other users by switching HOME.
class SecureStoreTest : public ::testing::Test {
 protected:
  void SetUp() override {
    if (const char* home = std::getenv("HOME")) savedHome_ = home;
    UseHome(home_.Path());
  }
  void TearDown() override {
    if (savedHome_) {
      ::setenv("HOME", savedHome_->c_str(), 1);
    } else {
      ::unsetenv("HOME");
    }
  }
  static void UseHome(const std::string& home) { ::setenv("HOME", home.c_str(), 1); }
  std::string KeyPath() const { return home_.Path() + "/.config/quelmaris/dpapi-user.key"; }

  testsupport::TempDir home_;
  testsupport::TempDir data_;

 private:
  std::optional<std::string> savedHome_;
};

}  // namespace quelmaris::securestore
