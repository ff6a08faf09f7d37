#pragma once

// Windows only: included by the *_windows.cpp files.
#include <windows.h>

#include <utility>

namespace quelmaris::sys {

// An owned kernel handle, closed when the owner goes away. INVALID_HANDLE_VALUE (what
// CreateFile fails with) and null (what most other calls fail with) both stand for none.
class UniqueHandle {
 public:
  UniqueHandle() = default;
  explicit UniqueHandle(HANDLE h) : h_(h == INVALID_HANDLE_VALUE ? nullptr : h) {}
  UniqueHandle(UniqueHandle&& other) noexcept : h_(std::exchange(other.h_, nullptr)) {}
  UniqueHandle& operator=(UniqueHandle&& other) noexcept {
    if (this != &other) {
      Close();
      h_ = std::exchange(other.h_, nullptr);
    }
    return *this;
  }
  UniqueHandle(const UniqueHandle&) = delete;
  UniqueHandle& operator=(const UniqueHandle&) = delete;
  ~UniqueHandle() { Close(); }

  HANDLE get() const noexcept { return h_; }
  bool valid() const noexcept { return h_ != nullptr; }
  void Close() noexcept {
    if (h_ != nullptr) ::CloseHandle(h_);
    h_ = nullptr;
  }
  // Closes now, so that a failing close (a delayed write error) can be reported.
  bool CloseChecked() noexcept { return ::CloseHandle(std::exchange(h_, nullptr)) != 0; }

 private:
  HANDLE h_ = nullptr;
};

}  // namespace quelmaris::sys
