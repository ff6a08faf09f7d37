// The relay's WebSocket client, written once for both platforms: Boost.Beast over a TLS stream
// (OpenSSL on POSIX, Schannel on Windows) or over plain TCP, on the caller's event loop. Each
// platform includes this header from exactly one file, which names its TLS stream type and how
// it starts: Beast is heavy to compile, and no other file needs it.
//
// The layers, top down:
//   ws::stream      framing, masking, the message limit, pings and the closing handshake
//   CorkedStream    gathers whole frames and writes them in one go (one TLS write for a batch)
//   TLS stream      asio::ssl::stream or SchannelStream (absent for "ws")
//   BufferedSocket  reads the network in large chunks and says when all of it was used up
//   Socket          the connection the relay's own dial opened
#pragma once

// clang-format off
#include <utility>  // before Asio: g++ 12 needs std::exchange declared first
// clang-format on
#include <array>
#include <boost/asio.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/http.hpp>
#include <boost/beast/websocket.hpp>
#include <chrono>
#include <functional>
#include <memory>
#include <span>
#include <string>
#include <type_traits>
#include <vector>

#include "base/secret.h"
#include "tcprelay/event_loop.h"
#include "tcprelay/handler_memory.h"
#include "tcprelay/websocket.h"
#include "tcprelay/websocket_close.h"

namespace quelmaris::tcprelay::wsimpl {

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace ws = beast::websocket;
using tcp = asio::ip::tcp;

// Everything runs on the loop's own executor: the general executor type of Asio's defaults
// would wrap each completion in a function object of its own, allocated per operation.
using Executor = asio::io_context::executor_type;
using Socket = asio::basic_stream_socket<tcp, Executor>;
using Timer = asio::basic_waitable_timer<std::chrono::steady_clock,
                                         asio::wait_traits<std::chrono::steady_clock>, Executor>;

inline Error beastError(const beast::error_code& ec) { return Error(ec.message()); }

// The bottom layer: one read from the socket takes whatever has arrived, up to 64 KiB (a TLS
// stream asks for one record at a time), and the layers above are served from that buffer.
// Just before it reads the socket again, everything received so far has been handed up and
// turned into messages, which is when a batch of them ends: `readIdle` is called then.
class BufferedSocket {
 public:
  using executor_type = Executor;
  using next_layer_type = Socket;
  using lowest_layer_type = Socket::lowest_layer_type;

  explicit BufferedSocket(asio::io_context& loop) : socket_(loop) {}

  executor_type get_executor() { return socket_.get_executor(); }
  next_layer_type& next_layer() { return socket_; }
  lowest_layer_type& lowest_layer() { return socket_.lowest_layer(); }
  void OnReadIdle(std::function<void()> readIdle) { readIdle_ = std::move(readIdle); }

  template <class MutableBuffers, class Handler>
  auto async_read_some(const MutableBuffers& buffers, Handler&& handler) {
    return asio::async_initiate<Handler, void(beast::error_code, std::size_t)>(
        [this](auto h, const MutableBuffers& b) {
          using Op = ReadOp<std::decay_t<decltype(h)>, MutableBuffers>;
          Op(std::move(h), *this, b);
        },
        handler, buffers);
  }

  template <class ConstBuffers, class Handler>
  auto async_write_some(const ConstBuffers& buffers, Handler&& handler) {
    return socket_.async_write_some(buffers, std::forward<Handler>(handler));
  }

 private:
  static constexpr std::size_t kChunk = 64 * 1024;

  template <class Handler, class MutableBuffers>
  class ReadOp : public beast::async_base<Handler, executor_type> {
   public:
    ReadOp(Handler&& handler, BufferedSocket& s, const MutableBuffers& buffers)
        : beast::async_base<Handler, executor_type>(std::move(handler), s.get_executor()),
          s_(s),
          buffers_(buffers) {
      // An empty read (how a TLS stream defers its own completion) and data on hand need no
      // trip to the network.
      if (asio::buffer_size(buffers_) == 0 || s_.begin_ != s_.end_) {
        this->complete(false, beast::error_code{}, s_.take(buffers_));
        return;
      }
      if (s_.readIdle_) s_.readIdle_();
      if (!s_.chunk_) s_.chunk_ = std::make_unique_for_overwrite<std::uint8_t[]>(kChunk);
      s_.socket_.async_read_some(asio::buffer(s_.chunk_.get(), kChunk), std::move(*this));
    }

    void operator()(beast::error_code ec, std::size_t got) {
      s_.begin_ = 0;
      s_.end_ = got;
      const std::size_t n = ec ? 0 : s_.take(buffers_);
      this->complete(true, ec, n);
    }

   private:
    BufferedSocket& s_;
    MutableBuffers buffers_;
  };

  template <class MutableBuffers>
  std::size_t take(const MutableBuffers& buffers) {
    const std::size_t n =
        asio::buffer_copy(buffers, asio::buffer(chunk_.get() + begin_, end_ - begin_));
    begin_ += n;
    return n;
  }

  Socket socket_;
  std::unique_ptr<std::uint8_t[]> chunk_;  // allocated with the first read
  std::size_t begin_ = 0;                  // what the layers above have not taken yet
  std::size_t end_ = 0;
  std::function<void()> readIdle_;
};

// The plain connection's end: Beast's own for a TCP socket.
template <class Handler>
void async_teardown(beast::role_type role, BufferedSocket& s, Handler&& handler) {
  using ws::async_teardown;
  async_teardown(role, s.next_layer(), std::forward<Handler>(handler));
}

// Gathers what Beast writes and hands it to the layer below in one write: while corked, until
// uncorked; otherwise at once, or, while a write is under way, right after it. Frames are
// gathered whole, so pongs and close frames that Beast writes on its own fall between messages.
template <class Next>
class CorkedStream {
 public:
  using executor_type = typename Next::executor_type;
  using next_layer_type = Next;

  template <class... Args>
  explicit CorkedStream(Args&&... args) : next_(std::forward<Args>(args)...) {}
  ~CorkedStream() {
    if (pendingSecret_) wipe(pending_);
    if (sendingSecret_) wipe(sending_);
  }
  CorkedStream(const CorkedStream&) = delete;
  CorkedStream& operator=(const CorkedStream&) = delete;

  executor_type get_executor() { return next_.get_executor(); }
  Next& next_layer() { return next_; }

  void SetCorked(bool corked) {
    corked_ = corked;
    if (!corked_) flush();
  }
  // Starts writing what is gathered even while corked.
  void Flush() { flush(); }
  // Gathered bytes not yet handed to the layer below.
  std::size_t Pending() const { return pending_.size(); }
  bool Writing() const { return writing_; }
  // Called after each write to the layer below that ended well, and once for the first failure.
  void OnWritten(std::function<void()> written) { written_ = std::move(written); }
  void OnFailed(std::function<void(beast::error_code)> failed) { failed_ = std::move(failed); }
  // Runs `wipe` right after the next write from above has been gathered: the writer's own copy
  // is no longer read then. Those gathered bytes are wiped once written, or once writing failed.
  void WipeAfterGathering(std::function<void()> wipe) { wipeGathered_ = std::move(wipe); }
  // Calls `drained` once everything gathered has been written (or writing failed).
  void Drain(std::function<void()> drained) {
    drained_ = std::move(drained);
    SetCorked(false);
    notifyDrained();
  }

  template <class MutableBuffers, class Handler>
  auto async_read_some(const MutableBuffers& buffers, Handler&& handler) {
    return next_.async_read_some(buffers, std::forward<Handler>(handler));
  }

  // Writing never waits: the bytes are gathered at once, which is why the connection can hand
  // its messages to Beast's synchronous write.
  template <class ConstBuffers>
  std::size_t write_some(const ConstBuffers& buffers, beast::error_code& ec) {
    ec = error_;
    if (ec) return 0;
    std::size_t n = 0;
    for (const auto buffer : beast::buffers_range_ref(buffers)) {
      const auto* bytes = static_cast<const std::uint8_t*>(buffer.data());
      pending_.insert(pending_.end(), bytes, bytes + buffer.size());
      n += buffer.size();
    }
    if (wipeGathered_) {
      pendingSecret_ = true;
      std::exchange(wipeGathered_, nullptr)();
    }
    if (!corked_) flush();
    return n;
  }
  template <class ConstBuffers>
  std::size_t write_some(const ConstBuffers& buffers) {
    beast::error_code ec;
    const std::size_t n = write_some(buffers, ec);
    if (ec) throw boost::system::system_error(ec);
    return n;
  }
  // Beast's synchronous writes ask for a stream that reads synchronously too; nothing does.
  template <class MutableBuffers>
  std::size_t read_some(const MutableBuffers&, beast::error_code& ec) {
    ec = asio::error::operation_not_supported;
    return 0;
  }
  template <class MutableBuffers>
  std::size_t read_some(const MutableBuffers& buffers) {
    beast::error_code ec;
    read_some(buffers, ec);
    throw boost::system::system_error(ec);
  }

  template <class ConstBuffers, class Handler>
  auto async_write_some(const ConstBuffers& buffers, Handler&& handler) {
    return asio::async_initiate<Handler, void(beast::error_code, std::size_t)>(
        [this](auto h, const ConstBuffers& b) {
          beast::error_code ec;
          const std::size_t n = write_some(b, ec);
          const auto executor = asio::get_associated_executor(h, get_executor());
          asio::post(asio::bind_executor(executor, beast::bind_front_handler(std::move(h), ec, n)));
        },
        handler, buffers);
  }

 private:
  // Buffers that grew past this after a burst of large messages are given back.
  static constexpr std::size_t kKeep = 256 * 1024;

  void flush() {
    if (writing_ || error_) return notifyDrained();
    if (pending_.empty()) return notifyDrained();
    std::swap(pending_, sending_);
    sendingSecret_ = std::exchange(pendingSecret_, false);
    writing_ = true;
    asio::async_write(next_, asio::buffer(sending_),
                      WithMemory(memory_, [this](beast::error_code ec, std::size_t) {
                        writing_ = false;
                        if (std::exchange(sendingSecret_, false)) wipe(sending_);
                        sending_.clear();
                        if (sending_.capacity() > kKeep) sending_ = {};
                        if (ec) {
                          error_ = ec;
                          if (std::exchange(pendingSecret_, false)) wipe(pending_);
                          pending_.clear();
                          if (failed_) failed_(ec);
                          return notifyDrained();
                        }
                        if (!corked_) flush();
                        if (written_) written_();
                        notifyDrained();
                      }));
  }

  static void wipe(std::vector<std::uint8_t>& bytes) { SecureWipe(bytes.data(), bytes.size()); }

  void notifyDrained() {
    if (!drained_ || writing_ || (!pending_.empty() && !error_)) return;
    auto drained = std::move(drained_);
    drained_ = nullptr;
    drained();
  }

  Next next_;
  HandlerMemory memory_;               // for the writes to the layer below
  std::vector<std::uint8_t> pending_;  // gathered, waiting for the layer below
  std::vector<std::uint8_t> sending_;  // being written by the layer below
  std::function<void()> wipeGathered_;
  bool pendingSecret_ = false;  // pending_ holds bytes to wipe once written
  bool sendingSecret_ = false;  // sending_ does
  bool corked_ = false;
  bool writing_ = false;
  beast::error_code error_;  // the first failed write; every later write fails with it
  std::function<void()> written_;
  std::function<void(beast::error_code)> failed_;
  std::function<void()> drained_;
};

// Ending the connection under a corked stream: what was gathered goes out first (the layer
// below takes one write at a time), then the layer below ends as it does.
template <class Next, class Handler>
void async_teardown(beast::role_type role, CorkedStream<Next>& s, Handler&& handler) {
  auto held = std::make_shared<std::decay_t<Handler>>(std::forward<Handler>(handler));
  s.Drain([role, &s, held] {
    using ws::async_teardown;
    async_teardown(role, s.next_layer(), std::move(*held));
  });
}

// The plain connection needs no handshake of its own.
template <class Handler>
void asyncClientHandshake(BufferedSocket& s, const std::string&, Handler&& handler) {
  asio::post(s.get_executor(),
             beast::bind_front_handler(std::forward<Handler>(handler), beast::error_code{}));
}

// The connection on top of transport `Transport` (a TLS stream over BufferedSocket, or
// BufferedSocket itself); `asyncClientHandshake(transport, host, handler)` starts it.
template <class Transport>
class BeastConnection final : public WebSocketConn {
 public:
  // Bytes gathered while a TLS write is under way before the connection waits for it: bounds
  // memory when the network is slower than the sender.
  static constexpr std::size_t kGatherLimit = 256 * 1024;

  // `settings` (such as a TLS context) must outlive the stream built from `args`.
  template <class... Args>
  explicit BeastConnection(std::shared_ptr<void> settings, asio::io_context& loop, Args&&... args)
      : settings_(std::move(settings)), ws_(loop, std::forward<Args>(args)...), closeTimer_(loop) {}

  ~BeastConnection() override { closeSocket(); }

  Transport& transport() { return ws_.next_layer().next_layer(); }

  // Takes over the connected socket, then TLS (if any) and the opening handshake; `done` gets
  // the outcome.
  void Open(TCPSocket socket, const WebSocketDialOptions& options,
            std::function<void(beast::error_code)> done) {
    auto& lowest = beast::get_lowest_layer(ws_);
    beast::error_code ec;
    lowest.assign(tcp::v4(), static_cast<Socket::native_handle_type>(socket.Release()), ec);
    if (ec) {
      asio::post(lowest.get_executor(), [done = std::move(done), ec] { done(ec); });
      return;
    }
    lowest.set_option(tcp::no_delay(true), ec);

    auto& bottom = bufferedSocket();
    bottom.OnReadIdle([this] {
      if (events_ != nullptr && !closing_ && !ended_) events_->OnReadIdle();
    });
    cork().OnWritten([this] {
      if (!waitingForRoom_) return;
      waitingForRoom_ = false;
      writeBatch();
    });
    cork().OnFailed([this](beast::error_code failed) {
      if (!closing_) end(beastError(failed));
    });

    ws_.set_option(
        ws::stream_base::timeout{ws::stream_base::none(), ws::stream_base::none(), false});
    const auto* headers = &options.headers;
    ws_.set_option(ws::stream_base::decorator([this, headers](ws::request_type& request) {
      for (const auto& header : *headers)
        request.set(header.name,
                    beast::string_view(header.value.view().data(), header.value.size()));
      // The request (the bearer token among its fields) lives in the handshake's own state
      // with a plain allocator: our headers' values are wiped once the serializer's bytes were
      // gathered, and the gathered bytes once written. The request is alive then: it is being
      // written, and nothing reads those values again.
      cork().WipeAfterGathering([headers, &request] {
        for (const auto& header : *headers) {
          const auto value = request[header.name];
          SecureWipe(const_cast<char*>(value.data()), value.size());
        }
      });
    }));
    // The server's close frame ends reading at once. The read itself finishes only after the
    // answer went out and the connection is down: a server that resets it right after its
    // frame would turn the close into a reset, one that holds it open would hold the reader.
    ws_.control_callback([this](ws::frame_type kind, beast::string_view) {
      if (kind != ws::frame_type::close || closing_) return;
      end(serverClose(ws_.reason().code));
    });
    ws_.read_message_max(options.readLimit);
    ws_.auto_fragment(false);
    ws_.binary(true);

    const RelayURL* url = &options.url;
    asyncClientHandshake(
        transport(), url->hostname,
        [this, url, done = std::move(done)](beast::error_code tlsError) mutable {
          if (tlsError) return done(tlsError);
          ws_.async_handshake(response_, url->host, url->requestURI,
                              [done = std::move(done)](beast::error_code result) { done(result); });
        });
  }

  int ResponseStatus() const { return response_.result_int(); }

  // Ends an opening under way: the socket goes, and every operation on it fails.
  void Abort() { closeSocket(); }

  void Start(WebSocketEvents& events) override {
    events_ = &events;
    readNext();
  }

  void PauseReading(bool paused) override {
    paused_ = paused;
    if (!paused_) readNext();
  }

  void Send(std::span<const std::span<const std::uint8_t>> messages,
            std::function<void()> sent) override {
    if (closing_ || ended_) return;
    batch_ = messages;
    next_ = 0;
    sent_ = std::move(sent);
    writeBatch();
  }

  void Close(std::uint16_t code, std::string_view reason, std::chrono::milliseconds limit,
             std::function<void()> closed) override {
    if (closing_) return;
    closing_ = true;
    waitingForRoom_ = false;
    cork().SetCorked(false);
    closeTimer_.expires_after(limit);
    closeTimer_.async_wait([this](beast::error_code ec) {
      if (!ec) closeSocket();
    });
    ws::close_reason frame(static_cast<ws::close_code>(code),
                           ws::reason_string(reason.data(), reason.size()));
    ws_.async_close(frame, [this, closed = std::move(closed)](beast::error_code) {
      closeTimer_.cancel();
      closeSocket();
      closed();
    });
  }

 private:
  using Stream = ws::stream<CorkedStream<Transport>, false>;

  CorkedStream<Transport>& cork() { return ws_.next_layer(); }
  BufferedSocket& bufferedSocket() {
    if constexpr (std::is_same_v<Transport, BufferedSocket>) {
      return transport();
    } else {
      return transport().next_layer();
    }
  }

  // A close frame without a status code counts as 1005 (no status).
  static Error serverClose(std::uint16_t code) {
    const int status = code == ws::close_code::none ? 1005 : static_cast<int>(code);
    return Error::FromSystem({status, closeCategory()});
  }

  void end(Error error) {
    if (ended_) return;
    ended_ = true;
    if (events_ != nullptr) events_->OnEnded(std::move(error));
  }

  void readNext() {
    if (events_ == nullptr || reading_ || paused_ || ended_ || closing_) return;
    reading_ = true;
    ws_.async_read(buffer_, WithMemory(readMemory_, [this](beast::error_code ec, std::size_t) {
                     reading_ = false;
                     if (closing_ || ended_) return;
                     if (ec) {
                       if (ec == ws::error::closed) return end(serverClose(ws_.reason().code));
                       return end(beastError(ec));
                     }
                     const auto data = buffer_.cdata();
                     events_->OnMessage(
                         ws_.got_binary(),
                         {static_cast<const std::uint8_t*>(data.data()), data.size()});
                     buffer_.consume(buffer_.size());
                     readNext();
                   }));
  }

  // Hands the batch's messages to Beast, which frames each whole into the cork at once; the
  // cork then writes them together. Beast's synchronous write is used for that: it never waits
  // here, and it spares a trip through the loop per message. Beast writes pongs and close frames
  // of its own, asynchronously, beside it; each of those too is gathered whole at once, so frames
  // never mix. No message is written once the server's close frame was seen (`ended_` turns true
  // before Beast answers it) or Close() began.
  void writeBatch() {
    cork().SetCorked(true);
    while (next_ < batch_.size()) {
      if (closing_ || ended_) return;
      // Enough gathered while the layer below is still busy with the last lot: wait for it.
      if (cork().Pending() >= kGatherLimit) {
        cork().Flush();
        if (cork().Pending() >= kGatherLimit) {
          waitingForRoom_ = true;
          return;
        }
      }
      const auto message = batch_[next_];
      beast::error_code ec;
      ws_.write(asio::buffer(message.data(), message.size()), ec);
      if (ec) return end(beastError(ec));
      ++next_;
    }
    cork().SetCorked(false);
    auto sent = std::move(sent_);
    sent_ = nullptr;
    if (sent) sent();
  }

  void closeSocket() {
    beast::error_code ignored;
    auto& lowest = beast::get_lowest_layer(ws_);
    if (lowest.is_open()) {
      // Wine does not always end a pending overlapped send or receive when its socket closes:
      // the operations are cancelled first, as their own.
      lowest.cancel(ignored);
      lowest.shutdown(Socket::shutdown_both, ignored);
      lowest.close(ignored);
    }
  }

  std::shared_ptr<void> settings_;
  HandlerMemory readMemory_;  // for reading messages, and what Beast answers while reading
  Stream ws_;
  Timer closeTimer_;
  ws::response_type response_;
  beast::flat_buffer buffer_;  // the message being read; keeps its size for the next
  WebSocketEvents* events_ = nullptr;

  std::span<const std::span<const std::uint8_t>> batch_;
  std::size_t next_ = 0;  // the batch's next message to hand to Beast
  std::function<void()> sent_;
  bool waitingForRoom_ = false;

  bool reading_ = false;
  bool paused_ = false;
  bool ended_ = false;
  bool closing_ = false;
};

// Dials through the options' dial function, opens the connection `make` returns over the new
// socket and runs `loop` until the opening is over, within the opening limit and the caller's
// context.
template <class Transport, class Make>
Result<std::unique_ptr<WebSocketConn>> dialWith(const Context& ctx, asio::io_context& loop,
                                                const WebSocketDialOptions& options, Make&& make) {
  const Context opening =
      ctx.WithTimeout(std::chrono::duration_cast<Context::Clock::duration>(options.openingLimit));
  const std::string& host = options.url.hostname;
  const std::string address =
      (host.find(':') != std::string::npos ? "[" + host + "]" : host) + ":" + options.port;
  auto socket = options.dial(opening, address);
  if (!socket) return Fail(std::move(socket.error()));

  Result<std::unique_ptr<BeastConnection<Transport>>> made = make();
  if (!made) return Fail(std::move(made.error()));
  auto& conn = **made;
  bool done = false;
  beast::error_code result;
  bool finished = false;
  {
    ContextAlarm alarm(loop, opening, [&] {
      if (!done) conn.Abort();
    });
    conn.Open(std::move(*socket), options, [&](beast::error_code ec) {
      done = true;
      result = ec;
    });
    finished = RunLoopUntil(loop, done);
  }
  if (finished && !result) return std::unique_ptr<WebSocketConn>(std::move(*made));
  if (auto err = opening.Err()) return Fail(std::move(*err));
  if (!finished) return Fail("websocket: the opening ended without an answer");
  if (result == ws::error::upgrade_declined) {
    return Fail("websocket: bad handshake (HTTP " + std::to_string(conn.ResponseStatus()) + ")");
  }
  return Fail(beastError(result));
}

}  // namespace quelmaris::tcprelay::wsimpl
