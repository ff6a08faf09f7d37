#include <windows.h>
// After windows.h, which sddl.h needs.
#include <sddl.h>

#include <algorithm>
#include <utility>

#include "sys/machine_lock.h"
#include "sys/unique_handle.h"
#include "sys/utf16.h"
#include "sys/windows_error.h"

namespace quelmaris::sys {

struct MachineLock::State {
  explicit State(UniqueHandle owned) : mutex(std::move(owned)) {}
  State(const State&) = delete;
  State& operator=(const State&) = delete;
  ~State() {
    if (mutex.valid()) ::ReleaseMutex(mutex.get());
  }
  UniqueHandle mutex;
};

namespace {

// SYSTEM and Administrators only, nothing inherited; no owner named, since a run without
// elevation (server-test) may be the one that makes it.
constexpr const wchar_t* kMutexAccess = L"D:P(A;;GA;;;SY)(A;;GA;;;BA)";
constexpr std::chrono::milliseconds kPollInterval{50};

class LocalDescriptor {
 public:
  LocalDescriptor() {
    ::ConvertStringSecurityDescriptorToSecurityDescriptorW(kMutexAccess, SDDL_REVISION_1, &sd_,
                                                           nullptr);
  }
  LocalDescriptor(const LocalDescriptor&) = delete;
  LocalDescriptor& operator=(const LocalDescriptor&) = delete;
  ~LocalDescriptor() {
    if (sd_ != nullptr) ::LocalFree(sd_);
  }
  PSECURITY_DESCRIPTOR get() const noexcept { return sd_; }

 private:
  PSECURITY_DESCRIPTOR sd_ = nullptr;
};

}  // namespace

Result<MachineLock> MachineLock::Acquire(const std::string& /*directory*/, std::string_view name,
                                         std::chrono::milliseconds wait, const Context& ctx) {
  LocalDescriptor sd;
  if (sd.get() == nullptr) return Fail(WindowsError(::GetLastError(), "machine lock access"));
  // Not inheritable: the relay helper, started while the lock is held, must not keep the mutex
  // alive (a mutex is owned by a thread, but its name lives as long as any handle).
  SECURITY_ATTRIBUTES attributes{sizeof(SECURITY_ATTRIBUTES), sd.get(), FALSE};
  const std::wstring fullName = Widen("Global\\" + std::string(name));
  const auto deadline = Context::Clock::now() + wait;
  UniqueHandle mutex;
  for (;;) {
    const auto left = deadline - Context::Clock::now();
    if (!mutex.valid()) {
      mutex = UniqueHandle(::CreateMutexW(&attributes, FALSE, fullName.c_str()));
      // A mutex that an elevated run made refuses a run without elevation: it is held, since it
      // exists only while its holder keeps a handle. Wait until it is gone, then make it.
      if (!mutex.valid() && ::GetLastError() != ERROR_ACCESS_DENIED) {
        return Fail(WindowsError(::GetLastError(), "CreateMutex"));
      }
    }
    if (mutex.valid()) {
      const auto slice = std::clamp<Context::Clock::duration>(left, {}, kPollInterval);
      const DWORD waited = ::WaitForSingleObject(
          mutex.get(),
          static_cast<DWORD>(std::chrono::duration_cast<std::chrono::milliseconds>(slice).count()));
      // WAIT_ABANDONED: the holder ended without releasing it (killed or crashed). The system
      // then hands the mutex to the next waiter, which owns it as after a normal release.
      if (waited == WAIT_OBJECT_0 || waited == WAIT_ABANDONED) {
        return MachineLock(std::make_unique<State>(std::move(mutex)));
      }
      if (waited == WAIT_FAILED) return Fail(WindowsError(::GetLastError(), "WaitForSingleObject"));
    } else if (left > Context::Clock::duration::zero()) {
      ctx.Sleep(std::min<Context::Clock::duration>(left, kPollInterval));
    }
    if (auto err = ctx.Err()) return Fail(*err);
    if (Context::Clock::now() >= deadline) {
      return Fail(Error("the machine lock stayed held", Condition::DeadlineExceeded));
    }
  }
}

MachineLock::MachineLock(std::unique_ptr<State> state) : state_(std::move(state)) {}
MachineLock::MachineLock(MachineLock&&) noexcept = default;
MachineLock& MachineLock::operator=(MachineLock&&) noexcept = default;
MachineLock::~MachineLock() = default;

}  // namespace quelmaris::sys
