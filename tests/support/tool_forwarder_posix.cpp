/*
 * Serves the Wine shim's requests. The constructor binds a loopback port and starts acceptLoop,
 * which gives each connection its own thread running serve. serve reads the whole request, runs
 * the fake tool in toolEnv_ and writes back one reply. The destructor first wakes acceptLoop
 * through the pipe and waits for it to end. Only then does it join the connection threads, because
 * only acceptLoop adds to threads_.
 */
#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <stdexcept>
#include <string>
#include <string_view>
#include <utility>

#include "support/fake_tools.h"
#include "support/tool_forwarder.h"

namespace quelmaris::testsupport {
namespace {

// The whole request must arrive within 30 seconds in total, not per read, and a tool may run for
// up to 60 seconds.
constexpr auto kRequestWait = std::chrono::seconds(30);
constexpr auto kToolLimit = std::chrono::seconds(60);
// A fake that fails to start or dies answers with this, so the program sees a failed tool.
constexpr std::uint32_t kForwardFailure = 94;

// Integers are sent little-endian: 5 becomes the bytes 05 00 00 00.
void putU32(std::string& out, std::uint32_t value) {
  for (int i = 0; i < 4; ++i) out.push_back(static_cast<char>((value >> (8 * i)) & 0xff));
}

// Returns false without consuming anything when fewer than four bytes remain, so a short request
// is rejected rather than read past its end.
bool takeU32(std::string_view& in, std::uint32_t& value) {
  if (in.size() < 4) return false;
  value = 0;
  for (int i = 0; i < 4; ++i) {
    value |= static_cast<std::uint32_t>(static_cast<unsigned char>(in[i])) << (8 * i);
  }
  in.remove_prefix(4);
  return true;
}

// The whole request, up to the shim's half-close.
bool readRequest(int fd, std::string& into) {
  const auto deadline = std::chrono::steady_clock::now() + kRequestWait;
  char buffer[16384];
  for (;;) {
    const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
        deadline - std::chrono::steady_clock::now());
    if (left.count() <= 0) return false;
    pollfd pfd{fd, POLLIN, 0};
    // A timeout or a poll error drops the request.
    if (::poll(&pfd, 1, static_cast<int>(left.count())) <= 0) return false;
    const ssize_t n = ::recv(fd, buffer, sizeof buffer, 0);
    if (n < 0) return false;
    if (n == 0) return true;
    into.append(buffer, static_cast<std::size_t>(n));
  }
}

void sendAll(int fd, std::string_view bytes) {
  while (!bytes.empty()) {
    const ssize_t n = ::send(fd, bytes.data(), bytes.size(), MSG_NOSIGNAL);
    // A closed or failing connection ends the send, and the rest of the reply is lost.
    if (n <= 0) return;
    bytes.remove_prefix(static_cast<std::size_t>(n));
  }
}

// The reply is laid out as exit code, length of standard output, the output, length of standard
// error, then the error. For code 0, output ok and empty error, that is 00000000 02000000 6f6b
// 00000000, 14 bytes.
std::string reply(std::uint32_t exitCode, const std::string& out, const std::string& err) {
  std::string bytes;
  putU32(bytes, exitCode);
  putU32(bytes, static_cast<std::uint32_t>(out.size()));
  bytes += out;
  putU32(bytes, static_cast<std::uint32_t>(err.size()));
  bytes += err;
  return bytes;
}

}  // namespace

ToolForwarder::ToolForwarder(std::string worldDir, std::string dosDevices)
    : toolEnv_(Environment::Empty()) {
  // What the Linux program gives its tools, so that the fake takes this start for one the
  // program makes; the Windows side's own environment stays on the Windows side.
  toolEnv_.Set("PATH", "/usr/local/sbin:/usr/local/bin:/usr/sbin:/usr/bin:/sbin:/bin");
  toolEnv_.Set("QUELMARIS_FAKE_WORLD", std::move(worldDir));
  toolEnv_.Set("QUELMARIS_FAKE_DOS_DEVICES", std::move(dosDevices));
  listenFd_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (listenFd_ < 0) throw std::runtime_error("tool forwarder: socket failed");
  sockaddr_in sa{};
  sa.sin_family = AF_INET;
  sa.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  socklen_t length = sizeof sa;
  // The zeroed sin_port asks the system for a free port, which getsockname then reads back into
  // sa.
  if (::bind(listenFd_, reinterpret_cast<sockaddr*>(&sa), sizeof sa) != 0 ||
      ::listen(listenFd_, 16) != 0 ||
      ::getsockname(listenFd_, reinterpret_cast<sockaddr*>(&sa), &length) != 0 ||
      ::pipe2(wakePipe_, O_CLOEXEC) != 0) {
    ::close(listenFd_);
    throw std::runtime_error("tool forwarder: cannot listen");
  }
  port_ = ntohs(sa.sin_port);
  // The thread is started last, so acceptLoop finds the socket and the wake pipe already set up.
  acceptThread_ = std::thread([this] { acceptLoop(); });
}

ToolForwarder::~ToolForwarder() {
  (void)!::write(wakePipe_[1], "x", 1);
  acceptThread_.join();
  for (auto& thread : threads_) thread.join();
  ::close(listenFd_);
  ::close(wakePipe_[0]);
  ::close(wakePipe_[1]);
}

std::string ToolForwarder::Address() const { return "127.0.0.1:" + std::to_string(port_); }

void ToolForwarder::acceptLoop() {
  for (;;) {
    pollfd fds[2] = {{listenFd_, POLLIN, 0}, {wakePipe_[0], POLLIN, 0}};
    if (::poll(fds, 2, -1) < 0) continue;
    // Any event on the wake pipe ends the loop, even when connections are still waiting.
    if (fds[1].revents != 0) return;
    const int client = ::accept4(listenFd_, nullptr, nullptr, SOCK_CLOEXEC);
    if (client < 0) continue;
    threads_.emplace_back([this, client] {
      serve(client);
      ::close(client);
    });
  }
}

void ToolForwarder::serve(int client) const {
  std::string request;
  if (!readRequest(client, request)) return;
  std::string_view rest(request);
  std::uint32_t count = 0;
  std::vector<std::string> words;
  // The request is laid out as a word count, then each word as a length and its bytes, the first
  // word being the program name; whatever follows is the tool's standard input. A zero count or a
  // truncated word closes the connection without a reply.
  if (!takeU32(rest, count) || count == 0) return;
  for (std::uint32_t i = 0; i < count; ++i) {
    std::uint32_t size = 0;
    if (!takeU32(rest, size) || rest.size() < size) return;
    words.emplace_back(rest.substr(0, size));
    rest.remove_prefix(size);
  }
  const std::string program = words.front();
  words.erase(words.begin());
  try {
    RunningProgram fake(FakeWorld::FakeProgram(), words, toolEnv_, program);
    fake.WriteStdin(rest);
    fake.CloseStdin();
    const ProgramResult result = fake.Finish(kToolLimit);
    // A negative exit status cannot go out as an unsigned code, so it is sent as kForwardFailure.
    const std::uint32_t code =
        result.exitStatus >= 0 ? static_cast<std::uint32_t>(result.exitStatus) : kForwardFailure;
    sendAll(client, reply(code, result.out, result.err));
  } catch (const std::exception& e) {
    sendAll(client, reply(kForwardFailure, "", std::string("tool forwarder: ") + e.what() + "\n"));
  }
}

}  // namespace quelmaris::testsupport
