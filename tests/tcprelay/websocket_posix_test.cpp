// The WebSocket client driven from other threads through its event loop: messages keep their
// order and content through the gathered writes, a writer held back by a stalled server is
// bounded and released by Close(), and failures and Close() reach the reader and the writer.
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <cstdint>
#include <future>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "relay_harness.h"
#include "support/blocking_websocket.h"
#include "support/relay_server.h"
#include "support/test_ca.h"
#include "tcprelay/relay_socket.h"
#include "tcprelay/relay_url.h"
#include "tcprelay/websocket.h"

namespace quelmaris::tcprelay {
namespace {

using namespace std::chrono_literals;
using testing::Pattern;

// The bearer token the server is built with. Dial() sends the same value in its Authorization
// header, so the two must stay equal.
constexpr const char* kToken = "ws-test-token";

class WebSocketPosixTest : public ::testing::Test {
 protected:
  // The server options read the CA's leaf files and the echo gateway's address. ca_ and gateway_
  // are declared before server_, so they are built first; reordering the members would hand the
  // server unbuilt objects.
  WebSocketPosixTest()
      : server_(testsupport::RelayServerOptions{true, ca_.Leaf().certFile, ca_.Leaf().keyFile,
                                                kToken, gateway_.Address()}) {}

  // Returns a connected client, or null after recording a failure, so each test starts with
  // ASSERT_TRUE(conn).
  std::unique_ptr<testsupport::BlockingWebSocket> Dial() {
    auto url = parseRelayURL(server_.URL());
    if (!url) {
      ADD_FAILURE() << url.error().Text();
      return nullptr;
    }
    WebSocketDialOptions options;
    options.url = *url;
    options.port = url->port;
    options.headers.push_back({"Authorization", SecretBytes(std::string("Bearer ") + kToken)});
    const std::string address = "127.0.0.1:" + url->port;
    // The callback ignores the host it is given and always connects to the loopback address on the
    // URL's port, with a 10-second limit.
    options.dial = [address](const Context& ctx, std::string_view) {
      return DialTCP(ctx, address, 10s);
    };
    auto conn = testsupport::BlockingWebSocket::Dial(Context::Background(), options);
    if (!conn) {
      ADD_FAILURE() << conn.error().Text();
      return nullptr;
    }
    // Messages sent before the server counts the session would not come back.
    EXPECT_TRUE(server_.WaitForSessions(1, 5s));
    return std::move(*conn);
  }

  testsupport::TestCA ca_;
  testsupport::ScopedTrust trust_{ca_};
  testsupport::EchoGateway gateway_;
  testsupport::RelayServer server_;
};

TEST_F(WebSocketPosixTest, ManyMessagesComeBackWholeAndInOrder) {
  auto conn = Dial();
  ASSERT_TRUE(conn);
  constexpr int kMessages = 2000;
  constexpr int kInFlight = 32;  // well within the UDP buffers of the echo path
  // Sizes run from 1 to 1500 bytes, because % binds before +. For example, i = 41 gives 41 * 37 =
  // 1517, then 1517 % 1500 = 17, plus 1 is 18 bytes of pattern byte 41. The byte value wraps once
  // i reaches 256.
  auto message = [](int i) {
    return Pattern(1 + static_cast<std::size_t>(i) * 37 % 1500, static_cast<std::uint8_t>(i));
  };
  std::atomic<int> received{0};
  // Returns "" when every message matches, or a description of the first failed or differing read.
  // received counts the messages that came back whole.
  auto reader = std::async(std::launch::async, [&]() -> std::string {
    for (int i = 0; i < kMessages; ++i) {
      auto read = conn->Read();
      if (!read) return "read " + std::to_string(i) + ": " + read.error().Text();
      if (!read->binary || read->payload != message(i)) {
        return "message " + std::to_string(i) + " differs (" +
               std::to_string(read->payload.size()) + " bytes)";
      }
      received.store(i + 1);
    }
    return "";
  });
  for (int i = 0; i < kMessages; ++i) {
    // The writer waits while 32 or more messages are unanswered. It stops waiting once the reader
    // has finished, for example after an error, so the loop cannot spin forever.
    while (i - received.load() >= kInFlight && reader.wait_for(0s) != std::future_status::ready) {
      std::this_thread::yield();
    }
    ASSERT_EQ(conn->WriteBinary(message(i)), std::nullopt) << i;
  }
  ASSERT_EQ(reader.wait_for(60s), std::future_status::ready);
  EXPECT_EQ(reader.get(), "");
  // The server must have seen every message exactly once on its way through.
  EXPECT_EQ(server_.ReceivedSizes().size(), static_cast<std::size_t>(kMessages));
  conn->Close(1000, "tunnel closed", 2s);
}

TEST_F(WebSocketPosixTest, CloseEndsAWaitingReadAndEveryLaterCall) {
  auto conn = Dial();
  ASSERT_TRUE(conn);
  auto reader = std::async(std::launch::async, [&] { return conn->Read(); });
  // Nothing has been sent yet, so the read must still be waiting after 200 ms. This shows that
  // Close(), not data, is what ends it.
  EXPECT_EQ(reader.wait_for(200ms), std::future_status::timeout);

  conn->Close(1000, "tunnel closed", 2s);
  ASSERT_EQ(reader.wait_for(5s), std::future_status::ready);
  auto read = reader.get();
  ASSERT_FALSE(read.has_value());
  EXPECT_TRUE(IsClosedConnection(read.error())) << read.error().Text();

  // WriteBinary returns an optional error, and a value means the write failed.
  auto write = conn->WriteBinary(Pattern(10, 1));
  ASSERT_TRUE(write.has_value());
  EXPECT_TRUE(IsClosedConnection(*write)) << write->Text();
  auto again = conn->Read();
  ASSERT_FALSE(again.has_value());
  EXPECT_TRUE(IsClosedConnection(again.error())) << again.error().Text();

  // The server must receive the code and reason passed to Close().
  auto close = server_.WaitForClientClose(5s);
  ASSERT_TRUE(close.has_value());
  EXPECT_EQ(close->code, 1000);
  EXPECT_EQ(close->reason, "tunnel closed");
}

TEST_F(WebSocketPosixTest, ALostConnectionFailsTheReadAndThenTheWrites) {
  auto conn = Dial();
  ASSERT_TRUE(conn);
  ASSERT_EQ(conn->WriteBinary(Pattern(100, 2)), std::nullopt);
  auto echo = conn->Read();
  ASSERT_TRUE(echo.has_value()) << echo.error().Text();
  EXPECT_EQ(echo->payload, Pattern(100, 2));

  auto reader = std::async(std::launch::async, [&] { return conn->Read(); });
  // An abrupt drop must give an error that is neither a closed connection nor a close code. This
  // keeps it apart from an orderly Close().
  server_.Drop();
  ASSERT_EQ(reader.wait_for(5s), std::future_status::ready);
  auto read = reader.get();
  ASSERT_FALSE(read.has_value());
  EXPECT_FALSE(IsClosedConnection(read.error())) << read.error().Text();
  EXPECT_FALSE(CloseCode(read.error()).has_value()) << read.error().Text();

  // A write may be handed over before its failure shows; a later one reports it.
  std::optional<Error> failure;
  // Tries up to 50 writes, 20 ms apart, so the failure has about one second to show.
  for (int i = 0; i < 50 && !failure; ++i) {
    failure = conn->WriteBinary(Pattern(100, 3));
    if (!failure) std::this_thread::sleep_for(20ms);
  }
  ASSERT_TRUE(failure.has_value());
  EXPECT_FALSE(IsClosedConnection(*failure)) << failure->Text();
  EXPECT_FALSE(failure->Text().empty());
  // Once failed, the connection stays failed.
  EXPECT_TRUE(conn->WriteBinary(Pattern(100, 4)).has_value());
  conn->Close(1000, "tunnel closed", 2s);
}

TEST_F(WebSocketPosixTest, AWriterHeldBackByAStalledServerIsReleasedByClose) {
  // The server stalls before the dial, so it never reads what the client sends.
  server_.Stall(true);
  auto conn = Dial();
  ASSERT_TRUE(conn);
  std::atomic<int> written{0};
  auto writer = std::async(std::launch::async, [&]() -> std::optional<Error> {
    const auto payload = Pattern(60000, 5);
    for (;;) {
      if (auto err = conn->WriteBinary(payload)) return err;
      ++written;
    }
  });
  // The socket buffers fill up and the writer then waits: it does not queue without end.
  int last = -1;
  // Each round waits 500 ms. The loop ends when the count stays the same for a whole round, or
  // after 20 rounds (10 s). The writer returning early fails the test.
  for (int i = 0; i < 20 && written.load() != last; ++i) {
    last = written.load();
    ASSERT_EQ(writer.wait_for(500ms), std::future_status::timeout) << "writer ended early";
  }
  // A count still climbing after 20 rounds means the writer was never held back.
  ASSERT_EQ(written.load(), last) << "the writer never waited";

  const auto start = std::chrono::steady_clock::now();
  // The stalled server will not answer the close handshake, so the 300 ms limit bounds Close().
  // The writer must then return a closed-connection error within 3 s.
  conn->Close(1000, "tunnel closed", 300ms);
  ASSERT_EQ(writer.wait_for(5s), std::future_status::ready);
  EXPECT_LT(std::chrono::steady_clock::now() - start, 3s);
  auto err = writer.get();
  ASSERT_TRUE(err.has_value());
  EXPECT_TRUE(IsClosedConnection(*err)) << err->Text();
}

}  // namespace
}  // namespace quelmaris::tcprelay
