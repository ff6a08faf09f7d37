/*
 * Exercises the POSIX process layer through its public calls: RunProgram with its capture modes,
 * standard input, exit and signal reports, start failures, cancellation and descriptor handling;
 * StartDetached with its session and log; and process inspection by id or through ProcessHandle.
 * Most RunProgram cases go through sh, which wraps /bin/sh -c so a test can use shell features.
 * ScratchDir gives a test a temporary folder that is removed on destruction. Detached children run
 * on their own schedule, so their tests poll the log, command line or liveness with short sleeps
 * and a bounded count.
 */
#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "sys/private_files.h"
#include "sys/process.h"
#include "sys/system_tools.h"

namespace quelmaris::sys {
namespace {

using namespace std::chrono_literals;

class ScratchDir {
 public:
  ScratchDir() {
    std::string pattern =
        (std::filesystem::temp_directory_path() / "quelmaris-process-XXXXXX").string();
    // mkdtemp fills in the XXXXXX inside pattern's own buffer and creates the folder with
    // owner-only access.
    path_ = ::mkdtemp(pattern.data());
  }
  // remove_all deletes the folder together with whatever the test left in it.
  ~ScratchDir() { std::filesystem::remove_all(path_); }
  const std::string& path() const { return path_; }

 private:
  std::string path_;
};

std::string slurp(const std::string& path) {
  // Reads the whole file as bytes. A file that cannot be opened gives an empty string, which the
  // polling loops just retry.
  std::ifstream in(path, std::ios::binary);
  std::stringstream s;
  s << in.rdbuf();
  return s.str();
}

RunResult sh(const std::string& script, RunOptions options = {}) {
  return RunProgram("/bin/sh", {"-c", script}, options);
}

TEST(RunProgram, OutputModeCollectsStandardOutputOnly) {
  // Only standard output is collected, so "err" is absent from output.
  auto r = sh("echo out; echo err >&2", RunOptions().Collect(Capture::Output));
  EXPECT_TRUE(r.ok());
  EXPECT_EQ(r.output.view(), "out\n");
}

TEST(RunProgram, CombinedModeKeepsTheOrderOfWriting) {
  // Both streams feed one collector, so the bytes keep the order in which they were written: a, b,
  // c, d.
  auto r =
      sh("printf a; printf b >&2; printf c; printf d >&2", RunOptions().Collect(Capture::Combined));
  EXPECT_TRUE(r.ok());
  EXPECT_EQ(r.output.view(), "abcd");
}

TEST(RunProgram, NoneModeCollectsNothing) {
  // Default RunOptions collect nothing, so output stays empty even though the shell writes to both
  // streams.
  auto r = sh("echo out; echo err >&2");
  EXPECT_TRUE(r.ok());
  EXPECT_TRUE(r.output.empty());
}

TEST(RunProgram, ArgumentsArePassedSeparatelyWithoutAShell) {
  // printf repeats its format for each argument, so each one appears in its own brackets and the
  // empty one as []. $HOME, * and the quotes come through literally because nothing expands them.
  auto r = RunProgram("/usr/bin/printf", {"[%s]", "a b", "$HOME", "*", "", "x;y", "'q'\"d\""},
                      RunOptions().Collect(Capture::Output));
  ASSERT_TRUE(r.ok()) << r.error->Text();
  EXPECT_EQ(r.output.view(), "[a b][$HOME][*][][x;y]['q'\"d\"]");
}

TEST(RunProgram, NonZeroExitKeepsTheOutput) {
  // A failing run still carries what it wrote, both streams together, beside "exit status 3".
  auto r = sh("echo partial; echo oops >&2; exit 3", RunOptions().Collect(Capture::Combined));
  ASSERT_FALSE(r.ok());
  EXPECT_EQ(r.error->Text(), "exit status 3");
  EXPECT_EQ(r.output.view(), "partial\noops\n");
}

TEST(RunProgram, ExitStatusIsWrittenInDecimal) {
  // 255 shows as the decimal exit code alone, not as the raw wait status.
  auto r = sh("exit 255");
  ASSERT_FALSE(r.ok());
  EXPECT_EQ(r.error->Text(), "exit status 255");
}

TEST(RunProgram, DeathBySignalIsNamed) {
  // kill -9 $$ ends the shell itself with SIGKILL, which the error names as "signal: killed".
  auto r = sh("kill -9 $$");
  ASSERT_FALSE(r.ok());
  EXPECT_EQ(r.error->Text(), "signal: killed");
}

TEST(RunProgram, MissingProgramIsAStartFailure) {
  // The error reads "fork/exec <path>: <system message>", is classed as NotExist, and nothing is
  // collected.
  auto r =
      RunProgram("/nonexistent/quelmaris/tool.exe", {"x"}, RunOptions().Collect(Capture::Combined));
  ASSERT_FALSE(r.ok());
  EXPECT_EQ(r.error->Text(),
            "fork/exec /nonexistent/quelmaris/tool.exe: No such file or directory");
  EXPECT_TRUE(r.error->Is(Condition::NotExist));
  EXPECT_TRUE(r.output.empty());
}

TEST(RunProgram, NonExecutableFileIsAStartFailure) {
  ScratchDir dir;
  std::string path = dir.path() + "/plain.exe";
  // std::ofstream creates the file without execute permission, so the exec fails with permission
  // denied.
  std::ofstream(path) << "not a program";
  auto r = RunProgram(path, {});
  ASSERT_FALSE(r.ok());
  EXPECT_EQ(r.error->Text(), "fork/exec " + path + ": Permission denied");
}

TEST(RunProgram, StandardInputIsFedAndClosed) {
  std::string_view input = "private-key\n";
  // cat ends only when its input reaches end of file, so the run finishing shows the input was
  // written and then closed.
  auto r = RunProgram("/bin/cat", {}, RunOptions().Collect(Capture::Output).Input(input));
  ASSERT_TRUE(r.ok());
  EXPECT_EQ(r.output.view(), input);
}

TEST(RunProgram, WithoutInputStandardInputIsEmpty) {
  // Without Input the child's standard input is empty, so cat meets end of file at once and prints
  // nothing.
  auto r = RunProgram("/bin/cat", {}, RunOptions().Collect(Capture::Output));
  ASSERT_TRUE(r.ok());
  EXPECT_TRUE(r.output.empty());
}

TEST(RunProgram, LargeInputAndOutputDoNotDeadlock) {
  // 3 MiB in each direction is far more than a pipe holds, so input must be written while output
  // is read. The a..z cycle makes a lost or reordered chunk show in the comparison.
  std::string input(3 * 1024 * 1024, '\0');
  for (std::size_t i = 0; i < input.size(); ++i) input[i] = static_cast<char>('a' + i % 26);
  auto r = RunProgram("/bin/cat", {}, RunOptions().Collect(Capture::Combined).Input(input));
  ASSERT_TRUE(r.ok());
  EXPECT_EQ(r.output.view(), input);
}

TEST(RunProgram, ProgramThatIgnoresItsInputDoesNotBreakTheCaller) {
  std::string input(2 * 1024 * 1024, 'x');
  // The shell closes its input at once, so writing 2 MiB meets a pipe with no reader; the run must
  // still succeed and return "done".
  auto r = sh("exec 0<&-; echo done", RunOptions().Collect(Capture::Output).Input(input));
  ASSERT_TRUE(r.ok());
  EXPECT_EQ(r.output.view(), "done\n");
}

TEST(RunProgram, ReturnsWhenTheProgramEndsEvenIfADescendantKeepsTheOutputOpen) {
  const auto start = std::chrono::steady_clock::now();
  // The background sleep inherits standard output and keeps it open for 20 s. The run must return
  // when the shell exits instead of waiting for end of output, with 15 s as the bound.
  auto r = sh("sleep 20 & echo hi", RunOptions().Collect(Capture::Output));
  ASSERT_TRUE(r.ok());
  EXPECT_EQ(r.output.view(), "hi\n");
  EXPECT_LT(std::chrono::steady_clock::now() - start, 15s);
}

TEST(RunProgram, EndedContextKillsTheProgram) {
  // The context ends after 300 ms. exec makes sleep the process that gets killed, the error is
  // DeadlineExceeded, and the line written before stays in the output.
  Context ctx = Context::Background().WithTimeout(300ms);
  auto r = sh("echo before; exec sleep 30", RunOptions().Collect(Capture::Output).CancelWith(ctx));
  ASSERT_FALSE(r.ok());
  EXPECT_TRUE(r.error->Is(Condition::DeadlineExceeded));
  EXPECT_EQ(r.output.view(), "before\n");
}

TEST(RunProgram, CanceledContextStartsNothing) {
  ScratchDir dir;
  Context ctx = Context::Background().WithCancel();
  // The context is cancelled before the call, so touch never runs and the marker file is never
  // made.
  ctx.Cancel();
  std::string marker = dir.path() + "/ran";
  auto r = RunProgram("/usr/bin/touch", {marker}, RunOptions().CancelWith(ctx));
  ASSERT_FALSE(r.ok());
  EXPECT_TRUE(r.error->Is(Condition::Canceled));
  EXPECT_FALSE(std::filesystem::exists(marker));
}

TEST(RunProgram, ContextThatStaysOpenChangesNothing) {
  // A 30 s timeout, far beyond the run, leaves the result as if no context had been given.
  Context ctx = Context::Background().WithTimeout(30s);
  auto r = sh("echo fine", RunOptions().Collect(Capture::Output).CancelWith(ctx));
  EXPECT_TRUE(r.ok());
  EXPECT_EQ(r.output.view(), "fine\n");
}

TEST(RunProgram, NoDescriptorOfTheCallerLeaksIntoTheChild) {
  ScratchDir dir;
  std::string leaked = dir.path() + "/leak";
  int fd = ::open(leaked.c_str(), O_CREAT | O_WRONLY, 0600);  // deliberately without O_CLOEXEC
  ASSERT_GE(fd, 0);
  // ls lists its own descriptors, so anything this process opened without close-on-exec, such as
  // fd, would add an entry beyond the expected four.
  auto r = RunProgram("/bin/ls", {"/proc/self/fd"}, RunOptions().Collect(Capture::Output));
  ::close(fd);
  ASSERT_TRUE(r.ok());
  std::istringstream lines{std::string(r.output.view())};
  std::vector<std::string> fds;
  for (std::string line; std::getline(lines, line);) fds.push_back(line);
  // 0, 1, 2 and the directory ls itself opened.
  EXPECT_EQ(fds.size(), 4u) << r.output.view();
}

TEST(StartDetached, RunsInItsOwnSessionAndAppendsToTheLog) {
  ScratchDir dir;
  std::string log = dir.path() + "/helper.log";
  std::ofstream(log) << "earlier\n";
  // The log already holds "earlier\n", so the expected content shows both streams appended after
  // it, with nothing truncated.
  auto pid = StartDetached("/bin/sh", {"-c", "echo out; echo err >&2; read x; exec sleep 30"}, log);
  ASSERT_TRUE(pid.has_value()) << pid.error().Text();
  EXPECT_TRUE(ProcessAlive(*pid));
  // A session id equal to the pid means the child leads a session of its own.
  EXPECT_EQ(::getsid(static_cast<pid_t>(*pid)), *pid);

  std::string content;
  // Polls up to 100 times at 50 ms, about 5 s, until both lines have landed.
  for (int i = 0; i < 100 && content != "earlier\nout\nerr\n"; ++i) {
    std::this_thread::sleep_for(50ms);
    content = slurp(log);
  }
  EXPECT_EQ(content, "earlier\nout\nerr\n");

  // `read` got end of input at once and the shell went on to sleep: standard input is empty.
  std::vector<std::string> expected{"sleep", "30"};
  Result<std::vector<std::string>> cmdline;
  // The command line changes only after the shell execs sleep, so it is polled until it reads
  // "sleep 30".
  for (int i = 0; i < 100; ++i) {
    cmdline = ProcessCommandLine(*pid);
    if (cmdline && *cmdline == expected) break;
    std::this_thread::sleep_for(50ms);
  }
  ASSERT_TRUE(cmdline.has_value());
  EXPECT_EQ(*cmdline, expected);
  auto exe = ProcessExecutable(*pid);
  ASSERT_TRUE(exe.has_value());
  // canonical resolves /bin/sleep through any links, because the reported executable is expected
  // to be the resolved file.
  EXPECT_EQ(*exe, std::filesystem::canonical("/bin/sleep").string());

  // An empty result means the termination was sent. The loop then waits up to 2 s for the process
  // to disappear.
  EXPECT_FALSE(TerminateProcess(*pid).has_value());
  bool gone = false;
  for (int i = 0; i < 100 && !gone; ++i) {
    std::this_thread::sleep_for(20ms);
    gone = !ProcessAlive(*pid);
  }
  EXPECT_TRUE(gone);
}

TEST(StartDetached, WritesToAnOpenLogOfThePrivateFolder) {
  ScratchDir dir;
  auto runtime = PrivateDirectory::Open(dir.path() + "/runtime");
  ASSERT_TRUE(runtime.has_value()) << runtime.error().Text();
  {
    auto log = runtime->OpenForAppend("helper.log");
    ASSERT_TRUE(log.has_value()) << log.error().Text();
    ASSERT_FALSE(log->Write("earlier\n"));
    // StartDetached also accepts an already open private log. Its earlier content must survive,
    // with the child's lines following it.
    auto pid = StartDetached("/bin/sh", {"-c", "echo out; echo err >&2"}, *log);
    ASSERT_TRUE(pid.has_value()) << pid.error().Text();
  }
  std::string content;
  for (int i = 0; i < 100 && content != "earlier\nout\nerr\n"; ++i) {
    std::this_thread::sleep_for(50ms);
    content = slurp(dir.path() + "/runtime/helper.log");
  }
  EXPECT_EQ(content, "earlier\nout\nerr\n");
}

TEST(StartDetached, CreatesTheLogPrivate) {
  ScratchDir dir;
  std::string log = dir.path() + "/new.log";
  // A log that does not exist yet is created with mode 0600, readable and writable by the owner
  // only.
  auto pid = StartDetached("/bin/true", {}, log);
  ASSERT_TRUE(pid.has_value());
  struct stat info {};
  ASSERT_EQ(::stat(log.c_str(), &info), 0);
  EXPECT_EQ(info.st_mode & 0777, 0600u);
}

TEST(StartDetached, ReportsStartAndLogFailures) {
  ScratchDir dir;
  // A start failure reads "fork/exec ..." as in RunProgram. A log that cannot be opened is
  // reported with an "open <path>" prefix.
  auto missing = StartDetached("/nonexistent/helper", {}, dir.path() + "/x.log");
  ASSERT_FALSE(missing.has_value());
  EXPECT_EQ(missing.error().Text(), "fork/exec /nonexistent/helper: No such file or directory");

  auto badLog = StartDetached("/bin/true", {}, dir.path() + "/no/such/dir/x.log");
  ASSERT_FALSE(badLog.has_value());
  EXPECT_EQ(badLog.error().Text(),
            "open " + dir.path() + "/no/such/dir/x.log: No such file or directory");
}

TEST(Processes, OwnProcessIsAliveAndKnown) {
  const ProcessID self = ::getpid();
  EXPECT_TRUE(ProcessAlive(self));
  auto exe = ExecutablePath();
  ASSERT_TRUE(exe.has_value());
  // The test binary is named sys_tests. ExecutablePath must agree with ProcessExecutable for the
  // own pid, and the first command-line element must name the same file.
  EXPECT_EQ(std::filesystem::path(*exe).filename(), "sys_tests");
  EXPECT_EQ(ProcessExecutable(self).value_or(""), *exe);
  auto cmdline = ProcessCommandLine(self);
  ASSERT_TRUE(cmdline.has_value());
  ASSERT_FALSE(cmdline->empty());
  EXPECT_EQ(std::filesystem::path(cmdline->front()).filename(), "sys_tests");
}

TEST(ProcessHandle, AnswersAndEndsThroughOneHandle) {
  ScratchDir dir;
  auto pid = StartDetached("/bin/sleep", {"30"}, dir.path() + "/x.log");
  ASSERT_TRUE(pid.has_value()) << pid.error().Text();
  auto process = ProcessHandle::Open(*pid);
  ASSERT_TRUE(process.has_value()) << process.error().Text();
  EXPECT_TRUE(process->Alive());
  // The start returns once the exec is past its point of no return; the kernel fills in the new
  // image's arguments a moment later.
  for (int i = 0; i < 250 && process->CommandLine().value_or(std::vector<std::string>{}).empty();
       ++i) {
    std::this_thread::sleep_for(20ms);
  }
  // The executable is the resolved path, while the command line keeps /bin/sleep as it was passed.
  EXPECT_EQ(process->Executable().value_or(""), std::filesystem::canonical("/bin/sleep").string());
  EXPECT_EQ(process->CommandLine().value_or(std::vector<std::string>{}),
            (std::vector<std::string>{"/bin/sleep", "30"}));
  // WaitForEnd returns false when 50 ms pass with the process still running, and true within 5 s
  // once it has been terminated.
  EXPECT_FALSE(process->WaitForEnd(50ms));
  EXPECT_FALSE(process->Terminate().has_value());
  EXPECT_TRUE(process->WaitForEnd(5s));
  bool ended = false;
  for (int i = 0; i < 250 && !ended; ++i) {
    std::this_thread::sleep_for(20ms);
    ended = !process->Alive();
  }
  EXPECT_TRUE(ended);
  // What the id leads to now is not the process that was held.
  EXPECT_FALSE(process->Executable().has_value());
  EXPECT_FALSE(process->CommandLine().has_value());
  // Terminating again after the end reports an error.
  EXPECT_TRUE(process->Terminate().has_value());
}

// A child that this process started and already reaped: its id may be anyone's now.
TEST(ProcessHandle, AnEndedProcessCannotBeOpened) {
  auto r = sh("exit 0");
  ASSERT_TRUE(r.ok());
  const pid_t child = ::fork();
  ASSERT_GE(child, 0);
  // The child exits at once and waitpid reaps it, so its id is free to be reused.
  if (child == 0) ::_exit(0);
  int status = 0;
  ASSERT_EQ(::waitpid(child, &status, 0), child);
  EXPECT_FALSE(ProcessHandle::Open(child).has_value());
  // For kill, 0 and -1 address a process group or every process, so Open refuses them as ids of no
  // single process.
  EXPECT_FALSE(ProcessHandle::Open(0).has_value());
  EXPECT_FALSE(ProcessHandle::Open(-1).has_value());
}

// An interruption typed at the terminal goes to the whole foreground process group: the tools
// that a command needs to undo its work must not get it.
TEST(RunProgram, TheProgramRunsInAProcessGroupOfItsOwn) {
  // $$ is the shell's own pid. ps prints its process group padded with spaces, which stol skips,
  // and the group must differ from the test's own.
  auto r = sh("ps -o pgid= -p $$", RunOptions().Collect(Capture::Output));
  ASSERT_TRUE(r.ok()) << r.error->Text();
  const long group = std::stol(std::string(r.output.view()));
  EXPECT_NE(group, static_cast<long>(::getpgrp()));
}

class SystemToolsTest : public ::testing::Test {
 protected:
  void SetUp() override {
    const char* path = std::getenv("PATH");
    savedPath_ = path != nullptr ? path : "";
  }
  // PATH is put back because the tests change or remove it.
  void TearDown() override { ::setenv("PATH", savedPath_.c_str(), 1); }

  static void makeTool(const std::string& path, const std::string& script, unsigned mode) {
    // The script is written first and the mode applied afterwards, so 0644 leaves a file that is
    // present but not executable.
    std::ofstream(path) << script;
    ::chmod(path.c_str(), mode);
  }

 private:
  std::string savedPath_;
};

TEST_F(SystemToolsTest, FindsTheExactNameOnAbsoluteSearchPathEntriesOnly) {
  ScratchDir first;
  ScratchDir second;
  makeTool(first.path() + "/sc.exe", "#!/bin/sh\necho first\n", 0644);  // not executable
  std::filesystem::create_directory(first.path() + "/icacls.exe");      // a directory
  makeTool(second.path() + "/sc.exe", "#!/bin/sh\necho second \"$@\"\n", 0755);
  makeTool(second.path() + "/icacls.exe", "#!/bin/sh\necho icacls\n", 0755);

  // A relative entry naming a directory that holds the tool must never be used.
  std::string cwd = std::filesystem::current_path();
  std::filesystem::current_path(first.path());
  std::filesystem::create_directory("rel");
  makeTool("rel/sc.exe", "#!/bin/sh\necho relative\n", 0755);
  ::setenv("PATH", ("rel::" + first.path() + ":" + second.path() + "/").c_str(), 1);

  auto sc = FindSystemTool("sc.exe");
  auto icacls = FindSystemTool("icacls.exe");
  // The working folder is restored before any ASSERT, so a failure cannot leave the process inside
  // a scratch folder that is about to be removed.
  std::filesystem::current_path(cwd);
  ASSERT_TRUE(sc.has_value());
  EXPECT_EQ(*sc, second.path() + "/sc.exe");
  ASSERT_TRUE(icacls.has_value());
  EXPECT_EQ(*icacls, second.path() + "/icacls.exe");

  // RunSystemTool resolves the tool through the same lookup, and the $ in the argument passes
  // through unchanged.
  auto run = RunSystemTool("sc.exe", {"query", "WireGuardTunnel$QuelmarisVPN"},
                           RunOptions().Collect(Capture::Combined));
  ASSERT_TRUE(run.ok());
  EXPECT_EQ(run.output.view(), "second query WireGuardTunnel$QuelmarisVPN\n");
}

TEST_F(SystemToolsTest, MissingToolIsAStartFailure) {
  ScratchDir dir;
  ::setenv("PATH", dir.path().c_str(), 1);
  auto found = FindSystemTool("powershell.exe");
  ASSERT_FALSE(found.has_value());
  // The lookup and the run report the same text: exec: "<name>": executable file not found in
  // $PATH.
  EXPECT_EQ(found.error().Text(), "exec: \"powershell.exe\": executable file not found in $PATH");
  auto run =
      RunSystemTool("powershell.exe", {"-NoProfile"}, RunOptions().Collect(Capture::Combined));
  ASSERT_FALSE(run.ok());
  EXPECT_EQ(run.error->Text(), "exec: \"powershell.exe\": executable file not found in $PATH");

  ::unsetenv("PATH");
  // With PATH unset, a bare name, an absolute path and an empty name all go unfound.
  EXPECT_FALSE(FindSystemTool("sh").has_value());
  EXPECT_FALSE(FindSystemTool("/bin/sh").has_value());
  EXPECT_FALSE(FindSystemTool("").has_value());
}

TEST(IsSameExecutablePosix, ExactPathOrTheSamePathAfterTheFileWasReplaced) {
  // Linux appends " (deleted)" to a process's executable link once its file was replaced or
  // removed, so that form still counts as the same path. Otherwise the names must match exactly,
  // case and length included.
  EXPECT_TRUE(IsSameExecutable("/opt/q/quelmaris-windows", "/opt/q/quelmaris-windows"));
  EXPECT_TRUE(IsSameExecutable("/opt/q/quelmaris-windows (deleted)", "/opt/q/quelmaris-windows"));
  EXPECT_FALSE(IsSameExecutable("/opt/q/Quelmaris-Windows", "/opt/q/quelmaris-windows"));
  EXPECT_FALSE(IsSameExecutable("/opt/q/quelmaris-windows-old", "/opt/q/quelmaris-windows"));
  EXPECT_FALSE(IsSameExecutable("/usr/bin/sleep", "/opt/q/quelmaris-windows"));
}

}  // namespace
}  // namespace quelmaris::sys
