#pragma once

#include <arpa/inet.h>
#include <dirent.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <cstdint>
#include <future>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "base/context.h"
#include "base/error.h"
#include "sys/files.h"
#include "tcprelay/relay.h"

namespace quelmaris::tcprelay::testing {

using namespace std::chrono_literals;

// Stands in for WireGuard's UDP socket: a plain socket on 127.0.0.1.
class UdpPeer {
 public:
  UdpPeer() {
    fd_ = ::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
    sockaddr_in sa{};
    sa.sin_family = AF_INET;
    sa.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    ::bind(fd_, reinterpret_cast<sockaddr*>(&sa), sizeof sa);
  }
  ~UdpPeer() { ::close(fd_); }
  UdpPeer(const UdpPeer&) = delete;
  UdpPeer& operator=(const UdpPeer&) = delete;

  bool SendTo(const std::string& address, const std::vector<std::uint8_t>& payload) {
    auto colon = address.rfind(':');
    sockaddr_in sa{};
    sa.sin_family = AF_INET;
    sa.sin_port = htons(static_cast<std::uint16_t>(std::stoi(address.substr(colon + 1))));
    ::inet_pton(AF_INET, address.substr(0, colon).c_str(), &sa.sin_addr);
    return ::sendto(fd_, payload.data(), payload.size(), 0, reinterpret_cast<sockaddr*>(&sa),
                    sizeof sa) == static_cast<ssize_t>(payload.size());
  }

  std::optional<std::vector<std::uint8_t>> Receive(std::chrono::milliseconds timeout) {
    pollfd pfd{fd_, POLLIN, 0};
    if (::poll(&pfd, 1, static_cast<int>(timeout.count())) != 1) return std::nullopt;
    std::vector<std::uint8_t> buffer(65536);
    ssize_t n = ::recv(fd_, buffer.data(), buffer.size(), 0);
    if (n < 0) return std::nullopt;
    buffer.resize(static_cast<std::size_t>(n));
    return buffer;
  }

 private:
  int fd_ = -1;
};

inline std::vector<std::uint8_t> Pattern(std::size_t size, std::uint8_t seed) {
  std::vector<std::uint8_t> bytes(size);
  for (std::size_t i = 0; i < size; ++i) bytes[i] = static_cast<std::uint8_t>(seed + i * 7);
  return bytes;
}

// Polls for a file written by another thread; tests only.
inline std::optional<std::string> WaitForFile(const std::string& path,
                                              std::chrono::milliseconds timeout) {
  const auto until = std::chrono::steady_clock::now() + timeout;
  while (std::chrono::steady_clock::now() < until) {
    if (auto text = sys::ReadFile(path)) return *text;
    std::this_thread::sleep_for(10ms);
  }
  return std::nullopt;
}

inline std::size_t CountEntries(const char* directory) {
  std::size_t count = 0;
  if (DIR* dir = ::opendir(directory)) {
    while (::readdir(dir) != nullptr) ++count;
    ::closedir(dir);
  }
  return count;
}

// Routing stand-in: every host resolves to 127.0.0.1 unless told otherwise; the route is
// "created" and its removal recorded.
struct FakeRouting {
  std::vector<std::string> resolvedHosts;
  std::vector<std::string> routedAddresses;
  int removals = 0;
  std::optional<Error> resolveError;
  std::optional<Error> routeError;
  std::function<void()> onRemove;

  RelayRouting Hooks() {
    RelayRouting routing;
    routing.resolve = [this](const Context&, std::string_view host) -> Result<IPv4Address> {
      resolvedHosts.emplace_back(host);
      if (resolveError) return Fail(*resolveError);
      return IPv4Address{127, 0, 0, 1};
    };
    routing.ensureRoute = [this](const IPv4Address& ip) -> Result<std::function<void()>> {
      routedAddresses.push_back(FormatIPv4(ip));
      if (routeError) return Fail(*routeError);
      return std::function<void()>([this] {
        if (onRemove) onRemove();
        ++removals;
      });
    };
    return routing;
  }
};

// A relay running on its own thread, as the helper process runs it.
class RunningRelay {
 public:
  RunningRelay(Options options, FakeRouting& routing, Context parent = Context::Background())
      : ctx_(parent.WithCancel()), options_(std::move(options)) {
    result_ = std::async(std::launch::async, [this, hooks = routing.Hooks()] {
      return runRelay(ctx_, options_, hooks);
    });
  }
  ~RunningRelay() {
    ctx_.Cancel();
    if (result_.valid()) result_.wait();
  }

  const Options& options() const { return options_; }
  void Cancel() { ctx_.Cancel(); }
  // The relay's result once it ended within `timeout`.
  std::optional<Status> Wait(std::chrono::milliseconds timeout) {
    if (result_.wait_for(timeout) != std::future_status::ready) return std::nullopt;
    return result_.get();
  }

 private:
  Context ctx_;
  Options options_;
  std::future<Status> result_;
};

}  // namespace quelmaris::tcprelay::testing
