/*
 * Tests Store, which keeps each named record as the file <name>.dpapi in one directory. Save
 * checks the name, encodes compact JSON and encrypts it before any file work, then writes
 * <name>.dpapi.tmp and renames it over the record. Load opens the record without following links,
 * decrypts, parses and hands the JSON to a FromJson overload or a callable. Each stage's failure
 * has its own text prefix, and only a never-saved record reports NotExist. The fixture's fresh
 * HOME gives each test a new per-user key.
 */
#include "securestore/store.h"

#include <dirent.h>
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cmath>
#include <limits>
#include <set>

#include "base/json_read.h"
#include "securestore/dpapi.h"
#include "store_fixture.h"
#include "support/file_mode.h"
#include "sys/files.h"

namespace quelmaris::securestore {

// A record shaped like the program's own: members in declaration order.
struct Sample {
  std::string name;
  std::int64_t count = 0;
  bool flag = false;
};

// Members are added in declaration order, which fixes the member order of the saved JSON, as the
// compact-JSON test expects.
JsonValue ToJson(const Sample& s) {
  return JsonValue::Object().Add("name", s.name).Add("count", s.count).Add("flag", s.flag);
}

// Returns the first member's error and stops there. As the tests below show, a member that is
// missing or null leaves its field unchanged.
Status FromJson(const nlohmann::json& json, Sample& s) {
  if (auto err = ReadMember(json, "name", s.name)) return err;
  if (auto err = ReadMember(json, "count", s.count)) return err;
  return ReadMember(json, "flag", s.flag);
}

namespace {

using ::testing::HasSubstr;
using ::testing::Not;
using ::testing::StartsWith;
using ::testing::UnorderedElementsAre;
using testsupport::ModeOf;

// Returns an empty set when the directory cannot be opened, so a directory that does not exist
// also reads as empty.
std::set<std::string> filesIn(const std::string& directory) {
  std::set<std::string> names;
  DIR* dir = ::opendir(directory.c_str());
  if (dir == nullptr) return names;
  while (dirent* entry = ::readdir(dir)) {
    std::string name = entry->d_name;
    if (name != "." && name != "..") names.insert(name);
  }
  ::closedir(dir);
  return names;
}

class StoreTest : public SecureStoreTest {
 protected:
  std::string Dir() const { return data_.Join("QuelmarisVPN"); }
  Store MakeStore() const { return Store::New(Dir()); }
  // Writes a record file whose encrypted content is `plaintext`, as if Save had written it.
  void PlantRecord(const std::string& name, const std::string& plaintext) {
    ASSERT_FALSE(sys::MakeDirectories(Dir(), 0700));
    auto blob = protect(plaintext);
    ASSERT_TRUE(blob);
    ASSERT_FALSE(sys::WriteFile(Dir() + "/" + name + ".dpapi", *blob, 0600));
  }
};

// Saves a variable's value on construction and restores or unsets it on destruction. Only the
// pointer to the name is kept, so the name must outlive the object; callers pass string literals.
class EnvironmentVariable {
 public:
  explicit EnvironmentVariable(const char* name) : name_(name) {
    if (const char* value = std::getenv(name)) saved_ = value;
  }
  ~EnvironmentVariable() {
    if (saved_) {
      ::setenv(name_, saved_->c_str(), 1);
    } else {
      ::unsetenv(name_);
    }
  }

 private:
  const char* name_;
  std::optional<std::string> saved_;
};

TEST(StoreDefault, NeedsLocalAppData) {
  EnvironmentVariable keep("LOCALAPPDATA");
  ::unsetenv("LOCALAPPDATA");
  // An unset variable and an empty one give the same error.
  auto missing = Store::Default();
  ASSERT_FALSE(missing);
  EXPECT_EQ(missing.error().Text(), "LOCALAPPDATA 不可用");
  ::setenv("LOCALAPPDATA", "", 1);
  auto empty = Store::Default();
  ASSERT_FALSE(empty);
  EXPECT_EQ(empty.error().Text(), "LOCALAPPDATA 不可用");
}

TEST(StoreDefault, JoinsQuelmarisVPNAndTouchesNothing) {
  EnvironmentVariable keep("LOCALAPPDATA");
  testsupport::TempDir dir;
  ::setenv("LOCALAPPDATA", (dir.Path() + "//").c_str(), 1);
  auto store = Store::Default();
  ASSERT_TRUE(store) << store.error().Text();
  EXPECT_EQ(store->Directory(), dir.Path() + "/QuelmarisVPN");
  EXPECT_TRUE(filesIn(dir.Path()).empty());
}

TEST_F(StoreTest, SaveThenLoadRoundTrips) {
  Store store = MakeStore();
  // Save returns an empty Status on success. Markup characters, quotes and a non-ASCII character
  // must survive the encode, encrypt and decode trip.
  ASSERT_FALSE(store.Save("session", Sample{"a <b> & \"c\" 名", 42, true}));
  Sample loaded;
  ASSERT_FALSE(store.Load("session", loaded));
  EXPECT_EQ(loaded.name, "a <b> & \"c\" 名");
  EXPECT_EQ(loaded.count, 42);
  EXPECT_TRUE(loaded.flag);
}

TEST_F(StoreTest, TryLoadSaysWhetherTheRecordWasLoaded) {
  Store store = MakeStore();
  Sample loaded;
  // TryLoad returns true only when the record was loaded: false before any save, true after one,
  // and false again once the file holds plain text that cannot be decrypted.
  EXPECT_FALSE(store.TryLoad("session", loaded));
  ASSERT_FALSE(store.Save("session", Sample{"a", 7, true}));
  ASSERT_TRUE(store.TryLoad("session", loaded));
  EXPECT_EQ(loaded.name, "a");
  EXPECT_EQ(loaded.count, 7);
  ASSERT_FALSE(sys::WriteFile(Dir() + "/session.dpapi", "damaged", 0600));
  EXPECT_FALSE(store.TryLoad("session", loaded));
}

TEST_F(StoreTest, TheRecordHoldsTheCompactJson) {
  Store store = MakeStore();
  ASSERT_FALSE(store.Save("identity", Sample{"x<", 1, false}));
  auto blob = sys::ReadFile(Dir() + "/identity.dpapi");
  ASSERT_TRUE(blob);
  // The word count must not appear in the file, so the file holds ciphertext, not JSON.
  EXPECT_EQ(blob->find("count"), std::string::npos);
  auto plaintext = unprotect(*blob);
  ASSERT_TRUE(plaintext);
  EXPECT_EQ(plaintext->view(), R"({"name":"x\u003c","count":1,"flag":false})");
}

TEST_F(StoreTest, SaveCreatesThePrivateDirectoryAndFile) {
  const std::string dir = data_.Join("deep/er/QuelmarisVPN");
  Store store = Store::New(dir);
  ASSERT_FALSE(store.Save("connection", Sample{}));
  // The intermediate directory "deep" also gets 0700, not just the final one, and only the record
  // file remains after the save.
  EXPECT_EQ(ModeOf(data_.Join("deep")), 0700u);
  EXPECT_EQ(ModeOf(dir), 0700u);
  EXPECT_EQ(ModeOf(dir + "/connection.dpapi"), 0600u);
  EXPECT_THAT(filesIn(dir), UnorderedElementsAre("connection.dpapi"));
}

TEST_F(StoreTest, SavingTwiceLeavesOneFileWithTheSecondValue) {
  Store store = MakeStore();
  ASSERT_FALSE(store.Save("session", Sample{"first", 1, false}));
  ASSERT_FALSE(store.Save("session", Sample{"second", 2, true}));
  // The second save replaces the first record in place and leaves no temporary file beside it.
  EXPECT_THAT(filesIn(Dir()), UnorderedElementsAre("session.dpapi"));
  Sample loaded;
  ASSERT_FALSE(store.Load("session", loaded));
  EXPECT_EQ(loaded.name, "second");
  EXPECT_EQ(loaded.count, 2);
}

TEST_F(StoreTest, LoadKeepsMembersMissingFromTheRecordAndIgnoresUnknownOnes) {
  // count is present, name is missing, flag is null, and an unknown nested member must be skipped.
  PlantRecord("session", R"({"count":7,"unknown":{"deep":[1,2]},"flag":null})");
  Sample loaded{"kept", 1, true};
  ASSERT_FALSE(MakeStore().Load("session", loaded));
  EXPECT_EQ(loaded.name, "kept");
  EXPECT_EQ(loaded.count, 7);
  EXPECT_TRUE(loaded.flag);
}

TEST_F(StoreTest, LoadHandsTheParsedJsonToTheDecoder) {
  PlantRecord("raw", R"([1,"two"])");
  nlohmann::json seen;
  // The callable form gets the whole parsed document, even one that is not an object; returning
  // nullopt reports success.
  auto err = MakeStore().Load("raw", [&](const nlohmann::json& json) -> Status {
    seen = json;
    return std::nullopt;
  });
  EXPECT_FALSE(err);
  EXPECT_EQ(seen, nlohmann::json::parse(R"([1,"two"])"));
}

TEST_F(StoreTest, RecordNames) {
  Store store = MakeStore();
  const std::string forty(40, 'a');
  // Valid names are 1 to 40 characters, each a letter, digit or hyphen. Load and Delete of these
  // never-saved names must also succeed after Save.
  const std::string valid[] = {forty, "a", "Z-9", "session", "-", "A-z0-9-"};
  for (const auto& name : valid) {
    EXPECT_FALSE(store.Save(name, Sample{})) << name;
    Sample s;
    EXPECT_FALSE(store.Load(name, s)) << name;
    EXPECT_FALSE(store.Delete(name)) << name;
  }

  // A separate store whose directory is never created, so the final check can show that refused
  // names touch nothing.
  Store fresh = Store::New(data_.Join("untouched"));
  // The 41 a's exceed the 40-character limit; the rest add separators, dots, whitespace, path
  // pieces, non-ASCII letters, an embedded NUL and other punctuation.
  const std::string invalid[] = {std::string(41, 'a'),
                                 "",
                                 "a_b",
                                 "a.b",
                                 "a b",
                                 " session",
                                 "session ",
                                 "a/b",
                                 "a\\b",
                                 "..",
                                 ".",
                                 "/etc/passwd",
                                 "sessión",
                                 "会话",
                                 std::string("a\0b", 3),
                                 "a\tb",
                                 "a+b",
                                 "a:b"};
  for (const auto& name : invalid) {
    auto saved = fresh.Save(name, Sample{});
    ASSERT_TRUE(saved) << name;
    EXPECT_EQ(saved->Text(), "安全存储名称无效");
    Sample s;
    auto loaded = fresh.Load(name, s);
    ASSERT_TRUE(loaded) << name;
    EXPECT_EQ(loaded->Text(), "安全存储名称无效");
    // A refused name must not be mistaken for a record that simply does not exist.
    EXPECT_FALSE(loaded->Is(Condition::NotExist));
    auto deleted = fresh.Delete(name);
    ASSERT_TRUE(deleted) << name;
    EXPECT_EQ(deleted->Text(), "安全存储名称无效");
  }
  // Nothing was created for the refused names.
  EXPECT_FALSE(sys::FileExists(data_.Join("untouched")));
}

TEST_F(StoreTest, InvalidNameIsCheckedBeforeTheValueIsEncoded) {
  // NaN cannot be encoded, yet the name error is reported, so the name check runs first.
  auto err = MakeStore().Save("a_b", JsonValue(std::nan("")));
  ASSERT_TRUE(err);
  EXPECT_EQ(err->Text(), "安全存储名称无效");
}

TEST_F(StoreTest, LoadOfANeverSavedRecordIsNotExistWithoutPrefix) {
  Store store = MakeStore();
  Sample s{"kept", 3, false};
  auto err = store.Load("session", s);
  ASSERT_TRUE(err);
  EXPECT_TRUE(err->Is(Condition::NotExist));
  // The error comes straight from opening the file, with no parse or decrypt prefix added, and the
  // target keeps its values.
  EXPECT_THAT(err->Text(), StartsWith("open " + Dir() + "/session.dpapi: "));
  EXPECT_THAT(err->Text(), Not(HasSubstr("解析安全数据")));
  EXPECT_THAT(err->Text(), Not(HasSubstr("DPAPI")));
  EXPECT_EQ(s.name, "kept");
}

TEST_F(StoreTest, DeleteOfAMissingRecordSucceedsTwice) {
  Store store = MakeStore();
  // Delete of a missing record succeeds, both before any save and again after the file is gone.
  EXPECT_FALSE(store.Delete("session"));
  ASSERT_FALSE(store.Save("session", Sample{}));
  EXPECT_FALSE(store.Delete("session"));
  EXPECT_FALSE(sys::FileExists(Dir() + "/session.dpapi"));
  EXPECT_FALSE(store.Delete("session"));
}

TEST_F(StoreTest, DeleteLeavesOtherRecords) {
  Store store = MakeStore();
  ASSERT_FALSE(store.Save("session", Sample{}));
  ASSERT_FALSE(store.Save("identity", Sample{}));
  ASSERT_FALSE(store.Delete("session"));
  EXPECT_THAT(filesIn(Dir()), UnorderedElementsAre("identity.dpapi"));
}

TEST_F(StoreTest, DeleteReportsOtherFailuresUnchanged) {
  // A directory at the record's path makes remove fail. That error passes through with its remove
  // prefix and is not turned into NotExist.
  ASSERT_FALSE(sys::MakeDirectories(Dir() + "/session.dpapi", 0700));
  auto err = MakeStore().Delete("session");
  ASSERT_TRUE(err);
  EXPECT_THAT(err->Text(), StartsWith("remove " + Dir() + "/session.dpapi: "));
  EXPECT_FALSE(err->Is(Condition::NotExist));
}

TEST_F(StoreTest, ValueThatCannotBeEncoded) {
  auto err = MakeStore().Save("session", JsonValue::Object().Add("x", std::nan("")));
  ASSERT_TRUE(err);
  EXPECT_THAT(err->Text(), StartsWith("编码安全数据: "));
  // Encoding fails before the directory is made, so nothing is left on disk.
  EXPECT_FALSE(sys::FileExists(Dir()));
}

TEST_F(StoreTest, EncryptionRefused) {
  ASSERT_TRUE(protect("make the key"));
  ASSERT_EQ(::chmod(KeyPath().c_str(), 0644), 0);
  auto err = MakeStore().Save("session", Sample{});
  ASSERT_TRUE(err);
  EXPECT_THAT(err->Text(), StartsWith("Windows DPAPI 加密失败: "));
  // Encryption, too, happens before the directory is created: a refused key leaves no folder
  // behind.
  EXPECT_FALSE(sys::FileExists(Dir()));
}

TEST_F(StoreTest, DirectoryCannotBeCreated) {
  // A plain file where a parent directory should be makes the directory creation fail.
  ASSERT_FALSE(sys::WriteFile(data_.Join("file"), "x", 0600));
  auto err = Store::New(data_.Join("file/QuelmarisVPN")).Save("session", Sample{});
  ASSERT_TRUE(err);
  EXPECT_THAT(err->Text(), StartsWith("创建安全存储目录: mkdir "));
}

TEST_F(StoreTest, TemporaryFileCannotBeWrittenAndThePreviousRecordSurvives) {
  Store store = MakeStore();
  ASSERT_FALSE(store.Save("session", Sample{"old", 1, false}));
  ASSERT_FALSE(sys::MakeDirectories(Dir() + "/session.dpapi.tmp", 0700));
  auto err = store.Save("session", Sample{"new", 2, false});
  ASSERT_TRUE(err);
  EXPECT_EQ(err->Text(),
            "写入临时安全文件: remove " + Dir() + "/session.dpapi.tmp: Is a directory");
  Sample loaded;
  ASSERT_FALSE(store.Load("session", loaded));
  EXPECT_EQ(loaded.name, "old");
}

TEST_F(StoreTest, RecordCannotBeReplacedAndTheTemporaryFileIsRemoved) {
  // A non-empty directory where the record should be cannot be replaced by a file.
  ASSERT_FALSE(sys::MakeDirectories(Dir() + "/session.dpapi/inside", 0700));
  auto err = MakeStore().Save("session", Sample{});
  ASSERT_TRUE(err);
  // The rename over a non-empty directory fails, and the temporary file written before it must not
  // be left behind.
  EXPECT_THAT(err->Text(), StartsWith("替换安全文件: rename "));
  EXPECT_FALSE(sys::FileExists(Dir() + "/session.dpapi.tmp"));
}

TEST_F(StoreTest, TemporaryFileLeftByACrashDoesNotDisturb) {
  Store store = MakeStore();
  ASSERT_FALSE(store.Save("session", Sample{"saved", 5, false}));
  // Simulates a partial write with a wider mode; Load ignores it and the next Save replaces it.
  ASSERT_FALSE(sys::WriteFile(Dir() + "/session.dpapi.tmp", "half a blo", 0644));
  Sample loaded;
  ASSERT_FALSE(store.Load("session", loaded));
  EXPECT_EQ(loaded.name, "saved");
  ASSERT_FALSE(store.Save("session", Sample{"again", 6, false}));
  EXPECT_THAT(filesIn(Dir()), UnorderedElementsAre("session.dpapi"));
  ASSERT_FALSE(store.Load("session", loaded));
  EXPECT_EQ(loaded.name, "again");
}

// The store's folder belongs to the user, and an elevated run loads and saves records there:
// whatever an unelevated program left at a record's name is neither followed nor waited on.
TEST_F(StoreTest, LoadRefusesARecordThatIsALinkAPipeOrTooLarge) {
  Store store = MakeStore();
  ASSERT_FALSE(store.Save("elsewhere", Sample{"planted", 1, false}));
  const std::string record = Dir() + "/session.dpapi";
  ASSERT_EQ(::symlink((Dir() + "/elsewhere.dpapi").c_str(), record.c_str()), 0);
  Sample loaded;
  auto viaLink = store.Load("session", loaded);
  ASSERT_TRUE(viaLink);
  EXPECT_THAT(viaLink->Text(), StartsWith("open " + record + ": "));
  // The link is refused at open, so its target's "planted" value never reaches the Sample, whose
  // name stays empty.
  EXPECT_EQ(loaded.name, "");

  ASSERT_EQ(::mkfifo((Dir() + "/connection.dpapi").c_str(), 0600), 0);
  auto viaPipe = store.Load("connection", loaded);
  ASSERT_TRUE(viaPipe);
  // A FIFO is refused as not a regular file instead of being opened and read, which could block.
  EXPECT_EQ(viaPipe->Text(), "open " + Dir() + "/connection.dpapi: not a regular file");

  // Larger than any record is refused before decryption is tried.
  ASSERT_FALSE(sys::WriteFile(Dir() + "/identity.dpapi", std::string(64 * 1024 + 1, 'x'), 0600));
  auto tooLarge = store.Load("identity", loaded);
  ASSERT_TRUE(tooLarge);
  EXPECT_THAT(tooLarge->Text(), StartsWith("read " + Dir() + "/identity.dpapi: "));
  EXPECT_THAT(tooLarge->Text(), Not(HasSubstr("DPAPI")));
}

TEST_F(StoreTest, SaveNeverWritesThroughALinkLeftAtTheTemporaryName) {
  Store store = MakeStore();
  ASSERT_FALSE(sys::MakeDirectories(Dir(), 0700));
  const std::string victim = data_.Join("victim");
  ASSERT_FALSE(sys::WriteFile(victim, "keep me", 0644));
  // A symlink at one temporary name and a hard link at another both lead to the victim's data.
  // Writing through either one would change the victim.
  ASSERT_EQ(::symlink(victim.c_str(), (Dir() + "/session.dpapi.tmp").c_str()), 0);
  ASSERT_EQ(::link(victim.c_str(), (Dir() + "/connection.dpapi.tmp").c_str()), 0);

  ASSERT_FALSE(store.Save("session", Sample{"first", 1, false}));
  ASSERT_FALSE(store.Save("connection", Sample{"second", 2, false}));
  // The victim keeps its content, so Save did not write into the file at either temporary name.
  EXPECT_EQ(sys::ReadFile(victim).value_or(""), "keep me");
  EXPECT_THAT(filesIn(Dir()), UnorderedElementsAre("session.dpapi", "connection.dpapi"));
  Sample loaded;
  ASSERT_FALSE(store.Load("connection", loaded));
  EXPECT_EQ(loaded.name, "second");
  struct stat st {};
  ASSERT_EQ(::lstat((Dir() + "/session.dpapi").c_str(), &st), 0);
  // lstat confirms that the record is a new regular file and not the symlink renamed into place.
  EXPECT_TRUE(S_ISREG(st.st_mode));
}

TEST_F(StoreTest, DamagedRecordFailsDecryption) {
  Store store = MakeStore();
  ASSERT_FALSE(store.Save("session", Sample{"x", 1, true}));
  const std::string path = Dir() + "/session.dpapi";
  std::string blob = sys::ReadFile(path).value();
  // Flips one bit in the middle of the ciphertext, which authentication must catch.
  blob[blob.size() / 2] ^= 0x40;
  ASSERT_FALSE(sys::WriteFile(path, blob, 0600));
  Sample loaded;
  auto err = store.Load("session", loaded);
  ASSERT_TRUE(err);
  EXPECT_EQ(err->Text(), "Windows DPAPI 解密失败: message authentication failed");
  EXPECT_FALSE(err->Is(Condition::NotExist));

  // An empty record file fails at decryption, not at parsing, because decryption runs first.
  ASSERT_FALSE(sys::WriteFile(path, "", 0600));
  err = store.Load("session", loaded);
  ASSERT_TRUE(err);
  EXPECT_THAT(err->Text(), StartsWith("Windows DPAPI 解密失败: "));
}

TEST_F(StoreTest, RecordOfAnotherUserFailsDecryption) {
  Store store = MakeStore();
  ASSERT_FALSE(store.Save("identity", Sample{"mine", 1, true}));
  testsupport::TempDir otherHome;
  // From here on, protect and unprotect use the other home's key, while the store directory stays
  // the same.
  UseHome(otherHome.Path());
  // This save creates a second key under the other home, so "identity" meets a key that exists but
  // is wrong.
  ASSERT_FALSE(store.Save("session", Sample{"theirs", 2, false}));
  Sample loaded;
  auto err = store.Load("identity", loaded);
  ASSERT_TRUE(err);
  EXPECT_EQ(err->Text(), "Windows DPAPI 解密失败: message authentication failed");
  EXPECT_EQ(loaded.name, "");
}

TEST_F(StoreTest, DecryptedTextThatIsNotTheRecordFailsParsing) {
  // Covers text that is not JSON, empty text, cut-off JSON, valid JSON that is not an object, and
  // members of the wrong type: a number for a string, a string for an integer, 1.5 for an integer
  // and a string for a bool.
  const std::string bad[] = {"not json",         "",
                             "{\"name\":",       "[1,2]",
                             "\"text\"",         "42",
                             R"({"name":5})",    R"({"count":"7"})",
                             R"({"count":1.5})", R"({"flag":"true"})"};
  for (const auto& plaintext : bad) {
    PlantRecord("session", plaintext);
    Sample loaded;
    auto err = MakeStore().Load("session", loaded);
    ASSERT_TRUE(err) << plaintext;
    EXPECT_THAT(err->Text(), StartsWith("解析安全数据: ")) << plaintext;
  }
}

TEST_F(StoreTest, DecoderErrorsAndExceptionsAreParseFailures) {
  PlantRecord("session", R"({"a":1})");
  auto failed = MakeStore().Load(
      "session", [](const nlohmann::json&) -> Status { return Error("wrong shape"); });
  ASSERT_TRUE(failed);
  EXPECT_EQ(failed->Text(), "解析安全数据: wrong shape");
  auto thrown = MakeStore().Load("session", [](const nlohmann::json& json) -> Status {
    (void)json.at("missing");
    return std::nullopt;
  });
  ASSERT_TRUE(thrown);
  EXPECT_THAT(thrown->Text(), StartsWith("解析安全数据: "));
}

TEST_F(StoreTest, DecodeRecordReadsTheDecryptedTextAsLoadDoes) {
  // Covers valid and partial records, null, text that is not JSON, empty text, a non-object, a
  // non-integer count and a string holding the invalid UTF-8 byte 0xff.
  const std::string texts[] = {R"({"name":"n","count":7,"flag":true})",
                               R"({"count":2})",
                               "null",
                               "not json",
                               "",
                               "[1,2]",
                               R"({"count":1.5})",
                               "{\"name\":\"\xff\"}"};
  for (const auto& plaintext : texts) {
    PlantRecord("session", plaintext);
    Sample loaded;
    loaded.name = "kept";
    auto loadError = MakeStore().Load("session", loaded);
    Sample decoded;
    decoded.name = "kept";
    // DecodeRecord takes the already-decrypted text, so for every input its error text and any
    // fields it changes must match what Load gives.
    auto decodeError = Store::DecodeRecord(plaintext, decoded);
    ASSERT_EQ(loadError.has_value(), decodeError.has_value()) << plaintext;
    if (loadError) {
      EXPECT_EQ(loadError->Text(), decodeError->Text()) << plaintext;
    }
    EXPECT_EQ(loaded.name, decoded.name) << plaintext;
    EXPECT_EQ(loaded.count, decoded.count) << plaintext;
    EXPECT_EQ(loaded.flag, decoded.flag) << plaintext;
  }
}

TEST_F(StoreTest, DirectoryIsTheGivenOne) {
  // The path comes back exactly as given.
  EXPECT_EQ(Store::New("/some/where").Directory(), "/some/where");
}

}  // namespace
}  // namespace quelmaris::securestore
