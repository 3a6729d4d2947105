// A form body of distinct field names ("F00001=1&F00002=1&..."), decoded and planned as
// ztk-cgi plans a request: the time per byte of a 64 KiB body against a 1 KiB one shows
// whether any step grows faster than the body.
#include <benchmark/benchmark.h>

#include <cstdio>
#include <string>
#include <vector>

#include "cgi_config.h"
#include "form_decode.h"
#include "tran_plan.h"

namespace {

std::string distinctNames(size_t bytes) {
  std::string body;
  char field[24];
  for (unsigned i = 1; body.size() < bytes; ++i) {
    std::snprintf(field, sizeof field, "F%05u=1&", i);
    body += field;
  }
  body.resize(bytes);
  if (body.back() == '&' || body.back() == '=') body.back() = '1';
  return body;
}

void BM_formPlan(benchmark::State& state) {
  const std::string body = distinctNames(static_cast<size_t>(state.range(0)));
  ztkcgi::CgiConfig config;
  config.transaction = "PARTINQ";
  config.lpage = "PARTINL";
  config.host = "127.0.0.1";
  config.port = "4711";
  config.txr = "TXR1";
  size_t attrs = 0;
  for (auto _ : state) {
    std::vector<ztkcgi::FormField> fields;
    ztkcgi::TranPlan plan;
    if (ztkcgi::decodeForm(body, fields) != ztkcgi::CgiError::kNone ||
        ztkcgi::planRequest(
            config, fields, false, [] { return std::string("ZTKRU001"); }, plan) !=
            ztkcgi::CgiError::kNone) {
      state.SkipWithError("the body does not decode");
      return;
    }
    attrs = plan.attrs.size();
    benchmark::DoNotOptimize(plan);
  }
  state.counters["fields"] = static_cast<double>(attrs);
  // Nanoseconds per body byte (iterations and bytes divide the loop's time).
  state.counters["ns_per_byte"] = benchmark::Counter(
      static_cast<double>(body.size()) * 1e-9,
      benchmark::Counter::kIsIterationInvariantRate | benchmark::Counter::kInvert);
}
BENCHMARK(BM_formPlan)->Arg(1024)->Arg(64 * 1024);

}  // namespace

BENCHMARK_MAIN();
