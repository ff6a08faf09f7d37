/*
 * Checks that writeReadyFile creates missing directories and writes compact JSON with
 * listenAddress then serverIp, through a temporary file that is renamed into place. It also checks
 * that blank paths are refused and that a link at the temporary name is not followed. encodeReady
 * and DecodeReady are checked for field order and for which JSON objects they accept.
 */
#include "tcprelay/ready_file.h"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include "support/temp_dir.h"
#include "sys/files.h"

namespace quelmaris::tcprelay {
namespace {

TEST(WriteReadyFile, WritesCompactJSONThroughATemporaryFile) {
  testsupport::TempDir dir;
  const std::string path = dir.Join("a/b/tcp-relay-cfg.ready");
  // The function returns an error only on failure, so an empty result means success.
  ASSERT_FALSE(writeReadyFile(path, "127.0.0.1:50123", "198.51.100.20").has_value());
  auto text = sys::ReadFile(path);
  ASSERT_TRUE(text.has_value());
  EXPECT_EQ(*text, R"({"listenAddress":"127.0.0.1:50123","serverIp":"198.51.100.20"})");
  // The temporary name is gone once the file has been moved into place.
  EXPECT_FALSE(sys::FileExists(path + ".tmp"));
  struct stat st {};
  ASSERT_EQ(::stat(path.c_str(), &st), 0);
  // Only the owner may read or write the file, and only the owner may enter the directories
  // created for it.
  EXPECT_EQ(st.st_mode & 0777, 0600u);
  for (const char* sub : {"a", "a/b"}) {
    ASSERT_EQ(::stat(dir.Join(sub).c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 0777, 0700u) << sub;
  }

  // An existing file is replaced whole.
  ASSERT_FALSE(writeReadyFile(path, "127.0.0.1:1", "192.0.2.1").has_value());
  EXPECT_EQ(*sys::ReadFile(path), R"({"listenAddress":"127.0.0.1:1","serverIp":"192.0.2.1"})");
}

TEST(WriteReadyFile, BlankPathIsRefused) {
  for (const char* path : {"", "   ", "\t\n"}) {
    auto err = writeReadyFile(path, "127.0.0.1:1", "192.0.2.1");
    ASSERT_TRUE(err.has_value());
    EXPECT_EQ(err->Text(), "TCP/TLS 备用通道缺少就绪文件");
  }
}

TEST(WriteReadyFile, FileSystemErrorsComeBackUnwrapped) {
  testsupport::TempDir dir;
  ASSERT_FALSE(sys::WriteFile(dir.Join("plain"), "x", 0600).has_value());
  // "plain" is a regular file, so creating a directory under it fails with the file system's own
  // error.
  auto err = writeReadyFile(dir.Join("plain/relay.ready"), "127.0.0.1:1", "192.0.2.1");
  ASSERT_TRUE(err.has_value());
  EXPECT_EQ(err->Text().find("TCP/TLS"), std::string::npos) << err->Text();
}

// The helper runs elevated; a link left at the temporary name must not carry its write elsewhere.
TEST(WriteReadyFile, NeverWritesThroughALinkLeftAtTheTemporaryName) {
  testsupport::TempDir dir;
  const std::string victim = dir.Join("victim");
  ASSERT_FALSE(sys::WriteFile(victim, "keep me", 0644).has_value());
  const std::string path = dir.Join("tcp-relay-cfg.ready");
  // A link is planted at the exact temporary name the write uses.
  ASSERT_EQ(::symlink(victim.c_str(), (path + ".tmp").c_str()), 0);
  ASSERT_FALSE(writeReadyFile(path, "127.0.0.1:50123", "198.51.100.20").has_value());
  EXPECT_EQ(sys::ReadFile(victim).value_or(""), "keep me");
  EXPECT_EQ(sys::ReadFile(path).value_or(""),
            R"({"listenAddress":"127.0.0.1:50123","serverIp":"198.51.100.20"})");
  struct stat st {};
  // lstat does not follow links, so this proves the final path is a regular file, not the planted
  // link.
  ASSERT_EQ(::lstat(path.c_str(), &st), 0);
  EXPECT_TRUE(S_ISREG(st.st_mode));
}

TEST(ReadyFile, EncodesBothMembersInOrderAndDecodesThemBack) {
  const Ready ready{"127.0.0.1:50123", "198.51.100.20"};
  auto text = encodeReady(ready);
  ASSERT_TRUE(text.has_value());
  EXPECT_EQ(*text, R"({"listenAddress":"127.0.0.1:50123","serverIp":"198.51.100.20"})");
  auto decoded = DecodeReady(*text);
  ASSERT_TRUE(decoded.has_value());
  EXPECT_EQ(decoded->ListenAddress, ready.ListenAddress);
  EXPECT_EQ(decoded->ServerIP, ready.ServerIP);
}

TEST(ReadyFile, DecodeTakesAnyObjectWithTextMembers) {
  struct Case {
    const char* text;
    const char* listen;
    const char* server;
  };
  const Case cases[] = {
      {R"({"serverIp":"192.0.2.1","listenAddress":"127.0.0.1:1"})", "127.0.0.1:1", "192.0.2.1"},
      {R"( {"listenAddress":"127.0.0.1:1","other":[1]} )", "127.0.0.1:1", ""},
      {R"({"listenAddress":null})", "", ""},
      {"{}", "", ""},
  };
  for (const auto& c : cases) {
    auto decoded = DecodeReady(c.text);
    ASSERT_TRUE(decoded.has_value()) << c.text;
    EXPECT_EQ(decoded->ListenAddress, c.listen) << c.text;
    EXPECT_EQ(decoded->ServerIP, c.server) << c.text;
  }
}

TEST(ReadyFile, DecodeRefusesWhatIsNotAReadyObject) {
  for (const char* text :
       {"", "{", R"({"listenAddress":"127.0.0.1:1"} x)", "null", "[]", R"("127.0.0.1:1")",
        R"({"listenAddress":5})", R"({"listenAddress":"127.0.0.1:1","serverIp":false})"}) {
    EXPECT_FALSE(DecodeReady(text).has_value()) << text;
  }
}

}  // namespace
}  // namespace quelmaris::tcprelay
