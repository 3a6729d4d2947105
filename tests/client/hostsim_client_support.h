// Test support for the client's exchange tests: a ztk-hostsim process with its parsed
// log, a one-connection proxy that can alter reply frames, and a port that refuses.
#ifndef ZTK_TESTS_CLIENT_HOSTSIM_CLIENT_SUPPORT_H
#define ZTK_TESTS_CLIENT_HOSTSIM_CLIENT_SUPPORT_H

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/inotify.h>
#include <sys/socket.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <cerrno>
#include <chrono>
#include <cstdint>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <functional>
#include <memory>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "hostsim_process.h"

namespace clienttest {

// One log line of the simulator: "HH:MM:SS.mmm [cN] KIND TEXT", with the bytes of the
// hex dump that follows it, if any.
struct Event {
  int conn = 0;
  std::string kind;
  std::string text;
  std::vector<uint8_t> bytes;
};

// The value of "key=value" in a log text (up to the next blank), "" when absent.
inline std::string field(const std::string& text, const std::string& key) {
  const std::string probe = key + "=";
  size_t at = 0;
  while ((at = text.find(probe, at)) != std::string::npos) {
    if (at == 0 || text[at - 1] == ' ') {
      const size_t from = at + probe.size();
      return text.substr(from, text.find(' ', from) - from);
    }
    at += probe.size();
  }
  return "";
}

inline std::vector<Event> parseLog(const std::string& path) {
  std::vector<Event> events;
  std::ifstream in(path);
  std::string line;
  while (std::getline(in, line)) {
    if (line.rfind("    ", 0) == 0) {
      // "    0010: 00 01 ..." belongs to the event before it.
      const size_t colon = line.find(':');
      if (events.empty() || colon == std::string::npos) continue;
      std::istringstream hex(line.substr(colon + 1));
      std::string byte;
      while (hex >> byte)
        events.back().bytes.push_back(static_cast<uint8_t>(std::stoul(byte, nullptr, 16)));
      continue;
    }
    const size_t open = line.find(" [c");
    const size_t close = line.find("] ", open == std::string::npos ? 0 : open);
    if (open == std::string::npos || close == std::string::npos) continue;
    Event e;
    e.conn = std::atoi(line.c_str() + open + 3);
    const std::string rest = line.substr(close + 2);
    const size_t blank = rest.find(' ');
    e.kind = rest.substr(0, blank);
    e.text = blank == std::string::npos ? "" : rest.substr(blank + 1);
    events.push_back(std::move(e));
  }
  return events;
}

// A ztk-hostsim process (HostsimProcess) on a port of the system's choice, logging with
// hex dumps to a scratch folder that goes with it.  `extraDefinitions` is appended to the
// sample transactions.
class Simulator {
 public:
  explicit Simulator(const std::vector<std::string>& faults = {},
                     const std::string& extraDefinitions = "",
                     const std::vector<std::string>& extraArguments = {}) {
    std::string tmpl = (std::filesystem::temp_directory_path() / "ztk-client-sim.XXXXXX").string();
    if (mkdtemp(tmpl.data()) == nullptr) {
      ADD_FAILURE() << "no scratch folder";
      return;
    }
    dir_ = tmpl;
    logPath_ = dir_ + "/hostsim.log";
    std::vector<std::string> args = {"--hex", "--log", logPath_};
    if (!extraDefinitions.empty()) {
      const std::string defs = dir_ + "/transactions.defs";
      std::ifstream sample(std::string(ZTK_SOURCE_DIR) + "/tools/hostsim/sample-transactions.defs");
      std::ofstream out(defs);
      out << sample.rdbuf() << "\n" << extraDefinitions;
      args.insert(args.end(), {"--defs", defs});
    }
    for (const std::string& f : faults) args.insert(args.end(), {"--fault", f});
    args.insert(args.end(), extraArguments.begin(), extraArguments.end());
    process_ = std::make_unique<ztktest::HostsimProcess>(std::move(args));
    if (!process_->ok()) {
      ADD_FAILURE() << "ztk-hostsim did not start: " << process_->error();
      return;
    }
    port_ = process_->port();
  }
  ~Simulator() {
    stop();
    std::error_code ec;
    if (!dir_.empty()) std::filesystem::remove_all(dir_, ec);
  }
  Simulator(const Simulator&) = delete;
  Simulator& operator=(const Simulator&) = delete;

  uint16_t port() const { return port_; }
  const std::string& logPath() const { return logPath_; }

  // Waits until the simulator has logged the end of every connection it accepted (so it
  // has read and logged everything the client sent before closing; at most 60 seconds),
  // then stops it and returns its log.  Stopping at once would cut connections whose last
  // request (an ACK, a NACK, an exit) is still unread.
  std::vector<Event> stopAndReadLog() {
    waitForClosedConnections();
    stop();
    return parseLog(logPath_);
  }

 private:
  static bool allConnectionsClosed(const std::vector<Event>& log) {
    std::vector<int> open;
    for (const Event& e : log) {
      if (e.kind == "OPEN") open.push_back(e.conn);
      if (e.kind == "CLOSE") std::erase(open, e.conn);
    }
    return open.empty();
  }

  // Watches the log file for writes, so that each new line wakes the wait.
  void waitForClosedConnections() {
    if (!process_ || !process_->ok()) return;
    const int watch = inotify_init1(IN_CLOEXEC | IN_NONBLOCK);
    if (watch < 0 || inotify_add_watch(watch, logPath_.c_str(), IN_MODIFY) < 0) {
      ADD_FAILURE() << "cannot watch the simulator's log";
      if (watch >= 0) close(watch);
      return;
    }
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(60);
    while (!allConnectionsClosed(parseLog(logPath_))) {
      const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
          deadline - std::chrono::steady_clock::now());
      if (left.count() <= 0) {
        ADD_FAILURE() << "the simulator did not log the end of every connection";
        break;
      }
      pollfd p{watch, POLLIN, 0};
      if (poll(&p, 1, static_cast<int>(left.count())) > 0) {
        char events[4096];
        while (read(watch, events, sizeof events) > 0) {
        }
      }
    }
    close(watch);
  }

  void stop() {
    if (process_) process_->stop();
  }

  std::string dir_;
  std::string logPath_;
  std::unique_ptr<ztktest::HostsimProcess> process_;
  uint16_t port_ = 0;
};

// Binds (without listening) `port` on 127.0.0.1, so that connections there are refused;
// -1 when the port is taken on IPv4.
inline int refuseOnIPv4(uint16_t port) {
  const int fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  addr.sin_port = htons(port);
  if (fd >= 0 && bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) == 0) return fd;
  if (fd >= 0) close(fd);
  return -1;
}

inline int listenLoopback(uint16_t* port, bool listening) {
  const int fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  addr.sin_port = 0;
  if (fd < 0 || bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0 ||
      (listening && listen(fd, 4) != 0)) {
    ADD_FAILURE() << "cannot bind a loopback socket";
    return fd;
  }
  socklen_t len = sizeof addr;
  getsockname(fd, reinterpret_cast<sockaddr*>(&addr), &len);
  *port = ntohs(addr.sin_port);
  return fd;
}

// A loopback port that refuses connections while the object lives: bound, not listening.
class BoundPort {
 public:
  BoundPort() : fd_(listenLoopback(&port_, false)) {}
  ~BoundPort() {
    if (fd_ >= 0) close(fd_);
  }
  BoundPort(const BoundPort&) = delete;
  BoundPort& operator=(const BoundPort&) = delete;
  uint16_t port() const { return port_; }

 private:
  uint16_t port_ = 0;
  int fd_;
};

// A loopback port whose listening socket has a full backlog: the one connection its
// queue takes is made and left unaccepted, so a further connect gets no answer at all
// (its SYN is dropped) for as long as the object lives.
class FullBacklog {
 public:
  FullBacklog() {
    listenFd_ = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t len = sizeof addr;
    if (listenFd_ < 0 || bind(listenFd_, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0 ||
        listen(listenFd_, 0) != 0 ||
        getsockname(listenFd_, reinterpret_cast<sockaddr*>(&addr), &len) != 0) {
      ADD_FAILURE() << "cannot listen on loopback";
      return;
    }
    port_ = ntohs(addr.sin_port);
    filler_ = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (filler_ < 0 || connect(filler_, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0) {
      ADD_FAILURE() << "cannot make the filling connection";
      return;
    }
    // The filling connection sits in the accept queue once the listener reads readable.
    pollfd p{listenFd_, POLLIN, 0};
    if (poll(&p, 1, 30000) != 1) ADD_FAILURE() << "the filling connection was not queued";
  }
  ~FullBacklog() {
    for (int fd : {filler_, listenFd_})
      if (fd >= 0) close(fd);
  }
  FullBacklog(const FullBacklog&) = delete;
  FullBacklog& operator=(const FullBacklog&) = delete;
  uint16_t port() const { return port_; }

 private:
  int listenFd_ = -1;
  int filler_ = -1;
  uint16_t port_ = 0;
};

inline bool readAll(int fd, uint8_t* p, size_t n) {
  while (n > 0) {
    const ssize_t r = recv(fd, p, n, 0);
    if (r < 0 && errno == EINTR) continue;
    if (r <= 0) return false;
    p += r;
    n -= static_cast<size_t>(r);
  }
  return true;
}

inline bool writeAll(int fd, const uint8_t* p, size_t n) {
  while (n > 0) {
    const ssize_t r = send(fd, p, n, MSG_NOSIGNAL);
    if (r < 0 && errno == EINTR) continue;
    if (r <= 0) return false;
    p += r;
    n -= static_cast<size_t>(r);
  }
  return true;
}

// Carries one client connection to the simulator: requests unchanged, each reply frame
// (length in its first four bytes, most significant first) through `alter` first.
class Proxy {
 public:
  using Alter = std::function<void(std::vector<uint8_t>&)>;
  Proxy(uint16_t upstreamPort, Alter alter)
      : listenFd_(listenLoopback(&port_, true)), alter_(std::move(alter)) {
    main_ = std::thread([this, upstreamPort] { run(upstreamPort); });
  }
  ~Proxy() {
    // Wakes an accept that never got its client.
    if (listenFd_ >= 0) shutdown(listenFd_, SHUT_RDWR);
    join();
    if (listenFd_ >= 0) close(listenFd_);
  }
  Proxy(const Proxy&) = delete;
  Proxy& operator=(const Proxy&) = delete;

  uint16_t port() const { return port_; }
  // Waits until both directions have ended (the client closed, then the simulator).
  void join() {
    if (main_.joinable()) main_.join();
  }

 private:
  void run(uint16_t upstreamPort) {
    const int client = accept4(listenFd_, nullptr, nullptr, SOCK_CLOEXEC);
    if (client < 0) return;
    const int host = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    addr.sin_port = htons(upstreamPort);
    if (host < 0 || connect(host, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0) {
      close(client);
      if (host >= 0) close(host);
      return;
    }
    std::thread up([client, host] {
      uint8_t buf[4096];
      ssize_t n;
      while ((n = recv(client, buf, sizeof buf, 0)) > 0) {
        if (!writeAll(host, buf, static_cast<size_t>(n))) break;
      }
      shutdown(host, SHUT_WR);
    });
    for (;;) {
      std::vector<uint8_t> frame(4);
      if (!readAll(host, frame.data(), 4)) break;
      const uint32_t total = static_cast<uint32_t>(frame[0]) << 24 |
                             static_cast<uint32_t>(frame[1]) << 16 |
                             static_cast<uint32_t>(frame[2]) << 8 | frame[3];
      if (total < 4 || total > 1u << 20) break;
      frame.resize(total);
      if (!readAll(host, frame.data() + 4, total - 4)) break;
      alter_(frame);
      if (!writeAll(client, frame.data(), frame.size())) break;
    }
    shutdown(client, SHUT_WR);
    up.join();
    close(client);
    close(host);
  }

  uint16_t port_ = 0;
  int listenFd_;
  Alter alter_;
  std::thread main_;
};

}  // namespace clienttest

#endif
