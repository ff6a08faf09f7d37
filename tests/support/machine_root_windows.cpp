/*
 * Adds a PEM certificate to the local machine's Root store through CryptoAPI: the file is read,
 * decoded from base64 with its header lines into DER, and added to the store, each failure
 * returned as an Error that names the step.
 */
#include <windows.h>
// After windows.h, which it needs.
#include <wincrypt.h>

#include <memory>
#include <vector>

#include "support/machine_root.h"
#include "sys/files.h"
#include "sys/windows_error.h"

namespace quelmaris::testsupport {
namespace {

struct StoreCloser {
  void operator()(void* store) const { ::CertCloseStore(static_cast<HCERTSTORE>(store), 0); }
};

}  // namespace

Status TrustInMachineRoot(const std::string& pemFile) {
  auto pem = sys::ReadFile(pemFile);
  if (!pem) return Error::Wrap("read " + pemFile, std::move(pem.error()));
  // Decoding runs twice: first with a null buffer to learn the DER size, then into a buffer of
  // that size.
  DWORD size = 0;
  if (!::CryptStringToBinaryA(pem->data(), static_cast<DWORD>(pem->size()),
                              CRYPT_STRING_BASE64HEADER, nullptr, &size, nullptr, nullptr)) {
    return Error::Wrap("decode " + pemFile, sys::WindowsError(::GetLastError()));
  }
  std::vector<BYTE> der(size);
  if (!::CryptStringToBinaryA(pem->data(), static_cast<DWORD>(pem->size()),
                              CRYPT_STRING_BASE64HEADER, der.data(), &size, nullptr, nullptr)) {
    return Error::Wrap("decode " + pemFile, sys::WindowsError(::GetLastError()));
  }
  // The closer releases the store handle on every return below.
  std::unique_ptr<void, StoreCloser> store(
      ::CertOpenStore(CERT_STORE_PROV_SYSTEM_W, 0, 0, CERT_SYSTEM_STORE_LOCAL_MACHINE, L"Root"));
  if (!store) return Error::Wrap("open LocalMachine\\Root", sys::WindowsError(::GetLastError()));
  // With CERT_STORE_ADD_USE_EXISTING a certificate already in the store is kept and the call still
  // succeeds, so trusting the same file twice is harmless.
  if (!::CertAddEncodedCertificateToStore(store.get(), X509_ASN_ENCODING, der.data(), size,
                                          CERT_STORE_ADD_USE_EXISTING, nullptr)) {
    return Error::Wrap("add to LocalMachine\\Root", sys::WindowsError(::GetLastError()));
  }
  // An empty Status means success.
  return std::nullopt;
}

}  // namespace quelmaris::testsupport
