// The relay's WebSocket client on Windows (Beast over Schannel, on the relay's own Winsock
// connection) against the relay servers on the Linux side. The servers forward each binary
// message to a UDP echo gateway, so what a client sends comes back; they split every message
// longer than 4,096 bytes into frames of 4,096 bytes.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <cstdint>
#include <future>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "peers.h"
#include "support/blocking_websocket.h"
#include "support/byte_pattern.h"
#include "tcprelay/relay_socket.h"
#include "tcprelay/relay_url.h"
#include "tcprelay/websocket.h"

namespace quelmaris::winhttp {
namespace {

using nlohmann::json;
using ::testing::HasSubstr;
using testsupport::BlockingWebSocket;
using Clock = std::chrono::steady_clock;

class WebSocketTest : public PeerTest {
 protected:
  // The opening of `url` with the relay's token, connecting to `dialAddress` whatever the URL's
  // host is.
  static tcprelay::WebSocketDialOptions optionsFor(const tcprelay::RelayURL& url,
                                                   const std::string& token,
                                                   const std::string& dialAddress) {
    tcprelay::WebSocketDialOptions options;
    options.url = url;
    options.port = url.port;
    options.headers.push_back({"Authorization", SecretBytes("Bearer " + token)});
    options.dial = [dialAddress](const Context& dialCtx, std::string_view) {
      return tcprelay::DialTCP(dialCtx, dialAddress, std::chrono::seconds(10));
    };
    return options;
  }

  // `dialAddress`: where the connection goes, by default 127.0.0.1 and the URL's port.
  Result<std::unique_ptr<BlockingWebSocket>> dial(const std::string& url, const std::string& token,
                                                  const std::string& dialAddress = {}) {
    auto parsed = tcprelay::parseRelayURL(url);
    if (!parsed) return Fail(std::move(parsed.error()));
    return BlockingWebSocket::Dial(
        ctx(), optionsFor(*parsed, token,
                          dialAddress.empty() ? "127.0.0.1:" + parsed->port : dialAddress));
  }

  // Dials and waits until the server counts the session, so that what it is told to send
  // reaches this client.
  std::unique_ptr<BlockingWebSocket> open(const std::string& relay = "wss") {
    const std::string url = relay == "wss" ? peers().relayURL : peers().relayWsURL;
    const json before = state(relay);
    sizesBefore_ = before["receivedSizes"].size();
    const std::size_t sessions = before["sessions"];
    auto conn = dial(url, peers().relayToken);
    EXPECT_TRUE(conn.has_value()) << conn.error().Text();
    if (!conn) return nullptr;
    EXPECT_EQ(control("/peer/relay/wait-sessions",
                      {{"relay", relay}, {"count", sessions + 1}})["reached"],
              true);
    return std::move(*conn);
  }

  // Sizes of the binary messages the server received since open().
  json receivedSizes() {
    json sizes = state()["receivedSizes"];
    sizes.erase(sizes.begin(), sizes.begin() + static_cast<std::ptrdiff_t>(sizesBefore_));
    return sizes;
  }
  json state(const std::string& relay = "wss") {
    return control("/peer/relay/state", {{"relay", relay}});
  }
  void serverSends(json what, const std::string& relay = "wss") {
    what["relay"] = relay;
    control("/peer/relay/send", what);
  }
  // How the server saw the client's session end: {"ended", "code", "reason"}.
  json clientClose(const std::string& relay = "wss") {
    return control("/peer/relay/client-close", {{"relay", relay}, {"timeoutMs", 5000}});
  }

  void expectEcho(BlockingWebSocket& conn, std::size_t size, std::uint8_t seed) {
    const auto payload = testsupport::BytePattern(size, seed);
    ASSERT_EQ(conn.WriteBinary(payload), std::nullopt) << size;
    auto message = conn.Read();
    ASSERT_TRUE(message.has_value()) << size << ": " << message.error().Text();
    EXPECT_TRUE(message->binary);
    EXPECT_EQ(message->payload, payload) << size;
  }

  std::size_t sizesBefore_ = 0;
};

TEST_F(WebSocketTest, OpeningSendsTheTargetTheHostAndOnlyTheAuthorizationHeaderAdded) {
  auto conn = dial(peers().relayURL + "?region=eu%2D1", peers().relayToken);
  ASSERT_TRUE(conn.has_value()) << conn.error().Text();
  const json handshakes = state()["handshakes"];
  ASSERT_FALSE(handshakes.empty());
  const json& seen = handshakes.back();
  EXPECT_EQ(seen["target"], "/relay?region=eu%2D1");
  EXPECT_EQ(seen["host"], peers().relayURL.substr(6, peers().relayURL.size() - 6 - 6));
  EXPECT_EQ(seen["authorization"], "Bearer " + peers().relayToken);
  // The same opening as on every platform: no subprotocol, no extension, no agent name.
  EXPECT_EQ(seen["headerNames"].get<std::vector<std::string>>(),
            (std::vector<std::string>{"Host", "Upgrade", "Connection", "Sec-WebSocket-Key",
                                      "Sec-WebSocket-Version", "Authorization"}));
}

TEST_F(WebSocketTest, RefusedTokenFailsTheOpening) {
  const std::size_t before = state()["refused"];
  auto conn = dial(peers().relayURL, "wrong-token");
  ASSERT_FALSE(conn.has_value());
  EXPECT_EQ(conn.error().Text(), "websocket: bad handshake (HTTP 401)");
  EXPECT_EQ(state()["refused"], before + 1);
}

// The connection goes where the dial function connects: the URL's host is never looked up (this
// one does not resolve at all) and serves only as the Host header.
TEST_F(WebSocketTest, ConnectionGoesWhereTheDialConnectsWhateverTheURLsHost) {
  const std::string port = tcprelay::parseRelayURL(peers().relayWsURL)->port;
  const std::size_t sessions = state("ws")["sessions"];
  auto conn = dial("ws://relay.invalid:" + port + "/relay", peers().relayToken);
  ASSERT_TRUE(conn.has_value()) << conn.error().Text();
  ASSERT_EQ(
      control("/peer/relay/wait-sessions", {{"relay", "ws"}, {"count", sessions + 1}})["reached"],
      true);
  EXPECT_EQ(state("ws")["handshakes"].back()["host"], "relay.invalid:" + port);
  expectEcho(**conn, 300, 8);
}

// The relay's own dial refuses an address it cannot connect to as it is, before anything is sent.
TEST_F(WebSocketTest, MalformedDialAddressIsRefusedByTheDial) {
  const auto before = state()["handshakes"].size();
  for (const std::string address : {"127.0.0.1:99999", "127.0.0.1:4294967296", "127.0.0.1:"}) {
    auto conn = dial(peers().relayURL, peers().relayToken, address);
    ASSERT_FALSE(conn.has_value()) << address;
    EXPECT_EQ(conn.error().Text(), "dial tcp " + address + ": invalid address");
  }
  EXPECT_EQ(state()["handshakes"].size(), before);
}

TEST_F(WebSocketTest, OpeningLimitEndsAnOpeningThatGetsNoAnswer) {
  // The fake control plane takes the upgrade request and answers only after 10 s.
  control("/peer/reply", {{"method", "GET"}, {"path", "/hang"}, {"delayMs", 10000}});
  auto parsed = tcprelay::parseRelayURL("wss" + peers().apiURL.substr(5) + "/hang");
  ASSERT_TRUE(parsed.has_value());
  auto options = optionsFor(*parsed, peers().relayToken, "127.0.0.1:" + parsed->port);
  options.openingLimit = std::chrono::milliseconds(1000);
  const auto start = Clock::now();
  auto conn = BlockingWebSocket::Dial(ctx(), options);
  EXPECT_LT(Clock::now() - start, std::chrono::milliseconds(2500));
  ASSERT_FALSE(conn.has_value());
  EXPECT_TRUE(conn.error().Is(Condition::DeadlineExceeded)) << conn.error().Text();
}

TEST_F(WebSocketTest, CertificateFromAnUntrustedAuthorityIsRefused) {
  auto conn = dial(peers().untrustedRelayURL, peers().relayToken);
  ASSERT_FALSE(conn.has_value());
  EXPECT_THAT(conn.error().Text(), HasSubstr("certificate verify failed")) << conn.error().Text();
}

// The server is checked against the URL's host name, which is also sent as SNI.
TEST_F(WebSocketTest, CertificateForAnotherNameIsRefused) {
  auto conn = dial(peers().otherNameRelayURL, peers().relayToken);
  ASSERT_FALSE(conn.has_value());
  EXPECT_THAT(conn.error().Text(), HasSubstr("certificate verify failed")) << conn.error().Text();
}

TEST_F(WebSocketTest, BinaryMessagesTravelBothWays) {
  auto conn = open();
  ASSERT_TRUE(conn);
  expectEcho(*conn, 1, 1);
  expectEcho(*conn, 1400, 2);
  // Comes back in sixteen frames and is put together again.
  expectEcho(*conn, 65000, 3);
  EXPECT_EQ(receivedSizes(), json({1, 1400, 65000}));
}

TEST_F(WebSocketTest, MessagesOfTheLargestSizeAreSentAndAccepted) {
  auto conn = open();
  ASSERT_TRUE(conn);
  // Larger than a UDP datagram can be, so the gateway does not echo it.
  ASSERT_EQ(conn->WriteBinary(testsupport::BytePattern(65535, 6)), std::nullopt);
  serverSends({{"kind", "binary"}, {"size", 65535}, {"seed", 7}});
  auto message = conn->Read();
  ASSERT_TRUE(message.has_value()) << message.error().Text();
  EXPECT_TRUE(message->binary);
  EXPECT_EQ(message->payload, testsupport::BytePattern(65535, 7));
  EXPECT_EQ(receivedSizes(), json({65535}));
}

TEST_F(WebSocketTest, ReadsOutlastTheOpeningLimit) {
  auto parsed = tcprelay::parseRelayURL(peers().relayURL);
  ASSERT_TRUE(parsed.has_value());
  auto options = optionsFor(*parsed, peers().relayToken, "127.0.0.1:" + parsed->port);
  options.openingLimit = std::chrono::milliseconds(1000);
  auto conn = BlockingWebSocket::Dial(ctx(), options);
  ASSERT_TRUE(conn.has_value()) << conn.error().Text();
  auto pending = std::async(std::launch::async, [&] { return (*conn)->Read(); });
  std::this_thread::sleep_for(std::chrono::milliseconds(2500));
  serverSends({{"kind", "binary"}, {"size", 5}, {"seed", 2}});
  ASSERT_EQ(pending.wait_for(std::chrono::seconds(5)), std::future_status::ready);
  auto message = pending.get();
  ASSERT_TRUE(message.has_value()) << message.error().Text();
  EXPECT_EQ(message->payload, testsupport::BytePattern(5, 2));
}

TEST_F(WebSocketTest, PlainWebSocketToThisMachine) {
  auto conn = open("ws");
  ASSERT_TRUE(conn);
  expectEcho(*conn, 1200, 4);
  conn->Close(1000, "tunnel closed", std::chrono::seconds(2));
  const json close = clientClose("ws");
  EXPECT_EQ(close["code"], 1000);
}

TEST_F(WebSocketTest, FragmentedMessageFromTheServerIsReassembled) {
  auto conn = open();
  ASSERT_TRUE(conn);
  serverSends({{"kind", "binary"}, {"size", 10000}, {"seed", 9}});
  auto message = conn->Read();
  ASSERT_TRUE(message.has_value()) << message.error().Text();
  EXPECT_TRUE(message->binary);
  EXPECT_EQ(message->payload, testsupport::BytePattern(10000, 9));
}

TEST_F(WebSocketTest, TextAndEmptyMessagesArriveAsSuchAndTheConnectionGoesOn) {
  auto conn = open();
  ASSERT_TRUE(conn);
  serverSends({{"kind", "text"}, {"text", "hello"}});
  serverSends({{"kind", "binary"}, {"size", 0}});
  serverSends({{"kind", "binary"}, {"size", 3}, {"seed", 1}});
  auto text = conn->Read();
  ASSERT_TRUE(text.has_value()) << text.error().Text();
  EXPECT_FALSE(text->binary);
  EXPECT_EQ(std::string(text->payload.begin(), text->payload.end()), "hello");
  auto empty = conn->Read();
  ASSERT_TRUE(empty.has_value()) << empty.error().Text();
  EXPECT_TRUE(empty->binary);
  EXPECT_TRUE(empty->payload.empty());
  auto after = conn->Read();
  ASSERT_TRUE(after.has_value()) << after.error().Text();
  EXPECT_EQ(after->payload, testsupport::BytePattern(3, 1));
}

TEST_F(WebSocketTest, MessageOverTheLimitFailsTheReadAndTheServerSees1009) {
  auto conn = open();
  ASSERT_TRUE(conn);
  serverSends({{"kind", "binary"}, {"size", 70000}, {"seed", 5}});
  auto message = conn->Read();
  ASSERT_FALSE(message.has_value());
  EXPECT_EQ(tcprelay::CloseCode(message.error()), std::nullopt);
  const json close = clientClose();
  EXPECT_EQ(close["ended"], true);
  EXPECT_EQ(close["code"], 1009);
}

TEST_F(WebSocketTest, ClientCloseSendsTheCodeAndReasonAndEndsPendingReads) {
  auto conn = open();
  ASSERT_TRUE(conn);
  auto pending = std::async(std::launch::async, [&] { return conn->Read(); });
  ASSERT_EQ(pending.wait_for(std::chrono::milliseconds(200)), std::future_status::timeout);
  const auto start = Clock::now();
  conn->Close(1000, "tunnel closed", std::chrono::seconds(2));
  EXPECT_LT(Clock::now() - start, std::chrono::milliseconds(2500));
  ASSERT_EQ(pending.wait_for(std::chrono::seconds(3)), std::future_status::ready);
  auto read = pending.get();
  ASSERT_FALSE(read.has_value());
  EXPECT_TRUE(tcprelay::IsClosedConnection(read.error())) << read.error().Text();
  const json close = clientClose();
  EXPECT_EQ(close["ended"], true);
  EXPECT_EQ(close["code"], 1000);
  EXPECT_EQ(close["reason"], "tunnel closed");

  // Later calls do nothing; writes and reads report the connection closed.
  conn->Close(1011, "again", std::chrono::seconds(2));
  auto write = conn->WriteBinary(testsupport::BytePattern(4, 0));
  ASSERT_TRUE(write.has_value());
  EXPECT_TRUE(tcprelay::IsClosedConnection(*write)) << write->Text();
  EXPECT_FALSE(conn->Read().has_value());
}

TEST_F(WebSocketTest, CloseWaitsAtMostItsLimitForAStalledServer) {
  serverSends({{"kind", "stall"}});
  auto conn = open();
  ASSERT_TRUE(conn);
  // Fill what the server no longer reads, so the close frame cannot go out at once.
  const auto big = testsupport::BytePattern(65535, 1);
  auto writer = std::async(std::launch::async, [&] {
    for (int i = 0; i < 400; ++i) {
      if (conn->WriteBinary(big)) return;
    }
  });
  std::this_thread::sleep_for(std::chrono::milliseconds(500));
  const auto start = Clock::now();
  conn->Close(1000, "tunnel closed", std::chrono::seconds(2));
  const auto elapsed = Clock::now() - start;
  EXPECT_LT(elapsed, std::chrono::milliseconds(3000));
  // The blocked write ends with the close.
  ASSERT_EQ(writer.wait_for(std::chrono::seconds(3)), std::future_status::ready);
}

struct ServerCloseCase {
  int code;
  const char* text;
};

// Names the case in test listings instead of dumping its bytes (pointers that change every run).
void PrintTo(const ServerCloseCase& c, std::ostream* os) { *os << c.code; }

class ServerCloseTest : public WebSocketTest,
                        public ::testing::WithParamInterface<ServerCloseCase> {};

TEST_P(ServerCloseTest, ReadReportsTheServersCloseCode) {
  auto conn = open();
  ASSERT_TRUE(conn);
  serverSends({{"kind", "close"}, {"code", GetParam().code}, {"reason", "bye"}});
  auto message = conn->Read();
  ASSERT_FALSE(message.has_value());
  EXPECT_EQ(tcprelay::CloseCode(message.error()), GetParam().code);
  EXPECT_EQ(message.error().Text(), GetParam().text);
}

// Many servers reset the connection right after their close frame.
TEST_P(ServerCloseTest, CloseFollowedByAResetStillReportsTheCode) {
  auto conn = open();
  ASSERT_TRUE(conn);
  serverSends({{"kind", "closeThenReset"}, {"code", GetParam().code}});
  auto message = conn->Read();
  ASSERT_FALSE(message.has_value());
  EXPECT_EQ(tcprelay::CloseCode(message.error()), GetParam().code);
  EXPECT_EQ(message.error().Text(), GetParam().text);
}

INSTANTIATE_TEST_SUITE_P(
    Codes, ServerCloseTest,
    ::testing::Values(ServerCloseCase{1000, "websocket: close 1000 (normal)"},
                      ServerCloseCase{1001, "websocket: close 1001 (going away)"},
                      ServerCloseCase{1011, "websocket: close 1011 (internal server error)"}),
    [](const auto& info) { return std::to_string(info.param.code); });

}  // namespace
}  // namespace quelmaris::winhttp
