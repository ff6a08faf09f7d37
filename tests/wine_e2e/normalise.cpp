/*
 * Normalise makes one build's output comparable with the other build's by replacing varying parts
 * with placeholders, in this order: server addresses, the store folder, instants inside the run,
 * the toolchain name and, optionally, keys. Each helper rewrites the string in place. The store
 * folder is replaced in its JSON-escaped form and in its plain form before unifySeparators
 * rewrites the separators after each "<store>". nameToolchain also records a test failure when the
 * reported compiler does not start with the side's prefix.
 */
#include "wine_e2e/normalise.h"

#include <gtest/gtest.h>

#include <chrono>
#include <regex>

namespace quelmaris::wine_e2e {
namespace {

void replaceAll(std::string& text, const std::string& from, const std::string& to) {
  // An empty `from` would match at every position without consuming text, so nothing is replaced.
  if (from.empty()) return;
  // The next search starts past the inserted text, so a replacement containing `from` is not
  // matched again: replacing "a" by "aa" in "aa" gives "aaaa".
  for (std::size_t at = text.find(from); at != std::string::npos;
       at = text.find(from, at + to.size())) {
    text.replace(at, from.size(), to);
  }
}

std::string jsonEscaped(const std::string& text) {
  std::string out;
  for (char c : text) {
    if (c == '\\' || c == '"') out.push_back('\\');
    out.push_back(c);
  }
  return out;
}

// After each "<store>", the rest of the path with "/" as its separator.
void unifySeparators(std::string& text) {
  const std::string mark = "<store>";
  // The search for the next mark resumes where the previous path scan stopped.
  for (std::size_t at = text.find(mark); at != std::string::npos; at = text.find(mark, at)) {
    at += mark.size();
    // A path ends at a quote, a space, a line or tab character, or the end of the text.
    while (at < text.size() && text[at] != '"' && text[at] != ' ' && text[at] != '\n' &&
           text[at] != '\r' && text[at] != '\t') {
      // An escaped pair of backslashes becomes a single "/", so the text shrinks by one and `at`
      // then steps past that "/".
      if (text.compare(at, 2, "\\\\") == 0) {
        text.replace(at, 2, "/");
      } else if (text[at] == '\\') {
        text[at] = '/';
      }
      ++at;
    }
  }
}

void nameRunTimes(std::string& text, const Time& runStart) {
  static const std::regex kInstant(
      R"(\d{4}-\d{2}-\d{2}T\d{2}:\d{2}:\d{2}(\.\d+)?(Z|[+-]\d{2}:\d{2}))");
  // Only instants from two seconds before the run started to two seconds after now count as run
  // times. Earlier or later instants, and strings that fail to parse, stay as written.
  const Time from = runStart.Add(-std::chrono::seconds(2));
  const Time until = Time::Now().Add(std::chrono::seconds(2));
  std::string out;
  auto last = text.cbegin();
  for (std::sregex_iterator it(text.begin(), text.end(), kInstant), end; it != end; ++it) {
    const auto& match = *it;
    out.append(last, match[0].first);
    auto instant = Time::ParseRFC3339(match.str());
    if (instant && !instant->Before(from) && !instant->After(until)) {
      // Group 2 is the zone ("Z" or an offset such as "+08:00"), kept so that a wrong zone still
      // differs between builds.
      out += "<run time>" + match[2].str();
    } else {
      out += match.str();
    }
    last = match[0].second;
  }
  out.append(last, text.cend());
  text = std::move(out);
}

void nameToolchain(std::string& text, const Side& side) {
  static const std::regex kToolchain(R"re("toolchainVersion": ?"([^"]*)")re");
  std::smatch match;
  if (!std::regex_search(text, match, kToolchain)) return;
  EXPECT_TRUE(match[1].str().starts_with(side.ToolchainPrefix())) << match[1].str();
  // Only the first "toolchainVersion" value is replaced, and it is replaced even after a failed
  // prefix check.
  text.replace(static_cast<std::size_t>(match.position(1)), match[1].length(), "<toolchain>");
}

}  // namespace

std::string Normalise(std::string text, Side& side, const Time& runStart, bool keys) {
  auto& world = side.World();
  replaceAll(text, world.APIURL(), "<api>");
  replaceAll(text, world.RelayURL(), "<relay>");
  replaceAll(text, world.Gateway().Address(), "<gateway>");
  replaceAll(text, world.Sites().ProxyURL(), "<proxy>");
  replaceAll(text, jsonEscaped(side.ProgramStoreDir()), "<store>");
  replaceAll(text, side.ProgramStoreDir(), "<store>");
  unifySeparators(text);
  nameRunTimes(text, runStart);
  nameToolchain(text, side);
  // 43 base64 characters plus "=" make the 44-character key length. The regex is built anew on
  // each call that asks for keys.
  if (keys) text = std::regex_replace(text, std::regex("[A-Za-z0-9+/]{43}="), "<key>");
  return text;
}

}  // namespace quelmaris::wine_e2e
