// HostsimProcess: runs the built ztk-hostsim for the length of a test.
//
//   HostsimProcess sim({"--log", logPath});   // starts it on a port the system picks
//   ASSERT_TRUE(sim.ok()) << sim.error();
//   client.connect("127.0.0.1", sim.portText());
//   ...                                        // the destructor stops it (SIGTERM, wait)
//
// The program is found, in this order, through
//   1. the environment variable ZTK_HOSTSIM (the path of the program),
//   2. the macro ZTK_HOSTSIM_PATH (a string literal, e.g. from CMake:
//      target_compile_definitions(t PRIVATE ZTK_HOSTSIM_PATH="$<TARGET_FILE:ztk-hostsim>")),
//   3. the macro ZTK_BINARY_DIR (the build tree's top, which every ztk_library test program
//      gets) followed by "/tools/hostsim/ztk-hostsim".
// Without a definition file in the arguments the program reads the sample transactions
// beside itself (docs/sample-transactions.md).
//
// The constructor always adds "--port 0" in front of the given arguments (a later "--port"
// wins, but tests should let the system choose) and waits until the program's first
// output line "listening on 127.0.0.1:PORT" (or "[::1]:PORT" with "--bind ::1") arrives, at
// most `startTimeoutMs`.  The child gets SIGKILL when the thread that started it ends
// (PR_SET_PDEATHSIG), so a test that aborts leaves no stray process; start it from the test's own
// thread.  Header-only, POSIX.
#pragma once

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/prctl.h>
#include <sys/types.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

namespace ztktest {

class HostsimProcess {
 public:
  explicit HostsimProcess(std::vector<std::string> args = {}, int startTimeoutMs = 60000) {
    start(std::move(args), startTimeoutMs);
  }
  ~HostsimProcess() { stop(); }
  HostsimProcess(const HostsimProcess&) = delete;
  HostsimProcess& operator=(const HostsimProcess&) = delete;

  // The path of the program, as found by the rules above; empty when none applies.
  static std::string programPath() {
    if (const char* env = std::getenv("ZTK_HOSTSIM"); env && *env) return env;
#if defined(ZTK_HOSTSIM_PATH)
    return ZTK_HOSTSIM_PATH;
#elif defined(ZTK_BINARY_DIR)
    return std::string(ZTK_BINARY_DIR) + "/tools/hostsim/ztk-hostsim";
#else
    return {};
#endif
  }

  // True when the program runs and announced its port.
  bool ok() const {
    return pid_ > 0 && port_ != 0;
  }
  // Why it did not start (empty when ok()).
  const std::string& error() const {
    return error_;
  }
  unsigned short port() const {
    return port_;
  }
  std::string portText() const {
    return std::to_string(port_);
  }
  // The first output line as the program wrote it, without its line end.
  const std::string& banner() const {
    return banner_;
  }
  pid_t pid() const {
    return pid_;
  }

  // Sends `sig` (SIGTERM unless told otherwise) and waits for the program to end.  Returns
  // its wait status (0 for a clean exit), or -1 when nothing was running.  Safe to call twice.
  int stop(int sig = SIGTERM) {
    if (pid_ <= 0) return -1;
    ::kill(pid_, sig);
    int status = 0;
    while (::waitpid(pid_, &status, 0) < 0 && errno == EINTR) {
    }
    pid_ = -1;
    status_ = status;
    return status;
  }
  // The wait status that stop() returned last (-1 before a stop).
  int exitStatus() const {
    return status_;
  }

 private:
  void fail(const std::string& why) {
    error_ = why;
    stop(SIGKILL);
  }

  void start(std::vector<std::string> args, int timeoutMs) {
    std::string program = programPath();
    if (program.empty()) {
      error_ = "no ztk-hostsim: set ZTK_HOSTSIM or define ZTK_HOSTSIM_PATH";
      return;
    }
    if (::access(program.c_str(), X_OK) != 0) {
      error_ = "ztk-hostsim not runnable at " + program + ": " + std::strerror(errno);
      return;
    }
    std::vector<std::string> full = {program, "--port", "0"};
    full.insert(full.end(), args.begin(), args.end());
    std::vector<char*> argv;
    for (std::string& a : full) argv.push_back(a.data());
    argv.push_back(nullptr);

    int out[2];
    if (::pipe2(out, O_CLOEXEC) != 0) {
      error_ = std::string("pipe: ") + std::strerror(errno);
      return;
    }
    pid_t parent = ::getpid();
    pid_t child = ::fork();
    if (child < 0) {
      error_ = std::string("fork: ") + std::strerror(errno);
      ::close(out[0]);
      ::close(out[1]);
      return;
    }
    if (child == 0) {
      // Only async-signal-safe calls until exec.
      ::prctl(PR_SET_PDEATHSIG, SIGKILL);
      if (::getppid() != parent) ::_exit(127);
      ::dup2(out[1], STDOUT_FILENO);
      sigset_t none;
      sigemptyset(&none);
      ::sigprocmask(SIG_SETMASK, &none, nullptr);
      ::execv(argv[0], argv.data());
      ::_exit(127);
    }
    pid_ = child;
    ::close(out[1]);

    // Read up to the first line end.
    std::string line;
    auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(timeoutMs);
    bool done = false;
    while (!done) {
      auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
                      deadline - std::chrono::steady_clock::now())
                      .count();
      if (left <= 0) {
        ::close(out[0]);
        return fail("ztk-hostsim did not announce its port in time");
      }
      pollfd p{out[0], POLLIN, 0};
      int r = ::poll(&p, 1, static_cast<int>(left));
      if (r < 0 && errno == EINTR) continue;
      if (r <= 0) continue;
      char buf[256];
      ssize_t n = ::read(out[0], buf, sizeof buf);
      if (n < 0 && errno == EINTR) continue;
      if (n <= 0) {
        ::close(out[0]);
        return fail("ztk-hostsim ended before announcing its port (see its standard error)");
      }
      for (ssize_t i = 0; i < n && !done; ++i) {
        if (buf[i] == '\n')
          done = true;
        else
          line.push_back(buf[i]);
      }
    }
    ::close(out[0]);
    banner_ = line;
    const std::string lead = "listening on ";
    auto colon = line.rfind(':');
    if (line.compare(0, lead.size(), lead) != 0 || colon == std::string::npos)
      return fail("unexpected first line from ztk-hostsim: " + line);
    char* end = nullptr;
    long port = std::strtol(line.c_str() + colon + 1, &end, 10);
    if (*end != '\0' || port <= 0 || port > 65535)
      return fail("no port in the first line from ztk-hostsim: " + line);
    port_ = static_cast<unsigned short>(port);
  }

  pid_t pid_ = -1;
  unsigned short port_ = 0;
  int status_ = -1;
  std::string banner_;
  std::string error_;
};

}  // namespace ztktest
