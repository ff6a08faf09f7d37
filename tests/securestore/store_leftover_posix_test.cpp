// A temporary file that an earlier save left behind and that cannot be replaced now: the save
// names why (a read-only folder, a folder in its place), never only that the name exists.
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <filesystem>
#include <string>

#include "securestore/store.h"
#include "store_fixture.h"
#include "sys/files.h"

namespace quelmaris::securestore {
namespace {

constexpr uid_t kNobody = 65534;

class StoreLeftoverTest : public SecureStoreTest {
 protected:
  std::string Dir() const { return data_.Join("QuelmarisVPN"); }
  std::string Leftover() const { return Dir() + "/session.dpapi.tmp"; }

  static Status SaveSession(const std::string& dir) {
    return Store::New(dir).Save("session", JsonValue::Object().Add("accessToken", "t"));
  }

  // The save's error text as the folder's owner sees it: a process of that user when the test
  // runs as root (for whom the bits of a folder stop nothing), else this one.
  std::string SaveErrorAsOwner() {
    if (::geteuid() != 0) {
      const Status err = SaveSession(Dir());
      return err ? err->Text() : "saved";
    }
    const std::string home = data_.Join("home");
    std::filesystem::create_directories(home);
    for (const std::string& path : {data_.Path(), home, Dir(), Leftover()}) {
      if (::lchown(path.c_str(), kNobody, kNobody) != 0) return std::strerror(errno);
    }
    int pipeFds[2];
    if (::pipe(pipeFds) != 0) return std::strerror(errno);
    const pid_t pid = ::fork();
    if (pid == 0) {
      ::close(pipeFds[0]);
      std::string text = "could not become the owner";
      if (::setgid(kNobody) == 0 && ::setuid(kNobody) == 0) {
        UseHome(home);
        const Status err = SaveSession(Dir());
        text = err ? err->Text() : "saved";
      }
      (void)!::write(pipeFds[1], text.data(), text.size());
      ::_exit(0);
    }
    ::close(pipeFds[1]);
    std::string text;
    char buffer[512];
    for (ssize_t n; (n = ::read(pipeFds[0], buffer, sizeof buffer)) > 0;) text.append(buffer, n);
    ::close(pipeFds[0]);
    ::waitpid(pid, nullptr, 0);
    return text;
  }
};

TEST_F(StoreLeftoverTest, AnEmptyLeftoverInAFolderThatBecameReadOnlyNamesTheCause) {
  std::filesystem::create_directories(Dir());
  ASSERT_FALSE(sys::WriteFile(Leftover(), "", 0600));
  ASSERT_EQ(::chmod(Dir().c_str(), 0555), 0);
  EXPECT_EQ(SaveErrorAsOwner(), "写入临时安全文件: remove " + Leftover() + ": Permission denied");
  ASSERT_EQ(::chmod(Dir().c_str(), 0700), 0);
}

TEST_F(StoreLeftoverTest, AFolderInPlaceOfTheTemporaryFileNamesTheCause) {
  std::filesystem::create_directories(Leftover() + "/inside");
  const Status err = SaveSession(Dir());
  ASSERT_TRUE(err.has_value());
  EXPECT_EQ(err->Text(), "写入临时安全文件: remove " + Leftover() + ": Is a directory");
}

TEST_F(StoreLeftoverTest, AnEmptyLeftoverInAWritableFolderIsReplaced) {
  std::filesystem::create_directories(Dir());
  ASSERT_FALSE(sys::WriteFile(Leftover(), "", 0600));
  ASSERT_FALSE(SaveSession(Dir()));
  EXPECT_FALSE(std::filesystem::exists(Leftover()));
  EXPECT_TRUE(std::filesystem::exists(Dir() + "/session.dpapi"));
}

}  // namespace
}  // namespace quelmaris::securestore
