// The Windows face of the fake tools (tests/fake_tool): copied under Wine to the places where the
// program takes wireguard.exe, wg.exe, sc.exe, icacls.exe and powershell.exe from. It hands its
// command line and standard input over loopback TCP to the Linux-side forwarder
// (support/tool_forwarder.h), which runs the one fake for both builds, and gives back the fake's
// output and exit code as its own. A Windows program is needed because a Unix program started
// from a Windows one leaves its starter no handle to wait on.
//
// Request:  u32 count, then `count` strings (the program as started, then each argument), each
//           a u32 length and UTF-8 bytes; then standard input until the sender half-closes.
// Reply:    u32 exit code, u32 length + standard output, u32 length + standard error.
// All numbers little-endian. The forwarder's address is "127.0.0.1:<port>" in
// QUELMARIS_FAKE_TOOL_ADDRESS or, since the program starts its tools with an environment it
// builds from the system's values alone, in the file "quelmaris-fake-tool.address" beside the
// shim.
//
// The fake reads the files it is given on the Linux side, where Windows' sharing rules do not
// hold; so as wireguard.exe installing a tunnel, the shim first opens the configuration here the
// way that program reads it, and fails as it would when the program holding the file denies
// that.
#include <winsock2.h>
#include <ws2tcpip.h>
// After winsock2.h, which must come first.
#include <shellapi.h>
#include <windows.h>

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "sys/utf16.h"

namespace {

constexpr int kShimFailure = 95;

void writeAll(DWORD which, std::string_view bytes) {
  HANDLE h = ::GetStdHandle(which);
  while (!bytes.empty()) {
    DWORD wrote = 0;
    if (!::WriteFile(h, bytes.data(), static_cast<DWORD>(bytes.size()), &wrote, nullptr) ||
        wrote == 0) {
      return;
    }
    bytes.remove_prefix(wrote);
  }
}

[[noreturn]] void fail(const std::string& why) {
  writeAll(STD_ERROR_HANDLE, "fake tool shim: " + why + "\n");
  ::ExitProcess(kShimFailure);
}

std::string readInput() {
  std::string input;
  HANDLE in = ::GetStdHandle(STD_INPUT_HANDLE);
  // A console would wait for someone to type; the tools are always given a pipe or the null
  // device.
  if (in == nullptr || in == INVALID_HANDLE_VALUE || ::GetFileType(in) == FILE_TYPE_CHAR) {
    return input;
  }
  char buffer[4096];
  for (;;) {
    DWORD got = 0;
    if (!::ReadFile(in, buffer, sizeof buffer, &got, nullptr) || got == 0) return input;
    input.append(buffer, got);
  }
}

void putU32(std::string& out, std::uint32_t value) {
  for (int i = 0; i < 4; ++i) out.push_back(static_cast<char>((value >> (8 * i)) & 0xff));
}

std::uint32_t takeU32(std::string_view& in) {
  if (in.size() < 4) fail("short reply from the forwarder");
  std::uint32_t value = 0;
  for (int i = 0; i < 4; ++i)
    value |= static_cast<std::uint32_t>(static_cast<unsigned char>(in[i])) << (8 * i);
  in.remove_prefix(4);
  return value;
}

std::string_view takeBytes(std::string_view& in) {
  const std::uint32_t size = takeU32(in);
  if (in.size() < size) fail("short reply from the forwarder");
  std::string_view bytes = in.substr(0, size);
  in.remove_prefix(size);
  return bytes;
}

std::vector<std::string> commandLine() {
  int count = 0;
  LPWSTR* argv = ::CommandLineToArgvW(::GetCommandLineW(), &count);
  if (argv == nullptr) fail("cannot read the command line");
  std::vector<std::string> args;
  for (int i = 0; i < count; ++i) args.push_back(quelmaris::sys::Narrow(argv[i]));
  ::LocalFree(argv);
  return args;
}

std::string addressBesideShim() {
  wchar_t path[MAX_PATH + 1] = {};
  const DWORD length = ::GetModuleFileNameW(nullptr, path, MAX_PATH);
  if (length == 0 || length >= MAX_PATH) return "";
  std::wstring file(path, length);
  file.resize(file.find_last_of(L'\\') + 1);
  file += L"quelmaris-fake-tool.address";
  HANDLE h = ::CreateFileW(file.c_str(), GENERIC_READ, FILE_SHARE_READ, nullptr, OPEN_EXISTING,
                           FILE_ATTRIBUTE_NORMAL, nullptr);
  if (h == INVALID_HANDLE_VALUE) return "";
  char buffer[64] = {};
  DWORD got = 0;
  const bool read = ::ReadFile(h, buffer, sizeof buffer - 1, &got, nullptr);
  ::CloseHandle(h);
  std::string text = read ? std::string(buffer, got) : "";
  while (!text.empty() && (text.back() == '\n' || text.back() == '\r')) text.pop_back();
  return text;
}

sockaddr_in forwarderAddress() {
  wchar_t value[64] = {};
  const DWORD length = ::GetEnvironmentVariableW(L"QUELMARIS_FAKE_TOOL_ADDRESS", value, 64);
  std::string text;
  if (length > 0 && length < 64) text = quelmaris::sys::Narrow(std::wstring_view(value, length));
  if (text.empty()) text = addressBesideShim();
  if (text.empty()) fail("QUELMARIS_FAKE_TOOL_ADDRESS is not set and no address file lies here");
  const auto colon = text.rfind(':');
  sockaddr_in address{};
  address.sin_family = AF_INET;
  if (colon == std::string::npos ||
      ::inet_pton(AF_INET, text.substr(0, colon).c_str(), &address.sin_addr) != 1) {
    fail("bad QUELMARIS_FAKE_TOOL_ADDRESS " + text);
  }
  address.sin_port = ::htons(static_cast<u_short>(std::stoi(text.substr(colon + 1))));
  return address;
}

void sendAll(SOCKET s, std::string_view bytes) {
  while (!bytes.empty()) {
    const int sent = ::send(s, bytes.data(), static_cast<int>(bytes.size()), 0);
    if (sent <= 0) fail("send to the forwarder failed: " + std::to_string(::WSAGetLastError()));
    bytes.remove_prefix(static_cast<std::size_t>(sent));
  }
}

std::string lower(std::string text) {
  for (char& c : text) {
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  }
  return text;
}

// WireGuard for Windows reads the configuration with Go's file functions, which let others
// read and write the file meanwhile.
void readAsWireGuard(const std::string& path) {
  HANDLE file = ::CreateFileW(quelmaris::sys::Widen(path).c_str(), GENERIC_READ,
                              FILE_SHARE_READ | FILE_SHARE_WRITE, nullptr, OPEN_EXISTING,
                              FILE_ATTRIBUTE_NORMAL, nullptr);
  if (file == INVALID_HANDLE_VALUE) {
    const DWORD error = ::GetLastError();
    writeAll(STD_ERROR_HANDLE, "Error: Unable to open configuration file: Windows error " +
                                   std::to_string(error) + "\n");
    ::ExitProcess(1);
  }
  ::CloseHandle(file);
}

}  // namespace

int main() {
  std::string request;
  const std::vector<std::string> args = commandLine();
  const std::string program = args.empty() ? "" : args.front();
  if (lower(program.substr(program.find_last_of("\\/") + 1)) == "wireguard.exe" &&
      args.size() == 3 && args[1] == "/installtunnelservice") {
    readAsWireGuard(args[2]);
  }
  putU32(request, static_cast<std::uint32_t>(args.size()));
  for (const auto& arg : args) {
    putU32(request, static_cast<std::uint32_t>(arg.size()));
    request += arg;
  }
  request += readInput();

  WSADATA wsa;
  if (::WSAStartup(MAKEWORD(2, 2), &wsa) != 0) fail("WSAStartup failed");
  const sockaddr_in address = forwarderAddress();
  SOCKET s = ::socket(AF_INET, SOCK_STREAM, IPPROTO_TCP);
  if (s == INVALID_SOCKET) fail("socket failed: " + std::to_string(::WSAGetLastError()));
  if (::connect(s, reinterpret_cast<const sockaddr*>(&address), sizeof address) != 0) {
    fail("cannot reach the forwarder: " + std::to_string(::WSAGetLastError()));
  }
  sendAll(s, request);
  ::shutdown(s, SD_SEND);

  std::string reply;
  char buffer[16384];
  for (;;) {
    const int got = ::recv(s, buffer, sizeof buffer, 0);
    if (got < 0) fail("receive from the forwarder failed: " + std::to_string(::WSAGetLastError()));
    if (got == 0) break;
    reply.append(buffer, static_cast<std::size_t>(got));
  }
  ::closesocket(s);

  std::string_view rest(reply);
  const std::uint32_t exitCode = takeU32(rest);
  const std::string_view out = takeBytes(rest);
  const std::string_view err = takeBytes(rest);
  writeAll(STD_OUTPUT_HANDLE, out);
  writeAll(STD_ERROR_HANDLE, err);
  return static_cast<int>(exitCode);
}
