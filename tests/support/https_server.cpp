/*
 * Runs a local HTTPS/1.1 server for tests on OpenSSL. The constructor loads the certificate, binds
 * a loopback socket on a port the kernel picks and starts acceptLoop, which gives each accepted
 * socket its own thread running serve. serve reads requests one after another on a kept-alive
 * connection, asks the handler for a ServerReply and writes it, applying its delay, mid-body
 * stall, cut body or reset. mutex_ guards openFds_ and threads_, which Stop uses to shut down
 * every socket, wake the accept loop through a pipe and join all threads; the stopped_ condition
 * ends pauses early once stopping begins.
 */
#include "support/https_server.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <openssl/err.h>
#include <openssl/ssl.h>
#include <poll.h>
#include <signal.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cctype>
#include <stdexcept>

namespace quelmaris::testsupport {
namespace {

std::string lower(std::string_view text) {
  std::string out(text);
  // Casting to unsigned char first keeps std::tolower defined for bytes above 127.
  for (auto& c : out) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  return out;
}

// Linear search that returns the first match, so with both "content-type" and "Content-Type"
// present the earlier one wins.
std::optional<std::string> findHeader(const HeaderList& headers, std::string_view name) {
  const std::string wanted = lower(name);
  for (const auto& [key, value] : headers) {
    if (lower(key) == wanted) return value;
  }
  return std::nullopt;
}

// Reason phrase for the status line; a status not listed gets the generic "Status", while the
// number itself is still sent as given.
const char* reason(int status) {
  switch (status) {
    case 200:
      return "OK";
    case 201:
      return "Created";
    case 204:
      return "No Content";
    case 301:
      return "Moved Permanently";
    case 302:
      return "Found";
    case 303:
      return "See Other";
    case 307:
      return "Temporary Redirect";
    case 308:
      return "Permanent Redirect";
    case 400:
      return "Bad Request";
    case 401:
      return "Unauthorized";
    case 403:
      return "Forbidden";
    case 404:
      return "Not Found";
    case 409:
      return "Conflict";
    case 429:
      return "Too Many Requests";
    case 500:
      return "Internal Server Error";
    case 502:
      return "Bad Gateway";
    case 503:
      return "Service Unavailable";
    default:
      return "Status";
  }
}

// Deleter so the SSL object is freed on every path out of serve's inner block.
struct SslFree {
  void operator()(SSL* ssl) const { SSL_free(ssl); }
};

// Sends at most 16 KiB per SSL_write and loops over partial writes; a result of zero or less, such
// as from a closed peer, gives false.
bool writeAll(SSL* ssl, std::string_view data) {
  while (!data.empty()) {
    const int chunk = static_cast<int>(std::min<std::size_t>(data.size(), 16 * 1024));
    const int written = SSL_write(ssl, data.data(), chunk);
    if (written <= 0) return false;
    data.remove_prefix(static_cast<std::size_t>(written));
  }
  return true;
}

// Reads one request; false at the end of the connection or on a malformed request.
bool readRequest(SSL* ssl, std::string& buffer, ServerRequest& request) {
  // buffer carries bytes left from earlier reads, so data sent after one request's body becomes
  // the start of the next request instead of being lost.
  std::size_t headerEnd;
  char chunk[16 * 1024];
  while ((headerEnd = buffer.find("\r\n\r\n")) == std::string::npos) {
    const int n = SSL_read(ssl, chunk, sizeof chunk);
    if (n <= 0) return false;
    buffer.append(chunk, static_cast<std::size_t>(n));
  }
  const std::string head = buffer.substr(0, headerEnd);
  // Drops the head and its blank line; what remains begins the body or a later request.
  buffer.erase(0, headerEnd + 4);

  std::size_t lineEnd = head.find("\r\n");
  const std::string requestLine = head.substr(0, lineEnd);
  const auto firstSpace = requestLine.find(' ');
  const auto secondSpace = requestLine.find(' ', firstSpace + 1);
  // A request line needs two spaces, as in "GET /x HTTP/1.1"; with fewer the request is malformed
  // and the connection ends.
  if (firstSpace == std::string::npos || secondSpace == std::string::npos) return false;
  request = ServerRequest{};
  request.method = requestLine.substr(0, firstSpace);
  request.target = requestLine.substr(firstSpace + 1, secondSpace - firstSpace - 1);
  // Without a '?', find gives npos and substr(0, npos) keeps the whole target.
  request.path = request.target.substr(0, request.target.find('?'));
  while (lineEnd != std::string::npos) {
    const std::size_t start = lineEnd + 2;
    lineEnd = head.find("\r\n", start);
    const std::string line =
        head.substr(start, lineEnd == std::string::npos ? std::string::npos : lineEnd - start);
    const auto colon = line.find(':');
    // Header lines without a colon are skipped.
    if (colon == std::string::npos) continue;
    std::string value = line.substr(colon + 1);
    const auto first = value.find_first_not_of(" \t");
    value = first == std::string::npos ? "" : value.substr(first);
    while (!value.empty() && (value.back() == ' ' || value.back() == '\t')) value.pop_back();
    request.headers.emplace_back(line.substr(0, colon), value);
  }

  std::size_t length = 0;
  // Without a Content-Length header the body is empty.
  if (const auto declared = request.Header("Content-Length")) length = std::stoul(*declared);
  while (buffer.size() < length) {
    const int n = SSL_read(ssl, chunk, sizeof chunk);
    if (n <= 0) return false;
    buffer.append(chunk, static_cast<std::size_t>(n));
  }
  // Bytes past the declared length stay in buffer for the next request.
  request.body = buffer.substr(0, length);
  buffer.erase(0, length);
  return true;
}

// The static's initializer runs once per process however many servers are built, so SIGPIPE stays
// ignored from the first constructor on.
void ignoreBrokenPipes() {
  // A client that stops reading (the 1 MiB limit) must not kill the test process.
  static const bool done = [] {
    signal(SIGPIPE, SIG_IGN);
    return true;
  }();
  (void)done;
}

}  // namespace

std::optional<std::string> ServerRequest::Header(std::string_view name) const {
  return findHeader(headers, name);
}

// No Content-Type is set here; serve adds application/json to any non-empty body that lacks one.
ServerReply ServerReply::Json(int status, std::string body) {
  ServerReply reply;
  reply.status = status;
  reply.body = std::move(body);
  return reply;
}

ServerReply ServerReply::Empty(int status) {
  ServerReply reply;
  reply.status = status;
  return reply;
}

// The body stays empty, so serve adds no Content-Type and announces Content-Length 0.
ServerReply ServerReply::Redirect(std::string location, int status) {
  ServerReply reply;
  reply.status = status;
  reply.headers.emplace_back("Location", std::move(location));
  return reply;
}

// Holds the OpenSSL context so the header needs no OpenSSL types; it is freed when impl_ is
// destroyed, including when the constructor throws after creating it.
struct HttpsServer::Impl {
  SSL_CTX* ctx = nullptr;
  ~Impl() {
    if (ctx != nullptr) SSL_CTX_free(ctx);
  }
};

HttpsServer::HttpsServer(const CertificateFiles& certificate, ServerHandler handler)
    : impl_(std::make_unique<Impl>()), handler_(std::move(handler)) {
  ignoreBrokenPipes();
  impl_->ctx = SSL_CTX_new(TLS_server_method());
  if (impl_->ctx == nullptr) throw std::runtime_error("https server: SSL_CTX_new");
  // Clients offering nothing newer than TLS 1.1 fail the handshake.
  SSL_CTX_set_min_proto_version(impl_->ctx, TLS1_2_VERSION);
  // The chain file and then the key are loaded; either failing throws.
  if (SSL_CTX_use_certificate_chain_file(impl_->ctx, certificate.certFile.c_str()) != 1 ||
      SSL_CTX_use_PrivateKey_file(impl_->ctx, certificate.keyFile.c_str(), SSL_FILETYPE_PEM) != 1) {
    throw std::runtime_error("https server: loading certificate");
  }

  listenFd_ = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (listenFd_ < 0) throw std::runtime_error("https server: socket");
  const int one = 1;
  setsockopt(listenFd_, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  // Port 0 lets the kernel choose a free port, which getsockname reads back below.
  address.sin_port = 0;
  if (bind(listenFd_, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0 ||
      listen(listenFd_, 64) != 0) {
    close(listenFd_);
    throw std::runtime_error("https server: bind/listen");
  }
  socklen_t length = sizeof address;
  getsockname(listenFd_, reinterpret_cast<sockaddr*>(&address), &length);
  port_ = ntohs(address.sin_port);
  // The read end is polled with the listening socket; Stop writes one byte to it to end a poll
  // that would otherwise block forever.
  if (pipe2(wakePipe_, O_CLOEXEC) != 0) throw std::runtime_error("https server: pipe");
  // Started last, once port_, listenFd_ and wakePipe_ are all set for the loop to read.
  acceptThread_ = std::thread([this] { acceptLoop(); });
}

HttpsServer::~HttpsServer() { Stop(); }

std::string HttpsServer::URL() const { return "https://127.0.0.1:" + std::to_string(port_); }

std::string HttpsServer::LocalhostURL() const {
  return "https://localhost:" + std::to_string(port_);
}

void HttpsServer::Stop() {
  // exchange lets only the first call proceed, so the destructor's call after an explicit Stop
  // does nothing.
  if (stopping_.exchange(true)) return;
  {
    std::lock_guard lock(mutex_);
    // shutdown, not close, makes blocked reads and writes in serve threads return while each
    // descriptor stays open until its own serve closes it.
    for (int fd : openFds_) shutdown(fd, SHUT_RDWR);
  }
  // Wakes pauses in serve so delays and stalls end at once.
  stopped_.notify_all();
  const char byte = 0;
  (void)!write(wakePipe_[1], &byte, 1);
  // Joining the accept thread first means threads_ can no longer grow; the list is then taken
  // under the lock and joined outside it, because each serve takes mutex_ before it returns.
  if (acceptThread_.joinable()) acceptThread_.join();
  std::vector<std::thread> threads;
  {
    std::lock_guard lock(mutex_);
    threads.swap(threads_);
  }
  for (auto& thread : threads) thread.join();
  // Closed only after every thread that could use these descriptors has been joined.
  close(listenFd_);
  close(wakePipe_[0]);
  close(wakePipe_[1]);
}

bool HttpsServer::pause(std::chrono::milliseconds duration) {
  std::unique_lock lock(mutex_);
  // The predicate makes wait_for return true once stopping_ is set, so the result is true only
  // when the whole duration passed.
  return !stopped_.wait_for(lock, duration, [this] { return stopping_.load(); });
}

void HttpsServer::acceptLoop() {
  while (!stopping_) {
    pollfd fds[2] = {{listenFd_, POLLIN, 0}, {wakePipe_[0], POLLIN, 0}};
    // An infinite timeout; a failed poll, such as one interrupted by a signal, is retried.
    if (poll(fds, 2, -1) < 0) continue;
    // A readable wake pipe means Stop was called.
    if (stopping_ || (fds[1].revents & POLLIN) != 0) break;
    const int fd = accept4(listenFd_, nullptr, nullptr, SOCK_CLOEXEC);
    if (fd < 0) continue;
    const int one = 1;
    setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
    // Counted before the stopping check, so a socket accepted during Stop still counts.
    connections_.fetch_add(1);
    std::lock_guard lock(mutex_);
    // Checked again under the lock Stop holds for its shutdown pass, so no socket is added after
    // that pass has run.
    if (stopping_) {
      close(fd);
      break;
    }
    openFds_.push_back(fd);
    threads_.emplace_back([this, fd] { serve(fd); });
  }
}

void HttpsServer::serve(int fd) {
  // Set inside the block but used after it, once the SSL object is freed.
  bool reset = false;
  {
    // The inner scope frees the SSL object before the socket is closed below.
    std::unique_ptr<SSL, SslFree> ssl(SSL_new(impl_->ctx));
    bool cleanEnd = false;
    // A failed handshake skips straight to closing the socket.
    if (ssl && SSL_set_fd(ssl.get(), fd) == 1 && SSL_accept(ssl.get()) == 1) {
      std::string buffer;
      ServerRequest request;
      while (!stopping_ && readRequest(ssl.get(), buffer, request)) {
        ServerReply reply = handler_(request);
        // A pause cut short by Stop ends the connection before anything is sent.
        if (reply.delay.count() > 0 && !pause(reply.delay)) break;
        // Reset writes nothing; the linger setting below turns the close into a reset.
        if (reply.mode == ServerReply::Mode::Reset) {
          reset = true;
          break;
        }
        if (!reply.body.empty() && !findHeader(reply.headers, "Content-Type")) {
          reply.headers.emplace_back("Content-Type", "application/json");
        }
        // CutBody announces more than it sends: a 10-byte body with the default cutMissingBytes of
        // 1000 announces Content-Length 1010, sends 10 bytes and closes.
        std::size_t announced = reply.body.size();
        if (reply.mode == ServerReply::Mode::CutBody) announced += reply.cutMissingBytes;
        std::string head =
            "HTTP/1.1 " + std::to_string(reply.status) + " " + reason(reply.status) + "\r\n";
        for (const auto& [name, value] : reply.headers) head += name + ": " + value + "\r\n";
        head += "Content-Length: " + std::to_string(announced) + "\r\n\r\n";
        if (!writeAll(ssl.get(), head)) break;
        std::string_view body = reply.body;
        // With stallAfterBodyBytes 4 and a 10-byte body, 4 bytes go out, the pause follows, then
        // the other 6; a value past the body size sends all of it before the pause.
        if (reply.stall.count() > 0) {
          const std::size_t first = std::min(reply.stallAfterBodyBytes, body.size());
          if (!writeAll(ssl.get(), body.substr(0, first))) break;
          body.remove_prefix(first);
          if (!pause(reply.stall)) break;
        }
        if (!writeAll(ssl.get(), body)) break;
        // The connection ends right after the short body, without a TLS close.
        if (reply.mode == ServerReply::Mode::CutBody) break;
        if (const auto connection = request.Header("Connection");
            connection && lower(*connection) == "close") {
          cleanEnd = true;
          break;
        }
      }
      // Only a requested close sends the TLS close notice; every other end closes the socket
      // without one.
      if (cleanEnd) SSL_shutdown(ssl.get());
    }
  }
  // openFds_ changes under the lock, so Stop's shutdown loop never sees a descriptor number that
  // is closed and possibly reused.
  std::lock_guard lock(mutex_);
  if (reset) {
    // A zero linger time makes close() send RST instead of FIN.
    linger hard{1, 0};
    setsockopt(fd, SOL_SOCKET, SO_LINGER, &hard, sizeof hard);
  }
  // Removed from the list before close so the number is gone before it can be reused.
  openFds_.erase(std::remove(openFds_.begin(), openFds_.end(), fd), openFds_.end());
  close(fd);
}

}  // namespace quelmaris::testsupport
