#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <string>

#include "cli/acquisition_record.h"
#include "support/temp_dir.h"
#include "sys/files.h"

namespace quelmaris::cli {
namespace {

class AcquisitionLinkTest : public ::testing::Test {
 protected:
  std::string Runtime() const { return dir_.Join("runtime"); }
  std::string RecordPath() const { return Runtime() + "/" + std::string(kAcquisitionRecordFile); }
  testsupport::TempDir dir_;
};

// Only an elevated run writes the record: a link in its place is never read through.
TEST_F(AcquisitionLinkTest, ALinkedRecordIsRefused) {
  AcquisitionRecord record;
  record.acquired.push_back(Acquisition::ForTunnel());
  ASSERT_EQ(saveAcquisitions(Runtime(), record), std::nullopt);
  const std::string elsewhere = dir_.Join("elsewhere.json");
  ASSERT_EQ(sys::WriteFile(elsewhere, EncodeAcquisitions(record), 0600), std::nullopt);
  ASSERT_EQ(::unlink(RecordPath().c_str()), 0);
  ASSERT_EQ(::symlink(elsewhere.c_str(), RecordPath().c_str()), 0);
  EXPECT_FALSE(loadAcquisitions(Runtime()).has_value());
}

// The write replaces a link at either name; it never writes through one.
TEST_F(AcquisitionLinkTest, SavingNeverWritesThroughALink) {
  ASSERT_EQ(saveAcquisitions(Runtime(), AcquisitionRecord{}), std::nullopt);
  const std::string target = dir_.Join("target");
  ASSERT_EQ(sys::WriteFile(target, "untouched", 0600), std::nullopt);
  ASSERT_EQ(::symlink(target.c_str(), (RecordPath() + ".new").c_str()), 0);
  ASSERT_EQ(::symlink(target.c_str(), RecordPath().c_str()), 0);
  AcquisitionRecord record;
  record.unrevoked = {"dev-1"};
  ASSERT_EQ(saveAcquisitions(Runtime(), record), std::nullopt);
  auto content = sys::ReadFile(target);
  ASSERT_TRUE(content.has_value());
  EXPECT_EQ(*content, "untouched");
  struct stat st {};
  ASSERT_EQ(::lstat(RecordPath().c_str(), &st), 0);
  EXPECT_TRUE(S_ISREG(st.st_mode));
  EXPECT_EQ(st.st_mode & 0777, 0600u);
  auto loaded = loadAcquisitions(Runtime());
  ASSERT_TRUE(loaded.has_value());
  EXPECT_EQ(*loaded, record);
}

// The folder is made private to this user, whatever the bits it had.
TEST_F(AcquisitionLinkTest, TheFolderIsPrivate) {
  ASSERT_EQ(::mkdir(Runtime().c_str(), 0777), 0);
  ASSERT_EQ(::chmod(Runtime().c_str(), 0777), 0);
  AcquisitionRecord record;
  record.unrevoked = {"dev-1"};
  ASSERT_EQ(saveAcquisitions(Runtime(), record), std::nullopt);
  struct stat st {};
  ASSERT_EQ(::stat(Runtime().c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0700u);
}

}  // namespace
}  // namespace quelmaris::cli
