// The host simulator as a child process of a driver test (HostsimProcess), with readers of
// its log.
#ifndef ZTK_TESTS_DRIVER_HOSTSIM_CHILD_H
#define ZTK_TESTS_DRIVER_HOSTSIM_CHILD_H

#include <poll.h>
#include <sys/inotify.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <fstream>
#include <sstream>
#include <stdexcept>
#include <string>
#include <vector>

#include "hostsim_process.h"

namespace ztktest {

class HostSimChild {
 public:
  // Starts ztk-hostsim with `extra` arguments (for example {"--fault", "noappl"}); its log
  // goes to `logPath`.  Throws when no start succeeds.
  HostSimChild(const std::string& logPath, std::vector<std::string> extra = {})
      : logPath_(logPath), sim_(withLog(logPath, std::move(extra))) {
    if (!sim_.ok()) throw std::runtime_error("the host simulator did not start: " + sim_.error());
  }

  std::string port() const { return sim_.portText(); }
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

 private:
  static std::vector<std::string> withLog(const std::string& logPath,
                                          std::vector<std::string> extra) {
    std::vector<std::string> args = {"--log", logPath};
    args.insert(args.end(), extra.begin(), extra.end());
    return args;
  }

  std::string logPath_;
  HostsimProcess sim_;
};

}  // namespace ztktest

#endif
