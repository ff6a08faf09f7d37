/*
 * Turns the relay helper's settings into its command-line words and reads such words back into the
 * same four fields. The starter feeds toArgs' output to the helper, and the helper and stopper
 * both read it through parse.
 */
#include "cli/relay_helper_args.h"

#include "base/flags.h"

namespace quelmaris::cli {

std::vector<std::string> RelayHelperArgs::toArgs() const {
  return {"--url",        URL,       "--listen",    ListenAddress,
          "--ready-file", ReadyFile, "--stop-file", StopFile};
}

Result<RelayHelperArgs> RelayHelperArgs::parse(const std::vector<std::string>& args,
                                               std::ostream& diagnostics) {
  // Each field starts empty and stays empty when its flag is absent, since every flag's default is
  // "".
  RelayHelperArgs parsed;
  FlagSet flags{std::string(kRelayHelperCommand)};
  flags.String("url", &parsed.URL, "", "TCP/TLS relay URL");
  flags.String("listen", &parsed.ListenAddress, "", "local UDP listen address");
  flags.String("ready-file", &parsed.ReadyFile, "", "relay ready file");
  flags.String("stop-file", &parsed.StopFile, "", "relay stop file");
  // Words left after the flags are dropped; only a flag error or a help request fails.
  if (auto rest = flags.Parse(args, diagnostics); !rest) return Fail(std::move(rest.error()));
  return parsed;
}

}  // namespace quelmaris::cli
