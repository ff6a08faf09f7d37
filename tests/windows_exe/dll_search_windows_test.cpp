// A user who can write the program's folder puts DLLs there under the names of those the program
// uses; an elevated run must not load them. Under Wine, a native-first override stands in for
// Windows' search of the program's folder before System32.
#include <gtest/gtest.h>
#include <windows.h>

#include <filesystem>
#include <optional>
#include <string>
#include <vector>

#include "build_config.h"
#include "support/scoped_variable.h"
#include "support/temp_dir.h"
#include "support/wine_path.h"
#include "sys/env.h"
#include "sys/process.h"
#include "sys/utf16.h"
#include "windows_exe/exe_under_test.h"

namespace quelmaris {
namespace {

using testsupport::ScopedVariable;

namespace fs = std::filesystem;

// The DLLs the program imports that Windows does not keep as known DLLs.
const char* const kPlantable[] = {"bcrypt", "crypt32", "secur32", "winhttp"};

// Wine takes its own built-in DLLs before a DLL in the program's folder unless told otherwise
// (Windows searches the program's folder first anyway). The override applies to programs of
// one file name only, so the other tests of the same prefix keep Wine's defaults; Wine reads
// it from the registry, not from the environment of a program started by a Windows one.
class NativeFirst {
 public:
  explicit NativeFirst(const std::wstring& program)
      : key_(L"Software\\Wine\\AppDefaults\\" + program + L"\\DllOverrides") {
    HKEY key = nullptr;
    EXPECT_EQ(::RegCreateKeyExW(HKEY_CURRENT_USER, key_.c_str(), 0, nullptr, 0, KEY_SET_VALUE,
                                nullptr, &key, nullptr),
              ERROR_SUCCESS);
    if (key == nullptr) return;
    static const wchar_t kOrder[] = L"native,builtin";
    for (const char* name : kPlantable) {
      EXPECT_EQ(::RegSetValueExW(key, sys::Widen(name).c_str(), 0, REG_SZ,
                                 reinterpret_cast<const BYTE*>(kOrder), sizeof kOrder),
                ERROR_SUCCESS);
    }
    ::RegCloseKey(key);
  }
  ~NativeFirst() { ::RegDeleteTreeW(HKEY_CURRENT_USER, key_.c_str()); }
  NativeFirst(const NativeFirst&) = delete;
  NativeFirst& operator=(const NativeFirst&) = delete;

 private:
  std::wstring key_;
};

fs::path widePath(const std::string& utf8) { return fs::path(sys::Widen(utf8)); }

class PlantedDlls : public ::testing::Test {
 protected:
  void SetUp() override {
    fs::copy_file(widePath(testsupport::ExeUnderTest()), widePath(program_));
    for (const char* name : kPlantable) {
      fs::copy_file(widePath(testsupport::WinePath(QUELMARIS_PLANTED_DLL)),
                    widePath(folder_.Join(std::string(name) + ".dll")));
    }
  }

  // The markers that planted DLLs left, by file name.
  std::vector<std::string> Loaded() const {
    std::vector<std::string> names;
    for (const auto& entry : fs::directory_iterator(widePath(folder_.Path()))) {
      if (entry.path().extension() == L".loaded") {
        names.push_back(sys::Narrow(entry.path().filename().native()));
      }
    }
    return names;
  }

  sys::RunResult Run(const std::vector<std::string>& args) const {
    return sys::RunProgram(program_, args, sys::RunOptions().Collect(sys::Capture::Output));
  }

  static constexpr const char* kCopyName = "quelmaris-planted-beside.exe";
  testsupport::TempDir folder_;
  const std::string program_ = folder_.Join(kCopyName);
  NativeFirst overrides_{sys::Widen(kCopyName)};
};

TEST_F(PlantedDlls, AreNotLoadedAndTheCommandsStillWork) {
  auto version = Run({"version"});
  EXPECT_FALSE(version.error) << version.error->Text();
  EXPECT_EQ(version.output.view(), std::string(QUELMARIS_VERSION) + "\n");

  // Uses the store and SHA-256 (bcrypt).
  auto selfTest = Run({"self-test"});
  EXPECT_FALSE(selfTest.error) << selfTest.error->Text();

  // Loads WinHTTP, then fails to reach a closed port.
  ScopedVariable api("QUELMARIS_API_URL", "https://localhost:1");
  auto regions = Run({"regions"});
  ASSERT_TRUE(regions.error);
  EXPECT_EQ(regions.error->Text(), "exit status 1");

  EXPECT_EQ(Loaded(), std::vector<std::string>{});
}

}  // namespace
}  // namespace quelmaris
