/*
 * Carries out the POSIX side of the process interface using posix_spawn, pipes, Linux process
 * descriptors (pidfd) and /proc. RunProgram picks the child's standard descriptors (the null
 * device or pipes, all lifted above 2) and spawns the program in a new process group with signal
 * state reset. It then closes the child's pipe ends and hands its own ends to a Supervisor, which
 * polls them together with the pidfd, feeds input, gathers output into wiping memory, kills on
 * context end and reaps. StartDetached spawns in a new session writing to a log and never waits.
 * ProcessHandle keeps a pidfd and checks it after each /proc read, so answers never describe a
 * process that later took over the id.
 */
#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <cerrno>
#include <chrono>
#include <cstring>
#include <limits>
#include <string>
#include <system_error>
#include <utility>
#include <vector>

#include "base/strings.h"
#include "sys/process.h"
#include "sys/system_environment.h"
#include "sys/unique_fd.h"

extern char** environ;

namespace quelmaris::sys {
namespace {

// `err` is an errno value; spawn passes the code that posix_spawn returns, because posix_spawn
// reports failure through its return value and not through errno.
Error systemError(int err, std::string_view what) {
  return Error::FromSystem(std::error_code(err, std::generic_category()), what);
}

// Descriptors handed to the child are kept above the standard three, so that placing one of
// them on 0, 1 or 2 can never overwrite another that is still to be placed.
Result<UniqueFd> raised(UniqueFd fd) {
  // The file actions run dup2 to 0, 1 and 2 in that order. If this process started with 0 closed,
  // opening /dev/null could return 0. That descriptor would then be overwritten by the first dup2
  // before being placed on 1, so low descriptors are copied to the lowest free number of 3 or
  // more.
  if (fd.get() > 2) return fd;
  int high = ::fcntl(fd.get(), F_DUPFD_CLOEXEC, 3);
  if (high < 0) return Fail(systemError(errno, "fcntl"));
  return UniqueFd(high);
}

Result<UniqueFd> openNull(int flags) {
  int fd = ::open("/dev/null", flags | O_CLOEXEC);
  if (fd < 0) return Fail(systemError(errno, "open /dev/null"));
  return raised(UniqueFd(fd));
}

struct Pipe {
  UniqueFd read;
  UniqueFd write;
};

// The ends are close-on-exec from creation. The child's dup2 copies on 0 to 2 do not carry that
// flag, so only those survive exec.
Result<Pipe> makePipe() {
  int fds[2];
  if (::pipe2(fds, O_CLOEXEC) != 0) return Fail(systemError(errno, "pipe"));
  Pipe p{UniqueFd(fds[0]), UniqueFd(fds[1])};
  auto r = raised(std::move(p.read));
  if (!r) return Fail(r.error());
  auto w = raised(std::move(p.write));
  if (!w) return Fail(w.error());
  return Pipe{std::move(*r), std::move(*w)};
}

class SpawnAttributes {
 public:
  // A detached program gets a session of its own; any other a process group of its own, so that
  // an interruption typed at the terminal reaches this process only.
  explicit SpawnAttributes(bool newSession) {
    ::posix_spawnattr_init(&attr_);
    sigset_t none;
    sigset_t all;
    sigemptyset(&none);
    sigfillset(&all);
    // The child starts with no blocked signals and default actions, whatever this process
    // ignores or blocks (a server that ignores SIGPIPE must not hand that on).
    ::posix_spawnattr_setsigmask(&attr_, &none);
    ::posix_spawnattr_setsigdefault(&attr_, &all);
    short flags = POSIX_SPAWN_SETSIGMASK | POSIX_SPAWN_SETSIGDEF;
    if (newSession) {
      flags |= POSIX_SPAWN_SETSID;
    } else {
      // A group id of 0 makes the child's own pid its group id.
      flags |= POSIX_SPAWN_SETPGROUP;
      ::posix_spawnattr_setpgroup(&attr_, 0);
    }
    ::posix_spawnattr_setflags(&attr_, flags);
  }
  ~SpawnAttributes() { ::posix_spawnattr_destroy(&attr_); }
  // attr_ is destroyed in the destructor, so a copy would destroy the same attributes twice.
  SpawnAttributes(const SpawnAttributes&) = delete;
  SpawnAttributes& operator=(const SpawnAttributes&) = delete;
  const posix_spawnattr_t* get() const { return &attr_; }

 private:
  posix_spawnattr_t attr_;
};

class FileActions {
 public:
  FileActions(int in, int out, int err) {
    ::posix_spawn_file_actions_init(&actions_);
    ::posix_spawn_file_actions_adddup2(&actions_, in, 0);
    ::posix_spawn_file_actions_adddup2(&actions_, out, 1);
    ::posix_spawn_file_actions_adddup2(&actions_, err, 2);
    // Nothing else of ours leaks into the child, even descriptors opened without O_CLOEXEC.
    ::posix_spawn_file_actions_addclosefrom_np(&actions_, 3);
  }
  ~FileActions() { ::posix_spawn_file_actions_destroy(&actions_); }
  FileActions(const FileActions&) = delete;
  FileActions& operator=(const FileActions&) = delete;
  const posix_spawn_file_actions_t* get() const { return &actions_; }

 private:
  posix_spawn_file_actions_t actions_;
};

// Null-terminated pointers into `entries`, or this process's own environment without them.
std::vector<char*> environmentPointers(const std::vector<std::string>* entries) {
  std::vector<char*> envp;
  if (entries == nullptr) {
    // The pointers are borrowed, not copied, and stay valid only while `environ` or `entries` are
    // unchanged, which holds for the duration of the spawn call. The null check covers a process
    // whose environ is null.
    for (char** entry = environ; entry != nullptr && *entry != nullptr; ++entry) {
      envp.push_back(*entry);
    }
  } else {
    envp.reserve(entries->size() + 1);
    for (const auto& entry : *entries) envp.push_back(const_cast<char*>(entry.c_str()));
  }
  envp.push_back(nullptr);
  return envp;
}

// argv[0] is the program path itself. For example, "/usr/bin/wg" with {"genkey"} gives
// {"/usr/bin/wg", "genkey", nullptr}.
Result<pid_t> spawn(const std::string& program, const std::vector<std::string>& args, int in,
                    int out, int err, bool newSession,
                    const std::vector<std::string>* environment) {
  std::vector<char*> argv;
  argv.reserve(args.size() + 2);
  argv.push_back(const_cast<char*>(program.c_str()));
  for (const auto& arg : args) argv.push_back(const_cast<char*>(arg.c_str()));
  argv.push_back(nullptr);

  SpawnAttributes attributes(newSession);
  FileActions actions(in, out, err);
  std::vector<char*> envp = environmentPointers(environment);
  pid_t pid = 0;
  // posix_spawn, not posix_spawnp, so `program` is used as given and PATH is not searched.
  int rc = ::posix_spawn(&pid, program.c_str(), actions.get(), attributes.get(), argv.data(),
                         envp.data());
  if (rc != 0) return Fail(systemError(rc, "fork/exec " + program));
  return pid;
}

// The text is lowercased, so on glibc SIGKILL, whose text is "Killed", is reported as "signal:
// killed". An unknown number falls back to "signal N".
std::string signalName(int sig) {
  const char* text = ::strsignal(sig);
  if (text == nullptr) return "signal " + std::to_string(sig);
  return ToLowerASCII(text);
}

// A normal exit with code 3 gives "exit status 3". A status that is neither an exit nor a signal
// falls through to its raw number.
Status exitError(int status) {
  if (WIFEXITED(status)) {
    int code = WEXITSTATUS(status);
    if (code == 0) return std::nullopt;
    return Error("exit status " + std::to_string(code));
  }
  if (WIFSIGNALED(status)) return Error("signal: " + signalName(WTERMSIG(status)));
  return Error("wait status " + std::to_string(status));
}

// Writes to a pipe whose reader may be gone without letting SIGPIPE end this process: the
// signal is blocked for this thread while writing and a pending one is consumed afterwards.
ssize_t writeNoSigpipe(int fd, const char* data, std::size_t size, bool& broken) {
  sigset_t pipeSet;
  sigset_t old;
  sigemptyset(&pipeSet);
  sigaddset(&pipeSet, SIGPIPE);
  ::pthread_sigmask(SIG_BLOCK, &pipeSet, &old);
  ssize_t n = ::write(fd, data, size);
  int savedErrno = errno;
  if (n < 0 && savedErrno == EPIPE) {
    broken = true;
    sigset_t pending;
    sigpending(&pending);
    // A pending SIGPIPE is taken only if SIGPIPE was not blocked before this write. If it was
    // already blocked, the pending signal may predate this write and belongs to whoever blocked
    // it.
    if (sigismember(&pending, SIGPIPE) && !sigismember(&old, SIGPIPE)) {
      // A zero timeout makes sigtimedwait take the pending signal without waiting for one.
      const timespec zero{0, 0};
      ::sigtimedwait(&pipeSet, nullptr, &zero);
    }
  }
  ::pthread_sigmask(SIG_SETMASK, &old, nullptr);
  // errno is put back because sigpending or sigtimedwait may change it, and callers test errno
  // after the write returns.
  errno = savedErrno;
  return n;
}

void setNonBlocking(int fd) {
  int flags = ::fcntl(fd, F_GETFL);
  if (flags >= 0) ::fcntl(fd, F_SETFL, flags | O_NONBLOCK);
}

// Reads what is available; false once the pipe reached its end or failed.
bool drain(int fd, SecretBytes& into) {
  std::array<char, 16384> buffer;
  for (;;) {
    ssize_t n = ::read(fd, buffer.data(), buffer.size());
    if (n > 0) {
      into.Append(std::string_view(buffer.data(), static_cast<std::size_t>(n)));
      continue;
    }
    if (n < 0 && errno == EINTR) continue;
    if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) {
      SecureWipe(buffer.data(), buffer.size());
      return true;
    }
    SecureWipe(buffer.data(), buffer.size());
    return false;
  }
}

// Supervises a started child: feeds its standard input, collects its output, kills it when the
// context ends, and reaps it.
class Supervisor {
 public:
  // Both pipes are made non-blocking so that draining or feeding after poll can never stall the
  // loop. With empty input, standard input is closed at once and the child sees end of file
  // immediately. When pidfd_open fails, pidfd_ stays invalid and pollOnce falls back to a short
  // poll timeout.
  Supervisor(pid_t pid, UniqueFd stdinWrite, UniqueFd outputRead, std::string_view input,
             const Context* context)
      : pid_(pid),
        stdinWrite_(std::move(stdinWrite)),
        outputRead_(std::move(outputRead)),
        input_(input),
        context_(context) {
    if (stdinWrite_.valid()) setNonBlocking(stdinWrite_.get());
    if (outputRead_.valid()) setNonBlocking(outputRead_.get());
    if (stdinWrite_.valid() && input_.empty()) stdinWrite_.Close();
    long fd = ::syscall(SYS_pidfd_open, pid_, 0);
    if (fd >= 0) pidfd_ = UniqueFd(static_cast<int>(fd));
  }

  // Each round checks the context, waits in poll, then tries to reap, until waitpid has collected
  // the child.
  RunResult Wait() {
    while (!reaped_) {
      if (context_ != nullptr && !killed_ && context_->Done()) {
        ::kill(pid_, SIGKILL);
        killed_ = true;
      }
      pollOnce();
      tryReap();
    }
    // After reaping, a last non-blocking drain collects output still buffered in the pipe.
    stdinWrite_.Close();
    if (outputRead_.valid()) drain(outputRead_.get(), result_.output);
    outputRead_.Close();
    // A run killed for its context reports the context's error. Only if Err() yields nothing is
    // the wait status used.
    if (killed_ && context_ != nullptr) {
      result_.error = context_->Err();
      if (!result_.error) result_.error = exitError(status_);
    } else {
      result_.error = exitError(status_);
    }
    return std::move(result_);
  }

 private:
  // The timeout depends on what can wake poll. With a pidfd and no context it is -1, so poll wakes
  // only for output, input room or exit. With no pidfd it is 10 ms, so tryReap notices the exit.
  // With a live context it is at most 50 ms, so the context is rechecked. For example, no pidfd
  // plus a context gives min(10, 50) = 10.
  void pollOnce() {
    std::array<pollfd, 3> fds{};
    nfds_t count = 0;
    int outputIndex = -1;
    int inputIndex = -1;
    if (outputRead_.valid()) {
      outputIndex = static_cast<int>(count);
      fds[count++] = pollfd{outputRead_.get(), POLLIN, 0};
    }
    if (stdinWrite_.valid()) {
      inputIndex = static_cast<int>(count);
      fds[count++] = pollfd{stdinWrite_.get(), POLLOUT, 0};
    }
    if (pidfd_.valid()) fds[count++] = pollfd{pidfd_.get(), POLLIN, 0};

    // Without a process descriptor the exit is noticed by polling; with a context, its end is.
    int timeout = -1;
    if (!pidfd_.valid()) timeout = 10;
    if (context_ != nullptr && !killed_) timeout = timeout < 0 ? 50 : std::min(timeout, 50);
    int ready = ::poll(fds.data(), count, timeout);
    // On a timeout or a poll error nothing is read; Wait still calls tryReap. A ready pidfd is
    // also left to tryReap.
    if (ready <= 0) return;

    if (outputIndex >= 0 && fds[outputIndex].revents != 0) {
      // A pipe at its end is closed so it drops out of later polls. Otherwise its hang-up would
      // make every poll return at once.
      if (!drain(outputRead_.get(), result_.output)) outputRead_.Close();
    }
    if (inputIndex >= 0 && fds[inputIndex].revents != 0) feedInput();
  }

  // Writes from offset written_ until everything is sent, the pipe is full (resumed at the next
  // poll), or the write fails.
  void feedInput() {
    while (written_ < input_.size()) {
      bool broken = false;
      ssize_t n = writeNoSigpipe(stdinWrite_.get(), input_.data() + written_,
                                 input_.size() - written_, broken);
      if (n > 0) {
        written_ += static_cast<std::size_t>(n);
        continue;
      }
      if (n < 0 && errno == EINTR) continue;
      if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) return;
      // The program stopped reading (or closed its input): what it did not take is dropped,
      // as its exit status tells the caller whether that mattered.
      break;
    }
    // Closing after the last byte gives the child end of file.
    stdinWrite_.Close();
  }

  // With WNOHANG, a result of 0 means the child is still running and the loop goes on.
  void tryReap() {
    int status = 0;
    pid_t r = ::waitpid(pid_, &status, WNOHANG);
    if (r == pid_) {
      status_ = status;
      reaped_ = true;
    } else if (r < 0 && errno != EINTR) {
      // Reaped elsewhere (SIGCHLD ignored): nothing more to learn about the exit.
      status_ = 0;
      reaped_ = true;
    }
  }

  pid_t pid_;
  UniqueFd stdinWrite_;
  UniqueFd outputRead_;
  UniqueFd pidfd_;
  // Only a view: the bytes must outlive Wait.
  std::string_view input_;
  std::size_t written_ = 0;
  const Context* context_;
  bool killed_ = false;
  bool reaped_ = false;
  // Raw wait status, decoded by exitError.
  int status_ = 0;
  RunResult result_;
};

// readlink neither terminates nor reports truncation, so a result that fills the buffer may be cut
// short. A 300-byte target fills 256, then fits into 512 and is kept.
Result<std::string> readLink(const std::string& path) {
  std::string buffer(256, '\0');
  for (;;) {
    ssize_t n = ::readlink(path.c_str(), buffer.data(), buffer.size());
    if (n < 0) return Fail(systemError(errno, "readlink " + path));
    if (static_cast<std::size_t>(n) < buffer.size()) {
      buffer.resize(static_cast<std::size_t>(n));
      return buffer;
    }
    buffer.resize(buffer.size() * 2);
  }
}

// Reads in 4096-byte chunks until end of file, retrying reads interrupted by a signal.
Result<std::string> readProcFile(const std::string& path) {
  UniqueFd fd(::open(path.c_str(), O_RDONLY | O_CLOEXEC));
  if (!fd.valid()) return Fail(systemError(errno, "open " + path));
  std::string content;
  std::array<char, 4096> buffer;
  for (;;) {
    ssize_t n = ::read(fd.get(), buffer.data(), buffer.size());
    if (n > 0) {
      content.append(buffer.data(), static_cast<std::size_t>(n));
      continue;
    }
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) return Fail(systemError(errno, "read " + path));
    return content;
  }
}

// For example, pid 42 and "exe" give "/proc/42/exe".
std::string procPath(ProcessID pid, std::string_view entry) {
  return "/proc/" + std::to_string(pid) + "/" + std::string(entry);
}

// Values beyond pid_t are rejected because the cast would wrap them: with a 32-bit pid_t, 2^32 + 5
// would become 5.
bool validPid(ProcessID pid) { return pid > 0 && pid <= std::numeric_limits<pid_t>::max(); }

}  // namespace

RunResult RunProgram(const std::string& program, const std::vector<std::string>& args,
                     const RunOptions& options) {
  RunResult failed;
  // Each early failure returns an empty output with the error.
  auto fail = [&failed](Error error) {
    failed.error = std::move(error);
    return std::move(failed);
  };
  // An already ended context fails the run before anything is started.
  if (options.context != nullptr) {
    if (auto err = options.context->Err()) return fail(std::move(*err));
  }

  auto devNullIn = openNull(O_RDONLY);
  if (!devNullIn) return fail(devNullIn.error());
  auto devNullOut = openNull(O_WRONLY);
  if (!devNullOut) return fail(devNullOut.error());

  UniqueFd stdinRead;
  UniqueFd stdinWrite;
  if (options.input) {
    auto p = makePipe();
    if (!p) return fail(p.error());
    stdinRead = std::move(p->read);
    stdinWrite = std::move(p->write);
  }
  UniqueFd outputRead;
  UniqueFd outputWrite;
  if (options.capture != Capture::None) {
    auto p = makePipe();
    if (!p) return fail(p.error());
    outputRead = std::move(p->read);
    outputWrite = std::move(p->write);
  }

  int in = stdinRead.valid() ? stdinRead.get() : devNullIn->get();
  int out = outputWrite.valid() ? outputWrite.get() : devNullOut->get();
  // Combined points standard error at the same pipe as standard output. Output and None send it to
  // the null device.
  int err = options.capture == Capture::Combined ? outputWrite.get() : devNullOut->get();

  // `false` gives a new process group rather than a new session.
  auto pid = spawn(program, args, in, out, err, false,
                   options.environment ? &*options.environment : nullptr);
  // The child holds its own copies; ours would keep the pipes from ever reaching their end.
  stdinRead.Close();
  outputWrite.Close();
  // The child's pipe ends are closed before the spawn result is checked, so they are released on
  // both paths.
  if (!pid) return fail(pid.error());

  Supervisor supervisor(*pid, std::move(stdinWrite), std::move(outputRead),
                        options.input.value_or(std::string_view()), options.context);
  return supervisor.Wait();
}

Result<ProcessID> StartDetached(const std::string& program, const std::vector<std::string>& args,
                                const std::string& logPath) {
  // The mode 0600 applies only when the file is created, and the umask may narrow it further.
  // O_APPEND keeps several starters' writes from overwriting each other.
  UniqueFd log(::open(logPath.c_str(), O_WRONLY | O_APPEND | O_CREAT | O_CLOEXEC, 0600));
  if (!log.valid()) return Fail(systemError(errno, "open " + logPath));
  auto logFd = raised(std::move(log));
  if (!logFd) return Fail(logFd.error());
  auto devNull = openNull(O_RDONLY);
  if (!devNull) return Fail(devNull.error());
  const auto environment = SystemEnvironment();
  auto pid = spawn(program, args, devNull->get(), logFd->get(), logFd->get(), true, &environment);
  if (!pid) return Fail(pid.error());
  return static_cast<ProcessID>(*pid);
}

Result<ProcessID> StartDetached(const std::string& program, const std::vector<std::string>& args,
                                const PrivateFile& log) {
  // A copy of the caller's descriptor, at 3 or above as raised() keeps it, so the caller may close
  // its own once this returns.
  UniqueFd logFd(::fcntl(static_cast<int>(log.Native()), F_DUPFD_CLOEXEC, 3));
  if (!logFd.valid()) return Fail(systemError(errno, "dup log"));
  auto devNull = openNull(O_RDONLY);
  if (!devNull) return Fail(devNull.error());
  const auto environment = SystemEnvironment();
  auto pid = spawn(program, args, devNull->get(), logFd.get(), logFd.get(), true, &environment);
  if (!pid) return Fail(pid.error());
  return static_cast<ProcessID>(*pid);
}

bool ProcessAlive(ProcessID pid) {
  if (!validPid(pid)) return false;
  // A zero signal only tests existence. EPERM means the process exists but belongs to another
  // user.
  if (::kill(static_cast<pid_t>(pid), 0) != 0 && errno != EPERM) return false;
  // An ended child that was not reaped yet still answers kill(); its state in /proc tells.
  auto stat = readProcFile(procPath(pid, "stat"));
  if (!stat) return true;
  // The stat line is "pid (name) state …". The name may itself contain ')', so the last one is
  // used: "42 (a) b) S 1" yields 'S'. An unreadable or short line counts as alive, since kill
  // already found the process.
  auto close = stat->rfind(')');
  if (close == std::string::npos || close + 2 >= stat->size()) return true;
  char state = (*stat)[close + 2];
  return state != 'Z' && state != 'X';
}

Result<std::string> ProcessExecutable(ProcessID pid) {
  if (!validPid(pid)) return Fail(Error("invalid process id " + std::to_string(pid)));
  return readLink(procPath(pid, "exe"));
}

bool IsSameExecutable(const std::string& processImage, const std::string& program) {
  // The kernel appends " (deleted)" to a process's exe link once its file was removed or replaced.
  // "/usr/bin/x (deleted)" therefore still matches "/usr/bin/x".
  return processImage == program || processImage == program + " (deleted)";
}

Result<std::vector<std::string>> ProcessCommandLine(ProcessID pid) {
  if (!validPid(pid)) return Fail(Error("invalid process id " + std::to_string(pid)));
  auto raw = readProcFile(procPath(pid, "cmdline"));
  if (!raw) return Fail(raw.error());
  std::vector<std::string> args;
  std::size_t start = 0;
  // Arguments are NUL-separated with a trailing NUL: "wg\0show\0" gives {"wg", "show"} and no
  // empty last entry. Consecutive NULs keep an empty argument. An empty file gives an empty list.
  while (start < raw->size()) {
    std::size_t end = raw->find('\0', start);
    if (end == std::string::npos) end = raw->size();
    args.emplace_back(raw->substr(start, end - start));
    start = end + 1;
  }
  return args;
}

Status TerminateProcess(ProcessID pid) {
  // kill() with 0 or a negative id would reach whole process groups.
  if (!validPid(pid)) return Error("invalid process id " + std::to_string(pid));
  if (::kill(static_cast<pid_t>(pid), SIGKILL) != 0) return systemError(errno, "kill");
  return std::nullopt;
}

Result<std::string> ExecutablePath() { return readLink("/proc/self/exe"); }

struct ProcessHandle::State {
  ProcessID pid = 0;
  UniqueFd descriptor;

  // The descriptor turns readable once the process has ended.
  bool ended() const {
    pollfd entry{descriptor.get(), POLLIN, 0};
    for (;;) {
      const int n = ::poll(&entry, 1, 0);
      if (n < 0 && errno == EINTR) continue;
      return n != 0;
    }
  }
};

ProcessHandle::ProcessHandle(std::unique_ptr<State> state) : state_(std::move(state)) {}
// Defined here, where State is complete, because unique_ptr needs the full type to destroy it.
ProcessHandle::ProcessHandle(ProcessHandle&&) noexcept = default;
ProcessHandle& ProcessHandle::operator=(ProcessHandle&&) noexcept = default;
ProcessHandle::~ProcessHandle() = default;

Result<ProcessHandle> ProcessHandle::Open(ProcessID pid) {
  if (!validPid(pid)) return Fail(Error("invalid process id " + std::to_string(pid)));
  auto state = std::make_unique<State>();
  state->pid = pid;
  // The pidfd refers to this process itself, so later signals sent through it cannot reach a
  // process that reuses the id.
  state->descriptor =
      UniqueFd(static_cast<int>(::syscall(SYS_pidfd_open, static_cast<pid_t>(pid), 0)));
  if (!state->descriptor.valid()) return Fail(systemError(errno, "open process"));
  // Signal 0 asks only whether this process may signal it.
  if (::syscall(SYS_pidfd_send_signal, state->descriptor.get(), 0, nullptr, 0) != 0) {
    return Fail(systemError(errno, "open process"));
  }
  // A zombie can still be opened and signalled, so a process that has already ended is rejected
  // here.
  if (state->ended()) return Fail(Error("open process: the process has ended"));
  return ProcessHandle(std::move(state));
}

bool ProcessHandle::Alive() const { return !state_->ended(); }

// What /proc shows under the id belongs to the held process only while it has not ended: until
// then the id cannot be given to another one.
Result<std::string> ProcessHandle::Executable() const {
  auto image = readLink(procPath(state_->pid, "exe"));
  // The check comes after the read. If the process ended meanwhile, the id may already have passed
  // on and the data is dropped.
  if (state_->ended()) return Fail(Error("the process has ended"));
  return image;
}

Result<std::vector<std::string>> ProcessHandle::CommandLine() const {
  auto args = ProcessCommandLine(state_->pid);
  if (state_->ended()) return Fail(Error("the process has ended"));
  return args;
}

Status ProcessHandle::Terminate() const {
  // An ended process that nobody reaped still takes signals, without effect.
  if (state_->ended()) return Error("kill: the process has ended");
  // Sent through the descriptor, so only the opened process can receive it.
  if (::syscall(SYS_pidfd_send_signal, state_->descriptor.get(), SIGKILL, nullptr, 0) != 0) {
    return systemError(errno, "kill");
  }
  return std::nullopt;
}

// The remaining time is recomputed on every round, so retries after EINTR do not extend the limit.
// With a 500 ms limit interrupted after 200 ms, poll is called again with about 300. Negative
// remainders are clamped to 0.
bool ProcessHandle::WaitForEnd(std::chrono::milliseconds limit) const {
  const auto deadline = std::chrono::steady_clock::now() + limit;
  pollfd entry{state_->descriptor.get(), POLLIN, 0};
  for (;;) {
    const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
        deadline - std::chrono::steady_clock::now());
    const int n = ::poll(&entry, 1, static_cast<int>(std::max<std::int64_t>(left.count(), 0)));
    if (n < 0 && errno == EINTR) continue;
    return n > 0;
  }
}

}  // namespace quelmaris::sys
