// The WebSocket client on Windows: WinHTTP's WebSocket API. WinHTTP resolves the host and opens
// its own connection, so the caller's dial function is not used; instead the connection is
// checked against the address that function would have used. The session never uses a proxy,
// so the connection goes straight to the relay. WinHTTP has no message-size limit and hands
// large messages over in fragments: messages are put together here and the limit enforced here.
#include <winsock2.h>
#include <ws2tcpip.h>
// After winsock2.h, which it needs.
#include <windows.h>
#include <winhttp.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <memory>
#include <mutex>
#include <thread>
#include <utility>

#include "sys/utf16.h"
#include "sys/windows_error.h"
#include "sys/winhttp_watchdog_windows.h"
#include "tcprelay/host_port.h"
#include "tcprelay/websocket.h"
#include "tcprelay/websocket_close.h"

namespace quelmaris::tcprelay {
namespace {

constexpr USHORT kMessageTooBig = 1009;
// A write to the relay that makes no progress for this long fails; reads have no limit, an idle
// relay is normal.
constexpr int kSendLimitMs = 12000;
// How long an oversize message's close 1009 may take, as for the relay's own close.
constexpr std::chrono::milliseconds kCloseLimit{2000};

class InternetHandle {
 public:
  InternetHandle() = default;
  explicit InternetHandle(HINTERNET handle) : handle_(handle) {}
  InternetHandle(InternetHandle&& other) noexcept
      : handle_(std::exchange(other.handle_, nullptr)) {}
  InternetHandle& operator=(InternetHandle&&) = delete;
  InternetHandle(const InternetHandle&) = delete;
  ~InternetHandle() { Close(); }
  HINTERNET get() const noexcept { return handle_; }
  explicit operator bool() const noexcept { return handle_ != nullptr; }
  void Close() noexcept {
    if (handle_ != nullptr) ::WinHttpCloseHandle(handle_);
    handle_ = nullptr;
  }

 private:
  HINTERNET handle_ = nullptr;
};

Error lastError() { return sys::WindowsError(::GetLastError()); }

// Wipes a wide copy of a header that may hold a credential.
struct WipedWide {
  std::wstring text;
  ~WipedWide() { SecureZeroMemory(text.data(), text.size() * sizeof(wchar_t)); }
};

// Signalled when the closing handshake is over: the server's close frame arrived, or the
// connection failed, after our close frame went out.
class Closed {
 public:
  void Signal() {
    {
      std::lock_guard lock(mutex_);
      done_ = true;
    }
    changed_.notify_all();
  }
  void WaitFor(std::chrono::milliseconds limit) {
    std::unique_lock lock(mutex_);
    changed_.wait_for(lock, limit, [this] { return done_; });
  }

 private:
  std::mutex mutex_;
  std::condition_variable changed_;
  bool done_ = false;
};

class WinHttpConn final : public WebSocketConn {
 public:
  WinHttpConn(InternetHandle session, InternetHandle connection, HINTERNET socket,
              std::size_t readLimit)
      : session_(std::move(session)),
        connection_(std::move(connection)),
        socket_(socket),
        readLimit_(readLimit) {}
  ~WinHttpConn() override { closeHandle(); }

  Status WriteBinary(std::span<const std::uint8_t> payload) override {
    if (closing_.load()) return closedConnectionError();
    std::lock_guard lock(*writeMutex_);
    const DWORD rc = ::WinHttpWebSocketSend(socket_, WINHTTP_WEB_SOCKET_BINARY_MESSAGE_BUFFER_TYPE,
                                            const_cast<std::uint8_t*>(payload.data()),
                                            static_cast<DWORD>(payload.size()));
    if (rc == NO_ERROR) return std::nullopt;
    if (closing_.load()) return closedConnectionError();
    return sys::WindowsError(rc);
  }

  Result<WebSocketMessage> Read() override {
    // Marked before the check, so that a closing handshake either sees this reader or is seen.
    reading_.store(true);
    if (closing_.load()) {
      reading_.store(false);
      return Fail(closedConnectionError());
    }
    auto result = read();
    reading_.store(false);
    return result;
  }

  void Close(std::uint16_t code, std::string_view reason,
             std::chrono::milliseconds limit) override {
    closeWith(code, reason, limit);
  }

 private:
  Result<WebSocketMessage> read() {
    WebSocketMessage message;
    std::uint8_t buffer[16384];
    for (;;) {
      DWORD got = 0;
      WINHTTP_WEB_SOCKET_BUFFER_TYPE type{};
      const DWORD rc = ::WinHttpWebSocketReceive(socket_, buffer, sizeof buffer, &got, &type);
      if (rc != NO_ERROR) {
        if (closing_.load()) return Fail(closedAfterHandshake());
        return Fail(sys::WindowsError(rc));
      }
      if (type == WINHTTP_WEB_SOCKET_CLOSE_BUFFER_TYPE) {
        USHORT status = 0;
        BYTE reason[123];
        DWORD reasonLength = 0;
        ::WinHttpWebSocketQueryCloseStatus(socket_, &status, reason, sizeof reason, &reasonLength);
        if (closing_.load()) return Fail(closedAfterHandshake());
        return Fail(Error::FromSystem({static_cast<int>(status), closeCategory()}));
      }
      if (message.payload.size() + got > readLimit_) {
        // Closes with 1009 as for any other oversize message; this thread no longer reads, so
        // the closing handshake reads the server's answer itself.
        reading_.store(false);
        closeWith(kMessageTooBig, {}, kCloseLimit);
        return Fail(Error("The WebSocket message exceeded the locally configured limit"));
      }
      message.payload.insert(message.payload.end(), buffer, buffer + got);
      message.binary = type == WINHTTP_WEB_SOCKET_BINARY_MESSAGE_BUFFER_TYPE ||
                       type == WINHTTP_WEB_SOCKET_BINARY_FRAGMENT_BUFFER_TYPE;
      if (type == WINHTTP_WEB_SOCKET_BINARY_MESSAGE_BUFFER_TYPE ||
          type == WINHTTP_WEB_SOCKET_UTF8_MESSAGE_BUFFER_TYPE) {
        return message;
      }
    }
  }

  // The reader saw the end of the connection while closing (closing_ is set, so closed_ is
  // too): the handshake is over.
  Error closedAfterHandshake() {
    closed_->Signal();
    return closedConnectionError();
  }

  // Sends the close frame and waits, within `limit`, for the server's close frame before the
  // connection goes: closing at once would reset a connection whose answer is still unread, and
  // the server would never see our close frame. A pending Read() receives the answer; without
  // one, the handshake receives it itself. The work runs on its own thread, which touches
  // nothing of this object: where closing the handle does not end a blocked call (Wine), that
  // call is left to finish there.
  void closeWith(std::uint16_t code, std::string_view reason, std::chrono::milliseconds limit) {
    std::lock_guard lock(closeMutex_);
    if (closeSent_) return;
    closeSent_ = true;
    auto closed = std::make_shared<Closed>();
    closed_ = closed;
    closing_.store(true);
    const bool receiveHere = !reading_.load();
    std::thread([socket = socket_, code, text = std::string(reason.substr(0, 123)), closed,
                 receiveHere, writeMutex = writeMutex_] {
      // WinHTTP aborts the connection when the close frame meets a send still under way.
      DWORD rc = NO_ERROR;
      {
        std::lock_guard sending(*writeMutex);
        rc = ::WinHttpWebSocketShutdown(socket, code,
                                        text.empty() ? nullptr : const_cast<char*>(text.data()),
                                        static_cast<DWORD>(text.size()));
      }
      if (rc == NO_ERROR && receiveHere) {
        std::uint8_t buffer[4096];
        DWORD got = 0;
        WINHTTP_WEB_SOCKET_BUFFER_TYPE type{};
        while (::WinHttpWebSocketReceive(socket, buffer, sizeof buffer, &got, &type) == NO_ERROR &&
               type != WINHTTP_WEB_SOCKET_CLOSE_BUFFER_TYPE) {
        }
      }
      if (rc != NO_ERROR || receiveHere) closed->Signal();
    }).detach();
    closed->WaitFor(limit);
    closeHandle();
  }

  void closeHandle() {
    std::lock_guard lock(handleMutex_);
    if (!handleClosed_) ::WinHttpCloseHandle(socket_);
    handleClosed_ = true;
  }

  InternetHandle session_;
  InternetHandle connection_;
  HINTERNET const socket_;
  std::size_t readLimit_;
  bool handleClosed_ = false;  // guarded by handleMutex_
  std::atomic<bool> closing_{false};
  std::atomic<bool> reading_{false};
  std::shared_ptr<Closed> closed_;  // set once, before closing_ turns true
  // Shared with the closing thread, which may outlive this object.
  std::shared_ptr<std::mutex> writeMutex_ = std::make_shared<std::mutex>();
  std::mutex closeMutex_;
  std::mutex handleMutex_;
  bool closeSent_ = false;
};

// The address WinHTTP connected the request to, "a.b.c.d:port" ("[v6]:port" for IPv6).
Result<std::string> connectedTo(HINTERNET request) {
  WINHTTP_CONNECTION_INFO info{};
  info.cbSize = sizeof info;
  DWORD size = sizeof info;
  if (!::WinHttpQueryOption(request, WINHTTP_OPTION_CONNECTION_INFO, &info, &size)) {
    return Fail(Error::Wrap("websocket: connection address", lastError()));
  }
  char text[INET6_ADDRSTRLEN] = {};
  if (info.RemoteAddress.ss_family == AF_INET) {
    const auto& v4 = reinterpret_cast<const sockaddr_in&>(info.RemoteAddress);
    ::inet_ntop(AF_INET, &v4.sin_addr, text, sizeof text);
    return std::string(text) + ":" + std::to_string(ntohs(v4.sin_port));
  }
  const auto& v6 = reinterpret_cast<const sockaddr_in6&>(info.RemoteAddress);
  ::inet_ntop(AF_INET6, &v6.sin6_addr, text, sizeof text);
  std::string address(1, '[');
  address += text;
  address += "]:";
  address += std::to_string(ntohs(v6.sin6_port));
  return address;
}

}  // namespace

Result<std::unique_ptr<WebSocketConn>> DialWebSocket(const Context& ctx,
                                                     const WebSocketDialOptions& options) {
  const Context opening =
      ctx.WithTimeout(std::chrono::duration_cast<Context::Clock::duration>(options.openingLimit));
  if (auto err = opening.Err()) return Fail(std::move(*err));
  const bool secure = options.url.scheme == "wss";
  // The relay names where the connection must go; WinHTTP is told the same port.
  std::uint16_t port = secure ? 443 : 80;
  std::string expectedPeer;
  if (!options.dialAddress.empty()) {
    const auto endpoint = parseIPv4Endpoint(options.dialAddress);
    if (!endpoint) return Fail("dial tcp " + options.dialAddress + ": invalid address");
    port = endpoint->port;
    expectedPeer = endpoint->String();
  } else if (!options.port.empty()) {
    const auto endpoint = parseIPv4Endpoint("0.0.0.0:" + options.port);
    if (!endpoint || endpoint->port == 0) return Fail("websocket: invalid port " + options.port);
    port = endpoint->port;
  }

  // No agent name: the opening carries no header beyond the handshake's and the caller's.
  InternetHandle session(::WinHttpOpen(nullptr, WINHTTP_ACCESS_TYPE_NO_PROXY, WINHTTP_NO_PROXY_NAME,
                                       WINHTTP_NO_PROXY_BYPASS, 0));
  if (!session) return Fail(lastError());
  DWORD protocols = WINHTTP_FLAG_SECURE_PROTOCOL_TLS1_2 | WINHTTP_FLAG_SECURE_PROTOCOL_TLS1_3;
  if (!::WinHttpSetOption(session.get(), WINHTTP_OPTION_SECURE_PROTOCOLS, &protocols,
                          sizeof protocols)) {
    protocols = WINHTTP_FLAG_SECURE_PROTOCOL_TLS1_2;
    ::WinHttpSetOption(session.get(), WINHTTP_OPTION_SECURE_PROTOCOLS, &protocols,
                       sizeof protocols);
  }
  InternetHandle connection(::WinHttpConnect(session.get(),
                                             sys::Widen(options.url.hostname).c_str(),
                                             static_cast<INTERNET_PORT>(port), 0));
  if (!connection) return Fail(lastError());
  HINTERNET request = ::WinHttpOpenRequest(
      connection.get(), L"GET", sys::Widen(options.url.requestURI).c_str(), nullptr,
      WINHTTP_NO_REFERER, WINHTTP_DEFAULT_ACCEPT_TYPES, secure ? WINHTTP_FLAG_SECURE : 0);
  if (request == nullptr) return Fail(lastError());
  const auto limitMs = static_cast<int>(std::max<long long>(
      1, std::chrono::ceil<std::chrono::milliseconds>(opening.Remaining()).count()));
  // Each step within the opening limit, the wait for the answer too (its own default is 90 s):
  // where closing the handle does not end a call in progress (Wine), the watchdog cannot.
  ::WinHttpSetTimeouts(request, limitMs, limitMs, limitMs, limitMs);
  DWORD responseLimit = static_cast<DWORD>(limitMs);
  ::WinHttpSetOption(request, WINHTTP_OPTION_RECEIVE_RESPONSE_TIMEOUT, &responseLimit,
                     sizeof responseLimit);
  // No redirects for an upgrade.
  DWORD policy = WINHTTP_OPTION_REDIRECT_POLICY_NEVER;
  ::WinHttpSetOption(request, WINHTTP_OPTION_REDIRECT_POLICY, &policy, sizeof policy);

  sys::WinHttpWatchdog watchdog(opening, request);
  Status failure;
  DWORD status = 0;
  if (!::WinHttpSetOption(request, WINHTTP_OPTION_UPGRADE_TO_WEB_SOCKET, nullptr, 0)) {
    failure = lastError();
  }
  for (const auto& header : options.headers) {
    if (failure) break;
    WipedWide line{sys::Widen(header.name + ": ")};
    const std::wstring value = sys::Widen(header.value.view());
    line.text += value;
    SecureZeroMemory(const_cast<wchar_t*>(value.data()), value.size() * sizeof(wchar_t));
    if (!::WinHttpAddRequestHeaders(request, line.text.c_str(),
                                    static_cast<DWORD>(line.text.size()),
                                    WINHTTP_ADDREQ_FLAG_ADD | WINHTTP_ADDREQ_FLAG_REPLACE)) {
      failure = lastError();
    }
  }
  if (!failure && (!::WinHttpSendRequest(request, WINHTTP_NO_ADDITIONAL_HEADERS, 0,
                                         WINHTTP_NO_REQUEST_DATA, 0, 0, 0) ||
                   !::WinHttpReceiveResponse(request, nullptr))) {
    failure = lastError();
  }
  if (!failure) {
    DWORD size = sizeof status;
    ::WinHttpQueryHeaders(request, WINHTTP_QUERY_STATUS_CODE | WINHTTP_QUERY_FLAG_NUMBER,
                          WINHTTP_HEADER_NAME_BY_INDEX, &status, &size, WINHTTP_NO_HEADER_INDEX);
    if (status != 101) {
      failure = Error("websocket: bad handshake (HTTP " + std::to_string(status) + ")");
    }
  }
  if (!failure && !expectedPeer.empty()) {
    auto peer = connectedTo(request);
    if (!peer) {
      failure = std::move(peer.error());
    } else if (*peer != expectedPeer) {
      failure = Error("websocket: connected to " + *peer + ", not to " + expectedPeer);
    }
  }
  if (!failure) {
    // The connection keeps the request's timeouts after the upgrade: the opening's limit would
    // end every read of a relay idle for that long.
    ::WinHttpSetTimeouts(request, 0, 0, kSendLimitMs, 0);
  }
  HINTERNET socket = nullptr;
  if (!failure) {
    socket = ::WinHttpWebSocketCompleteUpgrade(request, 0);
    if (socket == nullptr) failure = lastError();
  }
  const bool fired = watchdog.Stop();
  if (!fired) ::WinHttpCloseHandle(request);
  if (failure || fired) {
    if (socket != nullptr) ::WinHttpCloseHandle(socket);
    if (auto err = opening.Err()) return Fail(std::move(*err));
    return Fail(std::move(*failure));
  }
  return std::make_unique<WinHttpConn>(std::move(session), std::move(connection), socket,
                                       options.readLimit);
}

}  // namespace quelmaris::tcprelay
