#pragma once

#include <string>
#include <vector>

namespace quelmaris::testsupport {

// A certificate and its private key, as PEM files.
struct CertificateFiles {
  std::string certFile;
  std::string keyFile;
};

// A certificate authority made at run time for one test, with a leaf certificate for
// "localhost" and 127.0.0.1. Every file lives in a private temporary directory that is removed
// with the object. Failures throw std::runtime_error: a test cannot go on without it.
class TestCA {
 public:
  TestCA();
  ~TestCA();
  TestCA(TestCA&& other) noexcept;
  TestCA& operator=(TestCA&&) = delete;
  TestCA(const TestCA&) = delete;
  TestCA& operator=(const TestCA&) = delete;

  const std::string& Directory() const noexcept { return dir_; }
  const std::string& CACertFile() const noexcept { return caCertFile_; }
  const std::string& CAKeyFile() const noexcept { return caKeyFile_; }
  std::string CACertPEM() const;
  // Leaf with DNS name "localhost" and IP address 127.0.0.1.
  const CertificateFiles& Leaf() const noexcept { return leaf_; }

  // Another leaf signed by this CA for the given names and IPv4/IPv6 addresses, written as
  // "<fileStem>.crt" and "<fileStem>.key".
  CertificateFiles IssueLeaf(const std::string& fileStem, const std::vector<std::string>& dnsNames,
                             const std::vector<std::string>& ipAddresses) const;

 private:
  std::string dir_;
  std::string caCertFile_;
  std::string caKeyFile_;
  CertificateFiles leaf_;
};

// Points SSL_CERT_FILE at the CA's certificate for the life of the object and restores the
// earlier value afterwards.
class ScopedTrust {
 public:
  explicit ScopedTrust(const TestCA& ca);
  ~ScopedTrust();
  ScopedTrust(const ScopedTrust&) = delete;
  ScopedTrust& operator=(const ScopedTrust&) = delete;

 private:
  bool hadValue_ = false;
  std::string previous_;
};

}  // namespace quelmaris::testsupport
