// Hidden password entry on a real pseudo-terminal: echo is off while the user types and comes
// back exactly as it was afterwards, after end of input, and when Ctrl+C or SIGTERM ends the
// process; standard input that is not a terminal is refused.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <poll.h>
#include <pty.h>
#include <sys/ioctl.h>
#include <sys/wait.h>
#include <termios.h>
#include <unistd.h>

#include <chrono>
#include <csignal>
#include <cstring>
#include <functional>
#include <optional>
#include <string>
#include <thread>

#include "cli/password.h"

namespace quelmaris::cli {
namespace {

using Clock = std::chrono::steady_clock;
using namespace std::chrono_literals;

const std::string kPrompt = "请输入密码：";

bool sameMode(const termios& a, const termios& b) {
  return a.c_iflag == b.c_iflag && a.c_oflag == b.c_oflag && a.c_cflag == b.c_cflag &&
         a.c_lflag == b.c_lflag && std::memcmp(a.c_cc, b.c_cc, sizeof a.c_cc) == 0;
}

void writeAll(int fd, std::string_view bytes) {
  while (!bytes.empty()) {
    const ssize_t n = ::write(fd, bytes.data(), bytes.size());
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return;
    bytes.remove_prefix(static_cast<std::size_t>(n));
  }
}

// Appends whatever `fd` offers within `limit`, stopping early once `until` has arrived.
void readFor(int fd, std::string& out, std::chrono::milliseconds limit,
             const std::string& until = {}) {
  const auto deadline = Clock::now() + limit;
  while (until.empty() || out.find(until) == std::string::npos) {
    const auto left =
        std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now());
    if (left.count() <= 0) return;
    pollfd p{fd, POLLIN, 0};
    if (::poll(&p, 1, static_cast<int>(left.count())) <= 0) return;
    char buffer[512];
    const ssize_t n = ::read(fd, buffer, sizeof buffer);
    if (n <= 0) return;
    out.append(buffer, static_cast<std::size_t>(n));
  }
}

std::optional<int> waitChild(pid_t pid, std::chrono::milliseconds limit) {
  const auto deadline = Clock::now() + limit;
  for (;;) {
    int status = 0;
    if (::waitpid(pid, &status, WNOHANG) == pid) return status;
    if (Clock::now() > deadline) {
      ::kill(pid, SIGKILL);
      ::waitpid(pid, &status, 0);
      return std::nullopt;
    }
    std::this_thread::sleep_for(10ms);
  }
}

// What the child reports about its call of readPassword: "OK:<password>" or "ERR:<text>",
// then "|handlers-restored" when the signal dispositions are as they were before the call.
std::string childReport(bool ignoreInterrupt) {
  if (ignoreInterrupt) ::signal(SIGINT, SIG_IGN);
  struct sigaction before[2]{};
  ::sigaction(SIGINT, nullptr, &before[0]);
  ::sigaction(SIGTERM, nullptr, &before[1]);
  auto password = readPassword(kPrompt);
  std::string report =
      password ? "OK:" + std::string(password->view()) : "ERR:" + password.error().Text();
  struct sigaction after[2]{};
  ::sigaction(SIGINT, nullptr, &after[0]);
  ::sigaction(SIGTERM, nullptr, &after[1]);
  if (after[0].sa_handler == before[0].sa_handler && after[1].sa_handler == before[1].sa_handler) {
    report += "|handlers-restored";
  }
  return report;
}

// A pseudo-terminal whose slave is the standard input and output of a forked child that calls
// readPassword; the test plays the user on the master side.
class ConsoleEntry : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_EQ(::openpty(&master_, &slave_, nullptr, nullptr, nullptr), 0);
    ASSERT_EQ(::tcgetattr(slave_, &original_), 0);
    ASSERT_TRUE(original_.c_lflag & ECHO);
    int fds[2];
    ASSERT_EQ(::pipe(fds), 0);
    resultRead_ = fds[0];
    resultWrite_ = fds[1];
  }
  void TearDown() override {
    if (pid_ > 0) (void)waitChild(pid_, 1ms);
    for (int fd : {master_, slave_, resultRead_, resultWrite_}) {
      if (fd >= 0) ::close(fd);
    }
  }

  void Start(bool ignoreInterrupt = false) {
    std::fflush(stdout);
    std::fflush(stderr);
    pid_ = ::fork();
    ASSERT_GE(pid_, 0);
    if (pid_ == 0) {
      // A session of its own with the terminal as controlling terminal, so that Ctrl+C typed on
      // it interrupts this child only.
      ::setsid();
      ::ioctl(slave_, TIOCSCTTY, 0);
      ::dup2(slave_, STDIN_FILENO);
      ::dup2(slave_, STDOUT_FILENO);
      ::close(master_);
      ::close(resultRead_);
      const std::string report = childReport(ignoreInterrupt);
      writeAll(resultWrite_, report);
      ::_exit(0);
    }
    ::close(resultWrite_);
    resultWrite_ = -1;
  }

  // Waits for the prompt and for echo to go off; checks that nothing else changed.
  void AwaitHiddenEntry() {
    readFor(master_, screen_, 5s, kPrompt);
    ASSERT_EQ(screen_, kPrompt);
    const auto deadline = Clock::now() + 5s;
    termios now{};
    for (;;) {
      ASSERT_EQ(::tcgetattr(slave_, &now), 0);
      if (!(now.c_lflag & ECHO) || Clock::now() > deadline) break;
      std::this_thread::sleep_for(5ms);
    }
    ASSERT_FALSE(now.c_lflag & ECHO) << "echo still on during entry";
    termios expected = original_;
    expected.c_lflag &= ~static_cast<tcflag_t>(ECHO);
    EXPECT_TRUE(sameMode(now, expected)) << "more than echo changed";
  }

  void Type(std::string_view keys) { writeAll(master_, keys); }

  std::string Report() {
    std::string report;
    readFor(resultRead_, report, 5s);
    return report;
  }
  int Finish() {
    auto status = waitChild(pid_, 10s);
    pid_ = -1;
    EXPECT_TRUE(status.has_value()) << "the child hung";
    readFor(master_, screen_, 100ms);
    return status.value_or(-1);
  }
  void ExpectModeRestored() {
    termios now{};
    ASSERT_EQ(::tcgetattr(slave_, &now), 0);
    EXPECT_TRUE(now.c_lflag & ECHO) << "echo not back";
    EXPECT_TRUE(sameMode(now, original_)) << "the terminal mode was not restored exactly";
  }

  int master_ = -1;
  int slave_ = -1;
  int resultRead_ = -1;
  int resultWrite_ = -1;
  pid_t pid_ = -1;
  termios original_{};
  std::string screen_;  // what the terminal showed
};

TEST_F(ConsoleEntry, HidesTheTypedLineAndRestoresEcho) {
  Start();
  AwaitHiddenEntry();
  Type("typed secret 1");
  std::string shown;
  readFor(master_, shown, 200ms);
  EXPECT_TRUE(shown.empty()) << "typed characters were echoed";
  Type("\n");
  const std::string report = Report();
  EXPECT_TRUE(report == "OK:typed secret 1|handlers-restored") << "unexpected report";
  const int status = Finish();
  EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0);
  // Only the line break written after the hidden entry, never the typed text.
  EXPECT_EQ(screen_, kPrompt + "\r\n");
  ExpectModeRestored();
}

TEST_F(ConsoleEntry, AnEmptyLineIsAnEmptyPassword) {
  Start();
  AwaitHiddenEntry();
  Type("\n");
  EXPECT_EQ(Report(), "OK:|handlers-restored");
  Finish();
  ExpectModeRestored();
}

TEST_F(ConsoleEntry, EndOfInputBeforeAnythingIsTheReadError) {
  Start();
  AwaitHiddenEntry();
  Type("\x04");  // Ctrl+D at the start of the line
  EXPECT_EQ(Report(), "ERR:EOF|handlers-restored");
  Finish();
  EXPECT_EQ(screen_, kPrompt + "\r\n");
  ExpectModeRestored();
}

TEST_F(ConsoleEntry, TextBeforeEndOfInputCountsAsTheLine) {
  Start();
  AwaitHiddenEntry();
  Type("abc\x04\x04");
  EXPECT_TRUE(Report() == "OK:abc|handlers-restored");
  Finish();
  ExpectModeRestored();
}

TEST_F(ConsoleEntry, CtrlCWhileTypingRestoresTheTerminalAndInterrupts) {
  Start();
  AwaitHiddenEntry();
  Type("half typed\x03");
  const int status = Finish();
  EXPECT_TRUE(WIFSIGNALED(status) && WTERMSIG(status) == SIGINT) << status;
  EXPECT_EQ(Report(), "");
  ExpectModeRestored();
}

TEST_F(ConsoleEntry, TerminationWhileTypingRestoresTheTerminal) {
  Start();
  AwaitHiddenEntry();
  ASSERT_EQ(::kill(pid_, SIGTERM), 0);
  const int status = Finish();
  EXPECT_TRUE(WIFSIGNALED(status) && WTERMSIG(status) == SIGTERM) << status;
  ExpectModeRestored();
}

TEST_F(ConsoleEntry, AnIgnoredInterruptStaysIgnored) {
  Start(/*ignoreInterrupt=*/true);
  AwaitHiddenEntry();
  Type("\x03");
  std::this_thread::sleep_for(100ms);
  Type("after\n");
  EXPECT_TRUE(Report() == "OK:after|handlers-restored");
  const int status = Finish();
  EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << status;
  ExpectModeRestored();
}

TEST(ConsoleEntryWithoutTerminal, APipeIsRefusedAndLeftUnread) {
  int input[2];
  int output[2];
  int result[2];
  ASSERT_EQ(::pipe(input), 0);
  ASSERT_EQ(::pipe(output), 0);
  ASSERT_EQ(::pipe(result), 0);
  writeAll(input[1], "typed\n");
  ::close(input[1]);
  std::fflush(stdout);
  std::fflush(stderr);
  const pid_t pid = ::fork();
  ASSERT_GE(pid, 0);
  if (pid == 0) {
    ::dup2(input[0], STDIN_FILENO);
    ::dup2(output[1], STDOUT_FILENO);
    ::close(output[0]);
    ::close(result[0]);
    std::string report = childReport(false);
    char left[64];
    const ssize_t n = ::read(STDIN_FILENO, left, sizeof left);
    report += "|left:" + std::string(left, n > 0 ? static_cast<std::size_t>(n) : 0);
    writeAll(result[1], report);
    ::_exit(0);
  }
  ::close(input[0]);
  ::close(output[1]);
  ::close(result[1]);
  const auto status = waitChild(pid, 10s);
  ASSERT_TRUE(status.has_value());
  std::string shown;
  readFor(output[0], shown, 1s);
  std::string report;
  readFor(result[0], report, 1s);
  ::close(output[0]);
  ::close(result[0]);
  EXPECT_EQ(shown, kPrompt);
  EXPECT_EQ(report, "ERR:密码必须从交互式 Windows 终端输入|handlers-restored|left:typed\n");
}

}  // namespace
}  // namespace quelmaris::cli
