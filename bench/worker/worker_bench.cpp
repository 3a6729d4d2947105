// One request inside a ztk-fcgi worker with everything cached: the request handler that
// both front doors share (ztkcgi::runCgi: form decoding, formatIn, the exchange with the
// host on a new connection, formatOut, the page), with the worker's file cache and the
// runtime's installation cache on, beside a raw exchange of the same bytes on a new
// connection.  Both talk to the canned host (bench/web/canned_host.c), which replays the
// simulator's recorded reply at once, so that the simulator's own cost does not dilute the
// ratio.  BM_workerPair alternates the two in one loop, so that both meet the same moment
// of the machine; each also runs in a loop of its own.
#include <fcntl.h>
#include <signal.h>
#include <stdlib.h>
#include <sys/prctl.h>
#include <sys/wait.h>
#include <unistd.h>

#include <benchmark/benchmark.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <map>
#include <string>
#include <vector>

#include <ztk/ZTKTran.h>

#include "bench_net.h"
#include "cgi_app.h"
#include "hostsim_process.h"
#include "site_cache.h"

namespace fs = std::filesystem;

namespace {

const char kPartText[] = "HEX BOLT M8 X 40";

// The canned host as a process of its own, for the length of the run.
class CannedHostProcess {
 public:
  explicit CannedHostProcess(const std::string& replyFile) {
    int out[2];
    if (::pipe2(out, O_CLOEXEC) != 0) return;
    pid_ = ::fork();
    if (pid_ == 0) {
      ::prctl(PR_SET_PDEATHSIG, SIGKILL);
      ::dup2(out[1], 1);
      ::execl(ZTK_CANNED_HOST_PATH, ZTK_CANNED_HOST_PATH, replyFile.c_str(), "2",
              static_cast<char*>(nullptr));
      ::_exit(127);
    }
    ::close(out[1]);
    std::string line;
    char c;
    while (line.size() < 80 && ::read(out[0], &c, 1) == 1 && c != '\n') line.push_back(c);
    ::close(out[0]);
    unsigned p = 0;
    if (std::sscanf(line.c_str(), "listening on 127.0.0.1:%u", &p) == 1)
      port_ = static_cast<uint16_t>(p);
  }
  ~CannedHostProcess() {
    if (pid_ > 0) {
      ::kill(pid_, SIGTERM);
      ::waitpid(pid_, nullptr, 0);
    }
  }
  uint16_t port() const { return port_; }

 private:
  pid_t pid_ = -1;
  uint16_t port_ = 0;
};

struct World {
  fs::path root;
  ztkfcgi::SiteCache cache;
  std::map<std::string, std::string> env;
  ztkcgi::CgiContext ctx;
  ztkbench::Bytes request;
  uint16_t hostPort = 0;
  std::string why;  // empty when the set-up worked
};
World* gWorld = nullptr;

bool makeSite(const fs::path& site, uint16_t hostPort) {
  const std::string cmd = "bash '" ZTK_SOURCE_DIR
                          "/samples/site/make-site.sh' --mode fcgi '" ZTK_BINARY_DIR
                          "' '" ZTK_SOURCE_DIR "' '" +
                          site.string() + "' " + std::to_string(hostPort) + " 1 >/dev/null";
  return std::system(cmd.c_str()) == 0;
}

void noLog(std::string_view) {}

bool oneRequest(World& w, std::string& page) {
  page = ztkcgi::runCgi(w.ctx);
  return page.find(kPartText) != std::string::npos;
}

void BM_workerRequest(benchmark::State& state) {
  if (!gWorld->why.empty()) return state.SkipWithError(gWorld->why.c_str());
  std::string page;
  for (auto _ : state)
    if (!oneRequest(*gWorld, page)) return state.SkipWithError("the page does not show the part");
}

void BM_rawExchange(benchmark::State& state) {
  if (!gWorld->why.empty()) return state.SkipWithError(gWorld->why.c_str());
  ztkbench::Bytes reply;
  for (auto _ : state)
    if (!ztkbench::rawExchange(gWorld->hostPort, gWorld->request, reply))
      return state.SkipWithError("raw exchange failed");
}

void BM_workerPair(benchmark::State& state) {
  if (!gWorld->why.empty()) return state.SkipWithError(gWorld->why.c_str());
  std::vector<double> worker, raw;
  std::string page;
  ztkbench::Bytes reply;
  for (auto _ : state) {
    auto t0 = std::chrono::steady_clock::now();
    bool ok = oneRequest(*gWorld, page);
    auto t1 = std::chrono::steady_clock::now();
    ok = ztkbench::rawExchange(gWorld->hostPort, gWorld->request, reply) && ok;
    auto t2 = std::chrono::steady_clock::now();
    if (!ok) return state.SkipWithError("the request or the raw exchange failed");
    worker.push_back(std::chrono::duration<double, std::micro>(t1 - t0).count());
    raw.push_back(std::chrono::duration<double, std::micro>(t2 - t1).count());
  }
  const double a = ztkbench::median(worker), b = ztkbench::median(raw);
  state.counters["worker_us"] = a;
  state.counters["raw_us"] = b;
  state.counters["worker_over_raw"] = b > 0 ? a / b : 0;
}

void repeated(benchmark::internal::Benchmark* b) {
  b->Repetitions(9)->ReportAggregatesOnly(true)->Unit(benchmark::kMicrosecond)->UseRealTime();
}
BENCHMARK(BM_workerRequest)->Apply(repeated);
BENCHMARK(BM_rawExchange)->Apply(repeated);
BENCHMARK(BM_workerPair)->Apply(repeated);

// Records the inquiry's exchange through a relay to the simulator, then points the site at
// the canned host that replays its reply.
void prepare(World& w, std::unique_ptr<CannedHostProcess>& host) {
  ztktest::HostsimProcess sim({"--log", (w.root / "hostsim.log").string()});
  if (!sim.ok()) return void(w.why = "the simulator did not start: " + sim.error());
  ztkbench::Bytes reply;
  {
    ztkbench::Relay relay(sim.port());
    if (!makeSite(w.root / "record", relay.port())) return void(w.why = "make-site.sh failed");
    w.ctx.configFile = (w.root / "record/cgi-bin/partinq.conf").string();
    std::string page;
    if (!oneRequest(w, page)) return void(w.why = "no part through the relay:\n" + page);
    w.request = relay.request();
    reply = relay.reply();
  }
  const fs::path replyFile = w.root / "reply.bin";
  std::ofstream(replyFile, std::ios::binary)
      .write(reinterpret_cast<const char*>(reply.data()),
             static_cast<std::streamsize>(reply.size()));
  host = std::make_unique<CannedHostProcess>(replyFile.string());
  if (host->port() == 0) return void(w.why = "the canned host did not start");
  w.hostPort = host->port();
  if (!makeSite(w.root / "site", w.hostPort)) return void(w.why = "make-site.sh failed");
  w.ctx.configFile = (w.root / "site/cgi-bin/partinq.conf").string();
  std::string page;
  if (!oneRequest(w, page)) return void(w.why = "no part from the canned host:\n" + page);
}

}  // namespace

int main(int argc, char** argv) {
  benchmark::Initialize(&argc, argv);
  if (benchmark::ReportUnrecognizedArguments(argc, argv)) return 1;
  World w;
  char tmpl[] = "/tmp/ztk-bench-worker-XXXXXX";
  if (::mkdtemp(tmpl) == nullptr) return 1;
  w.root = tmpl;
  w.env = {{"GATEWAY_INTERFACE", "CGI/1.1"},    {"SERVER_PROTOCOL", "HTTP/1.1"},
           {"REQUEST_METHOD", "GET"},           {"QUERY_STRING", "PARTNO=AB100"},
           {"SCRIPT_NAME", "/cgi-bin/partinq"}, {"REMOTE_ADDR", "127.0.0.1"}};
  w.ctx.env = [&w](const char* name) -> const char* {
    auto it = w.env.find(name);
    return it == w.env.end() ? nullptr : it->second.c_str();
  };
  w.ctx.log = noLog;
  w.ctx.files = &w.cache;
  // As a worker runs: the installation kept between requests.
  ztkTranKeepInstallation(true);
  std::unique_ptr<CannedHostProcess> host;
  prepare(w, host);
  if (!w.why.empty()) std::fprintf(stderr, "%s\n", w.why.c_str());
  gWorld = &w;
  benchmark::RunSpecifiedBenchmarks();
  gWorld = nullptr;
  benchmark::Shutdown();
  ztkTranKeepInstallation(false);
  host.reset();
  std::error_code ec;
  fs::remove_all(w.root, ec);
  return w.why.empty() ? 0 : 1;
}
