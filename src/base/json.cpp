/*
 * Builds JsonValue trees and writes them as JSON text. Add and Push first turn a value of any
 * other kind into an empty object or array, dropping what it held. Encoding goes down through
 * writeValue, writeArray and writeObject into one buffer whose allocator wipes its memory. It
 * stops at the first error, a non-finite double, and returns that instead of text. EncodeJson
 * copies the finished buffer into an ordinary string, and EncodeSecretJson copies it into
 * SecretBytes.
 */
#include "base/json.h"

#include <charconv>
#include <cmath>
#include <system_error>

#include "base/json_escape.h"

namespace quelmaris {

JsonValue JsonValue::StringArray(const std::vector<std::string>& items) {
  Array array;
  array.reserve(items.size());
  for (const auto& item : items) array.emplace_back(item);
  return JsonValue(std::move(array));
}

JsonValue JsonValue::FromMap(std::map<std::string, JsonValue> members) {
  // std::map orders std::string keys by unsigned byte value, which is the order wanted here.
  Members ordered;
  ordered.reserve(members.size());
  // Keys are copied because map keys are const; values are moved out of the map that was passed by
  // value.
  for (auto& [key, value] : members) ordered.emplace_back(key, std::move(value));
  return JsonValue(std::move(ordered));
}

JsonValue& JsonValue::Add(std::string key, JsonValue value) {
  // Calling Add on a null or any non-object replaces the whole value with an empty object first,
  // so a null becomes {"key": value}.
  if (!std::holds_alternative<Members>(value_)) value_ = Members{};
  std::get<Members>(value_).emplace_back(std::move(key), std::move(value));
  return *this;
}

JsonValue& JsonValue::AddUnlessEmpty(std::string key, const std::string& text) {
  // Only an empty text is dropped: the key is left out rather than written as "".
  if (text.empty()) return *this;
  return Add(std::move(key), JsonValue(text));
}

JsonValue& JsonValue::Push(JsonValue value) {
  // Same rule as Add: a value that is not an array is replaced by an empty one before the push.
  if (!std::holds_alternative<Array>(value_)) value_ = Array{};
  std::get<Array>(value_).push_back(std::move(value));
  return *this;
}

namespace {

// Growth and release wipe every block, since a document may carry a secret.
using Out = std::basic_string<char, std::char_traits<char>, WipingAllocator<char>>;

void writeString(Out& out, std::string_view text) {
  // The escaper hands over pieces through the callback, so escaped text goes straight into the
  // wiping buffer without a temporary string.
  EscapeJsonString(text, [&](std::string_view piece) { out.append(piece); });
}

Status writeDouble(Out& out, double value) {
  if (!std::isfinite(value)) {
    const char* name = std::isnan(value) ? "NaN" : (value > 0 ? "+Inf" : "-Inf");
    // The whole encoding fails rather than writing NaN or Infinity, for which JSON has no syntax.
    return Error(std::string("json: unsupported value: ") + name);
  }
  char buf[64];
  auto res = std::to_chars(buf, buf + sizeof buf, value, std::chars_format::scientific);
  const std::string_view scientific(buf, static_cast<std::size_t>(res.ptr - buf));
  const double magnitude = std::fabs(value);
  // Tiny and huge magnitudes use exponent form: 1e-7 comes from to_chars as "1e-07" and is written
  // "1e-7", and 1e21 stays "1e+21".
  if (magnitude != 0 && (magnitude < 1e-6 || magnitude >= 1e21)) {
    const std::size_t n = scientific.size();
    // Matches a negative exponent padded to two digits. Three-digit exponents such as "1e-100"
    // have '-' at n-4 and are written as they are.
    if (n >= 4 && scientific[n - 4] == 'e' && scientific[n - 3] == '-' &&
        scientific[n - 2] == '0') {
      // "1e-07" -> "1e-7"; positive exponents keep their form ("1e+21").
      out.append(scientific.substr(0, n - 2));
      out.push_back(scientific.back());
    } else {
      out.append(scientific);
    }
    return std::nullopt;
  }
  // Plain decimal built from the shortest digits, so large values end in zeros
  // ("123456789012345680000") instead of the exact binary value's digits.
  std::string_view mantissa = scientific.substr(0, scientific.find('e'));
  std::size_t exponentStart = scientific.find('e') + 1;
  if (scientific[exponentStart] == '+') ++exponentStart;
  int exponent = 0;
  std::from_chars(scientific.data() + exponentStart, scientific.data() + scientific.size(),
                  exponent);
  if (value == 0) exponent = 0;
  // The sign is written first and removed, so only digits and the point are left to pick through.
  if (mantissa.front() == '-') {
    out.push_back('-');
    mantissa.remove_prefix(1);
  }
  std::string digits;
  for (char c : mantissa) {
    if (c != '.') digits.push_back(c);
  }
  if (exponent < 0) {
    out += "0.";
    out.append(static_cast<std::size_t>(-exponent - 1), '0');
    out += digits;
  } else if (static_cast<std::size_t>(exponent) + 1 >= digits.size()) {
    out += digits;
    out.append(static_cast<std::size_t>(exponent) + 1 - digits.size(), '0');
  } else {
    out.append(digits, 0, static_cast<std::size_t>(exponent) + 1);
    out.push_back('.');
    out.append(digits, static_cast<std::size_t>(exponent) + 1);
  }
  return std::nullopt;
}

void newline(Out& out, JsonStyle style, int depth) {
  // Compact output has no whitespace. Indented output puts each element on its own line, two
  // spaces per level of depth.
  if (style != JsonStyle::Indented) return;
  out.push_back('\n');
  out.append(static_cast<std::size_t>(depth) * 2, ' ');
}

Status writeValue(Out& out, const JsonValue& value, JsonStyle style, int depth);

Status writeArray(Out& out, const JsonValue::Array& array, JsonStyle style, int depth) {
  // An empty array stays "[]" on one line, even indented, because no newline is written for it.
  if (array.empty()) {
    out += "[]";
    return std::nullopt;
  }
  out.push_back('[');
  bool first = true;
  for (const JsonValue& element : array) {
    if (!first) out.push_back(',');
    first = false;
    newline(out, style, depth + 1);
    // An error from a nested value stops the loop at once. The partly written buffer is thrown
    // away by the encoder.
    if (auto err = writeValue(out, element, style, depth + 1)) return err;
  }
  newline(out, style, depth);
  out.push_back(']');
  return std::nullopt;
}

Status writeObject(Out& out, const JsonValue::Members& members, JsonStyle style, int depth) {
  if (members.empty()) {
    out += "{}";
    return std::nullopt;
  }
  out.push_back('{');
  bool first = true;
  for (const auto& [key, member] : members) {
    if (!first) out.push_back(',');
    first = false;
    newline(out, style, depth + 1);
    writeString(out, key);
    // Indented output puts a space after the colon and compact output does not.
    out += style == JsonStyle::Indented ? ": " : ":";
    if (auto err = writeValue(out, member, style, depth + 1)) return err;
  }
  newline(out, style, depth);
  out.push_back('}');
  return std::nullopt;
}

Status writeValue(Out& out, const JsonValue& value, JsonStyle style, int depth) {
  const auto& v = value.Variant();
  if (std::holds_alternative<std::nullptr_t>(v)) {
    out += "null";
  } else if (const bool* b = std::get_if<bool>(&v)) {
    out += *b ? "true" : "false";
  } else if (const std::int64_t* i = std::get_if<std::int64_t>(&v)) {
    out += std::to_string(*i);
  } else if (const std::uint64_t* u = std::get_if<std::uint64_t>(&v)) {
    out += std::to_string(*u);
  } else if (const double* d = std::get_if<double>(&v)) {
    return writeDouble(out, *d);
  } else if (const std::string* s = std::get_if<std::string>(&v)) {
    writeString(out, *s);
  } else if (const auto* secret = std::get_if<JsonValue::SecretText>(&v)) {
    // A secret is written like any string. Its text goes only into the wiping buffer.
    writeString(out, (*secret)->view());
  } else if (const auto* array = std::get_if<JsonValue::Array>(&v)) {
    return writeArray(out, *array, style, depth);
  } else {
    return writeObject(out, std::get<JsonValue::Members>(v), style, depth);
  }
  return std::nullopt;
}

}  // namespace

Result<std::string> EncodeJson(const JsonValue& value, JsonStyle style) {
  Out out;
  // Only the working buffer is wiped; the std::string returned next is ordinary memory.
  if (auto err = writeValue(out, value, style, 0)) return Fail(std::move(*err));
  return std::string(out.data(), out.size());
}

Result<SecretBytes> EncodeSecretJson(const JsonValue& value, JsonStyle style) {
  Out out;
  // The buffer is copied straight into SecretBytes, so the text never passes through an ordinary
  // string.
  if (auto err = writeValue(out, value, style, 0)) return Fail(std::move(*err));
  return SecretBytes(std::string_view(out.data(), out.size()));
}

JsonValue JsonValue::Secret(std::string_view text) {
  JsonValue value;
  // Copies of the JsonValue share this one SecretBytes through the shared pointer instead of
  // copying the text.
  value.value_ = std::make_shared<const SecretBytes>(text);
  return value;
}

}  // namespace quelmaris
