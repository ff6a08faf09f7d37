#pragma once

#include <cstdint>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <string_view>

#include "base/error.h"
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

// Reads the members of one object one after the other and keeps the first failure; after a
// failure nothing more is read.
//   return JsonMemberReader(json)("id", out.ID)("peer", out.Peer, readPeer).Done();
// Without a reader a member goes through ReadMember; a reader is called as
// read(object, key, out) and returns a Status, for the kinds of members a module adds.
class JsonMemberReader {
 public:
  explicit JsonMemberReader(const nlohmann::json& object) : object_(object) {}
  template <class T>
  JsonMemberReader& operator()(std::string_view key, T& out) {
    if (!failure_) failure_ = ReadMember(object_, key, out);
    return *this;
  }
  template <class T, class Read>
  JsonMemberReader& operator()(std::string_view key, T& out, const Read& read) {
    if (!failure_) failure_ = read(object_, key, out);
    return *this;
  }
  Status Done() { return std::move(failure_); }

 private:
  const nlohmann::json& object_;
  Status failure_;
};

}  // namespace quelmaris
