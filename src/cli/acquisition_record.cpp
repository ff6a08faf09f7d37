/*
 * Turns the acquisition record into compact JSON and back, and keeps it as one file in the private
 * runtime folder. Decoding refuses any shape this code does not write, and loading treats a
 * missing file as an empty record. Saving writes a temporary file and renames it over the record,
 * while an empty record removes the file instead.
 */
#include "cli/acquisition_record.h"

#include <array>
#include <nlohmann/json.hpp>
#include <utility>

#include "base/json.h"
#include "base/json_read.h"
#include "sys/files.h"
#include "sys/private_files.h"

namespace quelmaris::cli {
namespace {

// A few entries of short texts; anything near this size was not written by this program.
constexpr std::size_t kMaxRecordBytes = 64 * 1024;
// Written beside the record in the same folder, so the rename stays within one directory.
constexpr std::string_view kTemporaryFile = "connect-acquisitions.json.new";

// One entry for each of the four kinds; the same table maps both ways, so encoding and decoding
// use the same names.
constexpr std::array<std::pair<AcquisitionKind, std::string_view>, 4> kKindNames = {{
    {AcquisitionKind::Allocation, "allocation"},
    {AcquisitionKind::BypassRoute, "bypassRoute"},
    {AcquisitionKind::Tunnel, "tunnel"},
    {AcquisitionKind::RelayHelper, "relayHelper"},
}};

// An unknown kind gives an empty name, which decoding would then refuse.
std::string_view kindName(AcquisitionKind kind) {
  for (const auto& [k, name] : kKindNames) {
    if (k == kind) return name;
  }
  return {};
}

Error damaged(std::string_view what) { return Error("连接中断记录已损坏: " + std::string(what)); }

Status readText(const nlohmann::json& object, std::string_view key, std::string& out) {
  return ReadMember(object, key, out);
}

// Encoding leaves out empty texts and a zero pid, so an entry carries only what its kind uses.
Result<Acquisition> decodeAcquisition(const nlohmann::json& json) {
  if (!json.is_object()) return Fail(damaged("acquired"));
  std::string kind;
  if (auto err = readText(json, "kind", kind)) return Fail(std::move(*err));
  Acquisition a;
  bool known = false;
  // The names are distinct, so at most one entry matches; a kind that is missing or unknown stays
  // unmatched and is refused.
  for (const auto& [k, name] : kKindNames) {
    if (name == kind) {
      a.kind = k;
      known = true;
    }
  }
  if (!known) return Fail(damaged("kind"));
  // Each pair couples a key with the field it fills; the first read that fails ends the decoding.
  for (auto [key, out] :
       {std::pair{"deviceId", &a.deviceID}, std::pair{"address", &a.address},
        std::pair{"stopFile", &a.stopFile}, std::pair{"readyFile", &a.readyFile}}) {
    if (auto err = readText(json, key, *out)) return Fail(std::move(*err));
  }
  if (auto err = ReadMember(json, "pid", a.pid)) return Fail(std::move(*err));
  return a;
}

}  // namespace

// The order of the entries is kept as it is, bottom first, since undoing depends on it.
std::string EncodeAcquisitions(const AcquisitionRecord& record) {
  JsonValue acquired = JsonValue::EmptyArray();
  for (const Acquisition& a : record.acquired) {
    JsonValue entry = JsonValue::Object();
    entry.Add("kind", kindName(a.kind));
    entry.AddUnlessEmpty("deviceId", a.deviceID);
    entry.AddUnlessEmpty("address", a.address);
    if (a.pid != 0) entry.Add("pid", a.pid);
    entry.AddUnlessEmpty("stopFile", a.stopFile);
    entry.AddUnlessEmpty("readyFile", a.readyFile);
    acquired.Push(std::move(entry));
  }
  JsonValue json = JsonValue::Object();
  json.Add("acquired", std::move(acquired));
  json.AddUnlessEmpty("configurationId", record.configurationID);
  // Written only when true; decoding leaves the field false otherwise.
  if (record.replacedPrevious) json.Add("replacedPrevious", true);
  json.Add("unrevoked", JsonValue::StringArray(record.unrevoked));
  // Only texts and numbers of our own: nothing here can fail to encode.
  return EncodeJson(json, JsonStyle::Compact).value_or(std::string());
}

// The first damaged entry or member fails the whole record; nothing partial is returned.
Result<AcquisitionRecord> DecodeAcquisitions(std::string_view text) {
  auto parsed = ParseJson(text);
  if (!parsed) return Fail(damaged(parsed.error().Text()));
  const nlohmann::json& json = *parsed;
  if (!json.is_object()) return Fail(damaged("not an object"));
  AcquisitionRecord record;
  const auto acquired = json.find("acquired");
  // A missing or non-array list is refused, although an empty array is accepted.
  if (acquired == json.end() || !acquired->is_array()) return Fail(damaged("acquired"));
  for (const auto& entry : *acquired) {
    auto a = decodeAcquisition(entry);
    if (!a) return Fail(std::move(a.error()));
    record.acquired.push_back(std::move(*a));
  }
  if (auto err = readText(json, "configurationId", record.configurationID)) {
    return Fail(std::move(*err));
  }
  if (auto err = ReadMember(json, "replacedPrevious", record.replacedPrevious)) {
    return Fail(std::move(*err));
  }
  // An unset list becomes an empty one.
  std::optional<std::vector<std::string>> unrevoked;
  if (auto err = ReadList(json, "unrevoked", unrevoked)) return Fail(std::move(*err));
  record.unrevoked = std::move(unrevoked).value_or(std::vector<std::string>{});
  return record;
}

// The read is capped at kMaxRecordBytes, so an oversized file fails rather than being parsed.
Result<AcquisitionRecord> loadAcquisitions(const std::string& runtimeDir) {
  auto dir = sys::PrivateDirectory::Open(runtimeDir);
  if (!dir) return Fail(std::move(dir.error()));
  auto text = dir->ReadFile(kAcquisitionRecordFile, kMaxRecordBytes);
  if (!text) {
    // No file means nothing was recorded, which is an empty record and not an error.
    if (text.error().Is(Condition::NotExist)) return AcquisitionRecord{};
    return Fail(std::move(text.error()));
  }
  return DecodeAcquisitions(text->view());
}

Status saveAcquisitions(const std::string& runtimeDir, const AcquisitionRecord& record) {
  auto dir = sys::PrivateDirectory::Open(runtimeDir);
  if (!dir) return std::move(dir.error());
  // The result of the removal is ignored, and success is judged by whether the file is still
  // there, so a file that was already absent counts as removed.
  if (record.empty()) {
    dir->RemoveFile(kAcquisitionRecordFile);
    if (dir->Exists(kAcquisitionRecordFile)) {
      return Error("删除连接中断记录失败: " + dir->Join(kAcquisitionRecordFile));
    }
    return std::nullopt;
  }
  // The folder is private to elevated runs, and both names are made and replaced in it without
  // following a link: a half-written record never takes the place of a whole one.
  const std::string temporary = dir->Join(kTemporaryFile);
  // Created with mode 0600, so only the owner can read it.
  if (auto err = sys::WriteNewFile(temporary, EncodeAcquisitions(record), 0600)) return err;
  // When the rename fails, the temporary file is removed and the old record stays as it was.
  if (auto err = sys::RenameFile(temporary, dir->Join(kAcquisitionRecordFile))) {
    dir->RemoveFile(kTemporaryFile);
    return err;
  }
  return std::nullopt;
}

}  // namespace quelmaris::cli
