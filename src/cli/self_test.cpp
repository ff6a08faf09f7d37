/*
 * Checks offline that identity records survive a save and load and that configuration rendering
 * produces well-formed text. runSelfTest makes a fresh temporary directory and a store inside it,
 * then runs the round trip and, only if that passes, the render check. The save, load and render
 * steps come from SelfTestParts, so tests can swap them while Real binds the store and the
 * WireGuard renderer. A guard removes the directory on every return.
 */
#include "cli/self_test.h"

#include <array>
#include <cstdint>

#include "cli/console.h"
#include "securestore/store.h"
#include "sys/temp_dir.h"

namespace quelmaris::cli {
namespace {

constexpr const char* kTempPrefix = "quelmaris-windows-self-test-";
// Placeholders of fixed lengths (18, 17, 11), not keys.
constexpr const char* kTestPrivateKey = "self-test-private1";
constexpr const char* kTestPublicKey = "self-test-public1";
constexpr const char* kTestDeviceID = "self-test-1";
constexpr std::uint8_t kTestKeyByte = 0x2a;
constexpr const char* kTestEndpoint = "self-test.example.com:51820";

// Standard Base64 with padding.
std::string base64(const std::uint8_t* data, std::size_t size) {
  static constexpr char kAlphabet[] =
      "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
  std::string out;
  // Each group of three bytes gives four characters; bytes missing from the last group become "=".
  // Example: 32 bytes are ten full groups plus one of two bytes, so 44 characters ending in one
  // "=".
  for (std::size_t i = 0; i < size; i += 3) {
    std::uint32_t chunk = static_cast<std::uint32_t>(data[i]) << 16;
    if (i + 1 < size) chunk |= static_cast<std::uint32_t>(data[i + 1]) << 8;
    if (i + 2 < size) chunk |= data[i + 2];
    out += kAlphabet[(chunk >> 18) & 63];
    out += kAlphabet[(chunk >> 12) & 63];
    out += i + 1 < size ? kAlphabet[(chunk >> 6) & 63] : '=';
    out += i + 2 < size ? kAlphabet[chunk & 63] : '=';
  }
  return out;
}

// Whether `text` contains `lowerNeedle` ignoring ASCII letter case; makes no copy of the text,
// which holds a key.
bool containsFoldedASCII(std::string_view text, std::string_view lowerNeedle) {
  auto lower = [](char c) { return c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c; };
  // The bound keeps every read inside `text`; an empty needle matches at once.
  for (std::size_t i = 0; i + lowerNeedle.size() <= text.size(); ++i) {
    std::size_t j = 0;
    while (j < lowerNeedle.size() && lower(text[i + j]) == lowerNeedle[j]) ++j;
    if (j == lowerNeedle.size()) return true;
  }
  return false;
}

// Removes the temporary directory on every way out of runSelfTest.
class TempDirGuard {
 public:
  explicit TempDirGuard(std::string path) : path_(std::move(path)) {}
  // A failed removal is ignored and leaves the directory behind.
  ~TempDirGuard() { (void)sys::RemoveAll(path_); }
  TempDirGuard(const TempDirGuard&) = delete;
  TempDirGuard& operator=(const TempDirGuard&) = delete;

 private:
  std::string path_;
};

Status storeRoundTrip(const SelfTestParts& parts, const securestore::Store& store) {
  const Identity saved{SecretBytes(kTestPrivateKey), kTestPublicKey, kTestDeviceID};
  if (auto err = parts.save(store, saved)) return err;
  Identity loaded;
  // A load error and any field that differs from what was saved give the same error.
  if (parts.load(store, loaded) || loaded.PrivateKey.view() != saved.PrivateKey.view() ||
      loaded.PublicKey != saved.PublicKey || loaded.DeviceID != saved.DeviceID) {
    return Error("DPAPI 往返自检失败");
  }
  return std::nullopt;
}

Status renderCheck(const SelfTestParts& parts) {
  // 32 bytes is the length of a WireGuard key, so the Base64 text has the form the renderer
  // expects.
  std::array<std::uint8_t, 32> keyBytes;
  keyBytes.fill(kTestKeyByte);
  const std::string key = base64(keyBytes.data(), keyBytes.size());

  wireguard::Config config;
  config.PrivateKey = SecretBytes(key);
  config.Addresses = {"10.64.0.2/32"};
  config.DNS = {"1.1.1.1", "1.0.0.1"};
  config.MTU = 0;
  config.PeerPublicKey = key;
  config.Endpoint = kTestEndpoint;
  config.AllowedIPs = {"0.0.0.0/0"};
  config.PersistentKeepalive = 25;

  auto rendered = parts.render(config);
  if (!rendered) return Error("WireGuard 配置渲染自检失败");
  // A key name followed by a colon would mean the text is not in the configuration syntax.
  const bool malformed = containsFoldedASCII(rendered->view(), "privatekey:");
  // The rendered text holds the key, so it is wiped before either return.
  rendered->Wipe();
  if (malformed) return Error("WireGuard 配置渲染自检失败");
  return std::nullopt;
}

}  // namespace

// Binds save and load to the store's identity record and render to wireguard::Render.
SelfTestParts SelfTestParts::Real() {
  return SelfTestParts{
      [](const securestore::Store& store, const Identity& identity) {
        return store.Save(kIdentityRecord, identity);
      },
      [](const securestore::Store& store, Identity& identity) {
        return store.Load(kIdentityRecord, identity);
      },
      [](const wireguard::Config& config) { return wireguard::Render(config); },
  };
}

Status runSelfTest(const SelfTestParts& parts) {
  auto dir = sys::MakeTempDirectory(kTempPrefix);
  // Failing here returns before the guard exists, so there is nothing to remove.
  if (!dir) return std::move(dir.error());
  // The guard is declared before the store, so the store is destroyed before its directory is
  // removed.
  TempDirGuard cleanup(*dir);
  // A store of its own: the user's records are never touched.
  const auto store = securestore::Store::New(*dir);
  if (auto err = storeRoundTrip(parts, store)) return err;
  return renderCheck(parts);
}

}  // namespace quelmaris::cli
