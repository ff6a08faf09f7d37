/*
 * Tests the JSON form of the Identity and ConnectionState records and their saving through the
 * secure store. ToJson writes members in field order and leaves some out when they are empty or
 * zero. FromJson fills only the fields whose members are present and returns an error when a
 * member has the wrong type.
 */
#include "cli/connection_records.h"

#include <gtest/gtest.h>

#include "base/json.h"
#include "base/json_read.h"
#include "securestore/store.h"
#include "securestore/store_fixture.h"

namespace quelmaris::cli {
namespace {

// A failed encode records a test failure and returns an empty string, so the comparison that
// follows fails as well.
std::string Encode(const JsonValue& value) {
  auto text = EncodeJson(value, JsonStyle::Compact);
  EXPECT_TRUE(text.has_value());
  return text.value_or("");
}

Time At(std::string_view text) {
  auto time = Time::ParseRFC3339(text);
  EXPECT_TRUE(time.has_value()) << text;
  return time.value_or(Time());
}

TEST(ConnectionRecordsTest, IdentityOmitsEmptyDeviceId) {
  // An empty deviceId is left out, while both keys are written.
  Identity identity{SecretBytes("cHJpdg=="), "cHVi", ""};
  EXPECT_EQ(Encode(ToJson(identity)), R"({"privateKey":"cHJpdg==","publicKey":"cHVi"})");
  identity.DeviceID = "dev-1";
  EXPECT_EQ(Encode(ToJson(identity)),
            R"({"privateKey":"cHJpdg==","publicKey":"cHVi","deviceId":"dev-1"})");
}

TEST(ConnectionRecordsTest, EmptyConnectionKeepsTimesAsZero) {
  // The zero Time encodes as year 1 at midnight UTC, and the region and device ids are written
  // even when empty.
  EXPECT_EQ(Encode(ToJson(ConnectionState{})),
            R"({"regionId":"","deviceId":"","connectedAt":"0001-01-01T00:00:00Z",)"
            R"("expiresAt":"0001-01-01T00:00:00Z"})");
}

TEST(ConnectionRecordsTest, FullConnectionInFieldOrder) {
  ConnectionState state;
  state.RegionID = "hk";
  state.DeviceID = "dev-1";
  state.ConfigurationID = "cfg-9";
  state.ConnectedAt = At("2026-03-01T10:00:00.5Z");
  state.ExpiresAt = At("2026-03-01T11:00:00Z");
  state.ConfigurationDigest = std::string(64, 'a');
  state.Transport = "tcp_tls";
  state.TCPRelayPID = 4242;
  state.TCPRelayStopFile = "C:\\Users\\u\\AppData\\Local\\QuelmarisVPN\\relay.stop";
  state.ControlPlaneBypassIP = "203.0.113.7";
  // Members follow declaration order, the half second is written as .5 with no trailing zeros, and
  // backslashes in the stop file are doubled.
  EXPECT_EQ(Encode(ToJson(state)),
            R"({"regionId":"hk","deviceId":"dev-1","configurationId":"cfg-9",)"
            R"("connectedAt":"2026-03-01T10:00:00.5Z","expiresAt":"2026-03-01T11:00:00Z",)"
            R"("configurationDigest":")" +
                std::string(64, 'a') +
                R"(","transport":"tcp_tls","tcpRelayPid":4242,)"
                R"("tcpRelayStopFile":"C:\\Users\\u\\AppData\\Local\\QuelmarisVPN\\relay.stop",)"
                R"("controlPlaneBypassIp":"203.0.113.7"})");
}

// A UDP record writes no relay or bypass members, and decoding that text leaves those fields at
// zero and empty.
TEST(ConnectionRecordsTest, UdpRecordOmitsRelayAndBypass) {
  ConnectionState state;
  state.RegionID = "sg";
  state.DeviceID = "dev-2";
  state.ConnectedAt = At("2026-03-01T10:00:00Z");
  state.ExpiresAt = At("2026-03-01T11:00:00Z");
  state.Transport = "udp";
  std::string text = Encode(ToJson(state));
  EXPECT_EQ(text.find("tcpRelayPid"), std::string::npos);
  EXPECT_EQ(text.find("tcpRelayStopFile"), std::string::npos);
  EXPECT_EQ(text.find("controlPlaneBypassIp"), std::string::npos);

  ConnectionState loaded;
  loaded.TCPRelayPID = 0;
  ASSERT_EQ(FromJson(*ParseJson(text), loaded), std::nullopt);
  EXPECT_EQ(loaded.TCPRelayPID, 0);
  EXPECT_EQ(loaded.TCPRelayStopFile, "");
  EXPECT_EQ(loaded.ControlPlaneBypassIP, "");
  EXPECT_EQ(loaded.Transport, "udp");
}

// Only the members present are updated, so a partial document merges into the existing value;
// Identity keeps its private key the same way.
TEST(ConnectionRecordsTest, MissingMembersLeaveFieldsUntouched) {
  ConnectionState state;
  state.RegionID = "keep";
  state.TCPRelayPID = 77;
  ASSERT_EQ(FromJson(*ParseJson(R"({"deviceId":"d"})"), state), std::nullopt);
  EXPECT_EQ(state.RegionID, "keep");
  EXPECT_EQ(state.TCPRelayPID, 77);
  EXPECT_EQ(state.DeviceID, "d");

  Identity identity{SecretBytes("k"), "p", "dev"};
  ASSERT_EQ(FromJson(*ParseJson(R"({"publicKey":"q"})"), identity), std::nullopt);
  EXPECT_EQ(identity.PrivateKey.view(), "k");
  EXPECT_EQ(identity.PublicKey, "q");
  EXPECT_EQ(identity.DeviceID, "dev");
}

// A wrong JSON type, or a time that is not RFC 3339, makes FromJson return an error.
TEST(ConnectionRecordsTest, WrongKindsFail) {
  ConnectionState state;
  EXPECT_NE(FromJson(*ParseJson(R"({"tcpRelayPid":"12"})"), state), std::nullopt);
  EXPECT_NE(FromJson(*ParseJson(R"({"connectedAt":"yesterday"})"), state), std::nullopt);
  Identity identity;
  EXPECT_NE(FromJson(*ParseJson(R"({"privateKey":5})"), identity), std::nullopt);
}

// Five round trips must keep every nanosecond. 10:30 at +08:00 is 02:30 UTC, and Equal compares
// instants, so the check holds whatever offset the decoded value keeps.
TEST(ConnectionRecordsTest, FractionalSecondsSurviveManyRoundTrips) {
  ConnectionState state;
  state.ConnectedAt = At("2026-03-01T10:00:00.123456789Z");
  state.ExpiresAt = At("2026-03-01T10:30:00.25+08:00");
  for (int i = 0; i < 5; ++i) {
    ConnectionState next;
    ASSERT_EQ(FromJson(*ParseJson(Encode(ToJson(state))), next), std::nullopt);
    state = next;
  }
  EXPECT_EQ(state.ConnectedAt.FormatRFC3339(), "2026-03-01T10:00:00.123456789Z");
  EXPECT_TRUE(state.ExpiresAt.Equal(At("2026-03-01T02:30:00.25Z")));
}

class ConnectionRecordsStoreTest : public securestore::SecureStoreTest {};

TEST_F(ConnectionRecordsStoreTest, SavesAndLoadsThroughTheStore) {
  auto store = securestore::Store::New(data_.Path());
  ConnectionState state;
  state.RegionID = "jp";
  state.DeviceID = "dev-3";
  state.ConnectedAt = At("2026-03-01T10:00:00.000001Z");
  state.TCPRelayPID = 99;
  ASSERT_EQ(store.Save(kConnectionRecord, state), std::nullopt);
  ConnectionState loaded;
  ASSERT_EQ(store.Load(kConnectionRecord, loaded), std::nullopt);
  // Compares the encoded texts, which covers the microsecond time and the relay pid across one
  // save and load.
  EXPECT_EQ(Encode(ToJson(loaded)), Encode(ToJson(state)));

  Identity identity{SecretBytes("priv"), "pub", ""};
  ASSERT_EQ(store.Save(kIdentityRecord, identity), std::nullopt);
  Identity loadedIdentity;
  ASSERT_EQ(store.Load(kIdentityRecord, loadedIdentity), std::nullopt);
  EXPECT_EQ(loadedIdentity.PrivateKey.view(), "priv");
  EXPECT_EQ(loadedIdentity.PublicKey, "pub");
  EXPECT_EQ(loadedIdentity.DeviceID, "");
}

}  // namespace
}  // namespace quelmaris::cli
