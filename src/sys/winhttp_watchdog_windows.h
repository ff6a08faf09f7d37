#pragma once

#include <windows.h>
#include <winhttp.h>

#include <mutex>
#include <thread>

#include "base/context.h"

namespace quelmaris::sys {

// Closes a WinHTTP request handle when the given context ends, which makes the blocking WinHTTP
// call in progress fail (ERROR_WINHTTP_OPERATION_CANCELLED): WinHTTP's synchronous calls take
// no cancellation of their own.
class WinHttpWatchdog {
 public:
  WinHttpWatchdog(const Context& bounded, HINTERNET request)
      : watch_(bounded.WithCancel()), request_(request) {
    thread_ = std::thread([this] {
      watch_.Wait();
      std::lock_guard lock(mutex_);
      if (!finished_) {
        fired_ = true;
        ::WinHttpCloseHandle(request_);
      }
    });
  }
  ~WinHttpWatchdog() { Stop(); }
  WinHttpWatchdog(const WinHttpWatchdog&) = delete;
  WinHttpWatchdog& operator=(const WinHttpWatchdog&) = delete;

  // True when the watchdog closed the request handle; the owner must not close it again.
  bool Stop() {
    {
      std::lock_guard lock(mutex_);
      finished_ = true;
    }
    watch_.Cancel();
    if (thread_.joinable()) thread_.join();
    return fired_;
  }

 private:
  Context watch_;
  HINTERNET request_;
  std::mutex mutex_;
  bool finished_ = false;
  bool fired_ = false;
  std::thread thread_;
};

}  // namespace quelmaris::sys
