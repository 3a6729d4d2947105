/*
 * Drives the cache over real files in a temporary folder, with a clock that moves only when a test
 * changes now_. The tests rewrite or remove files, step the clock around the one-second limit, and
 * compare the answers with the load and look counters. Each test gets its own folder and an empty
 * cache.
 */
#include "site_cache.h"

#include <gtest/gtest.h>
#include <stdlib.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>

namespace ztkfcgi {
namespace {

namespace fs = std::filesystem;

class SiteCacheTest : public testing::Test {
 protected:
  void SetUp() override {
    char tmpl[] = "/tmp/ztksitecache-XXXXXX";
    // mkdtemp replaces the X characters in place, so the template must be a writable array.
    ASSERT_NE(::mkdtemp(tmpl), nullptr);
    dir_ = tmpl;
    conf_ = (dir_ / "t.conf").string();
    write("A");
  }
  void TearDown() override { fs::remove_all(dir_); }
  void write(const std::string& title) {
    std::ofstream(conf_) << "transaction = T\ndescriptor = d.desc\nlpage = L\nhost = h\n"
                         << "port = 1\ntxr = X\ntitle = " << title << "\n";
  }
  std::string title() {
    ztkcgi::CgiConfig c;
    std::string why;
    EXPECT_EQ(cache_.config(conf_, c, why), ztkcgi::CgiError::kNone) << why;
    return c.title;
  }
  fs::path dir_;
  std::string conf_;
  int64_t now_ = 1000000;
  // The lambda reads now_ at each call, so a test advances the cache's time by adding to it.
  SiteCache cache_{[this] { return now_; }};
};

TEST_F(SiteCacheTest, LooksAtAFileAtMostOnceASecondAndReloadsItWhenItChanged) {
  EXPECT_EQ(title(), "A");
  EXPECT_EQ(cache_.loads(), 1u);
  write("Bee");  // another size: a change however coarse the clock of the file system
  // The age is now 999 ms, just under the limit; one more millisecond below makes it 1000 and
  // brings the second look.
  now_ += 999;
  EXPECT_EQ(title(), "A") << "within the second: not looked at";
  EXPECT_EQ(cache_.looks(), 1u);
  now_ += 1;
  EXPECT_EQ(title(), "Bee");
  EXPECT_EQ(cache_.loads(), 2u);
  // Past the limit again, so the file is looked at a third time, but its identity matches and the
  // load count stays at 2.
  now_ += 5000;
  EXPECT_EQ(title(), "Bee");
  EXPECT_EQ(cache_.loads(), 2u) << "unchanged: kept";
  EXPECT_EQ(cache_.looks(), 3u);
  // Relative paths resolve from the configuration file's folder.
  ztkcgi::CgiConfig c;
  std::string why;
  cache_.config(conf_, c, why);
  EXPECT_EQ(c.descriptor, (dir_ / "d.desc").string());
}

TEST_F(SiteCacheTest, BrokenFilesKeepTheirErrorAndMissingOnesAreNeverKept) {
  // Replaces the valid file from SetUp before the cache has read it, so the broken load is the
  // first one counted.
  std::ofstream(conf_) << "port = 0\n";
  ztkcgi::CgiConfig c;
  std::string why, first;
  EXPECT_EQ(cache_.config(conf_, c, first), ztkcgi::CgiError::kBadConfig);
  EXPECT_EQ(cache_.config(conf_, c, why), ztkcgi::CgiError::kBadConfig);
  EXPECT_EQ(why, first);
  EXPECT_EQ(cache_.loads(), 1u);
  fs::remove(conf_);
  // Without this step the kept error would still be served for the removed file.
  now_ += 1000;
  EXPECT_EQ(cache_.config(conf_, c, why), ztkcgi::CgiError::kNoConfig);
  EXPECT_FALSE(cache_.present(conf_));
  write("Back");
  // The clock has not moved since the false answer, so a remembered absence would show here.
  EXPECT_TRUE(cache_.present(conf_)) << "a missing file is looked for every time";
  EXPECT_EQ(title(), "Back");
  // A descriptor that does not load: null with the reason, the same each time.
  std::ofstream(dir_ / "bad.desc") << "nonsense\n";
  std::string w1, w2;
  EXPECT_EQ(cache_.descriptor((dir_ / "bad.desc").string(), w1), nullptr);
  EXPECT_EQ(cache_.descriptor((dir_ / "bad.desc").string(), w2), nullptr);
  EXPECT_FALSE(w1.empty());
  EXPECT_EQ(w1, w2);
}

}  // namespace
}  // namespace ztkfcgi
