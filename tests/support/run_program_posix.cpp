/*
 * Starts a child process with posix_spawn and pipes for its three standard streams, then drives
 * all three from the calling thread using nonblocking descriptors and poll. pump() is the one loop
 * behind both WaitFor and Finish: it writes queued input, drains stdout and stderr, reaps the
 * child with WNOHANG, and sleeps in poll for at most 20 ms between rounds. Environment keeps a
 * name-to-value map that becomes the child's NAME=VALUE block. Finish kills a program that
 * outlives its limit and closes all descriptors; the destructor kills and reaps a program still
 * running.
 */
#include <fcntl.h>
#include <poll.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <csignal>
#include <cstring>
#include <stdexcept>

#include "support/run_program.h"

// POSIX leaves it to the program to declare environ.
extern char** environ;

namespace quelmaris::testsupport {
namespace {

// Resetting to -1 makes repeated calls, from Finish and then the destructor, harmless.
void closeFd(int& fd) {
  if (fd >= 0) ::close(fd);
  fd = -1;
}

void makePipe(int fds[2]) {
  // O_CLOEXEC keeps these ends out of every spawned child; the dup2 actions give the child its own
  // copies on 0, 1 and 2, which do not carry the flag.
  if (::pipe2(fds, O_CLOEXEC) != 0) throw std::runtime_error("pipe2 failed");
}

void setNonBlocking(int fd) { ::fcntl(fd, F_SETFL, ::fcntl(fd, F_GETFL) | O_NONBLOCK); }

// Reads what is available now; closes the descriptor at end of file.
void readAvailable(int& fd, std::string& into) {
  char buffer[4096];
  while (fd >= 0) {
    ssize_t n = ::read(fd, buffer, sizeof(buffer));
    if (n > 0) {
      into.append(buffer, static_cast<std::size_t>(n));
    } else if (n == 0) {
      closeFd(fd);
    } else if (errno == EINTR) {
      continue;
    } else {
      // EAGAIN means the pipe is drained for now. Any other error closes the descriptor, so pump
      // stops polling it.
      if (errno != EAGAIN && errno != EWOULDBLOCK) closeFd(fd);
      return;
    }
  }
}

}  // namespace

Environment Environment::Current() {
  Environment env;
  for (char** entry = environ; entry != nullptr && *entry != nullptr; ++entry) {
    std::string text(*entry);
    auto eq = text.find('=');
    if (eq == std::string::npos) continue;
    // A name seen twice keeps its later value; entries without '=' are skipped.
    env.variables_[text.substr(0, eq)] = text.substr(eq + 1);
  }
  return env;
}

Environment& Environment::Set(const std::string& name, const std::string& value) {
  variables_[name] = value;
  return *this;
}

Environment& Environment::Unset(const std::string& name) {
  variables_.erase(name);
  return *this;
}

std::optional<std::string> Environment::Get(const std::string& name) const {
  auto it = variables_.find(name);
  if (it == variables_.end()) return std::nullopt;
  return it->second;
}

std::vector<std::string> Environment::Entries() const {
  std::vector<std::string> entries;
  // Map order, so the child sees its variables sorted by name.
  for (const auto& [name, value] : variables_) entries.push_back(name + "=" + value);
  return entries;
}

RunningProgram::RunningProgram(const std::string& path, const std::vector<std::string>& args,
                               const Environment& env, const std::optional<std::string>& argv0) {
  // A program that stops reading its input must not take the test process down.
  std::signal(SIGPIPE, SIG_IGN);

  int in[2], out[2], err[2];
  makePipe(in);
  makePipe(out);
  makePipe(err);

  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_adddup2(&actions, in[0], 0);
  posix_spawn_file_actions_adddup2(&actions, out[1], 1);
  posix_spawn_file_actions_adddup2(&actions, err[1], 2);

  posix_spawnattr_t attributes;
  posix_spawnattr_init(&attributes);
  sigset_t defaults;
  sigemptyset(&defaults);
  // The child gets SIGPIPE back at its default action, because the ignored disposition set above
  // would otherwise pass through exec. The empty mask unblocks every signal in the child.
  sigaddset(&defaults, SIGPIPE);
  sigset_t mask;
  sigemptyset(&mask);
  posix_spawnattr_setsigdefault(&attributes, &defaults);
  posix_spawnattr_setsigmask(&attributes, &mask);
  // Group 0 makes the child lead a new process group, which SignalGroup relies on.
  posix_spawnattr_setpgroup(&attributes, 0);
  posix_spawnattr_setflags(&attributes,
                           POSIX_SPAWN_SETSIGDEF | POSIX_SPAWN_SETSIGMASK | POSIX_SPAWN_SETPGROUP);

  std::vector<std::string> argStrings;
  argStrings.push_back(argv0.value_or(path));
  argStrings.insert(argStrings.end(), args.begin(), args.end());
  std::vector<char*> argv;
  // The char pointers point into argStrings and envStrings, which must stay alive until
  // posix_spawn returns.
  for (auto& a : argStrings) argv.push_back(a.data());
  argv.push_back(nullptr);
  std::vector<std::string> envStrings = env.Entries();
  std::vector<char*> envp;
  for (auto& e : envStrings) envp.push_back(e.data());
  envp.push_back(nullptr);

  // posix_spawn returns an error number instead of setting errno. The child's ends are closed here
  // either way, so the parent sees end of file once the child and its descendants close theirs.
  int rc = ::posix_spawn(&pid_, path.c_str(), &actions, &attributes, argv.data(), envp.data());
  posix_spawn_file_actions_destroy(&actions);
  posix_spawnattr_destroy(&attributes);
  ::close(in[0]);
  ::close(out[1]);
  ::close(err[1]);
  stdin_ = in[1];
  stdout_ = out[0];
  stderr_ = err[0];
  if (rc != 0) {
    closeFd(stdin_);
    closeFd(stdout_);
    closeFd(stderr_);
    throw std::runtime_error("posix_spawn " + path + ": " + std::strerror(rc));
  }
  // Nonblocking, so a large input or a silent child never stalls pump.
  setNonBlocking(stdin_);
  setNonBlocking(stdout_);
  setNonBlocking(stderr_);
}

RunningProgram::~RunningProgram() {
  // Kills and reaps, so no zombie remains.
  if (!exited_ && pid_ > 0) {
    ::kill(pid_, SIGKILL);
    int status = 0;
    ::waitpid(pid_, &status, 0);
  }
  closeFd(stdin_);
  closeFd(stdout_);
  closeFd(stderr_);
}

void RunningProgram::WriteStdin(std::string_view bytes) { pendingStdin_.append(bytes); }

void RunningProgram::CloseStdin() { closeStdinWhenWritten_ = true; }

void RunningProgram::closeStdinNow() {
  pendingStdin_.clear();
  closeFd(stdin_);
}

void RunningProgram::pump(std::chrono::steady_clock::time_point deadline) {
  for (;;) {
    if (stdin_ >= 0 && !pendingStdin_.empty()) {
      ssize_t n = ::write(stdin_, pendingStdin_.data(), pendingStdin_.size());
      if (n > 0) {
        pendingStdin_.erase(0, static_cast<std::size_t>(n));
      } else if (n < 0 && errno != EAGAIN && errno != EWOULDBLOCK && errno != EINTR) {
        closeStdinNow();
      }
    }
    // CloseStdin takes effect only once every queued byte is written, so the child reads them all
    // before end of file.
    if (stdin_ >= 0 && pendingStdin_.empty() && closeStdinWhenWritten_) closeStdinNow();
    readAvailable(stdout_, result_.out);
    readAvailable(stderr_, result_.err);

    if (!exited_) {
      int status = 0;
      if (::waitpid(pid_, &status, WNOHANG) == pid_) {
        exited_ = true;
        // On a signal, exitStatus stays -1.
        if (WIFEXITED(status)) {
          result_.exitStatus = WEXITSTATUS(status);
        } else if (WIFSIGNALED(status)) {
          result_.signal = WTERMSIG(status);
        }
      }
    }
    if (exited_) {
      // Whatever the program wrote is in the pipes now; descendants that keep them open
      // are not waited for.
      readAvailable(stdout_, result_.out);
      readAvailable(stderr_, result_.err);
      return;
    }
    auto now = std::chrono::steady_clock::now();
    if (now >= deadline) return;
    pollfd fds[3];
    nfds_t count = 0;
    if (stdout_ >= 0) fds[count++] = {stdout_, POLLIN, 0};
    if (stderr_ >= 0) fds[count++] = {stderr_, POLLIN, 0};
    if (stdin_ >= 0 && !pendingStdin_.empty()) fds[count++] = {stdin_, POLLOUT, 0};
    // The child's exit does not wake poll, so the 20 ms cap bounds how late an exit is noticed.
    // The extra millisecond rounds up: with 0.5 ms left the cast gives 0 and the wait becomes 1
    // ms, while 5 ms left gives 6 ms.
    auto wait = std::min<std::chrono::milliseconds>(
        std::chrono::duration_cast<std::chrono::milliseconds>(deadline - now) +
            std::chrono::milliseconds(1),
        std::chrono::milliseconds(20));
    ::poll(fds, count, static_cast<int>(wait.count()));
  }
}

void RunningProgram::SignalGroup(int signal) {
  // The negative pid reaches every process still in the child's group.
  if (pid_ > 0 && !exited_) ::kill(-pid_, signal);
}

bool RunningProgram::WaitFor(std::chrono::milliseconds duration) {
  pump(std::chrono::steady_clock::now() + duration);
  return exited_;
}

ProgramResult RunningProgram::Finish(std::chrono::milliseconds limit) {
  pump(std::chrono::steady_clock::now() + limit);
  if (!exited_) {
    // After the kill, signal records SIGKILL, exitStatus stays -1, and the pipes are drained once
    // more.
    result_.timedOut = true;
    ::kill(pid_, SIGKILL);
    int status = 0;
    ::waitpid(pid_, &status, 0);
    exited_ = true;
    result_.signal = SIGKILL;
    readAvailable(stdout_, result_.out);
    readAvailable(stderr_, result_.err);
  }
  closeFd(stdin_);
  closeFd(stdout_);
  closeFd(stderr_);
  return result_;
}

ProgramResult RunProgram(const std::string& path, const std::vector<std::string>& args,
                         const Environment& env, std::string_view stdinText,
                         std::chrono::milliseconds limit) {
  // Runs with argv0 equal to path.
  RunningProgram program(path, args, env);
  program.WriteStdin(stdinText);
  program.CloseStdin();
  return program.Finish(limit);
}

}  // namespace quelmaris::testsupport
