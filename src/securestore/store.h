#pragma once

#include <concepts>
#include <functional>
#include <nlohmann/json.hpp>
#include <string>
#include <string_view>

#include "base/error.h"
#include "base/json.h"

namespace quelmaris::securestore {

// Named records, each a JSON document encrypted for the current user in its own file
// NAME.dpapi in one directory. A plain value: making one touches no file.
class Store {
 public:
  // The store in LOCALAPPDATA\QuelmarisVPN; fails with "LOCALAPPDATA 不可用" when unset or empty.
  static Result<Store> Default();
  static Store New(std::string directory);

  const std::string& Directory() const noexcept { return directory_; }

  // Encrypts the compact JSON of `value` and replaces the record in one rename.
  Status Save(std::string_view name, const JsonValue& value) const;
  // Reads and decrypts the record and hands the parsed JSON to `decode`. A record that was
  // never saved fails with an error that tests as Condition::NotExist.
  Status Load(std::string_view name,
              const std::function<Status(const nlohmann::json&)>& decode) const;
  // Removes the record; one that does not exist counts as removed.
  Status Delete(std::string_view name) const;

  // Records convert through free functions found by argument-dependent lookup:
  //   JsonValue ToJson(const T&);
  //   Status FromJson(const nlohmann::json&, T&);  // members missing from the JSON stay as they
  //   are
  template <class T>
  requires requires(const T& value) {
    { ToJson(value) } -> std::convertible_to<JsonValue>;
  }
  Status Save(std::string_view name, const T& value) const {
    return Save(name, JsonValue(ToJson(value)));
  }

  template <class T>
  requires requires(const nlohmann::json& json, T& value) {
    { FromJson(json, value) } -> std::convertible_to<Status>;
  }
  Status Load(std::string_view name, T& destination) const {
    return Load(name, decoderFor(destination));
  }

  // What Load does with a record once it is decrypted: parse the JSON text and decode it.
  static Status DecodeRecord(std::string_view plaintext,
                             const std::function<Status(const nlohmann::json&)>& decode);
  template <class T>
  requires requires(const nlohmann::json& json, T& value) {
    { FromJson(json, value) } -> std::convertible_to<Status>;
  }
  static Status DecodeRecord(std::string_view plaintext, T& destination) {
    return DecodeRecord(plaintext, decoderFor(destination));
  }

  // The same, for callers that need no reason: true when the record was read and decoded.
  // After false, `destination` may hold what was decoded before the failure.
  template <class T>
  bool TryLoad(std::string_view name, T& destination) const {
    return !Load(name, destination).has_value();
  }

 private:
  explicit Store(std::string directory) : directory_(std::move(directory)) {}

  template <class T>
  static std::function<Status(const nlohmann::json&)> decoderFor(T& destination) {
    return [&destination](const nlohmann::json& json) -> Status {
      if (!json.is_object() && !json.is_null()) {
        return Error(std::string("JSON 值不是对象: ") + json.type_name());
      }
      return FromJson(json, destination);
    };
  }
  std::string recordPath(std::string_view name) const;

  std::string directory_;
};

}  // namespace quelmaris::securestore
