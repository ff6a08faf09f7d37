#pragma once

#include <concepts>
#include <cstdint>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <type_traits>
#include <utility>
#include <variant>
#include <vector>

#include "base/secret.h"
#include "base/time.h"

namespace quelmaris {

// A JSON document to be written. Objects keep their members in the order they were added
// (records add them in declaration order); FromMap gives ascending byte order of the keys.
class JsonValue {
 public:
  using Array = std::vector<JsonValue>;
  using Members = std::vector<std::pair<std::string, JsonValue>>;

  JsonValue() = default;  // null
  JsonValue(std::nullptr_t) {}
  JsonValue(bool value) : value_(value) {}
  JsonValue(int value) : value_(static_cast<std::int64_t>(value)) {}
  JsonValue(std::int64_t value) : value_(value) {}
  JsonValue(std::uint64_t value) : value_(value) {}  // counters above the signed range
  JsonValue(double value) : value_(value) {}
  JsonValue(std::string value) : value_(std::move(value)) {}
  JsonValue(std::string_view value) : value_(std::string(value)) {}
  JsonValue(const char* value) : value_(std::string(value)) {}
  JsonValue(const Time& value) : value_(value.FormatRFC3339()) {}
  JsonValue(Array value) : value_(std::move(value)) {}

  // A string that holds a secret (a token, a private key): kept in memory that is wiped when
  // the last copy of the document goes away.
  static JsonValue Secret(std::string_view text);
  using SecretText = std::shared_ptr<const SecretBytes>;

  static JsonValue Object() { return JsonValue(Members{}); }
  static JsonValue EmptyArray() { return JsonValue(Array{}); }
  static JsonValue FromMap(std::map<std::string, JsonValue> members);
  // An array of strings; an empty list gives [] rather than null.
  static JsonValue StringArray(const std::vector<std::string>& items);

  // Appends a member to an object; returns *this for chaining.
  JsonValue& Add(std::string key, JsonValue value);
  // The same for a text that is left out when empty.
  JsonValue& AddUnlessEmpty(std::string key, const std::string& text);
  // Appends an element to an array.
  JsonValue& Push(JsonValue value);

  const auto& Variant() const noexcept { return value_; }

 private:
  explicit JsonValue(Members members) : value_(std::move(members)) {}
  std::variant<std::nullptr_t, bool, std::int64_t, double, std::string, Array, Members,
               std::uint64_t, SecretText>
      value_ = nullptr;
};

enum class JsonStyle { Compact, Indented };

// Encodes without a trailing line feed. Indented uses two spaces per level. "<", ">", "&",
// U+2028 and U+2029 inside strings are written as \u escapes; other non-ASCII text is written
// as UTF-8 and invalid UTF-8 as U+FFFD. Floating-point numbers use the shortest form that
// reads back the same, integral values without a fraction ("0", not "0.0"), and an exponent
// only for magnitudes below 1e-6 or from 1e21 on. Fails for NaN and infinities.
Result<std::string> EncodeJson(const JsonValue& value, JsonStyle style);
// The same into a buffer that wipes itself, for documents that carry a secret; no unwiped copy
// of the text is left behind while it is built.
Result<SecretBytes> EncodeSecretJson(const JsonValue& value, JsonStyle style);

// Member tables. A record lists its members once, in one function that both directions use:
//   void fields(auto& v, RecordOf<Account> auto& r) {
//     v("id", r.ID);
//     v("planName", r.PlanName, kOmitEmpty);
//   }
// JsonMemberWriter (WriteMembers) writes the members in that order; JsonMemberReader
// (ReadMembers, ReadObject in base/json_read.h) reads them in the same order.

// `R` is the record `T` or `T` read-only, so that the one table takes either.
template <class R, class T>
concept RecordOf = std::same_as<std::remove_const_t<R>, T>;

// Marks a member that is left out when empty: "", 0, false, an absent optional, an absent or
// empty list.
struct OmitEmpty {};
inline constexpr OmitEmpty kOmitEmpty{};

// The JSON form of one member's value. A nested record goes through its own ToJson, found by
// argument-dependent lookup; an absent optional is null; a vector is an array, [] when empty.
inline JsonValue JsonOf(const SecretBytes& value) { return JsonValue::Secret(value.view()); }
template <class T>
JsonValue JsonOf(const std::optional<T>& value);
template <class T>
JsonValue JsonOf(const std::vector<T>& value);
template <class T>
JsonValue JsonOf(const T& value) {
  if constexpr (std::is_constructible_v<JsonValue, const T&>) {
    return JsonValue(value);
  } else {
    return ToJson(value);
  }
}
template <class T>
JsonValue JsonOf(const std::optional<T>& value) {
  return value ? JsonOf(*value) : JsonValue();
}
template <class T>
JsonValue JsonOf(const std::vector<T>& value) {
  JsonValue array = JsonValue::EmptyArray();
  for (const auto& item : value) array.Push(JsonOf(item));
  return array;
}

template <class T>
bool IsEmptyMember(const T& value) {
  if constexpr (requires { value.empty(); }) {
    return value.empty();
  } else if constexpr (requires { value.has_value(); }) {
    // A present zero is a value, a present empty list is not.
    if (!value.has_value()) return true;
    if constexpr (requires { value->empty(); }) return value->empty();
    return false;
  } else {
    static_assert(std::is_arithmetic_v<T>, "no empty value for this member");
    return value == T{};
  }
}

class JsonMemberWriter {
 public:
  template <class T>
  JsonMemberWriter& operator()(std::string_view key, const T& value) {
    object_.Add(std::string(key), JsonOf(value));
    return *this;
  }
  template <class T>
  JsonMemberWriter& operator()(std::string_view key, const T& value, OmitEmpty) {
    if (!IsEmptyMember(value)) (*this)(key, value);
    return *this;
  }
  JsonValue Done() { return std::move(object_); }

 private:
  JsonValue object_ = JsonValue::Object();
};

// A record's JSON object through its table, given as a callable:
//   constexpr auto table = [](auto& v, auto& r) { fields(v, r); };
//   JsonValue ToJson(const Account& value) { return WriteMembers(value, table); }
template <class T, class Table>
JsonValue WriteMembers(const T& record, const Table& table) {
  JsonMemberWriter writer;
  table(writer, record);
  return writer.Done();
}

}  // namespace quelmaris
