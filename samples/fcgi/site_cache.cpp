/*
 * Answers lookups of configuration files, descriptors and file presence from three tables keyed by
 * path. Each lookup first asks fresh for a usable entry; on null it does the load, if any, and
 * stores the outcome under the identity that fresh has just taken. The configs snapshot reads its
 * table without looking at the disk.
 */
#include "site_cache.h"

#include "fcgi_status.h"

namespace ztkfcgi {

FileIdentity FileIdentity::of(const std::string& path) {
  FileIdentity id;
  struct stat st {};
  if (::stat(path.c_str(), &st) != 0) return id;
  id.exists = true;
  id.dev = st.st_dev;
  id.ino = st.st_ino;
  id.size = st.st_size;
  // Seconds and nanoseconds join in one number: 2 s and 5 ns give 2000000005.
  id.mtimeNs = static_cast<int64_t>(st.st_mtim.tv_sec) * 1000000000 + st.st_mtim.tv_nsec;
  return id;
}

SiteCache::SiteCache(std::function<int64_t()> clockMs) : clock_(std::move(clockMs)) {}

int64_t SiteCache::nowMs() const {
  return clock_ ? clock_() : monotonicMs();
}

SiteCache::Entry* SiteCache::fresh(std::map<std::string, Entry>& table, const std::string& path,
                                   FileIdentity& now) {
  const int64_t t = nowMs();
  auto it = table.find(path);
  // An entry checked at 5000 is served without a stat up to 5999 and looked at again from 6000.
  // `now` is not filled in here, so callers may use it only after a null return.
  if (it != table.end() && t - it->second.checkedMs < 1000) return &it->second;
  ++looks_;
  now = FileIdentity::of(path);
  if (it != table.end()) {
    if (now.exists && now == it->second.identity) {
      it->second.checkedMs = t;
      return &it->second;
    }
    // Erased before the reload, so a file that has gone leaves no old answer behind.
    table.erase(it);
  }
  return nullptr;
}

ztkcgi::CgiError SiteCache::config(const std::string& path, ztkcgi::CgiConfig& config,
                                   std::string& why) {
  FileIdentity now;
  if (Entry* e = fresh(configs_, path, now)) {
    if (e->result == ztkcgi::CgiError::kNone) config = e->config;
    why = e->why;
    return e->result;
  }
  ++loads_;
  ztkcgi::CgiConfig loaded;
  ztkcgi::CgiError result = ztkcgi::loadConfig(path, loaded, why);
  // The identity dates from before the load, so a file edited in between differs at the next look
  // and is loaded again. kNoConfig is left out because the file can vanish after the stat.
  if (now.exists && result != ztkcgi::CgiError::kNoConfig) {
    Entry& e = configs_[path];
    e.identity = now;
    e.checkedMs = nowMs();
    e.result = result;
    e.config = loaded;
    e.why = why;
  }
  // On an error the caller's config stays as it was.
  if (result == ztkcgi::CgiError::kNone) config = std::move(loaded);
  return result;
}

std::shared_ptr<ztkcgi::FormatView> SiteCache::descriptor(const std::string& path,
                                                          std::string& why) {
  FileIdentity now;
  if (Entry* e = fresh(descriptors_, path, now)) {
    why = e->why;
    return e->view;
  }
  ++loads_;
  std::shared_ptr<ztkcgi::FormatView> view = ztkcgi::loadDescriptor(path, why);
  if (now.exists) {
    Entry& e = descriptors_[path];
    e.identity = now;
    e.checkedMs = nowMs();
    // A null view is stored too, with its reason, which spares reloading a broken descriptor.
    // Callers share ownership, so a view in use outlives its entry.
    e.view = view;
    e.why = why;
  }
  return view;
}

bool SiteCache::present(const std::string& path) {
  FileIdentity now;
  if (fresh(presence_, path, now) != nullptr) return true;
  if (!now.exists) return false;
  Entry& e = presence_[path];
  e.identity = now;
  e.checkedMs = nowMs();
  return true;
}

std::map<std::string, ztkcgi::CgiConfig> SiteCache::configs() const {
  std::map<std::string, ztkcgi::CgiConfig> out;
  for (const auto& [path, e] : configs_)
    if (e.result == ztkcgi::CgiError::kNone) out[path] = e.config;
  return out;
}

}  // namespace ztkfcgi
