#pragma once

#include <cstdint>
#include <deque>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "support/https_server.h"
#include "support/test_ca.h"

namespace quelmaris::testsupport {

// The public web sites of the connectivity check, without the internet: an HTTP proxy on
// 127.0.0.1 (named to the program through https_proxy) whose CONNECT tunnels, whatever host
// they ask for, all lead to one local HTTPS server holding a certificate from the test CA for
// the given host names. The server answers each page request from a queue of scripted replies
// and then with a default reply (a 200 page of 1,024 bytes).
class ConnectivitySites {
 public:
  ConnectivitySites(const TestCA& ca, const std::vector<std::string>& hostNames);
  ~ConnectivitySites();
  ConnectivitySites(const ConnectivitySites&) = delete;
  ConnectivitySites& operator=(const ConnectivitySites&) = delete;

  // "http://127.0.0.1:<port>"
  std::string ProxyURL() const;

  // A reply for the next page request not yet answered.
  void Queue(ServerReply reply);
  void SetDefault(ServerReply reply);
  // A page of `bytes` bytes with this status.
  static ServerReply Page(int status, std::size_t bytes);

  // "host:port" of every CONNECT the proxy received, in order.
  std::vector<std::string> ConnectTargets() const;
  // The page requests the sites received, in order.
  std::vector<ServerRequest> PageRequests() const;

 private:
  void acceptLoop();
  void serveTunnel(int client);
  ServerReply answer(const ServerRequest& request);

  mutable std::mutex mutex_;
  std::deque<ServerReply> queued_;
  ServerReply default_;
  std::vector<std::string> connectTargets_;
  std::vector<ServerRequest> pageRequests_;
  std::unique_ptr<HttpsServer> sites_;
  int listenFd_ = -1;
  int wakePipe_[2] = {-1, -1};
  std::uint16_t port_ = 0;
  std::vector<std::thread> threads_;
  std::thread acceptThread_;
};

}  // namespace quelmaris::testsupport
