#include "cli/password.h"

#include <cstdio>

#include "sys/console.h"
#include "sys/console_io.h"

namespace quelmaris::cli {
namespace {

constexpr std::size_t kMaxPasswordBytes = 4096;

void stripTrailingLineBreaks(SecretBytes& bytes) {
  std::size_t size = bytes.size();
  while (size > 0 && (bytes.data()[size - 1] == '\r' || bytes.data()[size - 1] == '\n')) --size;
  // Resize only shrinks here, so no stale copy of the password is left behind.
  bytes.Resize(size);
}

void writeToStdout(std::string_view text) {
  (void)sys::WriteStandard(sys::StandardStream::Output, text);
}

// Reads byte by byte so that nothing after the line feed is taken from standard input.
Result<SecretBytes> readConsoleLine() {
  SecretBytes line;
  std::uint8_t byte = 0;
  for (;;) {
    auto n = sys::ReadStdin(std::span(&byte, 1));
    if (!n) {
      if (line.empty()) return Fail(std::move(n.error()));
      break;  // what was typed before the failure counts as the line
    }
    if (*n == 0) {
      if (line.empty()) return Fail("EOF");
      break;
    }
    line.PushBack(byte);
    if (byte == '\n') break;
  }
  byte = 0;
  return line;
}

// Puts the saved console mode back when it goes out of scope.
class ConsoleRestorer {
 public:
  explicit ConsoleRestorer(const sys::ConsoleMode& saved) : saved_(saved) {}
  ~ConsoleRestorer() { (void)sys::RestoreStdinConsoleMode(saved_); }
  ConsoleRestorer(const ConsoleRestorer&) = delete;
  ConsoleRestorer& operator=(const ConsoleRestorer&) = delete;

 private:
  const sys::ConsoleMode& saved_;
};

}  // namespace

Result<SecretBytes> readPassword(std::string_view prompt) {
  writeToStdout(prompt);

  auto saved = sys::StdinIsConsole() ? sys::GetStdinConsoleMode()
                                     : Result<sys::ConsoleMode>(Fail("not a console"));
  if (!saved) return Fail("密码必须从交互式 Windows 终端输入");
  if (auto err = sys::DisableStdinEcho(*saved)) {
    return Fail(Error::Wrap("无法隐藏密码输入", std::move(*err)));
  }

  Result<SecretBytes> line;
  {
    ConsoleRestorer restorer(*saved);
    line = readConsoleLine();
  }
  // The user's Enter was not echoed.
  writeToStdout("\n");
  if (!line) return line;
  stripTrailingLineBreaks(*line);
  return line;
}

Result<SecretBytes> readPasswordFromReader(const ByteReader& reader) {
  SecretBytes password;
  password.Resize(kMaxPasswordBytes + 1);
  std::size_t filled = 0;
  while (filled < password.size()) {
    auto n = reader(std::span(password.data() + filled, password.size() - filled));
    if (!n) return Fail(Error::Wrap("从标准输入读取密码", std::move(n.error())));
    if (*n == 0) break;
    filled += *n;
  }
  password.Resize(filled);
  stripTrailingLineBreaks(password);
  if (password.empty()) return Fail("密码不能为空");
  if (password.size() > kMaxPasswordBytes) return Fail("密码长度超过限制");
  return password;
}

Result<SecretBytes> readPasswordFromStdin() { return readPasswordFromReader(sys::ReadStdin); }

}  // namespace quelmaris::cli
