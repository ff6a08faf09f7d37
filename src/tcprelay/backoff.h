#pragma once

#include <chrono>
#include <cstdint>
#include <random>

namespace quelmaris::tcprelay {

// The waits between attempts to bring a dropped relay back: 1 s, doubling up to 30 s, each
// shortened at random by up to a fifth, so that the helpers that one relay server outage cut off
// do not all come back in the same instant. Never longer than the nominal wait.
class ReconnectBackoff {
 public:
  static constexpr std::chrono::milliseconds kFirst{1000};
  static constexpr std::chrono::milliseconds kLongest{30000};

  // Seeded from the system's random source.
  ReconnectBackoff();
  explicit ReconnectBackoff(std::uint64_t seed) : random_(seed) {}

  // The wait before the next attempt; each call doubles the one after it, up to kLongest.
  std::chrono::milliseconds Next();
  // After a connection was made: the next wait is kFirst again.
  void Reset() noexcept { attempt_ = 0; }

  // The wait before attempt `attempt` (0 for the first after a drop) without its random part.
  static std::chrono::milliseconds Nominal(unsigned attempt) noexcept;
  // `nominal` shortened by `fraction` (0 up to below 1) of a fifth of it.
  static std::chrono::milliseconds Jittered(std::chrono::milliseconds nominal,
                                            double fraction) noexcept;

 private:
  unsigned attempt_ = 0;
  std::mt19937_64 random_;
};

}  // namespace quelmaris::tcprelay
