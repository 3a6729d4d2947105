/*
 * Checks PageKeys and pageKeyPath against real files, since file type, mode and size decide
 * whether a key is accepted. Each test works in a temporary folder of its own and passes load a
 * flag that says whether a missing key may be made. A loaded object then signs six page values and
 * verifies signatures, also ones made under a key renamed to ".previous". One test forks processes
 * that race to make the key, and the last one points ZTK_REGISTRY at its own file and puts the
 * variable back.
 */
#include "page_sign.h"

#include <gtest/gtest.h>
#include <openssl/evp.h>
#include <openssl/hmac.h>
#include <stdlib.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

namespace ztkcgi {
namespace {

namespace fs = std::filesystem;

// Gives the raw bytes, zeros included. A file that cannot be opened gives an empty string, so the
// comparison in the test fails instead of throwing.
std::string readFile(const fs::path& path) {
  std::ifstream in(path, std::ios::binary);
  std::stringstream s;
  s << in.rdbuf();
  return s.str();
}

class PageKeysTest : public testing::Test {
 protected:
  void SetUp() override {
    char tmpl[] = "/tmp/ztkpagekey-XXXXXX";
    // mkdtemp writes the chosen name over the X's, so the template must be a writable array and
    // dir_ is read from it only afterwards.
    ASSERT_NE(::mkdtemp(tmpl), nullptr);
    dir_ = tmpl;
    path_ = (dir_ / "pagekey").string();
  }
  void TearDown() override {
    // With an error code a failed removal does not throw out of TearDown.
    std::error_code ec;
    fs::remove_all(dir_, ec);
  }
  void writeKey(const fs::path& path, const std::string& bytes, fs::perms mode) {
    // The unnamed stream is closed at the end of this statement, so the bytes are in the file
    // before its mode is set. The mode is set explicitly because the umask would otherwise shape
    // it.
    std::ofstream(path, std::ios::binary) << bytes;
    fs::permissions(path, mode);
  }
  fs::path dir_;
  std::string path_;
  const SignedValues page_{"ACCTCNV", "830504SB", "ZTKIC9DW", "1798000000", "517", "ACCTL2"};
};

TEST_F(PageKeysTest, MakesTheKeyOnceAndSignsWithIt) {
  std::string why;
  PageKeys keys;
  EXPECT_EQ(keys.load(path_, false, why), PageKeys::Load::kAbsent);
  EXPECT_FALSE(fs::exists(path_)) << "only a new conversation makes the key";
  ASSERT_EQ(keys.load(path_, true, why), PageKeys::Load::kLoaded) << why;
  struct stat st {};
  // lstat does not follow a symbolic link, so a link in place of the key would fail the regular
  // file check.
  ASSERT_EQ(::lstat(path_.c_str(), &st), 0);
  EXPECT_TRUE(S_ISREG(st.st_mode));
  EXPECT_EQ(st.st_mode & 0777, 0600u);
  EXPECT_EQ(st.st_size, 32);
  EXPECT_EQ(std::distance(fs::directory_iterator(dir_), fs::directory_iterator()), 1)
      << "no temporary file is left";

  // The signature is HMAC-SHA256 under the file's bytes.
  const std::string key = readFile(path_);
  std::string text = "ztk-cgi conversation page 1";
  for (std::string_view v :
       {page_.tranName, page_.convID, page_.ruName, page_.dateTime, page_.millisecs, page_.lpage}) {
    // Each value is preceded by its length in four bytes, highest first. The values here are
    // short, so only the last byte is set: "ACCTCNV" gives 0 0 0 7.
    const char len[4] = {0, 0, 0, static_cast<char>(v.size())};
    // The length is appended with an explicit count, as its zero bytes would end a C string.
    text.append(len, 4).append(v);
  }
  unsigned char mac[32];
  unsigned int n = 0;
  HMAC(EVP_sha256(), key.data(), 32, reinterpret_cast<const unsigned char*>(text.data()),
       text.size(), mac, &n);
  std::string hex;
  for (unsigned char b : mac) {
    static const char d[] = "0123456789abcdef";
    // High half first: the byte 0xAF gives "af", and 32 bytes give 64 characters.
    hex += d[b >> 4];
    hex += d[b & 15];
  }
  EXPECT_EQ(keys.sign(page_), hex);

  PageKeys again;
  // Creation is allowed here too, so the test shows that it does not replace a key that is already
  // there.
  ASSERT_EQ(again.load(path_, true, why), PageKeys::Load::kLoaded) << why;
  EXPECT_EQ(readFile(path_), key) << "an existing key is kept";
  EXPECT_TRUE(again.verify(page_, hex));
}

TEST_F(PageKeysTest, SignatureBindsEveryValue) {
  std::string why;
  PageKeys keys;
  ASSERT_EQ(keys.load(path_, true, why), PageKeys::Load::kLoaded) << why;
  const std::string sig = keys.sign(page_);
  EXPECT_TRUE(keys.verify(page_, sig));
  // One copy for each signed value; each copy then differs from the signed page in that value
  // alone.
  std::vector<SignedValues> changed(6, page_);
  changed[0].tranName = "PARTUPD";  // a page of another transaction of the same site
  changed[1].convID = "830504SC";
  changed[2].ruName = "ZTKIC9DX";
  changed[3].dateTime = "1798000001";
  changed[4].millisecs = "518";
  changed[5].lpage = "ACCTL3";
  for (size_t i = 0; i < changed.size(); ++i)
    EXPECT_FALSE(keys.verify(changed[i], sig)) << "value " << i;
  // Values that run into each other do not give the same text.
  SignedValues shifted = page_;
  // Joined without lengths, both pages hold the same "830504SBZTKIC9DW". Only the lengths differ:
  // 8 and 8 in the signed page, 16 and 0 here.
  shifted.convID = "830504SBZTKIC9DW";
  shifted.ruName = "";
  EXPECT_FALSE(keys.verify(shifted, sig));
  // An empty signature, one of 63 characters, one of 65, and one of the right length with wrong
  // digits.
  for (std::string bad : {std::string(), sig.substr(1), sig + "0", std::string(64, '0')})
    EXPECT_FALSE(keys.verify(page_, bad)) << bad;
}

TEST_F(PageKeysTest, PreviousKeyIsAcceptedWhileItsFileExists) {
  std::string why;
  PageKeys old;
  ASSERT_EQ(old.load(path_, true, why), PageKeys::Load::kLoaded) << why;
  const std::string oldSig = old.sign(page_);
  // Renaming turns the current key into the previous one and leaves path_ free, so the next load
  // makes a new key.
  fs::rename(path_, path_ + ".previous");
  PageKeys keys;
  ASSERT_EQ(keys.load(path_, true, why), PageKeys::Load::kLoaded) << why;
  EXPECT_NE(keys.sign(page_), oldSig);
  EXPECT_TRUE(keys.verify(page_, oldSig));
  EXPECT_TRUE(keys.verify(page_, keys.sign(page_)));
  fs::remove(path_ + ".previous");
  PageKeys later;
  // Creation is off, so this load can only succeed with the key that the second load made.
  ASSERT_EQ(later.load(path_, false, why), PageKeys::Load::kLoaded) << why;
  EXPECT_FALSE(later.verify(page_, oldSig));
  EXPECT_TRUE(later.verify(page_, keys.sign(page_)));
}

TEST_F(PageKeysTest, RefusesKeyFilesThatAreNotWhatTheySeem) {
  const std::string good(32, 'k');
  const struct {
    const char* what;
    bool previous;  // the bad file is the previous key
    // Text that must appear in the message from load.
    std::string reason;
  } cases[] = {
      {"readable by the group", false, "chmod 600"},
      {"too short", false, "exactly 32 bytes"},
      {"a symbolic link", false, "cannot open"},
      {"a FIFO", false, "not a regular file"},
      {"a folder", false, "not a regular file"},
      {"previous key readable by others", true, "chmod 600"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    std::error_code ec;
    // remove_all also clears the folder case, and it removes a symbolic link without touching its
    // target.
    for (const auto& p : {path_, path_ + ".previous"}) fs::remove_all(p, ec);
    const std::string bad = c.previous ? path_ + ".previous" : path_;
    // The current key is good here, so the refusal can only come from the previous one.
    if (c.previous) writeKey(path_, good, fs::perms(0600));
    // The name of the case selects how the bad file is built. Opening a FIFO for reading normally
    // waits for a writer, so that case would hang if load waited too.
    const std::string what = c.what;
    if (what == "readable by the group" || what == "previous key readable by others")
      writeKey(bad, good, fs::perms(0640));
    else if (what == "too short")
      writeKey(bad, good.substr(1), fs::perms(0600));
    else if (what == "a symbolic link") {
      // The target has the right size and mode, so the link itself is the only thing to refuse.
      writeKey(dir_ / "elsewhere", good, fs::perms(0600));
      fs::create_symlink(dir_ / "elsewhere", bad);
    } else if (what == "a FIFO")
      ASSERT_EQ(::mkfifo(bad.c_str(), 0600), 0);
    else
      fs::create_directory(bad);
    std::string why;
    PageKeys keys;
    EXPECT_EQ(keys.load(path_, true, why), PageKeys::Load::kBroken);
    EXPECT_NE(why.find(c.reason), std::string::npos) << why;
    // The message must name the file at fault, which is the ".previous" path in the last case.
    EXPECT_NE(why.find(bad), std::string::npos) << why;
    EXPECT_TRUE(keys.sign(page_).empty());
  }
}

// Many first requests at once: one key wins, and every process signs with it.
TEST_F(PageKeysTest, ConcurrentFirstUsesAgreeOnOneKey) {
  constexpr int kProcs = 8;
  std::vector<pid_t> pids;
  for (int i = 0; i < kProcs; ++i) {
    pid_t pid = ::fork();
    ASSERT_GE(pid, 0);
    if (pid == 0) {
      // A failed assertion in a child would not reach the parent, so the exit status carries the
      // result. _exit also skips the fixture's TearDown, which would delete the folder under the
      // other processes.
      std::string why;
      PageKeys keys;
      if (keys.load(path_, true, why) != PageKeys::Load::kLoaded) ::_exit(1);
      // The stream is closed within this statement; _exit would not flush it later.
      std::ofstream(path_ + ".sig" + std::to_string(i)) << keys.sign(page_);
      ::_exit(0);
    }
    pids.push_back(pid);
  }
  for (pid_t pid : pids) {
    int status = 0;
    ASSERT_EQ(::waitpid(pid, &status, 0), pid);
    EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0);
  }
  std::string why;
  PageKeys keys;
  // Creation is off: the parent must find the key that the children agreed on.
  ASSERT_EQ(keys.load(path_, false, why), PageKeys::Load::kLoaded) << why;
  for (int i = 0; i < kProcs; ++i)
    EXPECT_EQ(readFile(path_ + ".sig" + std::to_string(i)), keys.sign(page_));
  for (const auto& e : fs::directory_iterator(dir_))
    EXPECT_EQ(e.path().filename().string().find(".new-"), std::string::npos) << e.path();
}

TEST_F(PageKeysTest, KeyPathFromTheRegistryOrTheInstallation) {
  const fs::path registry = dir_ / "registry";
  const char* saved = std::getenv("ZTK_REGISTRY");
  // Copied before setenv, which may make the pointer from getenv invalid. After that, saved only
  // tells whether the variable was set.
  const std::string keep = saved != nullptr ? saved : "";
  ::setenv("ZTK_REGISTRY", registry.c_str(), 1);
  const std::string section =
      "[SOFTWARE\\Corvane\\ObjectHarbor\\CURRENT_VERSION]\nBASE_DIR = REG_SZ:/b\n";
  // The folder gives the same form of path with or without its final slash. A PAGEKEYFILE value
  // wins over the folder; if it is relative, empty or of another type, the result is a refusal,
  // not a fall back to the folder.
  const struct {
    std::string extra;  // registry lines after BASE_DIR
    const char* installDir;
    std::string path;  // "" when refused
  } cases[] = {
      {"", "/opt/ztk/samples/Txrzepa/Portico/", "/opt/ztk/samples/Txrzepa/Portico/pagekey"},
      {"", "/opt/ztk", "/opt/ztk/pagekey"},
      {"PAGEKEYFILE = REG_SZ:/etc/ztk/page.key\n", "/opt/ztk/", "/etc/ztk/page.key"},
      {"PAGEKEYFILE = REG_SZ:/etc/ztk/page.key\n", nullptr, "/etc/ztk/page.key"},
      {"PAGEKEYFILE = REG_SZ:page.key\n", "/opt/ztk/", ""},
      {"PAGEKEYFILE = REG_SZ:\n", "/opt/ztk/", ""},
      {"PAGEKEYFILE = REG_DWORD:1\n", "/opt/ztk/", ""},
      {"", nullptr, ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.extra + (c.installDir != nullptr ? c.installDir : "(no installation)"));
    // Opening the stream truncates the file, so no lines of the case before remain.
    std::ofstream(registry) << section << c.extra;
    std::string path, why;
    EXPECT_EQ(pageKeyPath(c.installDir, path, why), !c.path.empty()) << why;
    if (c.path.empty()) {
      EXPECT_FALSE(why.empty());
    } else {
      EXPECT_EQ(path, c.path);
    }
  }
  // A variable that was not set must be unset again; setting it to "" would leave it present.
  if (saved != nullptr)
    ::setenv("ZTK_REGISTRY", keep.c_str(), 1);
  else
    ::unsetenv("ZTK_REGISTRY");
}

}  // namespace
}  // namespace ztkcgi
