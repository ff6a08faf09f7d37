/*
 * Checks how the control-plane reply envelopes are read from JSON: the error text each wrong JSON
 * kind produces, how an absent list differs from an empty one, and how reading stops at the first
 * failing member. Every case passes a JSON string through readFailure, which parses it, calls
 * FromJson and turns the outcome into a string the expectations can compare.
 */
#include "controlplane/envelopes.h"

#include <gtest/gtest.h>

#include <string>

#include "base/json_read.h"

namespace quelmaris::controlplane {
namespace {

// Returns "parse: " plus the parser's text when the input is not JSON, the FromJson error text
// when reading fails, or "ok". The prefix keeps syntax failures apart from kind mismatches in the
// expected strings.
template <class T>
std::string readFailure(const std::string& text, T& value) {
  auto json = ParseJson(text);
  if (!json) return "parse: " + json.error().Text();
  auto err = FromJson(*json, value);
  return err ? err->Text() : "ok";
}

// For cases that only check the outcome: reads into a value-initialized T that is then discarded.
template <class T>
std::string readFailure(const std::string& text) {
  T value{};
  return readFailure(text, value);
}

// A wrong top-level kind names the envelope type itself, such as accountReply. A JSON null is
// accepted as "ok", as it is for records.
TEST(Envelopes, RepliesThatAreNotObjectsNameTheReplyAndTheKindAsRecordsDo) {
  EXPECT_EQ(readFailure<AccountReply>("true"),
            "json: cannot unmarshal bool into value of type controlplane.accountReply");
  // "1e400" still parses, since the result has no "parse:" prefix, and is reported simply as a
  // number, whatever its size.
  EXPECT_EQ(readFailure<RegionList>("1e400"),
            "json: cannot unmarshal number into value of type controlplane.regionList");
  EXPECT_EQ(readFailure<ErrorReply>("[]"),
            "json: cannot unmarshal array into value of type controlplane.errorReply");
  // The "error" member must itself be an object, so a string there names the inner errorObject
  // type.
  EXPECT_EQ(readFailure<ErrorReply>(R"({"error":"x"})"),
            "json: cannot unmarshal string into value of type controlplane.errorObject");
  EXPECT_EQ(readFailure<HealthReply>("null"), "ok");
}

// A list member of the wrong kind names the field and the []Element type. A list element of the
// wrong kind names only the element type, with no field, as the plans case shows.
TEST(Envelopes, ListsThatAreNotArraysNameTheListType) {
  EXPECT_EQ(readFailure<RegionList>(R"({"regions":{}})"),
            R"(json: cannot unmarshal object into field "regions" of type []controlplane.Region)");
  EXPECT_EQ(readFailure<TicketList>(R"({"tickets":false})"),
            "json: cannot unmarshal bool into field \"tickets\" of type "
            "[]controlplane.SupportTicket");
  EXPECT_EQ(readFailure<DeviceList>(R"({"devices":"d"})"),
            R"(json: cannot unmarshal string into field "devices" of type []controlplane.Device)");
  EXPECT_EQ(readFailure<PlanList>(R"({"plans":[1]})"),
            "json: cannot unmarshal number into value of type controlplane.Plan");
}

// Null leaves the optional disengaged, while [] engages it with an empty vector, so callers can
// tell "not sent" from "none".
TEST(Envelopes, ListsKeepAbsentApartFromEmpty) {
  RegionList absent;
  EXPECT_EQ(readFailure(R"({"regions":null})", absent), "ok");
  EXPECT_FALSE(absent.Regions.has_value());
  RegionList empty;
  EXPECT_EQ(readFailure(R"({"regions":[]})", empty), "ok");
  ASSERT_TRUE(empty.Regions.has_value());
  EXPECT_TRUE(empty.Regions->empty());
}

// Members are read in the reply's own order, not the document's: account is last in the broken
// text but is still set, then accessToken fails, and the bad expiresAt is never reached.
TEST(Envelopes, LoginReplyReadsItsMembersInOrderAndStopsAtTheFirstFailure) {
  LoginReply login;
  EXPECT_EQ(readFailure(R"({"account":{"id":"a"},"accessToken":"t",)"
                        R"("expiresAt":"2099-01-02T03:04:05Z"})",
                        login),
            "ok");
  EXPECT_EQ(login.Account.ID, "a");
  EXPECT_EQ(login.AccessToken.view(), "t");
  EXPECT_EQ(login.ExpiresAt.FormatRFC3339(), "2099-01-02T03:04:05Z");

  LoginReply broken;
  EXPECT_EQ(readFailure(R"({"accessToken":5,"expiresAt":"bad","account":{"id":"a"}})", broken),
            R"(json: cannot unmarshal number into field "accessToken" of type string)");
  EXPECT_EQ(broken.Account.ID, "a");
}

// Code is taken from inside the "error" object and the other members there, such as detail, are
// ignored. With "error":null, Code stays empty.
TEST(Envelopes, ErrorReplyReadsTheCodeOneObjectIn) {
  ErrorReply reply;
  EXPECT_EQ(readFailure(R"({"error":{"code":"device_limit","detail":1}})", reply), "ok");
  EXPECT_EQ(reply.Code, "device_limit");
  ErrorReply bare;
  EXPECT_EQ(readFailure(R"({"error":null})", bare), "ok");
  EXPECT_EQ(bare.Code, "");
  EXPECT_EQ(readFailure<ErrorReply>(R"({"error":{"code":7}})"),
            R"(json: cannot unmarshal number into field "code" of type string)");
}

// The +08:00 offset is kept as 28800 seconds, not normalized to UTC.
TEST(Envelopes, ReadinessAndHeartbeatReplies) {
  ReadinessReply readiness;
  EXPECT_EQ(readFailure(R"({"ready":true,"retryAfterMillis":250})", readiness), "ok");
  EXPECT_TRUE(readiness.Ready);
  EXPECT_EQ(readiness.RetryAfterMillis, 250);
  EXPECT_EQ(readFailure<ReadinessReply>(R"({"ready":"yes"})"),
            R"(json: cannot unmarshal string into field "ready" of type bool)");
  TunnelHeartbeatReply heartbeat;
  EXPECT_EQ(readFailure(R"({"expiresAt":"2099-01-01T00:00:00+08:00"})", heartbeat), "ok");
  EXPECT_EQ(heartbeat.ExpiresAt.OffsetSeconds(), 8 * 3600);
}

}  // namespace
}  // namespace quelmaris::controlplane
