/*
 * Test support for running the TCP relay: byte patterns, polling for a file another thread writes,
 * counting directory entries, fake routing hooks, and a relay running runRelay on its own thread.
 * FakeRouting's hooks record every host resolved and every address routed, and they count route
 * removals. RunningRelay owns the cancellable context and the options the relay thread reads. Its
 * destructor cancels the relay and waits for it, so the thread never outlives them.
 */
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
#include "support/udp_peer.h"
#include "sys/files.h"
#include "tcprelay/relay.h"

namespace quelmaris::tcprelay::testing {

using namespace std::chrono_literals;

using testsupport::UdpPeer;

inline std::vector<std::uint8_t> Pattern(std::size_t size, std::uint8_t seed) {
  std::vector<std::uint8_t> bytes(size);
  // Byte i is seed + 7i modulo 256; seed 3 gives 3, 10, 17.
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
  // Counts every entry readdir returns, which on POSIX includes "." and "..". A directory that
  // cannot be opened counts 0.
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

  // The hooks capture this, so the FakeRouting must outlive the relay that calls them.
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
      // The returned cleanup runs onRemove, if set, before counting the removal.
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
    // The task reads ctx_ and options_ through this; both are set in the initialiser list before
    // it starts.
    result_ = std::async(std::launch::async, [this, hooks = routing.Hooks()] {
      return runRelay(ctx_, options_, hooks);
    });
  }
  ~RunningRelay() {
    // Cancelling first lets runRelay return, so the wait cannot block forever on a relay that is
    // still serving.
    ctx_.Cancel();
    if (result_.valid()) result_.wait();
  }

  const Options& options() const { return options_; }
  void Cancel() { ctx_.Cancel(); }
  // The relay's result once it ended within `timeout`.
  std::optional<Status> Wait(std::chrono::milliseconds timeout) {
    if (result_.wait_for(timeout) != std::future_status::ready) return std::nullopt;
    // The future's result can be taken only once.
    return result_.get();
  }

 private:
  Context ctx_;
  Options options_;
  std::future<Status> result_;
};

}  // namespace quelmaris::tcprelay::testing
