// Loopback helpers of the driver benchmarks: a relay that records one exchange between a
// client and the simulator, a host that answers every request with recorded reply bytes,
// and the raw exchange of recorded bytes over a new TCP connection.  Frames are read by
// their length (the first four bytes of a request or reply prefix, most significant first).
#ifndef ZTK_BENCH_DRIVER_NET_H
#define ZTK_BENCH_DRIVER_NET_H

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <cstdint>
#include <string>
#include <thread>
#include <vector>

namespace ztkbench {

using Bytes = std::vector<unsigned char>;

inline int listenLoopback(uint16_t* port) {
  int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd < 0) return -1;
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  socklen_t len = sizeof a;
  if (::bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0 || ::listen(fd, 64) != 0 ||
      ::getsockname(fd, reinterpret_cast<sockaddr*>(&a), &len) != 0) {
    ::close(fd);
    return -1;
  }
  *port = ntohs(a.sin_port);
  return fd;
}

inline int connectLoopback(uint16_t port) {
  int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd < 0) return -1;
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  a.sin_port = htons(port);
  if (::connect(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0) {
    ::close(fd);
    return -1;
  }
  return fd;
}

inline bool sendAll(int fd, const unsigned char* p, std::size_t n) {
  while (n > 0) {
    ssize_t k = ::send(fd, p, n, MSG_NOSIGNAL);
    if (k < 0 && errno == EINTR) continue;
    if (k <= 0) return false;
    p += k;
    n -= static_cast<std::size_t>(k);
  }
  return true;
}

inline bool recvAll(int fd, unsigned char* p, std::size_t n) {
  while (n > 0) {
    ssize_t k = ::recv(fd, p, n, 0);
    if (k < 0 && errno == EINTR) continue;
    if (k <= 0) return false;
    p += k;
    n -= static_cast<std::size_t>(k);
  }
  return true;
}

// One frame: four length bytes, then the rest of the frame.
inline bool recvFrame(int fd, Bytes& out) {
  unsigned char head[4];
  if (!recvAll(fd, head, 4)) return false;
  uint32_t total =
      (uint32_t{head[0]} << 24) | (uint32_t{head[1]} << 16) | (uint32_t{head[2]} << 8) | head[3];
  if (total < 4 || total > (64u << 20)) return false;
  out.assign(head, head + 4);
  out.resize(total);
  return recvAll(fd, out.data() + 4, total - 4);
}

// The median of the times of a loop's rounds (0 for none); reorders `v`.
inline double median(std::vector<double>& v) {
  if (v.empty()) return 0.0;
  std::nth_element(v.begin(), v.begin() + static_cast<long>(v.size() / 2), v.end());
  return v[v.size() / 2];
}

// The floor of one request: a new connection, the request bytes out, the whole reply in,
// the connection closed.
inline bool rawExchange(uint16_t port, const Bytes& request, Bytes& reply) {
  int fd = connectLoopback(port);
  if (fd < 0) return false;
  bool ok = sendAll(fd, request.data(), request.size()) && recvFrame(fd, reply);
  ::close(fd);
  return ok;
}

// Relays the connections of a client to `upstream` and keeps the bytes of the last one:
// what the client sent and what it received.
class Relay {
 public:
  explicit Relay(uint16_t upstream) : upstream_(upstream) {
    listen_ = listenLoopback(&port_);
    if (listen_ >= 0) thread_ = std::thread([this] { run(); });
  }
  ~Relay() {
    stop_ = true;
    if (listen_ >= 0) ::shutdown(listen_, SHUT_RDWR);
    if (thread_.joinable()) thread_.join();
    if (listen_ >= 0) ::close(listen_);
  }
  Relay(const Relay&) = delete;
  Relay& operator=(const Relay&) = delete;

  uint16_t port() const { return port_; }
  // Valid once the client has closed its connection and the relay has seen it.
  Bytes request() { return wait(), sent_; }
  Bytes reply() { return wait(), received_; }

 private:
  void wait() {
    while (done_.load() == 0) done_.wait(0);
  }
  void run() {
    while (!stop_) {
      int c = ::accept4(listen_, nullptr, nullptr, SOCK_CLOEXEC);
      if (c < 0) return;
      int u = connectLoopback(upstream_);
      if (u >= 0) pump(c, u);
      ::close(c);
      if (u >= 0) ::close(u);
      done_ = 1;
      done_.notify_all();
    }
  }
  void pump(int c, int u) {
    Bytes sent, received;
    pollfd fds[2] = {{c, POLLIN, 0}, {u, POLLIN, 0}};
    unsigned char buf[65536];
    for (;;) {
      if (::poll(fds, 2, -1) < 0) {
        if (errno == EINTR) continue;
        break;
      }
      bool closed = false;
      for (int i = 0; i < 2; ++i) {
        if (!(fds[i].revents & (POLLIN | POLLHUP | POLLERR))) continue;
        ssize_t k = ::recv(fds[i].fd, buf, sizeof buf, 0);
        if (k <= 0) {
          closed = true;
          break;
        }
        Bytes& keep = i == 0 ? sent : received;
        keep.insert(keep.end(), buf, buf + k);
        sendAll(fds[1 - i].fd, buf, static_cast<std::size_t>(k));
      }
      if (closed) break;
    }
    sent_ = std::move(sent);
    received_ = std::move(received);
  }

  uint16_t upstream_;
  uint16_t port_ = 0;
  int listen_ = -1;
  std::atomic<bool> stop_{false};
  std::atomic<int> done_{0};
  std::thread thread_;
  Bytes sent_, received_;
};

// Answers every request frame with `reply`, one connection after another, until the
// client closes each.
class CannedHost {
 public:
  explicit CannedHost(Bytes reply) : reply_(std::move(reply)) {
    listen_ = listenLoopback(&port_);
    if (listen_ >= 0) thread_ = std::thread([this] { run(); });
  }
  ~CannedHost() {
    stop_ = true;
    if (listen_ >= 0) ::shutdown(listen_, SHUT_RDWR);
    if (thread_.joinable()) thread_.join();
    if (listen_ >= 0) ::close(listen_);
  }
  CannedHost(const CannedHost&) = delete;
  CannedHost& operator=(const CannedHost&) = delete;

  uint16_t port() const { return port_; }
  std::string portText() const { return std::to_string(port_); }

 private:
  void run() {
    Bytes request;
    while (!stop_) {
      int c = ::accept4(listen_, nullptr, nullptr, SOCK_CLOEXEC);
      if (c < 0) return;
      while (recvFrame(c, request) && sendAll(c, reply_.data(), reply_.size())) {
      }
      ::close(c);
    }
  }

  Bytes reply_;
  uint16_t port_ = 0;
  int listen_ = -1;
  std::atomic<bool> stop_{false};
  std::thread thread_;
};

}  // namespace ztkbench

#endif
