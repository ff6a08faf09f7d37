#pragma once

#include <utility>

namespace quelmaris {

// Runs `action` when the scope is left, on every way out that unwinds (not through fatal or
// another immediate exit), unless Dismiss() was called first.
//   ScopeExit cleanup([&] { (void)sys::RemoveFile(path); });
template <class F>
class ScopeExit {
 public:
  explicit ScopeExit(F action) : action_(std::move(action)) {}
  ~ScopeExit() {
    if (armed_) action_();
  }
  ScopeExit(const ScopeExit&) = delete;
  ScopeExit& operator=(const ScopeExit&) = delete;

  void Dismiss() noexcept { armed_ = false; }

 private:
  F action_;
  bool armed_ = true;
};

}  // namespace quelmaris
