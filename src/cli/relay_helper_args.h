#pragma once

#include <ostream>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.h"

namespace quelmaris::cli {

// The internal command that runs the relay helper; also its flag set's name.
inline constexpr std::string_view kRelayHelperCommand = "tcp-relay-helper";

// The relay helper's command line after the command word. The starter writes it, the helper
// reads it, and the stopper reads it again to tell the helper from a process that took over its
// id: one form for all three.
struct RelayHelperArgs {
  std::string URL;            // the relay URL, unchanged
  std::string ListenAddress;  // "127.0.0.1:<port>"
  std::string ReadyFile;      // full path
  std::string StopFile;       // full path

  // Every flag with two dashes and its value as the next word, in a fixed order.
  std::vector<std::string> toArgs() const;

  // Reads the words as the command's flag set does: one or two dashes, the value after "=" or
  // as the next word, every flag empty unless given, words after the flags ignored. Flag errors
  // and the listing for -h go to `diagnostics`; the error of a help request has
  // Condition::HelpRequested.
  static Result<RelayHelperArgs> parse(const std::vector<std::string>& args,
                                       std::ostream& diagnostics);
};

}  // namespace quelmaris::cli
