// The relay runs on one event loop, on the caller's thread: the local UDP socket, the WebSocket
// connection and the stop-file timer are all driven from there. The two forwarding directions
// and the stop-file watch keep their order and their rules (one datagram is one message, replies
// go to the latest local sender, the first ending wins), but hand work to each other without a
// thread wake-up, and whatever is ready at once goes out together: the datagrams waiting on the
// socket are read with one call and leave in one TLS write, the messages of one network read
// go back with one send call. Nothing ever waits for more to arrive.
// clang-format off
#include <utility>  // before Asio: g++ 12 needs std::exchange declared first
// clang-format on
#include "tcprelay/relay.h"

#include <array>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/udp.hpp>
#include <boost/asio/steady_timer.hpp>
#include <chrono>
#include <cstdint>
#include <cstring>
#include <functional>
#include <memory>
#include <optional>
#include <system_error>
#include <vector>

#include "base/scope_exit.h"
#include "base/strings.h"
#include "sys/files.h"
#include "tcprelay/bypass_route.h"
#include "tcprelay/datagram_batch.h"
#include "tcprelay/event_loop.h"
#include "tcprelay/handler_memory.h"
#include "tcprelay/ready_file.h"
#include "tcprelay/relay_url.h"
#include "tcprelay/websocket.h"

namespace quelmaris::tcprelay {
namespace {

namespace asio = boost::asio;
using udp = asio::ip::udp;
// On the loop's own executor: the general executor type of Asio's defaults would wrap each
// completion in a function object of its own, allocated per operation.
using Executor = asio::io_context::executor_type;
using Socket = asio::basic_datagram_socket<udp, Executor>;
using Timer = asio::basic_waitable_timer<std::chrono::steady_clock,
                                         asio::wait_traits<std::chrono::steady_clock>, Executor>;
using namespace std::chrono_literals;

constexpr std::size_t kMaxPayload = 65535;
constexpr auto kStopFileInterval = 500ms;
constexpr auto kOpeningLimit = 12s;
constexpr auto kConnectLimit = 10s;
constexpr auto kCloseWriteLimit = 2s;

// Datagrams read from the local socket at once, each into a slot that fits any datagram.
constexpr std::size_t kReceiveBatch = 16;
constexpr std::size_t kSlotSize = 65536;
// Replies gathered for one send call; there is always room left for the largest one.
constexpr std::size_t kReplyBatch = 64;
constexpr std::size_t kReplyBytes = 256 * 1024;

Error socketError(const boost::system::error_code& ec, std::string_view what) {
  return Error::FromSystem(static_cast<std::error_code>(ec), what);
}

UDPAddress fromEndpoint(const udp::endpoint& endpoint) {
  UDPAddress address;
  address.ip = endpoint.address().to_v4().to_bytes();
  address.port = endpoint.port();
  return address;
}

udp::endpoint toEndpoint(const UDPAddress& address) {
  return {asio::ip::address_v4(address.ip), address.port};
}

bool endsCleanly(const Error& error) {
  if (error.Is(Condition::Canceled) || IsClosedConnection(error)) return true;
  auto code = CloseCode(error);
  return code && (*code == 1000 || *code == 1001);
}

// The relaying itself: the local-to-relay and relay-to-local directions and the stop-file
// watch, on the loop's thread. The first ending of any of them is the relay's outcome.
class Forwarding final : public WebSocketEvents {
 public:
  Forwarding(asio::io_context& loop, Socket& socket, WebSocketConn& conn,
             const std::string& stopFile)
      : socket_(socket),
        conn_(conn),
        stopFile_(stopFile),
        stopTimer_(loop),
        // Left uninitialised: only the pages that datagrams reach ever take memory.
        received_(std::make_unique_for_overwrite<std::uint8_t[]>(kReceiveBatch * kSlotSize)),
        replyBytes_(std::make_unique_for_overwrite<std::uint8_t[]>(kReplyBytes)) {
    for (std::size_t i = 0; i < kReceiveBatch; ++i) {
      slots_[i].buffer = {received_.get() + i * kSlotSize, kSlotSize};
    }
  }

  void Start() {
    conn_.Start(*this);
    receive();
    // A stop file of only white space is none at all, not a file named so.
    if (!TrimSpace(stopFile_).empty()) {
      stopTimer_.expires_after(kStopFileInterval);
      watchStopFile();
    }
  }

  const bool& Ended() const { return ended_; }
  const std::optional<Error>& Outcome() const { return outcome_; }
  // The first ending decides; an ending without an error is the caller's.
  void End(std::optional<Error> outcome) {
    if (ended_) return;
    ended_ = true;
    outcome_ = std::move(outcome);
  }
  void StopWatching() { stopTimer_.cancel(); }

  void OnMessage(bool binary, std::span<const std::uint8_t> payload) override {
    // Text, empty and oversized messages, and anything before the first local datagram made a
    // peer known, are dropped without a trace.
    if (ended_ || !binary || payload.empty() || payload.size() > kMaxPayload || !peer_) return;
    std::memcpy(replyBytes_.get() + replyUsed_, payload.data(), payload.size());
    replies_[replyCount_++] = {{replyBytes_.get() + replyUsed_, payload.size()}, *peer_};
    replyUsed_ += payload.size();
    if (replyCount_ == kReplyBatch || kReplyBytes - replyUsed_ < kMaxPayload) sendReplies();
  }

  void OnReadIdle() override { sendReplies(); }

  void OnEnded(Error error) override { End(std::move(error)); }

 private:
  // Local to relay: the first datagram through the loop, the others waiting behind it at once.
  void receive() {
    if (ended_) return;
    socket_.async_receive_from(
        asio::buffer(slots_[0].buffer.data(), kSlotSize), source_,
        WithMemory(receiveMemory_, [this](const boost::system::error_code& ec, std::size_t length) {
          received(ec, length);
        }));
  }

  void received(const boost::system::error_code& ec, std::size_t length) {
    if (ended_) return;
    if (ec) {
      return End(ec == asio::error::operation_aborted ? closedConnectionError()
                                                      : socketError(ec, "read udp"));
    }
    slots_[0].length = length;
    slots_[0].from = fromEndpoint(source_);
    auto more = receiveWaitingDatagrams(socket_.native_handle(),
                                        std::span(slots_).subspan(1, kReceiveBatch - 1));
    if (!more) return End(std::move(more.error()));
    const std::size_t count = 1 + *more;
    for (std::size_t i = 0; i < count; ++i) {
      messages_[i] = {slots_[i].buffer.data(), slots_[i].length};
    }
    // Replies go to whoever sent last.
    peer_ = slots_[count - 1].from;
    // The slots are read again only once the connection has taken their bytes.
    conn_.Send(std::span(messages_.data(), count), [this] { receive(); });
  }

  // Relay to local: the gathered replies leave together; when the socket's buffer is full, the
  // rest wait for it, and reading from the relay pauses meanwhile.
  void sendReplies() {
    if (ended_ || sendWaiting_) return;
    while (replySent_ < replyCount_) {
      auto sent = sendDatagramsNow(socket_.native_handle(), std::span(replies_.data() + replySent_,
                                                                      replyCount_ - replySent_));
      if (!sent) return End(std::move(sent.error()));
      replySent_ += *sent;
      if (replySent_ == replyCount_) break;
      const OutboundDatagram& next = replies_[replySent_];
      sendWaiting_ = true;
      conn_.PauseReading(true);
      socket_.async_send_to(asio::buffer(next.payload.data(), next.payload.size()),
                            toEndpoint(next.to),
                            [this, to = next.to](const boost::system::error_code& ec, std::size_t) {
                              sendWaiting_ = false;
                              if (ended_) return;
                              if (ec) {
                                return End(ec == asio::error::operation_aborted
                                               ? closedConnectionError()
                                               : socketError(ec, "write udp " + to.String()));
                              }
                              ++replySent_;
                              sendReplies();
                              if (!sendWaiting_ && !ended_) conn_.PauseReading(false);
                            });
      return;
    }
    replyCount_ = 0;
    replySent_ = 0;
    replyUsed_ = 0;
  }

  // Every 500 milliseconds, on a fixed beat, whether the stop file exists.
  void watchStopFile() {
    stopTimer_.async_wait(WithMemory(timerMemory_, [this](const boost::system::error_code& ec) {
      if (ec || ended_) return;
      if (sys::FileExists(stopFile_)) return End(Error("context canceled", Condition::Canceled));
      stopTimer_.expires_at(stopTimer_.expiry() + kStopFileInterval);
      watchStopFile();
    }));
  }

  Socket& socket_;
  WebSocketConn& conn_;
  const std::string& stopFile_;
  HandlerMemory receiveMemory_;
  HandlerMemory timerMemory_;
  Timer stopTimer_;

  std::unique_ptr<std::uint8_t[]> received_;  // kReceiveBatch slots of kSlotSize bytes
  std::array<InboundDatagram, kReceiveBatch> slots_;
  std::array<std::span<const std::uint8_t>, kReceiveBatch> messages_;
  udp::endpoint source_;
  std::optional<UDPAddress> peer_;  // WireGuard's socket, once it has sent

  std::unique_ptr<std::uint8_t[]> replyBytes_;
  std::array<OutboundDatagram, kReplyBatch> replies_;
  std::size_t replyCount_ = 0;
  std::size_t replySent_ = 0;
  std::size_t replyUsed_ = 0;
  bool sendWaiting_ = false;

  bool ended_ = false;
  std::optional<Error> outcome_;
};

}  // namespace

struct KeptLocalSocket::State {
  asio::io_context loop{1};
  Socket socket{loop.get_executor()};
  UDPAddress address;
};

struct KeptAccess {
  static std::unique_ptr<KeptLocalSocket::State>& Of(KeptLocalSocket& kept) { return kept.state_; }
};

namespace {

// Binds the local UDP socket (a blank address is "127.0.0.1:0") and hands it to a loop of its
// own.
Result<std::unique_ptr<KeptLocalSocket::State>> bindLocalSide(const std::string& listenAddress) {
  std::string listen(TrimSpace(listenAddress));
  if (listen.empty()) listen = "127.0.0.1:0";
  auto local = resolveUDPAddress(listen);
  if (!local || !IsLoopback(local->ip)) return Fail("TCP/TLS 本地转接地址无效");

  auto bound = UDPSocket::Bind(*local);
  if (!bound) return Fail(Error::Wrap("启动 TCP/TLS 本地转接端口", std::move(bound.error())));
  auto address = bound->LocalAddress();
  if (!address) return Fail(Error::Wrap("启动 TCP/TLS 本地转接端口", std::move(address.error())));

  auto side = std::make_unique<KeptLocalSocket::State>();
  side->address = *address;
  boost::system::error_code ec;
  const std::intptr_t handle = bound->Release();
  side->socket.assign(udp::v4(), static_cast<Socket::native_handle_type>(handle), ec);
  if (ec) {
    TCPSocket unused(handle);  // closes it, whatever its kind
    return Fail(Error::Wrap("启动 TCP/TLS 本地转接端口", socketError(ec, "socket")));
  }
  return side;
}

// Reads and forgets every datagram waiting on the socket.
void dropWaitingDatagrams(Socket& socket) {
  std::vector<std::uint8_t> buffer(kSlotSize);
  std::array<InboundDatagram, 1> slot{InboundDatagram{{buffer.data(), buffer.size()}, 0, {}}};
  for (;;) {
    auto got = receiveWaitingDatagrams(socket.native_handle(), slot);
    if (!got || *got == 0) return;
  }
}

}  // namespace

Status runRelay(const Context& ctx, const Options& options, const RelayRouting& routing,
                KeptLocalSocket* kept, RunEnding* ending, const std::function<void()>* connected) {
  if (ending != nullptr) *ending = RunEnding{};
  auto url = parseRelayURL(TrimSpace(options.URL));
  if (!url || (url->scheme != "wss" && url->scheme != "ws") || url->hostname.empty() ||
      url->hasUserInfo) {
    return Error("TCP/TLS 备用通道地址无效");
  }
  if (url->scheme == "ws" && url->hostname != "127.0.0.1" && url->hostname != "localhost") {
    return Error("公网 TCP 备用通道必须使用 TLS");
  }
  const std::string_view token = TrimSpace(options.Token.view());
  if (token.empty()) return Error("TCP/TLS 备用通道缺少访问令牌");
  // The token goes into the opening's header; one that could end that line early or start
  // another one is refused before anything is dialled.
  if (HasControlCharacter(token)) {
    return Error::Wrap("建立 TCP/TLS 备用通道",
                       Error("net/http: invalid header field value for \"Authorization\""));
  }

  auto serverIP = routing.resolve(ctx, url->hostname);
  if (!serverIP) return std::move(serverIP.error());
  auto removeRoute = routing.ensureRoute(*serverIP);
  if (!removeRoute) return std::move(removeRoute.error());
  ScopeExit routeCleanup([&] {
    if (*removeRoute) (*removeRoute)();
  });

  // Everything below is driven by the local side's loop, on this thread; the objects that use
  // it go first. A kept side outlives the run, with its socket still bound.
  std::unique_ptr<KeptLocalSocket::State> own;
  KeptLocalSocket::State* side = kept != nullptr ? KeptAccess::Of(*kept).get() : nullptr;
  if (side == nullptr) {
    auto bound = bindLocalSide(options.ListenAddress);
    if (!bound) return std::move(bound.error());
    own = std::move(*bound);
    side = own.get();
    if (kept != nullptr) KeptAccess::Of(*kept) = std::move(own);
  }
  asio::io_context& loop = side->loop;
  Socket& socket = side->socket;
  const UDPAddress* localAddress = &side->address;
  const bool keepSocket = kept != nullptr;

  const std::string port = !url->port.empty() ? url->port : (url->scheme == "wss" ? "443" : "80");
  const std::string serverText = FormatIPv4(*serverIP);
  const std::string target = serverText + ":" + port;

  WebSocketDialOptions dialOptions;
  dialOptions.url = *url;
  dialOptions.port = port;
  SecretBytes authorization("Bearer ");
  authorization.Append(token);
  dialOptions.headers.push_back({"Authorization", std::move(authorization)});
  // The relay decides where the connection goes, whatever the client asks for.
  dialOptions.dial = [target](const Context& dialCtx, std::string_view) {
    return DialTCP(dialCtx, target, kConnectLimit);
  };
  dialOptions.openingLimit = kOpeningLimit;
  dialOptions.readLimit = kMaxPayload;
  auto dialed = DialWebSocket(ctx, loop, dialOptions);
  if (!dialed) return Error::Wrap("建立 TCP/TLS 备用通道", std::move(dialed.error()));
  WebSocketConn& conn = **dialed;

  Forwarding forwarding(loop, socket, conn, options.StopFile);
  // The close frame, then the local socket; then whatever the loop still holds for either is
  // run to its end while everything it touches still exists.
  ScopeExit connCleanup([&] {
    bool closed = false;
    conn.Close(1000, "tunnel closed", kCloseWriteLimit, [&closed] { closed = true; });
    RunLoopUntil(loop, closed);
    boost::system::error_code ignored;
    // Cancelled first: Wine does not always end a pending overlapped receive when its socket
    // closes.
    socket.cancel(ignored);
    if (!keepSocket) socket.close(ignored);
    loop.restart();
    loop.run();
  });
  // What waited on a kept socket while no relay was connected is stale: WireGuard sends again.
  if (keepSocket) dropWaitingDatagrams(socket);

  if (auto err = writeReadyFile(options.ReadyFile, localAddress->String(), serverText)) {
    return err;
  }
  ScopeExit readyCleanup([&] { (void)sys::RemoveFile(options.ReadyFile); });
  ScopeExit watchCleanup([&] { forwarding.StopWatching(); });
  if (ending != nullptr) ending->connected = true;
  if (connected != nullptr && *connected) (*connected)();

  {
    ContextAlarm alarm(loop, ctx, [&] { forwarding.End(std::nullopt); });
    forwarding.Start();
    RunLoopUntil(loop, forwarding.Ended());
  }
  const auto& outcome = forwarding.Outcome();
  if (ending != nullptr) {
    ending->stopped = ctx.Done() || !outcome || outcome->Is(Condition::Canceled);
  }
  if (ctx.Done()) return std::nullopt;
  if (!outcome || endsCleanly(*outcome)) return std::nullopt;
  return *outcome;
}

Status runRelay(const Context& ctx, const Options& options, const RelayRouting& routing) {
  return runRelay(ctx, options, routing, nullptr, nullptr, nullptr);
}

KeptLocalSocket::KeptLocalSocket() = default;
KeptLocalSocket::KeptLocalSocket(KeptLocalSocket&&) noexcept = default;
KeptLocalSocket& KeptLocalSocket::operator=(KeptLocalSocket&&) noexcept = default;
KeptLocalSocket::~KeptLocalSocket() = default;

std::optional<UDPAddress> KeptLocalSocket::Address() const {
  if (!state_) return std::nullopt;
  return state_->address;
}

namespace {

RelayRouting machineRouting() {
  RelayRouting routing;
  routing.resolve = [](const Context& resolveCtx, std::string_view host) {
    return resolveIPv4(resolveCtx, host);
  };
  routing.ensureRoute = [](const IPv4Address& ip) -> Result<std::function<void()>> {
    auto route = ensurePhysicalHostRoute(ip);
    if (!route) return Fail(std::move(route.error()));
    return std::move(route->cleanup);
  };
  return routing;
}

}  // namespace

Status Run(const Context& ctx, const Options& options) {
  return runRelay(ctx, options, machineRouting());
}

Status RunKept(const Context& ctx, const Options& options, KeptLocalSocket& kept, RunEnding& ending,
               const std::function<void()>& connected) {
  return runRelay(ctx, options, machineRouting(), &kept, &ending, &connected);
}

}  // namespace quelmaris::tcprelay
