// What a conversation costs, measured side by side in one run.
//
// Conversation: the three screens of ACCTCNV (account, amount, confirmation) through doTXR
// against ztk-hostsim on loopback, each screen as a CGI program runs it (request object,
// descriptor load, registry file, trace check, tables, formatting, the exchange), carrying
// the hidden fields of one page into the next request; the state file is created, rewritten
// and deleted on the way.  Against three single requests of the sample part inquiry, the
// same work without a conversation.
//
// State file work: what the three screens do to the state file (create, compare and
// rewrite, compare and delete), on its own.
//
// The same two with the records in a redis-server on loopback (STATESTORE), against the
// state files; and over TLS (rediss://, the server's TLS port), against plain Redis.  The
// connection to Redis is kept between requests, as a long-lived server keeps it, so the
// TLS figures are those of the records' traffic, not of a handshake.
//
//   ztk_bench_conversation [benchmark options]
#include <stdlib.h>

#include <benchmark/benchmark.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include <ztk/ZTKConvState.h>
#include <ztk/ZTKDList.h>
#include <ztk/ZTKError.h>
#include <ztk/ZTKTran.h>
#include <ztk/ZTKTranIn.h>
#include <ztk/ZTKUtil.h>
#include <ztk/ztkpgf.h>

#include "hostsim_process.h"
#include "redis_process.h"
#include "scratch_install.h"
#include "tls_certs.h"

namespace {

namespace fs = std::filesystem;

std::string sourceFile(const std::string& rel) {
  return std::string(ZTK_SOURCE_DIR) + "/" + rel;
}

// A scratch installation (tables, trace/, ztkdata/) named by its own registry file.
class Install {
 public:
  Install() = default;
  // The registry of the state files, and of a Redis store at `url`.
  fs::path fileRegistry() const { return scratch_.registry(); }
  fs::path redisRegistry() const { return scratch_.root() / "registry-redis"; }
  fs::path redissRegistry() const { return scratch_.root() / "registry-rediss"; }
  void writeRegistry(const fs::path& reg, const std::string& extra) const {
    ztktest::ScratchInstall::writeRegistry(
        reg, "BASE_DIR = REG_SZ:" + scratch_.base().string() + "\n" + extra);
  }
  void useFiles() const { setenv("ZTK_REGISTRY", fileRegistry().c_str(), 1); }
  void useRedis(bool tls) const {
    setenv("ZTK_REGISTRY", (tls ? redissRegistry() : redisRegistry()).c_str(), 1);
  }
  const fs::path& root() const { return scratch_.root(); }
  std::string installDir() const { return scratch_.installDir(); }
  fs::path stateDir() const { return scratch_.stateDir(); }

 private:
  ztktest::ScratchInstall scratch_{{.prefix = "ztkbench"}};
};

struct World {
  Install install;
  std::unique_ptr<ztktest::HostsimProcess> sim;
  std::unique_ptr<ztktest::RedisProcess> redis;
  std::string ruName;
};
World* gWorld = nullptr;

using Fields = std::map<std::string, std::string>;

// One request as the CGI program runs it.  Returns the result list's name ("error CODE"
// for an error list) and its nodes in `out`.
std::string runRequest(const char* desc, const char* tran, const Fields& hidden, const char* field,
                       const char* value, Fields* out) {
  ZTKPGFFormat format;
  ZTKError loadErr(nullptr);
  if (format.load(sourceFile(std::string("samples/descriptors/") + desc + ".desc").c_str(),
                  &loadErr) != 0)
    return "descriptor";
  ZTKTranIn request(tran);
  request.setHost("127.0.0.1");
  std::string port = gWorld->sim->portText();
  request.setPort(port.c_str());
  request.setTXR("TXR1");
  request.setRUname(gWorld->ruName.c_str());
  if (!hidden.empty()) {
    request.setConvIDFN(hidden.at("ConvID").c_str());
    request.setDateTime(hidden.at("DateTime").c_str());
    request.setMillisecs(hidden.at("Millisecs").c_str());
    request.setInLPageName(hidden.at("LPageName").c_str());
    request.setZtkTerm(hidden.at("ZTKTERM").c_str());
  }
  request.setAttr(field, value);
  ZTKTran txr(&request);
  ZTKDList* list = txr.doTXR(request.exportList(), &format);
  std::string name = list && list->name ? list->name : "";
  for (ZTKLNode* n = list ? list->first : nullptr; n; n = n->next)
    if (out && n->name)
      (*out)[n->name] = n->data ? std::string(n->data, static_cast<std::size_t>(n->length)) : "";
  if (name == "ZTKErrOut" && out) name = "error " + (*out)["ErrCode"];
  if (list) {
    list->deleteAll();
    delete list;
  }
  return name;
}

enum class Store { kFiles, kRedis, kRediss };

// Selects the store for one benchmark; false (the benchmark skipped) without a server.
bool useStore(benchmark::State& state, Store store) {
  if (store == Store::kFiles) {
    gWorld->install.useFiles();
    return true;
  }
  if (!gWorld->redis || !gWorld->redis->ok()) {
    state.SkipWithError("no redis-server");
    return false;
  }
  if (store == Store::kRediss && gWorld->redis->tlsPort() == 0) {
    state.SkipWithError("no redis-server with TLS");
    return false;
  }
  gWorld->install.useRedis(store == Store::kRediss);
  return true;
}

void conversation(benchmark::State& state, Store store) {
  if (!useStore(state, store)) return;
  struct Screen {
    const char* field;
    const char* value;
    const char* page;
  };
  const Screen screens[] = {{"ACCTNO", "10000001", "ACCTM1&ACCTP1"},
                            {"AMOUNT", "1.00", "ACCTM2&ACCTP2"},
                            {"CONFIRM", "Y", "ACCTM3&ACCTP3"}};
  for (auto _ : state) {
    Fields hidden = {{"ConvID", "ZTKINIT"},
                     {"DateTime", "ZTKINIT"},
                     {"Millisecs", "ZTKINIT"},
                     {"LPageName", "ACCTL1"},
                     {"ZTKTERM", "ZTKCONT"}};
    for (const Screen& s : screens) {
      Fields out;
      std::string got = runRequest("acctcnv", "ACCTCNV", hidden, s.field, s.value, &out);
      if (got != s.page) {
        state.SkipWithError((std::string(s.page) + ": " + got).c_str());
        return;
      }
      hidden = out;
    }
    if (hidden["ConvID"] != "ZTKEXIT") {
      state.SkipWithError("the conversation did not end");
      return;
    }
  }
}

void BM_Conversation(benchmark::State& state) {
  conversation(state, Store::kFiles);
}
void BM_ConversationRedis(benchmark::State& state) {
  conversation(state, Store::kRedis);
}
void BM_ConversationRediss(benchmark::State& state) {
  conversation(state, Store::kRediss);
}

void BM_ThreeInquiries(benchmark::State& state) {
  gWorld->install.useFiles();
  for (auto _ : state) {
    for (int i = 0; i < 3; ++i) {
      std::string got = runRequest("partinq", "PARTINQ", {}, "PARTNO", "AB100", nullptr);
      if (got != "PARTOUTM&PARTOUTP") {
        state.SkipWithError(got.c_str());
        return;
      }
    }
  }
}

void stateCycle(benchmark::State& state, Store store) {
  if (!useStore(state, store)) return;
  const std::string dir = gWorld->install.installDir();
  const unsigned char p1[8] = {1, 2, 3, 4, 5, 6, 7, 8};
  const unsigned char p2[8] = {0, 0, 0x10, 0x2B, 0x14, 0x1E, 0x2D, 0x07};
  for (auto _ : state) {
    ZTKError err(nullptr);
    ZTKConvState s(dir.c_str());
    s.setConvID("BENCH001", &err);
    s.setConvIDP1(p1);
    s.setConvIDP2(p2);
    s.setRUName(gWorld->ruName.c_str(), &err);
    s.setDateTime(1797969836);
    s.setMillisecs(162);
    s.setInLPageName("ACCTL2", &err);
    s.setHostName("127.0.0.1", &err);
    s.setPort(40000);
    s.setDataStore("TXR1", &err);
    s.saveState(&err);                                   // screen 1
    const char* const rewrites[] = {"ACCTL3", nullptr};  // screen 2 rewrites, screen 3 ends
    for (const char* next : rewrites) {
      char* fileID = nullptr;
      char* fileRU = nullptr;
      ZTKConvState page(dir.c_str());  // the next request, from the page's hidden fields
      page.setConvID("BENCH001", &err);
      page.setRUName(gWorld->ruName.c_str(), &err);
      page.setDateTime(1797969836);
      page.setMillisecs(162);
      int inSync = page.isInSync(&err, &fileID, &fileRU);
      std::free(fileID);
      std::free(fileRU);
      if (inSync != 1) break;
      if (next) {
        page.setInLPageName(next, &err);
        page.updateState(&err);
      } else {
        page.deleteState(&err);
      }
    }
    if (err.error() != 0) {
      state.SkipWithError(err.errorStr());
      return;
    }
  }
}

void BM_StateFileCycle(benchmark::State& state) {
  stateCycle(state, Store::kFiles);
}
void BM_StateRedisCycle(benchmark::State& state) {
  stateCycle(state, Store::kRedis);
}
void BM_StateRedissCycle(benchmark::State& state) {
  stateCycle(state, Store::kRediss);
}

void repeated(benchmark::internal::Benchmark* b) {
  b->Repetitions(7)->ReportAggregatesOnly(true)->Unit(benchmark::kMicrosecond)->UseRealTime();
}

BENCHMARK(BM_Conversation)->Apply(repeated);
BENCHMARK(BM_ThreeInquiries)->Apply(repeated);
BENCHMARK(BM_StateFileCycle)->Apply(repeated);
BENCHMARK(BM_ConversationRedis)->Apply(repeated);
BENCHMARK(BM_StateRedisCycle)->Apply(repeated);
BENCHMARK(BM_ConversationRediss)->Apply(repeated);
BENCHMARK(BM_StateRedissCycle)->Apply(repeated);

}  // namespace

int main(int argc, char** argv) {
  benchmark::Initialize(&argc, argv);
  if (benchmark::ReportUnrecognizedArguments(argc, argv)) return 1;
  auto world = std::make_unique<World>();
  gWorld = world.get();
  world->sim = std::make_unique<ztktest::HostsimProcess>(
      std::vector<std::string>{"--log", (world->install.root() / "sim.log").string()});
  if (!world->sim->ok()) {
    std::fprintf(stderr, "ztk_bench_conversation: no simulator: %s\n", world->sim->error().c_str());
    return 1;
  }
  // As Redis is mostly run: its append-only file synced once a second.  A TLS port beside
  // the plain one, with certificates made for the run.
  ztktest::TestTlsFiles tls;
  std::string tlsError;
  if (!ztktest::TestCertificates::standard(world->install.root() / "pki", tls, tlsError))
    std::fprintf(stderr, "ztk_bench_conversation: no certificates: %s\n", tlsError.c_str());
  world->redis = std::make_unique<ztktest::RedisProcess>(
      "bench", std::vector<std::string>{"--appendfsync", "everysec"},
      ztktest::RedisTls{tls.server.cert, tls.server.key, tls.ca.cert});
  if (!world->redis->ok()) {
    std::fprintf(stderr, "ztk_bench_conversation: %s\n", world->redis->error().c_str());
    world->redis = std::make_unique<ztktest::RedisProcess>(
        "bench", std::vector<std::string>{"--appendfsync", "everysec"});
  }
  if (world->redis->ok()) {
    world->install.writeRegistry(world->install.redisRegistry(),
                                 "STATESTORE = REG_SZ:" + world->redis->url() + "\n");
    world->install.writeRegistry(world->install.redissRegistry(),
                                 "STATESTORE = REG_SZ:" + world->redis->tlsUrl() +
                                     "\nSTATESTORECAFILE = REG_SZ:" + tls.ca.cert + "\n");
  } else {
    std::fprintf(stderr, "ztk_bench_conversation: %s\n", world->redis->error().c_str());
  }
  char ru[9] = {};
  world->ruName = ZTKUtil().getRUname(ru);
  benchmark::RunSpecifiedBenchmarks();
  benchmark::Shutdown();
  std::error_code ec;
  bool left = !fs::is_empty(world->install.stateDir(), ec) ||
              (world->redis->ok() && world->redis->keyCount() != 0);
  gWorld = nullptr;
  if (left) std::fprintf(stderr, "ztk_bench_conversation: a state file was left behind\n");
  return left ? 1 : 0;
}
