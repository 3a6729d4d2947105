// Test support for the message codec and the transport: an opened US English converter
// (control data 819 <-> 37), byte helpers, the codes an error holder recorded, and a
// loopback peer that plays the host side of one connection.
#ifndef ZTK_COM_COM_TESTKIT_H
#define ZTK_COM_COM_TESTKIT_H

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <unistd.h>

#include <ztk/ZTKConverter.h>
#include <ztk/ZTKError.h>
#include <cstdint>
#include <fstream>
#include <functional>
#include <string>
#include <thread>
#include <utility>
#include <vector>

namespace ztk::testkit::com {

using Bytes = std::vector<uint8_t>;

// Bytes from a hex text; blanks between digits are ignored, "nn*k" repeats byte nn k times.
inline Bytes hex(const std::string& text) {
  Bytes out;
  std::size_t i = 0;
  auto digit = [](char c) { return c <= '9' ? c - '0' : (c | 0x20) - 'a' + 10; };
  while (i < text.size()) {
    if (text[i] == ' ') {
      ++i;
      continue;
    }
    const auto value = static_cast<uint8_t>(digit(text[i]) * 16 + digit(text[i + 1]));
    i += 2;
    std::size_t repeat = 1;
    if (i < text.size() && text[i] == '*') {
      repeat = 0;
      for (++i; i < text.size() && text[i] >= '0' && text[i] <= '9'; ++i)
        repeat = repeat * 10 + static_cast<std::size_t>(text[i] - '0');
    }
    out.insert(out.end(), repeat, value);
  }
  return out;
}

inline Bytes bytesOf(const char* p, std::size_t n) {
  const auto* b = reinterpret_cast<const uint8_t*>(p);
  return Bytes(b, b + n);
}

// The codes of the error history, oldest first.
inline std::vector<int> codes(const ZTKError& e) {
  std::vector<int> out;
  for (int i = 0; i < e.count && i < 20; ++i) out.push_back(e.entries[i].code);
  return out;
}

// The text of history entry `i`, trailing blanks removed.
inline std::string entryText(const ZTKError& e, int i) {
  std::string s(e.entries[i].text, sizeof e.entries[i].text);
  while (!s.empty() && s.back() == ' ') s.pop_back();
  return s;
}

// The shipped tables, US English (control data PC 819, host 37), PC numbers LSB first.
struct HostConverter {
  HostConverter() : conv((std::string(ZTK_SOURCE_DIR) + "/tables").c_str()), err(nullptr) {
    opened = conv.open(2, 1, &err) == 0;
  }
  ~HostConverter() {
    ZTKError e(nullptr);
    conv.close(&e);
  }
  ZTKConverter conv;
  ZTKError err;
  bool opened = false;
};

// A reply frame: the 4-byte total length (most significant byte first), 8 identifier
// bytes, then `body`.
inline Bytes replyFrame(const Bytes& body) {
  const auto n = static_cast<uint32_t>(12 + body.size());
  Bytes f = {uint8_t(n >> 24), uint8_t(n >> 16), uint8_t(n >> 8), uint8_t(n)};
  f.insert(f.end(), 8, 0x40);
  f.insert(f.end(), body.begin(), body.end());
  return f;
}

// Limits the process's address space to what it maps now plus `extra` bytes for the
// object's life, so that an allocation far beyond what a test needs fails.  Does nothing
// under AddressSanitizer, whose shadow memory a limit would break.
class AddressSpaceLimit {
 public:
  explicit AddressSpaceLimit(std::size_t extra) {
#if defined(__SANITIZE_ADDRESS__)
    static_cast<void>(extra);
#elif defined(__has_feature)
#if __has_feature(address_sanitizer)
    static_cast<void>(extra);
#else
    limit(extra);
#endif
#else
    limit(extra);
#endif
  }
  ~AddressSpaceLimit() {
    if (set_) ::setrlimit(RLIMIT_AS, &old_);
  }
  AddressSpaceLimit(const AddressSpaceLimit&) = delete;
  AddressSpaceLimit& operator=(const AddressSpaceLimit&) = delete;

 private:
  void limit(std::size_t extra) {
    std::size_t pages = 0;
    std::ifstream("/proc/self/statm") >> pages;
    if (pages == 0 || ::getrlimit(RLIMIT_AS, &old_) != 0) return;
    rlimit now = old_;
    const auto page = static_cast<std::size_t>(::sysconf(_SC_PAGESIZE));
    now.rlim_cur = static_cast<rlim_t>(pages * page + extra);
    if (old_.rlim_max != RLIM_INFINITY && now.rlim_cur > old_.rlim_max) return;
    set_ = ::setrlimit(RLIMIT_AS, &now) == 0;
  }
  rlimit old_{};
  bool set_ = false;
};

// Plays the host side of one connection on 127.0.0.1 (or ::1 with AF_INET6) at a port the
// system picks.  The script runs on its own thread with the accepted socket, which is
// closed after it.
class LoopbackPeer {
 public:
  using Script = std::function<void(int fd)>;

  explicit LoopbackPeer(Script script, int family = AF_INET) {
    listener_ = ::socket(family, SOCK_STREAM, 0);
    sockaddr_storage st{};
    socklen_t len = 0;
    if (family == AF_INET6) {
      auto* a6 = reinterpret_cast<sockaddr_in6*>(&st);
      a6->sin6_family = AF_INET6;
      a6->sin6_addr = in6addr_loopback;
      len = sizeof *a6;
      const int only = 1;
      if (listener_ >= 0) ::setsockopt(listener_, IPPROTO_IPV6, IPV6_V6ONLY, &only, sizeof only);
    } else {
      auto* a4 = reinterpret_cast<sockaddr_in*>(&st);
      a4->sin_family = AF_INET;
      a4->sin_addr.s_addr = htonl(INADDR_LOOPBACK);
      len = sizeof *a4;
    }
    auto* a = reinterpret_cast<sockaddr*>(&st);
    if (listener_ < 0 || ::bind(listener_, a, len) != 0 || ::listen(listener_, 1) != 0 ||
        ::getsockname(listener_, a, &len) != 0)
      return;
    const uint16_t port = family == AF_INET6
                              ? ntohs(reinterpret_cast<sockaddr_in6*>(&st)->sin6_port)
                              : ntohs(reinterpret_cast<sockaddr_in*>(&st)->sin_port);
    port_ = std::to_string(port);
    if (::pipe(stop_) != 0) return;
    thread_ = std::thread([this, s = std::move(script)] {
      // A connection already queued is served even when the stop comes with it.
      pollfd watch[2] = {{listener_, POLLIN, 0}, {stop_[0], POLLIN, 0}};
      while (::poll(watch, 2, -1) < 0) {
      }
      if ((watch[0].revents & POLLIN) == 0) return;
      int fd = ::accept(listener_, nullptr, nullptr);
      if (fd < 0) return;
      s(fd);
      ::close(fd);
    });
  }
  ~LoopbackPeer() {
    // Ends a wait that no client came to.
    if (stop_[1] >= 0) {
      const char b = 1;
      while (::write(stop_[1], &b, 1) < 0) {
      }
    }
    if (thread_.joinable()) thread_.join();
    for (int fd : {listener_, stop_[0], stop_[1]})
      if (fd >= 0) ::close(fd);
  }
  LoopbackPeer(const LoopbackPeer&) = delete;
  LoopbackPeer& operator=(const LoopbackPeer&) = delete;

  const std::string& port() const { return port_; }

  static bool sendAll(int fd, const uint8_t* p, std::size_t n) {
    while (n > 0) {
      ssize_t k = ::send(fd, p, n, MSG_NOSIGNAL);
      if (k <= 0) return false;
      p += k;
      n -= static_cast<std::size_t>(k);
    }
    return true;
  }
  // Reads exactly `n` bytes (fewer when the other side closes first).
  static Bytes recvExactly(int fd, std::size_t n) {
    Bytes out(n);
    std::size_t held = 0;
    while (held < n) {
      ssize_t k = ::recv(fd, out.data() + held, n - held, 0);
      if (k <= 0) break;
      held += static_cast<std::size_t>(k);
    }
    out.resize(held);
    return out;
  }
  // Reads until the other side closes.
  static Bytes recvAll(int fd) {
    Bytes out;
    uint8_t chunk[4096];
    for (;;) {
      ssize_t k = ::recv(fd, chunk, sizeof chunk, 0);
      if (k <= 0) break;
      out.insert(out.end(), chunk, chunk + k);
    }
    return out;
  }

 private:
  int listener_ = -1;
  int stop_[2] = {-1, -1};
  std::string port_;
  std::thread thread_;
};

}  // namespace ztk::testkit::com

#endif
