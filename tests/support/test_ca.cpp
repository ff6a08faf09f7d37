/*
 * Builds a throwaway P-256 certificate authority with OpenSSL. The constructor makes a self-signed
 * root and writes it and its key as PEM files, then issues the default leaf through IssueLeaf.
 * IssueLeaf reads the root back from those files on each call, so the files are the only CA state
 * and must outlive every call. newCert builds each certificate, addExtension adds its extensions,
 * and sign signs it, repeating until the signature suits Wine.
 */
#include "support/test_ca.h"

#include <openssl/bn.h>
#include <openssl/ecdsa.h>
#include <openssl/evp.h>
#include <openssl/pem.h>
#include <openssl/rand.h>
#include <openssl/x509.h>
#include <openssl/x509v3.h>
#include <stdlib.h>

#include <cstdio>
#include <filesystem>
#include <fstream>
#include <memory>
#include <sstream>
#include <stdexcept>
#include <system_error>

namespace quelmaris::testsupport {
namespace {

struct KeyFree {
  void operator()(EVP_PKEY* key) const { EVP_PKEY_free(key); }
};
struct CertFree {
  void operator()(X509* cert) const { X509_free(cert); }
};
using KeyPtr = std::unique_ptr<EVP_PKEY, KeyFree>;
using CertPtr = std::unique_ptr<X509, CertFree>;

[[noreturn]] void fail(const std::string& what) { throw std::runtime_error("test CA: " + what); }

KeyPtr newKey() {
  KeyPtr key(EVP_PKEY_Q_keygen(nullptr, nullptr, "EC", "P-256"));
  if (!key) fail("key generation");
  return key;
}

void addExtension(X509* cert, X509* issuer, int nid, const std::string& value) {
  X509V3_CTX ctx;
  X509V3_set_ctx_nodb(&ctx);
  // The issuer is set so that an authority key identifier can be copied from the issuer's subject
  // key identifier. For the root, issuer and subject are the same certificate.
  X509V3_set_ctx(&ctx, issuer, cert, nullptr, nullptr, 0);
  X509_EXTENSION* ext = X509V3_EXT_conf_nid(nullptr, &ctx, nid, value.c_str());
  if (ext == nullptr) fail("extension " + value);
  X509_add_ext(cert, ext, -1);
  X509_EXTENSION_free(ext);
}

CertPtr newCert(EVP_PKEY* key, const std::string& commonName, X509* issuer) {
  CertPtr cert(X509_new());
  if (!cert) fail("X509_new");
  // Version value 2 means an X.509 v3 certificate, which extensions require.
  X509_set_version(cert.get(), 2);
  unsigned char serial[16];
  RAND_bytes(serial, sizeof serial);
  // Clearing the top bit keeps the DER integer positive, as serial numbers must be.
  serial[0] &= 0x7f;
  BIGNUM* bn = BN_bin2bn(serial, sizeof serial, nullptr);
  BN_to_ASN1_INTEGER(bn, X509_get_serialNumber(cert.get()));
  BN_free(bn);
  // The certificate is valid from an hour back to seven days ahead, so it is already valid when
  // issued even if clocks differ slightly.
  X509_gmtime_adj(X509_getm_notBefore(cert.get()), -3600);
  X509_gmtime_adj(X509_getm_notAfter(cert.get()), 7 * 24 * 3600);
  X509_set_pubkey(cert.get(), key);
  X509_NAME* name = X509_get_subject_name(cert.get());
  X509_NAME_add_entry_by_txt(name, "O", MBSTRING_ASC,
                             reinterpret_cast<const unsigned char*>("Quelmaris Test"), -1, -1, 0);
  X509_NAME_add_entry_by_txt(name, "CN", MBSTRING_ASC,
                             reinterpret_cast<const unsigned char*>(commonName.c_str()), -1, -1, 0);
  // With no issuer, the certificate names itself as issuer and becomes self-signed once sign uses
  // its own key.
  X509* signer = issuer != nullptr ? issuer : cert.get();
  X509_set_issuer_name(cert.get(), X509_get_subject_name(signer));
  return cert;
}

// Wine's certificate chain check takes an ECDSA signature only when r and s are both full
// length (32 bytes for P-256); about one signature in 128 has a shorter one, which would make
// every TLS test of that run fail under Wine. Signing again gives new r and s.
bool fullLengthSignature(const X509* cert) {
  const ASN1_BIT_STRING* bits = nullptr;
  X509_get0_signature(&bits, nullptr, cert);
  const unsigned char* der = ASN1_STRING_get0_data(bits);
  ECDSA_SIG* sig = d2i_ECDSA_SIG(nullptr, &der, ASN1_STRING_length(bits));
  // A signature that cannot be parsed counts as short, so sign tries again.
  if (sig == nullptr) return false;
  const bool full =
      BN_num_bytes(ECDSA_SIG_get0_r(sig)) == 32 && BN_num_bytes(ECDSA_SIG_get0_s(sig)) == 32;
  ECDSA_SIG_free(sig);
  return full;
}

void sign(X509* cert, EVP_PKEY* key) {
  // Each X509_sign replaces the previous signature, and ECDSA's random nonce gives a new r and s
  // each time. With about one short signature in 128, the odds that all 64 attempts come out short
  // are (1/128)^64.
  for (int attempt = 0; attempt < 64; ++attempt) {
    if (X509_sign(cert, key, EVP_sha256()) == 0) fail("signing");
    if (fullLengthSignature(cert)) return;
  }
  fail("signing: no full-length signature in 64 attempts");
}

void writeKey(const std::string& path, EVP_PKEY* key) {
  FILE* f = std::fopen(path.c_str(), "wb");
  if (f == nullptr) fail("open " + path);
  const int ok = PEM_write_PrivateKey(f, key, nullptr, nullptr, 0, nullptr, nullptr);
  std::fclose(f);
  if (ok == 0) fail("write " + path);
}

void writeCert(const std::string& path, X509* cert) {
  FILE* f = std::fopen(path.c_str(), "wb");
  if (f == nullptr) fail("open " + path);
  const int ok = PEM_write_X509(f, cert);
  std::fclose(f);
  if (ok == 0) fail("write " + path);
}

// Reads one PEM object with an OpenSSL reader such as PEM_read_X509 and hands it to a unique_ptr
// with deleter F. No passphrase callback is given, so the key file must be unencrypted.
template <class T, class F>
std::unique_ptr<T, F> readPem(const std::string& path,
                              T* (*reader)(FILE*, T**, pem_password_cb*, void*)) {
  FILE* f = std::fopen(path.c_str(), "rb");
  if (f == nullptr) fail("open " + path);
  T* value = reader(f, nullptr, nullptr, nullptr);
  std::fclose(f);
  if (value == nullptr) fail("read " + path);
  return std::unique_ptr<T, F>(value);
}

}  // namespace

TestCA::TestCA() {
  const auto base = std::filesystem::temp_directory_path() / "quelmaris-ca-XXXXXX";
  std::string pattern = base.string();
  // mkdtemp replaces the trailing XXXXXX in place, which is why the pattern is a mutable string.
  if (mkdtemp(pattern.data()) == nullptr) fail("mkdtemp");
  dir_ = pattern;
  caCertFile_ = dir_ + "/ca.crt";
  caKeyFile_ = dir_ + "/ca.key";

  KeyPtr caKey = newKey();
  CertPtr caCert = newCert(caKey.get(), "Quelmaris Test Root", nullptr);
  // The root carries a subject key identifier because the leaves' authority key identifier,
  // requested with keyid:always, is taken from it.
  addExtension(caCert.get(), caCert.get(), NID_basic_constraints, "critical,CA:TRUE");
  addExtension(caCert.get(), caCert.get(), NID_key_usage, "critical,keyCertSign,cRLSign");
  addExtension(caCert.get(), caCert.get(), NID_subject_key_identifier, "hash");
  sign(caCert.get(), caKey.get());
  writeCert(caCertFile_, caCert.get());
  writeKey(caKeyFile_, caKey.get());

  leaf_ = IssueLeaf("localhost", {"localhost"}, {"127.0.0.1"});
}

TestCA::~TestCA() {
  // A moved-from object has an empty directory, so it must not remove the directory its successor
  // now owns.
  if (dir_.empty()) return;
  std::error_code ignored;
  std::filesystem::remove_all(dir_, ignored);
}

TestCA::TestCA(TestCA&& other) noexcept
    : dir_(std::move(other.dir_)),
      caCertFile_(std::move(other.caCertFile_)),
      caKeyFile_(std::move(other.caKeyFile_)),
      leaf_(std::move(other.leaf_)) {
  other.dir_.clear();
}

std::string TestCA::CACertPEM() const {
  std::ifstream in(caCertFile_, std::ios::binary);
  std::ostringstream text;
  text << in.rdbuf();
  return text.str();
}

CertificateFiles TestCA::IssueLeaf(const std::string& fileStem,
                                   const std::vector<std::string>& dnsNames,
                                   const std::vector<std::string>& ipAddresses) const {
  auto caCert = readPem<X509, CertFree>(caCertFile_, PEM_read_X509);
  auto caKey = readPem<EVP_PKEY, KeyFree>(caKeyFile_, PEM_read_PrivateKey);

  KeyPtr key = newKey();
  // The common name is the first DNS name, or the file stem when there are no DNS names: stem
  // server with the names {a.test} gives CN a.test.
  const std::string commonName = dnsNames.empty() ? fileStem : dnsNames.front();
  CertPtr cert = newCert(key.get(), commonName, caCert.get());
  addExtension(cert.get(), caCert.get(), NID_basic_constraints, "critical,CA:FALSE");
  addExtension(cert.get(), caCert.get(), NID_key_usage, "critical,digitalSignature");
  addExtension(cert.get(), caCert.get(), NID_ext_key_usage, "serverAuth");
  addExtension(cert.get(), caCert.get(), NID_authority_key_identifier, "keyid:always");
  std::string san;
  auto addName = [&san](std::string_view kind, const std::string& name) {
    if (!san.empty()) san += ',';
    san += kind;
    san += name;
  };
  for (const auto& name : dnsNames) addName("DNS:", name);
  for (const auto& ip : ipAddresses) addName("IP:", ip);
  if (!san.empty()) addExtension(cert.get(), caCert.get(), NID_subject_alt_name, san);
  sign(cert.get(), caKey.get());

  // The files share the CA's directory, so reusing a stem such as localhost overwrites that leaf's
  // files.
  CertificateFiles files{dir_ + "/" + fileStem + ".crt", dir_ + "/" + fileStem + ".key"};
  writeCert(files.certFile, cert.get());
  writeKey(files.keyFile, key.get());
  return files;
}

ScopedTrust::ScopedTrust(const TestCA& ca) {
  // Remembers whether the variable existed at all, so the destructor can tell an unset variable
  // apart from one set to empty.
  if (const char* value = std::getenv("SSL_CERT_FILE")) {
    hadValue_ = true;
    previous_ = value;
  }
  setenv("SSL_CERT_FILE", ca.CACertFile().c_str(), 1);
}

ScopedTrust::~ScopedTrust() {
  if (hadValue_) {
    setenv("SSL_CERT_FILE", previous_.c_str(), 1);
  } else {
    unsetenv("SSL_CERT_FILE");
  }
}

}  // namespace quelmaris::testsupport
