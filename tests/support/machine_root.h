#pragma once

#include <string>

#include "base/error.h"

namespace quelmaris::testsupport {

// Adds a PEM certificate to the Windows machine's "Root" store, as an administrator would add a
// company CA; the exchanges under test keep full verification. Under Wine this is the prefix's
// store, which Wine trusts besides the host's certificates.
Status TrustInMachineRoot(const std::string& pemFile);

}  // namespace quelmaris::testsupport
