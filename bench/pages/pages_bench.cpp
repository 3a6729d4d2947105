// genHTML of a ZTKMO2 page of 200 visible fields of 300 characters, once with text that
// needs no escaping and once with text in which every character is escaped, against a
// bare copy of the same bytes into one std::string (the floor); and formatIn / formatOut
// of the sample part inquiry with the "U.S. English" tables.  All figures come from this
// one run, side by side.
//
//   ztk_bench_pages [benchmark options]
#include <ztk/ZTKConverter.h>
#include <ztk/ZTKDList.h>
#include <ztk/ZTKError.h>
#include <ztk/ZTKPages.h>
#include <ztk/ztkpgf.h>

#include <benchmark/benchmark.h>

#include <cstdlib>
#include <string>

namespace {

ZTKDList* pageList(char fill) {
  auto* list = new ZTKDList("X&ZTKMO2");
  const std::string value(300, fill);
  for (int i = 0; i < 200; ++i) {
    list->addNode(new ZTKLNode("FIELD", static_cast<int>(value.size()), value.data()));
  }
  return list;
}

void release(ZTKDList* list) {
  list->deleteAll();
  delete list;
}

void BM_PageCopyFloor(benchmark::State& state) {
  ZTKDList* list = pageList('Z');
  for (auto _ : state) {
    std::string page;
    page.reserve(70000);
    for (ZTKLNode* n = list->first; n != nullptr; n = n->next) {
      page.append("<TR><TD><STRONG>OUT01</STRONG><TD>");
      page.append(n->data, static_cast<std::size_t>(n->length));
      page.push_back('\n');
    }
    benchmark::DoNotOptimize(page.data());
  }
  release(list);
}
BENCHMARK(BM_PageCopyFloor);

void pageBench(benchmark::State& state, char fill) {
  ZTKDList* list = pageList(fill);
  ZTKMO2 page(list);
  for (auto _ : state) {
    char* html = page.genHTML();
    benchmark::DoNotOptimize(html);
    std::free(html);
  }
  release(list);
}

void BM_PagePlain(benchmark::State& state) {
  pageBench(state, 'Z');
}
void BM_PageAllEscaped(benchmark::State& state) {
  pageBench(state, '&');
}
BENCHMARK(BM_PagePlain);
BENCHMARK(BM_PageAllEscaped);

struct Inquiry {
  ZTKError err{nullptr};
  ZTKPGFFormat format;
  ZTKConverter converter{ZTK_SOURCE_DIR "/tables"};
  bool ok = false;
  Inquiry() {
    ok = format.load(ZTK_SOURCE_DIR "/samples/descriptors/partinq.desc", &err) == 0 &&
         converter.open(2, 1, &err) == 0;
  }
  ~Inquiry() { converter.close(&err); }
};

void BM_FormatInInquiry(benchmark::State& state) {
  Inquiry q;
  if (!q.ok) {
    state.SkipWithError("descriptor or tables not found");
    return;
  }
  ZTKDList form("ZTKTranI");
  form.addNode(new ZTKLNode("PARTNO", 5, "AB100"));
  for (auto _ : state) {
    ZTKDList* in = q.format.formatIn(&q.err, &form, &q.converter);
    benchmark::DoNotOptimize(in);
    release(in);
  }
  form.deleteAll();
}
BENCHMARK(BM_FormatInInquiry);

void BM_FormatOutInquiry(benchmark::State& state) {
  Inquiry q;
  if (!q.ok) {
    state.SkipWithError("descriptor or tables not found");
    return;
  }
  ZTKDList form("ZTKTranI");
  release(q.format.formatIn(&q.err, &form, &q.converter));
  const std::string pc = "AB100   HEX BOLT M8 X 40              001250000000.35BIN A-12  ";
  std::string host(pc.size(), '\0');
  unsigned long n = 0;
  q.converter.convertUserData(PCToHost, 0, pc.data(), pc.size(), host.data(), host.size(), &n,
                              &q.err);
  ZTKDList reply("PARTOUTM");
  reply.addNode(new ZTKLNode("SegOut", static_cast<int>(n), host.data()));
  for (auto _ : state) {
    ZTKDList* out = q.format.formatOut(&q.err, &reply);
    benchmark::DoNotOptimize(out);
    release(out);
  }
  reply.deleteAll();
}
BENCHMARK(BM_FormatOutInquiry);

}  // namespace

BENCHMARK_MAIN();
