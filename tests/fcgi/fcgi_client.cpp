#include "fcgi_client.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstring>

namespace ztktest {

std::string fcgiRecord(uint8_t type, uint16_t id, const std::string& content, uint8_t padding,
                       uint8_t version) {
  std::string r;
  r.push_back(static_cast<char>(version));
  r.push_back(static_cast<char>(type));
  r.push_back(static_cast<char>(id >> 8));
  r.push_back(static_cast<char>(id & 0xff));
  r.push_back(static_cast<char>((content.size() >> 8) & 0xff));
  r.push_back(static_cast<char>(content.size() & 0xff));
  r.push_back(static_cast<char>(padding));
  r.push_back('\0');
  r += content;
  r.append(padding, '\0');
  return r;
}

std::string fcgiBegin(uint16_t id, uint16_t role, uint8_t flags) {
  std::string body(8, '\0');
  body[0] = static_cast<char>(role >> 8);
  body[1] = static_cast<char>(role & 0xff);
  body[2] = static_cast<char>(flags);
  return fcgiRecord(kFcgiBegin, id, body);
}

namespace {

void putLength(std::string& out, size_t n) {
  if (n < 128) {
    out.push_back(static_cast<char>(n));
    return;
  }
  out.push_back(static_cast<char>(0x80 | ((n >> 24) & 0x7f)));
  out.push_back(static_cast<char>((n >> 16) & 0xff));
  out.push_back(static_cast<char>((n >> 8) & 0xff));
  out.push_back(static_cast<char>(n & 0xff));
}

std::string stream(uint8_t type, uint16_t id, const std::string& data) {
  std::string out;
  for (size_t at = 0; at < data.size(); at += 65535)
    out += fcgiRecord(type, id, data.substr(at, 65535));
  out += fcgiRecord(type, id, "");
  return out;
}

}  // namespace

std::string fcgiPair(const std::string& name, const std::string& value) {
  std::string out;
  putLength(out, name.size());
  putLength(out, value.size());
  return out + name + value;
}

std::string fcgiParams(uint16_t id, const std::map<std::string, std::string>& params) {
  std::string data;
  for (const auto& [k, v] : params) data += fcgiPair(k, v);
  return stream(kFcgiParams, id, data);
}

std::string fcgiStdin(uint16_t id, const std::string& body) {
  return stream(kFcgiStdin, id, body);
}

std::string fcgiRequest(uint16_t id, const std::map<std::string, std::string>& params,
                        const std::string& body, uint8_t flags) {
  return fcgiBegin(id, 1, flags) + fcgiParams(id, params) + fcgiStdin(id, body);
}

FcgiConnection::FcgiConnection(const std::string& address) {
  if (address.rfind("unix:", 0) == 0) {
    sockaddr_un a{};
    a.sun_family = AF_UNIX;
    std::string path = address.substr(5);
    if (path.size() >= sizeof a.sun_path) return;
    std::memcpy(a.sun_path, path.c_str(), path.size() + 1);
    fd_ = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (fd_ >= 0 && ::connect(fd_, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0) close();
    return;
  }
  size_t colon = address.rfind(':');
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_port = htons(static_cast<uint16_t>(std::atoi(address.c_str() + colon + 1)));
  ::inet_pton(AF_INET, address.substr(0, colon).c_str(), &a.sin_addr);
  fd_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd_ >= 0 && ::connect(fd_, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0) close();
}

FcgiConnection::~FcgiConnection() {
  close();
}

void FcgiConnection::close() {
  if (fd_ >= 0) ::close(fd_);
  fd_ = -1;
}

bool FcgiConnection::send(const std::string& bytes) {
  size_t done = 0;
  while (done < bytes.size()) {
    ssize_t n = ::send(fd_, bytes.data() + done, bytes.size() - done, MSG_NOSIGNAL);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return false;
    done += static_cast<size_t>(n);
  }
  return true;
}

FcgiReply FcgiConnection::read(uint16_t id, int timeoutMs, bool toClose) {
  FcgiReply reply;
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(timeoutMs);
  std::string& buf = pending_;
  for (;;) {
    // Whole records first.
    while (buf.size() >= 8) {
      const auto* h = reinterpret_cast<const unsigned char*>(buf.data());
      size_t length = static_cast<size_t>((h[4] << 8) | h[5]);
      size_t total = 8 + length + h[6];
      if (buf.size() < total) break;
      uint16_t rid = static_cast<uint16_t>((h[2] << 8) | h[3]);
      std::string content = buf.substr(8, length);
      uint8_t type = h[1];
      buf.erase(0, total);
      if (rid != id) continue;
      if (type == kFcgiStdout) reply.out += content;
      if (type == kFcgiStderr) reply.err += content;
      if (type == kFcgiEnd) {
        reply.ended = true;
        if (content.size() >= 5) reply.protocolStatus = static_cast<unsigned char>(content[4]);
        if (!toClose) return reply;
      }
    }
    auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
                    deadline - std::chrono::steady_clock::now())
                    .count();
    if (left <= 0 || fd_ < 0) return reply;
    pollfd p{fd_, POLLIN, 0};
    int r = ::poll(&p, 1, static_cast<int>(left));
    if (r < 0 && errno == EINTR) continue;
    if (r <= 0) return reply;
    char chunk[65536];
    ssize_t n = ::recv(fd_, chunk, sizeof chunk, 0);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) {
      reply.closed = true;
      return reply;
    }
    buf.append(chunk, static_cast<size_t>(n));
    reply.raw.append(chunk, static_cast<size_t>(n));
  }
}

FcgiReply fcgiCall(const std::string& address, const std::map<std::string, std::string>& params,
                   const std::string& body, int timeoutMs) {
  FcgiConnection c(address);
  if (!c.ok()) return {};
  c.send(fcgiRequest(1, params, body));
  return c.read(1, timeoutMs);
}

}  // namespace ztktest
