// Fuzz target: the converter's table files and conversions.  The first byte picks a mode.
//
//   even: the rest is a conversion ID file (as "ctbluse.tbl"), beside valid tables
//         d.tbl (three double-byte rows), s.tbl (256 bytes), h.tbl (two lead-byte
//         ranges) and a one-byte x.tbl; every pair that loads is converted both ways.
//   odd:  byte 1 the kind, byte 2 the target length, bytes 3-4 and 5-6 the double-byte
//         and single-byte image lengths (little-endian), byte 7 the header length; then
//         the three images in that order, and the rest is the source text, converted
//         from 300 to 301 by the one entry "300 301 kind" with those tables.
//
// Source and target are exactly sized heap blocks, so the sanitizers catch any access
// outside them or outside a table image.
#include <ztk/ZTKConverter.h>
#include <ztk/ZTKError.h>

#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <string>

namespace {

// A private directory for the table files, removed at exit.
struct ScratchDir {
  std::string path;
  ScratchDir() {
    std::string tmpl = (std::filesystem::temp_directory_path() / "ztkfuzzconv.XXXXXX").string();
    if (mkdtemp(tmpl.data())) path = tmpl;
  }
  ~ScratchDir() {
    std::error_code ec;
    if (!path.empty()) std::filesystem::remove_all(path, ec);
  }
};

const std::string& scratchDir() {
  static const ScratchDir dir;
  return dir.path;
}

void writeFile(const std::string& name, const void* data, size_t size) {
  FILE* f = std::fopen((scratchDir() + "/" + name).c_str(), "wb");
  if (!f) return;
  if (size) std::fwrite(data, 1, size, f);
  std::fclose(f);
}

void writeFixedTables() {
  static bool done = false;
  if (done) return;
  done = true;
  std::string d(512 * 3, '\x11');
  std::memset(d.data(), 0, 256);
  d[0x81] = 1;
  d[0x82] = 2;
  std::string s(256, '\0');
  for (std::size_t i = 0; i < 256; ++i) s[i] = static_cast<char>(255 - i);
  const unsigned char h[] = {0x81, 0x82, 0x90, 0x90, 0x00};
  writeFile("d.tbl", d.data(), d.size());
  writeFile("s.tbl", s.data(), s.size());
  writeFile("h.tbl", h, sizeof h);
  writeFile("x.tbl", "x", 1);
}

// Converts `size` bytes from `from` to `to` into an exactly sized target.
void convertOnce(ZTKConverter& c, int from, int to, const uint8_t* data, size_t size,
                 size_t targetLength) {
  auto* source = static_cast<char*>(std::malloc(size ? size : 1));
  auto* target = static_cast<char*>(std::malloc(targetLength ? targetLength : 1));
  if (source && target) {
    if (size) std::memcpy(source, data, size);
    ZTKError err(nullptr);
    unsigned long n = c.convert(&err, from, to, source, size, target, targetLength);
    if (n > targetLength) std::abort();
  }
  std::free(source);
  std::free(target);
}

uint32_t le16(const uint8_t* p) {
  return uint32_t{p[0]} | (uint32_t{p[1]} << 8);
}

void idFileMode(const uint8_t* data, size_t size) {
  writeFixedTables();
  writeFile("ctbluse.tbl", data, size);
  ZTKConverter c(scratchDir().c_str());
  ZTKError err(nullptr);
  c.open(2, 1, &err);
  static const uint8_t kText[] = {'a', 0x81, 0x05, 0x0E, 0x82, 0x06, 0x0F, 'z', 0x90};
  if (c.idEntries && c.loadedTables) {
    for (int32_t i = 0; i < c.entryCount; ++i) {
      const ZTKConvIDEntry& e = c.idEntries[i];
      for (size_t cap : {size_t{0}, size_t{3}, sizeof kText, 2 * sizeof kText})
        convertOnce(c, e.fromCCSID, e.toCCSID, kText, sizeof kText, cap);
    }
  }
  c.close(&err);
}

void tablesMode(const uint8_t* data, size_t size) {
  constexpr size_t kHead = 8;
  if (size < kHead) return;
  const unsigned kind = data[1];
  const size_t targetLength = data[2];
  size_t dLen = le16(data + 3), sLen = le16(data + 5), hLen = data[7];
  const uint8_t* p = data + kHead;
  size_t left = size - kHead;
  auto take = [&](size_t& n) {
    if (n > left) n = left;
    const uint8_t* at = p;
    p += n;
    left -= n;
    return at;
  };
  const uint8_t* d = take(dLen);
  const uint8_t* s = take(sLen);
  const uint8_t* h = take(hLen);
  writeFile("fd.tbl", d, dLen);
  writeFile("fs.tbl", s, sLen);
  writeFile("fh.tbl", h, hLen);
  // The size fields ask for a little more than the files hold, as a damaged ID file may.
  char id[160];
  std::snprintf(id, sizeof id, "1\n300 301 %u fd.tbl %zX fs.tbl %zX fh.tbl %zX\n", kind,
                dLen + (data[0] & 2), sLen + (data[0] & 4), hLen + (data[0] & 8));
  writeFile("ctbluse.tbl", id, std::strlen(id));
  ZTKConverter c(scratchDir().c_str());
  ZTKError err(nullptr);
  if (c.open(2, 1, &err) == 0) convertOnce(c, 300, 301, p, left, targetLength);
  c.close(&err);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size == 0) return 0;
  if (data[0] & 1)
    tablesMode(data, size);
  else
    idFileMode(data + 1, size - 1);
  return 0;
}
