// mktables: writes the code page conversion tables of every language from the system's
// iconv(3): one conversion ID file per language, two 256-byte single-byte tables per CCSID
// pair, and the minimal double-byte and header tables that every entry names.
//
//   mktables OUTDIR     writes the files into OUTDIR (which must exist)
//
// The mapping rules and the substitute characters are described in
// docs/conversion-tables.md.
#include <iconv.h>

#include <array>
#include <cerrno>
#include <cstdint>
#include <cstdio>
#include <optional>
#include <set>
#include <string>
#include <utility>
#include <vector>

namespace {

struct CodePage {
  uint16_t ccsid;
  const char* iconvName;
  bool ebcdic;
};

// Each CCSID by a neutral alias that glibc's iconv knows.
constexpr CodePage kCodePages[] = {
    {37, "CP037", true},        {273, "CP273", true},       {277, "EBCDIC-CP-DK", true},
    {278, "CP278", true},       {280, "CP280", true},       {284, "CP284", true},
    {285, "CP285", true},       {297, "CP297", true},       {424, "CP424", true},
    {500, "CP500", true},       {870, "CP870", true},       {871, "CP871", true},
    {1026, "CP1026", true},     {819, "ISO-8859-1", false}, {912, "ISO-8859-2", false},
    {916, "ISO-8859-8", false}, {920, "ISO-8859-9", false},
};

struct Language {
  const char* idFileName;
  uint16_t userHost;
  uint16_t userPC;
};

constexpr Language kLanguages[] = {
    {"ctbluse.tbl", 37, 819},   {"ctbllat1.tbl", 500, 819},  {"ctbllat2.tbl", 870, 912},
    {"ctblhbrw.tbl", 424, 916}, {"ctblturk.tbl", 1026, 920}, {"ctblgrm.tbl", 273, 819},
    {"ctbldan.tbl", 277, 819},  {"ctblfin.tbl", 278, 819},   {"ctblita.tbl", 280, 819},
    {"ctblspn.tbl", 284, 819},  {"ctbluke.tbl", 285, 819},   {"ctblfrn.tbl", 297, 819},
    {"ctblice.tbl", 871, 819},
};

constexpr uint16_t kControlHost = 37;
constexpr uint16_t kControlPC = 819;

constexpr const char* kDbcsName = "dbnull.tbl";
constexpr unsigned kDbcsSize = 512;
constexpr const char* kHeaderName = "hdnull.tbl";
constexpr unsigned kHeaderSize = 1;

constexpr uint8_t kEbcdicSub = 0x3F;
constexpr uint8_t kIsoSub = 0x1A;

using Table = std::array<uint8_t, 256>;
using PartialTable = std::array<std::optional<uint8_t>, 256>;

const CodePage* findCodePage(uint16_t ccsid) {
  for (const CodePage& cp : kCodePages)
    if (cp.ccsid == ccsid) return &cp;
  return nullptr;
}

// What iconv makes of every single byte of `from` in `to`; nothing where it refuses.
std::optional<PartialTable> iconvMap(const CodePage& from, const CodePage& to) {
  iconv_t cd = iconv_open(to.iconvName, from.iconvName);
  if (cd == reinterpret_cast<iconv_t>(-1)) {
    std::fprintf(stderr, "mktables: iconv cannot convert %s to %s\n", from.iconvName, to.iconvName);
    return std::nullopt;
  }
  PartialTable map;
  for (unsigned b = 0; b < 256; ++b) {
    iconv(cd, nullptr, nullptr, nullptr, nullptr);
    char in = static_cast<char>(b);
    char out[8];
    char* inp = &in;
    char* outp = out;
    size_t inLeft = 1;
    size_t outLeft = sizeof out;
    size_t rc = iconv(cd, &inp, &inLeft, &outp, &outLeft);
    // A reversible conversion of exactly one byte; iconv's own substitutions (counted in
    // rc) do not count as a mapping.
    if (rc == 0 && inLeft == 0 && sizeof out - outLeft == 1) map[b] = static_cast<uint8_t>(out[0]);
  }
  iconv_close(cd);
  return map;
}

// True when every byte of the code page is a character (decodes to Unicode).
bool isFull(const CodePage& cp) {
  iconv_t cd = iconv_open("UTF-32LE", cp.iconvName);
  if (cd == reinterpret_cast<iconv_t>(-1)) return false;
  bool full = true;
  for (unsigned b = 0; b < 256 && full; ++b) {
    iconv(cd, nullptr, nullptr, nullptr, nullptr);
    char in = static_cast<char>(b);
    char out[16];
    char* inp = &in;
    char* outp = out;
    size_t inLeft = 1;
    size_t outLeft = sizeof out;
    full = iconv(cd, &inp, &inLeft, &outp, &outLeft) == 0 && inLeft == 0;
  }
  iconv_close(cd);
  return full;
}

struct PairTables {
  Table toHost;  // PC byte -> host byte
  Table toPC;    // host byte -> PC byte
  bool bijection;
  int iconvMapped;  // bytes iconv maps PC -> host
};

// Both code pages full: a bijection.  Pairs iconv maps both ways come first, then
// one-way mappings whose target is still free, then the leftovers of both sides are
// paired in ascending order.  Otherwise each unmapped byte becomes the substitute.
std::optional<PairTables> buildPair(const CodePage& host, const CodePage& pc) {
  auto a = iconvMap(pc, host);
  auto b = iconvMap(host, pc);
  if (!a || !b) return std::nullopt;
  PairTables t{};
  for (const auto& m : *a) t.iconvMapped += m.has_value();
  t.bijection = isFull(host) && isFull(pc);
  if (!t.bijection) {
    for (unsigned p = 0; p < 256; ++p) t.toHost[p] = (*a)[p].value_or(kEbcdicSub);
    for (unsigned h = 0; h < 256; ++h) t.toPC[h] = (*b)[h].value_or(kIsoSub);
    return t;
  }
  std::array<int, 256> hostOf;
  std::array<int, 256> pcOf;
  hostOf.fill(-1);
  pcOf.fill(-1);
  auto pairUp = [&](std::size_t p, std::size_t h) {
    hostOf[p] = static_cast<int>(h);
    pcOf[h] = static_cast<int>(p);
  };
  for (std::size_t p = 0; p < 256; ++p)
    if (auto h = (*a)[p]; h && (*b)[*h] == p) pairUp(p, *h);
  for (std::size_t p = 0; p < 256; ++p)
    if (auto h = (*a)[p]; hostOf[p] < 0 && h && pcOf[*h] < 0) pairUp(p, *h);
  for (std::size_t h = 0; h < 256; ++h)
    if (auto p = (*b)[h]; pcOf[h] < 0 && p && hostOf[*p] < 0) pairUp(*p, h);
  std::size_t h = 0;
  for (std::size_t p = 0; p < 256; ++p) {
    if (hostOf[p] >= 0) continue;
    while (pcOf[h] >= 0) ++h;
    pairUp(p, h);
  }
  for (std::size_t p = 0; p < 256; ++p) {
    t.toHost[p] = static_cast<uint8_t>(hostOf[p]);
    t.toPC[static_cast<std::size_t>(hostOf[p])] = static_cast<uint8_t>(p);
  }
  return t;
}

std::string sbcsName(uint16_t from, uint16_t to) {
  char name[32];
  std::snprintf(name, sizeof name, "sb%04u%04u.tbl", unsigned{from}, unsigned{to});
  return name;
}

bool writeFile(const std::string& path, const void* data, size_t size) {
  FILE* f = std::fopen(path.c_str(), "wb");
  if (!f) {
    std::perror(path.c_str());
    return false;
  }
  bool ok = std::fwrite(data, 1, size, f) == size;
  ok = std::fclose(f) == 0 && ok;
  if (!ok) std::fprintf(stderr, "mktables: cannot write %s\n", path.c_str());
  return ok;
}

std::string idEntryLine(uint16_t from, uint16_t to) {
  char line[128];
  std::snprintf(line, sizeof line, "%u %u 1 %s %X %s %X %s %X\n", unsigned{from}, unsigned{to},
                kDbcsName, kDbcsSize, sbcsName(from, to).c_str(), 256u, kHeaderName, kHeaderSize);
  return line;
}

}  // namespace

int main(int argc, char** argv) {
  if (argc != 2) {
    std::fprintf(stderr, "usage: mktables OUTDIR\n");
    return 2;
  }
  const std::string dir = argv[1];
  bool ok = true;

  std::set<std::pair<uint16_t, uint16_t>> pairs;  // (host, pc)
  for (const Language& lang : kLanguages) {
    pairs.insert({lang.userHost, lang.userPC});
    pairs.insert({kControlHost, kControlPC});
  }
  for (auto [hostId, pcId] : pairs) {
    const CodePage* host = findCodePage(hostId);
    const CodePage* pc = findCodePage(pcId);
    auto t = host && pc ? buildPair(*host, *pc) : std::nullopt;
    if (!t) return 1;
    std::printf("%4u/%-4u %s %s: iconv maps %d of 256 bytes, %s\n", unsigned{hostId},
                unsigned{pcId}, host->iconvName, pc->iconvName, t->iconvMapped,
                t->bijection ? "bijection" : "substitutes");
    ok = writeFile(dir + "/" + sbcsName(pcId, hostId), t->toHost.data(), 256) && ok;
    ok = writeFile(dir + "/" + sbcsName(hostId, pcId), t->toPC.data(), 256) && ok;
  }

  for (const Language& lang : kLanguages) {
    std::vector<std::pair<uint16_t, uint16_t>> entries = {{lang.userPC, lang.userHost},
                                                          {lang.userHost, lang.userPC}};
    if (lang.userHost != kControlHost || lang.userPC != kControlPC) {
      entries.push_back({kControlPC, kControlHost});
      entries.push_back({kControlHost, kControlPC});
    }
    std::string text = std::to_string(entries.size()) + "\n";
    for (auto [from, to] : entries) text += idEntryLine(from, to);
    ok = writeFile(dir + "/" + lang.idFileName, text.data(), text.size()) && ok;
  }

  // Row 0 of the double-byte table maps every first byte to row 0 itself: valid, unused.
  const std::vector<uint8_t> dbcs(kDbcsSize, 0);
  ok = writeFile(dir + "/" + kDbcsName, dbcs.data(), dbcs.size()) && ok;
  const uint8_t header[kHeaderSize] = {0};  // an empty lead-byte range list
  ok = writeFile(dir + "/" + kHeaderName, header, sizeof header) && ok;
  return ok ? 0 : 1;
}
