/*
 * Checks the command table against itself and against the usage text: lookup matches only exact,
 * case-sensitive names, each name is unique and has a handler, and a name appears in usage exactly
 * when its listedInUsage flag is set.
 */
#include "cli/commands.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <set>
#include <sstream>

#include "cli/console.h"

namespace quelmaris::cli {
namespace {

using ::testing::internal::CaptureStdout;
using ::testing::internal::GetCapturedStdout;

// The command names that the usage line lists: the first word of each "|"-separated entry.
std::set<std::string> namesInUsage() {
  CaptureStdout();
  usage();
  std::fflush(stdout);
  std::string text = GetCapturedStdout();
  // Keeps the text after the label of the command line; that line ends with a line feed, which the
  // word read below drops from the last entry, so " version\n" still yields "version".
  std::string line = text.substr(text.find("命令: ") + std::string("命令: ").size());
  std::set<std::string> names;
  std::istringstream entries(line);
  for (std::string entry; std::getline(entries, entry, '|');) {
    std::istringstream words(entry);
    std::string first;
    words >> first;
    names.insert(first);
  }
  return names;
}

TEST(CommandTable, LookupIsExactAndCaseSensitive) {
  for (const char* name : {"logout", "version"}) {
    const Command* command = findCommand(name);
    ASSERT_NE(command, nullptr) << name;
    EXPECT_EQ(command->name, name);
  }
  for (const char* name : {"Logout", "VERSION", "version ", " version", "versio", "versions", "",
                           "-version", "--help", "help"}) {
    EXPECT_EQ(findCommand(name), nullptr) << '"' << name << '"';
  }
}

TEST(CommandTable, NamesAreUniqueAndAgreeWithTheUsageLine) {
  const std::set<std::string> usageNames = namesInUsage();
  std::set<std::string_view> seen;
  for (const Command& command : commandTable()) {
    EXPECT_TRUE(seen.insert(command.name).second) << command.name;
    EXPECT_NE(command.run, nullptr) << command.name;
    // usageNames is a set, so count is 0 or 1; a hidden command that shows up in usage fails just
    // as a listed one that is missing does.
    EXPECT_EQ(usageNames.count(std::string(command.name)) == 1, command.listedInUsage)
        << command.name;
  }
}

}  // namespace
}  // namespace quelmaris::cli
