// The records the program keeps in its store ("session", "identity", "connection"), read back
// the way Load reads them once decrypted. A record file can be damaged or written by another
// version; whatever decodes must save again as the record's own text, members in their order
// and the empty ones left out, and that text must load as the same record.
#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "base/json.h"
#include "base/json_read.h"
#include "base/time.h"
#include "cli/connection_records.h"
#include "cli/session.h"
#include "controlplane/records.h"
#include "require.h"
#include "securestore/store.h"

namespace {

using namespace quelmaris;
using cli::ConnectionState;
using cli::Identity;
using controlplane::Account;
using controlplane::Session;
using securestore::Store;
using Keys = std::vector<std::string>;

// Two times count as the same only when instant, nanosecond and UTC offset all match, so a round
// trip that kept the instant but moved the offset would break the rule.
bool same(const Time& a, const Time& b) {
  return a.Unix() == b.Unix() && a.Nanosecond() == b.Nanosecond() &&
         a.OffsetSeconds() == b.OffsetSeconds();
}

// Compares the account field by field, with both times going through the offset-aware comparison
// above.
bool same(const Account& a, const Account& b) {
  return a.ID == b.ID && a.Email == b.Email && a.PlanID == b.PlanID && a.PlanName == b.PlanName &&
         a.BalanceMicros == b.BalanceMicros && a.EmailVerified == b.EmailVerified &&
         same(a.CreatedAt, b.CreatedAt) && same(a.SubscriptionExpiresAt, b.SubscriptionExpiresAt) &&
         a.BandwidthLimitMbps == b.BandwidthLimitMbps;
}

// The access token is compared by its bytes through view().
bool same(const Session& a, const Session& b) {
  return same(a.Account, b.Account) && a.AccessToken.view() == b.AccessToken.view() &&
         same(a.ExpiresAt, b.ExpiresAt);
}

// The private key is compared by its bytes through view(), the other two members directly.
bool same(const Identity& a, const Identity& b) {
  return a.PrivateKey.view() == b.PrivateKey.view() && a.PublicKey == b.PublicKey &&
         a.DeviceID == b.DeviceID;
}

bool same(const ConnectionState& a, const ConnectionState& b) {
  return a.RegionID == b.RegionID && a.DeviceID == b.DeviceID &&
         a.ConfigurationID == b.ConfigurationID && same(a.ConnectedAt, b.ConnectedAt) &&
         same(a.ExpiresAt, b.ExpiresAt) && a.ConfigurationDigest == b.ConfigurationDigest &&
         a.Transport == b.Transport && a.TCPRelayPID == b.TCPRelayPID &&
         a.TCPRelayStopFile == b.TCPRelayStopFile &&
         a.ControlPlaneBypassIP == b.ControlPlaneBypassIP;
}

// Mirrors the saved form leaving empty strings out: the key is expected only when the value is
// non-empty.
void addUnlessEmpty(Keys& keys, const char* key, const std::string& value) {
  if (!value.empty()) keys.push_back(key);
}

// Expected account keys in saved order: "planName" is present only for a non-empty name. A
// PlanName of "x" gives nine keys, an empty one gives eight.
Keys keysOf(const Account& a) {
  Keys keys{"id", "email", "planId"};
  addUnlessEmpty(keys, "planName", a.PlanName);
  for (const char* key : {"balanceMicros", "emailVerified", "createdAt", "subscriptionExpiresAt",
                          "bandwidthLimitMbps"}) {
    keys.push_back(key);
  }
  return keys;
}

// Gives two keys, or three when DeviceID is non-empty.
Keys keysOf(const Identity& identity) {
  Keys keys{"privateKey", "publicKey"};
  addUnlessEmpty(keys, "deviceId", identity.DeviceID);
  return keys;
}

// Four keys always appear: regionId, deviceId, connectedAt and expiresAt. The rest appear only
// when non-empty, and "tcpRelayPid" only when non-zero. A state with every optional string empty
// and PID 0 expects exactly those four keys, in that order.
Keys keysOf(const ConnectionState& state) {
  Keys keys{"regionId", "deviceId"};
  addUnlessEmpty(keys, "configurationId", state.ConfigurationID);
  keys.push_back("connectedAt");
  keys.push_back("expiresAt");
  addUnlessEmpty(keys, "configurationDigest", state.ConfigurationDigest);
  addUnlessEmpty(keys, "transport", state.Transport);
  if (state.TCPRelayPID != 0) keys.push_back("tcpRelayPid");
  addUnlessEmpty(keys, "tcpRelayStopFile", state.TCPRelayStopFile);
  addUnlessEmpty(keys, "controlPlaneBypassIp", state.ControlPlaneBypassIP);
  return keys;
}

// ordered_json keeps members in the order the text has them, so comparing this list checks order
// as well as names.
Keys keysIn(const nlohmann::ordered_json& object) {
  Keys keys;
  for (const auto& item : object.items()) keys.push_back(item.key());
  return keys;
}

// The text Save writes, which must hold exactly the record's members in their order.
std::string savedText(const Session& session) {
  // The text is parsed again as ordered_json so that the member order Save produced can be
  // checked.
  auto text = EncodeJson(cli::storedSessionJson(session), JsonStyle::Compact);
  FUZZ_REQUIRE(text.has_value());
  const auto written = nlohmann::ordered_json::parse(*text);
  // The session wrapper always has these three members in this order. The account's own members
  // are checked against keysOf.
  FUZZ_REQUIRE(keysIn(written) == (Keys{"Account", "AccessToken", "ExpiresAt"}));
  FUZZ_REQUIRE(keysIn(written.at("Account")) == keysOf(session.Account));
  // The expiry must be stored as the RFC 3339 text of the session's own time.
  FUZZ_REQUIRE(written.at("ExpiresAt") == session.ExpiresAt.FormatRFC3339());
  return *text;
}

// Serves Identity and ConnectionState, picking ToJson and keysOf by overload.
template <class T>
std::string savedText(const T& record) {
  auto text = EncodeJson(ToJson(record), JsonStyle::Compact);
  FUZZ_REQUIRE(text.has_value());
  FUZZ_REQUIRE(keysIn(nlohmann::ordered_json::parse(*text)) == keysOf(record));
  return *text;
}

// As Load decodes each record once decrypted; the session through its stored form.
template <class T>
Status decode(std::string_view plaintext, T& record) {
  return Store::DecodeRecord(plaintext, record);
}
// For Session this non-template overload is chosen over the template. It reads the stored form
// through readStoredSession instead of a direct decode.
Status decode(std::string_view plaintext, Session& session) {
  return Store::DecodeRecord(plaintext, [&session](const nlohmann::json& json) {
    return cli::readStoredSession(json, session);
  });
}

// Records hold secrets and are not copied: each decode starts from a fresh default.
template <class T>
void roundTrip(std::string_view plaintext) {
  T record{};
  // A set Status means the decode failed. Only inputs that decode go on to the round-trip rules.
  if (decode(plaintext, record)) return;
  const std::string text = savedText(record);
  T again{};
  // The saved text must itself decode without error.
  FUZZ_REQUIRE(!decode(text, again));
  FUZZ_REQUIRE(same(again, record));
  // A second save must give identical bytes, so one load and save reaches a fixed text.
  FUZZ_REQUIRE(savedText(again) == text);
}

// A null member counts as missing, and a non-object has no members at all.
bool present(const nlohmann::json& object, const char* key) {
  return object.is_object() && object.contains(key) && !object.at(key).is_null();
}

// Members missing from the record (or null) leave the destination's fields as they were.
void requireMissingMembersKept(std::string_view plaintext) {
  // Without a JSON value there is nothing to check member presence against.
  auto json = ParseJson(plaintext);
  if (!json) return;

  // Every field gets a non-default value, with offsets of +3600 and −3600, so a decode that reset
  // a missing member to its default would show.
  ConnectionState filled;
  filled.RegionID = "r";
  filled.DeviceID = "d";
  filled.ConfigurationID = "c";
  filled.ConnectedAt = Time::FromUnix(1, 2, 3600);
  filled.ExpiresAt = Time::FromUnix(4, 5, -3600);
  filled.ConfigurationDigest = "g";
  filled.Transport = "t";
  filled.TCPRelayPID = 6;
  filled.TCPRelayStopFile = "s";
  filled.ControlPlaneBypassIP = "b";
  // The decode works on a copy, and filled stays as the reference.
  ConnectionState state = filled;
  // The rules apply only when the decode succeeds.
  if (!decode(plaintext, state)) {
    if (!present(*json, "regionId")) FUZZ_REQUIRE(state.RegionID == filled.RegionID);
    if (!present(*json, "deviceId")) FUZZ_REQUIRE(state.DeviceID == filled.DeviceID);
    if (!present(*json, "configurationId"))
      FUZZ_REQUIRE(state.ConfigurationID == filled.ConfigurationID);
    if (!present(*json, "connectedAt")) FUZZ_REQUIRE(same(state.ConnectedAt, filled.ConnectedAt));
    if (!present(*json, "expiresAt")) FUZZ_REQUIRE(same(state.ExpiresAt, filled.ExpiresAt));
    if (!present(*json, "configurationDigest"))
      FUZZ_REQUIRE(state.ConfigurationDigest == filled.ConfigurationDigest);
    if (!present(*json, "transport")) FUZZ_REQUIRE(state.Transport == filled.Transport);
    if (!present(*json, "tcpRelayPid")) FUZZ_REQUIRE(state.TCPRelayPID == filled.TCPRelayPID);
    if (!present(*json, "tcpRelayStopFile"))
      FUZZ_REQUIRE(state.TCPRelayStopFile == filled.TCPRelayStopFile);
    if (!present(*json, "controlPlaneBypassIp"))
      FUZZ_REQUIRE(state.ControlPlaneBypassIP == filled.ControlPlaneBypassIP);
  }

  // Marker values "p", "q" and "d" for the private key, public key and device ID.
  Identity identity{SecretBytes("p"), "q", "d"};
  if (!decode(plaintext, identity)) {
    if (!present(*json, "privateKey")) FUZZ_REQUIRE(identity.PrivateKey.view() == "p");
    if (!present(*json, "publicKey")) FUZZ_REQUIRE(identity.PublicKey == "q");
    if (!present(*json, "deviceId")) FUZZ_REQUIRE(identity.DeviceID == "d");
  }

  Session session;
  session.Account.ID = "a";
  session.AccessToken = SecretBytes("t");
  session.ExpiresAt = Time::FromUnix(7);
  // Only the account ID is checked for a missing Account, since the other account fields here are
  // still at their defaults.
  if (!decode(plaintext, session)) {
    if (!present(*json, "Account")) FUZZ_REQUIRE(session.Account.ID == "a");
    if (!present(*json, "AccessToken")) FUZZ_REQUIRE(session.AccessToken.view() == "t");
    if (!present(*json, "ExpiresAt")) FUZZ_REQUIRE(same(session.ExpiresAt, Time::FromUnix(7)));
  }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string_view plaintext(reinterpret_cast<const char*>(data), size);
  // Each input is tried as all three record types and then by the missing-member check. Most
  // inputs fail to decode as some type, and that type's checks then return early.
  roundTrip<Session>(plaintext);
  roundTrip<Identity>(plaintext);
  roundTrip<ConnectionState>(plaintext);
  requireMissingMembersKept(plaintext);
  return 0;
}
