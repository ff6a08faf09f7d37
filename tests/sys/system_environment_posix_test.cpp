// The environment of the programs the commands start: the POSIX stand-in's system directory
// (the absolute folders of PATH) and its named variables, nothing else of the caller's.
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <fstream>
#include <map>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "support/fake_tools.h"
#include "support/temp_dir.h"
#include "sys/files.h"
#include "sys/process.h"
#include "sys/system_environment.h"
#include "sys/system_tools.h"

namespace quelmaris::sys {
namespace {

using namespace std::chrono_literals;
using ::testing::ElementsAre;

constexpr const char* kSystemPath = "/usr/local/sbin:/usr/local/bin:/usr/sbin:/usr/bin:/sbin:/bin";

std::vector<std::string> lines(std::string_view text) {
  std::vector<std::string> out;
  std::istringstream in{std::string(text)};
  for (std::string line; std::getline(in, line);) out.push_back(line);
  return out;
}

// This process with the variables a user can set for the processes they start later, and the
// ones the stand-in passes on.
class SystemEnvironmentTest : public ::testing::Test {
 protected:
  SystemEnvironmentTest() {
    planted_.Set("PSModulePath", dir_.Join("planted/Modules"));
    planted_.Set("PATH", "rel::" + dir_.Path() + ":" + std::string(kSystemPath) + ":.");
    planted_.Set("TEMP", dir_.Join("planted/temp"));
    planted_.Set("TMP", dir_.Join("planted/temp"));
    planted_.Set("TMPDIR", dir_.Join("planted/temp"));
    planted_.Set("LD_PRELOAD", dir_.Join("planted/lib.so"));
    planted_.Set("QUELMARIS_API_URL", "https://127.0.0.1:1/");
    planted_.Set("LOCALAPPDATA", "/store/base");
    planted_.Set("HOME", "/home/user");
    planted_.Set("SSL_CERT_FILE", "/ca.pem");
    planted_.Set("QUELMARIS_FAKE_WORLD", "/world");
    for (const char* name : {"ProgramFiles", "SSL_CERT_DIR", "QUELMARIS_FAKE_DOS_DEVICES"}) {
      planted_.Set(name, std::nullopt);
    }
  }

  std::vector<std::string> Expected() const {
    return {"HOME=/home/user", "LOCALAPPDATA=/store/base",
            "PATH=" + dir_.Path() + ":" + std::string(kSystemPath), "QUELMARIS_FAKE_WORLD=/world",
            "SSL_CERT_FILE=/ca.pem"};
  }

  testsupport::TempDir dir_;
  testsupport::ScopedEnvironment planted_;
};

TEST_F(SystemEnvironmentTest, IsTheAbsoluteSearchPathAndTheNamedVariablesOnly) {
  EXPECT_EQ(SystemEnvironment(), Expected());
}

TEST_F(SystemEnvironmentTest, ReachesTheProgramWhole) {
  auto r = RunProgram("/usr/bin/env", {},
                      RunOptions().Collect(Capture::Output).Environment(SystemEnvironment()));
  ASSERT_TRUE(r.ok());
  EXPECT_EQ(lines(r.output.view()), Expected());

  // Without one, the program inherits this process's environment, planted variables and all.
  auto inherited = RunProgram("/usr/bin/env", {}, RunOptions().Collect(Capture::Output));
  ASSERT_TRUE(inherited.ok());
  EXPECT_NE(std::string(inherited.output.view()).find("PSModulePath="), std::string::npos);
}

TEST_F(SystemEnvironmentTest, SystemToolsGetItWhateverTheOptionsSay) {
  // env(1) itself under a tool's name: a shell would add variables of its own.
  ASSERT_EQ(::symlink("/usr/bin/env", dir_.Join("quelmaris-env-tool").c_str()), 0);
  auto r = RunSystemTool("quelmaris-env-tool", {},
                         RunOptions().Collect(Capture::Output).Environment({"PSModulePath=x"}));
  ASSERT_TRUE(r.ok()) << r.error->Text();
  EXPECT_EQ(lines(r.output.view()), Expected());
}

TEST_F(SystemEnvironmentTest, DetachedProgramsGetIt) {
  const std::string log = dir_.Join("env.log");
  auto pid = StartDetached("/usr/bin/env", {}, log);
  ASSERT_TRUE(pid) << pid.error().Text();
  std::vector<std::string> seen;
  for (int i = 0; i < 250 && seen.size() < Expected().size(); ++i) {
    std::this_thread::sleep_for(20ms);
    if (auto text = ReadFile(log)) seen = lines(*text);
  }
  EXPECT_EQ(seen, Expected());
}

}  // namespace
}  // namespace quelmaris::sys
