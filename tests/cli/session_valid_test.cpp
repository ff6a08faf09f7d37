// The stored session: its record form, and what readSession and validSession make of it at a
// given instant.
#include <gtest/gtest.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <optional>
#include <string>

#include "base/json_read.h"
#include "cli/session.h"
#include "securestore/store.h"
#include "support/json_value_from.h"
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
    ASSERT_FALSE(saveSession(store_, session).has_value());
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

// A session as its record text holds it.
constexpr const char* kStoredText =
    R"({"Account":{"id":"a","email":"e","planId":"p","balanceMicros":1,"emailVerified":false,)"
    R"("createdAt":"2024-01-01T00:00:00Z","subscriptionExpiresAt":"2024-02-01T00:00:00Z",)"
    R"("bandwidthLimitMbps":5},"AccessToken":"tok","ExpiresAt":"2099-01-02T03:04:05-07:00"})";

std::string storedText(const controlplane::Session& session) {
  auto text = EncodeJson(storedSessionJson(session), JsonStyle::Compact);
  EXPECT_TRUE(text.has_value());
  return text.value_or("");
}

TEST(StoredSession, UsesCapitalisedMembersAndKeepsTheServerOffset) {
  controlplane::Session session;
  ASSERT_EQ(readStoredSession(ParseJson(kStoredText).value(), session), std::nullopt);
  EXPECT_EQ(session.Account.ID, "a");
  EXPECT_EQ(session.AccessToken.view(), "tok");
  EXPECT_EQ(session.ExpiresAt.OffsetSeconds(), -7 * 3600);
  EXPECT_EQ(storedText(session), kStoredText);
}

TEST(StoredSession, IgnoresTheLowerCaseLoginForm) {
  controlplane::Session session;
  ASSERT_EQ(
      readStoredSession(ParseJson(R"({"accessToken":"x","account":{"id":"a"}})").value(), session),
      std::nullopt);
  EXPECT_EQ(session.AccessToken.view(), "");
  EXPECT_EQ(session.Account.ID, "");
}

TEST(StoredSession, AWholeValueOtherThanAnObjectFails) {
  controlplane::Session session;
  const auto err = readStoredSession(ParseJson("[]").value(), session);
  ASSERT_TRUE(err.has_value());
  EXPECT_EQ(err->Text(), "json: cannot unmarshal array into value of type controlplane.Session");
  EXPECT_EQ(readStoredSession(ParseJson("null").value(), session), std::nullopt);
}

TEST_F(ValidSession, SavedSessionIsTheStoredFormAndLoadsBack) {
  controlplane::Session session;
  ASSERT_EQ(readStoredSession(ParseJson(kStoredText).value(), session), std::nullopt);
  ASSERT_EQ(saveSession(store_, session), std::nullopt);
  std::string saved;
  ASSERT_EQ(store_.Load(kSessionRecord,
                        [&saved](const nlohmann::json& json) -> Status {
                          saved = json.dump();
                          return std::nullopt;
                        }),
            std::nullopt);
  EXPECT_EQ(saved, ParseJson(kStoredText).value().dump());

  controlplane::Session loaded;
  ASSERT_EQ(loadSession(store_, loaded), std::nullopt);
  EXPECT_EQ(storedText(loaded), kStoredText);
}

TEST_F(ValidSession, ARecordWrittenByAnEarlierVersionStillLoads) {
  // Members in another order, as any writer of the same form may leave them.
  ASSERT_EQ(store_.Save(kSessionRecord, testsupport::JsonValueFrom(ParseJson(kStoredText).value())),
            std::nullopt);
  controlplane::Session loaded;
  ASSERT_EQ(loadSession(store_, loaded), std::nullopt);
  EXPECT_EQ(storedText(loaded), kStoredText);
  EXPECT_EQ(readSession(store_, loaded, Time::FromUnix(0)), SessionState::Valid);
}

TEST_F(ValidSession, AStoredValueThatIsNotAnObjectReadsAsMissing) {
  ASSERT_EQ(store_.Save(kSessionRecord, JsonValue::StringArray({"x"})), std::nullopt);
  controlplane::Session session;
  EXPECT_NE(loadSession(store_, session), std::nullopt);
  EXPECT_EQ(readSession(store_, session, Time::FromUnix(0)), SessionState::Missing);
}

}  // namespace
}  // namespace quelmaris::cli
