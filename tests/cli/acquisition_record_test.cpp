/*
 * Tests the acquisition record at two levels: the encoder and decoder that turn an
 * AcquisitionRecord into compact JSON and back, and saveAcquisitions and loadAcquisitions, which
 * keep that JSON in a file under a runtime folder. The file tests save first and then load, so
 * each load reads what the last save left, including the removal of the file when the record is
 * empty. fullRecord has one entry of each kind and every optional member, so one value drives the
 * exact-text, round-trip and damage tests.
 */
#include "cli/acquisition_record.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "support/temp_dir.h"
#include "sys/files.h"
#include "sys/private_files.h"

namespace quelmaris::cli {
namespace {

// One entry of each of the four kinds, listed bottom to top, with every optional top-level member
// set so that the encoding leaves nothing out.
AcquisitionRecord fullRecord() {
  AcquisitionRecord record;
  record.acquired = {
      Acquisition::ForAllocation("dev-1"), Acquisition::ForBypassRoute("192.0.2.9"),
      Acquisition::ForRelayHelper(4242, "C:\\r\\tcp-relay-c.stop", "C:\\r\\tcp-relay-c.ready"),
      Acquisition::ForTunnel()};
  record.configurationID = "cfg-1";
  record.replacedPrevious = true;
  record.unrevoked = {"dev-0"};
  return record;
}

TEST(AcquisitionRecordTest, EncodesEachKindWithItsOwnMembersOnly) {
  // Each kind carries only its own members (a tunnel carries just its kind), the record's members
  // follow the list in a fixed order, and JSON escaping doubles the backslashes.
  EXPECT_EQ(EncodeAcquisitions(fullRecord()),
            R"({"acquired":[{"kind":"allocation","deviceId":"dev-1"},)"
            R"({"kind":"bypassRoute","address":"192.0.2.9"},)"
            R"({"kind":"relayHelper","pid":4242,"stopFile":"C:\\r\\tcp-relay-c.stop",)"
            R"("readyFile":"C:\\r\\tcp-relay-c.ready"},{"kind":"tunnel"}],)"
            R"("configurationId":"cfg-1","replacedPrevious":true,"unrevoked":["dev-0"]})");
  // An empty record still writes both lists but drops configurationId and replacedPrevious.
  EXPECT_EQ(EncodeAcquisitions(AcquisitionRecord{}), R"({"acquired":[],"unrevoked":[]})");
}

TEST(AcquisitionRecordTest, DecodesWhatItEncodes) {
  auto decoded = DecodeAcquisitions(EncodeAcquisitions(fullRecord()));
  ASSERT_TRUE(decoded.has_value()) << decoded.error().Text();
  EXPECT_EQ(*decoded, fullRecord());
  // The order is the stack's: the first entry is the bottom.
  EXPECT_EQ(decoded->acquired.front().kind, AcquisitionKind::Allocation);
  EXPECT_EQ(decoded->acquired.back().kind, AcquisitionKind::Tunnel);
}

TEST(AcquisitionRecordTest, RefusesWhatItNeverWrites) {
  // Each text breaks one rule: it is empty or cut off, is a top-level array, has acquired missing
  // or not an array, has a non-object entry, has an unknown or missing kind, or gives a member the
  // wrong JSON type.
  const std::vector<std::string> damaged = {
      "",
      "{",
      "[]",
      R"({"unrevoked":[]})",
      R"({"acquired":{}})",
      R"({"acquired":[1]})",
      R"({"acquired":[{"kind":"firewall"}]})",
      R"({"acquired":[{}]})",
      R"({"acquired":[{"kind":"relayHelper","pid":"42"}]})",
      R"({"acquired":[{"kind":"allocation","deviceId":7}]})",
      R"({"acquired":[],"unrevoked":"dev-1"})",
      R"({"acquired":[],"replacedPrevious":"yes"})",
  };
  for (const auto& text : damaged) {
    EXPECT_FALSE(DecodeAcquisitions(text).has_value()) << text;
  }
}

// Places the runtime folder inside a fresh temporary directory, so each test starts with no
// record.
class AcquisitionFileTest : public ::testing::Test {
 protected:
  std::string Runtime() const { return dir_.Join("runtime"); }
  std::string RecordPath() const {
    return sys::JoinPath(Runtime(), std::string(kAcquisitionRecordFile));
  }
  testsupport::TempDir dir_;
};

TEST_F(AcquisitionFileTest, NoRecordReadsAsEmpty) {
  auto loaded = loadAcquisitions(Runtime());
  ASSERT_TRUE(loaded.has_value()) << loaded.error().Text();
  EXPECT_TRUE(loaded->empty());
}

// Each save writes the whole stack: push a tunnel over an allocation, pop it, then clear, with a
// load after each save to check that the file holds exactly the last record.
TEST_F(AcquisitionFileTest, PushAndClearGoThroughTheFile) {
  AcquisitionRecord record;
  record.acquired.push_back(Acquisition::ForAllocation("dev-1"));
  ASSERT_EQ(saveAcquisitions(Runtime(), record), std::nullopt);
  record.acquired.push_back(Acquisition::ForTunnel());
  ASSERT_EQ(saveAcquisitions(Runtime(), record), std::nullopt);
  auto loaded = loadAcquisitions(Runtime());
  ASSERT_TRUE(loaded.has_value()) << loaded.error().Text();
  EXPECT_EQ(*loaded, record);
  // The temporary name is gone once the record took its place.
  EXPECT_FALSE(sys::FileExists(RecordPath() + ".new"));

  record.acquired.pop_back();
  ASSERT_EQ(saveAcquisitions(Runtime(), record), std::nullopt);
  loaded = loadAcquisitions(Runtime());
  ASSERT_TRUE(loaded.has_value());
  EXPECT_EQ(loaded->acquired, std::vector<Acquisition>{Acquisition::ForAllocation("dev-1")});

  // Cleared entirely, no file is left behind.
  ASSERT_EQ(saveAcquisitions(Runtime(), AcquisitionRecord{}), std::nullopt);
  EXPECT_FALSE(sys::FileExists(RecordPath()));
}

// A record with no acquisitions but an owed revocation is not empty, so the file stays and the
// owed device id loads back.
TEST_F(AcquisitionFileTest, OnlyRevocationsOwedKeepTheFile) {
  AcquisitionRecord record;
  record.unrevoked = {"dev-1"};
  ASSERT_EQ(saveAcquisitions(Runtime(), record), std::nullopt);
  auto loaded = loadAcquisitions(Runtime());
  ASSERT_TRUE(loaded.has_value());
  EXPECT_EQ(loaded->unrevoked, std::vector<std::string>{"dev-1"});
  EXPECT_TRUE(loaded->acquired.empty());
}

// A leftover at the temporary name (a crash between the write and the rename) is replaced, and
// the record it would have replaced stays whole until then.
TEST_F(AcquisitionFileTest, ALeftoverTemporaryFileIsReplaced) {
  AcquisitionRecord record = fullRecord();
  ASSERT_EQ(saveAcquisitions(Runtime(), record), std::nullopt);
  // Plants a cut-off JSON fragment at the temporary name; the load must ignore it and read the
  // intact record.
  ASSERT_EQ(sys::WriteFile(RecordPath() + ".new", "{\"acquired\":[{\"kind\":", 0600), std::nullopt);
  auto loaded = loadAcquisitions(Runtime());
  ASSERT_TRUE(loaded.has_value());
  EXPECT_EQ(*loaded, record);
  record.unrevoked.clear();
  // The next save overwrites the leftover before renaming it into place.
  ASSERT_EQ(saveAcquisitions(Runtime(), record), std::nullopt);
  loaded = loadAcquisitions(Runtime());
  ASSERT_TRUE(loaded.has_value());
  EXPECT_EQ(*loaded, record);
  EXPECT_FALSE(sys::FileExists(RecordPath() + ".new"));
}

// The text parses as JSON but names an unknown kind; the error must contain the phrase searched
// for below.
TEST_F(AcquisitionFileTest, ADamagedRecordIsRefused) {
  ASSERT_EQ(saveAcquisitions(Runtime(), fullRecord()), std::nullopt);
  ASSERT_EQ(sys::WriteFile(RecordPath(), "{\"acquired\":[{\"kind\":\"x\"}]}", 0600), std::nullopt);
  auto loaded = loadAcquisitions(Runtime());
  ASSERT_FALSE(loaded.has_value());
  EXPECT_NE(loaded.error().Text().find("连接中断记录已损坏"), std::string::npos)
      << loaded.error().Text();
}

// Overwrites a valid record with 65,537 spaces, one byte over 64 × 1024, and the load must fail.
TEST_F(AcquisitionFileTest, AnOversizedRecordIsRefused) {
  ASSERT_EQ(saveAcquisitions(Runtime(), fullRecord()), std::nullopt);
  ASSERT_EQ(sys::WriteFile(RecordPath(), std::string(64 * 1024 + 1, ' '), 0600), std::nullopt);
  EXPECT_FALSE(loadAcquisitions(Runtime()).has_value());
}

}  // namespace
}  // namespace quelmaris::cli
