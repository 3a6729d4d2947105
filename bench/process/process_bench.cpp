// One web request as a process: the sample CGI program ztk-cgi, from exec to the whole HTML
// page on its standard output, for the part inquiry PARTINQ against ztk-hostsim on
// loopback, side by side with two floors that make the same raw exchange with the same
// simulator: a minimal C++ program and a minimal C program, built with the same compiler
// and link mode.  Also the peak resident size of each process.
//
// The exchange the floors replay is recorded first: ztk-cgi runs once through a small
// recording relay, and the bytes each side sent, connection by connection, become the
// transcript (see min_exchange.c).  Then the three programs run in turns, round after
// round, so that the machine's noise falls on all of them alike.
//
//   ztk_bench_process [--rounds=N] [--cgi=PATH] [--hostsim=PATH] [--keep]
#include <dirent.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>
#include <arpa/inet.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <filesystem>
#include <fstream>
#include <string>
#include <thread>
#include <vector>

#include "../../tests/support/hostsim_process.h"

namespace fs = std::filesystem;

namespace {

const char kPartNo[] = "AB100";
const char kPartText[] = "HEX BOLT M8 X 40";  // the simulator's description of AB100

// ---- the installation the CGI program runs against ----

struct Installation {
  fs::path root;
  fs::path config;

  bool create(std::string& why) {
    char tmpl[] = "/tmp/ztk-bench-process-XXXXXX";
    if (::mkdtemp(tmpl) == nullptr) {
      why = std::string("mkdtemp: ") + std::strerror(errno);
      return false;
    }
    root = tmpl;
    const fs::path base = root / "base";
    const fs::path dir = base / "samples" / "Txrzepa" / "Portico";
    std::error_code ec;
    fs::create_directories(dir / "trace", ec);
    fs::create_directories(dir / "ztkdata", ec);
    for (const auto& e : fs::directory_iterator(fs::path(ZTK_SOURCE_DIR) / "tables", ec))
      if (e.path().extension() == ".tbl") fs::copy_file(e.path(), dir / e.path().filename(), ec);
    std::ofstream(root / "registry") << "[SOFTWARE\\Corvane\\ObjectHarbor\\CURRENT_VERSION]\n"
                                     << "BASE_DIR = REG_SZ:" << base.string() << "\n";
    config = root / "partinq.conf";
    if (ec) why = "installation: " + ec.message();
    return !ec;
  }

  void writeConfig(unsigned short port) const {
    std::ofstream(config) << "transaction = PARTINQ\n"
                          << "descriptor = " ZTK_SOURCE_DIR "/samples/descriptors/partinq.desc\n"
                          << "lpage = PARTINL\n"
                          << "host = 127.0.0.1\n"
                          << "port = " << port << "\n"
                          << "txr = TXR1\n"
                          << "registry = " << (root / "registry").string() << "\n";
  }

  void remove() const {
    std::error_code ec;
    if (!root.empty()) fs::remove_all(root, ec);
  }
};

// ---- running one process ----

struct Run {
  bool ok = false;
  double micros = 0;
  long maxRssKiB = 0;
  std::string out;
};

double nowMicros() {
  timespec t{};
  ::clock_gettime(CLOCK_MONOTONIC, &t);
  return static_cast<double>(t.tv_sec) * 1e6 + static_cast<double>(t.tv_nsec) / 1e3;
}

// Runs argv with envp, standard input /dev/null, standard error into `errFile`; the time
// runs from before the fork to the reaped exit, with the whole standard output read.
Run runProcess(const std::vector<std::string>& args, const std::vector<std::string>& env,
               const std::string& errFile) {
  Run run;
  std::vector<char*> argv, envp;
  for (const std::string& a : args) argv.push_back(const_cast<char*>(a.c_str()));
  argv.push_back(nullptr);
  for (const std::string& e : env) envp.push_back(const_cast<char*>(e.c_str()));
  envp.push_back(nullptr);
  int out[2];
  if (::pipe2(out, O_CLOEXEC) != 0) return run;
  const int devNull = ::open("/dev/null", O_RDONLY | O_CLOEXEC);
  const int err = ::open(errFile.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
  const double start = nowMicros();
  const pid_t pid = ::fork();
  if (pid == 0) {
    ::dup2(devNull, 0);
    ::dup2(out[1], 1);
    ::dup2(err, 2);
    ::execve(argv[0], argv.data(), envp.data());
    ::_exit(127);
  }
  ::close(out[1]);
  char buf[16384];
  for (;;) {
    ssize_t n = ::read(out[0], buf, sizeof buf);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) break;
    run.out.append(buf, static_cast<std::size_t>(n));
  }
  int status = 0;
  rusage usage{};
  pid_t got = -1;
  if (pid > 0) {
    do {
      got = ::wait4(pid, &status, 0, &usage);
    } while (got < 0 && errno == EINTR);
  }
  run.micros = nowMicros() - start;
  ::close(out[0]);
  ::close(devNull);
  ::close(err);
  run.ok = got == pid && WIFEXITED(status) && WEXITSTATUS(status) == 0;
  run.maxRssKiB = usage.ru_maxrss;
  return run;
}

// ---- the recording relay ----

struct Transcript {
  std::string bytes;  // the records of min_exchange.c
  char last = 0;      // 'W' or 'R' while that record grows
  std::size_t lengthAt = 0;

  void mark(char kind) {  // 'O' or 'X'
    bytes.push_back(kind);
    last = 0;
  }
  void add(char kind, const char* data, std::size_t n) {
    if (last != kind) {
      bytes.push_back(kind);
      lengthAt = bytes.size();
      bytes.append(4, '\0');
      last = kind;
    }
    if (kind == 'W') bytes.append(data, n);
    uint32_t len = 0;
    for (int i = 3; i >= 0; --i) len = len << 8 | static_cast<unsigned char>(bytes[lengthAt + i]);
    len += static_cast<uint32_t>(n);
    for (int i = 0; i < 4; ++i) bytes[lengthAt + i] = static_cast<char>(len >> (8 * i) & 0xff);
  }
};

int listenLoopback(unsigned short& port) {
  int s = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  socklen_t len = sizeof a;
  if (s < 0 || ::bind(s, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0 ||
      ::listen(s, 8) != 0 || ::getsockname(s, reinterpret_cast<sockaddr*>(&a), &len) != 0) {
    if (s >= 0) ::close(s);
    return -1;
  }
  port = ntohs(a.sin_port);
  return s;
}

int connectLoopback(unsigned short port) {
  int s = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  a.sin_port = htons(port);
  if (s >= 0 && ::connect(s, reinterpret_cast<sockaddr*>(&a), sizeof a) == 0) return s;
  if (s >= 0) ::close(s);
  return -1;
}

// Relays every connection accepted on `listener` to the simulator until `stop`, recording
// the client's bytes as 'W' and the host's as 'R'.
void relay(int listener, unsigned short simPort, std::atomic<bool>& stop, Transcript& t) {
  while (!stop) {
    pollfd p{listener, POLLIN, 0};
    if (::poll(&p, 1, 50) <= 0) continue;
    int client = ::accept4(listener, nullptr, nullptr, SOCK_CLOEXEC);
    if (client < 0) continue;
    int host = connectLoopback(simPort);
    if (host < 0) {
      ::close(client);
      continue;
    }
    t.mark('O');
    bool clientOpen = true, hostOpen = true;
    while (clientOpen && hostOpen) {
      pollfd fds[2] = {{client, POLLIN, 0}, {host, POLLIN, 0}};
      if (::poll(fds, 2, 1000) < 0 && errno != EINTR) break;
      char buf[65536];
      for (int i = 0; i < 2; ++i) {
        if (!(fds[i].revents & (POLLIN | POLLHUP | POLLERR))) continue;
        ssize_t n = ::recv(fds[i].fd, buf, sizeof buf, 0);
        if (n <= 0) {
          (i == 0 ? clientOpen : hostOpen) = false;
          continue;
        }
        t.add(i == 0 ? 'W' : 'R', buf, static_cast<std::size_t>(n));
        const int to = i == 0 ? host : client;
        for (ssize_t done = 0; done < n;) {
          ssize_t put = ::send(to, buf + done, static_cast<std::size_t>(n - done), MSG_NOSIGNAL);
          if (put <= 0) break;
          done += put;
        }
      }
    }
    t.mark('X');
    ::close(client);
    ::close(host);
  }
}

// ---- the rounds ----

struct Program {
  const char* label;
  std::vector<std::string> args;
  const char* mustShow;
  std::vector<double> micros;
  std::vector<long> rss;
};

double median(std::vector<double> v) {
  if (v.empty()) return 0;
  std::sort(v.begin(), v.end());
  return v.size() % 2 ? v[v.size() / 2] : (v[v.size() / 2 - 1] + v[v.size() / 2]) / 2;
}

}  // namespace

int main(int argc, char** argv) {
  int rounds = 200;
  std::string cgi = ZTK_CGI_PATH, hostsim = ZTK_HOSTSIM_PATH;
  bool keep = false;
  for (int i = 1; i < argc; ++i) {
    std::string a = argv[i];
    if (a.rfind("--rounds=", 0) == 0) rounds = std::max(1, std::atoi(a.c_str() + 9));
    else if (a.rfind("--cgi=", 0) == 0) cgi = a.substr(6);
    else if (a.rfind("--hostsim=", 0) == 0) hostsim = a.substr(10);
    else if (a == "--keep") keep = true;
    else {
      std::fprintf(stderr, "usage: %s [--rounds=N] [--cgi=PATH] [--hostsim=PATH] [--keep]\n",
                   argv[0]);
      return 2;
    }
  }
  ::setenv("ZTK_HOSTSIM", hostsim.c_str(), 1);

  Installation inst;
  std::string why;
  if (!inst.create(why)) {
    std::fprintf(stderr, "%s\n", why.c_str());
    return 1;
  }
  struct Cleanup {
    Installation& i;
    bool keep;
    ~Cleanup() {
      if (keep) std::printf("installation kept in %s\n", i.root.c_str());
      else i.remove();
    }
  } cleanup{inst, keep};

  ztktest::HostsimProcess sim({"--log", (inst.root / "hostsim.log").string()});
  if (!sim.ok()) {
    std::fprintf(stderr, "%s\n", sim.error().c_str());
    return 1;
  }
  const std::string errFile = (inst.root / "stderr.txt").string();
  const std::vector<std::string> env = {
      "PATH=/usr/bin:/bin", "GATEWAY_INTERFACE=CGI/1.1", "SERVER_PROTOCOL=HTTP/1.1",
      "SERVER_NAME=localhost", "SERVER_PORT=80", "REMOTE_ADDR=127.0.0.1",
      "SCRIPT_NAME=/cgi-bin/partinq", "REQUEST_METHOD=GET",
      std::string("QUERY_STRING=PARTNO=") + kPartNo,
      "ZTK_CGI_CONFIG=" + inst.config.string()};

  // The exchange, recorded through the relay.
  Transcript transcript;
  {
    unsigned short relayPort = 0;
    int listener = listenLoopback(relayPort);
    if (listener < 0) {
      std::fprintf(stderr, "relay: %s\n", std::strerror(errno));
      return 1;
    }
    inst.writeConfig(relayPort);
    std::atomic<bool> stop{false};
    std::thread relayThread(relay, listener, sim.port(), std::ref(stop), std::ref(transcript));
    Run first = runProcess({cgi}, env, errFile);
    stop = true;
    relayThread.join();
    ::close(listener);
    if (!first.ok || first.out.find(kPartText) == std::string::npos) {
      std::fprintf(stderr, "ztk-cgi did not show the part through the relay:\n%s\n",
                   first.out.c_str());
      return 1;
    }
  }
  const std::string transcriptFile = (inst.root / "exchange.bin").string();
  std::ofstream(transcriptFile, std::ios::binary) << transcript.bytes;
  inst.writeConfig(sim.port());

  const std::string port = sim.portText();
  std::vector<Program> programs = {
      {"ztk-cgi", {cgi}, kPartText, {}, {}},
      {"minimal C++", {ZTK_MIN_CXX_PATH, transcriptFile, port}, "bytes from the host", {}, {}},
      {"minimal C", {ZTK_MIN_C_PATH, transcriptFile, port}, "bytes from the host", {}, {}},
  };
  const int warmup = std::min(10, rounds);
  for (int r = -warmup; r < rounds; ++r) {
    for (std::size_t k = 0; k < programs.size(); ++k) {
      // A different program leads each round.
      Program& p = programs[(k + static_cast<std::size_t>(r + warmup)) % programs.size()];
      Run run = runProcess(p.args, env, errFile);
      if (!run.ok || run.out.find(p.mustShow) == std::string::npos) {
        std::fprintf(stderr, "%s failed in round %d:\n%s\n", p.label, r, run.out.c_str());
        return 1;
      }
      if (r < 0) continue;
      p.micros.push_back(run.micros);
      p.rss.push_back(run.maxRssKiB);
    }
  }

  std::printf("One web request as a process: PARTINQ against ztk-hostsim, %d rounds side by "
              "side, exec to the page on stdout\n",
              rounds);
  std::printf("%-12s %12s %14s\n", "program", "median us", "peak RSS KiB");
  double t[3];
  long rss[3];
  for (std::size_t k = 0; k < programs.size(); ++k) {
    t[k] = median(programs[k].micros);
    rss[k] = *std::max_element(programs[k].rss.begin(), programs[k].rss.end());
    std::printf("%-12s %12.1f %14ld\n", programs[k].label, t[k], rss[k]);
  }
  std::printf("ztk-cgi / minimal C++: %.2fx (goal <= 1.3x)\n", t[0] / t[1]);
  std::printf("ztk-cgi / minimal C:   %.2fx\n", t[0] / t[2]);
  std::printf("peak RSS ztk-cgi - minimal C++: %.2f MiB (goal <= 4 MiB)\n",
              static_cast<double>(rss[0] - rss[1]) / 1024.0);
  return 0;
}
