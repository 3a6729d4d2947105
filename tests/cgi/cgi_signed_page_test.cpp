// ztk-cgi as a process: the signature that every page of a running conversation carries.
// A page whose hidden values were changed, or that this gateway never wrote, is refused
// before the runtime sees it: the simulator is not contacted and no state file is touched.
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <filesystem>
#include <fstream>
#include <map>
#include <sstream>
#include <string>

#include "cgi_site.h"
#include "hostsim_process.h"

namespace ztktest {
namespace {

std::string readFile(const fs::path& path) {
  std::ifstream in(path, std::ios::binary);
  std::stringstream s;
  s << in.rdbuf();
  return s.str();
}

constexpr const char* kDrop = "<drop>";

class CgiSignedPage : public testing::Test {
 protected:
  CgiSignedPage() : sim_({"--log", (site_.root() / "hostsim.log").string()}) {}
  void SetUp() override {
    ASSERT_TRUE(sim_.ok()) << sim_.error();
    site_.configure("acctcnv", "ACCTCNV", "acctcnv.desc", "ACCTL1", sim_.portText());
  }
  // The first screen's reply of a new conversation for `account`.
  CgiPage open(const std::string& account) {
    CgiPage first = site_.get("acctcnv", "");
    return site_.post("acctcnv", first.hiddenForm() + "ACCTNO=" + account);
  }
  // `page`'s hidden fields with `changes` applied (kDrop leaves the field out), then
  // `fields` and the button.
  CgiPage submit(const CgiPage& page, const std::map<std::string, std::string>& changes,
                 const std::string& fields, const std::string& button = "ZTKCONT") {
    std::string form;
    for (const auto& [name, value] : page.hidden()) {
      auto c = changes.find(name);
      if (c != changes.end() && c->second == kDrop) continue;
      form += formEncode(name) + "=" + formEncode(c != changes.end() ? c->second : value) + "&";
    }
    return site_.post("acctcnv", form + fields + "&ZTKTERM=" + button);
  }
  // The host contacts so far: each connection the simulator accepted.
  int hostContacts() const {
    std::istringstream log(readFile(site_.root() / "hostsim.log"));
    int n = 0;
    for (std::string line; std::getline(log, line);)
      if (line.find(" OPEN") != std::string::npos) ++n;
    return n;
  }
  // Every state file with its text.
  std::map<std::string, std::string> stateFolder() const {
    std::map<std::string, std::string> files;
    for (const auto& name : site_.stateFiles())
      files[name] = readFile(site_.installDir() / "ztkdata" / name);
    return files;
  }
  fs::path keyPath() const { return site_.installDir() / "pagekey"; }

  CgiSite site_;
  HostsimProcess sim_;
};

TEST_F(CgiSignedPage, ConversationPagesCarryASignatureUnderAKeyMadeOnce) {
  CgiPage first = site_.get("acctcnv", "");
  EXPECT_EQ(first.hiddenValue("ZTKSIG"), "<none>") << "a first page holds nothing to protect";
  EXPECT_FALSE(fs::exists(keyPath()));
  CgiPage screen1 = site_.post("acctcnv", first.hiddenForm() + "ACCTNO=10000001");
  ASSERT_TRUE(screen1.has("J SMITH")) << screen1.body;
  // The hidden fields keep their names, values and order (ZTKTERM comes from the button
  // pressed); the signature follows them.
  const auto hidden = screen1.hidden();
  ASSERT_EQ(hidden.size(), 6u) << screen1.body;
  const char* names[] = {"ConvID", "RUName", "DateTime", "Millisecs", "LPageName"};
  for (size_t i = 0; i < 5; ++i) EXPECT_EQ(hidden[i].first, names[i]);
  EXPECT_EQ(screen1.hiddenValue("LPageName"), "ACCTL2");
  EXPECT_EQ(hidden[5].first, "ZTKSIG");
  EXPECT_EQ(hidden[5].second.size(), 64u);
  EXPECT_EQ(hidden[5].second.find_first_not_of("0123456789abcdef"), std::string::npos);

  // The key file: 32 bytes that only the gateway's user may read.
  struct stat st {};
  ASSERT_EQ(::stat(keyPath().c_str(), &st), 0);
  EXPECT_TRUE(S_ISREG(st.st_mode));
  EXPECT_EQ(st.st_mode & 0777, 0600u);
  EXPECT_EQ(st.st_size, 32);
  const std::string key = readFile(keyPath());
  EXPECT_TRUE(site_.stateFiles().size() == 1u) << "the key is not in the state folder";

  CgiPage screen2 = submit(screen1, {}, "AMOUNT=250.00");
  EXPECT_TRUE(screen2.has("1750.00")) << screen2.body;
  EXPECT_NE(screen2.hiddenValue("ZTKSIG"), screen1.hiddenValue("ZTKSIG"));
  EXPECT_EQ(readFile(keyPath()), key) << "the key is made once";
  CgiPage screen3 = submit(screen2, {}, "CONFIRM=Y");
  EXPECT_TRUE(screen3.has("DEPOSIT POSTED")) << screen3.body;
}

TEST_F(CgiSignedPage, HostileHiddenFieldsAreRefusedBeforeTheRuntime) {
  CgiPage mine = open("10000001");
  CgiPage other = open("10000002");  // another user's conversation
  ASSERT_TRUE(mine.has("J SMITH")) << mine.body;
  ASSERT_TRUE(other.has("A JONES")) << other.body;
  const std::string sig = mine.hiddenValue("ZTKSIG");
  std::string flipped = sig;
  flipped[10] = flipped[10] == '0' ? '1' : '0';
  std::string upper = sig;
  for (char& c : upper) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
  const struct {
    const char* what;
    std::map<std::string, std::string> changes;  // "" drops the field
    std::string button;
  } cases[] = {
      {"no signature", {{"ZTKSIG", kDrop}}, "ZTKCONT"},
      {"empty signature", {{"ZTKSIG", ""}}, "ZTKCONT"},
      {"one digit changed", {{"ZTKSIG", flipped}}, "ZTKCONT"},
      {"upper-case digits", {{"ZTKSIG", upper}}, "ZTKCONT"},
      {"signature cut short", {{"ZTKSIG", sig.substr(0, 63)}}, "ZTKCONT"},
      {"signature of another page", {{"ZTKSIG", other.hiddenValue("ZTKSIG")}}, "ZTKCONT"},
      // Skipping the amount screen straight to the confirmation.
      {"input page skipped", {{"LPageName", "ACCTL3"}}, "ZTKCONT"},
      {"another live conversation ended",
       {{"ConvID", other.hiddenValue("ConvID")}, {"RUName", other.hiddenValue("RUName")}},
       "ZTKEND"},
      {"guessed conversation, no signature",
       {{"ConvID", other.hiddenValue("ConvID")}, {"ZTKSIG", kDrop}},
       "ZTKEND"},
      {"RU name changed", {{"RUName", "ZZZZ0001"}}, "ZTKCONT"},
      {"time stamp changed", {{"DateTime", "1"}}, "ZTKCONT"},
      {"milliseconds changed", {{"Millisecs", "999"}}, "ZTKCONT"},
  };
  const int contacts = hostContacts();
  const auto folder = stateFolder();
  ASSERT_EQ(folder.size(), 2u);
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    CgiPage page = submit(mine, c.changes, "AMOUNT=1.00", c.button);
    EXPECT_EQ(page.status, 400) << page.body;
    EXPECT_TRUE(page.has("not written by this gateway or has been changed")) << page.body;
    EXPECT_NE(page.log.find("ACCTCNV [request "), std::string::npos) << page.log;
    EXPECT_NE(page.log.find("]: request refused"), std::string::npos) << page.log;
    EXPECT_EQ(hostContacts(), contacts) << "the host was contacted";
    EXPECT_EQ(stateFolder(), folder) << "a state file was touched";
  }

  // Both conversations go on as if nothing had been sent.
  CgiPage mine2 = submit(mine, {}, "AMOUNT=5.00");
  EXPECT_TRUE(mine2.has("1505.00")) << mine2.body;
  CgiPage other2 = submit(other, {}, "AMOUNT=5.00");
  EXPECT_TRUE(other2.has("CONFIRM DEPOSIT")) << other2.body;
}

TEST_F(CgiSignedPage, PreviousKeyIsAcceptedUntilItIsRemoved) {
  CgiPage a = open("10000001");
  CgiPage b = open("10000002");
  ASSERT_TRUE(a.has("J SMITH") && b.has("A JONES")) << a.body << b.body;
  const std::string oldKey = readFile(keyPath());
  // Rotation: the key becomes the previous one; the next new conversation makes a new key.
  fs::rename(keyPath(), site_.installDir() / "pagekey.previous");
  CgiPage c = open("10000001");
  ASSERT_TRUE(c.has("J SMITH")) << c.body;
  ASSERT_TRUE(fs::exists(keyPath()));
  EXPECT_NE(readFile(keyPath()), oldKey);

  CgiPage a2 = submit(a, {}, "AMOUNT=10.00");
  EXPECT_TRUE(a2.has("CONFIRM DEPOSIT")) << "a page of the previous key: " << a2.body;
  CgiPage c2 = submit(c, {}, "AMOUNT=10.00");
  EXPECT_TRUE(c2.has("CONFIRM DEPOSIT")) << c2.body;

  fs::remove(site_.installDir() / "pagekey.previous");
  const int contacts = hostContacts();
  const auto folder = stateFolder();
  CgiPage b2 = submit(b, {}, "AMOUNT=10.00");
  EXPECT_EQ(b2.status, 400) << "the previous key is gone: " << b2.body;
  EXPECT_EQ(hostContacts(), contacts);
  EXPECT_EQ(stateFolder(), folder);
  // Pages of the current key still go on.
  CgiPage a3 = submit(a2, {}, "CONFIRM=Y");
  EXPECT_TRUE(a3.has("DEPOSIT POSTED")) << a3.body;
}

TEST_F(CgiSignedPage, KeyFileNamedInTheRegistry) {
  const fs::path keys = site_.root() / "keys";
  fs::create_directories(keys);
  site_.addRegistry("PAGEKEYFILE = REG_SZ:" + (keys / "page.key").string() + "\n");
  CgiPage screen1 = open("10000001");
  ASSERT_TRUE(screen1.has("J SMITH")) << screen1.body;
  EXPECT_TRUE(fs::exists(keys / "page.key"));
  EXPECT_FALSE(fs::exists(keyPath()));
  CgiPage screen2 = submit(screen1, {}, "AMOUNT=250.00");
  EXPECT_TRUE(screen2.has("1750.00")) << screen2.body;
}

// A key the gateway cannot use stops conversations at their start, with a server error
// that tells the administrator what to do, and the host never hears of them.
TEST_F(CgiSignedPage, UnusableKeyFileGivesAServerErrorBeforeTheHost) {
  const struct {
    const char* what;
    std::string registry;  // added to the registry
    std::string key;       // written to the default key file, with mode 0644; "" for none
    std::string log;
  } cases[] = {
      {"readable by others", "", std::string(32, 'k'), "chmod 600"},
      {"wrong size", "", "short", "exactly 32 bytes"},
      {"relative path in the registry", "PAGEKEYFILE = REG_SZ:keys/page.key\n", "",
       "absolute path"},
  };
  const int contacts = hostContacts();
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    site_.configure("acctcnv", "ACCTCNV", "acctcnv.desc", "ACCTL1", sim_.portText());
    std::error_code ec;
    fs::remove(keyPath(), ec);
    if (!c.registry.empty()) site_.addRegistry(c.registry);
    if (!c.key.empty()) {
      std::ofstream(keyPath()) << c.key;
      fs::permissions(keyPath(), c.key.size() == 32 ? fs::perms(0644) : fs::perms(0600));
    }
    CgiPage first = site_.get("acctcnv", "");
    CgiPage page = site_.post("acctcnv", first.hiddenForm() + "ACCTNO=10000001");
    EXPECT_EQ(page.status, 500) << page.body;
    EXPECT_TRUE(page.has("cannot sign or check its conversation pages")) << page.body;
    EXPECT_NE(page.log.find(c.log), std::string::npos) << page.log;
    EXPECT_EQ(hostContacts(), contacts);
    EXPECT_TRUE(site_.stateFiles().empty());
  }
}

}  // namespace
}  // namespace ztktest
