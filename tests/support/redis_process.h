// RedisProcess: a redis-server of the test's own, on a free loopback port, with its files
// in a folder below the build tree.
//
//   RedisProcess redis("convstore");
//   if (!redis.ok()) GTEST_SKIP() << redis.error();   // no redis-server on this machine
//   ... "redis://127.0.0.1:" + redis.portText() + "/0" ...
//
// The server keeps an append-only file (fsync on every write), so stop() and start()
// again bring the same keys back.  suspend() and resume() stop and continue it with
// SIGSTOP and SIGCONT: a server that takes connections and never answers.  The child gets
// SIGKILL when the thread that started it ends.  Header-only; needs hiredis.
//
// With TLS files the server also listens with TLS on a second free port (tlsPort(),
// tlsUrl()), clients not asked for certificates unless `extra` says
// "--tls-auth-clients yes"; the helper's own commands go to the plain port.
#pragma once

#include <hiredis/hiredis.h>
#include <netinet/in.h>
#include <signal.h>
#include <sys/prctl.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <string>
#include <thread>
#include <vector>

namespace ztktest {

// The server's certificate and key, and the authority its clients' certificates must
// come from.
struct RedisTls {
  std::string cert, key, ca;
};

class RedisProcess {
 public:
  // `name` names the folder (build tree/redis/<name>-<pid>); `extra` goes to the server.
  explicit RedisProcess(const std::string& name, std::vector<std::string> extra = {},
                        RedisTls tls = {})
      : extra_(std::move(extra)), tls_(std::move(tls)) {
    program_ = findProgram();
    if (program_.empty()) {
      error_ = "redis-server is not installed (Debian package redis-server)";
      return;
    }
    const char* bin = std::getenv("ZTK_BINARY_DIR");
#ifdef ZTK_BINARY_DIR
    if (bin == nullptr) bin = ZTK_BINARY_DIR;
#endif
    dir_ = std::filesystem::path(bin != nullptr ? bin : "/tmp") / "redis" /
           (name + "-" + std::to_string(::getpid()));
    std::error_code ec;
    std::filesystem::remove_all(dir_, ec);
    std::filesystem::create_directories(dir_, ec);
    for (int attempt = 0; attempt < 5 && !ok(); ++attempt) {
      port_ = freePort();
      if (!tls_.cert.empty()) tlsPort_ = freePort();
      start();
    }
  }
  ~RedisProcess() {
    resume();
    stop();
    std::error_code ec;
    std::filesystem::remove_all(dir_, ec);
  }
  RedisProcess(const RedisProcess&) = delete;
  RedisProcess& operator=(const RedisProcess&) = delete;

  bool ok() const {
    return pid_ > 0 && ready_;
  }
  const std::string& error() const {
    return error_;
  }
  int port() const {
    return port_;
  }
  std::string portText() const {
    return std::to_string(port_);
  }
  std::string url(int db = 0) const {
    return "redis://127.0.0.1:" + portText() + "/" + std::to_string(db);
  }
  // The TLS port: 0 without TLS files.
  int tlsPort() const {
    return tlsPort_;
  }
  std::string tlsUrl(int db = 0) const {
    return "rediss://127.0.0.1:" + std::to_string(tlsPort_) + "/" + std::to_string(db);
  }
  const std::filesystem::path& dir() const {
    return dir_;
  }

  // Starts the server (again) on its port; true once it answers PING.
  bool start() {
    if (pid_ > 0) return ready_;
    error_.clear();
    ready_ = false;
    std::vector<std::string> args = {program_,
                                     "--port",
                                     portText(),
                                     "--bind",
                                     "127.0.0.1",
                                     "--dir",
                                     dir_.string(),
                                     "--daemonize",
                                     "no",
                                     "--save",
                                     "",
                                     "--appendonly",
                                     "yes",
                                     "--appendfsync",
                                     "always",
                                     "--logfile",
                                     (dir_ / "redis.log").string(),
                                     "--enable-debug-command",
                                     "local"};
    if (!tls_.cert.empty())
      args.insert(args.end(), {"--tls-port", std::to_string(tlsPort_), "--tls-cert-file", tls_.cert,
                               "--tls-key-file", tls_.key, "--tls-ca-cert-file", tls_.ca,
                               "--tls-auth-clients", "no"});
    args.insert(args.end(), extra_.begin(), extra_.end());
    std::vector<char*> argv;
    for (auto& a : args) argv.push_back(a.data());
    argv.push_back(nullptr);
    pid_t parent = ::getpid();
    pid_t child = ::fork();
    if (child < 0) {
      error_ = "fork failed";
      return false;
    }
    if (child == 0) {
      ::prctl(PR_SET_PDEATHSIG, SIGKILL);
      if (::getppid() != parent) ::_exit(127);
      ::execv(argv[0], argv.data());
      ::_exit(127);
    }
    pid_ = child;
    auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(30);
    while (std::chrono::steady_clock::now() < deadline) {
      int status = 0;
      if (::waitpid(pid_, &status, WNOHANG) == pid_) {
        pid_ = -1;
        error_ = std::string("redis-server ended at its start (") +
                 (tls_.cert.empty() ? "port taken?" : "port taken, or built without TLS?") +
                 "); see " + (dir_ / "redis.log").string();
        return false;
      }
      if (redisReply* r = command({"PING"})) {
        // PONG, or NOAUTH from a server that wants a password; not LOADING (its data).
        ready_ =
            r->type == REDIS_REPLY_STATUS ||
            (r->type == REDIS_REPLY_ERROR && std::string(r->str, r->len).rfind("NOAUTH", 0) == 0);
        freeReplyObject(r);
        if (ready_) return true;
      }
      std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
    error_ = "redis-server did not answer in time";
    stop(SIGKILL);
    return false;
  }

  // Stops the server (SIGTERM unless told otherwise) and waits for it.
  void stop(int sig = SIGTERM) {
    if (pid_ <= 0) return;
    if (suspended_) resume();
    ::kill(pid_, sig);
    int status = 0;
    while (::waitpid(pid_, &status, 0) < 0 && errno == EINTR) {
    }
    pid_ = -1;
    ready_ = false;
  }
  void suspend() {
    if (pid_ > 0 && !suspended_) ::kill(pid_, SIGSTOP);
    suspended_ = true;
  }
  void resume() {
    if (pid_ > 0 && suspended_) ::kill(pid_, SIGCONT);
    suspended_ = false;
  }

  // One command on a connection of its own; the reply (freeReplyObject) or null.
  redisReply* command(const std::vector<std::string>& args) const {
    timeval tv{2, 0};
    redisContext* c = redisConnectWithTimeout("127.0.0.1", port_, tv);
    if (c == nullptr) return nullptr;
    if (c->err != 0) {
      redisFree(c);
      return nullptr;
    }
    redisSetTimeout(c, tv);
    std::vector<const char*> argv;
    std::vector<size_t> lens;
    for (const auto& a : args) {
      argv.push_back(a.c_str());
      lens.push_back(a.size());
    }
    auto* r = static_cast<redisReply*>(
        redisCommandArgv(c, static_cast<int>(argv.size()), argv.data(), lens.data()));
    redisFree(c);
    return r;
  }
  // The reply as text: a string or status, an integer in decimal, "(nil)", "(error) ...".
  std::string text(const std::vector<std::string>& args) const {
    redisReply* r = command(args);
    if (r == nullptr) return "(no reply)";
    std::string out;
    switch (r->type) {
      case REDIS_REPLY_STRING:
      case REDIS_REPLY_STATUS:
        out.assign(r->str, r->len);
        break;
      case REDIS_REPLY_INTEGER:
        out = std::to_string(r->integer);
        break;
      case REDIS_REPLY_NIL:
        out = "(nil)";
        break;
      case REDIS_REPLY_ERROR:
        out = "(error) " + std::string(r->str, r->len);
        break;
      default:
        out = "(reply type " + std::to_string(r->type) + ")";
    }
    freeReplyObject(r);
    return out;
  }
  // The keys of database 0.
  long keyCount() const {
    return std::strtol(text({"DBSIZE"}).c_str(), nullptr, 10);
  }

 private:
  static std::string findProgram() {
    for (const char* p : {"/usr/bin/redis-server", "/usr/local/bin/redis-server"})
      if (::access(p, X_OK) == 0) return p;
    return {};
  }
  static int freePort() {
    int fd = ::socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t n = sizeof a;
    int port = 0;
    if (::bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) == 0 &&
        ::getsockname(fd, reinterpret_cast<sockaddr*>(&a), &n) == 0)
      port = ntohs(a.sin_port);
    ::close(fd);
    return port;
  }

  std::string program_;
  std::vector<std::string> extra_;
  RedisTls tls_;
  std::filesystem::path dir_;
  int port_ = 0;
  int tlsPort_ = 0;
  pid_t pid_ = -1;
  bool ready_ = false;
  bool suspended_ = false;
  std::string error_;
};

}  // namespace ztktest
