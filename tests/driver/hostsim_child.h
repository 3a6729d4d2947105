// The host simulator as a child process of a driver test, on a port the system picks
// (read back from its first output line).
#ifndef ZTK_TESTS_DRIVER_HOSTSIM_CHILD_H
#define ZTK_TESTS_DRIVER_HOSTSIM_CHILD_H

#include <poll.h>
#include <signal.h>
#include <sys/inotify.h>
#include <sys/types.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <stdexcept>
#include <string>
#include <vector>

namespace ztktest {

class HostSimChild {
 public:
  // Starts ztk-hostsim with `extra` arguments (for example {"--fault", "noappl"}); its log
  // goes to `logPath`.  Throws when no start succeeds.
  HostSimChild(const std::string& logPath, std::vector<std::string> extra = {})
      : logPath_(logPath) {
    start(extra);
    if (pid_ <= 0) throw std::runtime_error("the host simulator did not start");
  }
  ~HostSimChild() {
    if (pid_ > 0) {
      kill(pid_, SIGTERM);
      int status = 0;
      waitpid(pid_, &status, 0);
    }
  }
  HostSimChild(const HostSimChild&) = delete;
  HostSimChild& operator=(const HostSimChild&) = delete;

  std::string port() const { return std::to_string(port_); }
  // The simulator's log so far.
  std::string log() const {
    std::ifstream in(logPath_);
    std::stringstream s;
    s << in.rdbuf();
    return s.str();
  }
  // How many log lines carry the event `event` (the word after the connection number,
  // e.g. "ACK" or "REQ").
  int count(const std::string& event) const {
    std::istringstream in(log());
    std::string line;
    int n = 0;
    while (std::getline(in, line))
      if (line.find("] " + event + " ") != std::string::npos) ++n;
    return n;
  }

  // Waits until the simulator has logged the end of every connection it accepted, so that
  // what a client sent before closing (an acknowledgement) is in the log: the log is read
  // again whenever the simulator writes to it.  False when that takes longer than a minute.
  bool settle() const {
    const auto until = std::chrono::steady_clock::now() + std::chrono::seconds(60);
    const int watch = inotify_init1(IN_CLOEXEC | IN_NONBLOCK);
    if (watch < 0) return false;
    bool settled = inotify_add_watch(watch, logPath_.c_str(), IN_MODIFY | IN_CLOSE_WRITE) >= 0;
    while (settled && count("OPEN") != count("CLOSE")) {
      auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
                      until - std::chrono::steady_clock::now())
                      .count();
      pollfd p{watch, POLLIN, 0};
      const int ready = left > 0 ? poll(&p, 1, static_cast<int>(left)) : 0;
      if (ready < 0 && errno == EINTR) continue;
      if (ready <= 0) {
        settled = count("OPEN") == count("CLOSE");
        break;
      }
      char events[4096];
      while (read(watch, events, sizeof events) > 0) {
      }
    }
    close(watch);
    return settled;
  }

  static std::string program() {
    const char* p = std::getenv("ZTK_HOSTSIM");
    return p && *p ? p : ZTK_HOSTSIM;
  }

 private:
  void start(const std::vector<std::string>& extra) {
    int out[2];
    if (pipe(out) != 0) return;
    std::vector<std::string> args = {program(), "--port", "0", "--log", logPath_};
    args.insert(args.end(), extra.begin(), extra.end());
    pid_t pid = fork();
    if (pid == 0) {
      dup2(out[1], STDOUT_FILENO);
      close(out[0]);
      close(out[1]);
      std::vector<char*> argv;
      for (auto& a : args) argv.push_back(a.data());
      argv.push_back(nullptr);
      execv(argv[0], argv.data());
      _exit(127);
    }
    close(out[1]);
    if (pid < 0) {
      close(out[0]);
      return;
    }
    // The first line is "listening on ADDR:PORT"; a failed start closes the pipe first.
    std::string line;
    char c;
    while (read(out[0], &c, 1) == 1 && c != '\n') line += c;
    close(out[0]);
    std::size_t colon = line.rfind(':');
    int port = colon == std::string::npos ? 0 : std::atoi(line.c_str() + colon + 1);
    if (line.rfind("listening on ", 0) == 0 && port > 0 && port <= 65535) {
      pid_ = pid;
      port_ = port;
      return;
    }
    kill(pid, SIGTERM);
    int status = 0;
    waitpid(pid, &status, 0);
  }

  std::string logPath_;
  pid_t pid_ = -1;
  int port_ = 0;
};

}  // namespace ztktest

#endif
