// Measures what the relay costs: 1,400-byte datagrams from a local UDP sender through the relay,
// the relay server and an echo gateway and back, against the same payloads as length-prefixed
// messages over one plain TLS connection on loopback. Prints throughput, round-trip times at
// low load, and the ratios relay / baseline.
#include <arpa/inet.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <openssl/err.h>
#include <openssl/ssl.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <future>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include "base/context.h"
#include "support/relay_server.h"
#include "support/temp_dir.h"
#include "support/test_ca.h"
#include "sys/files.h"
#include "tcprelay/relay.h"

namespace {

using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;
namespace ts = quelmaris::testsupport;
namespace relay = quelmaris::tcprelay;

constexpr std::size_t kPayload = 1400;
constexpr int kLatencyRounds = 2000;
constexpr int kThroughputMessages = 20000;
constexpr int kWindow = 32;

// One round trip of a message and the transport it goes over.
class Transport {
 public:
  virtual ~Transport() = default;
  virtual void Send(const std::vector<std::uint8_t>& payload) = 0;
  // False when nothing came back within the wait.
  virtual bool Receive(std::vector<std::uint8_t>& payload) = 0;
};

class UdpTransport final : public Transport {
 public:
  explicit UdpTransport(const std::string& target) {
    fd_ = ::socket(AF_INET, SOCK_DGRAM, 0);
    auto colon = target.rfind(':');
    sockaddr_in sa{};
    sa.sin_family = AF_INET;
    sa.sin_port = htons(static_cast<std::uint16_t>(std::stoi(target.substr(colon + 1))));
    ::inet_pton(AF_INET, target.substr(0, colon).c_str(), &sa.sin_addr);
    if (::connect(fd_, reinterpret_cast<sockaddr*>(&sa), sizeof sa) != 0) {
      throw std::runtime_error("udp connect");
    }
    int size = 4 << 20;
    ::setsockopt(fd_, SOL_SOCKET, SO_RCVBUF, &size, sizeof size);
  }
  ~UdpTransport() override { ::close(fd_); }
  void Send(const std::vector<std::uint8_t>& payload) override {
    (void)!::send(fd_, payload.data(), payload.size(), 0);
  }
  bool Receive(std::vector<std::uint8_t>& payload) override {
    pollfd pfd{fd_, POLLIN, 0};
    if (::poll(&pfd, 1, 1000) != 1) return false;
    payload.resize(65536);
    auto n = ::recv(fd_, payload.data(), payload.size(), 0);
    payload.resize(n > 0 ? static_cast<std::size_t>(n) : 0);
    return n >= 0;
  }

 private:
  int fd_ = -1;
};

bool readAll(SSL* ssl, std::uint8_t* data, std::size_t size) {
  std::size_t done = 0;
  while (done < size) {
    int n = SSL_read(ssl, data + done, static_cast<int>(size - done));
    if (n <= 0) return false;
    done += static_cast<std::size_t>(n);
  }
  return true;
}

bool writeMessage(SSL* ssl, const std::uint8_t* data, std::size_t size) {
  std::vector<std::uint8_t> frame(2 + size);
  frame[0] = static_cast<std::uint8_t>(size >> 8);
  frame[1] = static_cast<std::uint8_t>(size);
  std::memcpy(frame.data() + 2, data, size);
  return SSL_write(ssl, frame.data(), static_cast<int>(frame.size())) ==
         static_cast<int>(frame.size());
}

int tcpListener(std::uint16_t& port) {
  int fd = ::socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in sa{};
  sa.sin_family = AF_INET;
  sa.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  ::bind(fd, reinterpret_cast<sockaddr*>(&sa), sizeof sa);
  ::listen(fd, 1);
  socklen_t len = sizeof sa;
  ::getsockname(fd, reinterpret_cast<sockaddr*>(&sa), &len);
  port = ntohs(sa.sin_port);
  return fd;
}

void noDelay(int fd) {
  int one = 1;
  ::setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
}

// A TLS echo server and client on loopback: the cost of TLS over TCP alone.
class TlsTransport final : public Transport {
 public:
  explicit TlsTransport(const ts::TestCA& ca) {
    serverCtx_ = SSL_CTX_new(TLS_server_method());
    SSL_CTX_use_certificate_chain_file(serverCtx_, ca.Leaf().certFile.c_str());
    SSL_CTX_use_PrivateKey_file(serverCtx_, ca.Leaf().keyFile.c_str(), SSL_FILETYPE_PEM);
    clientCtx_ = SSL_CTX_new(TLS_client_method());
    SSL_CTX_load_verify_locations(clientCtx_, ca.CACertFile().c_str(), nullptr);
    SSL_CTX_set_verify(clientCtx_, SSL_VERIFY_PEER, nullptr);

    std::uint16_t port = 0;
    listener_ = tcpListener(port);
    server_ = std::thread([this] { serve(); });

    fd_ = ::socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in sa{};
    sa.sin_family = AF_INET;
    sa.sin_port = htons(port);
    sa.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    if (::connect(fd_, reinterpret_cast<sockaddr*>(&sa), sizeof sa) != 0) {
      throw std::runtime_error("tcp connect");
    }
    noDelay(fd_);
    ssl_ = SSL_new(clientCtx_);
    SSL_set_fd(ssl_, fd_);
    SSL_set_tlsext_host_name(ssl_, "localhost");
    SSL_set1_host(ssl_, "localhost");
    if (SSL_connect(ssl_) != 1) throw std::runtime_error("tls connect");
  }
  ~TlsTransport() override {
    SSL_shutdown(ssl_);
    SSL_free(ssl_);
    ::shutdown(fd_, SHUT_RDWR);
    ::close(fd_);
    server_.join();
    ::close(listener_);
    SSL_CTX_free(clientCtx_);
    SSL_CTX_free(serverCtx_);
  }
  void Send(const std::vector<std::uint8_t>& payload) override {
    writeMessage(ssl_, payload.data(), payload.size());
  }
  bool Receive(std::vector<std::uint8_t>& payload) override {
    std::uint8_t header[2];
    if (!readAll(ssl_, header, 2)) return false;
    payload.resize(static_cast<std::size_t>(header[0]) << 8 | header[1]);
    return readAll(ssl_, payload.data(), payload.size());
  }

 private:
  void serve() {
    int fd = ::accept(listener_, nullptr, nullptr);
    if (fd < 0) return;
    noDelay(fd);
    SSL* ssl = SSL_new(serverCtx_);
    SSL_set_fd(ssl, fd);
    if (SSL_accept(ssl) == 1) {
      std::vector<std::uint8_t> payload;
      std::uint8_t header[2];
      while (readAll(ssl, header, 2)) {
        payload.resize(static_cast<std::size_t>(header[0]) << 8 | header[1]);
        if (!readAll(ssl, payload.data(), payload.size())) break;
        if (!writeMessage(ssl, payload.data(), payload.size())) break;
      }
    }
    SSL_free(ssl);
    ::close(fd);
  }

  SSL_CTX* serverCtx_ = nullptr;
  SSL_CTX* clientCtx_ = nullptr;
  int listener_ = -1;
  int fd_ = -1;
  SSL* ssl_ = nullptr;
  std::thread server_;
};

struct Figures {
  double megabytesPerSecond = 0;
  double p50Micros = 0;
  double p99Micros = 0;
  int lost = 0;
};

Figures measure(Transport& transport) {
  Figures figures;
  std::vector<std::uint8_t> payload(kPayload, 0x5a);
  std::vector<std::uint8_t> reply;

  std::vector<double> rtts;
  rtts.reserve(kLatencyRounds);
  for (int i = 0; i < kLatencyRounds; ++i) {
    auto start = Clock::now();
    transport.Send(payload);
    if (!transport.Receive(reply)) {
      ++figures.lost;
      continue;
    }
    rtts.push_back(std::chrono::duration<double, std::micro>(Clock::now() - start).count());
  }
  std::sort(rtts.begin(), rtts.end());
  if (!rtts.empty()) {
    figures.p50Micros = rtts[rtts.size() / 2];
    figures.p99Micros = rtts[rtts.size() * 99 / 100];
  }

  int sent = 0;
  int received = 0;
  int inFlight = 0;
  auto start = Clock::now();
  while (received + figures.lost < kThroughputMessages) {
    while (inFlight < kWindow && sent < kThroughputMessages) {
      transport.Send(payload);
      ++sent;
      ++inFlight;
    }
    if (transport.Receive(reply)) {
      ++received;
    } else {
      ++figures.lost;
    }
    --inFlight;
  }
  double seconds = std::chrono::duration<double>(Clock::now() - start).count();
  figures.megabytesPerSecond = received * static_cast<double>(kPayload) / seconds / 1e6;
  return figures;
}

void print(const char* name, const Figures& f) {
  std::printf("%-10s %9.1f MB/s   p50 %8.1f us   p99 %8.1f us   lost %d\n", name,
              f.megabytesPerSecond, f.p50Micros, f.p99Micros, f.lost);
}

}  // namespace

int main() {
  ts::TestCA ca;
  ts::ScopedTrust trust(ca);
  ts::TempDir dir;
  ts::EchoGateway gateway;

  ts::RelayServerOptions serverOptions;
  serverOptions.certFile = ca.Leaf().certFile;
  serverOptions.keyFile = ca.Leaf().keyFile;
  serverOptions.token = "bench-token";
  serverOptions.gateway = gateway.Address();
  ts::RelayServer server(serverOptions);

  relay::Options options;
  options.URL = server.URL("localhost");
  options.Token = quelmaris::SecretBytes("bench-token");
  options.ReadyFile = dir.Join("relay.ready");
  relay::RelayRouting routing;
  routing.resolve = [](const quelmaris::Context&, std::string_view) {
    return quelmaris::Result<relay::IPv4Address>(relay::IPv4Address{127, 0, 0, 1});
  };
  routing.ensureRoute = [](const relay::IPv4Address&) {
    return quelmaris::Result<std::function<void()>>(std::function<void()>());
  };
  const auto ctx = quelmaris::Context::Background().WithCancel();
  auto running =
      std::async(std::launch::async, [&] { return relay::runRelay(ctx, options, routing); });

  std::string listen;
  for (int i = 0; i < 1000 && listen.empty(); ++i) {
    if (auto text = quelmaris::sys::ReadFile(options.ReadyFile)) {
      auto start = text->find("127.0.0.1:");
      listen = text->substr(start, text->find('"', start) - start);
    } else {
      std::this_thread::sleep_for(10ms);
    }
  }
  if (listen.empty()) {
    std::fprintf(stderr, "relay did not become ready\n");
    return 1;
  }

  Figures relayed;
  {
    UdpTransport udp(listen);
    relayed = measure(udp);
  }
  Figures baseline;
  {
    TlsTransport tls(ca);
    baseline = measure(tls);
  }
  ctx.Cancel();
  if (auto err = running.get()) {
    std::fprintf(stderr, "relay ended with: %s\n", err->Text().c_str());
    return 1;
  }

  std::printf("%zu-byte payloads, %d round trips one at a time, %d with %d in flight\n", kPayload,
              kLatencyRounds, kThroughputMessages, kWindow);
  print("relay", relayed);
  print("tls", baseline);
  std::printf("ratio relay/tls: throughput %.2f   p50 %.2f   p99 %.2f\n",
              relayed.megabytesPerSecond / baseline.megabytesPerSecond,
              relayed.p50Micros / baseline.p50Micros, relayed.p99Micros / baseline.p99Micros);
  return 0;
}
