// readSession and validSession: what a stored session is good for at a given instant.
#include <gtest/gtest.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <optional>

#include "cli/session.h"
#include "securestore/store.h"
#include "support/temp_dir.h"

namespace quelmaris::cli {
namespace {

using namespace std::chrono_literals;

class ValidSession : public ::testing::Test {
 protected:
  // The store's per-user key lives under HOME; keep it out of the real home.
  void SetUp() override {
    if (const char* home = std::getenv("HOME")) savedHome_ = home;
    ::setenv("HOME", home_.Path().c_str(), 1);
  }
  void TearDown() override {
    if (savedHome_) {
      ::setenv("HOME", savedHome_->c_str(), 1);
    } else {
      ::unsetenv("HOME");
    }
  }
  void Save(const Time& expiresAt, const char* token = "token") {
    controlplane::Session session;
    session.Account.ID = "acc-1";
    session.Account.Email = "user@example.com";
    session.AccessToken = SecretBytes(token);
    session.ExpiresAt = expiresAt;
    ASSERT_FALSE(store_.Save("session", session).has_value());
  }

  testsupport::TempDir home_;
  testsupport::TempDir data_;
  securestore::Store store_ = securestore::Store::New(data_.Path());

 private:
  std::optional<std::string> savedHome_;
};

TEST_F(ValidSession, ReturnsASessionThatExpiresLater) {
  const Time now = Time::FromUnix(1'800'000'000, 500);
  Save(now.Add(1ns).In(8 * 3600));
  auto session = validSession(store_, now);
  ASSERT_TRUE(session.has_value());
  EXPECT_EQ(session->AccessToken.view(), "token");
  EXPECT_EQ(session->Account.Email, "user@example.com");
  EXPECT_TRUE(session->ExpiresAt.Equal(now.Add(1ns)));

  Save(Time::Now().Add(std::chrono::hours(1)));
  EXPECT_TRUE(validSession(store_).has_value());
}

TEST_F(ValidSession, RefusesExpiredMissingAndDamagedSessions) {
  const Time now = Time::FromUnix(1'800'000'000, 500);
  const auto expectInvalid = [&](const char* what) {
    auto session = validSession(store_, now);
    ASSERT_FALSE(session.has_value()) << what;
    EXPECT_EQ(session.error().Text(), "登录会话无效，请重新登录") << what;
    // The cause of a load failure is not passed on.
    EXPECT_EQ(session.error().Cause(), nullptr) << what;
    EXPECT_FALSE(session.error().Is(Condition::NotExist)) << what;
  };
  expectInvalid("missing");
  Save(now);
  expectInvalid("expiring this very instant");
  Save(now.In(-5 * 3600));
  expectInvalid("the same instant in another zone");
  Save(now.Add(-1ns));
  expectInvalid("expired");
  Save(Time());
  expectInvalid("never set");
  std::ofstream(data_.Path() + "/session.dpapi", std::ios::binary) << "damaged";
  expectInvalid("damaged");
}

TEST_F(ValidSession, ReadSessionJudgesMissingThenExpiryThenToken) {
  const Time now = Time::FromUnix(1'800'000'000, 500);
  controlplane::Session session;
  EXPECT_EQ(readSession(store_, session, now), SessionState::Missing);
  Save(now.Add(1ns), "");
  EXPECT_EQ(readSession(store_, session, now), SessionState::NoToken);
  EXPECT_EQ(session.Account.Email, "user@example.com");
  Save(now, "");
  EXPECT_EQ(readSession(store_, session, now), SessionState::Expired);  // expiry comes first
  Save(now.Add(-1ns));
  EXPECT_EQ(readSession(store_, session, now), SessionState::Expired);
  Save(now.Add(1ns));
  session = controlplane::Session{};
  EXPECT_EQ(readSession(store_, session, now), SessionState::Valid);
  EXPECT_EQ(session.AccessToken.view(), "token");
  std::ofstream(data_.Path() + "/session.dpapi", std::ios::binary) << "damaged";
  EXPECT_EQ(readSession(store_, session, now), SessionState::Missing);
}

TEST_F(ValidSession, AnUnexpiredSessionWithoutTokenIsLeftToTheControlPlane) {
  const Time now = Time::FromUnix(1'800'000'000, 500);
  Save(now.Add(1ns), "");
  auto session = validSession(store_, now);
  ASSERT_TRUE(session.has_value());
  EXPECT_EQ(session->AccessToken.view(), "");
}

}  // namespace
}  // namespace quelmaris::cli
