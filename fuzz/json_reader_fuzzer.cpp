// The JSON reader every reply, record, ready file and PowerShell snapshot goes through, its
// member readers and the RFC 3339 times inside, and the writer that turns what was read back
// into text.
#include <cmath>
#include <cstddef>
#include <cstdint>
#include <limits>
#include <optional>
#include <string>
#include <string_view>

#include "base/json.h"
#include "base/json_read.h"
#include "base/time.h"
#include "base/utf8.h"
#include "require.h"

namespace {

using namespace quelmaris;
using json = nlohmann::json;

bool hasNonFiniteNumber(const json& value) {
  if (value.is_number_float()) return !std::isfinite(value.get<double>());
  if (value.is_structured()) {
    for (const auto& element : value) {
      if (hasNonFiniteNumber(element)) return true;
    }
  }
  return false;
}

// A number beyond a double's range is kept as the text of the number, a kind JSON text never
// yields otherwise, so that only a field that takes it refuses it. Writing has no such kind:
// such a value writes as null.
json withoutOverflowingNumbers(const json& value) {
  if (value.is_binary()) {
    const auto& bytes = value.get_binary();
    const std::string_view text(reinterpret_cast<const char*>(bytes.data()), bytes.size());
    FUZZ_REQUIRE(!text.empty() && text.find_first_not_of("+-.0123456789eE") == std::string::npos);
    return nullptr;
  }
  if (!value.is_structured()) return value;
  json copy = value;
  for (auto& element : copy) element = withoutOverflowingNumbers(element);
  return copy;
}

JsonValue toWriter(const json& value) {
  switch (value.type()) {
    case json::value_t::boolean:
      return JsonValue(value.get<bool>());
    case json::value_t::number_integer:
      return JsonValue(value.get<std::int64_t>());
    case json::value_t::number_unsigned:
      return JsonValue(value.get<std::uint64_t>());
    case json::value_t::number_float:
      return JsonValue(value.get<double>());
    case json::value_t::string:
      return JsonValue(value.get<std::string>());
    case json::value_t::array: {
      JsonValue::Array items;
      for (const auto& element : value) items.push_back(toWriter(element));
      return JsonValue(std::move(items));
    }
    case json::value_t::object: {
      JsonValue object = JsonValue::Object();
      for (const auto& [key, member] : value.items()) object.Add(key, toWriter(member));
      return object;
    }
    default:
      return JsonValue();
  }
}

// Every text of the document, member names included, is UTF-8: bytes of other code pages
// read as U+FFFD.
void requireUTF8(const json& value) {
  if (value.is_string()) FUZZ_REQUIRE(ValidUTF8(value.get_ref<const std::string&>()));
  if (value.is_object()) {
    for (const auto& [key, member] : value.items()) {
      FUZZ_REQUIRE(ValidUTF8(key));
      requireUTF8(member);
    }
  } else if (value.is_array()) {
    for (const auto& element : value) requireUTF8(element);
  }
}

// A reply cut or broken inside a token may hold that token (an access token), so an error
// text names positions, characters by code and the kinds of tokens, never the input's bytes.
void requireQuotesNothing(const std::string& text) {
  if (text == "EOF" || text == "unexpected EOF" || text == "unexpected end of JSON input") return;
  constexpr std::string_view kPrefix = "invalid JSON: ";
  FUZZ_REQUIRE(text.starts_with(kPrefix));
  for (char c : text) FUZZ_REQUIRE(c >= 0x20 && c < 0x7f);

  // What may stand in quotes: token kinds and the characters the grammar expects.
  static constexpr std::string_view kQuotable[] = {"[", "{", "]", "}", ":", ",", "-", ".",
                                                   "+", "/", "*", "*/", "\\u"};
  std::string_view rest = std::string_view(text).substr(kPrefix.size());
  std::string unquoted;
  while (!rest.empty()) {
    const auto open = rest.find('\'');
    unquoted.append(rest.substr(0, open));
    if (open == std::string_view::npos) break;
    const auto close = rest.find('\'', open + 1);
    FUZZ_REQUIRE(close != std::string_view::npos);
    const auto quoted = rest.substr(open + 1, close - open - 1);
    bool known = false;
    for (auto allowed : kQuotable) known = known || quoted == allowed;
    FUZZ_REQUIRE(known);
    rest.remove_prefix(close + 1);
  }

  // Digits only in positions, code points, names of control characters and the byte-order
  // mark's bytes; a number from the input would leave digits behind.
  std::string_view scan = unquoted;
  std::size_t i = 0;
  auto skipDigits = [&](std::size_t from, bool hex) {
    std::size_t end = from;
    while (end < scan.size() &&
           ((scan[end] >= '0' && scan[end] <= '9') ||
            (hex && ((scan[end] >= 'A' && scan[end] <= 'F') || (scan[end] >= 'a' && scan[end] <= 'f'))))) {
      ++end;
    }
    return end;
  };
  while (i < scan.size()) {
    const std::string_view here = scan.substr(i);
    if (here.starts_with("line ") || here.starts_with("column ")) {
      i = skipDigits(i + (here[0] == 'l' ? 5 : 7), false);
    } else if (here.starts_with("U+") || here.starts_with("\\u")) {
      i = skipDigits(i + 2, true);
    } else if (here.starts_with("(DC") && here.size() >= 5 && here[4] == ')') {
      i += 5;  // the control characters DC1 to DC4 by name
    } else if (here.starts_with("4 hex digits")) {
      i += 12;
    } else if (here.starts_with("0xEF 0xBB 0xBF")) {
      i += 14;
    } else if (here.starts_with("UTF-8")) {
      i += 5;
    } else {
      FUZZ_REQUIRE(here[0] < '0' || here[0] > '9');
      ++i;
    }
  }
}

// RFC 3339 as the records write it: the fraction without trailing zeros, "Z" for a zero offset.
void requireTimeRoundTrip(const Time& time) {
  const std::string text = time.FormatRFC3339();
  auto again = Time::ParseRFC3339(text);
  FUZZ_REQUIRE(again.has_value());
  FUZZ_REQUIRE(again->Equal(time));
  FUZZ_REQUIRE(again->Unix() == time.Unix());
  FUZZ_REQUIRE(again->Nanosecond() == time.Nanosecond());
  FUZZ_REQUIRE(again->OffsetSeconds() == time.OffsetSeconds());
  FUZZ_REQUIRE(again->FormatRFC3339() == text);
  FUZZ_REQUIRE(text.ends_with("Z") == (time.OffsetSeconds() == 0));
  if (const auto dot = text.find('.'); dot != std::string::npos) {
    const auto end = text.find_first_of("Z+-", dot);
    FUZZ_REQUIRE(end != std::string::npos && end - dot >= 2 && end - dot <= 10);
    FUZZ_REQUIRE(text[end - 1] != '0');
  }
}

// The member readers against the member's JSON kind.
void checkMember(const json& object, const std::string& key) {
  const json& value = object.at(key);
  const bool absent = value.is_null();

  std::string text = "untouched";
  const bool textRead = !ReadMember(object, key, text);
  FUZZ_REQUIRE(textRead == (absent || value.is_string()));
  FUZZ_REQUIRE(text == (value.is_string() ? value.get<std::string>() : "untouched"));

  std::int64_t integer = 7;
  const bool fits =
      value.is_number_integer() &&
      (!value.is_number_unsigned() ||
       value.get<std::uint64_t>() <= static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max()));
  FUZZ_REQUIRE(!ReadMember(object, key, integer) == (absent || fits));
  if (fits) FUZZ_REQUIRE(json(integer) == value);
  if (!fits) FUZZ_REQUIRE(integer == 7);

  bool flag = true;
  FUZZ_REQUIRE(!ReadMember(object, key, flag) == (absent || value.is_boolean()));
  if (value.is_boolean()) FUZZ_REQUIRE(flag == value.get<bool>());

  std::optional<double> number;
  FUZZ_REQUIRE(!ReadMember(object, key, number) == (absent || value.is_number()));
  FUZZ_REQUIRE(number.has_value() == value.is_number());

  Time time = Time::FromUnix(1);
  const bool timeRead = !ReadMember(object, key, time);
  if (value.is_string()) {
    FUZZ_REQUIRE(timeRead == Time::ParseRFC3339(value.get<std::string>()).has_value());
    if (timeRead) requireTimeRoundTrip(time);
  } else {
    FUZZ_REQUIRE(timeRead == absent);
  }
  if (!timeRead || absent) FUZZ_REQUIRE(time.Equal(Time::FromUnix(1)));
}

void checkDocument(const json& document) {
  requireUTF8(document);

  // What was read writes back as text that reads as the same document. Infinities have no
  // JSON text, and the writer refuses them.
  const json expected = withoutOverflowingNumbers(document);
  auto written = EncodeJson(toWriter(document), JsonStyle::Compact);
  FUZZ_REQUIRE(written.has_value() != hasNonFiniteNumber(document));
  if (written) {
    for (char c : *written) {
      FUZZ_REQUIRE(c != '<' && c != '>' && c != '&');
      FUZZ_REQUIRE(static_cast<unsigned char>(c) >= 0x20);
    }
    FUZZ_REQUIRE(written->find("\xE2\x80\xA8") == std::string::npos);
    FUZZ_REQUIRE(written->find("\xE2\x80\xA9") == std::string::npos);
    auto reread = ParseJson(*written);
    FUZZ_REQUIRE(reread.has_value());
    FUZZ_REQUIRE(*reread == expected);
    auto indented = EncodeJson(toWriter(document), JsonStyle::Indented);
    FUZZ_REQUIRE(indented.has_value());
    auto rereadIndented = ParseJson(*indented);
    FUZZ_REQUIRE(rereadIndented.has_value() && *rereadIndented == expected);
  }

  if (document.is_object()) {
    int checked = 0;
    for (const auto& [key, member] : document.items()) {
      if (++checked > 16) break;
      checkMember(document, key);
    }
    std::string missing = "kept";
    FUZZ_REQUIRE(!ReadMember(document, "\x01 no such member", missing) && missing == "kept");
  } else if (!document.is_null()) {
    // Members are only read from objects.
    std::string text;
    FUZZ_REQUIRE(ReadMember(document, "id", text).has_value());
  }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string_view text(reinterpret_cast<const char*>(data), size);

  auto whole = ParseJson(text);
  auto first = ParseFirstJsonValue(text);
  if (text.starts_with("\xEF\xBB\xBF")) FUZZ_REQUIRE(!whole && !first);
  if (whole) {
    // A text that is one document starts with that document.
    FUZZ_REQUIRE(first.has_value() && *first == *whole);
    checkDocument(*whole);
  } else {
    requireQuotesNothing(whole.error().Text());
  }
  if (!first) {
    requireQuotesNothing(first.error().Text());
  } else if (!whole) {
    checkDocument(*first);
  }

  // Time texts arrive inside replies and records; any byte string may be one.
  if (auto time = Time::ParseRFC3339(text)) requireTimeRoundTrip(*time);
  return 0;
}
