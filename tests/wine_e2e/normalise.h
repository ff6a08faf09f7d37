#pragma once

#include <string>

#include "base/time.h"
#include "wine_e2e/sides.h"

namespace quelmaris::wine_e2e {

// The text of one build with what legitimately differs between the two builds' runs replaced
// by names, so that everything else can be compared byte for byte:
//   - each world's server addresses (their ports): "<api>", "<relay>", "<gateway>", "<proxy>";
//   - the store folder, which is a Windows path under Wine: "<store>", with the path separators
//     that follow it (also JSON-escaped ones) written "/";
//   - instants taken while the run goes on (now, handshakes, connection times; the fixed
//     instants of the fake control plane are far from them): "<run time>", keeping the zone as
//     written ("Z" or the offset), so a wrong time zone still shows;
//   - the compiler in "toolchainVersion", after checking that it names this build's compiler;
//   - 44-character keys (WireGuard keys, generated anew by each world): "<key>", when `keys`.
std::string Normalise(std::string text, Side& side, const Time& runStart, bool keys = false);

}  // namespace quelmaris::wine_e2e
