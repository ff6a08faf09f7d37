// clang-format off
#include <utility>  // before Asio: g++ 12 needs std::exchange declared first
// clang-format on
#include "support/relay_server.h"

#include <linux/sockios.h>
#include <pthread.h>
#include <sys/ioctl.h>
#include <time.h>

#include <array>
#include <atomic>
#include <boost/asio.hpp>
#include <boost/asio/ssl.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/http.hpp>
#include <boost/beast/websocket.hpp>
#include <boost/beast/websocket/ssl.hpp>
#include <condition_variable>
#include <deque>
#include <functional>
#include <future>
#include <mutex>
#include <stdexcept>
#include <thread>

namespace quelmaris::testsupport {
namespace {

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace http = beast::http;
namespace ws = beast::websocket;
using tcp = asio::ip::tcp;
using udp = asio::ip::udp;

udp::endpoint parseEndpoint(const std::string& address) {
  auto colon = address.rfind(':');
  if (colon == std::string::npos) throw std::invalid_argument("gateway needs host:port");
  return {asio::ip::make_address(address.substr(0, colon)),
          static_cast<unsigned short>(std::stoi(address.substr(colon + 1)))};
}

// One I/O thread that runs until the owner goes away.
struct IoThread {
  asio::io_context ioc;
  // Without the guard, ioc.run() would return as soon as no handler is queued, and the thread
  // would end between a test's calls. Stop() resets it first.
  asio::executor_work_guard<asio::io_context::executor_type> work = asio::make_work_guard(ioc);
  std::thread thread;
  void Start() {
    thread = std::thread([this] { ioc.run(); });
  }
  // Reads the CPU-time clock of the I/O thread. For example, tv_sec 2 with tv_nsec 500000000 gives
  // 2.5e9 ns. Returns zero when either call fails.
  std::chrono::nanoseconds CpuTime() {
    clockid_t clock{};
    timespec used{};
    if (::pthread_getcpuclockid(thread.native_handle(), &clock) != 0 ||
        ::clock_gettime(clock, &used) != 0) {
      return {};
    }
    return std::chrono::seconds(used.tv_sec) + std::chrono::nanoseconds(used.tv_nsec);
  }
  // ioc.stop() abandons handlers still queued, so owners first close their sockets through
  // RunAndWait and only then call this.
  void Stop() {
    work.reset();
    ioc.stop();
    if (thread.joinable()) thread.join();
  }
  template <class F>
  void RunAndWait(F&& f) {
    // Shared with the handler, which may still be inside set_value() when the wait returns.
    auto done = std::make_shared<std::promise<void>>();
    auto finished = done->get_future();
    // Runs f on the I/O thread and blocks the caller until f returned. This lets the test thread
    // touch objects that only the I/O thread may use. f is captured by reference, which holds only
    // because the caller waits. Calling this from the I/O thread itself would wait forever.
    asio::post(ioc, [&f, done] {
      f();
      done->set_value();
    });
    finished.wait();
  }
};

// Socket buffers of the fixture's UDP sockets: with the default (about 200 KiB) a burst is lost
// whenever their thread waits for a processor, and a benchmark would count the fixture's losses.
constexpr int kUdpBufferBytes = 4 << 20;

// Errors are ignored: the kernel may cap the requested size, and the sockets still work with
// smaller buffers.
void enlargeBuffers(udp::socket& socket) {
  beast::error_code ignored;
  socket.set_option(asio::socket_base::receive_buffer_size(kUdpBufferBytes), ignored);
  socket.set_option(asio::socket_base::send_buffer_size(kUdpBufferBytes), ignored);
}

}  // namespace

// The socket is bound to port 0, so the kernel picks a free port, which Address() reports. The
// 65536-byte buffer holds the largest UDP payload. buffer and from are shared by all receives,
// which works because only one receive is pending at a time.
struct EchoGateway::Impl {
  IoThread io;
  udp::socket socket{io.ioc, udp::endpoint(asio::ip::make_address("127.0.0.1"), 0)};
  std::array<std::uint8_t, 65536> buffer{};
  udp::endpoint from;
  std::atomic<std::size_t> echoed{0};

  // Each completion echoes the datagram synchronously to its sender and then rearms. Any error,
  // such as the abort caused by closing the socket, ends the loop for good.
  void receive() {
    socket.async_receive_from(asio::buffer(buffer), from,
                              [this](beast::error_code ec, std::size_t n) {
                                if (ec) return;
                                beast::error_code ignored;
                                socket.send_to(asio::buffer(buffer.data(), n), from, 0, ignored);
                                // Atomic because Echoed() reads it from the test thread while this
                                // handler runs on the I/O thread.
                                ++echoed;
                                receive();
                              });
  }
};

EchoGateway::EchoGateway() : impl_(std::make_unique<Impl>()) {
  enlargeBuffers(impl_->socket);
  // The first receive is queued before the thread starts. Datagrams that arrive earlier wait in
  // the enlarged kernel buffer.
  impl_->receive();
  impl_->io.Start();
}

EchoGateway::~EchoGateway() {
  // Closing on the I/O thread cancels the pending receive there, and no handler runs concurrently
  // with the close.
  impl_->io.RunAndWait([&] { impl_->socket.close(); });
  impl_->io.Stop();
}

std::string EchoGateway::Address() const {
  return "127.0.0.1:" + std::to_string(impl_->socket.local_endpoint().port());
}

std::size_t EchoGateway::Echoed() const { return impl_->echoed.load(); }

std::chrono::nanoseconds EchoGateway::CpuTime() const { return impl_->io.CpuTime(); }

namespace {

// Every field is guarded by mutex and changed through Update, so the waits in RelayServer re-check
// their condition after each change. sessions counts every accepted session and never goes down.
// open counts those not yet ended. closes is a queue that WaitForClientClose consumes.
struct Shared {
  RelayServerOptions options;
  mutable std::mutex mutex;
  mutable std::condition_variable changed;
  std::size_t sessions = 0;
  std::size_t open = 0;
  std::size_t refused = 0;
  std::vector<RelayHandshake> handshakes;
  std::vector<std::size_t> receivedSizes;
  std::deque<RelayClose> closes;
  bool stalled = false;
  std::chrono::steady_clock::time_point downUntil{};
  std::size_t refusedConnections = 0;

  // Notifies after the lock is released, so woken waiters need not block on the mutex again.
  template <class F>
  void Update(F&& f) {
    {
      std::lock_guard lock(mutex);
      f();
    }
    changed.notify_all();
  }
};

// A common interface, so one list can hold both plain and TLS sessions. Every call reaches it on
// the I/O thread through RelayServer::Impl::each.
class SessionBase {
 public:
  virtual ~SessionBase() = default;
  virtual void Send(bool binary, std::vector<std::uint8_t> payload) = 0;
  virtual void SendClose(std::uint16_t code, std::string reason) = 0;
  virtual void SendCloseFrameOnly(std::uint16_t code, bool drop) = 0;
  virtual void Drop() = 0;
  virtual void Resume() = 0;
};

// One client connection. Each pending handler captures a shared_ptr to it, so the session lives
// exactly as long as some operation is pending; the server keeps only weak_ptrs.
template <class Stream>
class Session final : public SessionBase, public std::enable_shared_from_this<Session<Stream>> {
 public:
  template <class... Args>
  Session(Shared& shared, asio::io_context& ioc, Args&&... args)
      : shared_(shared), ws_(std::forward<Args>(args)...), udp_(ioc) {}

  void Start(std::function<void()> onAccepted) {
    onAccepted_ = std::move(onAccepted);
    // A plain TCP connection goes straight to reading the upgrade request; a TLS one does the
    // server handshake first. A failed handshake drops the last reference, so the session vanishes
    // uncounted.
    if constexpr (std::is_same_v<typename Stream::next_layer_type, tcp::socket>) {
      readRequest();
    } else {
      ws_.next_layer().async_handshake(asio::ssl::stream_base::server,
                                       [self = this->shared_from_this()](beast::error_code ec) {
                                         if (!ec) self->readRequest();
                                       });
    }
  }

  void Send(bool binary, std::vector<std::uint8_t> payload) override {
    // Calls before the WebSocket accept or after end() are dropped silently.
    if (!accepted_ || ended_) return;
    queue({binary ? Outgoing::Binary : Outgoing::Text, std::move(payload), false});
  }

  void SendClose(std::uint16_t code, std::string reason) override {
    if (!accepted_ || ended_) return;
    // Beast's own close handshake. The client's answer later ends the pending read with
    // ws::error::closed, which onMessage hands to end() as a close frame.
    ws_.async_close(ws::close_reason(static_cast<ws::close_code>(code), reason),
                    [self = this->shared_from_this()](beast::error_code) {});
  }

  // The frame waits for the messages before it: a TLS stream takes one write at a time, and
  // one begun beside another may leave its bytes unsent.
  void SendCloseFrameOnly(std::uint16_t code, bool drop) override {
    if (!accepted_ || ended_) return;
    // A server frame is not masked: FIN + close, two payload bytes, the code.
    queue({Outgoing::RawFrame,
           {0x88, 2, static_cast<std::uint8_t>(code >> 8), static_cast<std::uint8_t>(code & 0xFF)},
           drop});
  }

  void Drop() override {
    // A linger of zero makes close send a reset instead of a FIN, discarding unsent bytes. Pending
    // operations then fail, and a pending read ends the session with code 0 unless a close reason
    // had already arrived.
    auto& socket = beast::get_lowest_layer(ws_);
    beast::error_code ignored;
    socket.set_option(asio::socket_base::linger(true, 0), ignored);
    socket.close(ignored);
  }

  void Resume() override {
    // reading_ keeps a second read from starting while one begun before the stall is still
    // pending.
    if (accepted_ && !ended_ && !reading_) readMessage();
  }

 private:
  void readRequest() {
    http::async_read(ws_.next_layer(), buffer_, request_,
                     [self = this->shared_from_this()](beast::error_code ec, std::size_t) {
                       if (!ec) self->checkRequest();
                     });
  }

  void checkRequest() {
    RelayHandshake handshake;
    handshake.target = std::string(request_.target());
    handshake.host = std::string(request_[http::field::host]);
    for (const auto& field : request_) handshake.headerNames.emplace_back(field.name_string());
    handshake.authorization = std::string(request_[http::field::authorization]);
    // The comparison is exact: the header must be "Bearer " followed by the configured token. The
    // handshake is recorded whether or not it passes.
    const bool authorized = handshake.authorization == "Bearer " + shared_.options.token;
    shared_.Update([&] {
      shared_.handshakes.push_back(handshake);
      if (!authorized) ++shared_.refused;
    });
    if (!authorized) {
      // The response lives in a shared_ptr held by the write handler, because async_write needs it
      // until completion. A refused client is never counted in sessions or open, so end() is not
      // reached for it.
      auto response = std::make_shared<http::response<http::string_body>>(
          http::status::unauthorized, request_.version());
      response->body() = "token refused";
      response->prepare_payload();
      response->keep_alive(false);
      http::async_write(
          ws_.next_layer(), *response,
          [self = this->shared_from_this(), response](beast::error_code, std::size_t) {
            beast::error_code ignored;
            beast::get_lowest_layer(self->ws_).close(ignored);
          });
      return;
    }
    // Passing the already-read request keeps Beast from reading one again. On failure the session
    // is destroyed without being counted.
    ws_.async_accept(request_, [self = this->shared_from_this()](beast::error_code ec) {
      if (ec) return;
      self->accepted();
    });
  }

  // The UDP socket is connected to the gateway, so sends need no endpoint and only the gateway's
  // datagrams are received. The counters change before onAccepted_, and the I/O loops start last.
  void accepted() {
    accepted_ = true;
    ws_.binary(true);
    beast::error_code ec;
    udp_.open(udp::v4(), ec);
    enlargeBuffers(udp_);
    udp_.connect(parseEndpoint(shared_.options.gateway), ec);
    shared_.Update([&] {
      ++shared_.sessions;
      ++shared_.open;
    });
    onAccepted_();
    receiveDatagram();
    readMessage();
  }

  void readMessage() {
    {
      std::lock_guard lock(shared_.mutex);
      // While stalled, no read stays pending: close frames go unanswered and client data piles up
      // in the TCP buffers until Resume().
      if (shared_.stalled) return;
    }
    reading_ = true;
    ws_.async_read(message_, [self = this->shared_from_this()](beast::error_code ec, std::size_t) {
      self->reading_ = false;
      self->onMessage(ec);
    });
  }

  void onMessage(beast::error_code ec) {
    // A close frame counts even when the TLS teardown after it failed: clients that close the
    // TCP connection without a TLS close_notify (WinHTTP) still sent it.
    if (ec) return end(ec == ws::error::closed || ws_.reason().code != ws::close_code::none);
    // Text messages are read and discarded. Each binary message becomes exactly one datagram, and
    // send errors are ignored. consume empties the buffer so the next read does not append to this
    // message.
    auto data = message_.cdata();
    const bool binary = ws_.got_binary();
    if (binary) {
      beast::error_code ignored;
      udp_.send(asio::buffer(data.data(), data.size()), 0, ignored);
      shared_.Update([&] { shared_.receivedSizes.push_back(data.size()); });
    }
    message_.consume(message_.size());
    readMessage();
  }

  // Each datagram from the gateway becomes one binary message through Send, which queues it.
  // Closing udp_ in end() makes the pending receive fail and stops the loop.
  void receiveDatagram() {
    udp_.async_receive(asio::buffer(datagram_),
                       [self = this->shared_from_this()](beast::error_code ec, std::size_t n) {
                         if (ec) return;
                         self->Send(true, std::vector<std::uint8_t>(self->datagram_.begin(),
                                                                    self->datagram_.begin() + n));
                         self->receiveDatagram();
                       });
  }

  struct Outgoing {
    enum Kind { Binary, Text, RawFrame } kind;
    std::vector<std::uint8_t> bytes;  // a message's payload, or a whole frame
    bool dropAfter;                   // reset the connection once the frame is out
  };

  // A write starts only when the queue goes from empty to one entry. Otherwise the completion of
  // the running write starts the next, so at most one write is in flight.
  void queue(Outgoing outgoing) {
    outbox_.push_back(std::move(outgoing));
    if (outbox_.size() == 1) writeNext();
  }

  void writeNext() {
    // The entry stays at the front until the handler pops it. Pushing onto a deque does not move
    // existing elements, so next.bytes remains valid during the write.
    const Outgoing& next = outbox_.front();
    auto written = [self = this->shared_from_this()](beast::error_code ec, std::size_t) {
      const bool drop = self->outbox_.front().dropAfter;
      self->outbox_.pop_front();
      if (drop) {
        self->waitForAnswer();
        self->Drop();
      }
      // After an error or a drop, the rest of the queue is discarded, so nothing more is written
      // to a dead connection.
      if (ec || drop) {
        self->outbox_.clear();
        return;
      }
      if (!self->outbox_.empty()) self->writeNext();
    };
    if (next.kind == Outgoing::RawFrame) {
      // Written beneath the WebSocket layer, so Beast does not know a close frame left and keeps
      // reading normally.
      asio::async_write(ws_.next_layer(), asio::buffer(next.bytes), std::move(written));
      return;
    }
    // Setting the message type just before each write is valid because only one write is in
    // flight.
    ws_.binary(next.kind == Outgoing::Binary);
    ws_.async_write(asio::buffer(next.bytes), std::move(written));
  }

  // Before a reset right after a frame: waits (half a second at most, on the server's thread)
  // until the frame has left and the client's answer has arrived. A reset throws away what the
  // kernel has not sent yet, and Windows (as Wine) drops what a reset overtakes before the
  // program read it; the client must have seen the frame for the reset to be about the code.
  void waitForAnswer() {
    // Polls every millisecond, 500 times at most. SIOCOUTQNSD gives the bytes not yet sent and
    // SIOCINQ the bytes received but unread. It returns as soon as both ioctls work and all is
    // sent with something waiting, or at once if an ioctl fails. It blocks the I/O thread, so no
    // other session progresses meanwhile.
    const int fd = beast::get_lowest_layer(ws_).native_handle();
    for (int i = 0; i < 500; ++i) {
      int unsent = 0;
      int waiting = 0;
      if (::ioctl(fd, SIOCOUTQNSD, &unsent) != 0 || ::ioctl(fd, SIOCINQ, &waiting) != 0) return;
      if (unsent == 0 && waiting > 0) return;
      std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
  }

  void end(bool closeFrame) {
    // Only the first call records a close, so open drops by one per session. Without a close
    // frame, RelayClose stays at code 0 with an empty reason.
    if (ended_) return;
    ended_ = true;
    RelayClose close;
    if (closeFrame) {
      close.code = static_cast<std::uint16_t>(ws_.reason().code);
      close.reason = std::string(ws_.reason().reason.c_str());
    }
    // The session's sockets go before it counts as ended, so that a test that counts the
    // descriptors of its process once no session is open finds them closed.
    beast::error_code ignored;
    udp_.close(ignored);
    beast::get_lowest_layer(ws_).close(ignored);
    shared_.Update([&] {
      shared_.closes.push_back(close);
      --shared_.open;
    });
  }

  Shared& shared_;
  Stream ws_;
  udp::socket udp_;
  beast::flat_buffer buffer_;
  http::request<http::string_body> request_;
  beast::flat_buffer message_;
  // Sized for the largest UDP payload, so one receive always takes a whole datagram.
  std::array<std::uint8_t, 65536> datagram_{};
  std::deque<Outgoing> outbox_;
  std::function<void()> onAccepted_;
  bool accepted_ = false;
  bool reading_ = false;
  bool ended_ = false;
};

}  // namespace

struct RelayServer::Impl {
  // Declared before io, so it outlives the io_context and the handlers it destroys, which still
  // reference it.
  Shared shared;
  std::optional<asio::ssl::context> tls;  // outlives the sessions the I/O thread still holds
  IoThread io;
  tcp::acceptor acceptor{io.ioc, tcp::endpoint(asio::ip::make_address("127.0.0.1"), 0)};
  // Expired entries are skipped by each(), never removed.
  std::vector<std::weak_ptr<SessionBase>> sessions;  // I/O thread only

  void accept() {
    acceptor.async_accept([this](beast::error_code ec, tcp::socket socket) {
      if (ec) return;
      beast::error_code ignored;
      bool down = false;
      shared.Update([&] {
        // downUntil is read under the lock because RefuseFor writes it from the test thread. For
        // example, RefuseFor(200ms) at time t resets a connection at t+50ms and serves one at
        // t+250ms.
        down = std::chrono::steady_clock::now() < shared.downUntil;
        if (down) ++shared.refusedConnections;
      });
      if (down) {
        socket.set_option(asio::socket_base::linger(true, 0), ignored);
        socket.close(ignored);
        return accept();
      }
      // Turns off Nagle's algorithm, so small relayed messages go out at once.
      socket.set_option(tcp::no_delay(true), ignored);
      if (tls) {
        using S = ws::stream<asio::ssl::stream<tcp::socket>>;
        start(std::make_shared<Session<S>>(shared, io.ioc, std::move(socket), *tls));
      } else {
        using S = ws::stream<tcp::socket>;
        start(std::make_shared<Session<S>>(shared, io.ioc, std::move(socket)));
      }
      accept();
    });
  }

  template <class S>
  void start(std::shared_ptr<S> session) {
    std::weak_ptr<SessionBase> weak = session;
    // The weak reference enters the list only after the WebSocket accept, so each() reaches only
    // accepted sessions.
    session->Start([this, weak] { sessions.push_back(weak); });
  }

  template <class F>
  void each(F&& f) {
    // Returns once f has run for every live session. Writes or closes that f queued complete
    // later.
    io.RunAndWait([&] {
      for (auto& weak : sessions) {
        if (auto session = weak.lock()) f(*session);
      }
    });
  }
};

RelayServer::RelayServer(RelayServerOptions options) : impl_(std::make_unique<Impl>()) {
  impl_->shared.options = std::move(options);
  const auto& o = impl_->shared.options;
  if (o.tls) {
    // Unreadable certificate or key files throw here, before any accept is queued or the thread
    // starts.
    impl_->tls.emplace(asio::ssl::context::tls_server);
    impl_->tls->use_certificate_chain_file(o.certFile);
    impl_->tls->use_private_key_file(o.keyFile, asio::ssl::context::pem);
  }
  impl_->accept();
  impl_->io.Start();
}

RelayServer::~RelayServer() {
  // Sessions are reset first, then the acceptor is closed, so no new session appears before Stop.
  impl_->each([](SessionBase& session) { session.Drop(); });
  impl_->io.RunAndWait([&] {
    beast::error_code ignored;
    impl_->acceptor.close(ignored);
  });
  impl_->io.Stop();
}

std::uint16_t RelayServer::Port() const { return impl_->acceptor.local_endpoint().port(); }

std::string RelayServer::URL(std::string_view host, std::string_view path) const {
  return std::string(impl_->tls ? "wss://" : "ws://") + std::string(host) + ":" +
         std::to_string(Port()) + std::string(path);
}

bool RelayServer::WaitForSessions(std::size_t count, std::chrono::milliseconds timeout) const {
  std::unique_lock lock(impl_->shared.mutex);
  // Returns the predicate's value when the wait ends, so a timeout with enough sessions still
  // gives true. The count is cumulative: ended sessions still count.
  return impl_->shared.changed.wait_for(lock, timeout,
                                        [&] { return impl_->shared.sessions >= count; });
}

std::chrono::nanoseconds RelayServer::CpuTime() const { return impl_->io.CpuTime(); }

std::size_t RelayServer::Sessions() const {
  std::lock_guard lock(impl_->shared.mutex);
  return impl_->shared.sessions;
}

std::size_t RelayServer::RefusedHandshakes() const {
  std::lock_guard lock(impl_->shared.mutex);
  return impl_->shared.refused;
}

std::vector<RelayHandshake> RelayServer::Handshakes() const {
  std::lock_guard lock(impl_->shared.mutex);
  return impl_->shared.handshakes;
}

std::vector<std::size_t> RelayServer::ReceivedSizes() const {
  std::lock_guard lock(impl_->shared.mutex);
  return impl_->shared.receivedSizes;
}

std::optional<RelayClose> RelayServer::WaitForClientClose(std::chrono::milliseconds timeout) const {
  std::unique_lock lock(impl_->shared.mutex);
  if (!impl_->shared.changed.wait_for(lock, timeout,
                                      [&] { return !impl_->shared.closes.empty(); })) {
    return std::nullopt;
  }
  // Each ended session is returned once, in the order the sessions ended.
  auto close = impl_->shared.closes.front();
  impl_->shared.closes.pop_front();
  return close;
}

bool RelayServer::WaitForNoSessions(std::chrono::milliseconds timeout) const {
  std::unique_lock lock(impl_->shared.mutex);
  return impl_->shared.changed.wait_for(lock, timeout, [&] { return impl_->shared.open == 0; });
}

void RelayServer::SendBinary(std::vector<std::uint8_t> payload) {
  // Send takes its vector by value, so every session gets its own copy of payload.
  impl_->each([&](SessionBase& session) { session.Send(true, payload); });
}

void RelayServer::SendText(std::string text) {
  impl_->each([&](SessionBase& session) {
    session.Send(false, std::vector<std::uint8_t>(text.begin(), text.end()));
  });
}

void RelayServer::SendClose(std::uint16_t code, std::string reason) {
  impl_->each([&](SessionBase& session) { session.SendClose(code, reason); });
}

void RelayServer::SendCloseFrameOnly(std::uint16_t code, bool drop) {
  impl_->each([&](SessionBase& session) { session.SendCloseFrameOnly(code, drop); });
}

void RelayServer::Drop() {
  impl_->each([](SessionBase& session) { session.Drop(); });
}

void RelayServer::RefuseFor(std::chrono::milliseconds duration) {
  impl_->shared.Update(
      [&] { impl_->shared.downUntil = std::chrono::steady_clock::now() + duration; });
}

std::size_t RelayServer::RefusedConnections() const {
  std::lock_guard lock(impl_->shared.mutex);
  return impl_->shared.refusedConnections;
}

void RelayServer::Stall(bool stalled) {
  impl_->shared.Update([&] { impl_->shared.stalled = stalled; });
  // Only resuming needs the I/O thread; setting the flag is enough to stop reads from being
  // rearmed.
  if (!stalled) impl_->each([](SessionBase& session) { session.Resume(); });
}

}  // namespace quelmaris::testsupport
