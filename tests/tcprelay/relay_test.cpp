/*
 * Runs runRelay from start to end through RunningRelay against a local RelayServer that speaks
 * WebSocket, with or without TLS, and forwards binary messages to an EchoGateway, while a UdpPeer
 * plays the local WireGuard side. A datagram sent to the relay's listen address travels as one
 * binary message, the gateway echoes it, and the reply returns to the last sender. The tests cover
 * the ready file's content and permissions, the handshake the server sees, which messages are
 * dropped, every way a run can end, opening failures and certificate checks. They also check that
 * a run leaves no ready file, route, descriptor or thread behind.
 */
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <regex>

#include "relay_harness.h"
#include "support/byte_pattern.h"
#include "support/relay_server.h"
#include "support/temp_dir.h"
#include "support/test_ca.h"

namespace quelmaris::tcprelay {
namespace {

using namespace std::chrono_literals;
using testing::FakeRouting;
using ::testing::HasSubstr;
using testing::Pattern;
using testing::RunningRelay;
using ::testing::StartsWith;
using testing::UdpPeer;
using testing::WaitForFile;

// MakeOptions wraps this token in white space; the handshake must still show "Bearer test-token",
// which proves the relay trims it.
constexpr const char* kToken = "test-token";

class RelayTest : public ::testing::Test {
 protected:
  // By default the leaf comes from the trusted CA; callers pass another leaf to test the name
  // check or an untrusted authority. The server accepts only kToken and forwards to gateway_.
  std::unique_ptr<testsupport::RelayServer> StartServer(
      bool tls = true, const testsupport::CertificateFiles* leaf = nullptr) {
    testsupport::RelayServerOptions options;
    options.tls = tls;
    options.certFile = leaf ? leaf->certFile : ca_.Leaf().certFile;
    options.keyFile = leaf ? leaf->keyFile : ca_.Leaf().keyFile;
    options.token = kToken;
    options.gateway = gateway_.Address();
    return std::make_unique<testsupport::RelayServer>(std::move(options));
  }

  Options MakeOptions(const std::string& url) {
    Options options;
    options.URL = url;
    // Leading spaces and a trailing newline, so every test that connects also checks that the
    // token is trimmed.
    options.Token = SecretBytes(std::string("  ") + kToken + "\n");
    // Both files sit in a runtime subdirectory, whose 0700 mode CarriesDatagramsBothWaysOverTLS
    // checks.
    options.ReadyFile = dir_.Join("runtime/tcp-relay-x.ready");
    options.StopFile = dir_.Join("runtime/tcp-relay-x.stop");
    return options;
  }

  // Waits for the ready file and returns the listen address it names.
  std::string WaitUntilReady(const RunningRelay& relay) {
    auto text = WaitForFile(relay.options().ReadyFile, 10s);
    if (!text) {
      ADD_FAILURE() << "no ready file";
      return {};
    }
    std::smatch match;
    static const std::regex shape(
        R"re(^\{"listenAddress":"(127\.0\.0\.1:([0-9]+))","serverIp":"127\.0\.0\.1"\}$)re");
    if (!std::regex_match(*text, match, shape)) {
      ADD_FAILURE() << "ready file: " << *text;
      return {};
    }
    EXPECT_NE(match[2].str(), "0");
    return match[1].str();
  }

  // One datagram through the relay and back.
  void ExpectRoundTrip(UdpPeer& peer, const std::string& listen, std::size_t size,
                       std::uint8_t seed) {
    auto payload = Pattern(size, seed);
    // ASSERT here returns only from this helper; the calling test goes on after a failure.
    ASSERT_TRUE(peer.SendTo(listen, payload));
    auto reply = peer.Receive(5s);
    ASSERT_TRUE(reply.has_value()) << "no reply for " << size << " bytes";
    EXPECT_EQ(*reply, payload);
  }

  testsupport::TestCA ca_;
  testsupport::ScopedTrust trust_{ca_};
  testsupport::TempDir dir_;
  testsupport::EchoGateway gateway_;
  FakeRouting routing_;
};

TEST_F(RelayTest, CarriesDatagramsBothWaysOverTLS) {
  auto server = StartServer();
  // Filled in by onRemove, so it shows the state at the moment the route is removed. The defaults
  // are the opposite of what is expected, so a removal that never happens fails both checks.
  struct AtRouteRemoval {
    bool readyFilePresent = true;
    bool listenPortFree = false;
  } seen;
  std::string listen;
  // Captures listen by reference; it is set before the run can end and call this.
  routing_.onRemove = [&] {
    seen.readyFilePresent = sys::FileExists(dir_.Join("runtime/tcp-relay-x.ready"));
    auto address = resolveUDPAddress(listen);
    seen.listenPortFree = address && UDPSocket::Bind(*address).has_value();
  };
  // The path and query, including the escape %2D, must reach the server exactly as written.
  RunningRelay relay(MakeOptions(server->URL("localhost", "/v1/relay?region=eu%2D1")), routing_);
  listen = WaitUntilReady(relay);
  ASSERT_FALSE(listen.empty());

  struct stat st {};
  ASSERT_EQ(::stat(relay.options().ReadyFile.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0600u);
  ASSERT_EQ(::stat(dir_.Join("runtime").c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0700u);
  // No ".tmp" file may be left next to the ready file.
  EXPECT_FALSE(sys::FileExists(relay.options().ReadyFile + ".tmp"));

  UdpPeer wireguard;
  ExpectRoundTrip(wireguard, listen, 1, 1);
  ExpectRoundTrip(wireguard, listen, 1400, 2);
  // 65000 bytes still goes as one message; the server records one size per datagram, in order.
  ExpectRoundTrip(wireguard, listen, 65000, 3);
  EXPECT_EQ(server->ReceivedSizes(), (std::vector<std::size_t>{1, 1400, 65000}));

  EXPECT_EQ(routing_.resolvedHosts, std::vector<std::string>{"localhost"});
  EXPECT_EQ(routing_.routedAddresses, std::vector<std::string>{"127.0.0.1"});
  auto handshakes = server->Handshakes();
  ASSERT_EQ(handshakes.size(), 1u);
  EXPECT_EQ(handshakes[0].target, "/v1/relay?region=eu%2D1");
  EXPECT_EQ(handshakes[0].host, "localhost:" + std::to_string(server->Port()));
  EXPECT_EQ(handshakes[0].authorization, "Bearer test-token");
  // Exactly these headers, in this order, and nothing else.
  EXPECT_EQ(handshakes[0].headerNames,
            (std::vector<std::string>{"Host", "Upgrade", "Connection", "Sec-WebSocket-Key",
                                      "Sec-WebSocket-Version", "Authorization"}));

  // Cancel ends the run cleanly, and the client closes with 1000 "tunnel closed".
  relay.Cancel();
  auto result = relay.Wait(5s);
  ASSERT_TRUE(result.has_value());
  EXPECT_FALSE(result->has_value()) << (*result)->Text();
  EXPECT_FALSE(sys::FileExists(relay.options().ReadyFile));
  auto close = server->WaitForClientClose(5s);
  ASSERT_TRUE(close.has_value());
  EXPECT_EQ(close->code, 1000);
  EXPECT_EQ(close->reason, "tunnel closed");
  // The route goes last: after the ready file and the socket.
  EXPECT_EQ(routing_.removals, 1);
  EXPECT_FALSE(seen.readyFilePresent);
  EXPECT_TRUE(seen.listenPortFree);
}

TEST_F(RelayTest, PlainWebSocketToThisMachine) {
  auto server = StartServer(/*tls=*/false);
  auto options = MakeOptions(server->URL("127.0.0.1", ""));
  // The spaces are trimmed, and port 0 lets the system choose; WaitUntilReady rejects a ready file
  // that reports 0.
  options.ListenAddress = " 127.0.0.1:0 ";
  RunningRelay relay(std::move(options), routing_);
  auto listen = WaitUntilReady(relay);
  UdpPeer wireguard;
  ExpectRoundTrip(wireguard, listen, 200, 9);
  // A URL with no path is requested as "/".
  EXPECT_EQ(server->Handshakes().at(0).target, "/");
  relay.Cancel();
  auto result = relay.Wait(5s);
  ASSERT_TRUE(result.has_value());
  EXPECT_FALSE(result->has_value());
}

TEST_F(RelayTest, ZeroLengthDatagramTravelsAsEmptyMessageAndEmptyRepliesAreDropped) {
  auto server = StartServer();
  RunningRelay relay(MakeOptions(server->URL()), routing_);
  auto listen = WaitUntilReady(relay);
  UdpPeer wireguard;
  ASSERT_TRUE(wireguard.SendTo(listen, {}));
  // The gateway echoes the empty datagram and the server sends it back as an empty message,
  // which the relay drops.
  EXPECT_FALSE(wireguard.Receive(300ms).has_value());
  // Size 0 shows the empty datagram went out as an empty binary message, and the gateway saw it.
  EXPECT_EQ(server->ReceivedSizes(), std::vector<std::size_t>{0});
  EXPECT_EQ(gateway_.Echoed(), 1u);
  // The relay still works after the dropped reply.
  ExpectRoundTrip(wireguard, listen, 10, 4);
}

TEST_F(RelayTest, RepliesGoToTheLastSenderAndEarlyMessagesAreDropped) {
  auto server = StartServer();
  RunningRelay relay(MakeOptions(server->URL()), routing_);
  auto listen = WaitUntilReady(relay);
  // Waiting for the session makes sure the early message reaches a connected relay that has no
  // peer yet.
  ASSERT_TRUE(server->WaitForSessions(1, 5s));

  // No peer yet: dropped, not queued.
  server->SendBinary(Pattern(50, 50));
  std::this_thread::sleep_for(200ms);

  UdpPeer first;
  UdpPeer second;
  ExpectRoundTrip(first, listen, 20, 20);
  // first gets only its own reply, nothing else.
  EXPECT_FALSE(first.Receive(200ms).has_value());

  ExpectRoundTrip(second, listen, 30, 30);
  // A server message sent without any request goes to second, the latest sender, and never to
  // first.
  server->SendBinary(Pattern(40, 40));
  auto pushed = second.Receive(5s);
  ASSERT_TRUE(pushed.has_value());
  EXPECT_EQ(*pushed, Pattern(40, 40));
  EXPECT_FALSE(first.Receive(200ms).has_value());
}

// A stop file of only white space means none, even where a file of that name exists.
TEST_F(RelayTest, BlankStopFileIsNotWatched) {
  auto server = StartServer();
  auto options = MakeOptions(server->URL());
  options.StopFile = "  ";
  // An empty optional means the write succeeded, so a file named by two spaces really exists in
  // the working directory.
  ASSERT_FALSE(sys::WriteFile("  ", "stop", 0600).has_value());
  RunningRelay relay(std::move(options), routing_);
  auto listen = WaitUntilReady(relay);
  std::this_thread::sleep_for(1200ms);  // more than two rounds of the watcher
  UdpPeer wireguard;
  ExpectRoundTrip(wireguard, listen, 8, 3);
  // No result after 0ms means the relay is still running.
  EXPECT_FALSE(relay.Wait(0ms).has_value());
  (void)sys::RemoveFile("  ");
}

TEST_F(RelayTest, TextAndEmptyMessagesAreDroppedAndTheRelayGoesOn) {
  auto server = StartServer();
  RunningRelay relay(MakeOptions(server->URL()), routing_);
  auto listen = WaitUntilReady(relay);
  UdpPeer wireguard;
  ExpectRoundTrip(wireguard, listen, 8, 1);
  // Neither a text message nor an empty binary message ends the run or reaches the peer.
  server->SendText("hello");
  server->SendBinary({});
  EXPECT_FALSE(wireguard.Receive(300ms).has_value());
  ExpectRoundTrip(wireguard, listen, 9, 2);
  EXPECT_FALSE(relay.Wait(0ms).has_value());
}

// Each way the test ends a running relay. The ThenReset endings call SendCloseFrameOnly with true,
// Close1011Held calls it with false, and Deadline does nothing and lets the parent context expire.
enum class Ending {
  Cancel,
  StopFile,
  Close1000,
  Close1001,
  Close1011,
  Close1000ThenReset,
  Close1011ThenReset,
  Close1011Held,
  Reset,
  Deadline
};

struct EndingCase {
  const char* name;
  Ending ending;
  const char* error;  // nullptr: ends without error; "" any error
};

// Names the case in test listings instead of dumping its bytes (pointers that change every run).
void PrintTo(const EndingCase& c, std::ostream* os) { *os << c.name; }

class RelayEndingTest : public RelayTest, public ::testing::WithParamInterface<EndingCase> {};

TEST_P(RelayEndingTest, EndsAsExpectedAndLeavesNothingBehind) {
  const auto& c = GetParam();
  auto server = StartServer();
  // Only the Deadline case gets a parent that expires after 1500ms; the case expects that to end
  // the run without an error.
  const Context parent = c.ending == Ending::Deadline ? Context::Background().WithTimeout(1500ms)
                                                      : Context::Background();
  RunningRelay relay(MakeOptions(server->URL()), routing_, parent);
  auto listen = WaitUntilReady(relay);
  UdpPeer wireguard;
  ExpectRoundTrip(wireguard, listen, 100, 7);

  // Used only by the StopFile case, to show the stop file was noticed within 1500ms.
  const auto start = std::chrono::steady_clock::now();
  switch (c.ending) {
    case Ending::Cancel:
      relay.Cancel();
      break;
    case Ending::StopFile:
      ASSERT_FALSE(sys::WriteFile(relay.options().StopFile, "stop", 0600).has_value());
      break;
    case Ending::Close1000:
      server->SendClose(1000, "bye");
      break;
    case Ending::Close1001:
      server->SendClose(1001, "restarting");
      break;
    case Ending::Close1011:
      server->SendClose(1011, "broken");
      break;
    case Ending::Close1000ThenReset:
      server->SendCloseFrameOnly(1000, true);
      break;
    case Ending::Close1011ThenReset:
      server->SendCloseFrameOnly(1011, true);
      break;
    case Ending::Close1011Held:
      // The pending read of the server takes one more datagram, then nothing reads the
      // client's answer to the close frame and the connection stays open.
      server->Stall(true);
      wireguard.SendTo(listen, testsupport::BytePattern(10, 1));
      std::this_thread::sleep_for(200ms);
      server->SendCloseFrameOnly(1011, false);
      break;
    case Ending::Reset:
      server->Drop();
      break;
    case Ending::Deadline:
      break;
  }
  auto result = relay.Wait(5s);
  ASSERT_TRUE(result.has_value()) << "relay did not end";
  // A null error means a clean end. Otherwise any non-empty text is accepted, and an exact match
  // is required only when error is non-empty.
  if (c.error == nullptr) {
    EXPECT_FALSE(result->has_value()) << (*result)->Text();
  } else {
    ASSERT_TRUE(result->has_value());
    EXPECT_FALSE((*result)->Text().empty());
    if (*c.error != '\0') {
      EXPECT_EQ((*result)->Text(), c.error);
    }
  }
  if (c.ending == Ending::StopFile) {
    EXPECT_LT(std::chrono::steady_clock::now() - start, 1500ms);
    EXPECT_TRUE(sys::FileExists(relay.options().StopFile)) << "the stop file is its creator's";
  }
  EXPECT_FALSE(sys::FileExists(relay.options().ReadyFile));
  // Every ending removes the route exactly once.
  EXPECT_EQ(routing_.removals, 1);
  // A stalled server notices the closed connection only once it reads again.
  if (c.ending == Ending::Close1011Held) server->Stall(false);
  EXPECT_TRUE(server->WaitForNoSessions(5s));
}

// A close of 1000 or 1001 ends the run cleanly, even when a reset follows. A 1011 close gives the
// same error whether it is followed by a reset, held open or completed. A bare reset gives some
// error, whatever its text.
INSTANTIATE_TEST_SUITE_P(
    Endings, RelayEndingTest,
    ::testing::Values(EndingCase{"Cancel", Ending::Cancel, nullptr},
                      EndingCase{"StopFile", Ending::StopFile, nullptr},
                      EndingCase{"Close1000", Ending::Close1000, nullptr},
                      EndingCase{"Close1001", Ending::Close1001, nullptr},
                      EndingCase{"Close1011", Ending::Close1011,
                                 "websocket: close 1011 (internal server error)"},
                      EndingCase{"Close1000ThenReset", Ending::Close1000ThenReset, nullptr},
                      EndingCase{"Close1011ThenReset", Ending::Close1011ThenReset,
                                 "websocket: close 1011 (internal server error)"},
                      EndingCase{"Close1011Held", Ending::Close1011Held,
                                 "websocket: close 1011 (internal server error)"},
                      EndingCase{"Reset", Ending::Reset, ""},
                      EndingCase{"Deadline", Ending::Deadline, nullptr}),
    [](const auto& info) { return std::string(info.param.name); });

TEST_F(RelayTest, OversizedMessageEndsTheRelayAndTheServerSees1009) {
  auto server = StartServer();
  RunningRelay relay(MakeOptions(server->URL()), routing_);
  auto listen = WaitUntilReady(relay);
  UdpPeer wireguard;
  ExpectRoundTrip(wireguard, listen, 10, 1);
  // 70000 bytes is too large while 65000 passed in CarriesDatagramsBothWaysOverTLS, so the relay's
  // limit lies between them; the relay ends with an error and closes with 1009.
  server->SendBinary(Pattern(70000, 1));
  auto result = relay.Wait(5s);
  ASSERT_TRUE(result.has_value());
  ASSERT_TRUE(result->has_value());
  auto close = server->WaitForClientClose(5s);
  ASSERT_TRUE(close.has_value());
  EXPECT_EQ(close->code, 1009);
  // Nothing of the oversized message reaches the peer.
  EXPECT_FALSE(wireguard.Receive(100ms).has_value());
  EXPECT_FALSE(sys::FileExists(relay.options().ReadyFile));
}

TEST_F(RelayTest, RefusedTokenFailsTheOpening) {
  auto server = StartServer();
  auto options = MakeOptions(server->URL());
  options.Token = SecretBytes("wrong-token");
  RunningRelay relay(std::move(options), routing_);
  auto result = relay.Wait(10s);
  ASSERT_TRUE(result.has_value());
  ASSERT_TRUE(result->has_value());
  // A 401 response fails the opening under the opening prefix. No session forms, but the route was
  // made and is removed.
  EXPECT_EQ((*result)->Text(), "建立 TCP/TLS 备用通道: websocket: bad handshake (HTTP 401)");
  EXPECT_EQ(server->RefusedHandshakes(), 1u);
  EXPECT_EQ(server->Sessions(), 0u);
  EXPECT_FALSE(sys::FileExists(relay.options().ReadyFile));
  EXPECT_EQ(routing_.removals, 1);
}

// The stored session is only as trustworthy as the user's own files: a token that could end the
// opening's header line early or start another one never gets on the wire.
TEST_F(RelayTest, ATokenWithControlCharactersIsRefusedBeforeAnythingIsDialled) {
  auto server = StartServer();
  for (const std::string& token :
       {std::string("test-token\r\nX-Injected: 1"), std::string("test-token\0tail", 15)}) {
    auto options = MakeOptions(server->URL());
    options.Token = SecretBytes(token);
    RunningRelay relay(std::move(options), routing_);
    auto result = relay.Wait(10s);
    ASSERT_TRUE(result.has_value());
    ASSERT_TRUE(result->has_value());
    EXPECT_EQ((*result)->Text(),
              "建立 TCP/TLS 备用通道: net/http: invalid header field value for \"Authorization\"");
  }
  // The server never saw a handshake, and no host was resolved, so the token is checked before
  // resolution.
  EXPECT_EQ(server->RefusedHandshakes(), 0u);
  EXPECT_EQ(server->Sessions(), 0u);
  EXPECT_TRUE(routing_.resolvedHosts.empty());
}

TEST_F(RelayTest, BlankReadyFileFailsOnlyAfterTheConnectionOpened) {
  auto server = StartServer();
  auto options = MakeOptions(server->URL());
  // A blank ready-file path is caught only after the connection opened, so one session forms and
  // is closed normally with 1000.
  options.ReadyFile = "  ";
  RunningRelay relay(std::move(options), routing_);
  auto result = relay.Wait(10s);
  ASSERT_TRUE(result.has_value());
  ASSERT_TRUE(result->has_value());
  EXPECT_EQ((*result)->Text(), "TCP/TLS 备用通道缺少就绪文件");
  EXPECT_EQ(server->Sessions(), 1u);
  auto close = server->WaitForClientClose(5s);
  ASSERT_TRUE(close.has_value());
  EXPECT_EQ(close->code, 1000);
  EXPECT_EQ(close->reason, "tunnel closed");
}

TEST_F(RelayTest, ServerIsVerifiedAgainstTheURLHostWhateverAddressIsDialed) {
  // The certificate names relay.test only; the fake resolver sends every host to 127.0.0.1.
  auto named = ca_.IssueLeaf("relay-test", {"relay.test"}, {});
  auto server = StartServer(/*tls=*/true, &named);
  {
    RunningRelay relay(MakeOptions(server->URL("relay.test")), routing_);
    auto listen = WaitUntilReady(relay);
    UdpPeer wireguard;
    ExpectRoundTrip(wireguard, listen, 64, 5);
  }
  RunningRelay wrongName(MakeOptions(server->URL("127.0.0.1")), routing_);
  auto result = wrongName.Wait(10s);
  ASSERT_TRUE(result.has_value());
  ASSERT_TRUE(result->has_value());
  EXPECT_THAT((*result)->Text(), StartsWith("建立 TCP/TLS 备用通道: "));
  EXPECT_THAT((*result)->Text(), HasSubstr("certificate verify failed"));
}

TEST_F(RelayTest, CertificateFromAnUntrustedAuthorityIsRefused) {
  // This CA is not under ScopedTrust, so its leaf must be refused before any session forms.
  testsupport::TestCA stranger;
  auto server = StartServer(/*tls=*/true, &stranger.Leaf());
  RunningRelay relay(MakeOptions(server->URL("localhost")), routing_);
  auto result = relay.Wait(10s);
  ASSERT_TRUE(result.has_value());
  ASSERT_TRUE(result->has_value());
  EXPECT_THAT((*result)->Text(), StartsWith("建立 TCP/TLS 备用通道: "));
  EXPECT_THAT((*result)->Text(), HasSubstr("certificate verify failed"));
  EXPECT_EQ(server->Sessions(), 0u);
}

TEST_F(RelayTest, CancelEndsAnOpeningThatHangs) {
  // A listener that never answers: the TCP connection completes, the upgrade never does.
  int listener = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in sa{};
  sa.sin_family = AF_INET;
  sa.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  ASSERT_EQ(::bind(listener, reinterpret_cast<sockaddr*>(&sa), sizeof sa), 0);
  // The backlog completes the TCP connection, but nothing ever accepts or reads it, so the upgrade
  // request never gets an answer.
  ASSERT_EQ(::listen(listener, 4), 0);
  socklen_t len = sizeof sa;
  ASSERT_EQ(::getsockname(listener, reinterpret_cast<sockaddr*>(&sa), &len), 0);

  RunningRelay relay(MakeOptions("ws://127.0.0.1:" + std::to_string(ntohs(sa.sin_port)) + "/r"),
                     routing_);
  // Still running after 300ms means the run is stuck in the opening.
  EXPECT_FALSE(relay.Wait(300ms).has_value());
  relay.Cancel();
  auto result = relay.Wait(3s);
  ::close(listener);
  ASSERT_TRUE(result.has_value());
  ASSERT_TRUE(result->has_value());
  // A cancel during the opening is an error under the opening prefix, and the route made before
  // the dial is still removed.
  EXPECT_EQ((*result)->Text(), "建立 TCP/TLS 备用通道: context canceled");
  EXPECT_EQ(routing_.removals, 1);
}

TEST_F(RelayTest, CloseFrameWaitsAtMostTwoSecondsForAStalledServer) {
  auto server = StartServer();
  // A stalled server never answers the client's close frame. The run still has to end cleanly well
  // within 3500ms, which allows for the two-second wait named in the test's title.
  server->Stall(true);
  RunningRelay relay(MakeOptions(server->URL()), routing_);
  WaitUntilReady(relay);
  const auto start = std::chrono::steady_clock::now();
  relay.Cancel();
  auto result = relay.Wait(6s);
  const auto took = std::chrono::steady_clock::now() - start;
  ASSERT_TRUE(result.has_value());
  EXPECT_FALSE(result->has_value());
  EXPECT_LT(took, 3500ms);
  EXPECT_FALSE(sys::FileExists(relay.options().ReadyFile));
}

TEST_F(RelayTest, ReleasesEveryDescriptorAndThread) {
  auto server = StartServer();
  {
    // Warm up lazily created process-wide state (resolver, OpenSSL) before counting.
    RunningRelay relay(MakeOptions(server->URL()), routing_);
    WaitUntilReady(relay);
  }
  ASSERT_TRUE(server->WaitForNoSessions(5s));
  // Open descriptors and threads are counted from /proc, so the check only works on Linux.
  const auto fds = testing::CountEntries("/proc/self/fd");
  const auto threads = testing::CountEntries("/proc/self/task");
  std::string listen;
  {
    RunningRelay relay(MakeOptions(server->URL()), routing_);
    listen = WaitUntilReady(relay);
    UdpPeer wireguard;
    ExpectRoundTrip(wireguard, listen, 500, 3);
    relay.Cancel();
    ASSERT_TRUE(relay.Wait(5s).has_value());
  }
  ASSERT_TRUE(server->WaitForNoSessions(5s));
  EXPECT_EQ(testing::CountEntries("/proc/self/fd"), fds);
  EXPECT_EQ(testing::CountEntries("/proc/self/task"), threads);
  auto address = resolveUDPAddress(listen);
  ASSERT_TRUE(address.has_value());
  // A fresh bind succeeds, so the listen port was given back.
  EXPECT_TRUE(UDPSocket::Bind(*address).has_value());
}

// The options are checked before anything is dialled, each failure with its own message.

struct OptionCase {
  // One bad option set with the exact error text it must produce.
  std::string url;
  std::string token;
  std::string listen;
  std::string error;
  bool resolves;  // whether the checks passed far enough to resolve the host
};

// Names the case by its URL in test listings instead of dumping its bytes.
void PrintTo(const OptionCase& c, std::ostream* os) { *os << ::testing::PrintToString(c.url); }

class RelayOptionsTest : public ::testing::TestWithParam<OptionCase> {};

TEST_P(RelayOptionsTest, RefusesBadOptionsWithItsMessage) {
  const auto& c = GetParam();
  testsupport::TempDir dir;
  FakeRouting routing;
  Options options;
  options.URL = c.url;
  options.Token = SecretBytes(c.token);
  options.ListenAddress = c.listen;
  options.ReadyFile = dir.Join("relay.ready");
  // Each case has to fail; resolvedHosts and routedAddresses show how far the checks got.
  auto err = runRelay(Context::Background(), options, routing.Hooks());
  ASSERT_TRUE(err.has_value());
  EXPECT_EQ(err->Text(), c.error);
  EXPECT_EQ(routing.resolvedHosts.empty(), !c.resolves);
  // A route ensured before the failure is removed again.
  EXPECT_EQ(routing.removals, static_cast<int>(routing.routedAddresses.size()));
  EXPECT_FALSE(sys::FileExists(options.ReadyFile));
}

constexpr const char* kBadURL = "TCP/TLS 备用通道地址无效";
constexpr const char* kNeedsTLS = "公网 TCP 备用通道必须使用 TLS";
constexpr const char* kNoToken = "TCP/TLS 备用通道缺少访问令牌";
constexpr const char* kBadListen = "TCP/TLS 本地转接地址无效";

INSTANTIATE_TEST_SUITE_P(
    Checks, RelayOptionsTest,
    ::testing::Values(
        OptionCase{"https://relay.example.com/tunnel", "t", "", kBadURL, false},
        OptionCase{"wss:///tunnel", "t", "", kBadURL, false},
        OptionCase{"wss://:443/tunnel", "t", "", kBadURL, false},
        OptionCase{"wss://user:pw@relay.example.com/tunnel", "t", "", kBadURL, false},
        OptionCase{"wss://@relay.example.com/tunnel", "t", "", kBadURL, false},
        OptionCase{"relay.example.com/tunnel", "t", "", kBadURL, false},
        OptionCase{"wss://relay.example.com:44x/tunnel", "t", "", kBadURL, false},
        OptionCase{"wss://relay example.com/", "t", "", kBadURL, false},
        OptionCase{"", "t", "", kBadURL, false},
        // A "%" in the path or fragment must start an escape of two hexadecimal digits.
        OptionCase{"wss://relay.example.com/%zz", "t", "", kBadURL, false},
        OptionCase{"wss://relay.example.com/tunnel%4", "t", "", kBadURL, false},
        OptionCase{"wss://relay.example.com/tunnel#%", "t", "", kBadURL, false},
        OptionCase{"ws://127.0.0.1:9000/a%2Fb?q=%zz", "", "", kNoToken, false},
        OptionCase{"ws://10.0.0.5/tunnel", "t", "", kNeedsTLS, false},
        OptionCase{"ws://[::1]:8080/tunnel", "t", "", kNeedsTLS, false},
        OptionCase{"ws://LOCALHOST/tunnel", "t", "", kNeedsTLS, false},
        OptionCase{"ws://relay.example.com/tunnel", "t", "", kNeedsTLS, false},
        // The scheme is case-insensitive and white space around URL and token is ignored, so
        // these get as far as the token check.
        OptionCase{"  WSS://relay.example.com/tunnel \t", " \t ", "", kNoToken, false},
        OptionCase{"ws://127.0.0.1/tunnel", "", "", kNoToken, false},
        OptionCase{"ws://localhost:9000/tunnel", "   ", "", kNoToken, false},
        OptionCase{"ws://127.0.0.1:9000", "\u3000", "", kNoToken, false},
        // The listen address is checked after the route exists.
        OptionCase{"wss://relay.example.com/t", "t", "0.0.0.0:5000", kBadListen, true},
        OptionCase{"wss://relay.example.com/t", "t", "192.0.2.1:5000", kBadListen, true},
        OptionCase{"wss://relay.example.com/t", "t", "[::1]:5000", kBadListen, true},
        OptionCase{"wss://relay.example.com/t", "t", "127.0.0.1", kBadListen, true},
        OptionCase{"wss://relay.example.com/t", "t", ":5000", kBadListen, true},
        OptionCase{"wss://relay.example.com/t", "t", "127.0.0.1:99999", kBadListen, true},
        OptionCase{"wss://relay.example.com/t", "t", "no-such-host.invalid:5000", kBadListen,
                   true}),
    [](const auto& info) { return "Case" + std::to_string(info.index); });

// A resolver or route error is returned unwrapped. A resolver failure prevents any route; a route
// failure leaves nothing to remove.
TEST(RelayOptions, ResolverAndRouteErrorsComeBackUnchanged) {
  testsupport::TempDir dir;
  Options options;
  options.URL = "wss://relay.example.com/tunnel";
  options.Token = SecretBytes("token");
  options.ReadyFile = dir.Join("relay.ready");

  FakeRouting noAddress;
  noAddress.resolveError = Error("TCP/TLS 备用通道没有可用的 IPv4 地址");
  auto err = runRelay(Context::Background(), options, noAddress.Hooks());
  ASSERT_TRUE(err.has_value());
  EXPECT_EQ(err->Text(), "TCP/TLS 备用通道没有可用的 IPv4 地址");
  EXPECT_EQ(noAddress.resolvedHosts, std::vector<std::string>{"relay.example.com"});
  EXPECT_TRUE(noAddress.routedAddresses.empty());

  FakeRouting noRoute;
  noRoute.routeError =
      Error("配置 TCP/TLS 物理网络绕行路由: exit status 1: no physical default route");
  err = runRelay(Context::Background(), options, noRoute.Hooks());
  ASSERT_TRUE(err.has_value());
  // The route was asked for the address the fake resolver returns.
  EXPECT_EQ(err->Text(), "配置 TCP/TLS 物理网络绕行路由: exit status 1: no physical default route");
  EXPECT_EQ(noRoute.routedAddresses, std::vector<std::string>{"127.0.0.1"});
  EXPECT_EQ(noRoute.removals, 0);
}

TEST(RelayOptions, UnusedDefaultPortsAreDialedWhenTheURLHasNone) {
  // Nothing listens on 443 or 80 here, so the failure names the address that was dialed.
  testsupport::TempDir dir;
  // With no port, wss dials 443 and ws dials 80, both assumed closed here; an explicit port is
  // kept. The dial error names the address that was dialed.
  for (auto [url, port] : {std::pair{"wss://localhost/tunnel", "127.0.0.1:443"},
                           std::pair{"ws://localhost/tunnel", "127.0.0.1:80"},
                           std::pair{"ws://127.0.0.1:1/tunnel", "127.0.0.1:1"}}) {
    FakeRouting routing;
    Options options;
    options.URL = url;
    options.Token = SecretBytes("token");
    options.ReadyFile = dir.Join("relay.ready");
    auto err = runRelay(Context::Background(), options, routing.Hooks());
    ASSERT_TRUE(err.has_value()) << url;
    EXPECT_THAT(err->Text(), ::testing::StartsWith(std::string("建立 TCP/TLS 备用通道: dial tcp ") +
                                                   port + ": "))
        << url;
    EXPECT_EQ(routing.removals, 1);
  }
}

TEST(RelayOptions, BindFailureIsWrapped) {
  testsupport::TempDir dir;
  // Holds a system-chosen loopback UDP port open so the relay's bind to that same port fails with
  // "Address already in use".
  int fd = ::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
  sockaddr_in sa{};
  sa.sin_family = AF_INET;
  sa.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  ASSERT_EQ(::bind(fd, reinterpret_cast<sockaddr*>(&sa), sizeof sa), 0);
  socklen_t len = sizeof sa;
  ASSERT_EQ(::getsockname(fd, reinterpret_cast<sockaddr*>(&sa), &len), 0);

  FakeRouting routing;
  Options options;
  options.URL = "ws://127.0.0.1:1/tunnel";
  options.Token = SecretBytes("token");
  options.ReadyFile = dir.Join("relay.ready");
  options.ListenAddress = "127.0.0.1:" + std::to_string(ntohs(sa.sin_port));
  auto err = runRelay(Context::Background(), options, routing.Hooks());
  ::close(fd);
  ASSERT_TRUE(err.has_value());
  // Bind failures use their own prefix, not the one for opening failures, and the route made
  // before the bind is removed once.
  EXPECT_THAT(err->Text(), ::testing::StartsWith("启动 TCP/TLS 本地转接端口: "));
  EXPECT_THAT(err->Text(), ::testing::HasSubstr("Address already in use"));
  EXPECT_EQ(routing.removals, 1);
}

}  // namespace
}  // namespace quelmaris::tcprelay
