// What the end-to-end run of the Windows program under Wine (tests/wine_e2e) needs done on the
// Windows side of the prefix:
//
//   trust-root PEM-FILE   adds the certificate to the machine's Root store
//   record NAME           writes the record NAME of the program's store (in LOCALAPPDATA),
//                         decrypted with the Data Protection API, as compact JSON
//   save-record NAME      stores the JSON on standard input as the record NAME
//
// Failures are written to standard error and end with status 1.
#include <iostream>
#include <nlohmann/json.hpp>
#include <string>

#include "securestore/store.h"
#include "support/json_value_from.h"
#include "support/machine_root.h"

namespace {

using namespace quelmaris;

int failed(const std::string& why) {
  std::cerr << "wine e2e helper: " << why << "\n";
  return 1;
}

}  // namespace

int main(int argc, char** argv) {
  const std::string command = argc > 1 ? argv[1] : "";
  if (command == "trust-root" && argc == 3) {
    if (auto err = testsupport::TrustInMachineRoot(argv[2])) return failed(err->Text());
    return 0;
  }
  if (command == "record" && argc == 3) {
    auto store = securestore::Store::Default();
    if (!store) return failed(store.error().Text());
    nlohmann::json record;
    if (auto err = store->Load(argv[2], [&record](const nlohmann::json& json) -> Status {
          record = json;
          return std::nullopt;
        })) {
      return failed(err->Text());
    }
    std::cout << record.dump() << "\n";
    return 0;
  }
  if (command == "save-record" && argc == 3) {
    auto store = securestore::Store::Default();
    if (!store) return failed(store.error().Text());
    auto record = nlohmann::json::parse(std::cin, nullptr, false);
    if (record.is_discarded()) return failed("standard input is not JSON");
    if (auto err = store->Save(argv[2], testsupport::JsonValueFrom(record))) {
      return failed(err->Text());
    }
    return 0;
  }
  return failed("usage: trust-root PEM-FILE | record NAME | save-record NAME");
}
