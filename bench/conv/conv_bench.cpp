// Single-byte conversion (PC 819 to host 37, "U.S. English") by the converter, by glibc's
// iconv(3) and, as the floor, by memcpy, on 8 bytes, 100 bytes and 1 MiB; and open() of
// "U.S. English".  Every figure is the median of several repetitions measured in this one
// run; `make bench` turns the run's JSON output into ratios (bench/ratios.txt).
//
//   ztk_bench_conv [--tables=DIR] [benchmark options]
#include <ztk/ZTKConverter.h>
#include <ztk/ZTKError.h>

#include <benchmark/benchmark.h>
#include <iconv.h>

#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

namespace {

std::string gTables = ZTK_SOURCE_DIR "/tables";

constexpr int kPC = 819;
constexpr int kHost = 37;
const int64_t kSizes[] = {8, 100, 1 << 20};

std::vector<char> textOf(size_t n) {
  static const char kText[] = "The quick brown fox jumps over the lazy dog 0123456789, ";
  std::vector<char> v(n);
  for (size_t i = 0; i < n; ++i) v[i] = kText[i % (sizeof kText - 1)];
  return v;
}

// A converter opened for "U.S. English" with the index of its 819 -> 37 table set.
struct Opened {
  ZTKConverter conv{gTables.c_str()};
  ZTKError err{nullptr};
  int index = -1;
  Opened() {
    if (conv.open(2, 1, &err) != 0) return;
    for (int i = 0; i < conv.entryCount; ++i)
      if (conv.loadedTables[i].conversionKey == uint64_t{kPC} * 100000u + kHost) index = i;
  }
  ~Opened() { conv.close(&err); }
};

void BM_PureSBCS(benchmark::State& state) {
  Opened o;
  if (o.index < 0) {
    state.SkipWithError("cannot open the tables; pass --tables=DIR");
    return;
  }
  const size_t n = static_cast<size_t>(state.range(0));
  std::vector<char> in = textOf(n), out(n);
  for (auto _ : state) {
    const unsigned char* src = reinterpret_cast<const unsigned char*>(in.data());
    unsigned char* tgt = reinterpret_cast<unsigned char*>(out.data());
    unsigned long srcLen = n, tgtLen = n;
    benchmark::DoNotOptimize(o.conv.PureSBCS(&o.err, src, srcLen, tgt, tgtLen, o.index));
    benchmark::ClobberMemory();
  }
  if (o.err.error() != 0) state.SkipWithError("conversion failed");
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations()) * state.range(0));
}

// The whole public path: direction, language row, table search, dispatch.
void BM_convertUserData(benchmark::State& state) {
  Opened o;
  if (o.index < 0) {
    state.SkipWithError("cannot open the tables; pass --tables=DIR");
    return;
  }
  const size_t n = static_cast<size_t>(state.range(0));
  std::vector<char> in = textOf(n), out(n);
  unsigned long converted = 0;
  for (auto _ : state) {
    o.conv.convertUserData(PCToHost, 0, in.data(), n, out.data(), n, &converted, &o.err);
    benchmark::DoNotOptimize(converted);
    benchmark::ClobberMemory();
  }
  if (o.err.error() != 0 || converted != n) state.SkipWithError("conversion failed");
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations()) * state.range(0));
}

void BM_iconv(benchmark::State& state) {
  iconv_t cd = iconv_open("CP037", "ISO-8859-1");
  if (cd == reinterpret_cast<iconv_t>(-1)) {
    state.SkipWithError("iconv cannot convert ISO-8859-1 to CP037");
    return;
  }
  const size_t n = static_cast<size_t>(state.range(0));
  std::vector<char> in = textOf(n), out(n);
  bool failed = false;
  for (auto _ : state) {
    char* src = in.data();
    char* tgt = out.data();
    size_t srcLen = n, tgtLen = n;
    failed |= iconv(cd, &src, &srcLen, &tgt, &tgtLen) == static_cast<size_t>(-1);
    benchmark::ClobberMemory();
  }
  iconv_close(cd);
  if (failed) state.SkipWithError("iconv failed");
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations()) * state.range(0));
}

void BM_memcpy(benchmark::State& state) {
  const size_t n = static_cast<size_t>(state.range(0));
  std::vector<char> in = textOf(n), out(n);
  for (auto _ : state) {
    std::memcpy(out.data(), in.data(), n);
    benchmark::ClobberMemory();
  }
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations()) * state.range(0));
}

// open() and close() of "U.S. English": its ID file and four table files.
void BM_openUSEnglish(benchmark::State& state) {
  ZTKConverter conv(gTables.c_str());
  ZTKError err(nullptr);
  for (auto _ : state) {
    conv.open(2, 1, &err);
    conv.close(&err);
  }
  if (err.error() != 0) state.SkipWithError("open failed; pass --tables=DIR");
}

void sizes(benchmark::internal::Benchmark* b) {
  for (int64_t n : kSizes) b->Arg(n);
  b->Repetitions(7)->ReportAggregatesOnly(true);
}

BENCHMARK(BM_PureSBCS)->Apply(sizes);
BENCHMARK(BM_convertUserData)->Apply(sizes);
BENCHMARK(BM_iconv)->Apply(sizes);
BENCHMARK(BM_memcpy)->Apply(sizes);
BENCHMARK(BM_openUSEnglish)
    ->Repetitions(7)
    ->ReportAggregatesOnly(true)
    ->Unit(benchmark::kMicrosecond);

}  // namespace

int main(int argc, char** argv) {
  std::vector<char*> args;
  for (int i = 0; i < argc; ++i) {
    if (std::strncmp(argv[i], "--tables=", 9) == 0)
      gTables = argv[i] + 9;
    else
      args.push_back(argv[i]);
  }
  int n = static_cast<int>(args.size());
  benchmark::Initialize(&n, args.data());
  if (benchmark::ReportUnrecognizedArguments(n, args.data())) return 1;
  benchmark::RunSpecifiedBenchmarks();
  benchmark::Shutdown();
  return 0;
}
