/*
 * Checks Tools against fake programs set up by FakeWorld, which records each call with its
 * program, arguments and standard input. Locate finds wireguard.exe and wg.exe; GenerateKeyPair
 * runs wg genkey then pubkey; Install writes the rendered configuration into a runtime folder,
 * restricts it with icacls, replaces the tunnel service, polls sc query and wg show until the
 * service has read it, then zeroes and removes the file. Uninstall, Running, WaitForHandshake and
 * Statistics each drive these programs. Most tests compare the exact call sequence, and the file
 * tests hold a descriptor open to see what became of the bytes after removal.
 */
#include "wireguard/tools.h"

#include <fcntl.h>
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <functional>
#include <optional>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "base/context.h"
#include "support/fake_tools.h"
#include "support/temp_dir.h"
#include "wireguard/config.h"

namespace quelmaris::wireguard {
namespace {

using namespace std::chrono_literals;
using ::testing::ElementsAre;
using testsupport::FakeCall;
using testsupport::FakeResponse;
using testsupport::FakeWorld;
using testsupport::WireGuardPlace;

namespace fs = std::filesystem;

using Args = std::vector<std::string>;

// Already rendered text; Install writes it as given and the fake service's copy is compared
// against it.
constexpr const char* kConfig =
    "[Interface]\nPrivateKey = AQBPDPPGJosQGbeWIF8RUIWUAkTEOslSROadLV6rVfP=\n"
    "Address = 10.64.0.2/32\n\n[Peer]\n"
    "PublicKey = ZWZnaGlqa2xtbm9wcXJzdHV2d3h5ent8fX5/gIGCg4Q=\n"
    "Endpoint = 198.51.100.20:51820\nAllowedIPs = 0.0.0.0/0\nPersistentKeepalive = 25\n";
// The service name sc.exe is asked about: a fixed prefix, '$' and the tunnel name.
constexpr const char* kService = "WireGuardTunnel$QuelmarisVPN";

// Reads a whole file in binary mode; used to show that a link's target kept its bytes.
std::string slurp(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  std::stringstream s;
  s << in.rdbuf();
  return s.str();
}

// Turns each call into the tool's short name followed by its arguments, so sequences compare with
// ElementsAre without the install folder's full path.
std::vector<Args> argsOf(const std::vector<FakeCall>& calls) {
  std::vector<Args> out;
  for (const auto& c : calls) {
    Args line{c.tool};
    line.insert(line.end(), c.args.begin(), c.args.end());
    out.push_back(line);
  }
  return out;
}

class ToolsTest : public ::testing::Test {
 protected:
  // Runs after the members are built, so env_ has already applied the fake world to the process;
  // installing afterwards still works because Locate looks at the world when it is called.
  ToolsTest() {
    world_.InstallWireGuard();
    world_.InstallSystemTools();
  }

  // Locates afresh on each call; a failure is recorded and an empty Tools returned so the test
  // carries on to its own checks.
  Tools tools() const {
    auto located = Locate();
    EXPECT_TRUE(located.has_value());
    return located.value_or(Tools{});
  }

  // Nested two levels below a data folder that Install creates itself, which the mode checks rely
  // on.
  std::string runtimeDir() const { return scratch_.Join("data/QuelmarisVPN/runtime"); }
  std::string configPath() const { return runtimeDir() + "/QuelmarisVPN.conf"; }

  // Declared before env_ because env_ is initialised from it; members are destroyed in reverse
  // order, scratch_ first, then env_, then world_.
  FakeWorld world_;
  testsupport::ScopedEnvironment env_ = world_.ApplyToProcess();
  testsupport::TempDir scratch_;
};

// With both installations present, the one under Program Files is chosen.
TEST_F(ToolsTest, LocatePrefersProgramFiles) {
  world_.InstallWireGuard(WireGuardPlace::LocalAppData);
  auto located = Locate();
  ASSERT_TRUE(located.has_value());
  EXPECT_EQ(located->WireGuardExe, world_.ProgramFiles() + "/WireGuard/wireguard.exe");
  EXPECT_EQ(located->WGExe, world_.ProgramFiles() + "/WireGuard/wg.exe");
}

// Without a Program Files copy, the per-user folder under LOCALAPPDATA is used.
TEST(Locate, FindsThePerUserInstallation) {
  FakeWorld world;
  world.InstallWireGuard(WireGuardPlace::LocalAppData);
  auto env = world.ApplyToProcess();
  auto located = Locate();
  ASSERT_TRUE(located.has_value());
  EXPECT_EQ(located->WireGuardExe, world.LocalAppData() + "/WireGuard/wireguard.exe");
  EXPECT_EQ(located->WGExe, world.LocalAppData() + "/WireGuard/wg.exe");
}

// A folder counts only when it holds both programs as files: neither the folder with a directory
// named wg.exe nor the one with wg.exe alone is used, until the second gains wireguard.exe.
TEST(Locate, SkipsAFolderHoldingOnlyOneProgramOrADirectoryNamedLikeOne) {
  FakeWorld world;
  world.InstallFakeAs(world.ProgramFiles() + "/WireGuard", "wireguard.exe");
  fs::create_directories(world.ProgramFiles() + "/WireGuard/wg.exe");
  world.InstallFakeAs(world.LocalAppData() + "/WireGuard", "wg.exe");
  auto env = world.ApplyToProcess();
  auto located = Locate();
  ASSERT_FALSE(located.has_value());
  EXPECT_EQ(located.error().Text(), "未找到官方 WireGuard for Windows");

  world.InstallFakeAs(world.LocalAppData() + "/WireGuard", "wireguard.exe");
  located = Locate();
  ASSERT_TRUE(located.has_value());
  EXPECT_EQ(located->WGExe, world.LocalAppData() + "/WireGuard/wg.exe");
}

// Unset, empty or relative environment values must not resolve against the working directory, even
// when complete folders sit right there.
TEST(Locate, NeverLooksRelativeToTheCurrentDirectory) {
  FakeWorld world;
  // A complete "WireGuard" folder in the current directory and under a relative folder.
  world.InstallFakeAs(world.Root() + "/WireGuard", "wireguard.exe");
  world.InstallFakeAs(world.Root() + "/WireGuard", "wg.exe");
  world.InstallFakeAs(world.Root() + "/rel/WireGuard", "wireguard.exe");
  world.InstallFakeAs(world.Root() + "/rel/WireGuard", "wg.exe");
  auto env = world.ApplyToProcess();
  const auto cwd = fs::current_path();
  // Complete folders exist in the new working directory and under rel, so any relative lookup
  // would find one.
  fs::current_path(world.Root());

  // std::nullopt removes the variable from the environment.
  env.Set("ProgramFiles", std::nullopt);
  env.Set("LOCALAPPDATA", std::nullopt);
  auto unset = Locate();
  env.Set("ProgramFiles", "");
  env.Set("LOCALAPPDATA", "rel");
  auto relative = Locate();
  // The old directory is restored before any ASSERT can end the test, so a failure does not leave
  // later tests running elsewhere.
  fs::current_path(cwd);

  ASSERT_FALSE(unset.has_value());
  EXPECT_EQ(unset.error().Text(), "未找到官方 WireGuard for Windows");
  ASSERT_FALSE(relative.has_value());
  EXPECT_EQ(relative.error().Text(), "未找到官方 WireGuard for Windows");
}

// genkey gets empty input and pubkey gets the private key plus one newline; both results pass
// validateKey.
TEST_F(ToolsTest, GenerateKeyPairRunsGenkeyThenPubkeyWithTheKeyOnStandardInput) {
  auto pair = tools().GenerateKeyPair();
  ASSERT_TRUE(pair.has_value()) << pair.error().Text();
  EXPECT_FALSE(validateKey(pair->PrivateKey.view()).has_value());
  EXPECT_FALSE(validateKey(pair->PublicKey).has_value());
  EXPECT_NE(pair->PrivateKey.view(), pair->PublicKey);

  auto calls = world_.Calls();
  ASSERT_EQ(calls.size(), 2u);
  EXPECT_EQ(calls[0].program, world_.ProgramFiles() + "/WireGuard/wg.exe");
  EXPECT_THAT(calls[0].args, ElementsAre("genkey"));
  EXPECT_EQ(calls[0].input, "");
  EXPECT_THAT(calls[1].args, ElementsAre("pubkey"));
  // EXPECT_TRUE on == prints no operands on failure, so the private key stays out of the test log.
  EXPECT_TRUE(calls[1].input == std::string(pair->PrivateKey.view()) + "\n");

  // The fake derives the public key from its input alone, so a second pair differs in both.
  auto other = tools().GenerateKeyPair();
  ASSERT_TRUE(other.has_value());
  EXPECT_NE(other->PublicKey, pair->PublicKey);
}

// Blanks, \r and extra newlines around either output are trimmed before validation, and pubkey
// receives the trimmed key with a single newline.
TEST_F(ToolsTest, GenerateKeyPairTrimsTheToolOutput) {
  world_.Answer("wg.exe", {"genkey"},
                {FakeResponse::Output(" \tAQBPDPPGJosQGbeWIF8RUIWUAkTEOslSROadLV6rVfP=\r\n\n")});
  world_.Answer("wg.exe", {"pubkey"},
                {FakeResponse::Output("\r\nZWZnaGlqa2xtbm9wcXJzdHV2d3h5ent8fX5/gIGCg4Q= \n")});
  auto pair = tools().GenerateKeyPair();
  ASSERT_TRUE(pair.has_value()) << pair.error().Text();
  EXPECT_TRUE(pair->PrivateKey.view() == "AQBPDPPGJosQGbeWIF8RUIWUAkTEOslSROadLV6rVfP=");
  EXPECT_EQ(pair->PublicKey, "ZWZnaGlqa2xtbm9wcXJzdHV2d3h5ent8fX5/gIGCg4Q=");
  auto calls = world_.CallsOf("wg.exe");
  ASSERT_EQ(calls.size(), 2u);
  EXPECT_TRUE(calls[1].input == "AQBPDPPGJosQGbeWIF8RUIWUAkTEOslSROadLV6rVfP=\n");
}

// Each case gives the wg answers, the expected message and how many wg runs happen; pubkey is not
// run after genkey fails. A failed run's message carries its exit status but not its output, so
// "boom" is absent; printed output goes through validateKey, so two lines give the
// illegal-character message and short text the format one.
TEST(Tools, GenerateKeyPairErrors) {
  struct Case {
    const char* name;
    std::vector<std::pair<Args, FakeResponse>> answers;
    std::string error;
    std::size_t wgCalls;
  };
  const std::string key = "AQBPDPPGJosQGbeWIF8RUIWUAkTEOslSROadLV6rVfP=\n";
  const Case cases[] = {
      {"genkey fails",
       {{{"genkey"}, FakeResponse::Failure(1, "", "boom")}},
       "生成 WireGuard 私钥: exit status 1",
       1},
      {"genkey prints no key",
       {{{"genkey"}, FakeResponse::Output("short\n")}},
       "WireGuard 密钥格式无效",
       1},
      {"genkey prints two lines",
       {{{"genkey"}, FakeResponse::Output("abc\ndef\n")}},
       "WireGuard 密钥包含非法字符",
       1},
      {"pubkey fails",
       {{{"genkey"}, FakeResponse::Output(key)}, {{"pubkey"}, FakeResponse::Failure(3)}},
       "生成 WireGuard 公钥: exit status 3",
       2},
      {"pubkey prints no key",
       {{{"genkey"}, FakeResponse::Output(key)}, {{"pubkey"}, FakeResponse::Output("")}},
       "WireGuard 密钥格式无效",
       2},
  };
  for (const auto& c : cases) {
    FakeWorld world;
    world.InstallWireGuard();
    auto env = world.ApplyToProcess();
    for (const auto& [args, response] : c.answers) world.Answer("wg.exe", args, {response});
    // Locate is dereferenced directly because InstallWireGuard put both programs in place.
    auto pair = Locate()->GenerateKeyPair();
    ASSERT_FALSE(pair.has_value()) << c.name;
    EXPECT_EQ(pair.error().Text(), c.error) << c.name;
    EXPECT_EQ(world.CallsOf("wg.exe").size(), c.wgCalls) << c.name;
  }
}

// A program that cannot start gives the genkey prefix followed by the start-up error and its path.
TEST_F(ToolsTest, GenerateKeyPairReportsAMissingProgram) {
  Tools broken = tools();
  broken.WGExe = world_.Root() + "/gone/wg.exe";
  auto pair = broken.GenerateKeyPair();
  ASSERT_FALSE(pair.has_value());
  EXPECT_EQ(pair.error().Text(),
            "生成 WireGuard 私钥: fork/exec " + broken.WGExe + ": No such file or directory");
}

// The order is icacls on the file, removal of any earlier tunnel, installation from the file, then
// one sc query and one wg show; afterwards the file is gone and the fake service holds its text.
// The runtime folder and the data folder above it both end up with mode 0700.
TEST_F(ToolsTest, InstallRunsTheToolsInOrderAndRemovesTheFile) {
  ASSERT_FALSE(tools().Install(kConfig, runtimeDir()).has_value());

  const std::string path = configPath();
  EXPECT_THAT(
      argsOf(world_.Calls()),
      ElementsAre(Args{"icacls.exe", path, "/inheritance:r", "/grant:r", "*S-1-5-18:(F)",
                       "*S-1-5-32-544:(F)"},
                  Args{"wireguard.exe", "/uninstalltunnelservice", "QuelmarisVPN"},
                  Args{"wireguard.exe", "/installtunnelservice", path},
                  Args{"sc.exe", "query", kService}, Args{"wg.exe", "show", "QuelmarisVPN"}));
  EXPECT_EQ(world_.InstalledConfig(), kConfig);
  EXPECT_EQ(world_.ServiceState(), "RUNNING");
  EXPECT_FALSE(fs::exists(path));

  struct stat info {};
  ASSERT_EQ(::stat(runtimeDir().c_str(), &info), 0);
  EXPECT_EQ(info.st_mode & 0777, 0700u);
  ASSERT_EQ(::stat(scratch_.Join("data").c_str(), &info), 0);
  EXPECT_EQ(info.st_mode & 0777, 0700u);
}

// A watcher thread opens the file during the 400 ms icacls pause and keeps the descriptor past the
// removal. Through it the file shows mode 0600, no links left, and exactly the configuration's
// length in zero bytes; the buffer is one byte larger, so pread returning the plain length shows
// nothing was added.
TEST_F(ToolsTest, InstallWritesTheFilePrivateAndOverwritesItWithZerosBeforeRemoving) {
  // A descriptor opened while the tools run shows what happened to the bytes after the removal.
  FakeResponse slowIcacls = FakeResponse::Builtin();
  slowIcacls.sleepMs = 400;
  world_.AnswerPrefix("icacls.exe", {}, {slowIcacls});
  // -1 until the watcher manages to open the file.
  std::atomic<int> peek = -1;
  std::atomic<bool> done = false;
  std::thread watcher([&] {
    while (!done && peek < 0) {
      peek = ::open(configPath().c_str(), O_RDONLY | O_CLOEXEC);
      std::this_thread::sleep_for(1ms);
    }
  });
  auto err = tools().Install(kConfig, runtimeDir());
  // Set before join so the watcher stops even if it never opened the file.
  done = true;
  watcher.join();
  ASSERT_FALSE(err.has_value()) << err->Text();
  ASSERT_GE(peek, 0);
  EXPECT_FALSE(fs::exists(configPath()));
  struct stat info {};
  ASSERT_EQ(::fstat(peek, &info), 0);
  EXPECT_EQ(info.st_mode & 0777, 0600u);
  // 0 links means the name was removed while the descriptor still reaches the data.
  EXPECT_EQ(info.st_nlink, 0u);
  std::string bytes(std::string_view(kConfig).size() + 1, 'x');
  EXPECT_EQ(::pread(peek, bytes.data(), bytes.size(), 0),
            static_cast<ssize_t>(std::string_view(kConfig).size()));
  // Drops the byte pread did not fill before comparing with zeros.
  bytes.pop_back();
  EXPECT_EQ(bytes, std::string(bytes.size(), '\0'));
  ::close(peek);
  EXPECT_EQ(world_.InstalledConfig(), kConfig);
}

// Run as root, the Linux build stands in for an elevated console: whatever an unelevated
// program of the same user planted in the runtime folder must not turn the key's short stay on
// disk into a write, a zeroing or a removal of another file.
TEST_F(ToolsTest, InstallNeverWritesThroughALinkPlantedForTheConfiguration) {
  // A file outside the runtime folder that each planted link points at; its text must survive
  // every pass.
  const std::string victim = scratch_.Join("victim");
  std::ofstream(victim) << "keep me";
  fs::create_directories(runtimeDir());
  // The folder is opened to everyone; Install must still leave it at 0700, as checked after the
  // loop.
  fs::permissions(runtimeDir(), fs::perms::all);
  for (bool hard : {false, true}) {
    // Removes the link left by the previous pass; on the first pass there is nothing to remove.
    fs::remove(configPath());
    if (hard) {
      fs::create_hard_link(victim, configPath());
    } else {
      fs::create_symlink(victim, configPath());
    }
    auto err = tools().Install(kConfig, runtimeDir());
    ASSERT_FALSE(err.has_value()) << err->Text();
    EXPECT_EQ(slurp(victim), "keep me") << (hard ? "hard link" : "symbolic link");
    EXPECT_EQ(world_.InstalledConfig(), kConfig);
    // symlink_status looks at the name itself, so a dangling symbolic link would still count as
    // present.
    EXPECT_FALSE(fs::exists(fs::symlink_status(configPath())));
  }
  struct stat info {};
  ASSERT_EQ(::stat(runtimeDir().c_str(), &info), 0);
  EXPECT_EQ(info.st_mode & 0777, 0700u);
}

// A runtime folder that is itself a symbolic link fails with an open error naming it, writes
// nothing into the target and runs no program.
TEST_F(ToolsTest, InstallRefusesARuntimeFolderThatIsALink) {
  const std::string elsewhere = scratch_.Join("elsewhere");
  fs::create_directories(elsewhere);
  fs::create_directories(scratch_.Join("data/QuelmarisVPN"));
  fs::create_directory_symlink(elsewhere, runtimeDir());
  auto err = tools().Install(kConfig, runtimeDir());
  ASSERT_TRUE(err.has_value());
  EXPECT_THAT(err->Text(), ::testing::StartsWith("open " + runtimeDir() + ": "));
  EXPECT_TRUE(fs::is_empty(elsewhere));
  EXPECT_TRUE(world_.Calls().empty());
}

// The leftover text is 24 bytes; through the descriptor opened before Install, all 24 read back as
// zeros.
TEST_F(ToolsTest, InstallWipesAConfigurationLeftByARunThatWasCutOff) {
  fs::create_directories(runtimeDir());
  std::ofstream(configPath()) << "PrivateKey = left behind";
  const int peek = ::open(configPath().c_str(), O_RDONLY | O_CLOEXEC);
  ASSERT_GE(peek, 0);
  ASSERT_FALSE(tools().Install(kConfig, runtimeDir()).has_value());
  std::string bytes(24, 'x');
  EXPECT_EQ(::pread(peek, bytes.data(), bytes.size(), 0), 24);
  EXPECT_EQ(bytes, std::string(24, '\0'));
  ::close(peek);
}

// RemoveStaleConfig zeroes and removes only the configuration file, leaves a log beside it, and
// creates no folder when none exists.
TEST_F(ToolsTest, RemoveStaleConfigWipesTheLeftoverAndTouchesNothingElse) {
  // No folder: nothing is made.
  ASSERT_FALSE(RemoveStaleConfig(runtimeDir()).has_value());
  EXPECT_FALSE(fs::exists(runtimeDir()));

  fs::create_directories(runtimeDir());
  std::ofstream(configPath()) << "PrivateKey = left behind";
  std::ofstream(runtimeDir() + "/tcp-relay.log") << "log";
  const int peek = ::open(configPath().c_str(), O_RDONLY | O_CLOEXEC);
  ASSERT_GE(peek, 0);
  ASSERT_FALSE(RemoveStaleConfig(runtimeDir()).has_value());
  EXPECT_FALSE(fs::exists(configPath()));
  EXPECT_TRUE(fs::exists(runtimeDir() + "/tcp-relay.log"));
  std::string bytes(24, 'x');
  EXPECT_EQ(::pread(peek, bytes.data(), bytes.size(), 0), 24);
  EXPECT_EQ(bytes, std::string(24, '\0'));
  ::close(peek);

  // A link planted in its place only loses its name.
  const std::string victim = scratch_.Join("victim");
  std::ofstream(victim) << "keep me";
  // A hard link to victim in the file's place is unlinked, but victim keeps its text, unlike the
  // plain leftover above, which was zeroed.
  fs::create_hard_link(victim, configPath());
  ASSERT_FALSE(RemoveStaleConfig(runtimeDir()).has_value());
  EXPECT_EQ(slurp(victim), "keep me");
  EXPECT_FALSE(fs::exists(configPath()));
}

// wg show keeps failing, so Install polls until the context is cancelled at 300 ms; it then
// returns a Canceled error well within 5 s, with the tunnel service gone and the file removed.
TEST_F(ToolsTest, InstallStopsWaitingWhenTheCallerGivesUpAndRemovesTheService) {
  world_.Answer("wg.exe", {"show", "QuelmarisVPN"}, {FakeResponse::Failure(1)});
  const Context ctx = Context::Background().WithCancel();
  std::thread canceler([&] {
    std::this_thread::sleep_for(300ms);
    ctx.Cancel();
  });
  const auto start = std::chrono::steady_clock::now();
  auto err = tools().Install(ctx, kConfig, runtimeDir());
  canceler.join();
  ASSERT_TRUE(err.has_value());
  EXPECT_TRUE(err->Is(Condition::Canceled)) << err->Text();
  EXPECT_LT(std::chrono::steady_clock::now() - start, 5s);
  EXPECT_EQ(world_.ServiceState(), "");
  EXPECT_FALSE(fs::exists(configPath()));
}

// Cancellation ends a 10 s wait well before its limit, with a Canceled error.
TEST_F(ToolsTest, WaitForHandshakeEndsWithTheCallersContext) {
  world_.SetServiceState("RUNNING");
  const Context ctx = Context::Background().WithCancel();
  std::thread canceler([&] {
    std::this_thread::sleep_for(300ms);
    ctx.Cancel();
  });
  const auto start = std::chrono::steady_clock::now();
  auto err = tools().WaitForHandshake(ctx, 10s);
  canceler.join();
  ASSERT_TRUE(err.has_value());
  EXPECT_TRUE(err->Is(Condition::Canceled)) << err->Text();
  EXPECT_LT(std::chrono::steady_clock::now() - start, 1500ms);
}

// The running service is uninstalled first; the fake counts one installation and the service ends
// up running.
TEST_F(ToolsTest, InstallReplacesAnEarlierTunnel) {
  world_.SetServiceState("RUNNING");
  ASSERT_FALSE(tools().Install(kConfig, runtimeDir()).has_value());
  EXPECT_EQ(world_.State().value("installCount", 0), 1);
  auto wireguard = world_.CallsOf("wireguard.exe");
  ASSERT_EQ(wireguard.size(), 2u);
  EXPECT_THAT(wireguard[0].args, ElementsAre("/uninstalltunnelservice", "QuelmarisVPN"));
  EXPECT_EQ(world_.ServiceState(), "RUNNING");
}

// Whatever fails, the file is gone and the runtime folder stays. installAttempted marks cases
// where both wireguard calls (remove, then install) ran; an icacls failure stops before either,
// and wg is not asked in any case.
TEST(Tools, InstallFailuresRemoveTheFile) {
  struct Case {
    const char* name;
    std::function<void(FakeWorld&)> arrange;
    std::string error;
    bool installAttempted;
  };
  const Case cases[] = {
      {"icacls fails",
       [](FakeWorld& w) {
         // Surrounding blanks and line breaks of the output are trimmed in the message.
         w.AnswerPrefix("icacls.exe", {},
                        {FakeResponse::Failure(5, "  \r\nAccess is denied.\r\n", "")});
       },
       "限制临时隧道配置权限失败: exit status 5: Access is denied.", false},
      {"icacls missing", [](FakeWorld& w) { fs::remove(w.BinDir() + "/icacls.exe"); },
       "限制临时隧道配置权限失败: exec: \"icacls.exe\": executable file not found in $PATH: ",
       false},
      {"install fails",
       [](FakeWorld& w) {
         // Standard output and error are joined and then trimmed only at the ends, so the double
         // space between them stays.
         w.AnswerPrefix("wireguard.exe", {"/installtunnelservice"},
                        {FakeResponse::Failure(1, "Error: ", " service manager refused \n")});
       },
       "启动 WireGuard 隧道失败: exit status 1: Error:  service manager refused", true},
  };
  for (const auto& c : cases) {
    FakeWorld world;
    world.InstallWireGuard();
    world.InstallSystemTools();
    auto env = world.ApplyToProcess();
    c.arrange(world);
    testsupport::TempDir scratch;
    const std::string dir = scratch.Join("runtime");
    auto err = Locate()->Install(kConfig, dir);
    ASSERT_TRUE(err.has_value()) << c.name;
    EXPECT_EQ(err->Text(), c.error) << c.name;
    EXPECT_FALSE(fs::exists(dir + "/QuelmarisVPN.conf")) << c.name;
    EXPECT_TRUE(fs::is_directory(dir)) << c.name;
    auto wireguard = world.CallsOf("wireguard.exe");
    EXPECT_EQ(wireguard.size(), c.installAttempted ? 2u : 0u) << c.name;
    EXPECT_EQ(world.CallsOf("wg.exe").size(), 0u) << c.name;
  }
}

// A directory in the file's place makes writing fail with the write prefix, before any program
// runs.
TEST_F(ToolsTest, InstallReportsAFileThatCannotBeWritten) {
  fs::create_directories(configPath());  // a directory where the file belongs
  auto err = tools().Install(kConfig, runtimeDir());
  ASSERT_TRUE(err.has_value());
  EXPECT_THAT(err->Text(), ::testing::StartsWith("写入临时隧道配置: "));
  EXPECT_TRUE(world_.Calls().empty());
}

// A file named data blocks creating the folders; that error is not the write error, and no program
// runs.
TEST_F(ToolsTest, InstallReportsARuntimeDirectoryThatCannotBeCreated) {
  std::ofstream(scratch_.Join("data")) << "a file, not a directory";
  auto err = tools().Install(kConfig, runtimeDir());
  ASSERT_TRUE(err.has_value());
  EXPECT_THAT(err->Text(), ::testing::Not(::testing::StartsWith("写入临时隧道配置")));
  EXPECT_TRUE(world_.Calls().empty());
}

// wg show fails twice before the built-in answer, so after the first three calls sc query and wg
// show repeat as pairs three times: 3 + 3 * 2 = 9 calls.
TEST_F(ToolsTest, InstallWaitsUntilTheServiceHasReadTheConfiguration) {
  world_.Answer("wg.exe", {"show", "QuelmarisVPN"},
                {FakeResponse::Failure(1), FakeResponse::Failure(1), FakeResponse::Builtin()});
  ASSERT_FALSE(tools().Install(kConfig, runtimeDir()).has_value());
  auto calls = argsOf(world_.Calls());
  ASSERT_EQ(calls.size(), 9u);
  for (std::size_t i = 3; i < 9; i += 2) {
    EXPECT_EQ(calls[i], (Args{"sc.exe", "query", kService}));
    EXPECT_EQ(calls[i + 1], (Args{"wg.exe", "show", "QuelmarisVPN"}));
  }
  EXPECT_FALSE(fs::exists(configPath()));
}

// While sc reports START_PENDING, Install queries sc again without running wg show.
TEST_F(ToolsTest, InstallDoesNotAskWgWhileTheServiceIsNotRunning) {
  world_.AnswerPrefix(
      "sc.exe", {"query"},
      {FakeResponse::Output("STATE : 2 START_PENDING\r\n"), FakeResponse::Builtin()});
  ASSERT_FALSE(tools().Install(kConfig, runtimeDir()).has_value());
  EXPECT_THAT(argsOf(world_.Calls()),
              ElementsAre(Args{"icacls.exe", configPath(), "/inheritance:r", "/grant:r",
                               "*S-1-5-18:(F)", "*S-1-5-32-544:(F)"},
                          Args{"wireguard.exe", "/uninstalltunnelservice", "QuelmarisVPN"},
                          Args{"wireguard.exe", "/installtunnelservice", configPath()},
                          Args{"sc.exe", "query", kService}, Args{"sc.exe", "query", kService},
                          Args{"wg.exe", "show", "QuelmarisVPN"}));
}

// Install and Uninstall check for administrator rights first. The check is made in a child
// process that gave up root, so this process keeps its rights.
TEST(Elevation, WithoutAdministratorRightsNothingHappens) {
  FakeWorld world;
  world.InstallWireGuard();
  world.InstallSystemTools();
  auto env = world.ApplyToProcess();
  testsupport::TempDir scratch;
  fs::permissions(scratch.Path(), fs::perms::all);  // so that the child could create inside
  const std::string dir = scratch.Join("runtime");
  const Tools tools = Locate().value();
  if (::geteuid() != 0) {
    GTEST_SKIP() << "needs to start as root to drop the rights";
  }
  // EXPECT_EXIT runs the block in a child process, so the seteuid there leaves this process's
  // rights alone; exit code 3 marks a failed seteuid, 1 a wrong message or a true IsAdministrator.
  EXPECT_EXIT(
      {
        if (::seteuid(65534) != 0) ::_exit(3);
        auto install = tools.Install(kConfig, dir);
        auto uninstall = tools.Uninstall();
        const bool ok = install && install->Text() == "安装 VPN 隧道需要以管理员身份运行" &&
                        uninstall && uninstall->Text() == "断开 VPN 隧道需要以管理员身份运行" &&
                        !IsAdministrator();
        ::_exit(ok ? 0 : 1);
      },
      ::testing::ExitedWithCode(0), "");
  // The refused Install created no runtime folder, and no fake program was run.
  EXPECT_FALSE(fs::exists(dir));
  EXPECT_TRUE(world.Calls().empty());
}

// Uninstall runs wireguard.exe exactly once in each case; a tunnel that was not installed, a "does
// not exist" in any letter case, or 1060 on standard error count as success, while any other
// failure reports its exit status without the output.
TEST(Tools, UninstallOutcomes) {
  struct Case {
    const char* name;
    std::optional<FakeResponse> answer;  // none: the built-in behaviour
    std::string serviceBefore;
    std::optional<std::string> error;
  };
  const Case cases[] = {
      {"installed", std::nullopt, "RUNNING", std::nullopt},
      {"not installed", std::nullopt, "", std::nullopt},
      {"does not exist in capitals", FakeResponse::Failure(1, "Tunnel DOES NOT EXIST"), "",
       std::nullopt},
      {"1060 on standard error", FakeResponse::Failure(2, "", "[SC] OpenService FAILED 1060"), "",
       std::nullopt},
      {"other failure", FakeResponse::Failure(3, "Access denied", "code 5"), "RUNNING",
       "停止 WireGuard 隧道失败: exit status 3"},
  };
  for (const auto& c : cases) {
    FakeWorld world;
    world.InstallWireGuard();
    auto env = world.ApplyToProcess();
    // An empty prefix answers every wireguard.exe call.
    if (c.answer) world.AnswerPrefix("wireguard.exe", {}, {*c.answer});
    if (!c.serviceBefore.empty()) world.SetServiceState(c.serviceBefore);
    auto err = Locate()->Uninstall();
    EXPECT_EQ(err.has_value(), c.error.has_value()) << c.name;
    if (err && c.error) {
      EXPECT_EQ(err->Text(), *c.error) << c.name;
    }
    auto calls = world.Calls();
    ASSERT_EQ(calls.size(), 1u) << c.name;
    EXPECT_EQ(calls[0].tool, "wireguard.exe");
    EXPECT_THAT(calls[0].args, ElementsAre("/uninstalltunnelservice", "QuelmarisVPN"));
    // Only the built-in fake changes the service state, so only those cases check it.
    if (!c.answer) {
      EXPECT_EQ(world.ServiceState(), "") << c.name;
    }
  }
}

// Same start-up error form as GenerateKeyPair, under the uninstall prefix.
TEST_F(ToolsTest, UninstallReportsAProgramThatCannotStart) {
  Tools broken = tools();
  broken.WireGuardExe = world_.Root() + "/gone/wireguard.exe";
  auto err = broken.Uninstall();
  ASSERT_TRUE(err.has_value());
  EXPECT_EQ(err->Text(), "停止 WireGuard 隧道失败: fork/exec " + broken.WireGuardExe +
                             ": No such file or directory");
}

// Each call runs sc query again; nothing is remembered between calls.
TEST_F(ToolsTest, RunningAsksScForTheServiceState) {
  EXPECT_FALSE(tools().Running());  // no such service: sc.exe fails
  world_.SetServiceState("STOPPED");
  EXPECT_FALSE(tools().Running());
  world_.SetServiceState("RUNNING");
  EXPECT_TRUE(tools().Running());
  EXPECT_THAT(argsOf(world_.Calls()),
              ElementsAre(Args{"sc.exe", "query", kService}, Args{"sc.exe", "query", kService},
                          Args{"sc.exe", "query", kService}));
}

// Lower-case running fails, RUNNING with a failed exit fails, and RUNNING anywhere in successful
// output is enough.
TEST_F(ToolsTest, RunningNeedsUpperCaseRunningAndSuccess) {
  world_.AnswerPrefix(
      "sc.exe", {"query"},
      {FakeResponse::Output("STATE : 4 running\r\n"),
       FakeResponse::Failure(1, "STATE : 4 RUNNING\r\n"), FakeResponse::Output("xxRUNNINGxx")});
  EXPECT_FALSE(tools().Running());
  EXPECT_FALSE(tools().Running());
  EXPECT_TRUE(tools().Running());
}

// Without the system tools sc cannot start, so Running is false and no call is recorded.
TEST(Running, FalseWhenScCannotBeStarted) {
  FakeWorld world;
  world.InstallWireGuard();
  world.SetServiceState("RUNNING");
  auto env = world.ApplyToProcess();
  EXPECT_FALSE(Locate()->Running());
  EXPECT_TRUE(world.Calls().empty());
}

// A 3 s old handshake ends the wait after a single latest-handshakes run, with no sc query.
TEST_F(ToolsTest, WaitForHandshakeSucceedsAtOnceWithARecentHandshake) {
  world_.SetServiceState("RUNNING");
  world_.Scenario()["wg"] = {{"handshakeAgeSeconds", 3}};
  world_.WriteScenario();
  ASSERT_FALSE(tools().WaitForHandshake(4s).has_value());
  EXPECT_THAT(argsOf(world_.Calls()),
              ElementsAre(Args{"wg.exe", "show", "QuelmarisVPN", "latest-handshakes"}));
}

// A failed run and a peer reporting 0 are both retried.
TEST_F(ToolsTest, WaitForHandshakeAsksAgainAfterAFailedRunOrNoHandshake) {
  world_.SetServiceState("RUNNING");
  world_.Scenario()["wg"] = {{"handshakeAgeSeconds", 1}};
  world_.WriteScenario();
  world_.Answer(
      "wg.exe", {"show", "QuelmarisVPN", "latest-handshakes"},
      {FakeResponse::Failure(1), FakeResponse::Output("peer\t0\n"), FakeResponse::Builtin()});
  // Well within the limit: the pauses before the second and third runs are 50 and 100 ms.
  ASSERT_FALSE(tools().WaitForHandshake(4s).has_value());
  EXPECT_EQ(world_.CallsOf("wg.exe").size(), 3u);
}

TEST_F(ToolsTest, WaitForHandshakeNoticesTheFirstHandshakeSoonAfterTheInstall) {
  // The first handshake lands a while after the install; until then the peer reports 0.
  world_.Scenario()["wg"] = {{"handshakeAgeSeconds", 0}, {"handshakeDelayMs", 60000}};
  world_.WriteScenario();
  ASSERT_FALSE(tools().Install(kConfig, runtimeDir()).has_value());
  auto err = tools().WaitForHandshake(300ms);
  ASSERT_TRUE(err.has_value());
  EXPECT_EQ(err->Text(), "等待 WireGuard 握手超时");
  // It asked more than once within 300 ms (at 0, 50 and 150 ms at the latest, runs permitting)
  // and never more often than the schedule lets it: 0, 50, 150, 250.
  const auto asked = world_.CallsOf("wg.exe").size() - 1;  // the install's own "show"
  EXPECT_GE(asked, 2u);
  EXPECT_LE(asked, 4u);

  // Now the handshake has landed: the next question sees it.
  auto state = world_.State();
  // Moves the fake's installation time back 61 s, past the 60000 ms handshake delay, so the next
  // question sees a handshake.
  state["installedAtUs"] = state["installedAtUs"].get<long long>() - 61'000'000;
  world_.SetState(state);
  // Clears the record so the count below covers only the new wait.
  world_.ClearCalls();
  ASSERT_FALSE(tools().WaitForHandshake(4s).has_value());
  EXPECT_EQ(world_.CallsOf("wg.exe").size(), 1u);
}

// A 181 s old handshake lies just outside the 180 s window, so the wait times out.
TEST_F(ToolsTest, WaitForHandshakeTimesOut) {
  world_.SetServiceState("RUNNING");
  world_.Scenario()["wg"] = {{"handshakeAgeSeconds", 181}};
  world_.WriteScenario();
  auto err = tools().WaitForHandshake(1s);
  ASSERT_TRUE(err.has_value());
  EXPECT_EQ(err->Text(), "等待 WireGuard 握手超时");
  // One check at once, then at 50, 150, 250, ... ms: never more than the schedule allows.
  const auto asked = world_.CallsOf("wg.exe").size();
  EXPECT_GE(asked, 2u);
  // Runs at 0 and 50 ms plus the nine from 150 to 950 ms fit in 1 s: 1 + 1 + 9 = 11.
  EXPECT_LE(asked, 11u);
}

// A zero limit times out before any program runs.
TEST_F(ToolsTest, WaitForHandshakeWithoutTimeChecksNothing) {
  auto err = tools().WaitForHandshake(0ms);
  ASSERT_TRUE(err.has_value());
  EXPECT_EQ(err->Text(), "等待 WireGuard 握手超时");
  EXPECT_TRUE(world_.Calls().empty());
}

// Statistics checks sc first, then sums transfer (1000 + 24 = 1024 received, 2000 + 48 = 2048
// sent) and takes the newest handshake.
TEST_F(ToolsTest, StatisticsReadsCountersAndTheNewestHandshake) {
  world_.SetServiceState("RUNNING");
  world_.Scenario()["wg"] = {
      {"transfer", "peerA\t1000\t2000\r\npeerB\t24\t48\r\n"},
      {"latestHandshakes", "peerA\t1700000000\npeerB\t1700000042\n"},
  };
  world_.WriteScenario();
  auto stats = tools().Statistics();
  ASSERT_TRUE(stats.has_value()) << stats.error().Text();
  EXPECT_EQ(stats->ReceiveBytes, 1024u);
  EXPECT_EQ(stats->SendBytes, 2048u);
  EXPECT_TRUE(stats->HasLatestHandshake);
  EXPECT_EQ(stats->LatestHandshake.Unix(), 1700000042);
  EXPECT_THAT(argsOf(world_.Calls()),
              ElementsAre(Args{"sc.exe", "query", kService},
                          Args{"wg.exe", "show", "QuelmarisVPN", "transfer"},
                          Args{"wg.exe", "show", "QuelmarisVPN", "latest-handshakes"}));
}

// The built-in peer reports zero counters and handshake 0, so no handshake is found.
TEST_F(ToolsTest, StatisticsWithoutHandshakeLeavesTheZeroTime) {
  world_.SetServiceState("RUNNING");
  auto stats = tools().Statistics();  // built-in: one peer, zero counters, handshake 0
  ASSERT_TRUE(stats.has_value()) << stats.error().Text();
  EXPECT_EQ(stats->ReceiveBytes, 0u);
  EXPECT_FALSE(stats->HasLatestHandshake);
  EXPECT_TRUE(stats->LatestHandshake.IsZero());
}

// A stopped service gives the not-running error before wg is asked.
TEST_F(ToolsTest, StatisticsOnAStoppedTunnelDoesNotRunWg) {
  world_.SetServiceState("STOPPED");
  auto stats = tools().Statistics();
  ASSERT_FALSE(stats.has_value());
  EXPECT_EQ(stats.error().Text(), "WireGuard 隧道未运行");
  EXPECT_TRUE(world_.CallsOf("wg.exe").empty());
}

// Failed runs report their exit status without their output ("out" and "err" are absent); unusable
// transfer text gives parseTransfer's own message.
TEST(Tools, StatisticsErrors) {
  struct Case {
    const char* name;
    std::vector<std::pair<Args, FakeResponse>> answers;
    std::string error;
  };
  const Case cases[] = {
      {"transfer fails",
       {{{"show", "QuelmarisVPN", "transfer"}, FakeResponse::Failure(1, "out", "err")}},
       "读取 WireGuard 流量: exit status 1"},
      {"handshakes fail",
       {{{"show", "QuelmarisVPN", "latest-handshakes"}, FakeResponse::Failure(2)}},
       "读取 WireGuard 握手状态: exit status 2"},
      {"transfer malformed",
       {{{"show", "QuelmarisVPN", "transfer"}, FakeResponse::Output("peer\tx\ty\n")}},
       "WireGuard 没有返回有效流量数据"},
  };
  for (const auto& c : cases) {
    FakeWorld world;
    world.InstallWireGuard();
    world.InstallSystemTools();
    world.SetServiceState("RUNNING");
    auto env = world.ApplyToProcess();
    for (const auto& [args, response] : c.answers) world.Answer("wg.exe", args, {response});
    auto stats = Locate()->Statistics();
    ASSERT_FALSE(stats.has_value()) << c.name;
    EXPECT_EQ(stats.error().Text(), c.error) << c.name;
  }
}

}  // namespace
}  // namespace quelmaris::wireguard
