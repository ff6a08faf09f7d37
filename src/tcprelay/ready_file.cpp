/*
 * Encodes and decodes the ready file as a compact JSON object. The file is written by creating the
 * parent folders, writing a new temporary file beside the target, and renaming it over the target.
 * A failed rename removes the temporary file.
 */
#include "tcprelay/ready_file.h"

#include <utility>

#include "base/json.h"
#include "base/json_read.h"
#include "base/strings.h"
#include "sys/files.h"

namespace quelmaris::tcprelay {
namespace {

// Example: "/run/r.json" gives "/run", "/r.json" gives "/", and a bare name gives "."; both slash
// kinds count as separators.
std::string parentDirectory(const std::string& path) {
  auto slash = path.find_last_of("/\\");
  if (slash == std::string::npos) return ".";
  if (slash == 0) return path.substr(0, 1);
  return path.substr(0, slash);
}

}  // namespace

Result<std::string> encodeReady(const Ready& ready) {
  return EncodeJson(
      JsonValue::Object().Add("listenAddress", ready.ListenAddress).Add("serverIp", ready.ServerIP),
      JsonStyle::Compact);
}

Result<Ready> DecodeReady(std::string_view text) {
  auto json = ParseJson(text);
  if (!json) return Fail(std::move(json.error()));
  // Any JSON value other than an object, such as an array, is rejected.
  if (!json->is_object()) return Fail("就绪文件不是 JSON 对象");
  Ready ready;
  if (auto err = ReadMember(*json, "listenAddress", ready.ListenAddress)) return Fail(*err);
  if (auto err = ReadMember(*json, "serverIp", ready.ServerIP)) return Fail(*err);
  return ready;
}

Status writeReadyFile(const std::string& path, const std::string& listenAddress,
                      const std::string& serverIP) {
  if (TrimSpace(path).empty()) return Error("TCP/TLS 备用通道缺少就绪文件");
  // The folder is created with mode 0700 before the temporary file, because writing that file
  // needs the folder to exist.
  if (auto err = sys::MakeDirectories(parentDirectory(path), 0700)) return err;
  auto json = encodeReady(Ready{listenAddress, serverIP});
  if (!json) return json.error();
  // Made new: whatever was left at the temporary name is replaced, never written through.
  const std::string temporary = path + ".tmp";
  if (auto err = sys::WriteNewFile(temporary, *json, 0600)) return err;
  if (auto err = sys::RenameFile(temporary, path)) {
    (void)sys::RemoveFile(temporary);
    return err;
  }
  return std::nullopt;
}

}  // namespace quelmaris::tcprelay
