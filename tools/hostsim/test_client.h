// The scripted client of the simulator's tests.
//
// It builds requests and reads replies with its own byte offsets and its own small
// EBCDIC table, written from the layout tables and independent of wire.h and codepage.h,
// so that a misreading of a layout in the simulator shows up as a failed test.
#pragma once

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <sys/time.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <cerrno>
#include <cstdint>
#include <cstring>
#include <optional>
#include <string>
#include <vector>

namespace hostsim_test {

using Bytes = std::vector<uint8_t>;

// CCSID 37 images of the characters the tests use (letters, digits and a little
// punctuation); anything else maps to 0x6F ('?').
inline uint8_t ebcdic(char c) {
  if (c >= 'A' && c <= 'I') return static_cast<uint8_t>(0xC1 + (c - 'A'));
  if (c >= 'J' && c <= 'R') return static_cast<uint8_t>(0xD1 + (c - 'J'));
  if (c >= 'S' && c <= 'Z') return static_cast<uint8_t>(0xE2 + (c - 'S'));
  if (c >= 'a' && c <= 'i') return static_cast<uint8_t>(0x81 + (c - 'a'));
  if (c >= 'j' && c <= 'r') return static_cast<uint8_t>(0x91 + (c - 'j'));
  if (c >= 's' && c <= 'z') return static_cast<uint8_t>(0xA2 + (c - 's'));
  if (c >= '0' && c <= '9') return static_cast<uint8_t>(0xF0 + (c - '0'));
  switch (c) {
    case ' ':
      return 0x40;
    case '.':
      return 0x4B;
    case '(':
      return 0x4D;
    case '+':
      return 0x4E;
    case '*':
      return 0x5C;
    case ')':
      return 0x5D;
    case '-':
      return 0x60;
    case '/':
      return 0x61;
    case ',':
      return 0x6B;
    case ':':
      return 0x7A;
    case '\0':
      return 0x00;
  }
  return 0x6F;
}

inline char ascii(uint8_t b) {
  for (int c = 0; c < 128; ++c)
    if (ebcdic(static_cast<char>(c)) == b && (c == 0 || c >= 0x20)) return static_cast<char>(c);
  return '?';
}

inline Bytes host(const std::string& text) {
  Bytes out;
  for (char c : text) out.push_back(ebcdic(c));
  return out;
}

inline std::string pc(const uint8_t* p, size_t n) {
  std::string out;
  for (size_t i = 0; i < n; ++i) out.push_back(ascii(p[i]));
  return out;
}

inline std::string pad(const std::string& s, size_t n) {
  std::string out = s.substr(0, n);
  out.resize(n, ' ');
  return out;
}

inline std::string trim(std::string s) {
  while (!s.empty() && s.back() == ' ') s.pop_back();
  return s;
}

inline void be16(Bytes& b, size_t at, uint32_t v) {
  b[at] = static_cast<uint8_t>(v >> 8);
  b[at + 1] = static_cast<uint8_t>(v);
}
inline void be32(Bytes& b, size_t at, uint32_t v) {
  b[at] = static_cast<uint8_t>(v >> 24);
  b[at + 1] = static_cast<uint8_t>(v >> 16);
  b[at + 2] = static_cast<uint8_t>(v >> 8);
  b[at + 3] = static_cast<uint8_t>(v);
}
inline uint32_t rd16(const Bytes& b, size_t at) {
  return (uint32_t{b[at]} << 8) | b[at + 1];
}
inline uint32_t rd32(const Bytes& b, size_t at) {
  return (uint32_t{b[at]} << 24) | (uint32_t{b[at + 1]} << 16) | (uint32_t{b[at + 2]} << 8) |
         b[at + 3];
}
inline void text(Bytes& b, size_t at, const std::string& s, size_t n) {
  Bytes t = host(pad(s, n));
  std::copy(t.begin(), t.end(), b.begin() + static_cast<long>(at));
}
inline void fill(Bytes& b, size_t at, size_t n, uint8_t v) {
  std::fill_n(b.begin() + static_cast<long>(at), n, v);
}

using ConvId = std::array<uint8_t, 16>;

// What a data request says; the defaults are those of the sample transactions.
struct DataRequest {
  std::string ru = "RUTEST01";
  std::string mid;
  std::string txr = "TXR1";
  std::string lterm = "LTERM01";
  std::string user = "USER01";
  std::string group = "GROUP1";
  bool sync = false;
  bool conversation = false;  // sets the conversation flag and message type 0x80
  ConvId convId{};            // zeros unless set
  uint8_t passFlags = 0x01;
  bool nonPersistent = false;
  std::vector<Bytes> segments;  // application data, host form, one message each
};

// The application data of an input segment: the code (first segment only) and the fields.
inline Bytes inputSegment(const std::string& code,
                          const std::vector<std::pair<std::string, size_t>>& fields) {
  std::string t = code.empty() ? "" : pad(code, 8);
  for (const auto& [value, len] : fields) t += pad(value, len);
  return host(t);
}

// Request prefix (32 bytes) for a request of `total` bytes.
inline Bytes requestPrefix(uint32_t total, const std::string& ru) {
  Bytes p(32, 0);
  be32(p, 0, total);
  be16(p, 4, 28);
  text(p, 8, "*ZTKGTW*", 8);
  p[19] = 0x40;
  p[20] = 0xC0;
  text(p, 24, ru, 8);
  return p;
}

inline Bytes mciSegment(uint8_t type, uint8_t resp, uint8_t commit, uint8_t chain, uint8_t segFlags,
                        uint16_t segNo) {
  Bytes m(32, 0);
  m[0] = 0x01;
  m[1] = type;
  m[2] = resp;
  m[3] = commit;
  fill(m, 6, 8, 0x40);
  m[14] = chain;
  m[15] = segFlags;
  be16(m, 28, segNo);
  fill(m, 30, 2, 0x40);
  return m;
}

inline Bytes stateSegment(uint8_t flags, uint8_t sync, const std::string& name, const ConvId& id,
                          const std::string& lterm) {
  Bytes s(72, 0);
  be16(s, 0, 72);
  s[2] = flags;
  s[3] = 0x20;
  s[4] = sync;
  s[5] = 0x20;
  text(s, 6, name, 8);
  std::copy(id.begin(), id.end(), s.begin() + 14);
  fill(s, 30, 32, 0x40);
  text(s, 62, lterm, 8);
  return s;
}

inline Bytes securitySegment(const std::string& user, const std::string& group) {
  Bytes s(106, 0x40);
  be16(s, 0, 106);
  s[2] = 0xC6;  // "F"
  s[3] = 20;
  s[4] = 9;
  s[5] = 2;
  text(s, 6, user, 8);
  s[14] = 9;
  s[15] = 3;
  text(s, 16, group, 8);
  fill(s, 24, 4, 0x00);
  return s;
}

inline Bytes userDataSegment(const std::string& dest, uint8_t socketFlags, uint8_t passFlags) {
  Bytes u(256, 0x40);
  be16(u, 0, 256);
  text(u, 4, dest, 8);
  fill(u, 36, 4, 0);
  fill(u, 48, 4, 0);
  if (passFlags == 0x02) fill(u, 52, 8, 0);
  u[60] = socketFlags;
  u[61] = passFlags;
  return u;
}

inline void append(Bytes& out, const Bytes& part) {
  out.insert(out.end(), part.begin(), part.end());
}

inline Bytes applSegment(const Bytes& data) {
  Bytes a(4, 0);
  be16(a, 0, static_cast<uint32_t>(data.size() + 4));
  append(a, data);
  return a;
}

inline Bytes buildData(const DataRequest& r) {
  Bytes body;
  size_t n = r.segments.size();
  for (size_t i = 0; i < n; ++i) {
    uint8_t chain = n == 1 ? 0xA0 : i == 0 ? 0x80 : i + 1 == n ? 0x20 : 0x40;
    if (i == 0) {
      append(body, mciSegment(r.conversation ? 0x80 : 0x40, 0, 0, chain, 0xF0, 1));
      append(body, stateSegment(r.conversation ? 0x80 : 0x00, r.sync ? 0x01 : 0x00, r.mid, r.convId,
                                r.lterm));
      append(body, securitySegment(r.user, r.group));
      append(body, userDataSegment(r.txr, r.nonPersistent ? 0x40 : 0x00, r.passFlags));
    } else {
      append(body, mciSegment(0x40, 0, 0, chain, 0x10, static_cast<uint16_t>(i + 1)));
    }
    append(body, applSegment(r.segments[i]));
  }
  Bytes frame = requestPrefix(static_cast<uint32_t>(32 + body.size()), r.ru);
  append(frame, body);
  return frame;
}

enum class Control { Ack, Nack, Commit, Abort };

// An ACK, NACK or conversation exit; the exit carries `convId` and `lterm` when given.
inline Bytes buildControl(Control kind, const std::string& ru, const std::string& txr = "TXR1",
                          const ConvId* convId = nullptr, const std::string& lterm = "") {
  bool exit = kind == Control::Commit || kind == Control::Abort;
  uint8_t resp = kind == Control::Ack ? 0x80 : kind == Control::Nack ? 0x40 : 0x00;
  uint8_t commit = kind == Control::Commit ? 0x80 : kind == Control::Abort ? 0x40 : 0x00;
  Bytes body = mciSegment(exit ? 0x08 : 0x20, resp, commit, 0xA0, 0xE0, 1);
  ConvId id{};
  if (convId) id = *convId;
  append(body, stateSegment(exit && convId ? 0x80 : 0x00, 0, "", id, exit ? lterm : ""));
  append(body, securitySegment("", ""));
  append(body, userDataSegment(txr, 0, 0x01));
  Bytes frame = requestPrefix(static_cast<uint32_t>(32 + body.size()), ru);
  append(frame, body);
  return frame;
}

// One reply message as read.
struct ReplyMessage {
  uint8_t type = 0, response = 0, commit = 0, chain = 0, segFlags = 0;
  uint32_t sense = 0, segNo = 0;
  bool hasState = false, hasUserData = false, hasAppl = false;
  uint8_t stateFlags = 0, syncFlags = 0;
  std::string mod, lterm, dest, reason;
  ConvId convId{};
  uint32_t returnCode = 0;
  uint32_t ll = 0;
  Bytes data;  // behind LL and ZZ
};

struct Reply {
  uint32_t total = 0;
  std::string identifier;
  std::vector<ReplyMessage> messages;
  std::string error;  // empty when the frame parsed
  bool ok() const { return error.empty(); }
  // The application data of every message as PC text.
  std::vector<std::string> texts() const {
    std::vector<std::string> out;
    for (const ReplyMessage& m : messages) out.push_back(pc(m.data.data(), m.data.size()));
    return out;
  }
};

// Parses a whole reply frame; every read is checked against the frame's size.
inline Reply parseReply(const Bytes& f) {
  Reply r;
  if (f.size() < 12) {
    r.error = "frame shorter than the reply prefix";
    return r;
  }
  r.total = rd32(f, 0);
  r.identifier = pc(f.data() + 4, 8);
  if (r.total != f.size()) {
    r.error = "reply prefix length " + std::to_string(r.total) + " for " +
              std::to_string(f.size()) + " bytes";
    return r;
  }
  size_t off = 12;
  bool last = false;
  while (off < f.size() && !last) {
    auto need = [&](size_t n) { return f.size() - off >= n; };
    if (!need(32)) {
      r.error = "MCI runs past the frame";
      return r;
    }
    ReplyMessage m;
    m.type = f[off + 1];
    m.response = f[off + 2];
    m.commit = f[off + 3];
    m.chain = f[off + 14];
    m.segFlags = f[off + 15];
    m.sense = rd16(f, off + 20);
    m.segNo = rd16(f, off + 28);
    off += 32;
    if (m.segFlags & 0x80) {
      if (!need(72)) return r.error = "state data runs past the frame", r;
      m.hasState = true;
      m.stateFlags = f[off + 2];
      m.syncFlags = f[off + 4];
      m.mod = trim(pc(f.data() + off + 6, 8));
      std::copy_n(f.begin() + static_cast<long>(off + 14), 16, m.convId.begin());
      m.lterm = trim(pc(f.data() + off + 62, 8));
      off += 72;
    }
    if (m.segFlags & 0x40) {
      if (!need(106)) return r.error = "security data runs past the frame", r;
      off += 106;
    }
    if (m.segFlags & 0x20) {
      if (!need(256)) return r.error = "user data runs past the frame", r;
      m.hasUserData = true;
      m.dest = trim(pc(f.data() + off + 4, 8));
      m.returnCode = rd32(f, off + 36);
      m.reason = pc(f.data() + off + 40, 8);
      off += 256;
    }
    if (m.segFlags & 0x10) {
      if (!need(4)) return r.error = "LL runs past the frame", r;
      m.hasAppl = true;
      m.ll = rd16(f, off);
      if (m.ll < 4 || !need(m.ll))
        return r.error = "LL " + std::to_string(m.ll) + " does not fit", r;
      m.data.assign(f.begin() + static_cast<long>(off + 4),
                    f.begin() + static_cast<long>(off + m.ll));
      off += m.ll;
    }
    last = (m.chain & 0x20) != 0;
    r.messages.push_back(std::move(m));
  }
  if (!last)
    r.error = "no message marked last";
  else if (off != f.size())
    r.error = "bytes after the last message";
  return r;
}

// One reply frame by its length prefix from `source` (a Connection or a TLS session:
// read(n) gives n bytes, fewer when the peer ends); the raw bytes, empty when the peer
// closed, just the prefix when its length cannot be a frame's.
template <class Source>
Bytes readFrameFrom(Source& source) {
  Bytes head = source.read(4);
  if (head.size() < 4) return head;
  uint32_t total = rd32(head, 0);
  if (total < 4 || total > 70000) return head;
  Bytes rest = source.read(total - 4);
  append(head, rest);
  return head;
}

// Sends one request through `source` and parses the reply frame that comes back.
template <class Source>
Reply exchangeOver(Source& source, const Bytes& request) {
  if (!source.send(request)) {
    Reply r;
    r.error = "send failed";
    return r;
  }
  return parseReply(readFrameFrom(source));
}

// A blocking TCP connection with a generous receive time-out, so that a broken server
// fails a test instead of hanging it.
class Connection {
 public:
  explicit Connection(unsigned short port) {
    fd_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    timeval tv{60, 0};
    ::setsockopt(fd_, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_port = htons(port);
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    if (::connect(fd_, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0) {
      ::close(fd_);
      fd_ = -1;
    }
  }
  ~Connection() {
    if (fd_ >= 0) ::close(fd_);
  }
  Connection(const Connection&) = delete;
  Connection& operator=(const Connection&) = delete;

  bool ok() const { return fd_ >= 0; }
  int fd() const { return fd_; }

  bool send(const Bytes& b) {
    size_t sent = 0;
    while (sent < b.size()) {
      ssize_t n = ::send(fd_, b.data() + sent, b.size() - sent, MSG_NOSIGNAL);
      if (n < 0 && errno == EINTR) continue;
      if (n <= 0) return false;
      sent += static_cast<size_t>(n);
    }
    return true;
  }

  // Reads exactly n bytes; fewer when the peer closes first.
  Bytes read(size_t n) {
    Bytes out(n);
    size_t got = 0;
    while (got < n) {
      ssize_t r = ::recv(fd_, out.data() + got, n - got, 0);
      if (r < 0 && errno == EINTR) continue;
      if (r <= 0) break;
      got += static_cast<size_t>(r);
    }
    out.resize(got);
    return out;
  }

  // Everything until the peer closes (or the time-out).
  Bytes readToEnd() {
    Bytes out;
    uint8_t buf[4096];
    while (true) {
      ssize_t r = ::recv(fd_, buf, sizeof buf, 0);
      if (r < 0 && errno == EINTR) continue;
      if (r <= 0) break;
      out.insert(out.end(), buf, buf + r);
    }
    return out;
  }

  Bytes readFrame() { return readFrameFrom(*this); }
  Reply exchange(const Bytes& request) { return exchangeOver(*this, request); }

 private:
  int fd_ = -1;
};

}  // namespace hostsim_test
