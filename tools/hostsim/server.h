// The simulator's TCP server: one thread per connection, strict checks, faults, logging.
#pragma once

#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <cstdio>
#include <map>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "defs.h"
#include "host.h"
#include "reply.h"

struct ssl_ctx_st;

namespace hostsim {

class Channel;

struct Options {
  std::string bind = "127.0.0.1";  // an IPv4 or IPv6 address
  uint16_t port = 0;
  std::string logPath;  // empty: standard error
  bool hex = false;     // add hex dumps of requests and replies to the log
  bool fullHeaders = false;
  // Applied to every data request, or to the Nth of them (of that code with CODE:);
  // refuse applies to every connection, or to the Nth.
  std::vector<Fault> faults;
  // Both set: every connection is served inside TLS with this certificate chain (PEM, the
  // server's certificate first) and its private key (PEM).
  std::string tlsCert;
  std::string tlsKey;
  // A connection that waits this long for its next request is closed.
  int idleTimeoutSeconds = 60;
};

// One line per event, flushed, safe to call from every connection thread.
class Logger {
 public:
  bool open(const std::string& path, std::string& error);
  ~Logger();
  void line(uint64_t conn, const std::string& event, const std::string& text);
  void raw(const std::string& text);

 private:
  std::mutex mu_;
  FILE* out_ = stderr;
  bool owned_ = false;
};

class Server {
 public:
  Server(Options opts, Definitions defs);
  ~Server();
  Server(const Server&) = delete;
  Server& operator=(const Server&) = delete;

  // Validates the definitions, binds, listens and starts accepting; false with `error` set.
  bool start(std::string& error);
  uint16_t port() const { return port_; }
  // Stops accepting, wakes and joins every connection thread.  Safe to call twice.
  void stop();
  uint64_t violations() const { return violations_; }

 private:
  struct Conn {
    int fd = -1;
    std::thread thread;
    bool done = false;
  };
  struct ConnState {
    uint64_t no = 0;
    uint64_t transactions = 0;  // data requests this connection carried
    bool dropPending = false;   // a drop fault waits for its point
    Fault::DropPoint dropPoint = Fault::DropPoint::Before;
    std::string closeNote;  // the CLOSE line of a close the host chose, logged once done
    bool responseDue = false;
    std::string lastRuName;
    std::function<std::string(bool)> pending;
  };

  void acceptLoop();
  void serve(int fd, uint64_t no);
  void serveRequests(Channel& ch, ConnState& cs);
  // Before the next request: the close the last exchange asked for, then the wait for the
  // request's first byte, at most the idle time.  False when the connection must close.
  bool awaitRequest(Channel& ch, ConnState& cs);
  // Handles one request frame; false when the connection must close.
  bool handle(Channel& ch, ConnState& cs, const Bytes& frame);
  bool sendViolation(Channel& ch, ConnState& cs, const Request& req);
  // What the faults make of a reply's delivery (its bytes are the plan's).
  struct Delivery {
    int64_t delay = 0;        // milliseconds before it is sent
    int64_t closeAfter = -1;  // close after this many bytes of it
    bool reset = false;       // reset the connection instead
    bool closeAtEnd = false;  // close after it (its length lies)
    size_t stray = 0;         // bytes sent after it
  };
  // Chooses the reply, applies the faults and delivers it.
  bool sendReply(Channel& ch, ConnState& cs, const Request& req, Outcome& out);
  ReplySpec planReply(const Request& req, const Outcome& out) const;
  std::vector<const Fault*> faultsFor(const Outcome& out);
  Delivery applyFaults(ConnState& cs, const std::vector<const Fault*>& faults, ReplySpec& plan);
  void applyFault(const Fault& f, ConnState& cs, ReplySpec& plan, Delivery& d);
  bool deliver(Channel& ch, ConnState& cs, const Request& req, Outcome& out, Bytes frame,
               const std::string& info, const Delivery& d);
  bool setUpTls(std::string& error);
  void logViolations(uint64_t conn, const Request& req);
  bool sleepFor(int64_t ms);
  bool refuses(uint64_t connNo) const;
  void reapFinished();

  Options opts_;
  Host host_;
  Logger log_;
  ssl_ctx_st* tls_ = nullptr;  // the TLS context when serving TLS
  int listenFd_ = -1;
  int wake_[2] = {-1, -1};
  uint16_t port_ = 0;
  std::thread acceptThread_;
  std::mutex connMu_;
  std::map<uint64_t, Conn> conns_;
  uint64_t nextConn_ = 0;
  std::atomic<bool> stopping_{false};
  std::mutex sleepMu_;
  std::condition_variable sleepCv_;
  std::atomic<uint64_t> requests_{0};
  std::atomic<uint64_t> violations_{0};
  std::atomic<uint64_t> transactions_{0};  // data requests the host ran
  std::mutex countMu_;
  uint64_t dataRequests_ = 0;
  std::map<std::string, uint64_t> perTransaction_;
  std::map<std::string, uint64_t> perCode_;
  bool started_ = false;
};

// "ADDR:PORT", the address in brackets when it is an IPv6 one ("[::1]:PORT").
std::string listenAddress(const std::string& bind, uint16_t port);

// The eight-character state file name made from the second half of a conversation ID.
std::string convIdName(const std::array<uint8_t, 16>& id);

}  // namespace hostsim
