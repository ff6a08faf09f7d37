#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <system_error>

#include "sys/machine_lock.h"
#include "sys/private_files.h"
#include "sys/unique_fd.h"

namespace quelmaris::sys {

struct MachineLock::State {
  // Opened with O_CLOEXEC: a flock belongs to the open file description, so a program started
  // while the lock is held (the relay helper, which outlives its starter) would otherwise keep
  // it for its whole life.
  UniqueFd folder;
};

namespace {

constexpr std::chrono::milliseconds kPollInterval{50};

Error systemError(int code, std::string_view what) {
  return Error::FromSystem(std::error_code(code, std::generic_category()), what);
}

}  // namespace

Result<MachineLock> MachineLock::Acquire(const std::string& directory, std::string_view /*name*/,
                                         std::chrono::milliseconds wait, const Context& ctx) {
  if (auto made = PrivateDirectory::Open(directory); !made) return Fail(made.error());
  UniqueFd folder(::open(directory.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
  if (!folder.valid()) return Fail(systemError(errno, "open " + directory));
  // The folder just made private might have been swapped since; a lock on a folder of anyone
  // else would let them hold it.
  struct stat st {};
  if (::fstat(folder.get(), &st) != 0) return Fail(systemError(errno, "stat " + directory));
  if (st.st_uid != ::geteuid() || (st.st_mode & 077) != 0) {
    return Fail(Error(directory + " is not private to this user"));
  }
  const auto deadline = Context::Clock::now() + wait;
  for (;;) {
    // A lock whose holder died was released by the system when its last descriptor closed.
    if (::flock(folder.get(), LOCK_EX | LOCK_NB) == 0) {
      return MachineLock(std::make_unique<State>(State{std::move(folder)}));
    }
    if (errno != EWOULDBLOCK && errno != EINTR) {
      return Fail(systemError(errno, "flock " + directory));
    }
    const auto left = deadline - Context::Clock::now();
    if (left <= Context::Clock::duration::zero()) {
      return Fail(Error("the machine lock stayed held", Condition::DeadlineExceeded));
    }
    if (!ctx.Sleep(std::min<Context::Clock::duration>(left, kPollInterval))) {
      if (auto err = ctx.Err()) return Fail(*err);
    }
  }
}

MachineLock::MachineLock(std::unique_ptr<State> state) : state_(std::move(state)) {}
MachineLock::MachineLock(MachineLock&&) noexcept = default;
MachineLock& MachineLock::operator=(MachineLock&&) noexcept = default;
// Closing the only descriptor releases the flock.
MachineLock::~MachineLock() = default;

}  // namespace quelmaris::sys
