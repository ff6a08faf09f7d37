// Stand-in for the Windows Data Protection API: AES-256-GCM under a key derived from a
// random per-user key (kept outside the store, readable by its owner only) and the machine's
// identity, so that a record reads back only for the same user on the same machine.
#include <fcntl.h>
#include <openssl/evp.h>
#include <openssl/kdf.h>
#include <openssl/rand.h>
#include <pwd.h>
#include <sys/stat.h>
#include <unistd.h>

#include <array>
#include <cerrno>
#include <memory>
#include <system_error>

#include "base/strings.h"
#include "securestore/dpapi.h"
#include "sys/env.h"
#include "sys/files.h"
#include "sys/host.h"
#include "sys/unique_fd.h"

namespace quelmaris::securestore {
namespace {

// Size in bytes of the random per-user key file; a file of any other length is refused when read.
constexpr std::size_t kUserKeySize = 32;
// A blob is laid out as nonce, ciphertext, tag, so it is always 28 bytes longer than its
// plaintext.
constexpr std::size_t kNonceSize = 12;
constexpr std::size_t kTagSize = 16;
// Fed to GCM as associated data when sealing and unsealing, so a blob sealed under another
// description fails authentication.
constexpr std::string_view kDescription = "Quelmaris VPN";
// HKDF salt; any other value derives a different key, so existing records would no longer open.
constexpr std::string_view kKdfSalt = "quelmaris-dpapi-posix-v1";

// Reads errno as it stands at the call, so callers must call this before anything else can
// overwrite errno.
Error systemError(std::string_view what, const std::string& path) {
  const int code = errno;
  // Only the text is kept: a missing key file must not look like a missing record.
  return Error(Error::FromSystem(std::error_code(code, std::generic_category()),
                                 std::string(what) + " " + path)
                   .Text());
}

Result<std::string> homeDirectory() {
  // HOME wins when set and non-empty; otherwise the password entry of the effective user is used.
  std::string home = sys::GetEnv("HOME").value_or("");
  if (!home.empty()) return home;
  const passwd* entry = ::getpwuid(::geteuid());
  if (entry != nullptr && entry->pw_dir != nullptr && entry->pw_dir[0] != '\0') {
    return std::string(entry->pw_dir);
  }
  return Fail("no home directory for the user key");
}

// Reads the key, refusing a file that someone else owns or could read or change.
Result<SecretBytes> readUserKey(const std::string& path) {
  // O_NOFOLLOW refuses a symbolic link at the key's own name, and the checks below use fstat on
  // this descriptor, so they describe the very file that is read.
  sys::UniqueFd fd(::open(path.c_str(), O_RDONLY | O_NOFOLLOW | O_CLOEXEC));
  if (fd.get() < 0) return Fail(systemError("open", path));
  struct stat st {};
  if (::fstat(fd.get(), &st) != 0) return Fail(systemError("stat", path));
  if (!S_ISREG(st.st_mode)) return Fail("user key " + path + " is not a regular file");
  if (st.st_uid != ::geteuid()) return Fail("user key " + path + " is not owned by the user");
  // Any group or other permission bit, as in mode 0640, is refused.
  if ((st.st_mode & 077) != 0) {
    return Fail("user key " + path + " is accessible by other users");
  }
  SecretBytes key;
  // One byte of room beyond the key size reveals an overlong file: a 33-byte or 40-byte file fills
  // all 33 bytes and fails the size check, a 31-byte file stops at end of file with 31.
  key.Resize(kUserKeySize + 1);
  std::size_t got = 0;
  while (got < key.size()) {
    ssize_t n = ::read(fd.get(), key.data() + got, key.size() - got);
    if (n < 0) {
      if (errno == EINTR) continue;
      return Fail(systemError("read", path));
    }
    if (n == 0) break;
    got += static_cast<std::size_t>(n);
  }
  if (got != kUserKeySize) return Fail("user key " + path + " has the wrong size");
  key.Resize(kUserKeySize);
  return key;
}

// Creates the key whole under a private name and links it into place, so that a concurrent
// reader never sees a half-written key and a concurrent creator loses cleanly.
Status createUserKey(const std::string& path) {
  SecretBytes key;
  key.Resize(kUserKeySize);
  if (RAND_bytes(key.data(), static_cast<int>(key.size())) != 1) {
    return Error("random number generator failed");
  }
  std::array<unsigned char, 8> suffix{};
  if (RAND_bytes(suffix.data(), static_cast<int>(suffix.size())) != 1) {
    return Error("random number generator failed");
  }
  std::string tmpPath = path + ".";
  // Each random byte gives one hex digit from its low four bits, so 0x3c gives "c"; the suffix has
  // eight digits.
  for (unsigned char b : suffix) tmpPath += "0123456789abcdef"[b & 15];
  tmpPath += ".tmp";
  {
    sys::UniqueFd fd(
        ::open(tmpPath.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600));
    if (fd.get() < 0) return systemError("create", tmpPath);
    // Sets the mode to exactly 0600 whatever the umask removed from the creation mode.
    bool ok = ::fchmod(fd.get(), 0600) == 0;
    std::size_t written = 0;
    while (ok && written < key.size()) {
      ssize_t n = ::write(fd.get(), key.data() + written, key.size() - written);
      if (n < 0 && errno == EINTR) continue;
      if (n <= 0) {
        ok = false;
        break;
      }
      written += static_cast<std::size_t>(n);
    }
    // Flushed before linking, so the key is on disk before it can be found under its name.
    if (ok) ok = ::fsync(fd.get()) == 0;
    if (!ok) {
      Error err = systemError("write", tmpPath);
      ::unlink(tmpPath.c_str());
      return err;
    }
  }
  // link never replaces an existing file: if another process created the key first, EEXIST is
  // accepted and the caller then reads that process's key.
  const bool linked = ::link(tmpPath.c_str(), path.c_str()) == 0;
  // Saved before unlink can change errno, and restored below for systemError.
  const int linkErrno = errno;
  ::unlink(tmpPath.c_str());
  if (!linked && linkErrno != EEXIST) {
    errno = linkErrno;
    return systemError("link", path);
  }
  return std::nullopt;
}

Result<SecretBytes> userKey(bool create) {
  auto home = homeDirectory();
  if (!home) return Fail(std::move(home.error()));
  const std::string directory = sys::JoinPath(*home, ".config/quelmaris");
  const std::string path = sys::JoinPath(directory, "dpapi-user.key");
  // Only sealing creates the key; unsealing without one fails on open, and because systemError
  // keeps only the text, that error does not test as a missing record.
  if (create && !sys::FileExists(path)) {
    if (auto err = sys::MakeDirectories(directory, 0700)) return Fail(Error(err->Text()));
    if (auto err = createUserKey(path)) return Fail(std::move(*err));
  }
  return readUserKey(path);
}

// The trimmed /etc/machine-id is preferred; without it the host name is used, so renaming such a
// host changes the derived key and earlier records no longer open.
Result<std::string> machineIdentity() {
  if (auto id = sys::ReadFile("/etc/machine-id")) {
    std::string trimmed(TrimSpace(*id));
    if (!trimmed.empty()) return trimmed;
  }
  auto host = sys::HostName();
  if (!host) return Fail(Error(host.error().Text()));
  if (host->empty()) return Fail("no machine identity");
  return *host;
}

struct PkeyContextFree {
  void operator()(EVP_PKEY_CTX* ctx) const { EVP_PKEY_CTX_free(ctx); }
};
struct CipherContextFree {
  void operator()(EVP_CIPHER_CTX* ctx) const { EVP_CIPHER_CTX_free(ctx); }
};

// HKDF-SHA256(user key, machine identity) -> the AES-256 key for this user on this machine.
Result<SecretBytes> recordKey(bool createUserKey) {
  auto key = userKey(createUserKey);
  if (!key) return Fail(std::move(key.error()));
  auto machine = machineIdentity();
  if (!machine) return Fail(std::move(machine.error()));
  // The user key is the secret input, kKdfSalt the salt, and this info string binds the result to
  // the machine.
  const std::string info = "machine:" + *machine;

  std::unique_ptr<EVP_PKEY_CTX, PkeyContextFree> ctx(EVP_PKEY_CTX_new_id(EVP_PKEY_HKDF, nullptr));
  SecretBytes derived;
  derived.Resize(32);
  std::size_t length = derived.size();
  // The derivation must yield exactly 32 bytes, the AES-256 key size; a different length counts as
  // failure.
  if (!ctx || EVP_PKEY_derive_init(ctx.get()) <= 0 ||
      EVP_PKEY_CTX_set_hkdf_md(ctx.get(), EVP_sha256()) <= 0 ||
      EVP_PKEY_CTX_set1_hkdf_salt(ctx.get(),
                                  reinterpret_cast<const unsigned char*>(kKdfSalt.data()),
                                  static_cast<int>(kKdfSalt.size())) <= 0 ||
      EVP_PKEY_CTX_set1_hkdf_key(ctx.get(), key->data(), static_cast<int>(key->size())) <= 0 ||
      EVP_PKEY_CTX_add1_hkdf_info(ctx.get(), reinterpret_cast<const unsigned char*>(info.data()),
                                  static_cast<int>(info.size())) <= 0 ||
      EVP_PKEY_derive(ctx.get(), derived.data(), &length) <= 0 || length != derived.size()) {
    return Fail("key derivation failed");
  }
  return derived;
}

Result<std::string> seal(std::string_view plaintext) {
  auto key = recordKey(true);
  if (!key) return Fail(std::move(key.error()));
  // Example: a 5-byte plaintext gives a 33-byte blob of 12 nonce bytes, 5 ciphertext bytes and 16
  // tag bytes; the nonce is drawn fresh into the first 12.
  std::string blob(kNonceSize + plaintext.size() + kTagSize, '\0');
  auto* out = reinterpret_cast<unsigned char*>(blob.data());
  if (RAND_bytes(out, static_cast<int>(kNonceSize)) != 1) {
    return Fail("random number generator failed");
  }
  std::unique_ptr<EVP_CIPHER_CTX, CipherContextFree> ctx(EVP_CIPHER_CTX_new());
  int n = 0;
  // Set up in two steps because the nonce length is set before key and nonce are given; the update
  // with a null output feeds kDescription as associated data.
  bool ok = ctx &&
            EVP_EncryptInit_ex(ctx.get(), EVP_aes_256_gcm(), nullptr, nullptr, nullptr) == 1 &&
            EVP_CIPHER_CTX_ctrl(ctx.get(), EVP_CTRL_GCM_SET_IVLEN, kNonceSize, nullptr) == 1 &&
            EVP_EncryptInit_ex(ctx.get(), nullptr, nullptr, key->data(), out) == 1 &&
            EVP_EncryptUpdate(ctx.get(), nullptr, &n,
                              reinterpret_cast<const unsigned char*>(kDescription.data()),
                              static_cast<int>(kDescription.size())) == 1;
  int written = 0;
  // An empty plaintext skips the data update, so the blob is the nonce followed directly by the
  // tag.
  if (ok && !plaintext.empty()) {
    ok = EVP_EncryptUpdate(ctx.get(), out + kNonceSize, &n,
                           reinterpret_cast<const unsigned char*>(plaintext.data()),
                           static_cast<int>(plaintext.size())) == 1;
    written = n;
  }
  // GCM writes no bytes on final; the total must equal the plaintext size before the tag is read
  // into the last 16 bytes.
  ok = ok && EVP_EncryptFinal_ex(ctx.get(), out + kNonceSize + written, &n) == 1 &&
       static_cast<std::size_t>(written + n) == plaintext.size() &&
       EVP_CIPHER_CTX_ctrl(ctx.get(), EVP_CTRL_GCM_GET_TAG, kTagSize,
                           out + kNonceSize + plaintext.size()) == 1;
  if (!ok) return Fail("encryption failed");
  return blob;
}

Result<SecretBytes> unseal(std::string_view blob) {
  // Fewer than 28 bytes cannot hold a nonce and a tag.
  if (blob.size() < kNonceSize + kTagSize) return Fail("data too short");
  // false: a missing user key is never created when decrypting.
  auto key = recordKey(false);
  if (!key) return Fail(std::move(key.error()));
  const auto* in = reinterpret_cast<const unsigned char*>(blob.data());
  // Example: a 33-byte blob holds 5 ciphertext bytes between the 12-byte nonce and the 16-byte
  // tag.
  const std::size_t size = blob.size() - kNonceSize - kTagSize;
  std::array<unsigned char, kTagSize> tag{};
  std::copy(in + kNonceSize + size, in + blob.size(), tag.begin());
  SecretBytes plaintext;
  plaintext.Resize(size + 1);  // never hand a null buffer to the cipher
  std::unique_ptr<EVP_CIPHER_CTX, CipherContextFree> ctx(EVP_CIPHER_CTX_new());
  int n = 0;
  bool ok = ctx &&
            EVP_DecryptInit_ex(ctx.get(), EVP_aes_256_gcm(), nullptr, nullptr, nullptr) == 1 &&
            EVP_CIPHER_CTX_ctrl(ctx.get(), EVP_CTRL_GCM_SET_IVLEN, kNonceSize, nullptr) == 1 &&
            EVP_DecryptInit_ex(ctx.get(), nullptr, nullptr, key->data(), in) == 1 &&
            EVP_DecryptUpdate(ctx.get(), nullptr, &n,
                              reinterpret_cast<const unsigned char*>(kDescription.data()),
                              static_cast<int>(kDescription.size())) == 1;
  int written = 0;
  if (ok && size > 0) {
    ok = EVP_DecryptUpdate(ctx.get(), plaintext.data(), &n, in + kNonceSize,
                           static_cast<int>(size)) == 1;
    written = n;
  }
  if (!ok) return Fail("decryption failed");
  // The expected tag is set before the final call, which is where it is checked; a wrong key,
  // another user or machine, or any changed byte fails there.
  if (EVP_CIPHER_CTX_ctrl(ctx.get(), EVP_CTRL_GCM_SET_TAG, kTagSize, tag.data()) != 1 ||
      EVP_DecryptFinal_ex(ctx.get(), plaintext.data() + written, &n) != 1 ||
      static_cast<std::size_t>(written + n) != size) {
    return Fail("message authentication failed");
  }
  // Drops the spare byte added by the earlier resize.
  plaintext.Resize(size);
  return plaintext;
}

}  // namespace

Result<std::string> protect(std::string_view plaintext) {
  auto blob = seal(plaintext);
  // Gives failures the same message prefix as the implementation in dpapi_windows.cpp.
  if (!blob) return Fail(Error::Wrap("Windows DPAPI 加密失败", std::move(blob.error())));
  return blob;
}

Result<SecretBytes> unprotect(std::string_view ciphertext) {
  auto plaintext = unseal(ciphertext);
  if (!plaintext) return Fail(Error::Wrap("Windows DPAPI 解密失败", std::move(plaintext.error())));
  return plaintext;
}

}  // namespace quelmaris::securestore
