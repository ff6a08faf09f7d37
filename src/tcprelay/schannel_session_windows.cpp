/*
 * Implements SchannelSession over SSPI. New acquires outbound Schannel credentials limited to TLS
 * 1.2 and newer. Handshake drives InitializeSecurityContextW one step at a time through
 * Handles::step; once the context is complete, it checks the server's certificate with
 * Handles::verify and reads the stream sizes that Encrypt relies on. Encrypt and Decrypt then work
 * in place on the caller's vectors, and Decrypt feeds post-handshake messages back through step.
 * Handles owns the credential and context handles and releases them on destruction.
 */
#define SECURITY_WIN32
#define SCHANNEL_USE_BLACKLISTS
// clang-format off
#include <winsock2.h>
// After winsock2.h, which they need, in this order.
#include <windows.h>
#include <subauth.h>
#include <wincrypt.h>
#include <security.h>
#include <schannel.h>
// clang-format on

#include <algorithm>
#include <cstdio>
#include <cstring>
#include <string>

#include "base/secret.h"
#include "sys/utf16.h"
#include "sys/windows_error.h"
#include "tcprelay/schannel_session.h"

namespace quelmaris::tcprelay {
namespace {

// SSPI's status codes and the certificate check's, as HRESULTs. The certificate's read
// "tls: certificate verify failed: <the system's reason>", the others "tls: <reason>".
class SchannelCategory final : public std::error_category {
 public:
  explicit SchannelCategory(bool certificate) : certificate_(certificate) {}
  const char* name() const noexcept override {
    return certificate_ ? "tls certificate" : "schannel";
  }
  std::string message(int value) const override {
    const auto code = static_cast<std::uint32_t>(value);
    std::string reason = sys::WindowsMessage(code);
    // A reason that is only the generic fallback is replaced by the code in hex: a status of -1
    // becomes "0xFFFFFFFF" after the unsigned cast.
    if (reason.starts_with("Windows error ")) {
      char hex[16];
      std::snprintf(hex, sizeof hex, "0x%08X", static_cast<unsigned>(code));
      reason = hex;
    }
    return (certificate_ ? "tls: certificate verify failed: " : "tls: ") + reason;
  }

 private:
  bool certificate_;
};

std::error_code sspiError(SECURITY_STATUS status) {
  // The int cast keeps the status's bits; message() casts them back to 32 unsigned bits before
  // looking up the text.
  return {static_cast<int>(status), schannelCategory()};
}

std::error_code certificateError(DWORD status) {
  return {static_cast<int>(status), certificateCheckCategory()};
}

// ALLOCATE_MEMORY makes Schannel allocate each output token, which OutputToken frees.
// MANUAL_CRED_VALIDATION matches the credential flag in New, so the certificate is left to
// verify().
constexpr DWORD kRequest = ISC_REQ_SEQUENCE_DETECT | ISC_REQ_REPLAY_DETECT |
                           ISC_REQ_CONFIDENTIALITY | ISC_REQ_ALLOCATE_MEMORY | ISC_REQ_STREAM |
                           ISC_REQ_EXTENDED_ERROR | ISC_REQ_MANUAL_CRED_VALIDATION |
                           ISC_REQ_USE_SUPPLIED_CREDS;

// A token Schannel allocated for us.
struct OutputToken {
  // Starts null so the destructor frees only a token Schannel actually filled in.
  SecBuffer buffer{0, SECBUFFER_TOKEN, nullptr};
  ~OutputToken() {
    if (buffer.pvBuffer != nullptr) ::FreeContextBuffer(buffer.pvBuffer);
  }
  void AppendTo(std::vector<std::uint8_t>& output) const {
    // Copies the bytes; the allocation itself stays owned by this token until its destructor.
    if (buffer.pvBuffer == nullptr || buffer.cbBuffer == 0) return;
    const auto* bytes = static_cast<const std::uint8_t*>(buffer.pvBuffer);
    output.insert(output.end(), bytes, bytes + buffer.cbBuffer);
  }
};

// The check that a chain's trust status fails, as the SSL policy names it.
DWORD trustFailure(DWORD status) {
  // The first matching bit wins: a chain that is both untrusted and expired reports
  // CERT_E_UNTRUSTEDROOT. Any other failure bit falls through to CERT_E_CHAINING.
  if (status & CERT_TRUST_IS_UNTRUSTED_ROOT) return static_cast<DWORD>(CERT_E_UNTRUSTEDROOT);
  if (status & CERT_TRUST_IS_NOT_TIME_VALID) return static_cast<DWORD>(CERT_E_EXPIRED);
  if (status & CERT_TRUST_IS_REVOKED) return static_cast<DWORD>(CRYPT_E_REVOKED);
  if (status & CERT_TRUST_IS_NOT_VALID_FOR_USAGE) return static_cast<DWORD>(CERT_E_WRONG_USAGE);
  if (status & CERT_TRUST_IS_NOT_SIGNATURE_VALID) return static_cast<DWORD>(TRUST_E_CERT_SIGNATURE);
  return static_cast<DWORD>(CERT_E_CHAINING);
}

// Drops the first `used` bytes of `input`, keeping the rest at its front.
void consume(std::vector<std::uint8_t>& input, std::size_t used) {
  // Requires used <= input.size(); the remaining bytes move to the front.
  input.erase(input.begin(), input.begin() + static_cast<std::ptrdiff_t>(used));
}

}  // namespace

const std::error_category& schannelCategory() {
  // One static object per category, so category identity can be compared by address, as
  // SchannelErrors::From does.
  static const SchannelCategory category(false);
  return category;
}

const std::error_category& certificateCheckCategory() {
  static const SchannelCategory category(true);
  return category;
}

// State shared by every call of one session. The have* flags record which handles were actually
// obtained, so the destructor releases only those. sizes is filled once the handshake completes.
struct SchannelSession::Handles {
  CredHandle credentials{};
  bool haveCredentials = false;
  CtxtHandle context{};
  bool haveContext = false;
  std::wstring serverName;
  SecPkgContext_StreamSizes sizes{};
  bool done = false;

  ~Handles() {
    if (haveContext) ::DeleteSecurityContext(&context);
    if (haveCredentials) ::FreeCredentialsHandle(&credentials);
  }

  // One call of InitializeSecurityContext over `input`; see Handshake().
  std::error_code step(std::vector<std::uint8_t>& input, std::vector<std::uint8_t>& output,
                       Progress& progress) {
    // The input token points into input's own storage and is read in place. The second buffer
    // receives SECBUFFER_EXTRA with the count of bytes not consumed.
    SecBuffer in[2] = {{static_cast<unsigned long>(input.size()), SECBUFFER_TOKEN, input.data()},
                       {0, SECBUFFER_EMPTY, nullptr}};
    SecBufferDesc inDesc{SECBUFFER_VERSION, 2, in};
    OutputToken token;
    SecBuffer alert{0, SECBUFFER_ALERT, nullptr};
    SecBuffer out[2] = {token.buffer, alert};
    SecBufferDesc outDesc{SECBUFFER_VERSION, 2, out};
    unsigned long attributes = 0;
    SECURITY_STATUS status = SEC_E_INTERNAL_ERROR;
    // Asked for a client certificate, of which there is none: the same input once more goes on
    // without one.
    for (int round = 0; round < 2; ++round) {
      // The first call has no context yet, passes no input and produces the opening message; later
      // calls pass the server's bytes and update the same context.
      status = ::InitializeSecurityContextW(&credentials, haveContext ? &context : nullptr,
                                            const_cast<wchar_t*>(serverName.c_str()), kRequest, 0,
                                            0, haveContext ? &inDesc : nullptr, 0, &context,
                                            &outDesc, &attributes, nullptr);
      if (status != SEC_I_INCOMPLETE_CREDENTIALS) break;
    }
    token.buffer = out[0];
    // Any alert token is freed without being sent.
    if (out[1].pvBuffer != nullptr) ::FreeContextBuffer(out[1].pvBuffer);
    // Only these statuses leave a usable context, which later calls and the destructor rely on.
    if (status == SEC_E_OK || status == SEC_I_CONTINUE_NEEDED) haveContext = true;

    // input is left untouched and nothing is appended; the caller reads more and calls again with
    // the bytes joined.
    if (status == SEC_E_INCOMPLETE_MESSAGE) {
      progress = Progress::NeedInput;
      return {};
    }
    // A failure may come with an alert for the server; it is not worth waiting for.
    if (status != SEC_E_OK && status != SEC_I_CONTINUE_NEEDED) return sspiError(status);
    token.AppendTo(output);
    // Bytes after the message just taken (the next one, or application data) stay.
    const bool left = in[1].BufferType == SECBUFFER_EXTRA && in[1].cbBuffer > 0;
    if (left) {
      // With 500 bytes of input and 120 extra, the first 380 are dropped and the last 120 stay at
      // the front.
      consume(input, input.size() - in[1].cbBuffer);
    } else {
      input.clear();
    }
    if (status == SEC_E_OK) {
      progress = Progress::Done;
    } else {
      // Again when the leftover may already hold the next whole message, so no read is needed
      // before calling again.
      progress = left ? Progress::Again : Progress::NeedInput;
    }
    return {};
  }

  // The server's certificate against the system's roots, for server authentication, and the
  // name against the server name. No revocation check, as the platform's defaults do. The
  // chain's own trust status is checked as well as the policy's verdict: a policy that passes
  // a chain which does not reach a root (as Wine's does) must not let it through.
  std::error_code verify() {
    PCCERT_CONTEXT certificate = nullptr;
    SECURITY_STATUS status =
        ::QueryContextAttributesW(&context, SECPKG_ATTR_REMOTE_CERT_CONTEXT, &certificate);
    if (status != SEC_E_OK || certificate == nullptr) {
      return status != SEC_E_OK ? sspiError(status)
                                : certificateError(static_cast<DWORD>(CERT_E_CHAINING));
    }
    // Asks for a chain valid for server authentication; with a single identifier, OR matching
    // means that one usage must be present.
    LPSTR usages[] = {const_cast<LPSTR>(szOID_PKIX_KP_SERVER_AUTH)};
    CERT_CHAIN_PARA chainPara{};
    chainPara.cbSize = sizeof chainPara;
    chainPara.RequestedUsage.dwType = USAGE_MATCH_TYPE_OR;
    chainPara.RequestedUsage.Usage.cUsageIdentifier = 1;
    chainPara.RequestedUsage.Usage.rgpszUsageIdentifier = usages;
    PCCERT_CHAIN_CONTEXT chain = nullptr;
    std::error_code result;
    // The certificate's own store is offered as an additional store for building the chain.
    if (!::CertGetCertificateChain(nullptr, certificate, nullptr, certificate->hCertStore,
                                   &chainPara, 0, nullptr, &chain)) {
      result = certificateError(::GetLastError());
    } else {
      SSL_EXTRA_CERT_CHAIN_POLICY_PARA ssl{};
      ssl.cbSize = sizeof ssl;
      ssl.dwAuthType = AUTHTYPE_SERVER;
      ssl.pwszServerName = const_cast<wchar_t*>(serverName.c_str());
      CERT_CHAIN_POLICY_PARA policy{};
      policy.cbSize = sizeof policy;
      policy.pvExtraPolicyPara = &ssl;
      CERT_CHAIN_POLICY_STATUS policyStatus{};
      policyStatus.cbSize = sizeof policyStatus;
      // Checked in this order: a failed policy call, then the policy's error, then the chain's own
      // trust bits. A policy error therefore takes precedence over the trust status.
      const DWORD trust = chain->TrustStatus.dwErrorStatus;
      if (!::CertVerifyCertificateChainPolicy(CERT_CHAIN_POLICY_SSL, chain, &policy,
                                              &policyStatus)) {
        result = certificateError(::GetLastError());
      } else if (policyStatus.dwError != 0) {
        result = certificateError(policyStatus.dwError);
      } else if (trust != CERT_TRUST_NO_ERROR) {
        result = certificateError(trustFailure(trust));
      }
      ::CertFreeCertificateChain(chain);
    }
    ::CertFreeCertificateContext(certificate);
    return result;
  }
};

std::error_code SchannelSession::New(const std::string& serverName,
                                     std::unique_ptr<SchannelSession>& out) {
  auto handles = std::make_unique<Handles>();
  // The wide name is used both as the target name in every InitializeSecurityContextW call and as
  // the name that verify() checks.
  handles->serverName = sys::Widen(serverName);
  // The certificate is checked here, after the handshake, not by Schannel on its own.
  constexpr DWORD kFlags =
      SCH_CRED_MANUAL_CRED_VALIDATION | SCH_CRED_NO_DEFAULT_CREDS | SCH_USE_STRONG_CRYPTO;
  // TLS 1.2 and 1.3 through the newer structure; systems without it (Windows before 10 1809)
  // take the older one with TLS 1.2.
  TLS_PARAMETERS parameters{};
  // Every protocol but TLS 1.2 and 1.3 on the client side is disabled.
  parameters.grbitDisabledProtocols =
      static_cast<DWORD>(~(SP_PROT_TLS1_2_CLIENT | SP_PROT_TLS1_3_CLIENT));
  SCH_CREDENTIALS modern{};
  modern.dwVersion = SCH_CREDENTIALS_VERSION;
  modern.dwFlags = kFlags;
  modern.cTlsParameters = 1;
  modern.pTlsParameters = &parameters;
  SECURITY_STATUS status = ::AcquireCredentialsHandleW(
      nullptr, const_cast<wchar_t*>(UNISP_NAME_W), SECPKG_CRED_OUTBOUND, nullptr, &modern, nullptr,
      nullptr, &handles->credentials, nullptr);
  // Any failure of the newer structure, not only its absence, falls back to the older one.
  if (status != SEC_E_OK) {
    SCHANNEL_CRED older{};
    older.dwVersion = SCHANNEL_CRED_VERSION;
    older.grbitEnabledProtocols = SP_PROT_TLS1_2_CLIENT;
    older.dwFlags = kFlags;
    status = ::AcquireCredentialsHandleW(nullptr, const_cast<wchar_t*>(UNISP_NAME_W),
                                         SECPKG_CRED_OUTBOUND, nullptr, &older, nullptr, nullptr,
                                         &handles->credentials, nullptr);
  }
  if (status != SEC_E_OK) return sspiError(status);
  // Set only after success, so a failed session never frees a handle it did not get.
  handles->haveCredentials = true;
  // Plain new is used because the constructor is private and cannot be reached from make_unique.
  out.reset(new SchannelSession(std::move(handles)));
  return {};
}

SchannelSession::SchannelSession(std::unique_ptr<Handles> handles) : handles_(std::move(handles)) {}

SchannelSession::~SchannelSession() = default;

std::error_code SchannelSession::Handshake(std::vector<std::uint8_t>& input,
                                           std::vector<std::uint8_t>& output, Progress& progress) {
  auto& h = *handles_;
  if (auto ec = h.step(input, output, progress)) return ec;
  // Only a completed context is verified. On a failure the error is returned, and whatever
  // followed the handshake is still in input.
  if (progress != Progress::Done) return {};
  if (auto ec = h.verify()) return ec;
  const SECURITY_STATUS status =
      ::QueryContextAttributesW(&h.context, SECPKG_ATTR_STREAM_SIZES, &h.sizes);
  if (status != SEC_E_OK) return sspiError(status);
  h.done = true;
  return {};
}

std::error_code SchannelSession::Encrypt(std::span<const std::uint8_t> plain,
                                         std::vector<std::uint8_t>& output) {
  auto& h = *handles_;
  // Plaintext is split into records of at most this size. If it were 16384, 40000 bytes would go
  // out as records of 16384, 16384 and 7232.
  const std::size_t most = h.sizes.cbMaximumMessage;
  while (!plain.empty()) {
    const std::size_t chunk = std::min(plain.size(), most);
    const std::size_t start = output.size();
    // Room for header, data and trailer is reserved, and EncryptMessage then fills it in place
    // inside output.
    output.resize(start + h.sizes.cbHeader + chunk + h.sizes.cbTrailer);
    std::uint8_t* record = output.data() + start;
    std::memcpy(record + h.sizes.cbHeader, plain.data(), chunk);
    SecBuffer buffers[4] = {
        {h.sizes.cbHeader, SECBUFFER_STREAM_HEADER, record},
        {static_cast<unsigned long>(chunk), SECBUFFER_DATA, record + h.sizes.cbHeader},
        {h.sizes.cbTrailer, SECBUFFER_STREAM_TRAILER, record + h.sizes.cbHeader + chunk},
        {0, SECBUFFER_EMPTY, nullptr}};
    SecBufferDesc desc{SECBUFFER_VERSION, 4, buffers};
    const SECURITY_STATUS status = ::EncryptMessage(&h.context, 0, &desc, 0);
    // Records already appended for earlier chunks stay in output; only this record's room is wiped
    // and dropped.
    if (status != SEC_E_OK) {
      // Left unencrypted, the copy (the opening's bearer token among it) would stay in the
      // vector's room.
      SecureWipe(record, output.size() - start);
      output.resize(start);
      return sspiError(status);
    }
    // The trailer may be shorter than its room.
    output.resize(start + buffers[0].cbBuffer + buffers[1].cbBuffer + buffers[2].cbBuffer);
    plain = plain.subspan(chunk);
  }
  return {};
}

std::error_code SchannelSession::Decrypt(std::vector<std::uint8_t>& input,
                                         std::vector<std::uint8_t>& plain,
                                         std::vector<std::uint8_t>& output, bool& closed) {
  auto& h = *handles_;
  // Repeats while whole records remain, stopping once the server's close arrives.
  while (!input.empty() && !closed) {
    SecBuffer buffers[4] = {
        {static_cast<unsigned long>(input.size()), SECBUFFER_DATA, input.data()},
        {0, SECBUFFER_EMPTY, nullptr},
        {0, SECBUFFER_EMPTY, nullptr},
        {0, SECBUFFER_EMPTY, nullptr}};
    SecBufferDesc desc{SECBUFFER_VERSION, 4, buffers};
    // Decrypts in place; Schannel rewrites the four buffers as header, data, trailer and extra,
    // with the data pointing into input.
    const SECURITY_STATUS status = ::DecryptMessage(&h.context, &desc, 0, nullptr);
    // A partial record stays in input for the next call; plaintext already appended by earlier
    // rounds is kept.
    if (status == SEC_E_INCOMPLETE_MESSAGE) return {};
    // Renegotiate and context-expired still carry decrypted data and extra bytes, so they go on to
    // the copy below.
    if (status != SEC_E_OK && status != SEC_I_RENEGOTIATE && status != SEC_I_CONTEXT_EXPIRED) {
      return sspiError(status);
    }
    std::size_t extra = 0;
    // The data is copied out before consume() moves input, since the data buffer points into
    // input.
    for (const auto& buffer : buffers) {
      if (buffer.BufferType == SECBUFFER_DATA && buffer.cbBuffer > 0) {
        const auto* bytes = static_cast<const std::uint8_t*>(buffer.pvBuffer);
        plain.insert(plain.end(), bytes, bytes + buffer.cbBuffer);
      } else if (buffer.BufferType == SECBUFFER_EXTRA) {
        extra = buffer.cbBuffer;
      }
    }
    // With 1000 bytes in and 200 extra, the first 800 are dropped.
    consume(input, input.size() - extra);
    if (status == SEC_I_CONTEXT_EXPIRED) {
      closed = true;
    } else if (status == SEC_I_RENEGOTIATE && !input.empty()) {
      // A post-handshake message (a TLS 1.3 session ticket or key update) waits in the extra
      // bytes: the context takes it through the handshake call.
      Progress progress = Progress::NeedInput;
      // The progress value is not needed here; only a failure stops decryption, and any answer
      // step produces goes to output.
      if (auto ec = h.step(input, output, progress)) return ec;
    }
  }
  return {};
}

std::error_code SchannelSession::Shutdown(std::vector<std::uint8_t>& output) {
  auto& h = *handles_;
  DWORD type = SCHANNEL_SHUTDOWN;
  // ApplyControlToken switches the context into shutdown; the InitializeSecurityContextW call that
  // follows then produces the close_notify token.
  SecBuffer control{sizeof type, SECBUFFER_TOKEN, &type};
  SecBufferDesc controlDesc{SECBUFFER_VERSION, 1, &control};
  SECURITY_STATUS status = ::ApplyControlToken(&h.context, &controlDesc);
  if (status != SEC_E_OK) return sspiError(status);
  OutputToken token;
  SecBuffer out[1] = {token.buffer};
  SecBufferDesc outDesc{SECBUFFER_VERSION, 1, out};
  unsigned long attributes = 0;
  status = ::InitializeSecurityContextW(&h.credentials, &h.context,
                                        const_cast<wchar_t*>(h.serverName.c_str()), kRequest, 0, 0,
                                        nullptr, 0, &h.context, &outDesc, &attributes, nullptr);
  // Copied back so that OutputToken frees the allocated token on every path.
  token.buffer = out[0];
  // Either status means a token was produced, which is then appended.
  if (status != SEC_E_OK && status != SEC_I_CONTINUE_NEEDED) return sspiError(status);
  token.AppendTo(output);
  return {};
}

}  // namespace quelmaris::tcprelay
