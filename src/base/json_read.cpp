/*
 * Parses JSON text into nlohmann::json and reads single object members into typed fields, with
 * decoding-style error texts. parseText runs the input through PrepareJsonText, then parseValue
 * drives the library's SAX parser with DocumentBuilder, which turns each number listed as
 * overflowing into a binary value holding its digits; the prepared copy is wiped afterwards. Every
 * ReadMember overload and ReadList starts with FindMember, so a missing or null member leaves the
 * target unchanged, and wrong kinds fail through wrongKind with names from JsonKindName.
 * WipeStrings zeros the strings of a parsed tree in place.
 */
#include "base/json_read.h"

#include <limits>
#include <optional>
#include <vector>

#include "base/json_text.h"
#include "base/secret.h"

namespace quelmaris {

namespace {

// Builds the text a failed member read returns: kind "bool", key "port" and type "int64" give
// json: cannot unmarshal bool into field "port" of type int64.
Error wrongKind(std::string_view kind, std::string_view key, std::string_view type) {
  return Error("json: cannot unmarshal " + std::string(kind) + " into field \"" + std::string(key) +
               "\" of type " + std::string(type));
}

// Builds the document from the parser's events. A number that no double can hold arrives as
// a zero and is kept as a binary value holding its text: JSON text never yields binary values,
// so readers can tell it apart and refuse it only where a field takes it.
class DocumentBuilder {
 public:
  using json = nlohmann::json;

  DocumentBuilder(json& root, const std::vector<OverflowingNumber>& overflowing)
      : root_(root), overflowing_(overflowing) {}

  // Handler for nlohmann::json::sax_parse: each scalar event lands through place, each container
  // event through open or close, and returning true tells the parser to go on.
  bool null() { return place(nullptr); }
  bool boolean(bool value) { return place(value); }
  bool number_integer(json::number_integer_t value) { return number(value); }
  bool number_unsigned(json::number_unsigned_t value) { return number(value); }
  // The number's source text is ignored; whether it overflowed is decided only by its ordinal
  // against the list from PrepareJsonText.
  bool number_float(json::number_float_t value, const json::string_t&) { return number(value); }
  bool string(json::string_t& value) { return place(std::move(value)); }
  bool binary(json::binary_t& value) { return place(std::move(value)); }
  bool start_object(std::size_t) { return open(json::object()); }
  // Held until the member's value arrives; put uses it when the innermost open container is an
  // object.
  bool key(json::string_t& name) {
    key_ = std::move(name);
    return true;
  }
  bool end_object() { return close(); }
  bool start_array(std::size_t) { return open(json::array()); }
  bool end_array() { return close(); }

  // Rethrows the library's exception so parseValue can sort it by byte position and message.
  template <class Exception>
  bool parse_error(std::size_t, const std::string&, const Exception& error) {
    throw error;
  }

 private:
  // Attaches a value where the parser stands: as the root when no container is open, appended to
  // an open array, or under key_ in an open object. The returned pointer stays valid while that
  // value is open, since its parent gets no new element until it closes.
  json* put(json value) {
    if (open_.empty()) {
      root_ = std::move(value);
      return &root_;
    }
    json& parent = *open_.back();
    if (parent.is_array()) {
      parent.push_back(std::move(value));
      return &parent.back();
    }
    // A repeated name keeps the last value, as the library's own reader does.
    json& slot = parent[key_];
    slot = std::move(value);
    return &slot;
  }

  bool place(json value) {
    put(std::move(value));
    return true;
  }

  template <class T>
  bool number(T value) {
    // Every number event is counted in text order and compared with the ordinal findEdits gave
    // while counting numbers outside strings; that list grows in ordinal order, so only its next
    // entry needs checking.
    const std::size_t ordinal = numbers_++;
    if (next_ < overflowing_.size() && overflowing_[next_].ordinal == ordinal) {
      const std::string& text = overflowing_[next_++].text;
      // The zero written into the prepared text is replaced by a binary value holding the original
      // digits, such as "1e400".
      return place(json::binary(json::binary_t::container_type(text.begin(), text.end())));
    }
    return place(value);
  }

  bool open(json value) {
    // The new container becomes the innermost open one; later values go into it until close pops
    // it.
    open_.push_back(put(std::move(value)));
    return true;
  }

  bool close() {
    open_.pop_back();
    return true;
  }

  // The caller's document, filled in place.
  json& root_;
  const std::vector<OverflowingNumber>& overflowing_;
  // Open containers, outermost first; empty before the first value and after the last close.
  std::vector<json*> open_;
  json::string_t key_;
  std::size_t numbers_ = 0;
  // Index of the next entry of overflowing_ not yet met.
  std::size_t next_ = 0;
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
Result<nlohmann::json> parseValue(std::string_view text, bool whole,
                                  const std::vector<OverflowingNumber>& overflowing) {
  // The library would skip a byte-order mark, but it is not part of a JSON text.
  if (text.starts_with("\xEF\xBB\xBF")) {
    return Fail("invalid JSON: parse error at line 1, column 1: byte-order mark before the value");
  }
  try {
    nlohmann::json value;
    DocumentBuilder builder(value, overflowing);
    // With whole set, the parser's strict mode refuses anything but white space after the value;
    // without it, parsing stops after the first value and the rest is not read.
    nlohmann::json::sax_parse(text.data(), text.data() + text.size(), &builder,
                              nlohmann::json::input_format_t::json, whole);
    return value;
  } catch (const nlohmann::json::parse_error& e) {
    // Input that stops inside a value (including a string, literal or number) is cut, not
    // malformed.
    if (e.byte > text.size() ||
        std::string_view(e.what()).find("unexpected end of input") != std::string_view::npos) {
      // A position past the end, or the end-of-input message, means the text ran out inside a
      // value, which is reported as cut input rather than as a syntax error.
      if (whole) return Fail("unexpected end of JSON input");
      // A stream that ends before any value has simply ended; one that ends inside it is cut.
      const bool blank = text.find_first_not_of(" \t\r\n") == std::string_view::npos;
      // Text of only white space, such as " \n", gives "EOF"; "{\"a\":" gives "unexpected EOF".
      return Fail(blank ? "EOF" : "unexpected EOF");
    }
    // Other syntax errors keep the library's line and column but not the quoted input.
    return Fail("invalid JSON: " + parseErrorText(e.what()));
  } catch (const nlohmann::json::exception& e) {
    // Any other library exception thrown while parsing is reported the same way.
    return Fail("invalid JSON: " + parseErrorText(e.what()));
  }
}

Result<nlohmann::json> parseText(std::string_view text, bool whole) {
  // An empty prepared text means nothing needed changing; the original then goes to the parser as
  // it is and there is no copy to wipe.
  PreparedJsonText prepared = PrepareJsonText(text);
  if (prepared.text.empty()) return parseValue(text, whole, prepared.overflowing);
  auto parsed = parseValue(prepared.text, whole, prepared.overflowing);
  // Replies of the control plane hold tokens.
  SecureWipe(prepared.text.data(), prepared.text.size());
  // The wipe touches only the prepared copy; the tree in parsed holds its own strings, which
  // WipeStrings clears.
  return parsed;
}

// The text of a number that no double can hold, when `value` is one.
std::optional<std::string> overflowingNumberText(const nlohmann::json& value) {
  // The bytes are the digits DocumentBuilder stored for an overflowing number.
  if (!value.is_binary()) return std::nullopt;
  const auto& bytes = value.get_binary();
  return std::string(bytes.begin(), bytes.end());
}

}  // namespace

Result<nlohmann::json> ParseJson(std::string_view text) { return parseText(text, true); }

// Text after the first value is left unread, and a cut value yields "unexpected EOF" rather than
// "unexpected end of JSON input".
Result<nlohmann::json> ParseFirstJsonValue(std::string_view text) { return parseText(text, false); }

Result<const nlohmann::json*> FindMember(const nlohmann::json& object, std::string_view key) {
  // A null document acts as an object without members, so reading a record from null changes
  // nothing.
  if (object.is_null()) return nullptr;
  if (!object.is_object()) {
    return Fail("json: cannot unmarshal " + JsonKindName(object) + " into an object with field \"" +
                std::string(key) + "\"");
  }
  auto it = object.find(key);
  // A member that is present but null counts as absent.
  if (it == object.end() || it->is_null()) return nullptr;
  return &*it;
}

Status ExpectObject(const nlohmann::json& json, std::string_view type) {
  // An empty Status is success. An array read as controlplane.Account fails with: json: cannot
  // unmarshal array into value of type controlplane.Account.
  if (json.is_null() || json.is_object()) return std::nullopt;
  return Error("json: cannot unmarshal " + JsonKindName(json) + " into value of type " +
               std::string(type));
}

Error NotAnArray(const nlohmann::json& value, std::string_view key, std::string_view listType) {
  return wrongKind(JsonKindName(value), key, listType);
}

Status ReadList(const nlohmann::json& object, std::string_view key,
                std::optional<std::vector<std::string>>& out) {
  // A failure from FindMember, for a value that is not an object, is passed on; nullptr ends with
  // success and `out` untouched.
  auto found = FindMember(object, key);
  if (!found) return std::move(found.error());
  const nlohmann::json* value = *found;
  if (value == nullptr) return std::nullopt;
  if (!value->is_array()) return NotAnArray(*value, key, "[]string");
  std::vector<std::string> items;
  items.reserve(value->size());
  for (const auto& element : *value) {
    // Null elements become empty strings; any other element that is not a string fails the whole
    // list.
    if (element.is_null()) {
      items.emplace_back();
    } else if (element.is_string()) {
      items.push_back(element.get<std::string>());
    } else {
      return wrongKind(JsonKindName(element), key, "string");
    }
  }
  // Assigned only after every element is read, so a failure midway leaves `out` as it was.
  out = std::move(items);
  return std::nullopt;
}

Status ReadMember(const nlohmann::json& object, std::string_view key, std::string& out) {
  auto found = FindMember(object, key);
  if (!found) return std::move(found.error());
  const nlohmann::json* value = *found;
  if (value == nullptr) return std::nullopt;
  if (!value->is_string()) return wrongKind(JsonKindName(*value), key, "string");
  out = value->get_ref<const std::string&>();
  return std::nullopt;
}

void WipeStrings(nlohmann::json& json) noexcept {
  // Recurses through arrays and objects, overwriting each string's bytes in place; numbers,
  // booleans and null hold no text.
  if (json.is_string()) {
    auto& text = json.get_ref<std::string&>();
    SecureWipe(text.data(), text.size());
  } else if (json.is_structured()) {
    for (auto& element : json) WipeStrings(element);
  }
}

Status ReadMember(const nlohmann::json& object, std::string_view key, SecretBytes& out) {
  auto found = FindMember(object, key);
  if (!found) return std::move(found.error());
  const nlohmann::json* value = *found;
  if (value == nullptr) return std::nullopt;
  if (!value->is_string()) return wrongKind(JsonKindName(*value), key, "string");
  // The token is copied into SecretBytes; the tree keeps its own copy until WipeStrings clears it.
  out = SecretBytes(value->get_ref<const std::string&>());
  return std::nullopt;
}

Status ReadMember(const nlohmann::json& object, std::string_view key, std::int64_t& out) {
  auto found = FindMember(object, key);
  if (!found) return std::move(found.error());
  const nlohmann::json* value = *found;
  if (value == nullptr) return std::nullopt;
  // The library reads non-negative integers as unsigned and negative ones as signed, and
  // is_number_integer holds for both, so this test takes only the signed kind.
  if (value->is_number_integer() && !value->is_number_unsigned()) {
    out = value->get<std::int64_t>();
    return std::nullopt;
  }
  if (value->is_number_unsigned()) {
    const auto magnitude = value->get<std::uint64_t>();
    // 9223372036854775807 fits; 9223372036854775808 falls through and fails as "number
    // 9223372036854775808".
    if (magnitude <= static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max())) {
      out = static_cast<std::int64_t>(magnitude);
      return std::nullopt;
    }
  }
  // A float fails quoting its dumped value, so 1.5 gives "cannot unmarshal number 1.5 into field
  // ... of type int64".
  if (value->is_number()) return wrongKind("number " + value->dump(), key, "int64");
  // An overflowing number shows its original digits, as "number 1e400".
  if (auto text = overflowingNumberText(*value)) return wrongKind("number " + *text, key, "int64");
  return wrongKind(JsonKindName(*value), key, "int64");
}

Status ReadMember(const nlohmann::json& object, std::string_view key, bool& out) {
  auto found = FindMember(object, key);
  if (!found) return std::move(found.error());
  const nlohmann::json* value = *found;
  if (value == nullptr) return std::nullopt;
  if (!value->is_boolean()) return wrongKind(JsonKindName(*value), key, "bool");
  out = value->get<bool>();
  return std::nullopt;
}

Status ReadMember(const nlohmann::json& object, std::string_view key, Time& out) {
  auto found = FindMember(object, key);
  if (!found) return std::move(found.error());
  const nlohmann::json* value = *found;
  if (value == nullptr) return std::nullopt;
  if (!value->is_string()) return wrongKind(JsonKindName(*value), key, "time.Time");
  // A string that is not RFC 3339 fails with the time parser's own error, not with a wrongKind
  // text.
  auto parsed = Time::ParseRFC3339(value->get_ref<const std::string&>());
  if (!parsed) return std::move(parsed.error());
  out = *parsed;
  return std::nullopt;
}

Status ReadMember(const nlohmann::json& object, std::string_view key, std::optional<double>& out) {
  auto found = FindMember(object, key);
  if (!found) return std::move(found.error());
  const nlohmann::json* value = *found;
  if (value == nullptr) return std::nullopt;
  // Checked first because is_number is false for the binary value an overflowing number becomes.
  if (auto text = overflowingNumberText(*value)) {
    return wrongKind("number " + *text, key, "float64");
  }
  if (!value->is_number()) return wrongKind(JsonKindName(*value), key, "float64");
  // Integers convert too, so 3 reads as 3.0.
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
    case nlohmann::json::value_t::binary:  // a number beyond a double's range
      return "number";
    case nlohmann::json::value_t::array:
      return "array";
    case nlohmann::json::value_t::object:
      return "object";
    // Null lands here.
    default:
      return "value";
  }
}

}  // namespace quelmaris
