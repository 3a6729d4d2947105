// FcgiServer: runs the built ztk-fcgi for the length of a test.
//
//   FcgiServer server({"--site", dir, "--workers", "1"});  // --listen 127.0.0.1:0 added
//   ASSERT_TRUE(server.ok()) << server.error();
//   FcgiReply r = fcgiCall(server.address(), params);
//
// The program is ZTK_FCGI_PATH (a macro from CMake).  Its standard error goes to a file
// (log()); its first output line "listening on ADDRESS" gives address().  The
// destructor stops it (SIGTERM, then SIGKILL after 30 s).  The child gets SIGKILL when
// the test's thread ends (PR_SET_PDEATHSIG).  Header-only, POSIX.
#pragma once

#include <dirent.h>
#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/prctl.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

namespace ztktest {

// How the program is started: by default ztk-fcgi itself with "--listen 127.0.0.1:0" in
// front of the arguments; with `stdinFd` >= 0 that descriptor is its descriptor 0 (and no
// --listen is added); `program` replaces ztk-fcgi (a launcher such as spawn-fcgi, whose
// arguments then name ztk-fcgi).
struct FcgiStart {
  std::string program = ZTK_FCGI_PATH;
  bool listen = true;
  int stdinFd = -1;
};

class FcgiServer {
 public:
  explicit FcgiServer(std::vector<std::string> args, FcgiStart how = {}) {
    char tmpl[] = "/tmp/ztkfcgi-log-XXXXXX";
    int fd = ::mkstemp(tmpl);
    if (fd >= 0) ::close(fd);
    logPath_ = tmpl;
    start(std::move(args), how);
  }
  ~FcgiServer() {
    stop();
    ::unlink(logPath_.c_str());
  }
  FcgiServer(const FcgiServer&) = delete;
  FcgiServer& operator=(const FcgiServer&) = delete;

  bool ok() const { return pid_ > 0 && !address_.empty(); }
  const std::string& error() const { return error_; }
  const std::string& address() const { return address_; }
  pid_t pid() const { return pid_; }
  std::string log() const {
    std::ifstream in(logPath_, std::ios::binary);
    std::stringstream s;
    s << in.rdbuf();
    return s.str();
  }
  void signal(int sig) const {
    if (pid_ > 0) ::kill(pid_, sig);
  }

  // The worker processes now (children of the master), in no order.
  std::vector<pid_t> workers() const {
    std::vector<pid_t> out;
    DIR* d = ::opendir("/proc");
    if (d == nullptr) return out;
    while (dirent* e = ::readdir(d)) {
      pid_t p = static_cast<pid_t>(std::atoi(e->d_name));
      if (p <= 0) continue;
      std::ifstream stat("/proc/" + std::string(e->d_name) + "/stat");
      std::string text;
      std::getline(stat, text);
      size_t close = text.rfind(')');
      if (close == std::string::npos) continue;
      std::istringstream rest(text.substr(close + 2));
      char state = 0;
      int ppid = 0;
      rest >> state >> ppid;
      if (ppid == pid_ && state != 'Z') out.push_back(p);
    }
    ::closedir(d);
    return out;
  }
  // Waits until `n` workers run (true) or `ms` pass.
  bool waitForWorkers(size_t n, int ms = 20000) const {
    for (int waited = 0; waited < ms; waited += 20) {
      if (workers().size() == n) return true;
      std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
    return false;
  }

  // Waits until worker `pid` has ended (true) or `ms` pass.  A worker's connections close
  // before it has ended, so a client that has its answer may still see it run.
  bool waitForEnd(pid_t pid, int ms = 20000) const {
    for (int waited = 0; waited < ms; waited += 20) {
      std::vector<pid_t> now = workers();
      if (std::find(now.begin(), now.end(), pid) == now.end()) return true;
      std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
    return false;
  }

  // The one worker, once exactly one runs (0 when none does within `ms`).
  pid_t oneWorker(int ms = 20000) const {
    for (int waited = 0; waited < ms; waited += 20) {
      std::vector<pid_t> now = workers();
      if (now.size() == 1) return now.front();
      std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
    return 0;
  }

  // Sends `sig` (SIGTERM unless told otherwise) and waits for the program to end, at most
  // `ms` before SIGKILL.  Returns its wait status, or -1 when nothing was running.
  int stop(int sig = SIGTERM, int ms = 30000) {
    if (pid_ <= 0) return -1;
    ::kill(pid_, sig);
    int status = 0;
    for (int waited = 0;; waited += 10) {
      pid_t r = ::waitpid(pid_, &status, WNOHANG);
      if (r == pid_) break;
      if (r < 0 && errno != EINTR) break;
      if (waited >= ms) ::kill(pid_, SIGKILL);
      std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    pid_ = -1;
    status_ = status;
    return status;
  }
  int exitStatus() const { return status_; }

 private:
  void start(std::vector<std::string> args, const FcgiStart& how) {
    const int listenFd = how.stdinFd;
    // ZTK_TEST_FCGI_WRAPPER: a command (words separated by blanks) that runs ztk-fcgi, as a
    // memory checker does; it follows the workers' forks.
    std::vector<std::string> full;
    if (const char* w = std::getenv("ZTK_TEST_FCGI_WRAPPER");
        w != nullptr && how.program == ZTK_FCGI_PATH) {
      std::istringstream words(w);
      for (std::string word; words >> word;) full.push_back(word);
    }
    full.push_back(how.program);
    if (how.listen && listenFd < 0) full.insert(full.end(), {"--listen", "127.0.0.1:0"});
    full.insert(full.end(), args.begin(), args.end());
    std::vector<char*> argv;
    for (std::string& a : full) argv.push_back(a.data());
    argv.push_back(nullptr);
    int out[2];
    if (::pipe2(out, O_CLOEXEC) != 0) {
      error_ = "pipe failed";
      return;
    }
    int logFd = ::open(logPath_.c_str(), O_WRONLY | O_APPEND | O_CLOEXEC);
    pid_t parent = ::getpid();
    pid_t child = ::fork();
    if (child == 0) {
      ::prctl(PR_SET_PDEATHSIG, SIGKILL);
      if (::getppid() != parent) ::_exit(127);
      ::dup2(out[1], STDOUT_FILENO);
      ::dup2(logFd, STDERR_FILENO);
      if (listenFd >= 0)
        ::dup2(listenFd, STDIN_FILENO);
      else
        ::close(STDIN_FILENO);
      sigset_t none;
      sigemptyset(&none);
      ::sigprocmask(SIG_SETMASK, &none, nullptr);
      ::execv(argv[0], argv.data());
      ::_exit(127);
    }
    ::close(out[1]);
    ::close(logFd);
    if (child < 0) {
      ::close(out[0]);
      error_ = "fork failed";
      return;
    }
    pid_ = child;
    std::string line;
    auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(60);
    for (bool done = false; !done;) {
      auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
                      deadline - std::chrono::steady_clock::now())
                      .count();
      if (left <= 0) break;
      pollfd p{out[0], POLLIN, 0};
      if (::poll(&p, 1, static_cast<int>(left)) <= 0) continue;
      char c;
      ssize_t n = ::read(out[0], &c, 1);
      if (n <= 0) break;
      if (c == '\n')
        done = true;
      else
        line.push_back(c);
    }
    ::close(out[0]);
    const std::string lead = "listening on ";
    if (line.rfind(lead, 0) != 0) {
      error_ = "ztk-fcgi did not announce its socket: " + line + "\n" + log();
      stop(SIGKILL);
      return;
    }
    address_ = line.substr(lead.size());
    if (address_ == "descriptor 0") address_ = "fd0";
  }

  pid_t pid_ = -1;
  int status_ = -1;
  std::string address_, logPath_, error_;
};

}  // namespace ztktest
