#include "base/json_read.h"

#include <istream>
#include <limits>
#include <streambuf>

#include "base/secret.h"
#include "base/utf8.h"

namespace quelmaris {

namespace {

Error wrongKind(std::string_view kind, std::string_view key, std::string_view type) {
  return Error("json: cannot unmarshal " + std::string(kind) + " into field \"" + std::string(key) +
               "\" of type " + std::string(type));
}

// The member's value, or nullptr when it is absent or null and the target stays as it is.
// A JSON null in place of the whole object has no members either.
Result<const nlohmann::json*> member(const nlohmann::json& object, std::string_view key) {
  if (object.is_null()) return nullptr;
  if (!object.is_object()) {
    return Fail("json: cannot unmarshal " + JsonKindName(object) + " into an object with field \"" +
                std::string(key) + "\"");
  }
  auto it = object.find(key);
  if (it == object.end() || it->is_null()) return nullptr;
  return &*it;
}

// Output of other programs can carry bytes of another code page (PowerShell writes a pipe in
// the console's OEM code page, so a Chinese adapter name arrives in GBK). Each byte that does
// not belong to UTF-8 reads as U+FFFD, so one such name does not make the document unreadable.
// Empty when the text is all UTF-8 already.
std::string withReplacementCharacters(std::string_view text) {
  std::string out;
  std::string_view rest = text;
  while (!rest.empty()) {
    const DecodedRune decoded = DecodeRune(rest);
    if (!decoded.valid && out.empty()) out.assign(text.substr(0, text.size() - rest.size()));
    if (!decoded.valid) {
      out += "\xEF\xBF\xBD";
    } else if (!out.empty()) {
      out.append(rest.substr(0, decoded.size));
    }
    rest.remove_prefix(decoded.size);
  }
  return out;
}

// A read-only stream over text that is not copied (replies can hold tokens).
class ViewBuffer : public std::streambuf {
 public:
  explicit ViewBuffer(std::string_view text) {
    char* begin = const_cast<char*>(text.data());
    setg(begin, begin, begin + text.size());
  }
};

// The library's message without its "[json.exception...] " tag and without the "last read"
// tail, which quotes the input itself: a reply cut inside a token would print the token.
std::string parseErrorText(const std::string& what) {
  std::string message = what;
  if (auto close = message.find("] ");
      message.starts_with("[json.") && close != std::string::npos) {
    message.erase(0, close + 2);
  }
  if (auto tail = message.find("; last read: "); tail != std::string::npos) message.erase(tail);
  return message;
}

// One value from `text`; with `whole`, nothing but white space may follow it.
Result<nlohmann::json> parseValue(std::string_view text, bool whole) {
  // The library would skip a byte-order mark, but it is not part of a JSON text.
  if (text.starts_with("\xEF\xBB\xBF")) {
    return Fail("invalid JSON: parse error at line 1, column 1: byte-order mark before the value");
  }
  try {
    if (whole) return nlohmann::json::parse(text);
    ViewBuffer buffer(text);
    std::istream stream(&buffer);
    nlohmann::json value;
    stream >> value;
    return value;
  } catch (const nlohmann::json::parse_error& e) {
    // Input that stops inside a value (including a string, literal or number) is cut, not
    // malformed.
    if (e.byte > text.size() ||
        std::string_view(e.what()).find("unexpected end of input") != std::string_view::npos) {
      if (whole) return Fail("unexpected end of JSON input");
      // A stream that ends before any value has simply ended; one that ends inside it is cut.
      const bool blank = text.find_first_not_of(" \t\r\n") == std::string_view::npos;
      return Fail(blank ? "EOF" : "unexpected EOF");
    }
    return Fail("invalid JSON: " + parseErrorText(e.what()));
  } catch (const nlohmann::json::exception& e) {
    return Fail("invalid JSON: " + parseErrorText(e.what()));
  }
}

Result<nlohmann::json> parseText(std::string_view text, bool whole) {
  std::string replaced = withReplacementCharacters(text);
  if (replaced.empty()) return parseValue(text, whole);
  auto parsed = parseValue(replaced, whole);
  // Replies of the control plane hold tokens.
  SecureWipe(replaced.data(), replaced.size());
  return parsed;
}

}  // namespace

Result<nlohmann::json> ParseJson(std::string_view text) { return parseText(text, true); }

Result<nlohmann::json> ParseFirstJsonValue(std::string_view text) { return parseText(text, false); }

Status ReadMember(const nlohmann::json& object, std::string_view key, std::string& out) {
  auto found = member(object, key);
  if (!found) return std::move(found.error());
  const nlohmann::json* value = *found;
  if (value == nullptr) return std::nullopt;
  if (!value->is_string()) return wrongKind(JsonKindName(*value), key, "string");
  out = value->get_ref<const std::string&>();
  return std::nullopt;
}

Status ReadMember(const nlohmann::json& object, std::string_view key, std::int64_t& out) {
  auto found = member(object, key);
  if (!found) return std::move(found.error());
  const nlohmann::json* value = *found;
  if (value == nullptr) return std::nullopt;
  if (value->is_number_integer() && !value->is_number_unsigned()) {
    out = value->get<std::int64_t>();
    return std::nullopt;
  }
  if (value->is_number_unsigned()) {
    const auto magnitude = value->get<std::uint64_t>();
    if (magnitude <= static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max())) {
      out = static_cast<std::int64_t>(magnitude);
      return std::nullopt;
    }
  }
  if (value->is_number()) return wrongKind("number " + value->dump(), key, "int64");
  return wrongKind(JsonKindName(*value), key, "int64");
}

Status ReadMember(const nlohmann::json& object, std::string_view key, bool& out) {
  auto found = member(object, key);
  if (!found) return std::move(found.error());
  const nlohmann::json* value = *found;
  if (value == nullptr) return std::nullopt;
  if (!value->is_boolean()) return wrongKind(JsonKindName(*value), key, "bool");
  out = value->get<bool>();
  return std::nullopt;
}

Status ReadMember(const nlohmann::json& object, std::string_view key, Time& out) {
  auto found = member(object, key);
  if (!found) return std::move(found.error());
  const nlohmann::json* value = *found;
  if (value == nullptr) return std::nullopt;
  if (!value->is_string()) return wrongKind(JsonKindName(*value), key, "time.Time");
  auto parsed = Time::ParseRFC3339(value->get_ref<const std::string&>());
  if (!parsed) return std::move(parsed.error());
  out = *parsed;
  return std::nullopt;
}

Status ReadMember(const nlohmann::json& object, std::string_view key, std::optional<double>& out) {
  auto found = member(object, key);
  if (!found) return std::move(found.error());
  const nlohmann::json* value = *found;
  if (value == nullptr) return std::nullopt;
  if (!value->is_number()) return wrongKind(JsonKindName(*value), key, "float64");
  out = value->get<double>();
  return std::nullopt;
}

std::string JsonKindName(const nlohmann::json& value) {
  switch (value.type()) {
    case nlohmann::json::value_t::string:
      return "string";
    case nlohmann::json::value_t::boolean:
      return "bool";
    case nlohmann::json::value_t::number_integer:
    case nlohmann::json::value_t::number_unsigned:
    case nlohmann::json::value_t::number_float:
      return "number";
    case nlohmann::json::value_t::array:
      return "array";
    case nlohmann::json::value_t::object:
      return "object";
    default:
      return "value";
  }
}

}  // namespace quelmaris
