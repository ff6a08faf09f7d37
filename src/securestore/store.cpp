#include "securestore/store.h"

#include "base/json_read.h"
#include "base/secret.h"
#include "base/strings.h"
#include "securestore/dpapi.h"
#include "sys/env.h"
#include "sys/files.h"

namespace quelmaris::securestore {
namespace {

constexpr std::size_t kMaxNameLength = 40;
// Records are a few hundred bytes; anything much larger was not written by Save.
constexpr std::size_t kMaxRecordBytes = 64 * 1024;

// Names become file names: only ASCII letters, digits and "-" so that no name can reach
// outside the directory or collide with the temporary files.
bool validName(std::string_view name) {
  if (name.empty() || name.size() > kMaxNameLength) return false;
  for (char c : name) {
    const bool ok = (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || IsASCIIDigit(c) || c == '-';
    if (!ok) return false;
  }
  return true;
}

Error invalidName() { return Error("安全存储名称无效"); }

}  // namespace

Result<Store> Store::Default() {
  std::string base = sys::GetEnv("LOCALAPPDATA").value_or("");
  if (base.empty()) return Fail("LOCALAPPDATA 不可用");
  return Store(sys::JoinPath(base, "QuelmarisVPN"));
}

Store Store::New(std::string directory) { return Store(std::move(directory)); }

std::string Store::recordPath(std::string_view name) const {
  return sys::JoinPath(directory_, std::string(name) + ".dpapi");
}

Status Store::Save(std::string_view name, const JsonValue& value) const {
  if (!validName(name)) return invalidName();
  auto encoded = EncodeSecretJson(value, JsonStyle::Compact);
  if (!encoded) return Error::Wrap("编码安全数据", std::move(encoded.error()));
  auto ciphertext = protect(encoded->view());
  encoded->Wipe();
  if (!ciphertext) return std::move(ciphertext.error());

  if (auto err = sys::MakeDirectories(directory_, 0700)) {
    return Error::Wrap("创建安全存储目录", std::move(*err));
  }
  const std::string path = recordPath(name);
  const std::string tmpPath = path + ".tmp";
  // The directory is the user's own, so an unelevated program may have put something at the
  // temporary name: it is replaced, never written through.
  if (auto err = sys::WriteNewFile(tmpPath, *ciphertext, 0600)) {
    return Error::Wrap("写入临时安全文件", std::move(*err));
  }
  if (auto err = sys::RenameFile(tmpPath, path)) {
    (void)sys::RemoveFile(tmpPath);
    return Error::Wrap("替换安全文件", std::move(*err));
  }
  return std::nullopt;
}

Status Store::Load(std::string_view name,
                   const std::function<Status(const nlohmann::json&)>& decode) const {
  if (!validName(name)) return invalidName();
  // A link, a pipe or a device in place of the record fails here instead of being followed,
  // waited on or read without end.
  auto ciphertext = sys::ReadRegularFile(recordPath(name), kMaxRecordBytes);
  if (!ciphertext) return std::move(ciphertext.error());
  auto plaintext = unprotect(ciphertext->view());
  if (!plaintext) return std::move(plaintext.error());
  // `plaintext` wipes itself on every way out of this function.
  return DecodeRecord(plaintext->view(), decode);
}

Status Store::DecodeRecord(std::string_view plaintext,
                           const std::function<Status(const nlohmann::json&)>& decode) {
  auto json = ParseJson(plaintext);
  if (!json) return Error::Wrap("解析安全数据", std::move(json.error()));
  Status decoded;
  try {
    decoded = decode(*json);
  } catch (const nlohmann::json::exception& e) {
    decoded = Error(e.what());
  }
  WipeStrings(*json);
  if (decoded) return Error::Wrap("解析安全数据", std::move(*decoded));
  return std::nullopt;
}

Status Store::Delete(std::string_view name) const {
  if (!validName(name)) return invalidName();
  auto err = sys::RemoveFile(recordPath(name));
  if (err && err->Is(Condition::NotExist)) return std::nullopt;
  return err;
}

}  // namespace quelmaris::securestore
