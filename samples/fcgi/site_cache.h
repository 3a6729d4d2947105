// The installation files that a ztk-fcgi worker keeps between requests: each transaction's
// configuration file and each descriptor, loaded once and used again while the file keeps
// its identity (device, inode), size and modification time.  A file is looked at (stat) at
// most once a second; an edited, replaced or deleted file takes effect on the first request
// after that look, with exactly the answer and errors a fresh read gives (a broken file is
// kept as broken until it changes).  A file that cannot be found is never kept.
#ifndef ZTK_SAMPLES_FCGI_SITE_CACHE_H
#define ZTK_SAMPLES_FCGI_SITE_CACHE_H

#include <sys/stat.h>

#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <string>

#include "cgi_app.h"

namespace ztkfcgi {

// What a file is now; `exists` false when stat fails.
struct FileIdentity {
  bool exists = false;
  dev_t dev = 0;
  ino_t ino = 0;
  off_t size = 0;
  int64_t mtimeNs = 0;
  bool operator==(const FileIdentity&) const = default;
  static FileIdentity of(const std::string& path);
};

class SiteCache : public ztkcgi::SiteFiles {
 public:
  // `clockMs` gives the time in milliseconds (monotonic); tests pass their own.
  explicit SiteCache(std::function<int64_t()> clockMs = {});

  ztkcgi::CgiError config(const std::string& path, ztkcgi::CgiConfig& config,
                          std::string& why) override;
  std::shared_ptr<ztkcgi::FormatView> descriptor(const std::string& path,
                                                 std::string& why) override;
  // True when the file at `path` exists, by the same once-a-second look.
  bool present(const std::string& path);
  // Every configuration file kept now (for the status page's conversation count).
  std::map<std::string, ztkcgi::CgiConfig> configs() const;
  // Loads and stat calls so far (for the tests).
  uint64_t loads() const { return loads_; }
  uint64_t looks() const { return looks_; }

 private:
  struct Entry {
    FileIdentity identity;
    int64_t checkedMs = 0;
    ztkcgi::CgiError result = ztkcgi::CgiError::kNone;  // configuration files
    ztkcgi::CgiConfig config;
    std::shared_ptr<ztkcgi::FormatView> view;  // descriptors (null: broken)
    std::string why;
  };
  // The entry of `path` when it may be used as it is (checked within the last second, or
  // its file unchanged since); else null, with `now` the identity to load under.
  Entry* fresh(std::map<std::string, Entry>& table, const std::string& path, FileIdentity& now);
  int64_t nowMs() const;

  std::function<int64_t()> clock_;
  std::map<std::string, Entry> configs_, descriptors_, presence_;
  uint64_t loads_ = 0, looks_ = 0;
};

}  // namespace ztkfcgi

#endif
