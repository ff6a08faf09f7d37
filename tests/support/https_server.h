#pragma once

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <thread>
#include <utility>
#include <vector>

#include "support/test_ca.h"

namespace quelmaris::testsupport {

using HeaderList = std::vector<std::pair<std::string, std::string>>;

// One request as it arrived.
struct ServerRequest {
  std::string method;
  std::string target;  // as on the request line: path and query, still escaped
  std::string path;    // target without the query
  HeaderList headers;  // in arrival order, names as sent
  std::string body;    // exact bytes

  // First value of the header, compared without regard to case.
  std::optional<std::string> Header(std::string_view name) const;
};

// How the server answers one request.
struct ServerReply {
  enum class Mode {
    Normal,
    CutBody,  // Content-Length announces more than is sent, then the connection closes
    Reset,    // the connection is reset without any reply
  };

  int status = 200;
  std::string body;
  HeaderList headers;  // "Content-Type: application/json" is added when a body has none
  Mode mode = Mode::Normal;
  std::chrono::milliseconds delay{0};   // before anything of the reply is sent
  std::size_t stallAfterBodyBytes = 0;  // with stall: send this much body first
  std::chrono::milliseconds stall{0};   // pause in the middle of the body
  std::size_t cutMissingBytes = 1000;   // CutBody: how many announced bytes never come

  static ServerReply Json(int status, std::string body);
  static ServerReply Empty(int status);
  // A redirect to `location` with the given 3xx status.
  static ServerReply Redirect(std::string location, int status = 302);
};

using ServerHandler = std::function<ServerReply(const ServerRequest&)>;

// An HTTPS/1.1 server on 127.0.0.1 with a random port, keep-alive, one thread per connection.
// The handler may be called from several threads at once.
class HttpsServer {
 public:
  HttpsServer(const CertificateFiles& certificate, ServerHandler handler);
  ~HttpsServer();
  HttpsServer(const HttpsServer&) = delete;
  HttpsServer& operator=(const HttpsServer&) = delete;

  std::uint16_t Port() const noexcept { return port_; }
  // "https://127.0.0.1:<port>"
  std::string URL() const;
  // "https://localhost:<port>"
  std::string LocalhostURL() const;
  // Connections accepted so far; shows whether clients reuse them.
  int ConnectionCount() const noexcept { return connections_.load(); }

  // Stops accepting, ends every open connection and waits for their threads.
  void Stop();

 private:
  struct Impl;
  void acceptLoop();
  void serve(int fd);
  // Sleeps unless the server stops first; false when it stopped.
  bool pause(std::chrono::milliseconds duration);

  std::unique_ptr<Impl> impl_;
  ServerHandler handler_;
  std::uint16_t port_ = 0;
  int listenFd_ = -1;
  int wakePipe_[2] = {-1, -1};
  std::atomic<bool> stopping_{false};
  std::atomic<int> connections_{0};
  std::mutex mutex_;
  std::condition_variable stopped_;
  std::vector<int> openFds_;
  std::vector<std::thread> threads_;
  std::thread acceptThread_;
};

}  // namespace quelmaris::testsupport
