// The WebSocket client on POSIX: Boost.Beast over Asio and OpenSSL. Every Beast operation runs
// on one I/O thread owned by the connection; callers post work to it and wait for the result,
// which gives Beast the single implicit strand it needs while a reader, a writer and a closer
// use the connection from different threads.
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
    if (closing_.load()) return closedConnectionError();
    auto done = std::make_shared<std::promise<beast::error_code>>();
    auto finished = done->get_future();
    asio::post(ioc_, [this, payload, done] {
      ws_.async_write(asio::buffer(payload.data(), payload.size()),
                      [done](beast::error_code ec, std::size_t) { done->set_value(ec); });
    });
    auto ec = finished.get();
    if (!ec) return std::nullopt;
    if (closing_.load()) return closedConnectionError();
    return beastError(ec);
  }

  Result<WebSocketMessage> Read() override {
    if (closing_.load()) return Fail(closedConnectionError());
    auto done = std::make_shared<std::promise<Result<WebSocketMessage>>>();
    auto finished = done->get_future();
    asio::post(ioc_, [this, done] {
      ws_.async_read(buffer_, [this, done](beast::error_code ec, std::size_t) {
        if (!ec) {
          WebSocketMessage message;
          message.binary = ws_.got_binary();
          auto data = buffer_.cdata();
          const auto* bytes = static_cast<const std::uint8_t*>(data.data());
          message.payload.assign(bytes, bytes + data.size());
          buffer_.consume(buffer_.size());
          done->set_value(std::move(message));
        } else if (closing_.load()) {
          done->set_value(Fail(closedConnectionError()));
        } else if (ec == ws::error::closed) {
          const int code = static_cast<int>(ws_.reason().code);
          done->set_value(Fail(Error::FromSystem({code, closeCategory()})));
        } else {
          done->set_value(Fail(beastError(ec)));
        }
      });
    });
    return finished.get();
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
  asio::io_context ioc_;
  asio::executor_work_guard<asio::io_context::executor_type> work_ = asio::make_work_guard(ioc_);
  Stream ws_;
  std::thread thread_;
  beast::flat_buffer buffer_;
  ws::response_type response_;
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
