/*
 * Drives the control-plane client against a local HTTPS fake and checks each request it sends and
 * each way a reply can fail. Each test sets a reply on the fixture's fake for a method and path,
 * calls one client method with a context from ctx(), then checks the returned record or the error
 * text. The error's prefix names the stage that failed: connecting, reading the reply, an HTTP
 * status, or encoding the request. The fake's recorded requests show what went over the wire. A
 * few tests build their own server or client to vary the certificate or base URL, and the last one
 * runs without the fixture.
 */
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <chrono>
#include <cmath>
#include <limits>
#include <string>
#include <thread>

#include "controlplane/client.h"
#include "fixture.h"
#include "support/https_server.h"

namespace quelmaris::controlplane {
namespace {

using ::testing::HasSubstr;
using ::testing::Not;
using ::testing::StartsWith;
using testsupport::ServerReply;

using Clock = std::chrono::steady_clock;

// Adds nothing to the fixture; it only gives these tests their own suite name.
class RequestTest : public ControlPlaneTest {};

// A call with no token and no body sends only the fixed headers. The User-Agent is compared in
// full, so any change to that string must be made here too.
TEST_F(RequestTest, UnauthenticatedGetCarriesNeitherAuthorizationNorContentType) {
  ASSERT_TRUE(client().Plans(ctx()).has_value());
  const auto request = onlyRequest();
  EXPECT_EQ(request.method, "GET");
  EXPECT_EQ(request.target, "/v1/plans");
  EXPECT_EQ(request.Header("Accept"), "application/json");
  EXPECT_EQ(request.Header("User-Agent"), "QuelmarisVPN-Windows/1.0.36 (windows; amd64)");
  EXPECT_EQ(request.Header("Authorization"), std::nullopt);
  EXPECT_EQ(request.Header("Content-Type"), std::nullopt);
  EXPECT_EQ(request.body, "");
}

// Passing a token adds the Bearer header, and a JSON body adds Content-Type; Accept is the same as
// for a GET.
TEST_F(RequestTest, TokenAndBodyAddAuthorizationAndContentType) {
  const auto token = fake().Scenario().accessToken;
  ASSERT_TRUE(client().EnrollDevice(ctx(), token, "Windows - PC", "pk").has_value());
  const auto request = onlyRequest();
  EXPECT_EQ(request.Header("Authorization"), "Bearer " + token);
  EXPECT_EQ(request.Header("Content-Type"), "application/json");
  EXPECT_EQ(request.Header("Accept"), "application/json");
}

// A POST with no body must not claim a JSON content type, and it carries no Expect header.
TEST_F(RequestTest, PostWithoutBodySendsNoContentType) {
  ASSERT_EQ(client().HeartbeatDevice(ctx(), fake().Scenario().accessToken, "dev-1"), std::nullopt);
  const auto request = onlyRequest();
  EXPECT_EQ(request.method, "POST");
  EXPECT_EQ(request.Header("Content-Type"), std::nullopt);
  EXPECT_EQ(request.Header("Expect"), std::nullopt);
  EXPECT_EQ(request.body, "");
}

// A wrong token is refused with 401. The error text carries the status and, in parentheses, the
// code the reply gave.
TEST_F(RequestTest, RefusedReplyBecomesHTTPErrorWithCode) {
  auto account = client().Account(ctx(), "not-the-token");
  ASSERT_FALSE(account.has_value());
  EXPECT_EQ(account.error().Text(), "控制面返回 HTTP 401 (unauthorized)");
}

// The code in parentheses comes only from a string at error.code in the first JSON value of the
// body. HTML, an empty body, a numeric code, a string error or a top-level code all give empty
// parentheses, and text after the value is ignored. Even 304 with no body is an HTTP error.
// Control characters in the code, such as ESC, the C1 byte 0x9b, CR and LF, each become U+FFFD.
TEST_F(RequestTest, ErrorBodyTable) {
  struct Case {
    int status;
    std::string body;
    std::string text;
  } cases[] = {
      {502, "<html><body>Bad Gateway</body></html>", "控制面返回 HTTP 502 ()"},
      {500, "", "控制面返回 HTTP 500 ()"},
      {429, R"({"error":{"code":"rate_limited","message":"slow down"}})",
       "控制面返回 HTTP 429 (rate_limited)"},
      {403, R"({"error":{"code":7}})", "控制面返回 HTTP 403 ()"},
      {400, R"({"error":"bad"})", "控制面返回 HTTP 400 ()"},
      {409, R"({"error":{"code":"conflict"}} trailing text)", "控制面返回 HTTP 409 (conflict)"},
      {404, R"({"code":"not_found"})", "控制面返回 HTTP 404 ()"},
      {304, "", "控制面返回 HTTP 304 ()"},
      // The code is printed on the user's terminal: no escape sequence gets through.
      {403, R"({"error":{"code":"denied\u001b[2J\u009b1m\r\n"}})",
       "控制面返回 HTTP 403 (denied\uFFFD[2J\uFFFD1m\uFFFD\uFFFD)"},
  };
  // Each case replaces the reply for the same path, so all cases run in turn against one fake. The
  // text/html Content-Type on every reply shows that the header plays no part.
  for (const auto& c : cases) {
    ServerReply reply = ServerReply::Json(c.status, c.body);
    reply.headers.emplace_back("Content-Type", "text/html");
    fake().Set("GET", "/v1/plans", reply);
    auto plans = client().Plans(ctx());
    ASSERT_FALSE(plans.has_value()) << c.status;
    EXPECT_EQ(plans.error().Text(), c.text);
  }
}

// Both a 204 and a body of only whitespace hold no JSON value. Where Plans needs a record, that is
// the error "EOF", kept as the cause under the read-reply prefix.
TEST_F(RequestTest, EmptySuccessFailsWhereARecordIsExpected) {
  fake().Set("GET", "/v1/plans", ServerReply::Empty(204));
  auto plans = client().Plans(ctx());
  ASSERT_FALSE(plans.has_value());
  EXPECT_EQ(plans.error().Text(), "解析控制面响应: EOF");
  ASSERT_NE(plans.error().Cause(), nullptr);
  EXPECT_EQ(plans.error().Cause()->Text(), "EOF");

  fake().Set("GET", "/v1/plans", ServerReply::Json(200, "  \n"));
  EXPECT_EQ(client().Plans(ctx()).error().Text(), "解析控制面响应: EOF");
}

// HeartbeatDevice reads no record, so neither an empty 204 nor a 200 body that is not JSON makes
// it fail.
TEST_F(RequestTest, EmptySuccessIsFineWithoutARecord) {
  const auto token = fake().Scenario().accessToken;
  fake().Set("POST", "/v1/devices/dev-1/heartbeat", ServerReply::Empty(204));
  EXPECT_EQ(client().HeartbeatDevice(ctx(), token, "dev-1"), std::nullopt);
  fake().Set("POST", "/v1/devices/dev-1/heartbeat", ServerReply::Json(200, "not json at all"));
  EXPECT_EQ(client().HeartbeatDevice(ctx(), token, "dev-1"), std::nullopt);
}

// Three kinds of decode failure share the stage prefix. The first is bytes that are not JSON. The
// other two, marked "json: ", come from mapping the value onto the record: an object where the
// plans list is expected, and a top-level array where an object is expected.
TEST_F(RequestTest, MalformedSuccessBodyFailsToParse) {
  fake().Set("GET", "/v1/plans", ServerReply::Json(200, "<html>"));
  auto plans = client().Plans(ctx());
  ASSERT_FALSE(plans.has_value());
  EXPECT_THAT(plans.error().Text(), StartsWith("解析控制面响应: invalid JSON"));

  fake().Set("GET", "/v1/plans", ServerReply::Json(200, R"({"plans":{"id":"x"}})"));
  EXPECT_THAT(client().Plans(ctx()).error().Text(), StartsWith("解析控制面响应: json: "));

  fake().Set("GET", "/v1/plans", ServerReply::Json(200, R"([1,2])"));
  EXPECT_THAT(client().Plans(ctx()).error().Text(), StartsWith("解析控制面响应: json: "));
}

// Reading stops after the first complete value, so the second object and the garbage after it
// neither replace the result nor fail it.
TEST_F(RequestTest, OnlyTheFirstJsonValueIsRead) {
  fake().Set("GET", "/v1/plans",
             ServerReply::Json(200, R"({"plans":[{"id":"p","name":"P"}]} {"plans":[]} garbage)"));
  auto plans = client().Plans(ctx());
  ASSERT_TRUE(plans.has_value()) << plans.error().Text();
  ASSERT_TRUE(plans->has_value());
  ASSERT_EQ((*plans)->size(), 1u);
  EXPECT_EQ((*plans)->front().ID, "p");
}

// A JSON null succeeds and leaves the optional list unset, which is not the same as an empty list.
TEST_F(RequestTest, NullReplyLeavesTheRecordEmpty) {
  fake().Set("GET", "/v1/plans", ServerReply::Json(200, "null"));
  auto plans = client().Plans(ctx());
  ASSERT_TRUE(plans.has_value()) << plans.error().Text();
  EXPECT_FALSE(plans->has_value());
}

// Builds a plans reply of exactly size bytes by padding the name with 'x'. The head is 28 bytes
// and the tail 4, so the name is size - 32 bytes long; size must be at least 32.
std::string plansOfSize(std::size_t size) {
  const std::string head = R"({"plans":[{"id":"p","name":")";
  const std::string tail = R"("}]})";
  return head + std::string(size - head.size() - tail.size(), 'x') + tail;
}

// The read limit is inclusive: a reply of 1,048,576 bytes parses whole, and its name holds
// 1,048,576 - 32 = 1,048,544 bytes.
TEST_F(RequestTest, ReplyOfExactlyOneMebibyteIsRead) {
  fake().Set("GET", "/v1/plans", ServerReply::Json(200, plansOfSize(1 << 20)));
  auto plans = client().Plans(ctx());
  ASSERT_TRUE(plans.has_value()) << plans.error().Text();
  EXPECT_EQ((*plans)->front().Name.size(), (1u << 20) - 32);
}

// One byte more and the body is cut at the limit inside the name string. The parser hits the end
// mid-value and reports "unexpected EOF" rather than a size error.
TEST_F(RequestTest, ReplyBeyondOneMebibyteIsCutAndFails) {
  fake().Set("GET", "/v1/plans", ServerReply::Json(200, plansOfSize((1 << 20) + 1)));
  auto plans = client().Plans(ctx());
  ASSERT_FALSE(plans.has_value());
  EXPECT_EQ(plans.error().Text(), "解析控制面响应: unexpected EOF");
}

// The limit bounds the bytes read, not the reply. The 12-byte value ends well within it, so the 3
// MiB of spaces after it never matter.
TEST_F(RequestTest, ValueCompleteWithinTheLimitIsReadEvenIfMoreFollows) {
  fake().Set("GET", "/v1/plans",
             ServerReply::Json(200, R"({"plans":[]})" + std::string(3 << 20, ' ')));
  auto plans = client().Plans(ctx());
  ASSERT_TRUE(plans.has_value()) << plans.error().Text();
  EXPECT_TRUE(plans->has_value());
}

// A failing status is reported from the status alone, even when its body is over the limit and
// holds no JSON; the code stays empty.
TEST_F(RequestTest, OversizedRefusalIsStillAnHTTPError) {
  fake().Set("GET", "/v1/plans", ServerReply::Json(503, std::string(2 << 20, 'x')));
  EXPECT_EQ(client().Plans(ctx()).error().Text(), "控制面返回 HTTP 503 ()");
}

// The server announces more body than it sends. Decoding a record then fails with the transport's
// message about the 1000 bytes still owed. A heartbeat decodes nothing, so it still succeeds on
// the same cut reply.
TEST_F(RequestTest, CutBodyFailsDecodingButNotADiscardedReply) {
  ServerReply cut = ServerReply::Json(200, R"({"plans":[{"id":"p")");
  cut.mode = ServerReply::Mode::CutBody;
  fake().Set("GET", "/v1/plans", cut);
  auto plans = client().Plans(ctx());
  ASSERT_FALSE(plans.has_value());
  EXPECT_THAT(plans.error().Text(), StartsWith("解析控制面响应: "));
  EXPECT_THAT(plans.error().Text(), HasSubstr("1000 bytes remaining"));

  fake().Set("POST", "/v1/devices/d/heartbeat", cut);
  EXPECT_EQ(client().HeartbeatDevice(ctx(), fake().Scenario().accessToken, "d"), std::nullopt);
}

// A broken reply may hold a token: the error says what is wrong, never what was read.
TEST_F(RequestTest, BrokenRepliesNeverQuoteTheirBody) {
  struct Case {
    const char* body;
    const char* want;  // the whole text, or its beginning when it ends in ": "
  };
  for (const Case& c : std::initializer_list<Case>{
           {R"({"plans":[{"id":"SECRET-1)", "解析控制面响应: unexpected EOF"},
           {R"({"plans":[{"id":"SECRET-1"}],"more":tru)", "解析控制面响应: unexpected EOF"},
           {R"({"plans":[{"id":"SECRET-1"}],"n":12e)", "解析控制面响应: unexpected EOF"},
           {"{\"plans\":[{\"id\":\"SECRET-1\x01\"}]}", "解析控制面响应: invalid JSON: "},
           {R"({"plans":[{"id":SECRET-1}]})", "解析控制面响应: invalid JSON: "},
           {"\xEF\xBB\xBF{\"plans\":[]}",
            "解析控制面响应: invalid JSON: parse error at line 1, column 1: byte-order mark "
            "before the value"},
       }) {
    fake().Set("GET", "/v1/plans", ServerReply::Json(200, c.body));
    auto plans = client().Plans(ctx());
    ASSERT_FALSE(plans.has_value()) << c.body;
    const std::string want = c.want;
    if (want.ends_with(": ")) {
      EXPECT_THAT(plans.error().Text(), StartsWith(want)) << c.body;
    } else {
      EXPECT_EQ(plans.error().Text(), want) << c.body;
    }
    EXPECT_THAT(plans.error().Text(), Not(HasSubstr("SECRET"))) << c.body;
  }
}

// A byte that cannot start a UTF-8 sequence (0xB0) inside a string decodes as U+FFFD instead of
// failing the reply.
TEST_F(RequestTest, BytesThatAreNotUTF8ArriveAsReplacementCharacters) {
  fake().Set("GET", "/v1/plans",
             ServerReply::Json(200, "{\"plans\":[{\"id\":\"p1\",\"name\":\"Pro\xB0\"}]}"));
  auto plans = client().Plans(ctx());
  ASSERT_TRUE(plans.has_value()) << plans.error().Text();
  ASSERT_TRUE(plans->has_value());
  ASSERT_EQ((*plans)->size(), 1u);
  EXPECT_EQ((**plans)[0].Name, "Pro\uFFFD");
}

// A reset before any reply is a connect-stage failure. The message names the method and the full
// URL in the form Get "<url>": before the cause.
TEST_F(RequestTest, ConnectionResetIsATransportFailure) {
  ServerReply reset;
  reset.mode = ServerReply::Mode::Reset;
  fake().Set("GET", "/v1/plans", reset);
  auto plans = client().Plans(ctx());
  ASSERT_FALSE(plans.has_value());
  EXPECT_THAT(plans.error().Text(),
              StartsWith("连接控制面: Get \"" + fake().URL() + "/v1/plans\": "));
}

// The body stalls for 10 s after 10 bytes, and the 400 ms deadline ends the read while the body is
// being decoded. The failure therefore carries the read-reply prefix and the DeadlineExceeded
// condition. The 3 s bound shows the stall was cut short, not waited out.
TEST_F(RequestTest, DeadlineInterruptsAStalledBody) {
  ServerReply slow = ServerReply::Json(200, R"({"plans":[{"id":"p","name":"slow"}]})");
  slow.stallAfterBodyBytes = 10;
  slow.stall = std::chrono::seconds(10);
  fake().Set("GET", "/v1/plans", slow);
  const auto start = Clock::now();
  auto plans = client().Plans(ctx(std::chrono::milliseconds(400)));
  const auto elapsed = Clock::now() - start;
  ASSERT_FALSE(plans.has_value());
  EXPECT_EQ(plans.error().Text(), "解析控制面响应: context deadline exceeded");
  EXPECT_TRUE(plans.error().Is(Condition::DeadlineExceeded));
  EXPECT_LT(elapsed, std::chrono::seconds(3));
}

// Here the server waits before sending anything, so the same kind of deadline ends the exchange in
// the connect stage, with the Get and URL form before the cause.
TEST_F(RequestTest, DeadlineInterruptsTheWaitForTheReply) {
  ServerReply slow = ServerReply::Json(200, R"({"plans":[]})");
  slow.delay = std::chrono::seconds(10);
  fake().Set("GET", "/v1/plans", slow);
  const auto start = Clock::now();
  auto plans = client().Plans(ctx(std::chrono::milliseconds(300)));
  const auto elapsed = Clock::now() - start;
  ASSERT_FALSE(plans.has_value());
  EXPECT_EQ(plans.error().Text(),
            "连接控制面: Get \"" + fake().URL() + "/v1/plans\": context deadline exceeded");
  EXPECT_TRUE(plans.error().Is(Condition::DeadlineExceeded));
  EXPECT_LT(elapsed, std::chrono::seconds(3));
}

// Another thread cancels the context 200 ms into a 10 s wait, and the call returns with the
// Canceled condition. The thread is joined before any ASSERT, so a failed assertion cannot destroy
// a thread that is still joinable.
TEST_F(RequestTest, CancellationInterruptsATransferInProgress) {
  ServerReply slow = ServerReply::Json(200, R"({"plans":[]})");
  slow.delay = std::chrono::seconds(10);
  fake().Set("GET", "/v1/plans", slow);
  const Context canceled = Context::Background().WithCancel();
  std::thread canceler([&] {
    std::this_thread::sleep_for(std::chrono::milliseconds(200));
    canceled.Cancel();
  });
  const auto start = Clock::now();
  auto plans = client().Plans(canceled);
  const auto elapsed = Clock::now() - start;
  canceler.join();
  ASSERT_FALSE(plans.has_value());
  EXPECT_TRUE(plans.error().Is(Condition::Canceled));
  EXPECT_THAT(plans.error().Text(), StartsWith("连接控制面: "));
  EXPECT_LT(elapsed, std::chrono::seconds(3));
}

// A context canceled before the call still gives the connect-stage message, yet the fake records
// no request, so nothing is sent.
TEST_F(RequestTest, ContextEndedBeforehandSendsNothing) {
  const Context canceled = Context::Background().WithCancel();
  canceled.Cancel();
  auto plans = client().Plans(canceled);
  ASSERT_FALSE(plans.has_value());
  EXPECT_EQ(plans.error().Text(),
            "连接控制面: Get \"" + fake().URL() + "/v1/plans\": context canceled");
  EXPECT_TRUE(fake().Requests().empty());
}

// Four calls in a row share one connection, so the client keeps it open between requests.
TEST_F(RequestTest, ConnectionsAreReused) {
  for (int i = 0; i < 4; ++i) ASSERT_TRUE(client().Plans(ctx()).has_value());
  EXPECT_EQ(fake().Server().ConnectionCount(), 1);
}

// The leaf comes from a CA the client does not trust, so the connection is refused. The message
// names the URL and mentions the certificate.
TEST_F(RequestTest, UntrustedCertificateIsRefused) {
  testsupport::TestCA stranger;
  testsupport::HttpsServer server(stranger.Leaf(), [](const testsupport::ServerRequest&) {
    return ServerReply::Json(200, R"({"plans":[]})");
  });
  auto other = Client::New(server.URL());
  ASSERT_TRUE(other.has_value());
  auto plans = other->Plans(ctx());
  ASSERT_FALSE(plans.has_value());
  EXPECT_THAT(plans.error().Text(), StartsWith("连接控制面: Get \"" + server.URL()));
  EXPECT_THAT(plans.error().Text(), HasSubstr("certificate"));
}

// The leaf comes from the trusted CA but names only elsewhere.example and 192.0.2.1. Neither the
// IP URL nor the localhost URL matches it, and both are refused.
TEST_F(RequestTest, CertificateForAnotherNameIsRefused) {
  const auto leaf = ca().IssueLeaf("elsewhere", {"elsewhere.example"}, {"192.0.2.1"});
  testsupport::HttpsServer server(leaf, [](const testsupport::ServerRequest&) {
    return ServerReply::Json(200, R"({"plans":[]})");
  });
  for (const auto& url : {server.URL(), server.LocalhostURL()}) {
    auto other = Client::New(url);
    ASSERT_TRUE(other.has_value());
    auto plans = other->Plans(ctx());
    ASSERT_FALSE(plans.has_value()) << url;
    EXPECT_THAT(plans.error().Text(), StartsWith("连接控制面: "));
  }
}

// A URL naming localhost passes certificate checks against the fixture's server, and Hostname()
// reports plain localhost.
TEST_F(RequestTest, LocalhostNameIsTrusted) {
  auto other = Client::New(fake().LocalhostURL());
  ASSERT_TRUE(other.has_value());
  EXPECT_EQ(other->Health(ctx()), std::nullopt);
  EXPECT_EQ(other->Hostname(), "localhost");
}

// Surrounding spaces, an upper-case scheme and trailing slashes are all accepted. The target shows
// the path is joined without a doubled slash.
TEST_F(RequestTest, UpperCaseSchemeAndSpacedBaseURLWork) {
  auto other = Client::New("  HTTPS://127.0.0.1:" + std::to_string(fake().Port()) + "//  ");
  ASSERT_TRUE(other.has_value());
  EXPECT_EQ(other->Health(ctx()), std::nullopt);
  EXPECT_EQ(onlyRequest().target, "/healthz");
}

// A redirect from HTTPS to plain HTTP fails the call in the connect stage without a second
// request. The error text does not contain the token.
TEST_F(RequestTest, RedirectToPlainHttpIsNotFollowed) {
  const auto token = fake().Scenario().accessToken;
  fake().Set("GET", "/v1/account",
             ServerReply::Redirect("http://127.0.0.1:" + std::to_string(fake().Port()) +
                                   "/v1/account-plain"));
  auto account = client().Account(ctx(), token);
  ASSERT_FALSE(account.has_value());
  EXPECT_THAT(account.error().Text(), StartsWith("连接控制面: Get \"" + fake().URL()));
  EXPECT_THAT(account.error().Text(), Not(HasSubstr(token)));
  EXPECT_EQ(fake().Requests().size(), 1u);
}

// A same-host HTTPS redirect with a relative Location is followed, and the result comes from the
// moved path.
TEST_F(RequestTest, RedirectToHttpsIsFollowed) {
  fake().Set("GET", "/v1/plans", ServerReply::Redirect("/v1/plans-moved", 301));
  fake().Set("GET", "/v1/plans-moved",
             ServerReply::Json(200, R"({"plans":[{"id":"moved","name":"M"}]})"));
  auto plans = client().Plans(ctx());
  ASSERT_TRUE(plans.has_value()) << plans.error().Text();
  EXPECT_EQ((*plans)->front().ID, "moved");
  EXPECT_EQ(fake().RequestsTo("GET", "/v1/plans-moved").size(), 1u);
}

// A 307 to another host is followed without the Authorization header. The second server answers
// 401, and that becomes the call's error.
TEST_F(RequestTest, RedirectToAnotherHostDropsTheToken) {
  testsupport::FakeControlPlane other(ca());
  const auto token = fake().Scenario().accessToken;
  fake().Set("GET", "/v1/account",
             ServerReply::Redirect(other.LocalhostURL() + "/v1/account", 307));
  auto account = client().Account(ctx(), token);
  ASSERT_FALSE(account.has_value());
  EXPECT_EQ(account.error().Text(), "控制面返回 HTTP 401 (unauthorized)");
  const auto requests = other.RequestsTo("GET", "/v1/account");
  ASSERT_EQ(requests.size(), 1u);
  EXPECT_EQ(requests[0].Header("Authorization"), std::nullopt);
}

// A redirect to itself is followed ten times: the first request plus ten redirects make 11. The
// client then gives up in the connect stage.
TEST_F(RequestTest, RedirectLoopStopsAfterTenHops) {
  fake().Set("GET", "/v1/plans", ServerReply::Redirect("/v1/plans", 302));
  auto plans = client().Plans(ctx());
  ASSERT_FALSE(plans.has_value());
  EXPECT_THAT(plans.error().Text(), StartsWith("连接控制面: "));
  EXPECT_EQ(fake().RequestsTo("GET", "/v1/plans").size(), 11u);
}

// The URL is read before the server stops because the expected message is built from it.
TEST_F(RequestTest, UnreachableServerIsATransportFailure) {
  const std::string url = fake().URL();
  fake().Server().Stop();
  auto plans = client().Plans(ctx());
  ASSERT_FALSE(plans.has_value());
  EXPECT_THAT(plans.error().Text(), StartsWith("连接控制面: Get \"" + url + "/v1/plans\": "));
}

// Infinity cannot be written as JSON, so encoding fails under its own stage prefix and nothing
// reaches the fake.
TEST_F(RequestTest, UnencodableBodyIsRefusedBeforeSending) {
  auto issued = client().IssueTunnelWithMetrics(ctx(), "t", "d", "r", "", 0, 0,
                                                std::numeric_limits<double>::infinity(), 0);
  ASSERT_FALSE(issued.has_value());
  EXPECT_THAT(issued.error().Text(), StartsWith("编码请求: "));
  EXPECT_TRUE(fake().Requests().empty());
}

// Health returns an optional error instead of a record. Only a status of exactly "ok" passes, and
// case matters; extra members are ignored. A missing or different status gives one fixed error, a
// wrong type fails decoding, and a failing HTTP status reports its code.
TEST_F(RequestTest, HealthTable) {
  struct Case {
    ServerReply reply;
    std::optional<std::string> error;
  } cases[] = {
      {ServerReply::Json(200, R"({"status":"ok"})"), std::nullopt},
      {ServerReply::Json(200, R"({"status":"ok","version":"x"})"), std::nullopt},
      {ServerReply::Json(200, R"({"status":"degraded"})"), "控制面健康状态异常"},
      {ServerReply::Json(200, R"({"status":"OK"})"), "控制面健康状态异常"},
      {ServerReply::Json(200, R"({})"), "控制面健康状态异常"},
      {ServerReply::Json(200, R"({"status":1})"),
       "解析控制面响应: json: cannot unmarshal number into field \"status\" of type string"},
      {ServerReply::Json(503, R"({"error":{"code":"maintenance"}})"),
       "控制面返回 HTTP 503 (maintenance)"},
  };
  for (const auto& c : cases) {
    fake().Set("GET", "/healthz", c.reply);
    const auto status = client().Health(ctx());
    if (c.error) {
      ASSERT_TRUE(status.has_value()) << c.reply.body;
      EXPECT_EQ(status->Text(), *c.error);
    } else {
      // gtest builds the streamed message only when the expectation fails, that is only when
      // status holds an error, so status is never dereferenced when empty.
      EXPECT_EQ(status, std::nullopt) << status->Text();
    }
  }
  // Every health call was made without a token; the first recorded one is enough to show no
  // Authorization header is sent.
  const auto request = fake().RequestsTo("GET", "/healthz").front();
  EXPECT_EQ(request.Header("Authorization"), std::nullopt);
}

// Runs without the fixture, with its own CA trusted for the scope, against a server that waits 20
// s. The background context has no deadline, so the client's own limit ends the exchange after
// about 15 s, between 14.9 s and 18 s.
TEST(SlowTransport, ExchangeIsLimitedToFifteenSeconds) {
  testsupport::TestCA ca;
  testsupport::ScopedTrust trust(ca);
  testsupport::HttpsServer server(ca.Leaf(), [](const testsupport::ServerRequest&) {
    ServerReply reply = ServerReply::Json(200, R"({"status":"ok"})");
    reply.delay = std::chrono::seconds(20);
    return reply;
  });
  auto client = Client::New(server.URL());
  ASSERT_TRUE(client.has_value());
  const auto start = Clock::now();
  const auto status = client->Health(Context::Background());
  const auto elapsed = Clock::now() - start;
  ASSERT_TRUE(status.has_value());
  EXPECT_THAT(status->Text(), StartsWith("连接控制面: "));
  EXPECT_GE(elapsed, std::chrono::milliseconds(14900));
  EXPECT_LT(elapsed, std::chrono::seconds(18));
}

}  // namespace
}  // namespace quelmaris::controlplane
