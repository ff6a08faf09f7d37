#pragma once

#include <cstdint>
#include <memory>
#include <ostream>
#include <string>
#include <vector>

#include "base/error.h"

namespace quelmaris {

// A named set of command-line flags. One or two leading dashes; a value after "=" or as the
// next word; a boolean by its name alone or with =true/=false, never taking the next word.
// Parsing stops at the first word that is not a flag, or after a lone "--".
class FlagSet {
 public:
  explicit FlagSet(std::string name);
  ~FlagSet();
  FlagSet(const FlagSet&) = delete;
  FlagSet& operator=(const FlagSet&) = delete;

  void String(std::string name, std::string* target, std::string defaultValue, std::string usage);
  void Bool(std::string name, bool* target, bool defaultValue, std::string usage);
  void Int(std::string name, std::int64_t* target, std::int64_t defaultValue, std::string usage);
  void Float(std::string name, double* target, double defaultValue, std::string usage);

  // Parses `args` (the words after the command name). On a flag error writes the error line and
  // the usage listing to `diagnostics` and returns the error; on -h/-help/--help (when no such
  // flag is defined) writes the listing and returns an error with Condition::HelpRequested.
  // On success returns the words left after the flags.
  Result<std::vector<std::string>> Parse(const std::vector<std::string>& args,
                                         std::ostream& diagnostics);

  // "Usage of NAME:" and every flag in alphabetical order with type, help text and default.
  void PrintUsage(std::ostream& out) const;

  // Whether the flag was given on the command line.
  bool WasSet(const std::string& name) const;

  const std::string& Name() const noexcept { return name_; }

 private:
  struct Flag;
  std::string name_;
  std::vector<std::unique_ptr<Flag>> flags_;
};

}  // namespace quelmaris
