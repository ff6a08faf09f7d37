#include "tcprelay/relay.h"

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <deque>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <shared_mutex>
#include <thread>
#include <utility>
#include <vector>

#include "base/scope_exit.h"
#include "base/strings.h"
#include "sys/files.h"
#include "tcprelay/relay_url.h"
#include "tcprelay/websocket.h"

namespace quelmaris::tcprelay {
namespace {

using namespace std::chrono_literals;

constexpr std::size_t kMaxPayload = 65535;
constexpr auto kStopFileInterval = 500ms;
constexpr auto kOpeningLimit = 12s;
constexpr auto kConnectLimit = 10s;
constexpr auto kCloseWriteLimit = 2s;

// Final errors of the relay's tasks. Room for one entry per task that can post, so a task
// never waits to post even when nobody reads any more.
class ErrorQueue {
 public:
  void Post(Error error) {
    {
      std::lock_guard lock(mutex_);
      if (entries_.size() < kRoom) entries_.push_back(std::move(error));
    }
    changed_.notify_all();
  }

  // Lets Wait() look at its context again.
  void Wake() {
    { std::lock_guard lock(mutex_); }
    changed_.notify_all();
  }

  // The first entry, or nullopt once `ctx` has ended (checked first).
  std::optional<Error> Wait(const Context& ctx) {
    std::unique_lock lock(mutex_);
    changed_.wait(lock, [&] { return ctx.Done() || !entries_.empty(); });
    if (ctx.Done()) return std::nullopt;
    return entries_.front();
  }

 private:
  static constexpr std::size_t kRoom = 3;
  std::mutex mutex_;
  std::condition_variable changed_;
  std::deque<Error> entries_;
};

class TaskGroup {
 public:
  ~TaskGroup() { Join(); }
  void Start(std::function<void()> task) { threads_.emplace_back(std::move(task)); }
  void Join() {
    for (auto& thread : threads_) {
      if (thread.joinable()) thread.join();
    }
  }

 private:
  std::vector<std::thread> threads_;
};

bool endsCleanly(const Error& error) {
  if (error.Is(Condition::Canceled) || IsClosedConnection(error)) return true;
  auto code = CloseCode(error);
  return code && (*code == 1000 || *code == 1001);
}

}  // namespace

Status runRelay(const Context& ctx, const Options& options, const RelayRouting& routing) {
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

  // State shared with the tasks. The tasks are declared last so that they are joined before
  // any of it goes away; the exit actions below join them earlier, when the socket closes.
  std::optional<UDPSocket> socket;
  std::unique_ptr<WebSocketConn> conn;
  const Context derived = ctx.WithCancel();
  ErrorQueue queue;
  std::shared_mutex peerMutex;
  std::optional<UDPAddress> peer;
  TaskGroup tasks;

  ScopeExit routeCleanup([&] {
    if (*removeRoute) (*removeRoute)();
  });

  std::string listen(TrimSpace(options.ListenAddress));
  if (listen.empty()) listen = "127.0.0.1:0";
  auto local = resolveUDPAddress(listen);
  if (!local || !IsLoopback(local->ip)) return Error("TCP/TLS 本地转接地址无效");

  auto bound = UDPSocket::Bind(*local);
  if (!bound) return Error::Wrap("启动 TCP/TLS 本地转接端口", std::move(bound.error()));
  socket.emplace(std::move(*bound));
  ScopeExit socketCleanup([&] {
    socket->Close();
    tasks.Join();
    socket.reset();
  });
  auto localAddress = socket->LocalAddress();
  if (!localAddress)
    return Error::Wrap("启动 TCP/TLS 本地转接端口", std::move(localAddress.error()));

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
  dialOptions.dialAddress = target;
  dialOptions.openingLimit = kOpeningLimit;
  dialOptions.readLimit = kMaxPayload;
  auto dialed = DialWebSocket(ctx, dialOptions);
  if (!dialed) return Error::Wrap("建立 TCP/TLS 备用通道", std::move(dialed.error()));
  conn = std::move(*dialed);
  ScopeExit connCleanup([&] { conn->Close(1000, "tunnel closed", kCloseWriteLimit); });

  if (auto err = writeReadyFile(options.ReadyFile, localAddress->String(), serverText)) {
    return err;
  }
  ScopeExit readyCleanup([&] { (void)sys::RemoveFile(options.ReadyFile); });

  ScopeExit derivedCleanup([&] { derived.Cancel(); });

  tasks.Start([&] {
    std::vector<std::uint8_t> buffer(kMaxPayload);
    for (;;) {
      UDPAddress from;
      auto received = socket->ReceiveFrom(buffer, from);
      if (!received) return queue.Post(std::move(received.error()));
      {
        std::unique_lock lock(peerMutex);
        peer = from;
      }
      std::vector<std::uint8_t> message(buffer.begin(), buffer.begin() + *received);
      if (auto err = conn->WriteBinary(message)) return queue.Post(std::move(*err));
    }
  });
  tasks.Start([&] {
    for (;;) {
      auto message = conn->Read();
      if (!message) return queue.Post(std::move(message.error()));
      if (!message->binary || message->payload.empty() || message->payload.size() > kMaxPayload) {
        continue;
      }
      std::optional<UDPAddress> to;
      {
        std::shared_lock lock(peerMutex);
        to = peer;
      }
      if (!to) continue;
      if (auto err = socket->SendTo(message->payload, *to)) return queue.Post(std::move(*err));
    }
  });
  tasks.Start([&] {
    const std::string& stopFile = options.StopFile;
    // A stop file of only white space is none at all, not a file named so.
    if (TrimSpace(stopFile).empty()) {
      derived.Wait();
    } else {
      while (derived.Sleep(kStopFileInterval)) {
        if (sys::FileExists(stopFile)) {
          queue.Post(Error("context canceled", Condition::Canceled));
          return;
        }
      }
    }
    queue.Wake();
  });

  auto entry = queue.Wait(ctx);
  if (!entry || endsCleanly(*entry)) return std::nullopt;
  return entry;
}

}  // namespace quelmaris::tcprelay
