/*
 * Stands in for the connectivity check's web sites: the constructor starts the HTTPS server with a
 * leaf certificate for the given host names, opens a loopback listener on a port the kernel picks,
 * and starts the accept thread. Each accepted connection gets its own thread, which reads the
 * request head, records the CONNECT target and relays bytes to the HTTPS server. One byte written
 * to the wake pipe makes every poll on its read end return; nothing reads it back, so it wakes the
 * accept loop and every tunnel. mutex_ guards the replies, the recorded lists and threads_.
 */
#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <stdexcept>
#include <string>
#include <utility>

#include "support/connectivity_sites.h"

namespace quelmaris::testsupport {
namespace {

// send may write only part of the buffer, so this loops; MSG_NOSIGNAL turns a write to a closed
// peer into an error instead of a SIGPIPE that would end the test process. An error or a zero-byte
// send returns false.
bool sendAll(int fd, const char* data, std::size_t size) {
  while (size > 0) {
    const ssize_t n = ::send(fd, data, size, MSG_NOSIGNAL);
    if (n <= 0) return false;
    data += n;
    size -= static_cast<std::size_t>(n);
  }
  return true;
}

// Returns the connected socket, or -1 on any failure.
int connectLoopback(std::uint16_t port) {
  const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd < 0) return -1;
  sockaddr_in sa{};
  sa.sin_family = AF_INET;
  sa.sin_port = htons(port);
  sa.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  if (::connect(fd, reinterpret_cast<sockaddr*>(&sa), sizeof sa) != 0) {
    ::close(fd);
    return -1;
  }
  return fd;
}

// Copies bytes both ways until either side ends or `wake` becomes readable.
void pipeBoth(int a, int b, int wake) {
  char buffer[16384];
  for (;;) {
    pollfd fds[3] = {{a, POLLIN, 0}, {b, POLLIN, 0}, {wake, POLLIN, 0}};
    if (::poll(fds, 3, -1) < 0) return;
    // The wake check comes before any copying, so shutdown wins even while data is pending.
    if (fds[2].revents != 0) return;
    for (int i = 0; i < 2; ++i) {
      if (fds[i].revents == 0) continue;
      const ssize_t n = ::recv(fds[i].fd, buffer, sizeof buffer, 0);
      // End of stream or an error on either side ends both directions; the caller closes both
      // sockets.
      if (n <= 0) return;
      if (!sendAll(i == 0 ? b : a, buffer, static_cast<std::size_t>(n))) return;
    }
  }
}

}  // namespace

// sites_ comes first because tunnels connect to its port and its callback answers page requests.
ConnectivitySites::ConnectivitySites(const TestCA& ca, const std::vector<std::string>& hostNames)
    : default_(Page(200, 1024)) {
  sites_ = std::make_unique<HttpsServer>(
      ca.IssueLeaf("connectivity-sites", hostNames, {}),
      [this](const ServerRequest& request) { return answer(request); });
  // The pipe must exist before either loop polls its read end.
  if (::pipe2(wakePipe_, O_CLOEXEC) != 0) throw std::runtime_error("pipe");
  listenFd_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in sa{};
  sa.sin_family = AF_INET;
  sa.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  socklen_t length = sizeof sa;
  // sin_port is still 0 from value-initialisation, so bind takes a free port, and getsockname
  // writes the chosen one back into sa.
  if (listenFd_ < 0 || ::bind(listenFd_, reinterpret_cast<sockaddr*>(&sa), sizeof sa) != 0 ||
      ::listen(listenFd_, 16) != 0 ||
      ::getsockname(listenFd_, reinterpret_cast<sockaddr*>(&sa), &length) != 0) {
    throw std::runtime_error("connectivity proxy: cannot listen");
  }
  port_ = ntohs(sa.sin_port);
  // Started last, after port_ is set.
  acceptThread_ = std::thread([this] { acceptLoop(); });
}

// The accept thread is joined first: it is the only writer of threads_, so the loop below reads
// the vector without the lock. The HTTPS server stops only after every tunnel to it has ended.
ConnectivitySites::~ConnectivitySites() {
  (void)::write(wakePipe_[1], "x", 1);
  acceptThread_.join();
  for (auto& thread : threads_) thread.join();
  ::close(listenFd_);
  ::close(wakePipe_[0]);
  ::close(wakePipe_[1]);
  sites_->Stop();
}

std::string ConnectivitySites::ProxyURL() const {
  return "http://127.0.0.1:" + std::to_string(port_);
}

void ConnectivitySites::Queue(ServerReply reply) {
  std::lock_guard lock(mutex_);
  queued_.push_back(std::move(reply));
}

void ConnectivitySites::SetDefault(ServerReply reply) {
  std::lock_guard lock(mutex_);
  default_ = std::move(reply);
}

// Page(200, 1024) pads the 34-byte starting text with 'x' up to 1,024 bytes; Page(200, 10) keeps
// only its first 10 bytes, and Page(200, 0) gives an empty body.
ServerReply ConnectivitySites::Page(int status, std::size_t bytes) {
  ServerReply reply;
  reply.status = status;
  reply.body = "<!doctype html><title>site</title>";
  reply.body.resize(std::max(bytes, reply.body.size()), 'x');
  reply.body.resize(bytes);
  reply.headers = {{"Content-Type", "text/html"}};
  return reply;
}

std::vector<std::string> ConnectivitySites::ConnectTargets() const {
  std::lock_guard lock(mutex_);
  return connectTargets_;
}

std::vector<ServerRequest> ConnectivitySites::PageRequests() const {
  std::lock_guard lock(mutex_);
  return pageRequests_;
}

// Called by the HTTPS server for each request; queued replies go first in FIFO order, then a copy
// of the default.
ServerReply ConnectivitySites::answer(const ServerRequest& request) {
  std::lock_guard lock(mutex_);
  pageRequests_.push_back(request);
  if (queued_.empty()) return default_;
  ServerReply reply = std::move(queued_.front());
  queued_.pop_front();
  return reply;
}

void ConnectivitySites::acceptLoop() {
  for (;;) {
    pollfd fds[2] = {{listenFd_, POLLIN, 0}, {wakePipe_[0], POLLIN, 0}};
    // A poll error or the wake byte ends the loop; a failed accept only tries again.
    if (::poll(fds, 2, -1) < 0 || fds[1].revents != 0) return;
    const int client = ::accept4(listenFd_, nullptr, nullptr, SOCK_CLOEXEC);
    if (client < 0) continue;
    std::lock_guard lock(mutex_);
    threads_.emplace_back([this, client] { serveTunnel(client); });
  }
}

// The head is read one byte at a time so that nothing after the blank line, where the client's TLS
// bytes begin, is taken from the socket before the relay. Reading stops at 8,192 bytes even
// without a blank line, and the head is then parsed as it stands.
void ConnectivitySites::serveTunnel(int client) {
  std::string head;
  char c = 0;
  while (head.find("\r\n\r\n") == std::string::npos && head.size() < 8192) {
    pollfd fds[2] = {{client, POLLIN, 0}, {wakePipe_[0], POLLIN, 0}};
    if (::poll(fds, 2, -1) < 0 || fds[1].revents != 0 || ::recv(client, &c, 1, 0) != 1) {
      ::close(client);
      return;
    }
    head.push_back(c);
  }
  // "CONNECT host:port HTTP/1.1"
  const auto firstSpace = head.find(' ');
  const auto secondSpace = head.find(' ', firstSpace + 1);
  // Anything but "CONNECT", a target and a further space gets a 405.
  if (head.compare(0, firstSpace, "CONNECT") != 0 || secondSpace == std::string::npos) {
    const std::string refused = "HTTP/1.1 405 Method Not Allowed\r\nContent-Length: 0\r\n\r\n";
    sendAll(client, refused.data(), refused.size());
    ::close(client);
    return;
  }
  {
    std::lock_guard lock(mutex_);
    // The text between the two spaces, for example "example.com:443".
    connectTargets_.push_back(head.substr(firstSpace + 1, secondSpace - firstSpace - 1));
  }
  // Every tunnel leads to the local HTTPS server, whatever host was asked for; a failed connect
  // gets a 502.
  const int upstream = connectLoopback(sites_->Port());
  const std::string answer = upstream >= 0 ? "HTTP/1.1 200 Connection established\r\n\r\n"
                                           : "HTTP/1.1 502 Bad Gateway\r\n\r\n";
  if (sendAll(client, answer.data(), answer.size()) && upstream >= 0) {
    pipeBoth(client, upstream, wakePipe_[0]);
  }
  if (upstream >= 0) ::close(upstream);
  ::close(client);
}

}  // namespace quelmaris::testsupport
