#pragma once

#include <cstdint>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.h"
#include "base/json.h"
#include "base/secret.h"
#include "base/time.h"

namespace quelmaris {

// Reading side of JSON: nlohmann::json parses, these helpers apply the house rules to one
// member of an object. A missing member or JSON null leaves `out` untouched and succeeds;
// a value of the wrong kind fails with a text naming the member. Integers must be integral
// and fit in 64 bits (1.5, 1e2 and 2^63 are refused).
// ParseJson reads exactly one document: a byte-order mark in front is refused, and each byte
// that is not part of valid UTF-8 reads as U+FFFD (inside a string it stays one character), as
// does an escaped surrogate that is not half of a pair. A number beyond a double's range (1e400)
// is no error until a member that takes a number reads it.
// Error texts never quote the input: a cut or broken reply may hold a token.
Result<nlohmann::json> ParseJson(std::string_view text);
// The same for the first value of the text, read as from a stream: whatever follows the value
// is not looked at, text without a value ends with "EOF" and a value cut short with
// "unexpected EOF".
Result<nlohmann::json> ParseFirstJsonValue(std::string_view text);
// The kind of a JSON value as decoding errors name it: "string", "bool", "number", "array",
// "object" or "value".
std::string JsonKindName(const nlohmann::json& value);
Status ReadMember(const nlohmann::json& object, std::string_view key, std::string& out);
// Overwrites every string of a parsed document with zeros before it is released: the parser's
// tree holds its own copy of a decrypted record or a token.
void WipeStrings(nlohmann::json& json) noexcept;

// A string that is a secret (a token), kept in memory that wipes itself.
Status ReadMember(const nlohmann::json& object, std::string_view key, SecretBytes& out);
Status ReadMember(const nlohmann::json& object, std::string_view key, std::int64_t& out);
Status ReadMember(const nlohmann::json& object, std::string_view key, bool& out);
Status ReadMember(const nlohmann::json& object, std::string_view key, Time& out);
Status ReadMember(const nlohmann::json& object, std::string_view key, std::optional<double>& out);

// The value of member `key`, or nullptr when it is absent or null (the target then stays as it
// is). A JSON null in place of the whole object has no members either; any other value that is
// not an object fails.
Result<const nlohmann::json*> FindMember(const nlohmann::json& object, std::string_view key);

// Null leaves a record as it is; anything but an object cannot become one and fails naming
// `type` (as "controlplane.Account").
Status ExpectObject(const nlohmann::json& json, std::string_view type);

// A nested record through its FromJson, found by argument-dependent lookup.
template <class T>
Status ReadRecord(const nlohmann::json& object, std::string_view key, T& out) {
  auto found = FindMember(object, key);
  if (!found) return std::move(found.error());
  if (*found == nullptr) return std::nullopt;
  return FromJson(**found, out);
}

// A list is nullopt when the member is missing or null, an empty vector for []. A value that is
// not an array fails naming `listType` (as "[]controlplane.Region"); a null element of a list of
// texts reads as "".
Status ReadList(const nlohmann::json& object, std::string_view key,
                std::optional<std::vector<std::string>>& out);
// The failure of ReadList for a member that is not an array.
Error NotAnArray(const nlohmann::json& value, std::string_view key, std::string_view listType);
template <class T>
Status ReadList(const nlohmann::json& object, std::string_view key,
                std::optional<std::vector<T>>& out, std::string_view listType) {
  auto found = FindMember(object, key);
  if (!found) return std::move(found.error());
  const nlohmann::json* value = *found;
  if (value == nullptr) return std::nullopt;
  if (!value->is_array()) return NotAnArray(*value, key, listType);
  std::vector<T> items(value->size());
  for (std::size_t i = 0; i < value->size(); ++i) {
    if (auto err = FromJson((*value)[i], items[i])) return err;
  }
  out = std::move(items);
  return std::nullopt;
}

// One member of any kind a member table holds: what ReadMember takes, a list of texts, a list of
// records (named after the element's kJsonType in failures) or a nested record.
template <class T>
Status ReadAnyMember(const nlohmann::json& object, std::string_view key, T& out) {
  if constexpr (requires { ReadMember(object, key, out); }) {
    return ReadMember(object, key, out);
  } else if constexpr (requires { ReadList(object, key, out); }) {
    return ReadList(object, key, out);
  } else if constexpr (requires { T::value_type::value_type::kJsonType; }) {
    using Element = typename T::value_type::value_type;
    return ReadList(object, key, out, "[]" + std::string(Element::kJsonType));
  } else {
    return ReadRecord(object, key, out);
  }
}

// The reading side of a member table (see base/json.h): reads the members one after the other
// and keeps the first failure; after a failure nothing more is read.
class JsonMemberReader {
 public:
  explicit JsonMemberReader(const nlohmann::json& object) : object_(object) {}
  template <class T>
  JsonMemberReader& operator()(std::string_view key, T& out) {
    if (!failure_) failure_ = ReadAnyMember(object_, key, out);
    return *this;
  }
  // What is left out when empty on writing is read like any other member.
  template <class T>
  JsonMemberReader& operator()(std::string_view key, T& out, OmitEmpty) {
    return (*this)(key, out);
  }
  Status Done() { return std::move(failure_); }

 private:
  const nlohmann::json& object_;
  Status failure_;
};

// A record through its table (see WriteMembers). Null reads as an object without members;
// anything else that is not an object fails at the first member.
template <class T, class Table>
Status ReadMembers(const nlohmann::json& json, T& record, const Table& table) {
  JsonMemberReader reader(json);
  table(reader, record);
  return reader.Done();
}

// The same, refusing anything but an object or null as a whole, named after T::kJsonType.
template <class T, class Table>
Status ReadObject(const nlohmann::json& json, T& record, const Table& table) {
  if (auto err = ExpectObject(json, T::kJsonType)) return err;
  return ReadMembers(json, record, table);
}

}  // namespace quelmaris
