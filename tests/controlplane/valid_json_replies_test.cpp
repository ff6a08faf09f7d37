// Replies that are valid JSON but that a strict library refuses: escaped surrogates that are
// not half of a pair, and numbers beyond a double's range. Every endpoint family reads them.
#include <gtest/gtest.h>

#include <functional>
#include <string>
#include <vector>

#include "base/secret.h"
#include "controlplane/client.h"
#include "fixture.h"

namespace quelmaris::controlplane {
namespace {

using testsupport::ServerReply;

// Gives the table and the login test the fake's access token, so authenticated calls are signed
// in.
class ValidJsonRepliesTest : public ControlPlaneTest {
 protected:
  std::string token() { return fake().Scenario().accessToken; }
};

// An account member with no balance. The Account rows print planId and balanceMicros, so the 0 in
// their expected text is the absent balance.
constexpr const char* kAccount =
    R"("account":{"id":"acc-1","email":"user@example.com","planId":"basic"})";

// A reply, the endpoint that gets it, and what the call must make of it: the text of the
// member under test, or the error text.
struct Case {
  // Also the test's name in listings, through PrintTo and the name generator.
  const char* name;
  const char* method;
  const char* path;
  int status;
  std::string body;
  // Either the text built from the successful result, or "error: " followed by the error text.
  std::string expected;
};

// Makes gtest print only the case name instead of dumping the struct's bytes.
void PrintTo(const Case& c, std::ostream* os) { *os << c.name; }

class ValidJsonReplyTable : public ValidJsonRepliesTest,
                            public ::testing::WithParamInterface<Case> {
 protected:
  // The call for the case's path, as text: the member under test or the error.
  std::string call(const std::string& path) {
    // Turns either outcome into one string so each row compares a single value.
    auto text = [](const auto& result, auto member) -> std::string {
      if (!result) return "error: " + result.error().Text();
      return member(*result);
    };
    if (path == "/v1/account") {
      return text(client().Account(ctx(), token()),
                  [](const Account& a) { return a.PlanID + "|" + std::to_string(a.BalanceMicros); });
    }
    if (path == "/v1/regions") {
      return text(client().Regions(ctx()), [](const List<Region>& list) {
        std::string out;
        // A null list reads as no entries, giving an empty string.
        for (const auto& r : list.value_or(std::vector<Region>{})) {
          out += r.ID + ":" + r.DisplayName + ":" +
                 (r.ExitLatencyMS ? std::to_string(*r.ExitLatencyMS) : "none") + ";";
        }
        return out;
      });
    }
    if (path == "/v1/tickets") {
      return text(client().Tickets(ctx(), token()), [](const List<SupportTicket>& list) {
        std::string out;
        for (const auto& t : list.value_or(std::vector<SupportTicket>{})) {
          out += t.ID + ":" + t.Subject + ";";
        }
        return out;
      });
    }
    if (path == "/v1/tunnel-configurations") {
      // All other arguments are fixed; only the reply varies between rows.
      return text(client().IssueTunnelWithMetrics(ctx(), token(), "dev-1", "hk", "", 0, 0, 0, 0),
                  [](const TunnelConfiguration& c) {
                    return c.ID + "|" + c.RegionID + "|" +
                           std::to_string(c.Peer.PersistentKeepaliveSecond);
                  });
    }
    // A row whose path has no call here fails the test instead of passing with empty text.
    ADD_FAILURE() << "no call for " << path;
    return "";
  }
};

TEST_P(ValidJsonReplyTable, ReadsAsTheRecordsDefine) {
  const Case& c = GetParam();
  fake().Set(c.method, c.path, ServerReply::Json(c.status, c.body));
  EXPECT_EQ(call(c.path), c.expected) << c.body;
}

// A configuration without its peer, so rows can put odd members before or after the peer object.
const std::string kConfiguration =
    R"("id":"cfg-9","deviceId":"dev-1","regionId":"hk","routeId":"auto",)"
    R"("interface":{"addresses":["10.7.0.2/32"],"dns":["10.7.0.1"]},)"
    R"("expiresAt":"2099-01-01T00:00:00Z")";
const std::string kPeer = R"("publicKey":"p","endpoint":"198.51.100.7:51820","allowedIps":[])";

// Each endpoint family meets lone surrogate escapes, which become U+FFFD while real pairs decode
// normally, and numbers beyond a double's range. Such numbers are skipped in members that map to
// no field. In a field they fail the whole call, naming the number and the field's type. A number
// too small for a double reads as zero, and error envelopes still yield their code.
INSTANTIATE_TEST_SUITE_P(
    EveryEndpointFamily, ValidJsonReplyTable,
    ::testing::Values(
        Case{"AccountLoneSurrogateInUnknownMember", "GET", "/v1/account", 200,
             std::string("{") + kAccount + R"(,"note":"\ud800"})", "basic|0"},
        Case{"AccountLoneSurrogateInField", "GET", "/v1/account", 200,
             R"({"account":{"id":"acc-1","email":"e","planId":"cut \ud83d"}})",
             "cut \xEF\xBF\xBD|0"},
        Case{"AccountHugeNumberInUnknownMember", "GET", "/v1/account", 200,
             std::string("{") + kAccount + R"(,"rank":1e400})", "basic|0"},
        Case{"AccountHugeNumberInIntegerField", "GET", "/v1/account", 200,
             R"({"account":{"id":"acc-1","balanceMicros":-1e400}})",
             "error: 解析控制面响应: json: cannot unmarshal number -1e400 into field "
             "\"balanceMicros\" of type int64"},
        Case{"RegionsLowSurrogateAloneAndPairKept", "GET", "/v1/regions", 200,
             R"({"regions":[{"id":"hk","displayName":"\udc00\ud83d\ude00","x":1e999}]})",
             "hk:\xEF\xBF\xBD\xF0\x9F\x98\x80:none;"},
        Case{"RegionsHugeNumberInFloatField", "GET", "/v1/regions", 200,
             R"({"regions":[{"id":"hk","exitLatencyMs":1E+400}]})",
             "error: 解析控制面响应: json: cannot unmarshal number 1E+400 into field "
             "\"exitLatencyMs\" of type float64"},
        Case{"RegionsTinyNumberReadsAsZero", "GET", "/v1/regions", 200,
             R"({"regions":[{"id":"hk","exitLatencyMs":1e-400}]})", "hk::0.000000;"},
        Case{"TicketsOneCutSubjectDoesNotFailTheList", "GET", "/v1/tickets", 200,
             R"({"tickets":[{"id":"t1","subject":"cut \ud83d"},{"id":"t2","subject":"ok"}]})",
             "t1:cut \xEF\xBF\xBD;t2:ok;"},
        Case{"TicketsSurrogateBeforeAnotherEscape", "GET", "/v1/tickets", 200,
             R"({"tickets":[{"id":"t1","subject":"\ud83d\u0041\uD83D\uDE00"}]})",
             "t1:\xEF\xBF\xBD"
             "A\xF0\x9F\x98\x80;"},
        Case{"TunnelConfigurationHugeNumbersAroundFields", "POST", "/v1/tunnel-configurations",
             201,
             R"({"configuration":{)" + kConfiguration + R"(,"metrics":[1e400,-2e308],"peer":{)" +
                 kPeer + R"(,"persistentKeepaliveSeconds":25}}})",
             "cfg-9|hk|25"},
        Case{"TunnelConfigurationHugeNumberInField", "POST", "/v1/tunnel-configurations", 201,
             R"({"configuration":{)" + kConfiguration + R"(,"peer":{)" + kPeer +
                 R"(,"persistentKeepaliveSeconds":)" + std::string(400, '9') + "}}}",
             "error: 解析控制面响应: json: cannot unmarshal number " + std::string(400, '9') +
                 " into field \"persistentKeepaliveSeconds\" of type int64"},
        Case{"ErrorEnvelopeKeepsItsCodeBesideACutDetail", "GET", "/v1/account", 500,
             R"({"error":{"code":"x","detail":"cut \ud83d"}})", "error: 控制面返回 HTTP 500 (x)"},
        Case{"ErrorEnvelopeKeepsItsCodeBesideAHugeNumber", "GET", "/v1/tickets", 503,
             R"({"error":{"retryAfter":1e400,"code":"maintenance"}})",
             "error: 控制面返回 HTTP 503 (maintenance)"},
        Case{"ErrorEnvelopeCodeWithLoneSurrogate", "GET", "/v1/regions", 429,
             R"({"error":{"code":"slow\udbff"}})",
             "error: 控制面返回 HTTP 429 (slow\xEF\xBF\xBD)"}),
    [](const ::testing::TestParamInfo<Case>& info) { return std::string(info.param.name); });

// The login reply carries a lone surrogate and a huge number in members that map to no field; the
// session still gets its token and account.
TEST_F(ValidJsonRepliesTest, LoginReplyWithSurrogateAndHugeNumberSignsIn) {
  fake().Set("POST", "/v1/auth/login",
             ServerReply::Json(200, std::string("{") + kAccount +
                                        R"(,"accessToken":"t-1","expiresAt":"2099-01-01T00:00:00Z",)"
                                        R"("greeting":"\ud83d","score":-9e9999})"));
  auto session = client().Login(ctx(), "user@example.com", SecretBytes("pw"));
  ASSERT_TRUE(session.has_value()) << session.error().Text();
  EXPECT_EQ(session->AccessToken.view(), "t-1");
  EXPECT_EQ(session->Account.PlanID, "basic");
}

}  // namespace
}  // namespace quelmaris::controlplane
