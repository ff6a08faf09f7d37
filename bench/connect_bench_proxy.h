#pragma once

#include <chrono>
#include <cstdint>
#include <mutex>
#include <thread>
#include <vector>

namespace quelmaris::bench {

using Clock = std::chrono::steady_clock;

// A stretch of time on the steady clock.
struct Interval {
  Clock::time_point begin;
  Clock::time_point end;
};

// A TCP relay on 127.0.0.1 in front of one server on 127.0.0.1 that notes the server's turns:
// from the last bytes a client sent until the last bytes of the server's answer (pieces of it
// at most 200 ms apart). Every exchange the program makes (a TLS handshake flight, a request and
// its reply, a proxy's CONNECT) is such a turn, so their union is the time the program spent
// waiting for that server. ClearTurns() while a connection is open is safe: its next answer
// starts a turn of its own.
class TurnTimingProxy {
 public:
  explicit TurnTimingProxy(std::uint16_t serverPort);
  ~TurnTimingProxy();
  TurnTimingProxy(const TurnTimingProxy&) = delete;
  TurnTimingProxy& operator=(const TurnTimingProxy&) = delete;

  std::uint16_t Port() const { return port_; }
  // The turns that ended so far, in the order they ended.
  std::vector<Interval> Turns() const;
  void ClearTurns();

 private:
  void loop();

  std::uint16_t serverPort_;
  std::uint16_t port_ = 0;
  int listenFd_ = -1;
  int wakePipe_[2] = {-1, -1};
  mutable std::mutex mutex_;
  std::vector<Interval> turns_;
  std::uint64_t generation_ = 0;  // counts ClearTurns()
  std::thread thread_;
};

// The length of the union of the intervals, each cut to `window` first.
Clock::duration UnionLength(std::vector<Interval> intervals, Interval window);

}  // namespace quelmaris::bench
