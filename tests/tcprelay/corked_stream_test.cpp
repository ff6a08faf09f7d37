// The layer under Beast that gathers its writes: what it was told to wipe is wiped from its own
// buffers once written, and the writer's copy right after it was gathered.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstdint>
#include <string>
#include <vector>

#include "tcprelay/websocket_beast.h"

namespace quelmaris::tcprelay::wsimpl {
namespace {

// Takes every write whole, keeping where its bytes were.
class RecordingLayer {
 public:
  using executor_type = asio::io_context::executor_type;
  explicit RecordingLayer(asio::io_context& loop) : loop_(loop) {}
  executor_type get_executor() { return loop_.get_executor(); }

  template <class ConstBuffers, class Handler>
  void async_write_some(const ConstBuffers& buffers, Handler&& handler) {
    const auto buffer = *asio::buffer_sequence_begin(buffers);
    writes.emplace_back(static_cast<const std::uint8_t*>(buffer.data()), buffer.size());
    written.emplace_back(writes.back().first, writes.back().first + buffer.size());
    asio::post(loop_, [h = std::forward<Handler>(handler), n = buffer.size()]() mutable {
      h(beast::error_code{}, n);
    });
  }

  std::vector<std::pair<const std::uint8_t*, std::size_t>> writes;
  std::vector<std::vector<std::uint8_t>> written;  // what each write carried

 private:
  asio::io_context& loop_;
};

bool allZero(const std::uint8_t* bytes, std::size_t size) {
  return std::all_of(bytes, bytes + size, [](std::uint8_t b) { return b == 0; });
}

TEST(CorkedStream, WipesTheOpeningOnceWrittenAndOnlyThat) {
  asio::io_context loop;
  CorkedStream<RecordingLayer> cork(loop);
  std::string opening = "GET / HTTP/1.1\r\nAuthorization: Bearer tok-opening-1\r\n\r\n";
  std::size_t gatheredWhenWiped = 0;
  cork.WipeAfterGathering([&] {
    gatheredWhenWiped = cork.Pending();
    SecureWipe(opening.data(), opening.size());
  });

  beast::error_code ec;
  const std::string sent = opening;
  EXPECT_EQ(cork.write_some(asio::buffer(sent), ec), sent.size());
  ASSERT_FALSE(ec);
  // The writer's copy went only once ours held every byte.
  EXPECT_EQ(gatheredWhenWiped, sent.size());
  EXPECT_TRUE(allZero(reinterpret_cast<const std::uint8_t*>(opening.data()), opening.size()));
  loop.run();
  loop.restart();
  ASSERT_EQ(cork.next_layer().writes.size(), 1u);
  EXPECT_EQ(cork.next_layer().written[0], std::vector<std::uint8_t>(sent.begin(), sent.end()));
  const auto [openingBytes, openingSize] = cork.next_layer().writes[0];
  EXPECT_TRUE(allZero(openingBytes, openingSize));

  // Later writes carry no secret and are not wiped.
  const std::string frame = "frame-after-the-opening";
  EXPECT_EQ(cork.write_some(asio::buffer(frame), ec), frame.size());
  loop.run();
  ASSERT_EQ(cork.next_layer().writes.size(), 2u);
  const auto [frameBytes, frameSize] = cork.next_layer().writes[1];
  EXPECT_EQ(std::string(reinterpret_cast<const char*>(frameBytes), frameSize), frame);
}

}  // namespace
}  // namespace quelmaris::tcprelay::wsimpl
