// The WebSocket client on POSIX: Boost.Beast over Asio and OpenSSL. Every Beast operation runs
// on one I/O thread owned by the connection, which gives Beast (and the one OpenSSL session
// under it, which must never be used from two threads at once) the single implicit strand it
// needs while a reader, a writer and a closer use the connection from different threads.
//
// Waking another thread costs more than anything else a relayed datagram needs, so the data
// path avoids a round trip through the I/O thread per message: WriteBinary() hands its message
// over and returns while it is still being sent, and the I/O thread keeps one read under way
// and hands whole messages to Read(). Both hand-overs hold a few messages at most (so memory
// stays bounded and a slow side still holds the other back), every message is still written
// and read on its own, in order, and nothing waits for more data to arrive.
// clang-format off
#include <utility>  // before Asio: g++ 12 needs std::exchange declared first
// clang-format on
#include <openssl/ssl.h>

#include <atomic>
#include <boost/asio.hpp>
#include <boost/asio/ssl.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/http.hpp>
#include <boost/beast/websocket.hpp>
#include <boost/beast/websocket/ssl.hpp>
#include <condition_variable>
#include <deque>
#include <future>
#include <mutex>
#include <thread>

#include "tcprelay/websocket.h"
#include "tcprelay/websocket_close.h"

namespace quelmaris::tcprelay {
namespace {

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace ws = beast::websocket;
using tcp = asio::ip::tcp;

Error beastError(const beast::error_code& ec) { return Error(ec.message()); }

bool isIPLiteral(const std::string& host) {
  beast::error_code ec;
  asio::ip::make_address(host, ec);
  return !ec;
}

// Messages that may wait in each direction: enough that under load the writer and the reader
// seldom have to wait for the I/O thread, or it for them (4 left the helper sleeping half again
// as often per datagram), few enough to bound memory at 512 KiB each way even for 64 KiB
// messages (WireGuard's are below 1.5 KiB).
constexpr std::size_t kOutgoingRoom = 8;
constexpr std::size_t kIncomingRoom = 8;

using PlainStream = ws::stream<tcp::socket, false>;
using TLSStream = ws::stream<asio::ssl::stream<tcp::socket>, false>;

template <class Stream>
class BeastConn final : public WebSocketConn {
 public:
  BeastConn() requires std::is_same_v<Stream, PlainStream> : ws_(ioc_) {}
  explicit BeastConn(
      std::unique_ptr<asio::ssl::context> tls) requires std::is_same_v<Stream, TLSStream>
      : tls_(std::move(tls)), ws_(ioc_, *tls_) {}

  ~BeastConn() override {
    work_.reset();
    asio::post(ioc_, [this] { closeSocket(); });
    if (thread_.joinable()) thread_.join();
  }

  Stream& stream() { return ws_; }

  Status Open(const Context& ctx, const WebSocketDialOptions& options, TCPSocket socket) {
    auto& lowest = beast::get_lowest_layer(ws_);
    beast::error_code ec;
    lowest.assign(tcp::v4(), static_cast<int>(socket.Release()), ec);
    if (ec) return beastError(ec);
    lowest.set_option(tcp::no_delay(true), ec);

    ws_.set_option(
        ws::stream_base::timeout{ws::stream_base::none(), ws::stream_base::none(), false});
    const auto* headers = &options.headers;
    ws_.set_option(ws::stream_base::decorator([headers](ws::request_type& request) {
      for (const auto& header : *headers)
        request.set(header.name,
                    beast::string_view(header.value.view().data(), header.value.size()));
    }));
    // The server's close frame ends reading at once. The read itself finishes only after the
    // answer went out and the connection is down: a server that resets it right after its
    // frame would turn the close into a reset, one that holds it open would hold the reader.
    ws_.control_callback([this](ws::frame_type kind, beast::string_view) {
      if (kind != ws::frame_type::close || closing_.load()) return;
      serverClosed(ws_.reason().code);
    });
    ws_.read_message_max(options.readLimit);
    ws_.auto_fragment(false);
    ws_.binary(true);

    thread_ = std::thread([this] { ioc_.run(); });

    // The promise is shared with the handler: the waiting thread may return and free its own
    // copy while set_value() is still running on the I/O thread.
    auto done = std::make_shared<std::promise<beast::error_code>>();
    auto finished = done->get_future();
    asio::post(ioc_, [this, &options, done] {
      handshake(options.url, [this, done](beast::error_code result) {
        opened_ = !result;
        done->set_value(result);
      });
    });

    // Ends the opening when the caller's context or the opening limit runs out first.
    const Context watch = ctx.WithCancel();
    std::thread watcher([&] {
      watch.Wait();
      asio::post(ioc_, [this] {
        if (!opened_) closeSocket();
      });
    });
    ec = finished.get();
    watch.Cancel();
    watcher.join();
    if (!ec) return std::nullopt;
    if (auto err = ctx.Err()) return err;
    if (ec == ws::error::upgrade_declined) {
      return Error("websocket: bad handshake (HTTP " + std::to_string(response_.result_int()) +
                   ")");
    }
    return beastError(ec);
  }

  Status WriteBinary(std::span<const std::uint8_t> payload) override {
    std::unique_lock lock(writeMutex_);
    writeRoom_.wait(lock, [&] { return outbox_.size() < kOutgoingRoom || writeError_; });
    if (closing_.load()) return closedConnectionError();
    // A message handed over earlier could not be sent: the connection is unusable from then on.
    if (writeError_) return *writeError_;
    outbox_.emplace_back(payload.begin(), payload.end());
    if (writing_) return std::nullopt;  // the I/O thread moves on to it by itself
    writing_ = true;
    lock.unlock();
    asio::post(ioc_, [this] { writeNext(); });
    return std::nullopt;
  }

  Result<WebSocketMessage> Read() override {
    if (closing_.load()) return Fail(closedConnectionError());
    std::unique_lock lock(readMutex_);
    if (!readStarted_) {
      // Reading starts with the first Read(), as each read would have started it.
      readStarted_ = true;
      asio::post(ioc_, [this] { readNext(); });
    }
    readReady_.wait(lock, [&] { return !inbox_.empty() || readError_; });
    if (inbox_.empty()) {
      if (closing_.load()) return Fail(closedConnectionError());
      return Fail(*readError_);
    }
    WebSocketMessage message = std::move(inbox_.front());
    inbox_.pop_front();
    if (readPaused_) {
      readPaused_ = false;
      asio::post(ioc_, [this] { readNext(); });
    }
    return message;
  }

  void Close(std::uint16_t code, std::string_view reason,
             std::chrono::milliseconds limit) override {
    std::lock_guard lock(closeMutex_);
    if (closeSent_) return;
    closeSent_ = true;
    closing_.store(true);
    auto done = std::make_shared<std::promise<void>>();
    auto finished = done->get_future();
    ws::close_reason frame(static_cast<ws::close_code>(code),
                           ws::reason_string(reason.data(), reason.size()));
    asio::post(ioc_, [this, frame, done] {
      ws_.async_close(frame, [done](beast::error_code) { done->set_value(); });
    });
    if (finished.wait_for(limit) != std::future_status::ready) {
      asio::post(ioc_, [this] { closeSocket(); });
      finished.wait();
    }
    auto closed = std::make_shared<std::promise<void>>();
    auto socketClosed = closed->get_future();
    asio::post(ioc_, [this, closed] {
      closeSocket();
      closed->set_value();
    });
    socketClosed.wait();
  }

 private:
  // I/O thread: sends the oldest waiting message, then the next, until none is left.
  void writeNext() {
    {
      std::lock_guard lock(writeMutex_);
      sending_ = std::move(outbox_.front());
      outbox_.pop_front();
    }
    writeRoom_.notify_one();
    ws_.async_write(asio::buffer(sending_), [this](beast::error_code ec, std::size_t) {
      std::unique_lock lock(writeMutex_);
      if (ec) {
        writeError_ = closing_.load() ? closedConnectionError() : beastError(ec);
        outbox_.clear();
        writing_ = false;
        lock.unlock();
        writeRoom_.notify_one();
        return;
      }
      if (outbox_.empty()) {
        writing_ = false;
        return;
      }
      lock.unlock();
      writeNext();
    });
  }

  // I/O thread: the server's close frame ends reading with its code; a frame without one
  // counts as 1005 (no status).
  void serverClosed(std::uint16_t code) {
    const int status = code == ws::close_code::none ? 1005 : static_cast<int>(code);
    {
      std::lock_guard lock(readMutex_);
      if (!readError_) readError_ = Error::FromSystem({status, closeCategory()});
    }
    readReady_.notify_one();
  }

  // I/O thread: reads the next message and hands it to Read(); goes on reading while there is
  // room for another one.
  void readNext() {
    ws_.async_read(buffer_, [this](beast::error_code ec, std::size_t) {
      if (ec) {
        if (ec == ws::error::closed && !closing_.load()) {
          serverClosed(ws_.reason().code);
          return;
        }
        Error error = closing_.load() ? closedConnectionError() : beastError(ec);
        {
          std::lock_guard lock(readMutex_);
          // The server's close, once seen, stays the reason even if the teardown failed.
          if (!readError_) readError_ = std::move(error);
        }
        readReady_.notify_one();
        return;
      }
      WebSocketMessage message;
      message.binary = ws_.got_binary();
      auto data = buffer_.cdata();
      const auto* bytes = static_cast<const std::uint8_t*>(data.data());
      message.payload.assign(bytes, bytes + data.size());
      buffer_.consume(buffer_.size());
      bool full = false;
      {
        std::lock_guard lock(readMutex_);
        inbox_.push_back(std::move(message));
        full = inbox_.size() >= kIncomingRoom;
        readPaused_ = full;
      }
      readReady_.notify_one();
      if (!full) readNext();
    });
  }

  template <class Handler>
  void handshake(const RelayURL& url, Handler handler) {
    if constexpr (std::is_same_v<typename Stream::next_layer_type, tcp::socket>) {
      ws_.async_handshake(response_, url.host, url.requestURI, handler);
    } else {
      ws_.next_layer().async_handshake(
          asio::ssl::stream_base::client, [this, &url, handler](beast::error_code ec) {
            if (ec) return handler(ec);
            ws_.async_handshake(response_, url.host, url.requestURI, handler);
          });
    }
  }

  void closeSocket() {
    beast::error_code ignored;
    auto& lowest = beast::get_lowest_layer(ws_);
    if (lowest.is_open()) {
      lowest.shutdown(tcp::socket::shutdown_both, ignored);
      lowest.close(ignored);
    }
  }

  std::unique_ptr<asio::ssl::context> tls_;  // outlives the stream that uses it
  asio::io_context ioc_{1};                  // run by the one I/O thread only, whoever posts to it
  asio::executor_work_guard<asio::io_context::executor_type> work_ = asio::make_work_guard(ioc_);
  Stream ws_;
  std::thread thread_;
  beast::flat_buffer buffer_;  // I/O thread only
  ws::response_type response_;

  // The writer's hand-over: messages waiting to go out, oldest first.
  std::mutex writeMutex_;
  std::condition_variable writeRoom_;
  std::deque<std::vector<std::uint8_t>> outbox_;
  bool writing_ = false;               // the I/O thread is sending or about to
  std::optional<Error> writeError_;    // set once, when a write failed
  std::vector<std::uint8_t> sending_;  // I/O thread only: the message being written

  // The reader's hand-over: whole messages read ahead, oldest first.
  std::mutex readMutex_;
  std::condition_variable readReady_;
  std::deque<WebSocketMessage> inbox_;
  bool readStarted_ = false;
  bool readPaused_ = false;         // no read under way because the inbox is full
  std::optional<Error> readError_;  // set once, when a read failed; after the queued messages

  bool opened_ = false;  // touched on the I/O thread only
  std::atomic<bool> closing_{false};
  std::mutex closeMutex_;
  bool closeSent_ = false;
};

Result<std::unique_ptr<WebSocketConn>> dialTLS(const Context& ctx,
                                               const WebSocketDialOptions& options,
                                               TCPSocket socket) {
  auto tls = std::make_unique<asio::ssl::context>(asio::ssl::context::tls_client);
  beast::error_code ec;
  tls->set_default_verify_paths(ec);
  if (ec) return Fail(beastError(ec));
  tls->set_verify_mode(asio::ssl::verify_peer);
  SSL_CTX_set_min_proto_version(tls->native_handle(), TLS1_2_VERSION);

  auto conn = std::make_unique<BeastConn<TLSStream>>(std::move(tls));
  auto& tlsStream = conn->stream().next_layer();
  const std::string& hostname = options.url.hostname;
  if (!isIPLiteral(hostname) &&
      SSL_set_tlsext_host_name(tlsStream.native_handle(), hostname.c_str()) != 1) {
    return Fail("tls: cannot set the server name");
  }
  tlsStream.set_verify_callback(asio::ssl::host_name_verification(hostname));
  if (auto err = conn->Open(ctx, options, std::move(socket))) return Fail(std::move(*err));
  return conn;
}

}  // namespace

Result<std::unique_ptr<WebSocketConn>> DialWebSocket(const Context& ctx,
                                                     const WebSocketDialOptions& options) {
  const Context opening =
      ctx.WithTimeout(std::chrono::duration_cast<Context::Clock::duration>(options.openingLimit));
  const std::string& host = options.url.hostname;
  const std::string address =
      (host.find(':') != std::string::npos ? "[" + host + "]" : host) + ":" + options.port;
  auto socket = options.dial(opening, address);
  if (!socket) return Fail(std::move(socket.error()));

  if (options.url.scheme == "wss") return dialTLS(opening, options, std::move(*socket));
  auto conn = std::make_unique<BeastConn<PlainStream>>();
  if (auto err = conn->Open(opening, options, std::move(*socket))) return Fail(std::move(*err));
  return conn;
}

}  // namespace quelmaris::tcprelay
