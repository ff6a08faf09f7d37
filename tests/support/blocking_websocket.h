#pragma once

// clang-format off
#include <utility>  // before Asio: g++ 12 needs std::exchange declared first
// clang-format on
#include <array>
#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/post.hpp>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <deque>
#include <memory>
#include <mutex>
#include <optional>
#include <span>
#include <string>
#include <thread>
#include <vector>

#include "base/context.h"
#include "base/error.h"
#include "tcprelay/relay_socket.h"
#include "tcprelay/websocket.h"

namespace quelmaris::testsupport {

struct WebSocketMessage {
  bool binary = false;
  std::vector<std::uint8_t> payload;
};

// The relay's WebSocket client driven from test threads as a blocking client: its event loop runs
// on a thread of its own, Read() waits for the next message, WriteBinary() until the message is
// handed over, Close() until the connection is closed. After Close() every call fails with the
// closed-connection error; after the connection ended, with the error that ended it.
class BlockingWebSocket final : private tcprelay::WebSocketEvents {
 public:
  static Result<std::unique_ptr<BlockingWebSocket>> Dial(
      const Context& ctx, const tcprelay::WebSocketDialOptions& options) {
    std::unique_ptr<BlockingWebSocket> ws(new BlockingWebSocket);
    auto conn = tcprelay::DialWebSocket(ctx, ws->loop_, options);
    if (!conn) return Fail(std::move(conn.error()));
    ws->conn_ = std::move(*conn);
    ws->conn_->Start(*ws);
    ws->thread_ = std::thread([loop = &ws->loop_] { loop->run(); });
    return ws;
  }

  // Drops the connection without a close frame.
  ~BlockingWebSocket() override {
    work_.reset();
    loop_.stop();
    if (thread_.joinable()) thread_.join();
    conn_.reset();
  }

  Status WriteBinary(std::span<const std::uint8_t> payload) {
    std::unique_lock lock(mutex_);
    if (closed_) return tcprelay::closedConnectionError();
    if (ended_) return *ended_;
    writing_.assign(payload.begin(), payload.end());
    written_ = false;
    boost::asio::post(loop_, [this] {
      batch_[0] = writing_;
      conn_->Send(batch_, [this] {
        std::lock_guard sent(mutex_);
        written_ = true;
        changed_.notify_all();
      });
    });
    changed_.wait(lock, [&] { return written_ || ended_ || closed_; });
    if (written_) return std::nullopt;
    if (closed_) return tcprelay::closedConnectionError();
    return *ended_;
  }

  Result<WebSocketMessage> Read() {
    std::unique_lock lock(mutex_);
    changed_.wait(lock, [&] { return !inbox_.empty() || ended_ || closed_; });
    if (closed_) return Fail(tcprelay::closedConnectionError());
    if (inbox_.empty()) return Fail(*ended_);
    WebSocketMessage message = std::move(inbox_.front());
    inbox_.pop_front();
    if (paused_) {
      paused_ = false;
      boost::asio::post(loop_, [this] { conn_->PauseReading(false); });
    }
    return message;
  }

  void Close(std::uint16_t code, std::string_view reason, std::chrono::milliseconds limit) {
    std::unique_lock lock(mutex_);
    if (closed_) return;
    closed_ = true;
    changed_.notify_all();
    bool done = false;
    boost::asio::post(loop_, [this, code, text = std::string(reason), limit, &done] {
      conn_->Close(code, text, limit, [this, &done] {
        std::lock_guard finished(mutex_);
        done = true;
        changed_.notify_all();
      });
    });
    changed_.wait(lock, [&] { return done; });
  }

 private:
  // Messages read ahead before reading pauses.
  static constexpr std::size_t kInboxRoom = 8;

  BlockingWebSocket() = default;

  void OnMessage(bool binary, std::span<const std::uint8_t> payload) override {
    std::lock_guard lock(mutex_);
    inbox_.push_back({binary, {payload.begin(), payload.end()}});
    if (inbox_.size() >= kInboxRoom && !paused_) {
      paused_ = true;
      conn_->PauseReading(true);
    }
    changed_.notify_all();
  }
  void OnReadIdle() override {}
  void OnEnded(Error error) override {
    std::lock_guard lock(mutex_);
    ended_ = std::move(error);
    changed_.notify_all();
  }

  boost::asio::io_context loop_{1};
  boost::asio::executor_work_guard<boost::asio::io_context::executor_type> work_ =
      boost::asio::make_work_guard(loop_);
  std::unique_ptr<tcprelay::WebSocketConn> conn_;
  std::thread thread_;

  std::mutex mutex_;
  std::condition_variable changed_;
  std::deque<WebSocketMessage> inbox_;
  bool paused_ = false;
  std::vector<std::uint8_t> writing_;
  std::array<std::span<const std::uint8_t>, 1> batch_;
  bool written_ = false;
  std::optional<Error> ended_;
  bool closed_ = false;
};

}  // namespace quelmaris::testsupport
