#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>
#include <span>
#include <string>
#include <system_error>
#include <vector>

namespace quelmaris::tcprelay {

// The categories of the session's failures: Schannel's own ("tls: <the system's reason>") and
// the certificate check's ("tls: certificate verify failed: <the system's reason>").
const std::error_category& schannelCategory();
const std::error_category& certificateCheckCategory();

// A TLS client session through Schannel (SSPI), as a machine over byte buffers: it is fed what
// arrived from the server and says what to send; moving the bytes is the caller's. The server's
// certificate is checked by the session itself against the system's trusted roots and the
// server name (CertGetCertificateChain, CertVerifyCertificateChainPolicy with the SSL policy),
// which is also sent as SNI. TLS 1.2 or newer.
class SchannelSession {
 public:
  enum class Progress {
    NeedInput,  // send what was added to `output`, then feed more bytes from the server
    Again,      // send what was added to `output`, then call again with what is left of `input`
    Done,       // the handshake is over and the server verified; `input` keeps what follows
  };

  // Fails when the system gives no client credentials.
  static std::error_code New(const std::string& serverName, std::unique_ptr<SchannelSession>& out);
  ~SchannelSession();
  SchannelSession(const SchannelSession&) = delete;
  SchannelSession& operator=(const SchannelSession&) = delete;

  // One step of the handshake: consumes what it can of `input` (the bytes left over stay at its
  // front) and appends to `output` what must be sent.
  std::error_code Handshake(std::vector<std::uint8_t>& input, std::vector<std::uint8_t>& output,
                            Progress& progress);

  // Appends `plain` to `output` as TLS records.
  std::error_code Encrypt(std::span<const std::uint8_t> plain, std::vector<std::uint8_t>& output);

  // Decrypts the whole records at the front of `input`, appending their plaintext to `plain` and
  // removing them; what the session must answer (after a post-handshake message) is appended to
  // `output`. `closed` turns true once the server ended the session.
  std::error_code Decrypt(std::vector<std::uint8_t>& input, std::vector<std::uint8_t>& plain,
                          std::vector<std::uint8_t>& output, bool& closed);

  // Appends the session's close_notify to `output`.
  std::error_code Shutdown(std::vector<std::uint8_t>& output);

 private:
  struct Handles;
  explicit SchannelSession(std::unique_ptr<Handles> handles);
  std::unique_ptr<Handles> handles_;
};

}  // namespace quelmaris::tcprelay
