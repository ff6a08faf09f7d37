/*
 * Checks how control-plane records read from and write to JSON. Round trips must give back the
 * input byte for byte, including member order, fractional seconds and time offsets. Writing leaves
 * out some empty or absent members but writes others as null or zero. Wrong JSON kinds and
 * non-integral integers must fail with messages that name the member and the Go-style type. The
 * helpers read, write and readError wrap ParseJson, FromJson, ToJson and EncodeJson so each case
 * can compare plain strings or statuses.
 */
#include "controlplane/records.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <string>

#include "base/json.h"
#include "base/json_read.h"

namespace quelmaris::controlplane {
namespace {

using ::testing::HasSubstr;

// Records a test failure on a parse or read error but still returns the partly filled value, so
// later expectations still run. The streamed err->Text() is built only when the expectation fails,
// that is, only when err holds an error.
template <class T>
T read(const std::string& text) {
  T value{};
  auto json = ParseJson(text);
  EXPECT_TRUE(json.has_value()) << text;
  if (!json) return value;
  const auto err = FromJson(*json, value);
  EXPECT_EQ(err, std::nullopt) << err->Text();
  return value;
}

// Writes compact JSON. An encoding failure gives an empty string, which then fails the caller's
// comparison.
template <class T>
std::string write(const T& value) {
  auto text = EncodeJson(ToJson(value), JsonStyle::Compact);
  EXPECT_TRUE(text.has_value());
  return text.value_or("");
}

// Returns either the parse error or the FromJson status, so nullopt means the text parsed and was
// read.
template <class T>
Status readError(const std::string& text) {
  T value{};
  auto json = ParseJson(text);
  if (!json) return json.error();
  return FromJson(*json, value);
}

// The ".5" fraction, the nine-digit fraction and the +08:00 offset all come back as written, so
// times keep their original precision and zone.
TEST(Records, AccountRoundTripKeepsOrderAndOffsets) {
  const std::string text =
      R"({"id":"acc-1","email":"a@example.com","planId":"plan-pro","planName":"Pro",)"
      R"("balanceMicros":-250,"emailVerified":true,"createdAt":"2024-03-01T08:00:00.5+08:00",)"
      R"("subscriptionExpiresAt":"2099-12-31T23:59:59.123456789Z","bandwidthLimitMbps":100})";
  const auto account = read<Account>(text);
  EXPECT_EQ(account.BalanceMicros, -250);
  EXPECT_EQ(account.CreatedAt.OffsetSeconds(), 8 * 3600);
  EXPECT_EQ(write(account), text);
}

// The unknown member is ignored. An empty planName is left out on write, while the other empty
// strings and zeros are written, and zero times are written as 0001-01-01T00:00:00Z.
TEST(Records, AccountWithoutPlanNameLeavesItOutAndWritesZeroTimes) {
  const auto account = read<Account>(R"({"id":"a","unknown":{"x":[1,2]},"planName":""})");
  EXPECT_EQ(write(account),
            R"({"id":"a","email":"","planId":"","balanceMicros":0,"emailVerified":false,)"
            R"("createdAt":"0001-01-01T00:00:00Z","subscriptionExpiresAt":"0001-01-01T00:00:00Z",)"
            R"("bandwidthLimitMbps":0})");
}

// The empty entryCandidates is read as engaged, yet it is left out on write just as the absent
// measurements are.
TEST(Records, RegionOmitsAbsentMeasurementsAndEmptyCandidates) {
  const auto bare = read<Region>(R"({"id":"hk","entryCandidates":[]})");
  EXPECT_EQ(write(bare),
            R"({"id":"hk","displayName":"","countryCode":"","entryCountryCode":"",)"
            R"("exitCountryCode":"","entryName":"","exitName":"","routeType":"","probeHost":"",)"
            R"("probePort":0,"free":false,"available":false,"healthyGateways":0,)"
            R"("availableSlots":0})");
  EXPECT_TRUE(bare.EntryCandidates.has_value());
}

TEST(Records, RegionRoundTripWithMeasurementsAndCandidates) {
  const std::string text =
      R"({"id":"hk","displayName":"香港 <1>","countryCode":"HK","entryCountryCode":"CN",)"
      R"("exitCountryCode":"HK","entryName":"Shenzhen","exitName":"Hong Kong",)"
      R"("routeType":"relay","probeHost":"p.example","probePort":443,"free":true,)"
      R"("available":true,"healthyGateways":3,"availableSlots":120,"exitLatencyMs":0,)"
      R"("exitPacketLossPercent":0.25,"entryCandidates":[{"routeId":"sz-1","name":"S & Z",)"
      R"("countryCode":"CN","probeHost":"sz.example","probePort":8443,"available":false,)"
      R"("availableSlots":0,"utilizationPercent":97}]})";
  const auto region = read<Region>(text);
  ASSERT_TRUE(region.ExitLatencyMS.has_value());
  EXPECT_EQ(*region.ExitLatencyMS, 0);
  std::string expected = text;
  // Replaces the three characters "<1>" with their escaped form to build the expected output.
  expected.replace(expected.find("<1>"), 3, "\\u003c1\\u003e");
  expected.replace(expected.find("S & Z"), 5, "S \\u0026 Z");
  EXPECT_EQ(write(region), expected);
}

// Null measurements leave their optionals disengaged rather than set to zero.
TEST(Records, NullMeasurementsAreAbsent) {
  const auto region = read<Region>(R"({"exitLatencyMs":null,"exitPacketLossPercent":null})");
  EXPECT_FALSE(region.ExitLatencyMS.has_value());
  EXPECT_FALSE(region.ExitPacketLoss.has_value());
}

// An absent dns is written as "dns":null, the empty allowedIps stays [], and the empty
// tcpFallbackUrl is left out entirely.
TEST(Records, TunnelConfigurationListsKeepNullVersusEmpty) {
  const auto configuration = read<TunnelConfiguration>(
      R"({"id":"cfg","deviceId":"d","regionId":"r","routeId":"x","interface":)"
      R"({"addresses":["10.64.0.2/32"]},"peer":{"publicKey":"k","endpoint":"e:1",)"
      R"("allowedIps":[],"persistentKeepaliveSeconds":25},"expiresAt":"2099-01-01T00:00:00Z"})");
  EXPECT_FALSE(configuration.Interface.DNS.has_value());
  EXPECT_TRUE(configuration.TCPFallbackURL.empty());
  EXPECT_EQ(configuration.Peer.PersistentKeepaliveSecond, 25);
  EXPECT_EQ(write(configuration),
            R"({"id":"cfg","deviceId":"d","regionId":"r","routeId":"x","interface":)"
            R"({"addresses":["10.64.0.2/32"],"dns":null},"peer":{"publicKey":"k",)"
            R"("endpoint":"e:1","allowedIps":[],"persistentKeepaliveSeconds":25},)"
            R"("expiresAt":"2099-01-01T00:00:00Z"})");

  // Without a peer, allowedIps is written as null, and a set tcpFallbackUrl is placed between peer
  // and expiresAt.
  const auto relayed = read<TunnelConfiguration>(R"({"tcpFallbackUrl":"wss://relay/x"})");
  EXPECT_THAT(write(relayed), HasSubstr(R"("peer":{"publicKey":"","endpoint":"","allowedIps":null,)"
                                        R"("persistentKeepaliveSeconds":0},)"
                                        R"("tcpFallbackUrl":"wss://relay/x","expiresAt")"));
}

// The escaped newline in message round-trips unchanged.
TEST(Records, DevicePlanAndTicketForms) {
  const std::string device =
      R"({"id":"dev-1","name":"Windows - PC","publicKey":"pk=","createdAt":"2024-05-06T07:08:09Z"})";
  EXPECT_EQ(write(read<Device>(device)), device);
  const std::string plan = R"({"id":"p","name":"Pro"})";
  EXPECT_EQ(write(read<Plan>(plan)), plan);

  const std::string ticket =
      R"({"id":"t-1","accountId":"a","accountEmail":"e@x","category":"billing",)"
      R"("subject":"s","message":"m\nline","status":"open","createdAt":"2024-05-06T07:08:09Z",)"
      R"("updatedAt":"2024-05-07T07:08:09.1+01:00"})";
  EXPECT_EQ(write(read<SupportTicket>(ticket)), ticket);
  std::string answered = ticket;
  // adminReply appears only when set, and it is written just before createdAt.
  answered.insert(answered.find(R"(,"createdAt")"), R"(,"adminReply":"done")");
  EXPECT_EQ(write(read<SupportTicket>(answered)), answered);
}

// Null and missing members both leave preset values as they were, so only email changes.
TEST(Records, MissingAndNullMembersLeaveFieldsUntouched) {
  Account account;
  account.ID = "kept";
  account.BalanceMicros = 7;
  auto json = ParseJson(R"({"id":null,"email":"new"})");
  ASSERT_TRUE(json.has_value());
  EXPECT_EQ(FromJson(*json, account), std::nullopt);
  EXPECT_EQ(account.ID, "kept");
  EXPECT_EQ(account.BalanceMicros, 7);
  EXPECT_EQ(account.Email, "new");
}

// A top-level null reads as an untouched record. Arrays and strings fail, and so do nested members
// of the wrong kind.
TEST(Records, NullRecordIsEmptyAndOtherKindsFail) {
  EXPECT_EQ(readError<Account>("null"), std::nullopt);
  EXPECT_NE(readError<Account>("[]"), std::nullopt);
  EXPECT_NE(readError<Account>("\"x\""), std::nullopt);
  EXPECT_NE(readError<TunnelConfiguration>(R"({"interface":[]})"), std::nullopt);
  EXPECT_NE(readError<Region>(R"({"entryCandidates":{}})"), std::nullopt);
}

// Integer fields refuse fractions, exponent forms such as 1e2 even when the value is whole,
// strings, and 9223372036854775808, one past the int64 maximum. Times refuse a space separator and
// numbers.
TEST(Records, WrongKindsAndNonIntegralIntegersFail) {
  const char* refused[] = {
      R"({"balanceMicros":1.5})",    R"({"balanceMicros":1e2})",
      R"({"balanceMicros":"5"})",    R"({"balanceMicros":9223372036854775808})",
      R"({"emailVerified":"true"})", R"({"createdAt":"2024-01-01 00:00:00"})",
      R"({"createdAt":1700000000})", R"({"id":5})",
  };
  for (const char* text : refused) {
    EXPECT_NE(readError<Account>(text), std::nullopt) << text;
  }
  EXPECT_NE(readError<Region>(R"({"probePort":443.5})"), std::nullopt);
  EXPECT_NE(readError<Region>(R"({"exitLatencyMs":"12"})"), std::nullopt);
  EXPECT_NE(readError<Interface>(R"({"dns":[1]})"), std::nullopt);
  EXPECT_NE(readError<Interface>(R"({"dns":"1.1.1.1"})"), std::nullopt);
  // The int64 minimum is accepted, so the range check is exact at the low end.
  EXPECT_EQ(readError<Account>(R"({"balanceMicros":-9223372036854775808})"), std::nullopt);
}

// A member of the wrong container kind names the field and the []T type. An object element that
// fails names only the element type. A []string element that fails names the field with type
// string.
TEST(Records, FailuresNameTheMemberAndTheType) {
  const auto text = [](const Status& status) { return status ? status->Text() : "ok"; };
  EXPECT_EQ(text(readError<Region>(R"({"entryCandidates":{}})")),
            "json: cannot unmarshal object into field \"entryCandidates\" of type "
            "[]controlplane.RegionEntryCandidate");
  EXPECT_EQ(text(readError<Region>(R"({"entryCandidates":[true]})")),
            "json: cannot unmarshal bool into value of type controlplane.RegionEntryCandidate");
  EXPECT_EQ(text(readError<Interface>(R"({"dns":"1.1.1.1"})")),
            R"(json: cannot unmarshal string into field "dns" of type []string)");
  EXPECT_EQ(text(readError<Peer>(R"({"allowedIps":["0.0.0.0/0",1]})")),
            R"(json: cannot unmarshal number into field "allowedIps" of type string)");
  EXPECT_EQ(text(readError<TunnelConfiguration>(R"({"peer":"x"})")),
            "json: cannot unmarshal string into value of type controlplane.Peer");
  EXPECT_EQ(text(readError<SupportTicket>("[]")),
            "json: cannot unmarshal array into value of type controlplane.SupportTicket");
  // Members are read in their order and the first failure ends the reading.
  EXPECT_EQ(text(readError<Account>(R"({"createdAt":"soon","id":5})")),
            R"(json: cannot unmarshal number into field "id" of type string)");
}

// A disengaged List writes null, and an engaged empty one writes [].
TEST(Records, ListToJsonWritesNullOrArray) {
  List<Plan> absent;
  List<Plan> empty{std::vector<Plan>{}};
  List<Plan> one{std::vector<Plan>{{"p", "P"}}};
  EXPECT_EQ(EncodeJson(ListToJson(absent), JsonStyle::Compact).value(), "null");
  EXPECT_EQ(EncodeJson(ListToJson(empty), JsonStyle::Compact).value(), "[]");
  EXPECT_EQ(EncodeJson(ListToJson(one), JsonStyle::Compact).value(), R"([{"id":"p","name":"P"}])");
}

}  // namespace
}  // namespace quelmaris::controlplane
