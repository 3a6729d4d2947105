// One web request as a process: the sample CGI program ztk-cgi, from exec to the whole HTML
// page on its standard output, for the part inquiry PARTINQ against ztk-hostsim on
// loopback, beside two floors that make the same raw exchange with the same simulator: a
// minimal C++ program and a minimal C program, built with the same compiler and link mode.
// Each benchmark also reports the peak resident size of its process (counter
// peak_rss_kib).  Every repetition is one process run, so the medians are those of single
// runs, and with --benchmark_enable_random_interleaving=true (as `make bench` runs it) the
// runs of the three programs are shuffled together.
//
// The exchange the floors replay is recorded first: ztk-cgi runs once through a small
// recording relay, and the bytes each side sent, connection by connection, become the
// transcript (see min_exchange.c).  Every process is started by ztk_bench_spawn (see
// spawn.c), which also times it.
//
//   ztk_bench_process [--keep] [benchmark options]
#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include <benchmark/benchmark.h>

#include "../../tests/support/hostsim_process.h"
#include "../../tests/support/scratch_install.h"

namespace fs = std::filesystem;

namespace {

const char kPartNo[] = "AB100";
const char kPartText[] = "HEX BOLT M8 X 40";  // the simulator's description of AB100

// ---- the installation the CGI program runs against ----

struct Installation {
  std::unique_ptr<ztktest::ScratchInstall> scratch;
  fs::path root;
  fs::path config;

  bool create(std::string& why) try {
    // Copies of the tables, as an installed site has them.
    scratch = std::make_unique<ztktest::ScratchInstall>(ztktest::ScratchInstall::Options{
        .prefix = "ztk-bench-process", .copyTables = true, .setRegistry = false});
    root = scratch->root();
    config = root / "partinq.conf";
    return true;
  } catch (const std::exception& e) {
    why = std::string("installation: ") + e.what();
    return false;
  }

  void writeConfig(unsigned short port) const {
    std::ofstream(config) << "transaction = PARTINQ\n"
                          << "descriptor = " ZTK_SOURCE_DIR "/samples/descriptors/partinq.desc\n"
                          << "lpage = PARTINL\n"
                          << "host = 127.0.0.1\n"
                          << "port = " << port << "\n"
                          << "txr = TXR1\n"
                          << "registry = " << (root / "registry").string() << "\n"
                          << "methods = GET POST\n";
  }

  void keep() const {
    if (scratch) scratch->keep();
  }
};

// ---- running one process ----

struct Run {
  bool ok = false;
  double seconds = 0;
  long maxRssKiB = 0;
  std::string out;
};

bool readAll(int fd, void* to, std::size_t n) {
  for (std::size_t done = 0; done < n;) {
    ssize_t got = ::read(fd, static_cast<char*>(to) + done, n - done);
    if (got < 0 && errno == EINTR) continue;
    if (got <= 0) return false;
    done += static_cast<std::size_t>(got);
  }
  return true;
}

bool writeAll(int fd, const void* from, std::size_t n) {
  for (std::size_t done = 0; done < n;) {
    ssize_t put = ::write(fd, static_cast<const char*>(from) + done, n - done);
    if (put < 0 && errno == EINTR) continue;
    if (put <= 0) return false;
    done += static_cast<std::size_t>(put);
  }
  return true;
}

uint64_t little(const unsigned char* p, int n) {
  uint64_t v = 0;
  for (int i = n - 1; i >= 0; --i) v = v << 8 | p[i];
  return v;
}

// The running ztk_bench_spawn, spoken to through two pipes.
class Spawner {
 public:
  bool start(const std::string& program) {
    int to[2], from[2];
    if (::pipe2(to, O_CLOEXEC) != 0 || ::pipe2(from, O_CLOEXEC) != 0) return false;
    pid_ = ::fork();
    if (pid_ == 0) {
      ::dup2(to[0], 0);
      ::dup2(from[1], 1);
      char* argv[] = {const_cast<char*>(program.c_str()), nullptr};
      ::execv(argv[0], argv);
      ::_exit(127);
    }
    ::close(to[0]);
    ::close(from[1]);
    to_ = to[1];
    from_ = from[0];
    return pid_ > 0;
  }
  ~Spawner() {
    if (to_ >= 0) ::close(to_);
    if (from_ >= 0) ::close(from_);
    if (pid_ > 0) {
      int status = 0;
      while (::waitpid(pid_, &status, 0) < 0 && errno == EINTR) {
      }
    }
  }

  Run run(const std::vector<std::string>& args, const std::vector<std::string>& env) {
    std::string request(4, '\0');
    for (const auto* list : {&args, &env}) {
      for (const std::string& s : *list) request.append(s).push_back('\0');
      request.push_back('\0');
    }
    const uint32_t n = static_cast<uint32_t>(request.size() - 4);
    for (int i = 0; i < 4; ++i)
      request[static_cast<std::size_t>(i)] = static_cast<char>(n >> (8 * i));
    Run run;
    unsigned char answer[24];
    if (!writeAll(to_, request.data(), request.size()) || !readAll(from_, answer, sizeof answer))
      return run;
    const int status = static_cast<int>(little(answer, 4));
    run.seconds = static_cast<double>(little(answer + 4, 8)) / 1e9;
    run.maxRssKiB = static_cast<long>(little(answer + 12, 8));
    run.out.resize(little(answer + 20, 4));
    if (!readAll(from_, run.out.data(), run.out.size())) return run;
    run.ok = WIFEXITED(status) && WEXITSTATUS(status) == 0;
    return run;
  }

 private:
  pid_t pid_ = -1;
  int to_ = -1, from_ = -1;
};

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
    for (std::size_t i = 4; i-- > 0;)
      len = len << 8 | static_cast<unsigned char>(bytes[lengthAt + i]);
    len += static_cast<uint32_t>(n);
    for (std::size_t i = 0; i < 4; ++i)
      bytes[lengthAt + i] = static_cast<char>(len >> (8 * i) & 0xff);
  }
};

int listenLoopback(unsigned short& port) {
  int s = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  socklen_t len = sizeof a;
  if (s < 0 || ::bind(s, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0 || ::listen(s, 8) != 0 ||
      ::getsockname(s, reinterpret_cast<sockaddr*>(&a), &len) != 0) {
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

// ---- the benchmarks ----

struct Setup {
  Spawner spawner;
  std::vector<std::string> env;
  std::vector<std::string> cgi, minimalCxx, minimalC;
  std::string why;  // why the setup failed; empty when it worked
};
Setup* gSetup = nullptr;

const char kFloorText[] = "bytes from the host";

void runProgram(benchmark::State& state, const std::vector<std::string> Setup::*args,
                const char* mustShow) {
  if (gSetup == nullptr || !gSetup->why.empty()) {
    state.SkipWithError(gSetup ? gSetup->why.c_str() : "no setup");
    return;
  }
  long peak = 0;
  for (auto _ : state) {
    Run run = gSetup->spawner.run(gSetup->*args, gSetup->env);
    if (!run.ok || run.out.find(mustShow) == std::string::npos) {
      state.SkipWithError("the program failed or wrote another page");
      return;
    }
    state.SetIterationTime(run.seconds);
    peak = std::max(peak, run.maxRssKiB);
  }
  state.counters["peak_rss_kib"] = static_cast<double>(peak);
}

void BM_CgiInquiry(benchmark::State& state) {
  runProgram(state, &Setup::cgi, kPartText);
}
void BM_MinimalCxx(benchmark::State& state) {
  runProgram(state, &Setup::minimalCxx, kFloorText);
}
void BM_MinimalC(benchmark::State& state) {
  runProgram(state, &Setup::minimalC, kFloorText);
}

// One run per repetition: the median is that of single runs, which a preempted run or two
// do not move.
void processBench(benchmark::internal::Benchmark* b) {
  b->UseManualTime()
      ->Unit(benchmark::kMicrosecond)
      ->Iterations(1)
      ->Repetitions(301)
      ->ReportAggregatesOnly(true);
}
BENCHMARK(BM_CgiInquiry)->Apply(processBench);
BENCHMARK(BM_MinimalCxx)->Apply(processBench);
BENCHMARK(BM_MinimalC)->Apply(processBench);

// Builds the installation, records the exchange and fills `s`; false with s.why set.
bool prepare(Setup& s, Installation& inst, ztktest::HostsimProcess& sim) {
  if (!sim.ok()) return s.why = sim.error(), false;
  if (!s.spawner.start(ZTK_SPAWN_PATH)) return s.why = "ztk_bench_spawn did not start", false;
  s.env = {"PATH=/usr/bin:/bin",
           "GATEWAY_INTERFACE=CGI/1.1",
           "SERVER_PROTOCOL=HTTP/1.1",
           "SERVER_NAME=localhost",
           "SERVER_PORT=80",
           "REMOTE_ADDR=127.0.0.1",
           "SCRIPT_NAME=/cgi-bin/partinq",
           "REQUEST_METHOD=GET",
           std::string("QUERY_STRING=PARTNO=") + kPartNo,
           "ZTK_CGI_CONFIG=" + inst.config.string()};
  s.cgi = {ZTK_CGI_PATH};

  // The exchange, recorded through the relay.
  Transcript transcript;
  unsigned short relayPort = 0;
  int listener = listenLoopback(relayPort);
  if (listener < 0) return s.why = std::string("relay: ") + std::strerror(errno), false;
  inst.writeConfig(relayPort);
  std::atomic<bool> stop{false};
  std::thread relayThread(relay, listener, sim.port(), std::ref(stop), std::ref(transcript));
  Run first = s.spawner.run(s.cgi, s.env);
  stop = true;
  relayThread.join();
  ::close(listener);
  if (!first.ok || first.out.find(kPartText) == std::string::npos)
    return s.why = "ztk-cgi did not show the part through the relay:\n" + first.out, false;
  const std::string file = (inst.root / "exchange.bin").string();
  std::ofstream(file, std::ios::binary) << transcript.bytes;
  inst.writeConfig(sim.port());
  s.minimalCxx = {ZTK_MIN_CXX_PATH, file, sim.portText()};
  s.minimalC = {ZTK_MIN_C_PATH, file, sim.portText()};
  return true;
}

}  // namespace

int main(int argc, char** argv) {
  std::vector<char*> args;
  bool keep = false;
  for (int i = 0; i < argc; ++i) {
    if (std::strcmp(argv[i], "--keep") == 0)
      keep = true;
    else
      args.push_back(argv[i]);
  }
  int n = static_cast<int>(args.size());
  benchmark::Initialize(&n, args.data());
  if (benchmark::ReportUnrecognizedArguments(n, args.data())) return 1;

  Installation inst;
  Setup setup;
  if (inst.create(setup.why)) {
    ztktest::HostsimProcess sim({"--log", (inst.root / "hostsim.log").string()});
    if (!prepare(setup, inst, sim)) std::fprintf(stderr, "%s\n", setup.why.c_str());
    gSetup = &setup;
    benchmark::RunSpecifiedBenchmarks();
    gSetup = nullptr;
  } else {
    std::fprintf(stderr, "%s\n", setup.why.c_str());
  }
  benchmark::Shutdown();
  if (keep) {
    inst.keep();
    std::printf("installation kept in %s\n", inst.root.c_str());
  }
  return setup.why.empty() ? 0 : 1;
}
