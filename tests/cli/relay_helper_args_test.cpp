/*
 * Checks that RelayHelperArgs writes its four values as two-dash flags, each followed by its
 * value, and that parse reads such a list back unchanged. It also checks that parse accepts one or
 * two dashes and name=value forms and leaves flags not given empty. Unknown flags and a flag
 * without a value make parse fail with usage text in the diagnostics stream. A request for help
 * comes back as a HelpRequested error, not as values.
 */
#include "cli/relay_helper_args.h"

#include <gtest/gtest.h>

#include <sstream>
#include <string>
#include <vector>

namespace quelmaris::cli {
namespace {

using Words = std::vector<std::string>;

TEST(RelayHelperArgs, WritesEveryFlagWithTwoDashesInItsOrder) {
  const RelayHelperArgs args{"wss://relay.example:8443/tunnel?x=1", "127.0.0.1:50123",
                             "C:\\Store\\runtime\\tcp-relay-cfg-1.ready",
                             "C:\\Store\\runtime\\tcp-relay-cfg-1.stop"};
  EXPECT_EQ(args.toArgs(),
            (Words{"--url", "wss://relay.example:8443/tunnel?x=1", "--listen", "127.0.0.1:50123",
                   "--ready-file", "C:\\Store\\runtime\\tcp-relay-cfg-1.ready", "--stop-file",
                   "C:\\Store\\runtime\\tcp-relay-cfg-1.stop"}));
}

TEST(RelayHelperArgs, ReadsBackWhatItWrites) {
  // Values a flag parser could take for flags or separators of their own.
  const RelayHelperArgs written{"-", "--listen", "/tmp/a b/x=y.ready", ""};
  std::ostringstream diagnostics;
  auto read = RelayHelperArgs::parse(written.toArgs(), diagnostics);
  ASSERT_TRUE(read.has_value()) << read.error().Text();
  EXPECT_EQ(read->URL, written.URL);
  EXPECT_EQ(read->ListenAddress, written.ListenAddress);
  EXPECT_EQ(read->ReadyFile, written.ReadyFile);
  EXPECT_EQ(read->StopFile, written.StopFile);
  EXPECT_EQ(diagnostics.str(), "");
}

TEST(RelayHelperArgs, TakesOneOrTwoDashesAndValuesAfterAnEqualsSign) {
  std::ostringstream diagnostics;
  // Only the first equals sign splits, so "--ready-file=r=1" gives "r=1"; the trailing word
  // "extra" does not make parse fail.
  auto read = RelayHelperArgs::parse(
      {"-url=wss://r/", "-listen", "127.0.0.1:1", "--ready-file=r=1", "-stop-file=/s", "extra"},
      diagnostics);
  ASSERT_TRUE(read.has_value()) << read.error().Text();
  EXPECT_EQ(read->URL, "wss://r/");
  EXPECT_EQ(read->ListenAddress, "127.0.0.1:1");
  EXPECT_EQ(read->ReadyFile, "r=1");
  EXPECT_EQ(read->StopFile, "/s");
}

TEST(RelayHelperArgs, FlagsNotGivenStayEmpty) {
  std::ostringstream diagnostics;
  auto read = RelayHelperArgs::parse({"--stop-file", "/s"}, diagnostics);
  ASSERT_TRUE(read.has_value()) << read.error().Text();
  EXPECT_EQ(read->URL, "");
  EXPECT_EQ(read->ListenAddress, "");
  EXPECT_EQ(read->ReadyFile, "");
  EXPECT_EQ(read->StopFile, "/s");
}

TEST(RelayHelperArgs, RefusesUnknownFlagsAndMissingValues) {
  // "-x=1" is refused even after a valid "--url u", and "--stop-file" as the last word has no
  // value to take.
  for (const Words& words : {Words{"--bogus"}, Words{"--stop-file"}, Words{"--url", "u", "-x=1"}}) {
    std::ostringstream diagnostics;
    auto read = RelayHelperArgs::parse(words, diagnostics);
    EXPECT_FALSE(read.has_value()) << words.front();
    EXPECT_TRUE(diagnostics.str().find("Usage of tcp-relay-helper:\n") != std::string::npos)
        << diagnostics.str();
  }
}

TEST(RelayHelperArgs, HelpIsARequestNotAnError) {
  std::ostringstream diagnostics;
  auto read = RelayHelperArgs::parse({"-h"}, diagnostics);
  ASSERT_FALSE(read.has_value());
  EXPECT_TRUE(read.error().Is(Condition::HelpRequested));
  // The usage text opens the diagnostics, while for refused input it need only appear somewhere in
  // them.
  EXPECT_TRUE(diagnostics.str().starts_with("Usage of tcp-relay-helper:\n")) << diagnostics.str();
}

}  // namespace
}  // namespace quelmaris::cli
