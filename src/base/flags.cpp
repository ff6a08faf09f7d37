/*
 * Registers typed flags that write straight into variables the caller owns, then parses an
 * argument list into them. Each registration stores the default in the target at once and keeps a
 * Flag with the name, help, a typed pointer and the default's text. Parse reads words left to
 * right, finds each flag by exact name, converts its value with the parser for the target's type
 * and marks it set. On any failure it prints the message and the usage listing. PrintUsage sorts a
 * copy of the flag pointers by name and works out each flag's type name and whether to show its
 * default.
 */
#include "base/flags.h"

#include <algorithm>
#include <cerrno>
#include <charconv>
#include <cmath>
#include <cstdlib>
#include <limits>
#include <optional>
#include <variant>

#include "base/strings.h"

namespace quelmaris {

// One registered flag. The variant's alternative decides both how Parse converts a value and which
// type name PrintUsage shows. `set` becomes true only after Parse assigns a value.
struct FlagSet::Flag {
  std::string name;
  std::string usage;
  std::variant<std::string*, bool*, std::int64_t*, double*> target;
  std::string defaultText;  // the default as the listing writes it
  bool set = false;
};

namespace {

// Syntax covers malformed text; Range covers a well-formed number the target cannot hold.
// valueErrorText turns each one into the suffix of the error message.
enum class ValueError { None, Syntax, Range };

std::string_view valueErrorText(ValueError e) {
  return e == ValueError::Range ? "value out of range" : "parse error";
}

// Only these twelve spellings are accepted. Anything else, such as "yes" or an empty string, gives
// nullopt.
std::optional<bool> parseBool(std::string_view text) {
  if (text == "1" || text == "t" || text == "T" || text == "TRUE" || text == "true" ||
      text == "True") {
    return true;
  }
  if (text == "0" || text == "f" || text == "F" || text == "FALSE" || text == "false" ||
      text == "False") {
    return false;
  }
  return std::nullopt;
}

// Signed decimal integer. Overflow is reported where it happens, before a later bad character.
ValueError parseInt(std::string_view text, std::int64_t& out) {
  bool negative = false;
  if (!text.empty() && (text[0] == '+' || text[0] == '-')) {
    negative = text[0] == '-';
    text.remove_prefix(1);
  }
  if (text.empty()) return ValueError::Syntax;
  // The magnitude is built unsigned up to 2^63 so that "-9223372036854775808" parses. A positive
  // text that reaches 2^63 is refused afterwards.
  constexpr std::uint64_t kLimit = std::uint64_t{1} << 63;  // magnitude of INT64_MIN
  std::uint64_t magnitude = 0;
  for (char c : text) {
    if (c < '0' || c > '9') return ValueError::Syntax;
    const auto digit = static_cast<std::uint64_t>(c - '0');
    // The check comes before the multiply, so the magnitude never passes kLimit. With magnitude
    // 922337203685477580, digit 8 gives (kLimit-8)/10 = 922337203685477580 and passes, reaching
    // exactly 2^63. Digit 9 gives 922337203685477579, so it is Range.
    if (magnitude > (kLimit - digit) / 10) return ValueError::Range;
    magnitude = magnitude * 10 + digit;
  }
  // Only the negative side can reach 2^63, so "9223372036854775808" ends here as Range.
  if (!negative && magnitude == kLimit) return ValueError::Range;
  // ~magnitude + 1 negates in unsigned arithmetic, so 2^63 becomes INT64_MIN without any signed
  // overflow.
  out = negative ? static_cast<std::int64_t>(~magnitude + 1) : static_cast<std::int64_t>(magnitude);
  return ValueError::None;
}

bool equalsIgnoreCase(std::string_view a, std::string_view b) {
  return a.size() == b.size() && ToLowerASCII(a) == ToLowerASCII(b);
}

// Accepts digits with an optional fraction, needing at least one digit in all, so "." and "" fail.
// An exponent is optional but must have digits. The caller strips the sign, and hex forms and
// spaces are refused before from_chars sees them.
bool isDecimalFloat(std::string_view text) {
  std::size_t i = 0;
  std::size_t digits = 0;
  while (i < text.size() && IsASCIIDigit(text[i])) ++i, ++digits;
  if (i < text.size() && text[i] == '.') {
    ++i;
    while (i < text.size() && IsASCIIDigit(text[i])) ++i, ++digits;
  }
  if (digits == 0) return false;
  if (i < text.size() && (text[i] == 'e' || text[i] == 'E')) {
    ++i;
    if (i < text.size() && (text[i] == '+' || text[i] == '-')) ++i;
    std::size_t expDigits = 0;
    while (i < text.size() && IsASCIIDigit(text[i])) ++i, ++expDigits;
    if (expDigits == 0) return false;
  }
  return i == text.size();
}

ValueError parseFloat(std::string_view text, double& out) {
  std::string_view body = text;
  bool negative = false;
  if (!body.empty() && (body[0] == '+' || body[0] == '-')) {
    negative = body[0] == '-';
    body.remove_prefix(1);
  }
  // Infinity names are compared case-insensitively after the sign, so "-INF" and "+Infinity" both
  // parse.
  if (equalsIgnoreCase(body, "inf") || equalsIgnoreCase(body, "infinity")) {
    out = negative ? -std::numeric_limits<double>::infinity()
                   : std::numeric_limits<double>::infinity();
    return ValueError::None;
  }
  if (equalsIgnoreCase(text, "nan")) {
    out = std::numeric_limits<double>::quiet_NaN();
    return ValueError::None;
  }
  if (!isDecimalFloat(body)) return ValueError::Syntax;
  double value = 0;
  // Parsing the body without its sign and negating at the end lets a leading '+' through, which
  // from_chars would refuse on its own.
  auto res = std::from_chars(body.data(), body.data() + body.size(), value);
  if (res.ec == std::errc::result_out_of_range) {
    // from_chars refuses underflow as well as overflow; only overflow is an error, a value too
    // small for a double reads as the nearest one (zero or subnormal).
    const std::string copy(body);
    errno = 0;
    // strtod needs a NUL-terminated string, hence the copy. It returns infinity on overflow and
    // the nearest double on underflow.
    value = std::strtod(copy.c_str(), nullptr);
    if (std::isinf(value)) return ValueError::Range;
  } else if (res.ec != std::errc() || res.ptr != body.data() + body.size()) {
    return ValueError::Syntax;
  }
  out = negative ? -value : value;
  return ValueError::None;
}

// Shortest text that reads back as the same double, switching to exponent form below 1e-4 and
// from 1e6 on, the usual "%g" layout for defaults.
std::string formatFloat(double value) {
  if (std::isnan(value)) return "NaN";
  if (std::isinf(value)) return value > 0 ? "+Inf" : "-Inf";
  char sci[64];
  auto res = std::to_chars(sci, sci + sizeof sci, value, std::chars_format::scientific);
  std::string_view text(sci, static_cast<std::size_t>(res.ptr - sci));
  const auto e = text.find('e');
  int exponent = 0;
  // Skips the 'e' and a '+' sign, since from_chars for an int takes '-' but not '+'. For 1234567.0
  // the text is "1.234567e+06", the exponent 6, so the scientific text is returned. For 0.5
  // ("5e-01") the fixed form "0.5" is returned.
  std::from_chars(text.data() + e + (text[e + 1] == '+' ? 2 : 1), text.data() + text.size(),
                  exponent);
  // Zero formats with exponent 0 anyway. Forcing it keeps zero on the fixed path, which writes
  // "0".
  if (value == 0) exponent = 0;
  if (exponent < -4 || exponent >= 6) return std::string(text);
  char fixed[64];
  res = std::to_chars(fixed, fixed + sizeof fixed, value, std::chars_format::fixed);
  return std::string(fixed, res.ptr);
}

// A name written between back quotes in the help text replaces the type name in the listing.
std::pair<std::string, std::string> unquoteUsage(const std::string& usage, std::string typeName) {
  const auto open = usage.find('`');
  if (open != std::string::npos) {
    const auto close = usage.find('`', open + 1);
    if (close != std::string::npos) {
      std::string name = usage.substr(open + 1, close - open - 1);
      return {name, usage.substr(0, open) + name + usage.substr(close + 1)};
    }
  }
  return {std::move(typeName), usage};
}

// Used with "\n" so that each following line of a multi-line help text gets the listing's indent.
std::string replaceAll(std::string_view text, std::string_view from, std::string_view to) {
  std::string out;
  std::size_t start = 0;
  for (std::size_t pos; (pos = text.find(from, start)) != std::string_view::npos;) {
    out.append(text.substr(start, pos - start));
    out.append(to);
    start = pos + from.size();
  }
  out.append(text.substr(start));
  return out;
}

}  // namespace

FlagSet::FlagSet(std::string name) : name_(std::move(name)) {}

FlagSet::~FlagSet() = default;

// Writing the default first means a flag that is never given still leaves its variable at the
// default. A second registration of the same name is kept too, but lookups find the first.
void FlagSet::String(std::string name, std::string* target, std::string defaultValue,
                     std::string usage) {
  *target = defaultValue;
  flags_.push_back(std::make_unique<Flag>(
      Flag{std::move(name), std::move(usage), target, std::move(defaultValue), false}));
}

void FlagSet::Bool(std::string name, bool* target, bool defaultValue, std::string usage) {
  *target = defaultValue;
  flags_.push_back(std::make_unique<Flag>(
      Flag{std::move(name), std::move(usage), target, defaultValue ? "true" : "false", false}));
}

void FlagSet::Int(std::string name, std::int64_t* target, std::int64_t defaultValue,
                  std::string usage) {
  *target = defaultValue;
  flags_.push_back(std::make_unique<Flag>(
      Flag{std::move(name), std::move(usage), target, std::to_string(defaultValue), false}));
}

void FlagSet::Float(std::string name, double* target, double defaultValue, std::string usage) {
  *target = defaultValue;
  flags_.push_back(std::make_unique<Flag>(
      Flag{std::move(name), std::move(usage), target, formatFloat(defaultValue), false}));
}

Result<std::vector<std::string>> FlagSet::Parse(const std::vector<std::string>& args,
                                                std::ostream& diagnostics) {
  // Every value error goes through here: the message, then the full listing, then the same message
  // as the returned error.
  auto fail = [&](std::string message) {
    diagnostics << message << "\n";
    PrintUsage(diagnostics);
    return Fail(std::move(message));
  };

  std::size_t next = 0;
  while (next < args.size()) {
    const std::string& word = args[next];
    // A lone "-", or any word not starting with '-', ends the flags and is the first word
    // returned.
    if (word.size() < 2 || word[0] != '-') break;
    std::size_t dashes = 1;
    if (word[1] == '-') {
      dashes = 2;
      // A lone "--" is consumed but not returned, so the words after it are left even if they look
      // like flags.
      if (word.size() == 2) {
        ++next;
        break;
      }
    }
    std::string name = word.substr(dashes);
    // "---x" and "-=x" are syntax errors, not unknown flags.
    if (name.empty() || name[0] == '-' || name[0] == '=') return fail("bad flag syntax: " + word);
    ++next;

    std::optional<std::string> value;
    // The search starts at 1 because a leading '=' was already refused. "-n=5" splits into name
    // "n" and value "5", and "-n=" gives an empty value.
    if (auto eq = name.find('=', 1); eq != std::string::npos) {
      value = name.substr(eq + 1);
      name.resize(eq);
    }

    auto it = std::find_if(flags_.begin(), flags_.end(),
                           [&](const auto& flag) { return flag->name == name; });
    if (it == flags_.end()) {
      // Help is special only when no flag of that name is registered. It prints the listing with
      // no error line before it.
      if (name == "help" || name == "h") {
        PrintUsage(diagnostics);
        return Fail(Error("flag: help requested", Condition::HelpRequested));
      }
      return fail("flag provided but not defined: -" + name);
    }
    Flag& flag = **it;

    // Booleans never take the next word. In "-v false", v becomes true and "false" ends the flags
    // as the first word returned.
    if (bool** target = std::get_if<bool*>(&flag.target)) {
      if (value) {
        auto parsed = parseBool(*value);
        if (!parsed) {
          return fail("invalid boolean value " + Quote(*value) + " for -" + name + ": parse error");
        }
        **target = *parsed;
      } else {
        **target = true;
      }
    } else {
      // Other types take the next word even if it starts with '-', so in "-name -x" name gets the
      // value "-x".
      if (!value && next < args.size()) value = args[next++];
      if (!value) return fail("flag needs an argument: -" + name);
      ValueError error = ValueError::None;
      if (std::string** s = std::get_if<std::string*>(&flag.target)) {
        **s = *value;
      } else if (std::int64_t** i = std::get_if<std::int64_t*>(&flag.target)) {
        std::int64_t parsed = 0;
        error = parseInt(*value, parsed);
        // On a parse error the target keeps its earlier value: the default or an earlier
        // occurrence.
        if (error == ValueError::None) **i = parsed;
      } else {
        double parsed = 0;
        error = parseFloat(*value, parsed);
        if (error == ValueError::None) **std::get_if<double*>(&flag.target) = parsed;
      }
      if (error != ValueError::None) {
        return fail("invalid value " + Quote(*value) + " for flag -" + name + ": " +
                    std::string(valueErrorText(error)));
      }
    }
    // A repeated flag is accepted, and each occurrence overwrites the target, so the last one
    // wins.
    flag.set = true;
  }
  return std::vector<std::string>(args.begin() + static_cast<std::ptrdiff_t>(next), args.end());
}

void FlagSet::PrintUsage(std::ostream& out) const {
  out << "Usage of " << name_ << ":\n";
  std::vector<const Flag*> sorted;
  for (const auto& flag : flags_) sorted.push_back(flag.get());
  // Sorting a copy leaves flags_ in registration order. stable_sort keeps flags with the same name
  // in that order.
  std::stable_sort(sorted.begin(), sorted.end(),
                   [](const Flag* a, const Flag* b) { return a->name < b->name; });
  for (const Flag* flag : sorted) {
    std::string typeName;
    std::string zero;
    bool quoted = false;
    // zero is the default text that is not shown. For a string it stays empty, so an empty default
    // is hidden and any other default is shown quoted. Bool has no type name, so its line names no
    // value unless the help back-quotes one.
    if (std::holds_alternative<std::string*>(flag->target)) {
      typeName = "string";
      quoted = true;
    } else if (std::holds_alternative<bool*>(flag->target)) {
      zero = "false";
    } else if (std::holds_alternative<std::int64_t*>(flag->target)) {
      typeName = "int";
      zero = "0";
    } else {
      typeName = "float";
      zero = "0";
    }
    auto [shownName, usage] = unquoteUsage(flag->usage, typeName);
    std::string line = "  -" + flag->name;
    if (!shownName.empty()) line += " " + shownName;
    // A one-letter flag without a value name keeps its help on the same line.
    line += line.size() <= 4 ? "\t" : "\n    \t";
    line += replaceAll(usage, "\n", "\n    \t");
    // For a Float default the text comes from formatFloat, so 0.0 ("0") is hidden while 1.5 shows
    // as "(default 1.5)".
    if (flag->defaultText != zero) {
      line += " (default " + (quoted ? Quote(flag->defaultText) : flag->defaultText) + ")";
    }
    out << line << "\n";
  }
}

bool FlagSet::WasSet(const std::string& name) const {
  // The name must match exactly; a registered flag that was never parsed gives false.
  return std::any_of(flags_.begin(), flags_.end(),
                     [&](const auto& flag) { return flag->name == name && flag->set; });
}

}  // namespace quelmaris
