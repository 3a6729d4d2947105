// The driver's installation cache: kept registry keys, converters and trace-log settings,
// each with the identity of the files it was read from.
#include "ztkinstall.h"

#include <sys/stat.h>
#include <time.h>

#include <cstdint>
#include <map>
#include <string>
#include <tuple>
#include <utility>
#include <vector>

#include <ztk/ZTKError.h>
#include <ztk/ZTKTran.h>

#include "registry/ztk_registry.h"

namespace ztk::install {
namespace {

struct Identity {
  bool exists = false;
  dev_t dev = 0;
  ino_t ino = 0;
  off_t size = 0;
  int64_t mtimeNs = 0;
  bool operator==(const Identity&) const = default;
};

Identity identityOf(const std::string& path) {
  Identity id;
  struct stat st {};
  if (::stat(path.c_str(), &st) != 0) return id;
  id.exists = true;
  id.dev = st.st_dev;
  id.ino = st.st_ino;
  id.size = st.st_size;
  id.mtimeNs = static_cast<int64_t>(st.st_mtim.tv_sec) * 1000000000 + st.st_mtim.tv_nsec;
  return id;
}

int64_t nowMs() {
  timespec t{};
  ::clock_gettime(CLOCK_MONOTONIC, &t);
  return static_cast<int64_t>(t.tv_sec) * 1000 + t.tv_nsec / 1000000;
}

// The files something was read from, with their identities then.
struct Files {
  std::vector<std::pair<std::string, Identity>> files;
  int64_t checkedMs = 0;
  // True when every file is as it was; looks again at most once a second.
  bool unchanged() {
    const int64_t now = nowMs();
    if (now - checkedMs < 1000) return true;
    for (const auto& [path, id] : files)
      if (!(identityOf(path) == id)) return false;
    checkedMs = now;
    return true;
  }
  void add(const std::string& path) { files.emplace_back(path, identityOf(path)); }
};

struct KeyEntry {
  Files files;
  ztk::reg::Key* key = nullptr;
  KeyEntry() = default;
  KeyEntry(const KeyEntry&) = delete;
  KeyEntry& operator=(const KeyEntry&) = delete;
  ~KeyEntry() { ztk::reg::closeKey(key); }
};

struct ConverterEntry {
  Files files;
  std::unique_ptr<ZTKConverter> converter;
  ~ConverterEntry() {
    if (converter) {
      ZTKError scratch(nullptr);
      converter->close(&scratch);
    }
  }
};

struct TraceEntry {
  bool exists = false;
  int64_t checkedMs = 0;
};

struct Cache {
  std::map<std::pair<std::string, std::string>, std::unique_ptr<KeyEntry>> keys;
  std::map<std::tuple<std::string, int, int>, std::unique_ptr<ConverterEntry>> converters;
  std::map<std::string, TraceEntry> traces;
};

Cache* g_cache = nullptr;

}  // namespace

bool enabled() {
  return g_cache != nullptr;
}

ztk::reg::Key* registryKey(const char* keyPath) {
  if (!g_cache || !keyPath) return nullptr;
  auto id = std::make_pair(std::string(ztk::reg::registryPath()), std::string(keyPath));
  auto it = g_cache->keys.find(id);
  if (it != g_cache->keys.end()) {
    if (it->second->files.unchanged()) return it->second->key;
    g_cache->keys.erase(it);
  }
  auto entry = std::make_unique<KeyEntry>();
  entry->files.add(id.first);  // looked at before the read: a later change is seen
  entry->files.checkedMs = nowMs();
  if (!entry->files.files.front().second.exists) return nullptr;
  if (ztk::reg::openKey(keyPath, &entry->key) != ztk::reg::Status::ok) return nullptr;
  ztk::reg::Key* key = entry->key;
  g_cache->keys[id] = std::move(entry);
  return key;
}

ZTKConverter* converter(const char* dir, ZTKCnvsn language, int endian) {
  if (!g_cache || !dir) return nullptr;
  auto it = g_cache->converters.find({dir, static_cast<int>(language), endian});
  if (it == g_cache->converters.end()) return nullptr;
  if (it->second->files.unchanged()) return it->second->converter.get();
  g_cache->converters.erase(it);
  return nullptr;
}

void keepConverter(const char* dir, ZTKCnvsn language, int endian,
                   std::unique_ptr<ZTKConverter>& opened) {
  ZTKConverter* c = opened.get();
  if (!g_cache || !dir || !c) return;
  auto entry = std::make_unique<ConverterEntry>();
  // The files the open read: the conversion ID file and each entry's tables.
  const std::string base = std::string(dir) + "/";
  if (const ZTKLanguageRow* row = c->languageRow(language);
      row && row->idFileName && *row->idFileName)
    entry->files.add(base + row->idFileName);
  for (int32_t i = 0; i < c->entryCount && c->idEntries; ++i) {
    const ZTKConvIDEntry& e = c->idEntries[i];
    for (const char* name : {e.dbcsTableName, e.sbcsTableName, e.headerTableName})
      if (name[0] != '\0') entry->files.add(base + name);
  }
  // They were looked at after the read: one changed so lately that the change may have
  // come during the read is not trusted.
  timespec wall{};
  ::clock_gettime(CLOCK_REALTIME, &wall);
  const int64_t recent = (static_cast<int64_t>(wall.tv_sec) - 2) * 1000000000 + wall.tv_nsec;
  for (const auto& [path, id] : entry->files.files)
    if (!id.exists || id.mtimeNs > recent) return;
  entry->files.checkedMs = nowMs();
  entry->converter = std::move(opened);
  g_cache->converters[{dir, static_cast<int>(language), endian}] = std::move(entry);
}

bool traceExists(const char* path) {
  if (!path) return false;
  if (!g_cache) return true;  // unknown: the caller tries to open it
  const int64_t now = nowMs();
  TraceEntry& e = g_cache->traces[path];
  if (e.checkedMs == 0 || now - e.checkedMs >= 1000) {
    struct stat st {};
    e.exists = ::stat(path, &st) == 0;
    e.checkedMs = now;
  }
  return e.exists;
}

}  // namespace ztk::install

void ztkTranKeepInstallation(bool keep) {
  if (keep && !ztk::install::g_cache) ztk::install::g_cache = new ztk::install::Cache;
  if (!keep && ztk::install::g_cache) {
    delete ztk::install::g_cache;
    ztk::install::g_cache = nullptr;
  }
}
