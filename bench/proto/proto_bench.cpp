// The message codec, side by side with memcpy of the bytes it produces: a first message
// (every header segment) with 10 bytes and with 4000 bytes of application data built and
// exported, and the same wire form imported again.  The closing table gives the ratios
// measured in this one run.
//
//   ztk_bench_proto [benchmark options]
#include <ztk/ZTKConverter.h>
#include <ztk/ZTKError.h>
#include <ztk/ZepaMsg.h>

#include <benchmark/benchmark.h>

#include <cstdio>
#include <cstring>
#include <map>
#include <string>
#include <vector>

namespace {

const int64_t kSizes[] = {10, 4000};

struct Opened {
  ZTKConverter conv{(std::string(ZTK_SOURCE_DIR) + "/tables").c_str()};
  ZTKError err{nullptr};
  bool ok = false;
  Opened() { ok = conv.open(2, 1, &err) == 0; }
  ~Opened() { conv.close(&err); }
};

// Builds and exports one request message; returns its size (0 after a failure).
uint16_t exportOne(ZTKConverter& conv, ZTKError& err, const std::vector<char>& data,
                   std::vector<char>* wireOut) {
  ZepaMsg m(static_cast<uint16_t>(data.size()), 1, &conv);
  m.setFirst();
  m.setLast();
  m.setDestName("TXRSYS");
  m.setMidName("MIDIN01");
  m.setLtermName("LTERM1");
  m.setSyncLevel();
  m.setApplData(data.data(), static_cast<uint16_t>(data.size()));
  const uint16_t size = m.getExportSize();
  char* wire = m.exportWire(&err);
  if (wire == nullptr) return 0;
  if (wireOut != nullptr) wireOut->assign(wire, wire + size);
  return size;
}

void BM_Export(benchmark::State& state) {
  Opened o;
  const std::vector<char> data(static_cast<std::size_t>(state.range(0)), 'x');
  for (auto _ : state) benchmark::DoNotOptimize(exportOne(o.conv, o.err, data, nullptr));
  if (o.err.error() != 0) state.SkipWithError("export failed");
}

void BM_Import(benchmark::State& state) {
  Opened o;
  const std::vector<char> data(static_cast<std::size_t>(state.range(0)), 'x');
  std::vector<char> wire;
  exportOne(o.conv, o.err, data, &wire);
  for (auto _ : state) {
    ZTKError err(nullptr);
    ZepaMsg m(0, 1, &o.conv);
    m.importWire(&err, wire.data(), wire.size());
    benchmark::DoNotOptimize(m.getApplData());
  }
}

// The floor: copying the message's bytes once.
void BM_Memcpy(benchmark::State& state) {
  const std::size_t n = 466 + 4 + static_cast<std::size_t>(state.range(0));
  std::vector<char> in(n, 'x'), out(n);
  for (auto _ : state) {
    std::memcpy(out.data(), in.data(), n);
    benchmark::DoNotOptimize(out.data());
    benchmark::ClobberMemory();
  }
}

void sizes(benchmark::internal::Benchmark* b) {
  for (int64_t n : kSizes) b->Arg(n);
}

BENCHMARK(BM_Export)->Apply(sizes);
BENCHMARK(BM_Import)->Apply(sizes);
BENCHMARK(BM_Memcpy)->Apply(sizes);

// Keeps every run's time per iteration to print the ratios at the end.
class RatioReporter : public benchmark::ConsoleReporter {
 public:
  void ReportRuns(const std::vector<Run>& runs) override {
    for (const Run& r : runs)
      if (!r.error_occurred) times_[r.benchmark_name()] = r.GetAdjustedRealTime();
    ConsoleReporter::ReportRuns(runs);
  }
  void Finalize() override {
    ConsoleReporter::Finalize();
    std::printf("\nratios to memcpy of the same message bytes\n");
    for (int64_t n : kSizes) {
      const double base = timeOf("BM_Memcpy", n);
      if (base <= 0) continue;
      std::printf("  %5lld data bytes: export %.1fx, import %.1fx\n", static_cast<long long>(n),
                  timeOf("BM_Export", n) / base, timeOf("BM_Import", n) / base);
    }
  }

 private:
  double timeOf(const char* name, int64_t arg) {
    char key[64];
    std::snprintf(key, sizeof key, "%s/%lld", name, static_cast<long long>(arg));
    return times_[key];
  }
  std::map<std::string, double> times_;
};

}  // namespace

int main(int argc, char** argv) {
  benchmark::Initialize(&argc, argv);
  RatioReporter reporter;
  benchmark::RunSpecifiedBenchmarks(&reporter);
  benchmark::Shutdown();
  return 0;
}
