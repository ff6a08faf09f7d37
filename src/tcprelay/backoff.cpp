/*
 * Computes reconnect waits: Next takes the nominal wait for the current attempt count, advances
 * the count (it stops at 5), and shortens the wait by a random fraction of a fifth of it.
 */
#include "tcprelay/backoff.h"

#include <algorithm>

namespace quelmaris::tcprelay {

ReconnectBackoff::ReconnectBackoff() : random_(std::random_device{}()) {}

std::chrono::milliseconds ReconnectBackoff::Nominal(unsigned attempt) noexcept {
  // Past five doublings the first wait is beyond the longest one: no shift may overflow.
  if (attempt >= 5) return kLongest;
  return std::min(std::chrono::milliseconds(kFirst.count() << attempt), kLongest);
}

std::chrono::milliseconds ReconnectBackoff::Jittered(std::chrono::milliseconds nominal,
                                                     double fraction) noexcept {
  fraction = std::clamp(fraction, 0.0, 1.0);
  // Example: a nominal 30000 ms with fraction 0.5 cuts 3000 ms, giving 27000 ms; the cast
  // truncates toward zero.
  const auto cut = static_cast<std::chrono::milliseconds::rep>(
      static_cast<double>(nominal.count()) / 5.0 * fraction);
  return nominal - std::chrono::milliseconds(cut);
}

std::chrono::milliseconds ReconnectBackoff::Next() {
  const auto nominal = Nominal(attempt_);
  if (attempt_ < 5) ++attempt_;
  return Jittered(nominal, std::uniform_real_distribution<double>(0.0, 1.0)(random_));
}

}  // namespace quelmaris::tcprelay
