// The account and session commands run as processes against the fake control plane: exact
// output bytes, exact requests, every failure text, and what ends up in the store.
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <poll.h>
#include <pty.h>
#include <sys/wait.h>
#include <termios.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <functional>
#include <optional>
#include <thread>

#include "cli/session.h"
#include "controlplane/records.h"
#include "securestore/store.h"
#include "support/expect_fatal.h"
#include "support/fake_control_plane.h"
#include "support/file_bytes.h"
#include "support/run_program.h"
#include "support/temp_dir.h"
#include "support/test_ca.h"

namespace quelmaris {
namespace {

using controlplane::Session;
using testsupport::Environment;
using testsupport::ExpectFatal;
using testsupport::FakeControlPlane;
using testsupport::FakeScenario;
using testsupport::ProgramResult;
using testsupport::RecordedRequest;
using testsupport::RunProgram;
using testsupport::ServerReply;
using testsupport::TempDir;
using testsupport::TestCA;

// Every recorded request must carry exactly this User-Agent; expectHeaders checks it.
const std::string kUserAgent = "QuelmarisVPN-Windows/1.0.36 (windows; amd64)";
// The token the fake control plane returns on login, and the one SaveValidSession stores, so
// authorised requests must carry it.
const std::string kToken = "token-3f9a1c";
// The password the fake accepts unless a test sets another; login tests send it and compare
// request bodies against it.
const std::string kPassword = "correct horse battery staple";

// A parse failure is recorded as a test failure and yields a default Time instead of stopping the
// test.
Time parseTime(const std::string& text) {
  auto parsed = Time::ParseRFC3339(text);
  EXPECT_TRUE(parsed.has_value()) << text;
  return parsed.value_or(Time());
}

// The headers every request carries, and Authorization only with a token.
void expectHeaders(const RecordedRequest& request, bool withBody,
                   const std::optional<std::string>& token) {
  EXPECT_EQ(request.Header("Accept"), "application/json") << request.path;
  EXPECT_EQ(request.Header("User-Agent"), kUserAgent) << request.path;
  // A request with a body must declare JSON; one without must have neither a Content-Type header
  // nor any body bytes.
  if (withBody) {
    EXPECT_EQ(request.Header("Content-Type"), "application/json") << request.path;
  } else {
    EXPECT_EQ(request.Header("Content-Type"), std::nullopt) << request.path;
    EXPECT_EQ(request.body, "") << request.path;
  }
  // With token nullopt the request must carry no Authorization header at all, as for the public
  // region and plan lists.
  if (token) {
    EXPECT_EQ(request.Header("Authorization"), "Bearer " + *token) << request.path;
  } else {
    EXPECT_EQ(request.Header("Authorization"), std::nullopt) << request.path;
  }
}

// Each test gets its own root folder, test CA and fake control plane served over TLS with that CA.
class SessionCommands : public ::testing::Test {
 protected:
  // The store's user key lives under HOME: the test and the program must share it.
  void SetUp() override {
    // Remembers the runner's HOME so TearDown can put it back; if HOME was unset, TearDown unsets
    // it again.
    if (const char* home = std::getenv("HOME")) savedHome_ = home;
    ::setenv("HOME", root_.Join("home").c_str(), 1);
  }
  void TearDown() override {
    if (savedHome_) {
      ::setenv("HOME", savedHome_->c_str(), 1);
    } else {
      ::unsetenv("HOME");
    }
  }

  // Starts from the current environment and overrides what the program reads: the store under
  // LOCALAPPDATA, HOME, a CA bundle that trusts the fake's certificate, and the API URL. Proxy
  // variables are removed so requests go straight to the fake server.
  Environment World() const {
    Environment env = Environment::Current();
    env.Set("LOCALAPPDATA", root_.Join("AppData/Local"));
    env.Set("HOME", root_.Join("home"));
    env.Set("SSL_CERT_FILE", ca_.CACertFile());
    env.Set("QUELMARIS_API_URL", fake_.URL());
    for (const char* proxy : {"https_proxy", "HTTPS_PROXY", "all_proxy", "ALL_PROXY"}) {
      env.Unset(proxy);
    }
    return env;
  }
  // Must be where the program keeps its store under LOCALAPPDATA, since tests read and write the
  // same records the program does.
  std::string StoreDir() const { return root_.Join("AppData/Local/QuelmarisVPN"); }
  // The session record; tests compare its raw bytes to show that a failure left it unchanged.
  std::string SessionFile() const { return StoreDir() + "/session.dpapi"; }
  // Opens a new Store handle on each call, so each read sees the program's latest writes.
  securestore::Store Store() const { return securestore::Store::New(StoreDir()); }

  // input is written to the program's standard input; the default gives it an empty one.
  ProgramResult Run(const std::vector<std::string>& args, const std::string& input = {}) const {
    return RunProgram(QUELMARIS_EXE, args, World(), input);
  }
  // The program under /bin/sh, for redirections that a pipe cannot give: `script` sees the
  // program as "$0" and `arg` as "$1".
  ProgramResult RunShell(const std::string& script, const std::string& arg = {}) const {
    // The executable is passed as $0 and arg as $1, which is how every script below refers to
    // them.
    return RunProgram("/bin/sh", {"-c", script, QUELMARIS_EXE, arg}, World());
  }

  // The account saved with seeded sessions; its old email and plan name let the account tests show
  // that a refresh replaced them.
  static controlplane::Account StoredAccount() {
    controlplane::Account account;
    account.ID = "acc-1";
    account.Email = "old@example.com";
    account.PlanID = "plan-pro";
    account.PlanName = "Old name";
    return account;
  }
  // Writes through the program's own saveSession so the record has the format the program expects;
  // a save error fails the test.
  void SaveSession(const std::string& token, const Time& expiresAt) const {
    const Session session{StoredAccount(), SecretBytes(token), expiresAt};
    ASSERT_FALSE(cli::saveSession(Store(), session).has_value());
  }
  // The expiry has a fractional second and a +02:00 offset; the account test checks that this
  // exact text survives a refresh.
  void SaveValidSession() const { SaveSession(kToken, parseTime("2099-06-07T08:09:10.5+02:00")); }
  // Any load error, a missing or damaged record included, gives nullopt.
  std::optional<Session> LoadSession() const {
    Session session;
    if (auto err = cli::loadSession(Store(), session)) return std::nullopt;
    return session;
  }

  TempDir root_;
  // ca_ must stay declared before fake_, which is built from it: members are constructed in
  // declaration order.
  TestCA ca_;
  FakeControlPlane fake_{ca_};

 private:
  // nullopt when HOME was unset before the test.
  std::optional<std::string> savedHome_;
};

// --- login ---

TEST_F(SessionCommands, LoginWithPasswordOnStandardInputStoresTheSession) {
  // The printed address is the server's, not the one typed.
  fake_.Configure([](FakeScenario& s) {
    // emailVerified is false here, so the printed line must say false, while later tests using the
    // default account print true.
    s.account =
        R"({"id":"acc-1","email":"User@Example.COM","planId":"plan-pro","emailVerified":false,)"
        R"("createdAt":"2024-03-01T08:00:00Z"})";
  });
  // Three endings: CRLF, none, and a run of mixed line feeds and carriage returns; each must be
  // stripped so the same password is sent every time.
  for (const std::string& input : {kPassword + "\r\n", kPassword, kPassword + "\n\r\n\r\r"}) {
    fake_.ClearRequests();
    // Removes the record from the previous pass so each pass proves that this login stored the
    // session.
    std::filesystem::remove(SessionFile());
    ProgramResult r =
        Run({"login", "--email", "  user@example.com\t", "--password-stdin", "ignored"}, input);
    EXPECT_EQ(r.out, "登录成功：User@Example.COM；邮箱验证=false\n");
    EXPECT_EQ(r.err, "");
    EXPECT_EQ(r.exitStatus, 0);

    const auto requests = fake_.Requests();
    ASSERT_EQ(requests.size(), 1u);
    EXPECT_EQ(requests[0].method, "POST");
    EXPECT_EQ(requests[0].target, "/v1/auth/login");
    expectHeaders(requests[0], true, std::nullopt);
    // Compared without printing: the body holds the password.
    EXPECT_TRUE(requests[0].body ==
                R"({"email":"user@example.com","password":")" + kPassword + R"("})")
        << "the login body differs (not shown, it holds the password)";

    const auto stored = LoadSession();
    ASSERT_TRUE(stored.has_value());
    EXPECT_EQ(stored->AccessToken.view(), kToken);
    // The expiry is the one in the fake's login reply, printed in UTC.
    EXPECT_EQ(stored->ExpiresAt.FormatRFC3339(), "2099-01-02T03:04:05Z");
    EXPECT_EQ(stored->Account.ID, "acc-1");
    EXPECT_EQ(stored->Account.Email, "User@Example.COM");
  }
}

TEST_F(SessionCommands, LoginPrintsVerifiedTrueAndReplacesAnEarlierSession) {
  // An older session is saved first; after login the stored token must be the new one.
  SaveSession("older-token", parseTime("2098-01-01T00:00:00Z"));
  // Single-dash flags and the = form are accepted like the double-dash form.
  ProgramResult r = Run({"login", "-email=user@example.com", "-password-stdin"}, kPassword);
  EXPECT_EQ(r.out, "登录成功：user@example.com；邮箱验证=true\n");
  EXPECT_EQ(r.exitStatus, 0);
  const auto stored = LoadSession();
  ASSERT_TRUE(stored.has_value());
  EXPECT_EQ(stored->AccessToken.view(), kToken);
}

TEST_F(SessionCommands, LoginKeepsInnerLineBreaksAndTheLengthLimitIsExact) {
  // 4096 bytes is the longest password accepted; the fake expects exactly this one, so a success
  // proves it was sent whole.
  const std::string longest(4096, 'p');
  fake_.Configure([&](FakeScenario& s) { s.password = longest; });
  ProgramResult accepted =
      Run({"login", "--email", "user@example.com", "--password-stdin"}, longest + "\n");
  EXPECT_EQ(accepted.exitStatus, 0);
  EXPECT_EQ(accepted.out, "登录成功：user@example.com；邮箱验证=true\n");
  ASSERT_EQ(fake_.Requests().size(), 1u);
  EXPECT_TRUE(fake_.Requests()[0].body ==
              R"({"email":"user@example.com","password":")" + longest + R"("})");

  fake_.ClearRequests();
  // Only the trailing line break is dropped: the inner newline is kept and sent JSON-escaped,
  // which the fake rejects as wrong credentials.
  ProgramResult twoLines =
      Run({"login", "--email", "user@example.com", "--password-stdin"}, "first\nsecond\r\n");
  ExpectFatal(twoLines, "控制面返回 HTTP 401 (invalid_credentials)");
  ASSERT_EQ(fake_.Requests().size(), 1u);
  EXPECT_TRUE(fake_.Requests()[0].body ==
              R"({"email":"user@example.com","password":"first\nsecond"})");
}

TEST_F(SessionCommands, LoginFailuresStoreNothingAndKeepTheEarlierSession) {
  // requestSent marks the cases that reach the server; all others must be refused before any
  // request.
  struct Case {
    std::vector<std::string> args;
    std::string input;
    std::string error;
    bool requestSent;
  };
  // A whitespace-only email counts as missing, input made only of line breaks is empty once
  // stripped, and 4097 bytes is one over the limit.
  const std::vector<Case> cases = {
      {{"login"}, kPassword, "请使用 --email 指定账户邮箱", false},
      {{"login", "--email", " \t ", "--password-stdin"},
       kPassword,
       "请使用 --email 指定账户邮箱",
       false},
      {{"login", "--email", "user@example.com", "--password-stdin"}, "", "密码不能为空", false},
      {{"login", "--email", "user@example.com", "--password-stdin"},
       "\r\n\n\r",
       "密码不能为空",
       false},
      {{"login", "--email", "user@example.com", "--password-stdin"},
       std::string(4097, 'p'),
       "密码长度超过限制",
       false},
      {{"login", "--email", "user@example.com", "--password-stdin"},
       std::string(6000, 'p'),
       "密码长度超过限制",
       false},
      {{"login", "--email", "user@example.com", "--password-stdin"},
       "wrong password\n",
       "控制面返回 HTTP 401 (invalid_credentials)",
       true},
      {{"login", "--email", "nobody@example.com", "--password-stdin"},
       kPassword,
       "控制面返回 HTTP 401 (invalid_credentials)",
       true},
  };
  // The earlier record's bytes are kept so every failure can be shown to leave it untouched.
  SaveSession("older-token", parseTime("2098-01-01T00:00:00Z"));
  const std::string before = testsupport::ReadFileBytes(SessionFile());
  for (const Case& c : cases) {
    fake_.ClearRequests();
    ProgramResult r = Run(c.args, c.input);
    ExpectFatal(r, c.error);
    EXPECT_EQ(fake_.Requests().size(), c.requestSent ? 1u : 0u) << c.error;
    EXPECT_EQ(testsupport::ReadFileBytes(SessionFile()), before) << c.error;
  }

  // Without any earlier record, a failed login must not create one.
  std::filesystem::remove(SessionFile());
  ProgramResult fresh = Run({"login", "--email", "user@example.com", "--password-stdin"}, "x");
  ExpectFatal(fresh, "控制面返回 HTTP 401 (invalid_credentials)");
  EXPECT_FALSE(std::filesystem::exists(SessionFile()));
}

TEST_F(SessionCommands, LoginRefusesAnIncompleteReply) {
  // Each reply lacks one required piece: a non-empty token, a non-empty account id, or an expiry.
  const std::vector<std::string> replies = {
      R"({"account":{"id":"acc-1"},"accessToken":"","expiresAt":"2099-01-01T00:00:00Z"})",
      R"({"account":{"id":""},"accessToken":"t","expiresAt":"2099-01-01T00:00:00Z"})",
      R"({"account":{"id":"acc-1"},"accessToken":"t"})",
  };
  for (const std::string& body : replies) {
    fake_.Queue("POST", "/v1/auth/login", ServerReply::Json(200, body));
    ProgramResult r = Run({"login", "--email", "user@example.com", "--password-stdin"}, kPassword);
    ExpectFatal(r, "登录响应不完整");
    EXPECT_FALSE(std::filesystem::exists(SessionFile())) << body;
  }
}

TEST_F(SessionCommands, LoginOnTheConsoleNeedsAConsole) {
  // Without --password-stdin the password must come from a terminal, so piped input is refused;
  // the expected output still includes the prompt.
  ProgramResult r = Run({"login", "--email", "user@example.com"}, kPassword + "\n");
  ExpectFatal(r, "密码必须从交互式 Windows 终端输入", "请输入密码：");
  EXPECT_TRUE(fake_.Requests().empty());
  EXPECT_FALSE(std::filesystem::exists(SessionFile()));
}

// The program on a pseudo-terminal: the prompt, no echo of the typed password, echo back after.
TEST_F(SessionCommands, LoginOnTheConsoleHidesThePassword) {
  // The test reads and writes the master end; the slave end becomes the child's terminal.
  int master = -1;
  int slave = -1;
  ASSERT_EQ(::openpty(&master, &slave, nullptr, nullptr, nullptr), 0);
  termios original{};
  // The terminal flags before the run, compared at the end to show the program restored them
  // exactly.
  ASSERT_EQ(::tcgetattr(slave, &original), 0);
  // envp points into entries, so entries must outlive the execve below.
  const std::vector<std::string> entries = World().Entries();
  std::vector<char*> envp;
  for (const std::string& entry : entries) envp.push_back(const_cast<char*>(entry.c_str()));
  envp.push_back(nullptr);
  const char* argv[] = {QUELMARIS_EXE, "login", "--email", "user@example.com", nullptr};
  // Flushed before fork so the child does not inherit buffered output and write it a second time.
  std::fflush(stdout);
  std::fflush(stderr);
  const pid_t pid = ::fork();
  ASSERT_GE(pid, 0);
  // In the child, setsid detaches it from the test's session and the slave end becomes its
  // standard input, output and error; 127 means execve failed.
  if (pid == 0) {
    ::setsid();
    ::dup2(slave, STDIN_FILENO);
    ::dup2(slave, STDOUT_FILENO);
    ::dup2(slave, STDERR_FILENO);
    ::close(master);
    ::execve(QUELMARIS_EXE, const_cast<char* const*>(argv), envp.data());
    ::_exit(127);
  }

  using Clock = std::chrono::steady_clock;
  std::string screen;
  // Reads the master until until appears in screen or the limit passes, polling in 50 ms steps so
  // the deadline is still checked; a read of zero or an error stops early.
  const auto readScreen = [&](std::chrono::milliseconds limit, const std::string& until) {
    const auto deadline = Clock::now() + limit;
    while (screen.find(until) == std::string::npos && Clock::now() < deadline) {
      pollfd p{master, POLLIN, 0};
      if (::poll(&p, 1, 50) <= 0) continue;
      char buffer[512];
      const ssize_t n = ::read(master, buffer, sizeof buffer);
      if (n <= 0) break;
      screen.append(buffer, static_cast<std::size_t>(n));
    }
  };
  readScreen(std::chrono::seconds(10), "请输入密码：");
  termios hidden{};
  // Polls the slave's flags for up to five seconds until the program turns ECHO off, so the
  // password is typed only after echo is off.
  for (auto deadline = Clock::now() + std::chrono::seconds(5); Clock::now() < deadline;) {
    ASSERT_EQ(::tcgetattr(slave, &hidden), 0);
    if (!(hidden.c_lflag & ECHO)) break;
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
  EXPECT_FALSE(hidden.c_lflag & ECHO) << "echo still on";
  const std::string typed = kPassword + "\n";
  ASSERT_EQ(::write(master, typed.data(), typed.size()), static_cast<ssize_t>(typed.size()));
  // The terminal turns each \n into \r\n, so the success line is looked for with \r\n.
  readScreen(std::chrono::seconds(20), "邮箱验证=true\r\n");

  int status = -1;
  // Waits up to ten seconds without blocking; if the child was not reaped by then it is killed and
  // waited for, so none is left running.
  for (auto deadline = Clock::now() + std::chrono::seconds(10); Clock::now() < deadline;) {
    if (::waitpid(pid, &status, WNOHANG) == pid) break;
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  if (!WIFEXITED(status) && !WIFSIGNALED(status)) {
    ::kill(pid, SIGKILL);
    ::waitpid(pid, &status, 0);
  }
  // Read after the child has ended: the program must have turned ECHO back on and restored every
  // other local flag.
  termios after{};
  ASSERT_EQ(::tcgetattr(slave, &after), 0);
  ::close(master);
  ::close(slave);

  EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << status;
  // The screen is shown only when it cannot hold the password.
  const bool echoed = screen.find(kPassword) != std::string::npos;
  EXPECT_FALSE(echoed) << "the password was echoed";
  if (!echoed) {
    EXPECT_EQ(screen, "请输入密码：\r\n登录成功：user@example.com；邮箱验证=true\r\n");
  }
  EXPECT_TRUE(after.c_lflag & ECHO);
  EXPECT_EQ(after.c_lflag, original.c_lflag);
  // The body is compared with == so a mismatch does not print the password.
  ASSERT_EQ(fake_.Requests().size(), 1u);
  EXPECT_TRUE(fake_.Requests()[0].body ==
              R"({"email":"user@example.com","password":")" + kPassword + R"("})");
  const auto stored = LoadSession();
  ASSERT_TRUE(stored.has_value());
  EXPECT_EQ(stored->AccessToken.view(), kToken);
}

TEST_F(SessionCommands, LoginReportsAnUnreadableStandardInput) {
  // A directory opens fine but cannot be read.
  ProgramResult r =
      RunShell(R"(exec "$0" login --email user@example.com --password-stdin < "$1")", root_.Path());
  // The operating system's error text follows the context of the failed read.
  ExpectFatal(r, "从标准输入读取密码: Is a directory");
  EXPECT_TRUE(fake_.Requests().empty());
}

TEST_F(SessionCommands, LoginReportsAStoreFailure) {
  // The store's directory cannot be made where a file stands.
  testsupport::WriteFileBytes(root_.Join("AppData/Local/QuelmarisVPN"), "not a directory");
  ProgramResult r = Run({"login", "--email", "user@example.com", "--password-stdin"}, kPassword);
  // The login request is still sent; only storing the session fails, giving a single error line
  // and exit status 1.
  EXPECT_EQ(r.exitStatus, 1);
  EXPECT_EQ(r.out, "");
  EXPECT_THAT(r.err, ::testing::StartsWith("错误： 创建安全存储目录: "));
  EXPECT_EQ(std::count(r.err.begin(), r.err.end(), '\n'), 1);
  EXPECT_EQ(fake_.Requests().size(), 1u);
}

TEST_F(SessionCommands, LoginFlagErrorsEndWithStatusTwoAndHelpWithZero) {
  // The exact usage text written to standard error for both flag errors and help.
  const std::string listing =
      "Usage of login:\n"
      "  -email string\n"
      "    \t账户邮箱\n"
      "  -password-stdin\n"
      "    \t从标准输入读取密码（供图形客户端使用）\n";
  // An unknown flag exits with 2, with the flag library's message followed by the listing and
  // nothing on standard output.
  ProgramResult bogus = Run({"login", "--bogus"}, kPassword);
  EXPECT_EQ(bogus.exitStatus, 2);
  EXPECT_EQ(bogus.out, "");
  EXPECT_EQ(bogus.err, "flag provided but not defined: -bogus\n" + listing);

  ProgramResult missing = Run({"login", "--email"}, kPassword);
  EXPECT_EQ(missing.exitStatus, 2);
  EXPECT_EQ(missing.err, "flag needs an argument: -email\n" + listing);

  // All three help spellings exit with 0 and print only the listing, to standard error.
  for (const std::string help : {"-h", "--help", "-help"}) {
    ProgramResult r = Run({"login", help}, kPassword);
    EXPECT_EQ(r.exitStatus, 0) << help;
    EXPECT_EQ(r.out, "") << help;
    EXPECT_EQ(r.err, listing) << help;
  }
  EXPECT_TRUE(fake_.Requests().empty());
}

// --- commands that need a valid session ---

TEST_F(SessionCommands, CommandsWithoutAValidSessionFail) {
  // Every command that needs a session is tried with every broken session; ticket-create gets
  // input, so only the session check can stop it.
  const std::vector<std::vector<std::string>> commands = {
      {"account"}, {"tickets"}, {"ticket-create", "--message-stdin"}};
  // Missing, expired (also at the very second), damaged.
  const std::vector<std::function<void()>> setups = {
      [&] { std::filesystem::remove(SessionFile()); },
      [&] { SaveSession(kToken, parseTime("2001-01-01T00:00:00Z")); },
      [&] { SaveSession(kToken, Time::Now()); },
      [&] { testsupport::WriteFileBytes(SessionFile(), "damaged"); },
  };
  // Each setup replaces whatever record the previous one left, and an expiry equal to now already
  // counts as expired.
  for (const auto& setup : setups) {
    setup();
    for (const auto& command : commands) {
      fake_.ClearRequests();
      ProgramResult r = Run(command, "message");
      ExpectFatal(r, "登录会话无效，请重新登录");
      EXPECT_TRUE(fake_.Requests().empty()) << command[0];
    }
  }
}

// --- account ---

const std::string kAccountOutput =
    "{\n"
    "  \"id\": \"acc-1\",\n"
    "  \"email\": \"user@example.com\",\n"
    "  \"planId\": \"plan-pro\",\n"
    "  \"planName\": \"Pro\",\n"
    "  \"balanceMicros\": 2500000,\n"
    "  \"emailVerified\": true,\n"
    "  \"createdAt\": \"2024-03-01T08:00:00Z\",\n"
    "  \"subscriptionExpiresAt\": \"2099-01-01T00:00:00+08:00\",\n"
    "  \"bandwidthLimitMbps\": 100\n"
    "}\n";

// account fetches the account with the token, then the public plan list to fill the plan name,
// prints indented JSON and saves the account with the same token and expiry; the flag-like extra
// argument is ignored.
TEST_F(SessionCommands, AccountPrintsTheRefreshedAccountAndStoresIt) {
  SaveValidSession();
  ProgramResult r = Run({"account", "--ignored"});
  EXPECT_EQ(r.out, kAccountOutput);
  EXPECT_EQ(r.err, "");
  EXPECT_EQ(r.exitStatus, 0);

  const auto requests = fake_.Requests();
  ASSERT_EQ(requests.size(), 2u);
  EXPECT_EQ(requests[0].method, "GET");
  EXPECT_EQ(requests[0].target, "/v1/account");
  expectHeaders(requests[0], false, kToken);
  EXPECT_EQ(requests[1].method, "GET");
  EXPECT_EQ(requests[1].target, "/v1/plans");
  // The plan list is asked for without Authorization.
  expectHeaders(requests[1], false, std::nullopt);

  const auto stored = LoadSession();
  ASSERT_TRUE(stored.has_value());
  EXPECT_EQ(stored->AccessToken.view(), kToken);
  // The expiry is kept as saved, with its fraction and offset, since only the account part is
  // refreshed.
  EXPECT_EQ(stored->ExpiresAt.FormatRFC3339(), "2099-06-07T08:09:10.5+02:00");
  EXPECT_EQ(stored->Account.Email, "user@example.com");
  EXPECT_EQ(stored->Account.PlanName, "Pro");
  EXPECT_TRUE(stored->Account.EmailVerified);
  EXPECT_EQ(stored->Account.BandwidthLimitMbps, 100);
}

// A failed plan list is not fatal: the planName line is left out of the output and the stored name
// is empty.
TEST_F(SessionCommands, AccountWithoutThePlanListStillStoresTheRefreshedSession) {
  SaveValidSession();
  fake_.Set("GET", "/v1/plans", ServerReply::Json(503, R"({"error":{"code":"down"}})"));
  ProgramResult r = Run({"account"});
  std::string expected = kAccountOutput;
  const std::string planLine = "  \"planName\": \"Pro\",\n";
  // Removes only that line from the expected text; every other field stays.
  expected.erase(expected.find(planLine), planLine.size());
  EXPECT_EQ(r.out, expected);
  EXPECT_EQ(r.err, "");
  EXPECT_EQ(r.exitStatus, 0);

  const auto stored = LoadSession();
  ASSERT_TRUE(stored.has_value());
  EXPECT_EQ(stored->Account.Email, "user@example.com");
  EXPECT_EQ(stored->Account.PlanName, "");
  EXPECT_EQ(stored->AccessToken.view(), kToken);
}

TEST_F(SessionCommands, AccountKeepsTheServersPlanNameWhenNoPlanMatches) {
  SaveValidSession();
  fake_.Configure([](FakeScenario& s) {
    s.account = R"({"id":"acc-1","email":"a@b.c","planId":"legacy","planName":"Legacy <old>"})";
  });
  ProgramResult r = Run({"account"});
  EXPECT_EQ(r.out,
            "{\n"
            "  \"id\": \"acc-1\",\n"
            "  \"email\": \"a@b.c\",\n"
            "  \"planId\": \"legacy\",\n"
            "  \"planName\": \"Legacy \\u003cold\\u003e\",\n"
            "  \"balanceMicros\": 0,\n"
            "  \"emailVerified\": false,\n"
            "  \"createdAt\": \"0001-01-01T00:00:00Z\",\n"
            "  \"subscriptionExpiresAt\": \"0001-01-01T00:00:00Z\",\n"
            "  \"bandwidthLimitMbps\": 0\n"
            "}\n");
  EXPECT_EQ(r.exitStatus, 0);

  // With neither a planName nor a matching plan, the field is left out entirely.
  fake_.Configure([](FakeScenario& s) { s.account = R"({"id":"acc-1","planId":"legacy"})"; });
  ProgramResult none = Run({"account"});
  EXPECT_EQ(none.out.find("planName"), std::string::npos) << none.out;
  EXPECT_EQ(none.exitStatus, 0);
}

// A 401 and a reply without an account id are both fatal, the session file keeps its bytes, and
// the plan list is never asked for.
TEST_F(SessionCommands, AccountFailuresLeaveTheSessionAsItWas) {
  SaveValidSession();
  const std::string before = testsupport::ReadFileBytes(SessionFile());
  fake_.Queue("GET", "/v1/account", ServerReply::Json(401, R"({"error":{"code":"unauthorized"}})"));
  ExpectFatal(Run({"account"}), "控制面返回 HTTP 401 (unauthorized)");
  fake_.Queue("GET", "/v1/account", ServerReply::Json(200, R"({"account":{"email":"x"}})"));
  ExpectFatal(Run({"account"}), "账户响应不完整");
  EXPECT_EQ(testsupport::ReadFileBytes(SessionFile()), before);
  EXPECT_TRUE(fake_.RequestsTo("GET", "/v1/plans").empty());
}

TEST_F(SessionCommands, AccountReportsAStoreFailure) {
  SaveValidSession();
  const std::string before = testsupport::ReadFileBytes(SessionFile());
  // The record can be read but not replaced: its temporary name is taken by a directory.
  std::filesystem::create_directories(SessionFile() + ".tmp/inside");
  // The fetch succeeds and only the write fails, giving a single error line, exit status 1 and an
  // unchanged record.
  ProgramResult r = Run({"account"});
  EXPECT_EQ(r.exitStatus, 1);
  EXPECT_EQ(r.out, "");
  EXPECT_THAT(r.err, ::testing::StartsWith("错误： 写入临时安全文件: "));
  EXPECT_EQ(std::count(r.err.begin(), r.err.end(), '\n'), 1);
  EXPECT_EQ(testsupport::ReadFileBytes(SessionFile()), before);
}

// --- regions ---

const std::string kRegionsOutput =
    R"({"regions":[{"id":"hk","displayName":"Hong Kong","countryCode":"HK","entryCountryCode":"CN",)"
    R"("exitCountryCode":"HK","entryName":"Shenzhen","exitName":"Hong Kong","routeType":"relay",)"
    R"("probeHost":"hk.probe.example","probePort":443,"free":false,"available":true,)"
    R"("healthyGateways":3,"availableSlots":120,"exitLatencyMs":12.5,)"
    R"("exitPacketLossPercent":0,"entryCandidates":[{"routeId":"sz-1","name":"Shenzhen 1",)"
    R"("countryCode":"CN","probeHost":"sz1.probe.example","probePort":443,"available":true,)"
    R"("availableSlots":40,"utilizationPercent":35}]},)"
    R"({"id":"jp","displayName":"Tokyo","countryCode":"JP","entryCountryCode":"JP",)"
    R"("exitCountryCode":"JP","entryName":"Tokyo","exitName":"Tokyo","routeType":"direct",)"
    R"("probeHost":"jp.probe.example","probePort":51820,"free":true,"available":true,)"
    R"("healthyGateways":1,"availableSlots":5}]})"
    "\n";

// Missing, expired, expiring now, empty token and damaged all fall back to the public /v1/regions
// without Authorization instead of failing; the extra argument is ignored.
TEST_F(SessionCommands, RegionsWithoutAUsableSessionUseThePublicList) {
  const std::vector<std::function<void()>> setups = {
      [&] { std::filesystem::remove(SessionFile()); },
      [&] { SaveSession(kToken, parseTime("2001-01-01T00:00:00Z")); },
      [&] { SaveSession(kToken, Time::Now()); },
      [&] { SaveSession("", parseTime("2099-01-01T00:00:00Z")); },
      [&] { testsupport::WriteFileBytes(SessionFile(), "damaged"); },
  };
  for (std::size_t i = 0; i < setups.size(); ++i) {
    setups[i]();
    fake_.ClearRequests();
    ProgramResult r = Run({"regions", "extra"});
    EXPECT_EQ(r.out, kRegionsOutput) << i;
    EXPECT_EQ(r.err, "") << i;
    EXPECT_EQ(r.exitStatus, 0) << i;
    const auto requests = fake_.Requests();
    ASSERT_EQ(requests.size(), 1u) << i;
    EXPECT_EQ(requests[0].method, "GET");
    EXPECT_EQ(requests[0].target, "/v1/regions");
    expectHeaders(requests[0], false, std::nullopt);
  }
}

// With a valid session the account's list is used with the token; the output is compact JSON
// without the unknown "other" field or the empty entryCandidates, missing fields get zero values,
// and <, > and & are escaped.
TEST_F(SessionCommands, RegionsWithAValidSessionUseTheAccountsList) {
  SaveValidSession();
  fake_.Set("GET", "/v1/account/regions",
            ServerReply::Json(200, R"({"regions":[{"id":"x","displayName":"A<B>&C",)"
                                   R"("available":true,"entryCandidates":[]}],"other":1})"));
  ProgramResult r = Run({"regions"});
  EXPECT_EQ(r.out,
            R"({"regions":[{"id":"x","displayName":"A\u003cB\u003e\u0026C","countryCode":"",)"
            R"("entryCountryCode":"","exitCountryCode":"","entryName":"","exitName":"",)"
            R"("routeType":"","probeHost":"","probePort":0,"free":false,"available":true,)"
            R"("healthyGateways":0,"availableSlots":0}]})"
            "\n");
  EXPECT_EQ(r.exitStatus, 0);
  const auto requests = fake_.Requests();
  ASSERT_EQ(requests.size(), 1u);
  EXPECT_EQ(requests[0].target, "/v1/account/regions");
  expectHeaders(requests[0], false, kToken);
}

// A reply without regions prints null, while an empty array prints [].
TEST_F(SessionCommands, RegionsWithoutAListPrintNull) {
  fake_.Set("GET", "/v1/regions", ServerReply::Json(200, "{}"));
  ProgramResult r = Run({"regions"});
  EXPECT_EQ(r.out, "{\"regions\":null}\n");
  EXPECT_EQ(r.exitStatus, 0);
  fake_.Set("GET", "/v1/regions", ServerReply::Json(200, R"({"regions":[]})"));
  EXPECT_EQ(Run({"regions"}).out, "{\"regions\":[]}\n");
}

TEST_F(SessionCommands, RegionsFailures) {
  // /dev/full makes the write to standard output fail with ENOSPC, which must be reported as fatal
  // rather than ignored.
  ProgramResult full = RunShell(R"(exec "$0" regions > /dev/full)");
  ExpectFatal(full, "输出节点列表: 写入标准输出: No space left on device");

  fake_.Set("GET", "/v1/regions", ServerReply::Json(503, R"({"error":{"code":"maintenance"}})"));
  ExpectFatal(Run({"regions"}), "控制面返回 HTTP 503 (maintenance)");
  SaveValidSession();
  // A body that is not JSON gives empty parentheses in the message.
  fake_.Set("GET", "/v1/account/regions", ServerReply::Json(403, "forbidden"));
  ExpectFatal(Run({"regions"}), "控制面返回 HTTP 403 ()");
}

// --- tickets ---

TEST_F(SessionCommands, TicketsPrintsTheListIndented) {
  SaveValidSession();
  fake_.Configure([](FakeScenario& s) {
    s.tickets =
        R"([{"id":"t-1","accountId":"acc-1","accountEmail":"user@example.com","category":"billing",)"
        R"("subject":"扣费 & <退款>","message":"多扣了一次","status":"answered","adminReply":"已退款",)"
        R"("createdAt":"2024-05-06T07:08:09.120Z","updatedAt":"2024-05-07T07:08:09+08:00"},)"
        R"({"id":"t-2","status":"open"}])";
  });
  // The second ticket has only id and status: missing strings print empty, missing times print the
  // zero time, an empty adminReply is left out, and .120 prints as .12.
  ProgramResult r = Run({"tickets", "extra"});
  EXPECT_EQ(r.out,
            "{\n"
            "  \"tickets\": [\n"
            "    {\n"
            "      \"id\": \"t-1\",\n"
            "      \"accountId\": \"acc-1\",\n"
            "      \"accountEmail\": \"user@example.com\",\n"
            "      \"category\": \"billing\",\n"
            "      \"subject\": \"扣费 \\u0026 \\u003c退款\\u003e\",\n"
            "      \"message\": \"多扣了一次\",\n"
            "      \"status\": \"answered\",\n"
            "      \"adminReply\": \"已退款\",\n"
            "      \"createdAt\": \"2024-05-06T07:08:09.12Z\",\n"
            "      \"updatedAt\": \"2024-05-07T07:08:09+08:00\"\n"
            "    },\n"
            "    {\n"
            "      \"id\": \"t-2\",\n"
            "      \"accountId\": \"\",\n"
            "      \"accountEmail\": \"\",\n"
            "      \"category\": \"\",\n"
            "      \"subject\": \"\",\n"
            "      \"message\": \"\",\n"
            "      \"status\": \"open\",\n"
            "      \"createdAt\": \"0001-01-01T00:00:00Z\",\n"
            "      \"updatedAt\": \"0001-01-01T00:00:00Z\"\n"
            "    }\n"
            "  ]\n"
            "}\n");
  EXPECT_EQ(r.err, "");
  EXPECT_EQ(r.exitStatus, 0);
  const auto requests = fake_.Requests();
  ASSERT_EQ(requests.size(), 1u);
  EXPECT_EQ(requests[0].method, "GET");
  EXPECT_EQ(requests[0].target, "/v1/tickets");
  expectHeaders(requests[0], false, kToken);
}

// With the fake's default reply the list is empty; a null list prints null, and a 500 is fatal.
TEST_F(SessionCommands, TicketsWithoutTicketsFollowTheReply) {
  SaveValidSession();
  EXPECT_EQ(Run({"tickets"}).out, "{\n  \"tickets\": []\n}\n");
  fake_.Set("GET", "/v1/tickets", ServerReply::Json(200, R"({"tickets":null})"));
  EXPECT_EQ(Run({"tickets"}).out, "{\n  \"tickets\": null\n}\n");
  fake_.Set("GET", "/v1/tickets", ServerReply::Json(500, R"({"error":{"code":"boom"}})"));
  ExpectFatal(Run({"tickets"}), "控制面返回 HTTP 500 (boom)");
}

// --- ticket-create ---

const std::string kTicketListing =
    "Usage of ticket-create:\n"
    "  -category string\n"
    "    \t工单类型\n"
    "  -message-stdin\n"
    "    \t从标准输入读取问题描述\n"
    "  -subject string\n"
    "    \t工单标题\n";

TEST_F(SessionCommands, TicketCreateSendsTheTrimmedTicketAndPrintsIt) {
  SaveValidSession();
  // The category is trimmed, the = form of subject is kept as given, and the message loses its
  // leading and trailing line breaks and spaces.
  ProgramResult r = Run({"ticket-create", "--category", " billing ", "--subject=扣费 <问题>",
                         "-message-stdin", "extra"},
                        "\n  多扣了一次 & 请退款\r\n\n");
  EXPECT_EQ(r.out,
            "{\n"
            "  \"id\": \"ticket-1\",\n"
            "  \"accountId\": \"acc-1\",\n"
            "  \"accountEmail\": \"user@example.com\",\n"
            "  \"category\": \"billing\",\n"
            "  \"subject\": \"扣费 \\u003c问题\\u003e\",\n"
            "  \"message\": \"多扣了一次 \\u0026 请退款\",\n"
            "  \"status\": \"open\",\n"
            "  \"createdAt\": \"2024-05-06T07:08:09Z\",\n"
            "  \"updatedAt\": \"2024-05-06T07:08:09Z\"\n"
            "}\n");
  EXPECT_EQ(r.err, "");
  EXPECT_EQ(r.exitStatus, 0);
  const auto requests = fake_.Requests();
  ASSERT_EQ(requests.size(), 1u);
  EXPECT_EQ(requests[0].method, "POST");
  EXPECT_EQ(requests[0].target, "/v1/tickets");
  expectHeaders(requests[0], true, kToken);
  // The request body is compact with keys in alphabetical order and the same escaping as the
  // output.
  EXPECT_EQ(requests[0].body, R"({"category":"billing","message":"多扣了一次 \u0026 请退款",)"
                              R"("subject":"扣费 \u003c问题\u003e"})");
}

TEST_F(SessionCommands, TicketCreateSendsEmptyFieldsAsGiven) {
  SaveValidSession();
  // Empty fields are not checked locally: no flags and empty input still send one request with
  // three empty strings.
  ProgramResult r = Run({"ticket-create", "--message-stdin"}, "");
  EXPECT_EQ(r.exitStatus, 0);
  ASSERT_EQ(fake_.Requests().size(), 1u);
  EXPECT_EQ(fake_.Requests()[0].body, R"({"category":"","message":"","subject":""})");
}

TEST_F(SessionCommands, TicketCreateReadsAtMostSixteenKilobytes) {
  SaveValidSession();
  // The cut falls after the first byte of a three-byte character; the rest stays unread.
  const std::string message = std::string(16383, 'm') + "中" + std::string(20000 - 16386, 'r');
  ASSERT_EQ(message.size(), 20000u);
  const std::string file = root_.Join("message.txt");
  testsupport::WriteFileBytes(file, message);
  ProgramResult r = RunShell(
      R"({ "$0" ticket-create --category c --subject s --message-stdin; echo "[rest]"; cat; } < "$1")",
      file);
  EXPECT_EQ(r.err, "");
  EXPECT_EQ(r.exitStatus, 0);
  ASSERT_EQ(fake_.Requests().size(), 1u);
  const std::string body = fake_.Requests()[0].body;
  const std::string expectedMessage = std::string(16383, 'm') + "\xEF\xBF\xBD";
  const bool sentAsText =
      body == R"({"category":"c","message":")" + expectedMessage + R"(","subject":"s"})";
  const bool sentAsEscape = body == R"({"category":"c","message":")" + std::string(16383, 'm') +
                                        R"(\ufffd","subject":"s"})";
  EXPECT_TRUE(sentAsText || sentAsEscape) << body.substr(16380);
  // What the program left on standard input is still there for the next reader.
  const auto rest = r.out.find("[rest]\n");
  ASSERT_NE(rest, std::string::npos);
  // cat prints everything after byte 16384 following the marker; 7 is the length of "[rest]\n".
  EXPECT_TRUE(r.out.substr(rest + 7) == message.substr(16384)) << r.out.size();
}

TEST_F(SessionCommands, TicketCreateWithoutMessageStdinTouchesNeitherInputNorSession) {
  const std::string file = root_.Join("message.txt");
  testsupport::WriteFileBytes(file, "still here\n");
  // Without --message-stdin, or with it set to false, the command fails with status 1 before
  // reading input or needing a session, so cat still gets the whole file.
  for (const std::string flags : {"", "--message-stdin=false --category c"}) {
    ProgramResult r =
        RunShell(R"({ "$0" ticket-create )" + flags + R"(; echo "[$?]"; cat; } < "$1")", file);
    EXPECT_EQ(r.out, "[1]\nstill here\n") << flags;
    EXPECT_EQ(r.err, "错误： 问题描述必须通过标准输入提供\n") << flags;
  }
  EXPECT_TRUE(fake_.Requests().empty());
}

TEST_F(SessionCommands, TicketCreateFlagErrorsAreFatal) {
  // Unlike login, flag errors here exit with 1 and add an error line after the listing, and asking
  // for help counts as such an error.
  SaveValidSession();
  ProgramResult bogus = Run({"ticket-create", "--bogus", "--message-stdin"}, "m");
  EXPECT_EQ(bogus.exitStatus, 1);
  EXPECT_EQ(bogus.out, "");
  EXPECT_EQ(bogus.err, "flag provided but not defined: -bogus\n" + kTicketListing +
                           "错误： flag provided but not defined: -bogus\n");
  for (const std::string help : {"-h", "--help"}) {
    ProgramResult r = Run({"ticket-create", help}, "m");
    EXPECT_EQ(r.exitStatus, 1) << help;
    EXPECT_EQ(r.out, "") << help;
    EXPECT_EQ(r.err, kTicketListing + "错误： flag: help requested\n") << help;
  }
  ProgramResult missing = Run({"ticket-create", "--subject"}, "m");
  EXPECT_EQ(missing.exitStatus, 1);
  EXPECT_EQ(missing.err, "flag needs an argument: -subject\n" + kTicketListing +
                             "错误： flag needs an argument: -subject\n");
  EXPECT_TRUE(fake_.Requests().empty());
}

TEST_F(SessionCommands, TicketCreateFailures) {
  // Reading a directory as standard input fails with the system's message before any session is
  // needed; none is saved yet.
  ProgramResult unreadable =
      RunShell(R"(exec "$0" ticket-create --message-stdin < "$1")", root_.Path());
  ExpectFatal(unreadable, "读取问题描述: Is a directory");

  SaveValidSession();
  // A ticket reply with only a subject is refused as incomplete.
  fake_.Queue("POST", "/v1/tickets", ServerReply::Json(200, R"({"ticket":{"subject":"s"}})"));
  ExpectFatal(Run({"ticket-create", "--message-stdin"}, "m"), "工单响应不完整");
  // A 422 is fatal and shows the code from the error body.
  fake_.Queue("POST", "/v1/tickets",
              ServerReply::Json(422, R"({"error":{"code":"invalid_category"}})"));
  ExpectFatal(Run({"ticket-create", "--message-stdin"}, "m"),
              "控制面返回 HTTP 422 (invalid_category)");
}

}  // namespace
}  // namespace quelmaris
