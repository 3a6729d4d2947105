#include "server.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/time.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstring>
#include <ctime>

#include <openssl/err.h>
#include <openssl/ssl.h>

#include "codepage.h"
#include "reply.h"

namespace hostsim {
namespace {

std::string timestamp() {
  using namespace std::chrono;
  // Seconds and milliseconds come from one clock reading, so they belong to the same instant.
  auto now = system_clock::now();
  time_t secs = system_clock::to_time_t(now);
  auto ms = duration_cast<milliseconds>(now.time_since_epoch()).count() % 1000;
  std::tm tm{};
  localtime_r(&secs, &tm);
  char buf[32];
  std::snprintf(buf, sizeof buf, "%02d:%02d:%02d.%03d", tm.tm_hour, tm.tm_min, tm.tm_sec,
                static_cast<int>(ms));
  return buf;
}

std::string hex(std::span<const uint8_t> b) {
  std::string out;
  char buf[4];
  for (uint8_t x : b) {
    std::snprintf(buf, sizeof buf, "%02x", x);
    out += buf;
  }
  return out;
}

// Digits are taken from the low end and put in front: 37 gives "11". The loop runs at least once,
// so 0 gives "0" and not an empty string.
std::string radix36(unsigned v) {
  static const char digits[] = "0123456789ABCDEFGHIJKLMNOPQRSTUVWXYZ";
  std::string s;
  do {
    s.insert(s.begin(), digits[v % 36]);
    v /= 36;
  } while (v);
  return s;
}

// The OpenSSL error queue as one line (emptied), or `fallback` when it holds nothing.
std::string tlsErrors(const std::string& fallback) {
  std::string out;
  while (unsigned long e = ERR_get_error()) {
    char buf[256];
    ERR_error_string_n(e, buf, sizeof buf);
    if (!out.empty()) out += "; ";
    out += buf;
  }
  return out.empty() ? fallback : out;
}

// How long drop=reset leaves the client to read the reply before the reset.
constexpr int kResetGraceMs = 200;

// Gives an empty string when there is no message or fewer than 8 data bytes, so the request log
// line can call it before the request has been found valid.
std::string firstCode(const Request& req) {
  if (req.messages.empty() || req.messages[0].appl.size() < 8) return "";
  return trimRight(fromHost(req.messages[0].appl.first(8)));
}

// The REP line of a reply of `size` bytes.
std::string replyInfo(size_t size, const Outcome& out, const ReplySpec& plan) {
  std::string info = "len=" + std::to_string(size) + " code=" + out.code + " mod=" + plan.mod +
                     " msgs=" + std::to_string(plan.segments.size()) +
                     " sync=" + (plan.sync ? "1" : "0") +
                     " conv=" + (plan.conversation ? "1" : "0");
  if (plan.conversation) info += " convid=" + hex(plan.convId) + " name=" + convIdName(plan.convId);
  if (plan.returnCode)
    info += " ROVA error rc=" + std::to_string(plan.returnCode) + " reason=" + plan.reason;
  if (plan.nack) info += " NACK sense=" + std::to_string(plan.sense);
  if (!out.note.empty()) info += " (" + out.note + ")";
  return info;
}

}  // namespace

// One connection's byte stream: the socket itself, or TLS over it.
class Channel {
 public:
  // Takes over the SSL object, which the destructor frees, but not the descriptor, which serve
  // closes later.
  Channel(int fd, SSL* ssl) : fd_(fd), ssl_(ssl) {}
  ~Channel() {
    if (!ssl_) return;
    // An orderly end sends the close alert, so that the client reads the end of the data as
    // on a plain connection; after a failure or for a reset nothing more is sent.
    if (!broken_ && !reset_) SSL_shutdown(ssl_);
    SSL_free(ssl_);
  }
  Channel(const Channel&) = delete;
  Channel& operator=(const Channel&) = delete;

  int fd() const { return fd_; }
  bool tls() const { return ssl_ != nullptr; }

  // The server side of the handshake; false with `error` set when it fails.
  bool accept(std::string& error) {
    // tlsErrors reports whatever is in this thread's error queue, so leftovers must go before the
    // handshake.
    ERR_clear_error();
    int r = SSL_accept(ssl_);
    if (r == 1) return true;
    broken_ = true;
    error = tlsErrors(r == 0 ? "the client ended the handshake"
                             : "the connection failed in the handshake");
    return false;
  }

  // Reads exactly n bytes unless the peer closes or fails first; returns the count read.
  size_t readFull(uint8_t* buf, size_t n) {
    size_t got = 0;
    while (got < n) {
      if (ssl_) {
        size_t r = 0;
        if (SSL_read_ex(ssl_, buf + got, n - got, &r) != 1) {
          // SSL_ERROR_ZERO_RETURN means the peer sent its close alert. Any other result marks the
          // session broken, because SSL_shutdown must not be called after a fatal error.
          if (SSL_get_error(ssl_, 0) != SSL_ERROR_ZERO_RETURN) broken_ = true;
          ERR_clear_error();
          break;
        }
        got += r;
        continue;
      }
      ssize_t r = ::recv(fd_, buf + got, n - got, 0);
      if (r < 0 && errno == EINTR) continue;
      // An orderly close and a socket error end the read alike; the caller sees only a short
      // count.
      if (r <= 0) break;
      got += static_cast<size_t>(r);
    }
    return got;
  }

  bool writeFull(const uint8_t* buf, size_t n) {
    size_t sent = 0;
    while (sent < n) {
      if (ssl_) {
        size_t w = 0;
        if (SSL_write_ex(ssl_, buf + sent, n - sent, &w) != 1) {
          broken_ = true;
          ERR_clear_error();
          return false;
        }
        sent += w;
        continue;
      }
      // Without MSG_NOSIGNAL, a send to a peer that has gone would raise SIGPIPE, whose default
      // action ends the whole process.
      ssize_t r = ::send(fd_, buf + sent, n - sent, MSG_NOSIGNAL);
      if (r < 0 && errno == EINTR) continue;
      if (r <= 0) return false;
      sent += static_cast<size_t>(r);
    }
    return true;
  }

  // True when a byte (or the end of the data) is there within `ms` milliseconds.
  bool waitReadable(int ms) {
    if (ssl_ && SSL_pending(ssl_) > 0) return true;
    pollfd p{fd_, POLLIN, 0};
    for (;;) {
      const int r = ::poll(&p, 1, ms);
      if (r < 0 && errno == EINTR) continue;
      return r != 0;
    }
  }

  // The close that follows sends a reset instead of an orderly end (and no TLS close alert).
  void resetOnClose() {
    // A zero linger time makes the close send a reset.
    linger hard{1, 0};
    ::setsockopt(fd_, SOL_SOCKET, SO_LINGER, &hard, sizeof hard);
    reset_ = true;
  }

 private:
  int fd_;
  SSL* ssl_;
  bool broken_ = false;
  bool reset_ = false;
};

std::string listenAddress(const std::string& bind, uint16_t port) {
  bool v6 = bind.find(':') != std::string::npos;
  return (v6 ? "[" + bind + "]" : bind) + ":" + std::to_string(port);
}

// Uses bytes 10 to 15 of the ID. With b[2..7] = 2, 0x50, 9, 1, 2, 3 the parts are 2*16+5 = 37,
// "11"; 9, "09"; and (1*60+2)*100+3 = 6203, "4SB" padded to "04SB", which gives "110904SB". The
// name has eight characters as long as b[2] is at most 80 and b[4] at most 99; the last part peaks
// at 1555755, below 36^4, so it fits in four digits.
std::string convIdName(const std::array<uint8_t, 16>& id) {
  const uint8_t* b = id.data() + 8;
  std::string a = radix36(static_cast<unsigned>(b[2] * 16 + (b[3] >> 4)));
  if (a.size() == 1) a.insert(a.begin(), '0');
  std::string c = std::to_string(b[4]);
  if (c.size() == 1) c.insert(c.begin(), '0');
  std::string d = radix36(static_cast<unsigned>((b[5] * 60 + b[6]) * 100 + b[7]));
  while (d.size() < 4) d.insert(d.begin(), '0');
  return a + c + d;
}

// An empty path leaves the log on standard error with owned_ false, so the destructor does not
// close it. The members are set without the mutex, so this must run before other threads log;
// start calls it before it creates the accept thread.
bool Logger::open(const std::string& path, std::string& error) {
  if (path.empty()) return true;
  FILE* f = std::fopen(path.c_str(), "a");
  if (!f) {
    error = "cannot open log file " + path + ": " + std::strerror(errno);
    return false;
  }
  out_ = f;
  owned_ = true;
  return true;
}

Logger::~Logger() {
  if (owned_) std::fclose(out_);
}

// The time is taken under the lock, so stamps follow the order of the lines unless the clock is
// set back.
void Logger::line(uint64_t conn, const std::string& event, const std::string& text) {
  std::lock_guard lock(mu_);
  std::fprintf(out_, "%s [c%llu] %s %s\n", timestamp().c_str(),
               static_cast<unsigned long long>(conn), event.c_str(), text.c_str());
  std::fflush(out_);
}

// Writes the text as it is, without a stamp. The lock covers this call only, so another
// connection's line can land between an event and its hex dump.
void Logger::raw(const std::string& text) {
  std::lock_guard lock(mu_);
  std::fputs(text.c_str(), out_);
  std::fflush(out_);
}

Server::Server(Options opts, Definitions defs) : opts_(std::move(opts)), host_(std::move(defs)) {}

// The connection threads use tls_, so they must be joined before the context is freed.
Server::~Server() {
  stop();
  if (tls_) SSL_CTX_free(tls_);
}

// start calls this when either option is set, so one without the other is an error here. A failure
// after the context exists leaves it in tls_ for the destructor to free.
bool Server::setUpTls(std::string& error) {
  if (opts_.tlsCert.empty() || opts_.tlsKey.empty()) {
    error = "--tls-cert and --tls-key go together";
    return false;
  }
  ERR_clear_error();
  tls_ = SSL_CTX_new(TLS_server_method());
  if (!tls_ || SSL_CTX_set_min_proto_version(tls_, TLS1_2_VERSION) != 1) {
    error = "TLS: " + tlsErrors("no TLS context");
    return false;
  }
  if (SSL_CTX_use_certificate_chain_file(tls_, opts_.tlsCert.c_str()) != 1) {
    error = "TLS certificate " + opts_.tlsCert + ": " + tlsErrors("not usable");
    return false;
  }
  if (SSL_CTX_use_PrivateKey_file(tls_, opts_.tlsKey.c_str(), SSL_FILETYPE_PEM) != 1) {
    error = "TLS key " + opts_.tlsKey + ": " + tlsErrors("not usable");
    return false;
  }
  if (SSL_CTX_check_private_key(tls_) != 1) {
    error = "TLS key " + opts_.tlsKey + " does not belong to the certificate " + opts_.tlsCert;
    ERR_clear_error();
    return false;
  }
  return true;
}

// Definitions, log and TLS files are checked before a socket is opened, so a mistake in them binds
// no port. Until started_ is set, stop does nothing.
bool Server::start(std::string& error) {
  if (!host_.validate(error)) return false;
  if (!log_.open(opts_.logPath, error)) return false;
  if ((!opts_.tlsCert.empty() || !opts_.tlsKey.empty()) && !setUpTls(error)) return false;
  sockaddr_storage addr{};
  socklen_t addrLen = 0;
  auto* v4 = reinterpret_cast<sockaddr_in*>(&addr);
  auto* v6 = reinterpret_cast<sockaddr_in6*>(&addr);
  // Only numeric addresses are accepted; a host name such as "localhost" fails both conversions.
  // v4 and v6 are two views of the same storage, so the family written through either one is what
  // addr.ss_family reads.
  if (inet_pton(AF_INET, opts_.bind.c_str(), &v4->sin_addr) == 1) {
    v4->sin_family = AF_INET;
    v4->sin_port = htons(opts_.port);
    addrLen = sizeof *v4;
  } else if (inet_pton(AF_INET6, opts_.bind.c_str(), &v6->sin6_addr) == 1) {
    v6->sin6_family = AF_INET6;
    v6->sin6_port = htons(opts_.port);
    addrLen = sizeof *v6;
  } else {
    error = "not an IPv4 or IPv6 address: " + opts_.bind;
    return false;
  }
  listenFd_ = ::socket(addr.ss_family, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (listenFd_ < 0) {
    error = std::string("socket: ") + std::strerror(errno);
    return false;
  }
  int one = 1;
  ::setsockopt(listenFd_, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
  // An IPv6 address means that address only, not the IPv4 ones mapped into it.
  if (addr.ss_family == AF_INET6)
    ::setsockopt(listenFd_, IPPROTO_IPV6, IPV6_V6ONLY, &one, sizeof one);
  if (::bind(listenFd_, reinterpret_cast<sockaddr*>(&addr), addrLen) != 0 ||
      ::listen(listenFd_, SOMAXCONN) != 0) {
    error = "bind " + listenAddress(opts_.bind, opts_.port) + ": " + std::strerror(errno);
    ::close(listenFd_);
    listenFd_ = -1;
    return false;
  }
  // With port 0 the system picks a free port. getsockname writes it back into addr, where v4 and
  // v6 still point, so port_ holds the real number.
  socklen_t len = addrLen;
  ::getsockname(listenFd_, reinterpret_cast<sockaddr*>(&addr), &len);
  port_ = ntohs(addr.ss_family == AF_INET6 ? v6->sin6_port : v4->sin_port);
  // The accept thread polls without a time limit; a byte in this pipe is how stop ends that wait.
  if (::pipe2(wake_, O_CLOEXEC) != 0) {
    error = std::string("pipe: ") + std::strerror(errno);
    return false;
  }
  started_ = true;
  // Logged before the accept thread starts, so this line precedes those of the connections.
  log_.line(0, "START",
            "listening on " + listenAddress(opts_.bind, port_) + " txr " +
                host_.definitions().txrName + ", " +
                std::to_string(host_.definitions().transactions.size()) + " transactions" +
                (tls_ ? ", TLS" : ""));
  acceptThread_ = std::thread([this] { acceptLoop(); });
  return true;
}

void Server::stop() {
  if (!started_) return;
  started_ = false;
  stopping_ = true;
  { std::lock_guard lock(sleepMu_); }
  sleepCv_.notify_all();
  char c = 'x';
  [[maybe_unused]] ssize_t w = ::write(wake_[1], &c, 1);
  if (acceptThread_.joinable()) acceptThread_.join();
  std::map<uint64_t, Conn> conns;
  {
    std::lock_guard lock(connMu_);
    for (auto& [no, conn] : conns_)
      if (conn.fd >= 0) ::shutdown(conn.fd, SHUT_RDWR);
    conns.swap(conns_);
  }
  for (auto& [no, conn] : conns)
    if (conn.thread.joinable()) conn.thread.join();
  log_.line(0, "STOP",
            "requests=" + std::to_string(requests_) + " violations=" + std::to_string(violations_) +
                " open-conversations=" + std::to_string(host_.openConversations()) +
                " transactions=" + std::to_string(transactions_));
  ::close(listenFd_);
  ::close(wake_[0]);
  ::close(wake_[1]);
  listenFd_ = wake_[0] = wake_[1] = -1;
}

// Runs when the accept loop wakes, so a finished thread stays in the map until the next connection
// arrives or stop is called. The threads are moved out first and joined without the lock.
void Server::reapFinished() {
  std::vector<std::thread> done;
  {
    std::lock_guard lock(connMu_);
    for (auto it = conns_.begin(); it != conns_.end();) {
      if (it->second.done) {
        done.push_back(std::move(it->second.thread));
        it = conns_.erase(it);
      } else {
        ++it;
      }
    }
  }
  for (auto& t : done) t.join();
}

void Server::acceptLoop() {
  while (!stopping_) {
    pollfd fds[2] = {{listenFd_, POLLIN, 0}, {wake_[0], POLLIN, 0}};
    int r = ::poll(fds, 2, -1);
    if (r < 0 && errno == EINTR) continue;
    if (r < 0 || (fds[1].revents & POLLIN)) break;
    reapFinished();
    if (!(fds[0].revents & POLLIN)) continue;
    int fd = ::accept4(listenFd_, nullptr, nullptr, SOCK_CLOEXEC);
    if (fd < 0) continue;
    // Every frame goes out in one write, but TLS sends its session tickets as writes of
    // their own: without this the reply would wait for the client's delayed acknowledgement
    // of the last ticket.
    const int one = 1;
    ::setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
    std::lock_guard lock(connMu_);
    if (stopping_) {
      ::close(fd);
      break;
    }
    uint64_t no = ++nextConn_;
    if (refuses(no)) {
      log_.line(no, "FAULT", "refuse: connection closed at once");
      ::close(fd);
      continue;
    }
    Conn& c = conns_[no];
    c.fd = fd;
    c.thread = std::thread([this, fd, no] { serve(fd, no); });
  }
}

bool Server::refuses(uint64_t connNo) const {
  for (const Fault& f : opts_.faults)
    if (f.kind == Fault::Kind::Refuse && (f.nth == 0 || f.nth == connNo)) return true;
  return false;
}

// True when the full time has passed, false when stop cut it short. The predicate also ends the
// wait at once if stopping_ is already set.
bool Server::sleepFor(int64_t ms) {
  std::unique_lock lock(sleepMu_);
  return !sleepCv_.wait_for(lock, std::chrono::milliseconds(ms),
                            [this] { return stopping_.load(); });
}

void Server::serve(int fd, uint64_t no) {
  ConnState cs;
  cs.no = no;
  log_.line(no, "OPEN", "connection accepted");
  {
    SSL* ssl = nullptr;
    if (tls_) {
      ssl = SSL_new(tls_);
      if (ssl && SSL_set_fd(ssl, fd) != 1) {
        SSL_free(ssl);
        ssl = nullptr;
      }
    }
    if (tls_ && !ssl) {
      log_.line(no, "TLS", "handshake not started: " + tlsErrors("no TLS session"));
    } else {
      Channel ch(fd, ssl);
      std::string error;
      if (!ch.tls()) {
        serveRequests(ch, cs);
      } else if (ch.accept(error)) {
        log_.line(no, "TLS",
                  std::string("handshake done: ") + SSL_get_version(ssl) + " " +
                      SSL_get_cipher_name(ssl) + (SSL_session_reused(ssl) ? ", resumed" : ""));
        serveRequests(ch, cs);
      } else {
        log_.line(no, "TLS", "handshake failed: " + error);
      }
    }
  }
  std::lock_guard lock(connMu_);
  ::close(fd);
  // A close the host chose is logged once it happened, so that a reader of the log knows the
  // client can see it.
  if (!cs.closeNote.empty()) log_.line(no, "CLOSE", cs.closeNote);
  auto it = conns_.find(no);
  if (it != conns_.end()) {
    it->second.fd = -1;
    it->second.done = true;
  }
}

bool Server::awaitRequest(Channel& ch, ConnState& cs) {
  const std::string carried = " (transactions=" + std::to_string(cs.transactions) + ")";
  if (cs.dropPending && cs.dropPoint != Fault::DropPoint::Inside) {
    if (cs.dropPoint == Fault::DropPoint::Reset) {
      // A reset throws away what the client has not read yet: the reply gets a moment.
      ch.waitReadable(kResetGraceMs);
      ch.resetOnClose();
    }
    cs.closeNote = std::string(cs.dropPoint == Fault::DropPoint::Reset ? "reset" : "closed") +
                   " before the next request" + carried;
    return false;
  }
  if (!ch.waitReadable(opts_.idleTimeoutSeconds * 1000)) {
    cs.closeNote = "idle for " + std::to_string(opts_.idleTimeoutSeconds) + " s" + carried;
    return false;
  }
  return true;
}

void Server::serveRequests(Channel& ch, ConnState& cs) {
  const uint64_t no = cs.no;
  while (!stopping_) {
    if (!awaitRequest(ch, cs)) break;
    if (cs.dropPending) {
      // drop=inside: the first bytes of the request arrive, then the connection resets.
      uint8_t part[16];
      const size_t got = ch.readFull(part, sizeof part);
      ch.resetOnClose();
      cs.closeNote = "reset after " + std::to_string(got) +
                     " bytes of the next request (transactions=" + std::to_string(cs.transactions) +
                     ")";
      break;
    }
    uint8_t head[4];
    size_t got = ch.readFull(head, 4);
    if (got == 0) {
      log_.line(no, "CLOSE",
                "closed by the client (transactions=" + std::to_string(cs.transactions) + ")");
      break;
    }
    if (got < 4) {
      violations_++;
      log_.line(no, "VIOLATION",
                "TRUNCATED: the connection closed inside a request length (" + std::to_string(got) +
                    " bytes)");
      break;
    }
    uint32_t total = getU32(head, 0);
    if (total < kRequestPrefixSize || total > kMaxFrame) {
      Request bad;
      bad.violate("PFXLEN", "request prefix totalLength " + std::to_string(total) +
                                " is outside 32 to 65535; the stream cannot be framed");
      requests_++;
      sendViolation(ch, cs, bad);
      break;
    }
    Bytes frame(total);
    std::copy(head, head + 4, frame.begin());
    got = ch.readFull(frame.data() + 4, total - 4);
    if (got < total - 4) {
      violations_++;
      log_.line(no, "VIOLATION",
                "TRUNCATED: the connection closed after " + std::to_string(got + 4) + " of " +
                    std::to_string(total) + " request bytes");
      break;
    }
    requests_++;
    if (!handle(ch, cs, frame)) break;
  }
  if (cs.responseDue) {
    violations_++;
    log_.line(no, "VIOLATION", "RSPDUE: the connection closed while an ACK or NACK was due");
    if (cs.pending) log_.line(no, "NOTE", cs.pending(false));
  }
}

// Counts violations, not requests: one request with three of them adds three.
void Server::logViolations(uint64_t conn, const Request& req) {
  for (const Violation& v : req.violations) {
    violations_++;
    log_.line(conn, "VIOLATION", trimRight(v.reason) + ": " + v.text);
  }
}

// Needs at least one violation in req. All of them are logged, but the reply has room for one
// reason and carries the first. Returns false when the connection must close.
bool Server::sendViolation(Channel& ch, ConnState& cs, const Request& req) {
  logViolations(cs.no, req);
  ReplySpec plan;
  plan.txrName = host_.definitions().txrName;
  plan.lterm = req.lterm;
  plan.sync = req.sync;
  plan.returnCode = kViolationReturnCode;
  plan.reason = req.violations.front().reason;
  Bytes frame = encodeReply(plan);
  log_.line(cs.no, "REP",
            "len=" + std::to_string(frame.size()) + " ROVA error rc=" +
                std::to_string(plan.returnCode) + " reason=" + trimRight(plan.reason));
  if (opts_.hex) log_.raw(hexDump(frame, "    "));
  bool ok = ch.writeFull(frame.data(), frame.size());
  // After a control message nothing reads the reply; close so that the client's next
  // exchange on this connection fails instead of reading a stale answer.
  bool control = req.kind != RequestKind::Data;
  // An error reply to a sync request has to be acknowledged like a normal one.
  if (ok && !control) cs.responseDue = req.sync;
  return ok && !control;
}

bool Server::handle(Channel& ch, ConnState& cs, const Bytes& frame) {
  Request req = parseRequest(frame, host_.definitions().txrName);
  std::string info = std::string(kindName(req.kind)) + " len=" + std::to_string(frame.size()) +
                     " ru=" + req.ruName + " msgs=" + std::to_string(req.messages.size());
  if (req.kind == RequestKind::Data)
    info += " code=" + firstCode(req) + " mid=" + req.mid + " sync=" + (req.sync ? "1" : "0") +
            " conv=" + (req.conversation ? "1" : "0") + " user=" + req.userId +
            " group=" + req.group + " lterm=" + req.lterm +
            " pass=" + std::to_string(req.passDataFlags) +
            (req.nonPersistent ? " nonpersistent" : " persistent");
  if (req.conversation) info += " convid=" + hex(req.convId);
  log_.line(cs.no, "REQ", info);
  if (opts_.hex) log_.raw(hexDump(frame, "    "));
  for (const std::string& note : req.notes) log_.line(cs.no, "NOTE", note);

  bool response = req.kind == RequestKind::Ack || req.kind == RequestKind::Nack;
  bool exit = req.kind == RequestKind::Commit || req.kind == RequestKind::Abort;
  if (cs.responseDue) {
    if (response) {
      if (req.ruName != cs.lastRuName)
        req.violate("RSPRU", "the response names RU \"" + req.ruName + "\", the request named \"" +
                                 cs.lastRuName + "\"");
    } else if (exit) {
      log_.line(cs.no, "NOTE", "conversation exit while an ACK or NACK was due");
    } else {
      req.violate("RSPDUE",
                  "a new request arrived while the ACK or NACK of the last reply was due");
    }
  } else if (response) {
    req.violate("NORSPDUE",
                std::string(kindName(req.kind)) + " without a reply that asked for one");
  }
  if (!req.ok()) {
    if (cs.pending) log_.line(cs.no, "NOTE", cs.pending(false));
    cs.pending = nullptr;
    cs.responseDue = false;
    return sendViolation(ch, cs, req);
  }
  if (response) {
    cs.responseDue = false;
    std::string note =
        req.kind == RequestKind::Ack ? "acknowledged" : "negative acknowledgement logged";
    if (cs.pending) note += "; " + cs.pending(req.kind == RequestKind::Ack);
    cs.pending = nullptr;
    log_.line(cs.no, kindName(req.kind), note);
    return true;
  }
  if (exit) {
    if (cs.pending) log_.line(cs.no, "NOTE", cs.pending(false));
    cs.pending = nullptr;
    cs.responseDue = false;
    log_.line(cs.no, kindName(req.kind),
              host_.exitConversation(req) + (req.conversation ? " convid=" + hex(req.convId) : ""));
    return true;
  }

  cs.lastRuName = req.ruName;
  Outcome out = host_.run(req);
  if (!req.ok()) return sendViolation(ch, cs, req);
  ++cs.transactions;
  transactions_++;
  return sendReply(ch, cs, req, out);
}

bool Server::sendReply(Channel& ch, ConnState& cs, const Request& req, Outcome& out) {
  ReplySpec plan = planReply(req, out);
  const Delivery d = applyFaults(cs, faultsFor(out), plan);
  Bytes frame = encodeReply(plan);
  const std::string info = replyInfo(frame.size(), out, plan);
  return deliver(ch, cs, req, out, std::move(frame), info, d);
}

// The reply the host's outcome asks for, before any fault.
ReplySpec Server::planReply(const Request& req, const Outcome& out) const {
  ReplySpec plan;
  plan.txrName = host_.definitions().txrName;
  plan.mod = out.mod;
  plan.lterm = req.lterm;
  plan.sync = req.sync;
  plan.conversation = out.conversation;
  plan.convId = out.convId;
  plan.segments = out.segments;
  plan.fullHeaders = opts_.fullHeaders;
  if (out.kind == Outcome::Kind::RovaError) {
    plan.returnCode = out.returnCode;
    plan.reason = out.reason;
  }
  return plan;
}

// The faults of this reply: those of the transaction (its Nth request) and those of the
// command line (the Nth data request of the process).
std::vector<const Fault*> Server::faultsFor(const Outcome& out) {
  std::vector<const Fault*> faults;
  std::lock_guard lock(countMu_);
  uint64_t n = ++dataRequests_;
  uint64_t cn = ++perCode_[out.code];
  uint64_t tn = out.transaction ? ++perTransaction_[out.transaction->code] : 0;
  if (out.transaction)
    for (const Fault& f : out.transaction->faults)
      if (f.nth == 0 || f.nth == tn) faults.push_back(&f);
  for (const Fault& f : opts_.faults) {
    if (f.kind == Fault::Kind::Refuse) continue;
    if (!f.code.empty() && f.code != out.code) continue;
    uint64_t count = f.code.empty() ? n : cn;
    if (f.nth == 0 || f.nth == count) faults.push_back(&f);
  }
  return faults;
}

// Logs each fault and works it into the reply's plan or its delivery, in order.
Server::Delivery Server::applyFaults(ConnState& cs, const std::vector<const Fault*>& faults,
                                     ReplySpec& plan) {
  Delivery d;
  for (const Fault* f : faults) {
    log_.line(cs.no, "FAULT", f->plan);
    applyFault(*f, cs, plan, d);
  }
  return d;
}

// One fault: what it changes in the reply's bytes (`plan`) or in how they go out (`d`).
void Server::applyFault(const Fault& f, ConnState& cs, ReplySpec& plan, Delivery& d) {
  switch (f.kind) {
    case Fault::Kind::Sense:
      plan.nack = true;
      plan.sense = static_cast<uint16_t>(f.value);
      break;
    case Fault::Kind::Rova:
      plan.returnCode = static_cast<uint32_t>(f.value);
      plan.reason = f.reason;
      break;
    case Fault::Kind::NoAppl:
      plan.noAppl = true;
      break;
    case Fault::Kind::Close:
      d.closeAfter = f.value;
      break;
    case Fault::Kind::Delay:
      d.delay += f.value;
      break;
    case Fault::Kind::BadLen:
      plan.lengthDelta = f.value;
      d.closeAtEnd = true;
      break;
    case Fault::Kind::BadLL:
      plan.llDelta = f.value;
      break;
    case Fault::Kind::Garbage:
      plan.garbage = static_cast<size_t>(f.value);
      break;
    case Fault::Kind::NoSync:
      plan.sync = false;
      break;
    case Fault::Kind::BadConv:
      plan.conversation = true;
      plan.convId = host_.newConversationId();
      break;
    case Fault::Kind::WideId:
      if (plan.conversation)
        plan.convId = host_.widenConversationId(plan.convId, static_cast<int>(f.value));
      break;
    case Fault::Kind::Reset:
      d.reset = true;
      break;
    case Fault::Kind::Drop:
      cs.dropPending = true;
      cs.dropPoint = f.drop;
      break;
    case Fault::Kind::Stray:
      d.stray = static_cast<size_t>(f.value);
      break;
    case Fault::Kind::Refuse:
      break;
  }
}

// Sends the reply as the faults have it and logs what went out; false when the connection
// must close.
bool Server::deliver(Channel& ch, ConnState& cs, const Request& req, Outcome& out, Bytes frame,
                     const std::string& info, const Delivery& d) {
  if (d.delay > 0 && !sleepFor(d.delay)) return false;
  log_.line(cs.no, "REP", info);
  if (opts_.hex) log_.raw(hexDump(frame, "    "));
  if (d.reset) {
    ch.resetOnClose();
    log_.line(cs.no, "CLOSE", "connection reset instead of the reply");
    if (out.onResponse) log_.line(cs.no, "NOTE", out.onResponse(false));
    return false;
  }
  if (d.closeAfter >= 0) {
    size_t n = std::min(frame.size(), static_cast<size_t>(d.closeAfter));
    ch.writeFull(frame.data(), n);
    log_.line(cs.no, "CLOSE",
              "closed after " + std::to_string(n) + " of " + std::to_string(frame.size()) +
                  " reply bytes");
    if (out.onResponse) log_.line(cs.no, "NOTE", out.onResponse(false));
    return false;
  }
  if (d.stray > 0) {
    // In the same write: the bytes are there as soon as the reply is.
    log_.line(cs.no, "NOTE", std::to_string(d.stray) + " stray bytes after the reply");
    frame.insert(frame.end(), d.stray, 0x5A);
  }
  if (!ch.writeFull(frame.data(), frame.size())) return false;
  if (d.closeAtEnd) {
    log_.line(cs.no, "CLOSE", "closed after a reply whose length lies");
    if (out.onResponse) log_.line(cs.no, "NOTE", out.onResponse(false));
    return false;
  }
  cs.responseDue = req.sync;
  cs.pending = req.sync ? std::move(out.onResponse) : nullptr;
  return true;
}

}  // namespace hostsim
