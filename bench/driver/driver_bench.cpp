// One request and the reply path, measured side by side in one run.
//
// Inquiry: doTXR for the sample part inquiry against ztk-hostsim on loopback, everything a
// CGI program does included (request object, descriptor load, registry file, trace check,
// table loading, formatting, the exchange, the page), against the floor: a raw exchange of
// the same request and reply bytes with the same simulator over a new TCP connection.
//
// Reply path: for replies of 1, 10, 100 and 1000 segments (the order list of a customer
// with 0, 9, 99, 999 orders, recorded once from the simulator and then served by a
// loopback host that answers with those bytes), a client's connect, send and receive, the
// driver's reply list, formatOut and the ZTKMO2 page; the converter is opened once.
//
//   ztk_bench_driver [benchmark options]
#include <stdlib.h>

#include <benchmark/benchmark.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <map>
#include <memory>
#include <random>
#include <sstream>
#include <string>
#include <vector>

#include <ztk/TXRClient.h>
#include <ztk/TcpZepaPool.h>
#include <ztk/ZTKConverter.h>
#include <ztk/ZTKDList.h>
#include <ztk/ZTKError.h>
#include <ztk/ZTKPages.h>
#include <ztk/ZTKSegments.h>
#include <ztk/ZTKTran.h>
#include <ztk/ZTKTranIn.h>
#include <ztk/ZTKUtil.h>
#include <ztk/ztkpgf.h>

#include "bench_net.h"
#include "driver/ztktran_work.h"
#include "hostsim_process.h"
#include "scratch_install.h"

namespace {

namespace fs = std::filesystem;
using ztkbench::Bytes;

// These counts drive the generated customers, the recorded replies and the rows of the final
// table. The arguments registered for BM_replyPath must stay within this set, because its lookup
// in orderHosts throws for a count that was never recorded.
constexpr int kSegmentCounts[] = {1, 10, 100, 1000};

std::string sourceFile(const std::string& rel) {
  return std::string(ZTK_SOURCE_DIR) + "/" + rel;
}

// Null is accepted, so cleanup after a request that failed halfway can pass whatever it has.
void release(ZTKDList* list) {
  if (!list) return;
  list->deleteAll();
  delete list;
}

// A scratch installation (copies of the tables, trace/, ztkdata/) named by its own
// registry file.
struct Install {
  ztktest::ScratchInstall scratch{{.prefix = "ztkbench", .copyTables = true}};
  std::string dir = scratch.installDir();
  const fs::path& root() const { return scratch.root(); }
  const std::string& tables() const { return dir; }
};

// Everything the benchmarks share, made before the first one runs.
struct World {
  // Members are destroyed in reverse order: the canned hosts stop their threads, then the
  // simulator goes, and the directory holding its log and definitions is removed last. Keep
  // install first.
  Install install;
  std::unique_ptr<ztktest::HostsimProcess> sim;
  // Recorded once through a relay. The raw benchmarks send the request bytes again, and
  // BM_rawInquiry checks the length of what comes back against the recorded reply.
  Bytes inquiryRequest, inquiryReply;
  // Held by pointer because a CannedHost can be neither copied nor moved.
  std::map<int, std::unique_ptr<ztkbench::CannedHost>> orderHosts;  // by segment count
  std::string failure;
};
// Benchmark functions receive only their State, so the shared world is reached through this
// pointer. It does not own; main does.
World* gWorld = nullptr;

// The sample transactions and customers D0nnnn with nnnn - 1 orders each.
std::string benchDefs(const fs::path& dir) {
  std::ifstream in(sourceFile("tools/hostsim/sample-transactions.defs"));
  std::stringstream defs;
  // The extra newline keeps the first generated record on its own line even if the sample file
  // does not end with one.
  defs << in.rdbuf() << "\n";
  char line[128];
  for (int n : kSegmentCounts) {
    std::snprintf(line, sizeof line, "record customer D%05d | BENCH CUSTOMER %d\n", n, n);
    defs << line;
    // Starting at 1 gives n - 1 orders: n = 10 writes orders 1 to 9, and n = 1 writes the customer
    // alone. Order 3 of that customer has number 00000003 and amount 3 * 1.25, printed zero-padded
    // to ten characters as 0000003.75.
    for (int i = 1; i < n; ++i) {
      std::snprintf(line, sizeof line, "record order D%05d | %08d | 20261201 | %010.2f | OPEN\n", n,
                    i, i * 1.25);
      defs << line;
    }
  }
  fs::path path = dir / "bench.defs";
  std::ofstream(path) << defs.str();
  return path.string();
}

// One transaction as the CGI program runs it, to the page text.  Returns the output list's
// name, or "error CODE text" for an error list.
std::string runRequest(const char* desc, const char* tran, const char* field, const char* value,
                       const std::string& port, std::size_t* pageBytes = nullptr) {
  // The descriptor is loaded again on each call, so its cost is part of every measured request. A
  // failed load returns a name that matches no expected page, and callers treat it as any other
  // failure.
  ZTKPGFFormat format;
  ZTKError loadErr(nullptr);
  if (format.load(sourceFile(std::string("samples/descriptors/") + desc + ".desc").c_str(),
                  &loadErr) != 0)
    return "descriptor";
  ZTKTranIn request(tran);
  request.setHost("127.0.0.1");
  request.setPort(port.c_str());
  request.setTXR("TXR1");
  char ru[9] = {};
  request.setRUname(ZTKUtil().getRUname(ru));
  request.setAttr(field, value);
  ZTKTran txr(&request);
  ZTKDList* list = txr.doTXR(request.exportList(), &format);
  // A missing list or name becomes the empty string, which the callers' comparison with the
  // expected page name also rejects.
  std::string name = list && list->name ? list->name : "";
  if (name == "ZTKErrOut") {
    name = "error";
    // Node texts are appended in list order, separated by spaces, so the result can serve directly
    // as a failure message.
    for (ZTKLNode* n = list->first; n; n = n->next)
      if (n->data) name += std::string(" ") + n->data;
  } else {
    // The page is built even when no caller wants its size, so that its cost is measured. It lives
    // in this block and is gone before the list it was built from is released.
    ZTKMO2 page(list);
    char* html = page.genHTML();
    if (pageBytes) *pageBytes = html ? std::strlen(html) : 0;
    benchmark::DoNotOptimize(html);
    std::free(html);
  }
  release(list);
  return name;
}

bool setUp(World& w) {
  std::string defs = benchDefs(w.install.root());
  w.sim = std::make_unique<ztktest::HostsimProcess>(
      std::vector<std::string>{"--defs", defs, "--log", (w.install.root() / "sim.log").string()});
  // The comma expression stores the reason and then yields false, so main can print it.
  if (!w.sim->ok()) return w.failure = w.sim->error(), false;

  {
    // Handing the request the relay's port instead of the simulator's is all it takes to record
    // the exchange; the driver runs unchanged.
    ztkbench::Relay relay(w.sim->port());
    std::string got =
        runRequest("partinq", "PARTINQ", "PARTNO", "AB100", std::to_string(relay.port()));
    if (got != "PARTOUTM&PARTOUTP") return w.failure = "inquiry: " + got, false;
    // This blocks until the relay has finished a connection, so it may only follow a request that
    // really connected. The page name check above ensures that.
    w.inquiryRequest = relay.request();
    w.inquiryReply = relay.reply();
  }
  for (int n : kSegmentCounts) {
    // A new relay for each count is required: once a relay has completed one connection its wait
    // no longer blocks, so a reused one could hand back the previous customer's bytes.
    ztkbench::Relay relay(w.sim->port());
    char cust[16];
    // The format must match the customer keys written by benchDefs; 100 gives D00100 in both
    // places.
    std::snprintf(cust, sizeof cust, "D%05d", n);
    std::string got =
        runRequest("ordlist", "ORDLIST", "CUSTNO", cust, std::to_string(relay.port()));
    if (got != "ORDLSTM&ORDLSTP") return w.failure = "order list: " + got, false;
    // The host takes its own copy of the reply, so it keeps serving after the relay is gone.
    w.orderHosts[n] = std::make_unique<ztkbench::CannedHost>(relay.reply());
  }
  return true;
}

// -- One request ------------------------------------------------------------------------

void BM_doTXRInquiry(benchmark::State& state) {
  const std::string port = gWorld->sim->portText();
  for (auto _ : state) {
    std::string got = runRequest("partinq", "PARTINQ", "PARTNO", "AB100", port);
    if (got != "PARTOUTM&PARTOUTP") {
      state.SkipWithError(got.c_str());
      break;
    }
  }
}

void BM_rawInquiry(benchmark::State& state) {
  Bytes reply;
  for (auto _ : state) {
    // The length check catches a complete but different answer, such as a shorter error reply,
    // that would make the floor look too fast.
    if (!ztkbench::rawExchange(gWorld->sim->port(), gWorld->inquiryRequest, reply) ||
        reply.size() != gWorld->inquiryReply.size()) {
      state.SkipWithError("raw exchange failed");
      break;
    }
  }
}

// Both in one loop, one after the other, each timed on its own: the medians of the two
// series and their ratio.  Alternating at this grain keeps the pair side by side even on
// a busy machine, where load changes from one second to the next.
void BM_inquiryPair(benchmark::State& state) {
  const std::string port = gWorld->sim->portText();
  std::vector<double> txr, raw;
  Bytes reply;
  for (auto _ : state) {
    auto t0 = std::chrono::steady_clock::now();
    std::string got = runRequest("partinq", "PARTINQ", "PARTNO", "AB100", port);
    auto t1 = std::chrono::steady_clock::now();
    bool ok = ztkbench::rawExchange(gWorld->sim->port(), gWorld->inquiryRequest, reply);
    auto t2 = std::chrono::steady_clock::now();
    if (got != "PARTOUTM&PARTOUTP" || !ok) {
      state.SkipWithError(ok ? got.c_str() : "raw exchange failed");
      return;
    }
    txr.push_back(std::chrono::duration<double, std::micro>(t1 - t0).count());
    raw.push_back(std::chrono::duration<double, std::micro>(t2 - t1).count());
  }
  double t = ztkbench::median(txr), r = ztkbench::median(raw);
  state.counters["txr_us"] = t;
  state.counters["raw_us"] = r;
  state.counters["txr_over_raw"] = r > 0 ? t / r : 0;
}

// One request as a long-lived worker runs it: the descriptor loaded once, the
// installation cached (ztkTranKeepInstallation), the host connection kept in a pool; against
// the raw exchange of the same bytes over a new connection.  Each side has a canned host of
// its own (one connection at a time each), answering with the recorded reply; each
// iteration runs the pair in a random order.
void BM_keptInquiryPair(benchmark::State& state) {
  ztkbench::CannedHost keptHost(gWorld->inquiryReply);
  ztkbench::CannedHost rawHost(gWorld->inquiryReply);
  const std::string port = keptHost.portText();
  ZTKPGFFormat format;
  ZTKError loadErr(nullptr);
  if (format.load(sourceFile("samples/descriptors/partinq.desc").c_str(), &loadErr) != 0) {
    state.SkipWithError("descriptor");
    return;
  }
  ztkTranKeepInstallation(true);
  std::vector<double> kept, raw;
  {
    TcpZepaPool pool;
    std::mt19937 order(20261231);
    Bytes reply;
    auto keptRequest = [&]() {
      ZTKTranIn request("PARTINQ");
      request.setHost("127.0.0.1");
      request.setPort(port.c_str());
      request.setTXR("TXR1");
      char ru[9] = {};
      request.setRUname(ZTKUtil().getRUname(ru));
      request.setAttr("PARTNO", "AB100");
      ZTKTran txr(&request);
      txr.connectionPool = &pool;
      txr.keepConnections = 1;
      ZTKDList* list = txr.doTXR(request.exportList(), &format);
      const bool ok = list && list->name && std::strcmp(list->name, "PARTOUTM&PARTOUTP") == 0;
      if (ok) {
        ZTKMO2 page(list);
        char* html = page.genHTML();
        benchmark::DoNotOptimize(html);
        std::free(html);
      }
      release(list);
      return ok;
    };
    auto rawRequest = [&]() {
      return ztkbench::rawExchange(rawHost.port(), gWorld->inquiryRequest, reply);
    };
    if (!keptRequest()) {  // the first opens the connection and fills the caches
      state.SkipWithError("kept inquiry failed");
      ztkTranKeepInstallation(false);
      return;
    }
    for (auto _ : state) {
      const bool keptFirst = (order() & 1) != 0;
      bool ok = true;
      for (int i = 0; i < 2; ++i) {
        const bool isKept = (i == 0) == keptFirst;
        auto t0 = std::chrono::steady_clock::now();
        ok = (isKept ? keptRequest() : rawRequest()) && ok;
        auto t1 = std::chrono::steady_clock::now();
        (isKept ? kept : raw).push_back(std::chrono::duration<double, std::micro>(t1 - t0).count());
      }
      if (!ok) {
        state.SkipWithError("an exchange failed");
        break;
      }
    }
    state.counters["opened"] = static_cast<double>(pool.stats().opened);
  }
  ztkTranKeepInstallation(false);
  auto median = [](std::vector<double>& v) {
    if (v.empty()) return 0.0;
    std::nth_element(v.begin(), v.begin() + static_cast<long>(v.size() / 2), v.end());
    return v[v.size() / 2];
  };
  double k = median(kept), r = median(raw);
  state.counters["kept_us"] = k;
  state.counters["raw_us"] = r;
  state.counters["kept_over_raw"] = r > 0 ? k / r : 0;
}

// -- The reply path ---------------------------------------------------------------------

bool setOptions(TXRClient& c, const std::string& port, ZTKError* err) {
  char ru[9] = {};
  ZTKUtil().getRUname(ru);
  // The table holds bare pointers into port and ru, so it must not outlive this call.
  const std::pair<const char*, const char*> options[] = {
      {"HOSTNAME", "127.0.0.1"},
      {"PORT", port.c_str()},
      {"TXRNAME", "TXR1"},
      {"RUNAME", ru},
      {"PASSDATATYPE", "PASSWORDTEXT"},
      {"SYNCLEVEL", "NONE"},
      {"CONNTYPE", "NONPERSISTENT"},
      {"TRANTYPE", "NONCONVERSATION"},
  };
  for (const auto& [name, value] : options)
    if (c.setStringOption(name, value, err) != 0) return false;
  return true;
}

void BM_replyPath(benchmark::State& state) {
  const int n = static_cast<int>(state.range(0));
  const std::string port = gWorld->orderHosts.at(n)->portText();
  ZTKError err(nullptr);
  ZTKConverter conv(gWorld->install.tables().c_str());
  // The converter and the descriptor are prepared before the loop and stay out of the timing. The
  // request-less ZTKTran exists only to map the conversion type.
  conv.open(ZTKTran(nullptr).mapCONVType(1), 1, &err);
  ZTKPGFFormat format;
  format.load(sourceFile("samples/descriptors/ordlist.desc").c_str(), &err);
  ZTKDList form("ORDLIST");
  // One form serves every segment count, since the canned host answers with its recorded bytes
  // whatever customer is asked for.
  form.addNode(new ZTKLNode("CUSTNO", 6, "D00001"));
  if (err.error() != 0) {
    state.SkipWithError(err.errorStr());
    return;
  }
  int segments = 0;
  const auto started = std::chrono::steady_clock::now();
  for (auto _ : state) {
    ZTKDList* input = format.formatIn(&err, &form, &conv);
    ZTKSegments in(input ? input->name : "");
    // The input list is released only after these segments are deleted, so node data stays valid
    // for as long as a segment might refer to it.
    for (ZTKLNode* node = input ? input->first : nullptr; node; node = node->next)
      in.addSegment(new ZTKSegment(node->data, node->length));
    ZTKSegments* out = nullptr;
    ZTKDList* replyList = nullptr;
    ZTKDList* fields = nullptr;
    {
      // A client per iteration means a new connection per iteration. The chain stops at the first
      // step that fails and leaves fields null, and the block ends the client before the page is
      // made.
      TXRClient client(ZTK_ROVA, &conv);
      if (setOptions(client, port, &err) && client.connect(&err) == 0 &&
          client.send(&in, &err) == 0 && client.receive(&out, &err) == 0 &&
          client.disconnect(&err) == 0 && ztkTranReplyList(out, &replyList, &err) == 0)
        fields = format.formatOut(&err, replyList);
    }
    if (err.error() == 0 && fields) {
      ZTKMO2 page(fields);
      char* html = page.genHTML();
      benchmark::DoNotOptimize(html);
      std::free(html);
    }
    // Counted anew in each iteration and compared with n below, so a short reply cannot pass as a
    // fast one.
    segments = 0;
    for (ZTKLNode* s = replyList ? replyList->first : nullptr; s; s = s->next) ++segments;
    release(fields);
    release(replyList);
    // The cleanup also runs after a failed exchange, when out may still be null. removeSegment
    // hands over one segment at a time, and the loop deletes them until it returns null.
    if (out) {
      while (ZTKSegment* s = out->removeSegment()) delete s;
      delete out;
    }
    while (ZTKSegment* s = in.removeSegment()) delete s;
    release(input);
    if (err.error() != 0 || segments != n) {
      state.SkipWithError(err.error() ? err.errorStr() : "wrong number of segments");
      // Leaving the loop with break instead of return lets the converter be closed below.
      break;
    }
  }
  const std::chrono::duration<double, std::nano> spent = std::chrono::steady_clock::now() - started;
  conv.close(&err);
  state.counters["segments"] = segments;
  // Wall time of the whole loop per reply segment, for the ratio table.
  state.counters["ns_per_segment"] =
      state.iterations() > 0 ? spent.count() / (static_cast<double>(state.iterations()) * n) : 0;
}

// -- Parts of one request, each on its own ------------------------------------------------

void BM_partRegistryAndTrace(benchmark::State& state) {
  ZTKTran txr(nullptr);
  for (auto _ : state) {
    char* dir = txr.getZTKPath();
    std::string trace = std::string(dir ? dir : "") + "/trace/PARTINQ.tmp";
    // The path has been copied into the trace string by now, so the buffer can go; free accepts
    // null.
    std::free(dir);
    ZTKError err(trace.c_str());
    benchmark::DoNotOptimize(&err);
  }
}

void BM_partConverterOpen(benchmark::State& state) {
  ZTKError err(nullptr);
  for (auto _ : state) {
    // Constructed inside the loop, unlike in BM_replyPath, because here opening the tables is the
    // thing measured.
    ZTKConverter conv(gWorld->install.tables().c_str());
    conv.open(ZTKTran(nullptr).mapCONVType(1), 1, &err);
    conv.close(&err);
  }
  if (err.error() != 0) state.SkipWithError(err.errorStr());
}

void BM_partDescriptorLoad(benchmark::State& state) {
  const std::string path = sourceFile("samples/descriptors/partinq.desc");
  ZTKError err(nullptr);
  for (auto _ : state) {
    ZTKPGFFormat format;
    format.load(path.c_str(), &err);
  }
  if (err.error() != 0) state.SkipWithError(err.errorStr());
}

void BM_partClientOptions(benchmark::State& state) {
  ZTKError err(nullptr);
  ZTKConverter conv(gWorld->install.tables().c_str());
  conv.open(ZTKTran(nullptr).mapCONVType(1), 1, &err);
  for (auto _ : state) {
    TXRClient client(ZTK_ROVA, &conv);
    // The client never connects, so the port is only a value to be stored and nothing has to
    // listen on it.
    setOptions(client, "12345", &err);
  }
  if (err.error() != 0) state.SkipWithError(err.errorStr());
  conv.close(&err);
}

void repeated(benchmark::internal::Benchmark* b) {
  // The repetitions are what produce the median aggregate that MedianReporter collects; without
  // them the ratio table would show zeros.
  b->Repetitions(7)->ReportAggregatesOnly(true)->Unit(benchmark::kMicrosecond);
}

BENCHMARK(BM_doTXRInquiry)->Apply(repeated)->UseRealTime();
BENCHMARK(BM_rawInquiry)->Apply(repeated)->UseRealTime();
BENCHMARK(BM_inquiryPair)->Apply(repeated)->UseRealTime();
BENCHMARK(BM_keptInquiryPair)->Apply(repeated)->UseRealTime();
BENCHMARK(BM_partRegistryAndTrace)->Apply(repeated);
BENCHMARK(BM_partConverterOpen)->Apply(repeated);
BENCHMARK(BM_partDescriptorLoad)->Apply(repeated);
BENCHMARK(BM_partClientOptions)->Apply(repeated);
BENCHMARK(BM_replyPath)->Arg(1)->Arg(10)->Arg(100)->Arg(1000)->Apply(repeated)->UseRealTime();

// The console output plus the median real time of every benchmark, by name.
class MedianReporter : public benchmark::ConsoleReporter {
 public:
  std::map<std::string, double> medianNs;
  std::map<std::string, std::map<std::string, double>> counterMedian;

  void ReportRuns(const std::vector<Run>& runs) override {
    for (const Run& r : runs) {
      // Individual repetitions, other aggregates such as the mean, and failed runs are passed
      // over.
      if (r.run_type == Run::RT_Aggregate && r.aggregate_name == "median" && !r.error_occurred) {
        // The key is built from function name and arguments alone, as in BM_replyPath/100. The
        // full benchmark name also carries suffixes for repetitions and real time, which the
        // lookups in printRatios do not use.
        std::string name = r.run_name.function_name;
        if (!r.run_name.args.empty()) name += "/" + r.run_name.args;
        for (const auto& [key, counter] : r.counters) counterMedian[name][key] = counter.value;
        // The multipliers are units per second, so 250 us becomes 250 * 1e9 / 1e6 = 250,000 ns.
        medianNs[name] = r.GetAdjustedRealTime() *
                         benchmark::GetTimeUnitMultiplier(benchmark::kNanosecond) /
                         benchmark::GetTimeUnitMultiplier(r.time_unit);
      }
    }
    ConsoleReporter::ReportRuns(runs);
  }
  // A benchmark that was filtered out on the command line or failed has no entry and reads as
  // zero, which ratio turns into zero again instead of an infinity.
  double at(const std::string& name) const {
    auto it = medianNs.find(name);
    return it == medianNs.end() ? 0.0 : it->second;
  }
};

double ratio(double a, double b) {
  return b > 0 ? a / b : 0.0;
}

void printRatios(const MedianReporter& rep) {
  double txr = rep.at("BM_doTXRInquiry"), raw = rep.at("BM_rawInquiry");
  std::printf("\nMedian times and ratios, one request and the reply path\n");
  std::printf("inquiry, own loops: doTXR %.1f us, raw exchange %.1f us, doTXR/raw %.2fx\n",
              txr / 1000, raw / 1000, ratio(txr, raw));
  auto pair = rep.counterMedian.find("BM_inquiryPair");
  if (pair != rep.counterMedian.end())
    std::printf(
        "inquiry, alternating: doTXR %.1f us, raw %.1f us, doTXR/raw %.2fx (goal <= 1.5x)\n",
        pair->second.at("txr_us"), pair->second.at("raw_us"), pair->second.at("txr_over_raw"));
  auto keptPair = rep.counterMedian.find("BM_keptInquiryPair");
  if (keptPair != rep.counterMedian.end())
    std::printf(
        "inquiry, kept connection: doTXR %.1f us, raw new connection %.1f us, %.2fx (goal <= "
        "0.7x)\n",
        keptPair->second.at("kept_us"), keptPair->second.at("raw_us"),
        keptPair->second.at("kept_over_raw"));
  std::printf("%-10s %12s %14s %16s %14s\n", "segments", "total (us)", "per segment",
              "added per seg.", "vs 1 segment");
  double perOne = rep.at("BM_replyPath/1");
  double prevTotal = 0;
  int prevN = 0;
  for (int n : kSegmentCounts) {
    double total = rep.at("BM_replyPath/" + std::to_string(n));
    double per = total / n;
    std::string added =
        prevN ? std::to_string(static_cast<long>((total - prevTotal) / (n - prevN))) + " ns" : "-";
    std::printf("%-10d %12.1f %11.0f ns %16s %13.2fx\n", n, total / 1000, per, added.c_str(),
                ratio(per, perOne));
    prevTotal = total;
    prevN = n;
  }
}

}  // namespace

int main(int argc, char** argv) {
  benchmark::Initialize(&argc, argv);
  // Initialize has removed the options it knows, so anything left is a mistake, and it is reported
  // before the costly setup starts.
  if (benchmark::ReportUnrecognizedArguments(argc, argv)) return 1;
  auto world = std::make_unique<World>();
  gWorld = world.get();
  if (!setUp(*world)) {
    std::fprintf(stderr, "ztk_bench_driver: cannot set up: %s\n", world->failure.c_str());
    return 1;
  }
  MedianReporter reporter;
  // The given reporter takes the place of the default console one, which is why ReportRuns passes
  // the runs on to its base class.
  benchmark::RunSpecifiedBenchmarks(&reporter);
  benchmark::Shutdown();
  printRatios(reporter);
  gWorld = nullptr;
  return 0;
}
