/*
 * Times how long servers on loopback take to answer by sitting between each client and its server.
 * Each accepted connection gets its own connection to the server port, and one thread polls all of
 * them, copying bytes both ways. Bytes from a client mark the server as owing a reply. The
 * server's first bytes after that close a turn running from the client's last bytes to now, and
 * later pieces within the pause extend it. Turns() and ClearTurns() run on other threads and share
 * the turn list with the loop under the mutex.
 */
#include "connect_bench_proxy.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <cerrno>
#include <optional>
#include <stdexcept>
#include <string>

namespace quelmaris::bench {
namespace {

using namespace std::chrono_literals;

sockaddr_in loopback(std::uint16_t port) {
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  address.sin_port = htons(port);
  return address;
}

void noDelay(int fd) {
  const int on = 1;
  (void)::setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &on, sizeof on);
}

// One client and its connection to the server.
struct Pair {
  int client = -1;
  int server = -1;
  // Set once the client's bytes have been forwarded, and cleared at the server's first bytes back,
  // so only the first reply piece opens a turn.
  bool serverOwesReply = false;
  Clock::time_point lastAsked;
  // The turn the server's latest bytes belong to, while more of the same reply may follow.
  std::optional<std::size_t> replying;
  // Compared with generation_ so an index taken before ClearTurns() is never used on the new list,
  // where it could point past the end or at another turn.
  std::uint64_t replyingGeneration = 0;  // of the turn list it points into
  Clock::time_point lastReplied;
};

// A reply that comes in pieces (a header, then a body that Nagle's algorithm held back for an
// acknowledgement) is one turn; bytes after a longer silence start none.
constexpr auto kReplyPause = 200ms;

// Moves what is readable on `from` to `to`; false once either side is done.
bool forward(int from, int to) {
  std::array<char, 16384> buffer;
  const ssize_t n = ::read(from, buffer.data(), buffer.size());
  // A read that was interrupted or found nothing keeps the pair open; end of stream or any other
  // error closes it.
  if (n <= 0) return n < 0 && (errno == EINTR || errno == EAGAIN);
  // Writes loop until the whole chunk is sent, since a socket write may take only part of it.
  for (ssize_t sent = 0; sent < n;) {
    const ssize_t m = ::write(to, buffer.data() + sent, static_cast<std::size_t>(n - sent));
    if (m < 0 && errno == EINTR) continue;
    if (m <= 0) return false;
    sent += m;
  }
  return true;
}

}  // namespace

TurnTimingProxy::TurnTimingProxy(std::uint16_t serverPort) : serverPort_(serverPort) {
  listenFd_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in address = loopback(0);
  socklen_t length = sizeof address;
  // Port 0 lets the kernel choose; getsockname reads the chosen port back for Port().
  if (listenFd_ < 0 || ::bind(listenFd_, reinterpret_cast<sockaddr*>(&address), length) != 0 ||
      ::listen(listenFd_, 64) != 0 ||
      ::getsockname(listenFd_, reinterpret_cast<sockaddr*>(&address), &length) != 0 ||
      ::pipe2(wakePipe_, O_CLOEXEC) != 0) {
    throw std::runtime_error("turn timing proxy: cannot listen on 127.0.0.1");
  }
  port_ = ntohs(address.sin_port);
  // The thread starts last, once the listener and the wake pipe it polls both exist.
  thread_ = std::thread([this] { loop(); });
}

TurnTimingProxy::~TurnTimingProxy() {
  (void)!::write(wakePipe_[1], "x", 1);
  thread_.join();
  ::close(listenFd_);
  ::close(wakePipe_[0]);
  ::close(wakePipe_[1]);
}

std::vector<Interval> TurnTimingProxy::Turns() const {
  std::lock_guard lock(mutex_);
  return turns_;
}

void TurnTimingProxy::ClearTurns() {
  std::lock_guard lock(mutex_);
  turns_.clear();
  ++generation_;
}

void TurnTimingProxy::loop() {
  std::vector<Pair> pairs;
  for (;;) {
    // The poll set is rebuilt on each pass. Slot 0 is the wake pipe and slot 1 the listener; each
    // pair then has its client at 2 + 2i and its server at 3 + 2i, matching the indexes read
    // below.
    std::vector<pollfd> fds{{wakePipe_[0], POLLIN, 0}, {listenFd_, POLLIN, 0}};
    for (const Pair& p : pairs) {
      fds.push_back({p.client, POLLIN, 0});
      fds.push_back({p.server, POLLIN, 0});
    }
    if (::poll(fds.data(), fds.size(), -1) < 0) {
      if (errno == EINTR) continue;
      break;
    }
    // One time stamp serves every event of the pass.
    const Clock::time_point now = Clock::now();
    if (fds[0].revents != 0) break;
    std::vector<bool> done(pairs.size(), false);
    for (std::size_t i = 0; i < pairs.size(); ++i) {
      Pair& p = pairs[i];
      const short fromClient = fds[2 + 2 * i].revents;
      const short fromServer = fds[3 + 2 * i].revents;
      // The server side is handled first. When both sides are readable in one pass, the reply is
      // credited to the earlier request before the client's new bytes start the next one.
      if (fromServer != 0) {
        std::lock_guard lock(mutex_);
        if (p.serverOwesReply) {
          turns_.push_back({p.lastAsked, now});
          p.replying = turns_.size() - 1;
          p.replyingGeneration = generation_;
        } else if (p.replying && p.replyingGeneration == generation_ &&
                   now - p.lastReplied <= kReplyPause) {
          turns_[*p.replying].end = now;
        } else {
          p.replying.reset();
        }
        p.lastReplied = now;
        p.serverOwesReply = false;
        if (!forward(p.server, p.client)) done[i] = true;
      }
      if (fromClient != 0 && !done[i]) {
        p.serverOwesReply = true;
        p.lastAsked = now;
        p.replying.reset();
        if (!forward(p.client, p.server)) done[i] = true;
      }
    }
    // Walks backwards so erasing a pair does not shift the ones still to be checked.
    for (std::size_t i = pairs.size(); i-- > 0;) {
      if (!done[i]) continue;
      ::close(pairs[i].client);
      ::close(pairs[i].server);
      pairs.erase(pairs.begin() + static_cast<std::ptrdiff_t>(i));
    }
    if (fds[1].revents != 0) {
      // If the server cannot be reached, the client is closed at once and sees its connection end.
      const int client = ::accept4(listenFd_, nullptr, nullptr, SOCK_CLOEXEC);
      if (client < 0) continue;
      const int server = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
      const sockaddr_in address = loopback(serverPort_);
      if (server < 0 ||
          ::connect(server, reinterpret_cast<const sockaddr*>(&address), sizeof address) != 0) {
        ::close(client);
        if (server >= 0) ::close(server);
        continue;
      }
      // Turning off Nagle's algorithm on both legs keeps the proxy from holding back small pieces
      // and adding its own delay to the turns.
      noDelay(client);
      noDelay(server);
      Pair pair;
      pair.client = client;
      pair.server = server;
      pairs.push_back(pair);
    }
  }
  for (const Pair& p : pairs) {
    ::close(p.client);
    ::close(p.server);
  }
}

// Clips each interval to the window, drops empty ones, sorts by start and sweeps, counting only
// the part of each interval beyond the furthest end reached. Example: [0,10], [5,20] and [30,40]
// in window [0,35] become [0,10], [5,20] and [30,35], giving 10 + 10 + 5 = 25.
Clock::duration UnionLength(std::vector<Interval> intervals, Interval window) {
  for (Interval& i : intervals) {
    i.begin = std::max(i.begin, window.begin);
    i.end = std::min(i.end, window.end);
  }
  std::erase_if(intervals, [](const Interval& i) { return i.end <= i.begin; });
  std::sort(intervals.begin(), intervals.end(),
            [](const Interval& a, const Interval& b) { return a.begin < b.begin; });
  Clock::duration total{};
  Clock::time_point reached = window.begin;
  for (const Interval& i : intervals) {
    const Clock::time_point from = std::max(i.begin, reached);
    if (i.end > from) {
      total += i.end - from;
      reached = i.end;
    }
  }
  return total;
}

}  // namespace quelmaris::bench
