/*
 * Resolves a host to its first IPv4 address. An IP literal is used directly. Otherwise the system
 * lookup runs on a detached thread while the caller checks its context every 20 ms. The first
 * entry that asIPv4 accepts wins.
 */
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <span>
#include <string>
#include <thread>
#include <vector>

#include "base/net_text.h"
#include "sys/address_lookup.h"
#include "tcprelay/bypass_route.h"
#include "tcprelay/bypass_route_ip.h"

namespace quelmaris::tcprelay {
namespace {

using namespace std::chrono_literals;

constexpr auto kCancelCheck = 20ms;

using Lookup = Result<std::vector<std::vector<std::uint8_t>>>;

// The lookup runs on a thread of its own, since the system resolver cannot be interrupted; a
// caller whose context ends stops waiting and the thread finishes alone.
struct PendingLookup {
  std::mutex mutex;
  std::condition_variable done;
  std::optional<Lookup> result;
};

Lookup lookupWithin(const Context& ctx, const std::string& host) {
  // A context that has already ended fails before any thread is started.
  if (auto err = ctx.Err()) return Fail(Error::Wrap("lookup " + host, std::move(*err)));
  // Shared ownership lets the detached thread keep the state alive after the caller has returned
  // early and left it.
  auto pending = std::make_shared<PendingLookup>();
  std::thread([pending, host] {
    Lookup result = sys::LookupAddresses(host);
    {
      std::lock_guard lock(pending->mutex);
      pending->result = std::move(result);
    }
    pending->done.notify_all();
  }).detach();
  std::unique_lock lock(pending->mutex);
  while (!pending->result) {
    if (auto err = ctx.Err()) return Fail(Error::Wrap("lookup " + host, std::move(*err)));
    // The timed wait bounds how long a cancellation goes unnoticed when no notification comes; the
    // loop also absorbs spurious wakeups.
    pending->done.wait_for(lock, kCancelCheck);
  }
  return std::move(*pending->result);
}

}  // namespace

Result<IPv4Address> resolveIPv4(const Context& ctx, std::string_view host) {
  const std::string name(host);
  std::vector<std::vector<std::uint8_t>> addresses;
  if (auto literal = ParseIPLiteral(name)) {
    addresses.push_back(std::move(*literal));
  } else {
    auto found = lookupWithin(ctx, name);
    if (!found) return Fail(Error::Wrap("解析 TCP/TLS 备用通道地址", std::move(found.error())));
    addresses = std::move(*found);
  }
  for (const auto& address : addresses) {
    // IPv6 results are skipped; if none converts, the failure below follows.
    if (auto v4 = asIPv4(address)) return *v4;
  }
  return Fail("TCP/TLS 备用通道没有可用的 IPv4 地址");
}

}  // namespace quelmaris::tcprelay
