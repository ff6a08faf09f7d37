#include <gtest/gtest.h>
#include <windows.h>

#include <system_error>

#include "base/error.h"

namespace quelmaris {
namespace {

// Windows reports a missing file and a missing folder on the way with two different codes;
// both mean the file is not there.
TEST(ErrorTest, FromSystemRecognisesAMissingFileReportedByWindows) {
  for (const wchar_t* path :
       {L"C:\\quelmaris-no-such-file.txt", L"C:\\quelmaris-no-such-dir\\file.txt"}) {
    HANDLE h = ::CreateFileW(path, GENERIC_READ, 0, nullptr, OPEN_EXISTING, 0, nullptr);
    ASSERT_EQ(h, INVALID_HANDLE_VALUE);
    const DWORD code = ::GetLastError();
    Error error =
        Error::FromSystem(std::error_code(static_cast<int>(code), std::system_category()), "open");
    EXPECT_TRUE(error.Is(Condition::NotExist)) << code << ' ' << error.Text();
    EXPECT_EQ(error.Text().rfind("open: ", 0), 0u) << error.Text();
  }
  Error denied = Error::FromSystem(
      std::error_code(static_cast<int>(ERROR_ACCESS_DENIED), std::system_category()), "open");
  EXPECT_FALSE(denied.Is(Condition::NotExist));
}

}  // namespace
}  // namespace quelmaris
