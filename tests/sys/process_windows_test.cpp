#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <windows.h>

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <map>
#include <string>
#include <thread>
#include <vector>

#include "support/hex_text.h"
#include "support/temp_dir.h"
#include "support/wine_path.h"
#include "sys/files.h"
#include "sys/private_files.h"
#include "sys/process.h"
#include "sys/utf16.h"

namespace quelmaris::sys {
namespace {

using namespace std::chrono_literals;
using ::testing::HasSubstr;
using ::testing::StartsWith;

const std::string& child() {
  static const std::string path = testsupport::WinePath(QUELMARIS_WINE_CHILD);
  return path;
}

// What the child prints for these arguments: each as hex of its UTF-8, one per line.
std::string echoed(const std::vector<std::string>& args) {
  std::string out;
  for (const auto& arg : args) out += testsupport::HexText(arg) + "\n";
  return out;
}

RunResult script(const std::vector<std::string>& steps, RunOptions options = {}) {
  std::vector<std::string> args{"script"};
  args.insert(args.end(), steps.begin(), steps.end());
  return RunProgram(child(), args, options);
}

// Polls `done` for up to five seconds.
template <typename F>
bool eventually(F done) {
  for (int i = 0; i < 250; ++i) {
    if (done()) return true;
    std::this_thread::sleep_for(20ms);
  }
  return done();
}

bool underWine() {
  HMODULE ntdll = ::GetModuleHandleW(L"ntdll.dll");
  return ntdll != nullptr && ::GetProcAddress(ntdll, "wine_get_version") != nullptr;
}

std::string lower(std::string text) {
  for (char& c : text) {
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  }
  return text;
}

TEST(RunProgramWindows, ArgumentsArriveUnchangedThroughTheCommandLine) {
  const std::vector<std::vector<std::string>> cases{
      {"plain", "two words", "tab\there", "new\nline"},
      {"", "x", "", ""},
      {"\"", "a\"b", "\"quoted\"", "say \"hi\""},
      {"a\\b", "a\\\\b", "a\\\"b", "a\\\\\"b", "\\\\\\\""},
      {"end\\", "end\\\\", "spaced end\\", "spaced end\\\\", "\\"},
      {"C:\\Program Files\\WireGuard\\", "\\\\server\\share\\dir\\"},
      {"中文", "用户 数据", "工单 \"标题\" \\", "😀 ünïcödé"},
      {"$HOME", "%PATH%", "*", "a;b", "a&b|c", "^", "'single'"},
  };
  for (const auto& args : cases) {
    std::vector<std::string> full{"args"};
    full.insert(full.end(), args.begin(), args.end());
    auto r = RunProgram(child(), full, RunOptions().Collect(Capture::Output));
    ASSERT_TRUE(r.ok()) << r.error->Text();
    EXPECT_EQ(r.output.view(), echoed(args)) << args.size() << " arguments, first " << args[0];
  }
}

TEST(RunProgramWindows, ProgramInAFolderWithSpacesAndChineseLetters) {
  testsupport::TempDir dir;
  const std::string folder = JoinPath(dir.Path(), "程序 目录");
  ASSERT_FALSE(MakeDirectories(folder, 0700));
  const std::string copy = JoinPath(folder, "子 进程.exe");
  ASSERT_TRUE(::CopyFileW(Widen(child()).c_str(), Widen(copy).c_str(), FALSE));
  auto r = RunProgram(copy, {"args", "a b", "中"}, RunOptions().Collect(Capture::Output));
  ASSERT_TRUE(r.ok()) << r.error->Text();
  EXPECT_EQ(r.output.view(), echoed({"a b", "中"}));
}

TEST(RunProgramWindows, CaptureModes) {
  const std::vector<std::string> steps{"out=o1 ", "err=e1 ", "out=o2\n", "err=e2\n"};
  auto none = script(steps);
  EXPECT_TRUE(none.ok());
  EXPECT_TRUE(none.output.empty());

  auto output = script(steps, RunOptions().Collect(Capture::Output));
  EXPECT_TRUE(output.ok());
  EXPECT_EQ(output.output.view(), "o1 o2\n");

  auto combined = script(steps, RunOptions().Collect(Capture::Combined));
  EXPECT_TRUE(combined.ok());
  EXPECT_EQ(combined.output.view(), "o1 e1 o2\ne2\n");
}

// Console tools write a pipe in the console's code page: "中" from a Chinese Windows arrives as
// the GBK bytes D6 D0 and must reach the caller as UTF-8.
TEST(RunProgramWindows, OutputInTheConsoleCodePageArrivesAsUTF8) {
  auto utf8 = script({"outhex=E4B8AD"}, RunOptions().Collect(Capture::Output));
  ASSERT_TRUE(utf8.ok());
  EXPECT_EQ(utf8.output.view(), "中") << "UTF-8 stays as it is";

  // The tool writes from a console of its own, which starts in the OEM code page.
  const UINT codePage = ::GetOEMCP();
  const std::map<UINT, std::string> expected = {{936, "中"}, {437, "╓╨"}, {850, "ÍÐ"}};
  const auto want = expected.find(codePage);
  if (want == expected.end()) GTEST_SKIP() << "no expectation for code page " << codePage;
  auto foreign = script({"outhex=D6D0"}, RunOptions().Collect(Capture::Output));
  ASSERT_TRUE(foreign.ok());
  EXPECT_EQ(foreign.output.view(), want->second) << "code page " << codePage;
}

TEST(RunProgramWindows, StandardInputIsFedAndClosed) {
  const std::string input = "private-key\r\n中文\nno line end";
  auto r = script({"cat", "out=|done"}, RunOptions().Collect(Capture::Output).Input(input));
  ASSERT_TRUE(r.ok()) << r.error->Text();
  EXPECT_EQ(r.output.view(), input + "|done");

  // Without input, standard input is empty rather than this process's own.
  auto empty = script({"cat", "out=|done"}, RunOptions().Collect(Capture::Output));
  ASSERT_TRUE(empty.ok());
  EXPECT_EQ(empty.output.view(), "|done");
}

TEST(RunProgramWindows, LargeInputAndOutputDoNotDeadlock) {
  std::string input(3 * 1024 * 1024, '\0');
  for (std::size_t i = 0; i < input.size(); ++i) input[i] = static_cast<char>('a' + i % 26);
  auto r = script({"cat"}, RunOptions().Collect(Capture::Combined).Input(input));
  ASSERT_TRUE(r.ok()) << r.error->Text();
  EXPECT_EQ(r.output.size(), input.size());
  EXPECT_TRUE(r.output.view() == input);
}

TEST(RunProgramWindows, ProgramThatIgnoresItsInputDoesNotBreakTheCaller) {
  std::string input(2 * 1024 * 1024, 'x');
  auto r = script({"out=done"}, RunOptions().Collect(Capture::Output).Input(input));
  ASSERT_TRUE(r.ok()) << r.error->Text();
  EXPECT_EQ(r.output.view(), "done");
}

TEST(RunProgramWindows, ExitCodesAreReportedInDecimalWithTheOutput) {
  struct Case {
    std::string code;
    std::string text;
  };
  for (const auto& c : std::vector<Case>{{"1", "exit status 1"},
                                         {"3", "exit status 3"},
                                         {"255", "exit status 255"},
                                         {"256", "exit status 256"},
                                         {"3221225477", "exit status 3221225477"}}) {
    auto r = script({"out=partial ", "err=oops", "exit=" + c.code},
                    RunOptions().Collect(Capture::Combined));
    ASSERT_FALSE(r.ok()) << c.code;
    EXPECT_EQ(r.error->Text(), c.text);
    EXPECT_EQ(r.output.view(), "partial oops");
  }
  EXPECT_TRUE(script({"exit=0"}).ok());
}

TEST(RunProgramWindows, MissingProgramIsAStartFailure) {
  testsupport::TempDir dir;
  for (const std::string& path : {dir.Join("missing.exe"), dir.Join("no such folder\\tool.exe")}) {
    auto r = RunProgram(path, {"x"}, RunOptions().Collect(Capture::Combined));
    ASSERT_FALSE(r.ok());
    EXPECT_THAT(r.error->Text(), StartsWith("fork/exec " + path + ": "));
    EXPECT_TRUE(r.error->Is(Condition::NotExist)) << r.error->Text();
    EXPECT_TRUE(r.output.empty());
  }
}

TEST(RunProgramWindows, EndedContextKillsTheProgram) {
  const auto start = std::chrono::steady_clock::now();
  Context ctx = Context::Background().WithTimeout(500ms);
  auto r = script({"out=before", "sleep=30000", "out=after"},
                  RunOptions().Collect(Capture::Output).CancelWith(ctx));
  ASSERT_FALSE(r.ok());
  EXPECT_TRUE(r.error->Is(Condition::DeadlineExceeded)) << r.error->Text();
  EXPECT_EQ(r.output.view(), "before");
  EXPECT_LT(std::chrono::steady_clock::now() - start, 15s);

  Context canceled = Context::Background().WithCancel();
  canceled.Cancel();
  auto never = script({"out=ran"}, RunOptions().Collect(Capture::Output).CancelWith(canceled));
  ASSERT_FALSE(never.ok());
  EXPECT_TRUE(never.error->Is(Condition::Canceled));
  EXPECT_TRUE(never.output.empty());

  Context open = Context::Background().WithTimeout(60s);
  auto fine = script({"out=fine"}, RunOptions().Collect(Capture::Output).CancelWith(open));
  EXPECT_TRUE(fine.ok());
  EXPECT_EQ(fine.output.view(), "fine");
}

TEST(RunProgramWindows, HiddenWindowIsAskedFor) {
  auto hidden = script({"window"}, RunOptions().Collect(Capture::Output).HideWindow());
  ASSERT_TRUE(hidden.ok());
  EXPECT_EQ(hidden.output.view(), "show=0");
  auto shown = script({"window"}, RunOptions().Collect(Capture::Output));
  ASSERT_TRUE(shown.ok());
  EXPECT_EQ(shown.output.view(), "show=default");
}

// A handle of ours that any child could inherit (a store file, a tool's pipe) stays ours: a
// child gets its three standard handles and nothing else.
TEST(RunProgramWindows, NoHandleOfTheCallerLeaksIntoTheChild) {
  if (underWine()) {
    GTEST_SKIP() << "Wine hands every inheritable handle on; only Windows honours the list of "
                    "handles to inherit";
  }
  testsupport::TempDir dir;
  const std::string path = dir.Join("private");
  SECURITY_ATTRIBUTES inherit{sizeof(SECURITY_ATTRIBUTES), nullptr, TRUE};
  HANDLE file = ::CreateFileW(Widen(path).c_str(), GENERIC_WRITE, 0, &inherit, CREATE_ALWAYS,
                              FILE_ATTRIBUTE_NORMAL, nullptr);
  ASSERT_NE(file, INVALID_HANDLE_VALUE);
  const std::string value = std::to_string(reinterpret_cast<std::uintptr_t>(file));
  auto self = script({"handle=" + value}, RunOptions().Collect(Capture::Output));
  auto input = script({"handle=" + value}, RunOptions().Collect(Capture::Combined).Input("x"));
  auto detached = StartDetached(child(), {"script", "handle=" + value}, dir.Join("d.log"));
  ::CloseHandle(file);
  ASSERT_TRUE(self.ok());
  EXPECT_EQ(self.output.view(), "closed");
  ASSERT_TRUE(input.ok());
  EXPECT_EQ(input.output.view(), "closed");
  ASSERT_TRUE(detached.has_value()) << detached.error().Text();
  EXPECT_TRUE(eventually([&] { return ReadFile(dir.Join("d.log")).value_or("") == "closed"; }));
}

// A starter process starts the child detached and exits at once; the child lives on, writes
// its standard output and error to the log, and is found and ended by its process id.
TEST(StartDetachedWindows, OutlivesItsStarterAndAppendsToTheLog) {
  testsupport::TempDir dir;
  const std::string log = dir.Join("tcp-relay 日志.log");
  ASSERT_FALSE(WriteFile(log, "earlier\n", 0600));
  const std::vector<std::string> childArgs{"script", "window", "out=\nstarted\n",
                                           "err=problem 问题\n", "ticks=50"};
  std::vector<std::string> starterArgs{"detach", log, child()};
  starterArgs.insert(starterArgs.end(), childArgs.begin(), childArgs.end());
  auto started = RunProgram(child(), starterArgs, RunOptions().Collect(Capture::Combined));
  ASSERT_TRUE(started.ok()) << started.error->Text() << ": " << started.output.view();
  const ProcessID pid = std::stoll(std::string(started.output.view()));
  // Ends the child also when a check below fails.
  struct Ender {
    ProcessID pid;
    ~Ender() { (void)TerminateProcess(pid); }
  } ender{pid};

  const std::string head = "earlier\nshow=0\nstarted\nproblem 问题\n";
  auto ticks = [&] {
    auto content = ReadFile(log).value_or("");
    if (!content.starts_with(head)) return std::size_t{0};
    std::size_t n = 0;
    for (std::size_t at = content.find("tick\n", head.size()); at != std::string::npos;
         at = content.find("tick\n", at + 1)) {
      ++n;
    }
    return n;
  };
  // Still running and writing well after the starter ended.
  EXPECT_TRUE(eventually([&] { return ticks() >= 3; })) << ReadFile(log).value_or("");
  const std::size_t before = ticks();
  EXPECT_TRUE(eventually([&] { return ticks() > before + 2; }));
  EXPECT_TRUE(ProcessAlive(pid));

  auto exe = ProcessExecutable(pid);
  ASSERT_TRUE(exe.has_value()) << exe.error().Text();
  EXPECT_EQ(lower(*exe), lower(child()));
  auto cmdline = ProcessCommandLine(pid);
  ASSERT_TRUE(cmdline.has_value()) << cmdline.error().Text();
  std::vector<std::string> expected{child()};
  expected.insert(expected.end(), childArgs.begin(), childArgs.end());
  EXPECT_EQ(*cmdline, expected);

  EXPECT_FALSE(TerminateProcess(pid).has_value());
  EXPECT_TRUE(eventually([&] { return !ProcessAlive(pid); }));
  // Once ended, it writes no more.
  const std::string last = ReadFile(log).value_or("");
  std::this_thread::sleep_for(200ms);
  EXPECT_EQ(ReadFile(log).value_or(""), last);
}

TEST(StartDetachedWindows, WritesToAnOpenLogOfThePrivateFolder) {
  testsupport::TempDir dir;
  auto runtime = PrivateDirectory::Open(dir.Join("runtime"));
  ASSERT_TRUE(runtime.has_value()) << runtime.error().Text();
  {
    auto log = runtime->OpenForAppend("helper.log");
    ASSERT_TRUE(log.has_value()) << log.error().Text();
    ASSERT_FALSE(log->Write("earlier\n"));
    auto pid = StartDetached(child(), {"script", "out=out\n", "err=err\n"}, *log);
    ASSERT_TRUE(pid.has_value()) << pid.error().Text();
  }
  EXPECT_TRUE(eventually([&] {
    return ReadFile(dir.Join("runtime\\helper.log")).value_or("") == "earlier\nout\nerr\n";
  })) << ReadFile(dir.Join("runtime\\helper.log")).value_or("");
}

TEST(StartDetachedWindows, CreatesTheLogAndReportsFailures) {
  testsupport::TempDir dir;
  const std::string log = dir.Join("new.log");
  auto pid = StartDetached(child(), {"script", "out=only"}, log);
  ASSERT_TRUE(pid.has_value()) << pid.error().Text();
  EXPECT_TRUE(eventually([&] { return !ProcessAlive(*pid); }));
  EXPECT_EQ(ReadFile(log).value_or(""), "only");

  const std::string missing = dir.Join("no-helper.exe");
  auto noProgram = StartDetached(missing, {}, dir.Join("x.log"));
  ASSERT_FALSE(noProgram.has_value());
  EXPECT_THAT(noProgram.error().Text(), StartsWith("fork/exec " + missing + ": "));

  const std::string badLog = dir.Join("no\\such\\dir\\x.log");
  auto noLog = StartDetached(child(), {"script"}, badLog);
  ASSERT_FALSE(noLog.has_value());
  EXPECT_THAT(noLog.error().Text(), StartsWith("open " + badLog + ": "));
  EXPECT_TRUE(noLog.error().Is(Condition::NotExist)) << noLog.error().Text();
}

TEST(ProcessesWindows, OwnProcessIsAliveAndKnown) {
  const ProcessID self = ::GetCurrentProcessId();
  EXPECT_TRUE(ProcessAlive(self));
  auto exe = ExecutablePath();
  ASSERT_TRUE(exe.has_value());
  EXPECT_EQ(lower(std::filesystem::path(*exe).filename().string()), "sys_tests.exe");
  // The helper check compares these two for equality: they must come out the same.
  EXPECT_EQ(ProcessExecutable(self).value_or(""), *exe);
  auto cmdline = ProcessCommandLine(self);
  ASSERT_TRUE(cmdline.has_value()) << cmdline.error().Text();
  ASSERT_FALSE(cmdline->empty());
  EXPECT_THAT(lower(cmdline->front()), HasSubstr("sys_tests"));
}

// Our own handle keeps the ended process's object in place, and 259 is the exit code that
// reads as "still active": neither makes it look alive.
TEST(ProcessesWindows, AnEndedProcessIsNotAlive) {
  testsupport::TempDir dir;
  auto pid = StartDetached(child(), {"script", "sleep=300", "exit=259"}, dir.Join("x.log"));
  ASSERT_TRUE(pid.has_value()) << pid.error().Text();
  HANDLE held = ::OpenProcess(SYNCHRONIZE | PROCESS_QUERY_LIMITED_INFORMATION, FALSE,
                              static_cast<DWORD>(*pid));
  ASSERT_NE(held, nullptr);
  ASSERT_EQ(::WaitForSingleObject(held, 10000), WAIT_OBJECT_0);
  DWORD code = 0;
  EXPECT_TRUE(::GetExitCodeProcess(held, &code));
  EXPECT_EQ(code, 259u);
  EXPECT_FALSE(ProcessAlive(*pid));
  EXPECT_FALSE(ProcessCommandLine(*pid).has_value());
  EXPECT_FALSE(ProcessExecutable(*pid).has_value());
  ::CloseHandle(held);
  EXPECT_TRUE(eventually([&] { return !ProcessAlive(*pid); }));
}

TEST(ProcessHandleWindows, AnswersAndEndsThroughOneHandle) {
  testsupport::TempDir dir;
  auto pid = StartDetached(child(), {"script", "sleep=30000"}, dir.Join("x.log"));
  ASSERT_TRUE(pid.has_value()) << pid.error().Text();
  auto process = ProcessHandle::Open(*pid);
  ASSERT_TRUE(process.has_value()) << process.error().Text();
  EXPECT_TRUE(process->Alive());
  EXPECT_TRUE(IsSameExecutable(process->Executable().value_or(""), child()));
  auto args = process->CommandLine();
  ASSERT_TRUE(args.has_value()) << args.error().Text();
  ASSERT_EQ(args->size(), 3u);
  EXPECT_EQ((*args)[1], "script");
  EXPECT_EQ((*args)[2], "sleep=30000");
  EXPECT_FALSE(process->WaitForEnd(50ms));
  EXPECT_FALSE(process->Terminate().has_value());
  EXPECT_TRUE(process->WaitForEnd(5s));
  EXPECT_TRUE(eventually([&] { return !process->Alive(); }));
  EXPECT_FALSE(process->Executable().has_value());
  EXPECT_FALSE(process->CommandLine().has_value());
  EXPECT_TRUE(process->Terminate().has_value());
}

// Starts `line` on a console of its own with its output in the file `out`, waits until it has
// written `mark`, and leaves this process without a console, ready to attach to that one.
void startOnOwnConsole(std::wstring line, const std::string& out, const std::string& mark,
                       PROCESS_INFORMATION& info) {
  SECURITY_ATTRIBUTES inherit{sizeof inherit, nullptr, TRUE};
  HANDLE output = ::CreateFileW(Widen(out).c_str(), GENERIC_WRITE, FILE_SHARE_READ, &inherit,
                                CREATE_ALWAYS, FILE_ATTRIBUTE_NORMAL, nullptr);
  ASSERT_NE(output, INVALID_HANDLE_VALUE);
  STARTUPINFOW startup{};
  startup.cb = sizeof startup;
  startup.dwFlags = STARTF_USESTDHANDLES;
  startup.hStdOutput = output;
  startup.hStdError = output;
  const BOOL started = ::CreateProcessW(nullptr, line.data(), nullptr, nullptr, TRUE,
                                        CREATE_NEW_CONSOLE, nullptr, nullptr, &startup, &info);
  const DWORD code = ::GetLastError();
  ::CloseHandle(output);
  ASSERT_TRUE(started) << code;
  ::CloseHandle(info.hThread);
  ASSERT_TRUE(eventually([&] { return !ReadFile(mark).value_or("").empty(); }));
  ::FreeConsole();
}

// The program runs on a console of its own; this test attaches to it and sends Ctrl+C to every
// process there (itself ignoring it). The context ends at the first one, and the second one does
// not end the process, whose clean-up then runs to its end.
TEST(InterruptWindows, ConsoleEventsCancelTheContextAndNeverEndTheProcess) {
  testsupport::TempDir dir;
  const std::string mark = dir.Join("armed");
  const std::string out = dir.Join("out.txt");
  std::wstring line = L"\"" + Widen(child()) + L"\" script interruptible=1 mark=" + Widen(mark) +
                      L" interruptible=20000 sleep=1500 out=after exit=7";
  PROCESS_INFORMATION info{};
  ASSERT_NO_FATAL_FAILURE(startOnOwnConsole(line, out, mark, info));
  if (!::AttachConsole(info.dwProcessId)) {
    const DWORD code = ::GetLastError();
    ::TerminateProcess(info.hProcess, 1);
    ::CloseHandle(info.hProcess);
    GTEST_SKIP() << "cannot attach to the program's console: " << code;
  }
  ::SetConsoleCtrlHandler(nullptr, TRUE);
  bool sent = ::GenerateConsoleCtrlEvent(CTRL_C_EVENT, 0) != 0;
  std::this_thread::sleep_for(500ms);
  sent = sent && ::GenerateConsoleCtrlEvent(CTRL_C_EVENT, 0) != 0;
  const DWORD code = ::GetLastError();
  ::FreeConsole();
  ::SetConsoleCtrlHandler(nullptr, FALSE);
  if (!sent) {
    ::TerminateProcess(info.hProcess, 1);
    ::CloseHandle(info.hProcess);
    GTEST_SKIP() << "console events cannot be sent here: " << code;
  }
  ASSERT_EQ(::WaitForSingleObject(info.hProcess, 30000), WAIT_OBJECT_0);
  DWORD exitCode = 0;
  ::GetExitCodeProcess(info.hProcess, &exitCode);
  ::CloseHandle(info.hProcess);
  EXPECT_EQ(ReadFile(out).value_or(""), "running\ncanceled\nafter");
  EXPECT_EQ(exitCode, 7u);
}

// A program that runs on a console of its own (as a command does on the user's) starts a tool
// through RunProgram; Ctrl+Break and Ctrl+C sent to every process of that console end the
// command's context but never reach the tool, which must not die halfway through a change. A
// process group of its own would still get the Ctrl+Break.
TEST(InterruptWindows, ConsoleEventsDoNotReachTheProgramsACommandRuns) {
  testsupport::TempDir dir;
  const std::string mark = dir.Join("armed");
  const std::string out = dir.Join("out.txt");
  std::wstring line = L"\"" + Widen(child()) +
                      L"\" script interruptible=1 nested=interruptible=1,mark=" + Widen(mark) +
                      L",interruptible=3000 exit=7";
  PROCESS_INFORMATION info{};
  ASSERT_NO_FATAL_FAILURE(startOnOwnConsole(line, out, mark, info));
  if (!::AttachConsole(info.dwProcessId)) {
    const DWORD code = ::GetLastError();
    ::TerminateProcess(info.hProcess, 1);
    ::CloseHandle(info.hProcess);
    GTEST_SKIP() << "cannot attach to the program's console: " << code;
  }
  ::SetConsoleCtrlHandler(nullptr, TRUE);
  // Wine sends Ctrl+C only; there the test shows that the tool is off the console (it would
  // see a Ctrl+C on it), and Windows shows the Ctrl+Break too.
  const bool breakSent = ::GenerateConsoleCtrlEvent(CTRL_BREAK_EVENT, 0) != 0;
  std::this_thread::sleep_for(200ms);
  const bool sent = ::GenerateConsoleCtrlEvent(CTRL_C_EVENT, 0) != 0;
  const DWORD code = ::GetLastError();
  if (!breakSent) RecordProperty("ctrl_break", "not sent: only Ctrl+C reached the console");
  ::FreeConsole();
  ::SetConsoleCtrlHandler(nullptr, FALSE);
  if (!sent) {
    ::TerminateProcess(info.hProcess, 1);
    ::CloseHandle(info.hProcess);
    GTEST_SKIP() << "console events cannot be sent here: " << code;
  }
  ASSERT_EQ(::WaitForSingleObject(info.hProcess, 30000), WAIT_OBJECT_0);
  DWORD exitCode = 0;
  ::GetExitCodeProcess(info.hProcess, &exitCode);
  ::CloseHandle(info.hProcess);
  // The command's own wait, then the tool's two: the tool never saw the events.
  EXPECT_EQ(ReadFile(out).value_or(""), "running\nrunning\nrunning\n");
  EXPECT_EQ(exitCode, 7u);
}

// The program started by one command as "C:\Program Files\..." and recognised by the next one,
// started as "c:\program files\...", is the same file.
TEST(IsSameExecutableWindows, LetterCaseDoesNotCount) {
  EXPECT_TRUE(IsSameExecutable("C:\\Program Files\\Quelmaris\\quelmaris-windows.exe",
                               "c:\\program files\\quelmaris\\Quelmaris-Windows.EXE"));
  EXPECT_TRUE(IsSameExecutable("C:\\用户\\Ä\\q.exe", "c:\\用户\\ä\\Q.exe"));
  EXPECT_FALSE(IsSameExecutable("C:\\Program Files\\Quelmaris\\quelmaris-windows.exe",
                                "C:\\Program Files\\Quelmaris\\quelmaris-windows-old.exe"));
  EXPECT_FALSE(IsSameExecutable("C:\\Windows\\System32\\cmd.exe",
                                "C:\\Program Files\\Quelmaris\\quelmaris-windows.exe"));
}

}  // namespace
}  // namespace quelmaris::sys
