// The installation a worker keeps: configuration files, descriptors, the registry, the
// conversion tables and the trace-log setting.  An edited, replaced or deleted file takes
// effect at the next look (at most a second later), with ztk-cgi's answer for it.
#include <filesystem>
#include <fstream>
#include <thread>

#include "fcgi_site.h"

namespace ztktest {
namespace {

namespace fs = std::filesystem;

class FcgiCache : public FcgiSiteTest {
 protected:
  void SetUp() override {
    ASSERT_TRUE(sim_.ok()) << sim_.error();
    configure("partinq", "PARTINQ", "partinq.desc", "PARTINL", sim_.portText());
    startServer();
  }
  // Past the once-a-second look.
  static void afterALook() { std::this_thread::sleep_for(std::chrono::milliseconds(1100)); }
  // The same answer from both doors now (after the look).
  void expectSame(const std::string& what, const WebRequest& r) {
    CgiPage cgi = viaCgi(r);
    CgiPage fcgi = viaFcgi(r);
    EXPECT_EQ(fcgi.status, cgi.status) << what;
    EXPECT_EQ(fcgi.body, cgi.body) << what;
  }
  WebRequest inquiry() const { return get("partinq", "PARTNO=AB100"); }
  std::string copyOf(const fs::path& p) {
    std::ifstream in(p, std::ios::binary);
    std::stringstream s;
    s << in.rdbuf();
    return s.str();
  }
};

TEST_F(FcgiCache, AnEditedReplacedOrDeletedConfigurationTakesEffect) {
  EXPECT_TRUE(viaFcgi(inquiry()).has("<title>PARTINQ</title>"));
  const fs::path conf = site_.configPath("partinq");
  std::string text = copyOf(conf);
  // Edited in place.
  std::ofstream(conf, std::ios::app) << "title = Parts on hand\n";
  afterALook();
  EXPECT_TRUE(viaFcgi(inquiry()).has("<title>Parts on hand</title>"));
  // Replaced by a broken one (rename over it): ztk-cgi's error page.
  std::ofstream(conf.string() + ".new") << text << "port = 1\n";
  fs::rename(conf.string() + ".new", conf);
  afterALook();
  expectSame("repeated key", inquiry());
  EXPECT_EQ(viaFcgi(inquiry()).status, 500);
  // Deleted: no such transaction.
  fs::remove(conf);
  afterALook();
  EXPECT_EQ(viaFcgi(inquiry()).status, 404);
  // Back: served again.
  std::ofstream(conf) << text;
  afterALook();
  EXPECT_TRUE(viaFcgi(inquiry()).has("HEX BOLT M8 X 40"));
}

TEST_F(FcgiCache, ABrokenOrMissingDescriptorGivesZtkCgisErrorUntilItIsBack) {
  fs::path desc = site_.root() / "partinq.desc";
  fs::copy_file(CgiSite::sourceDir() / "samples" / "descriptors" / "partinq.desc", desc);
  configure("partinq", "PARTINQ", desc.string(), "PARTINL", sim_.portText());
  EXPECT_TRUE(viaFcgi(inquiry()).has("HEX BOLT M8 X 40"));
  std::string text = copyOf(desc);
  std::ofstream(desc) << "this is not a descriptor\n";
  afterALook();
  expectSame("broken descriptor", inquiry());
  EXPECT_EQ(viaFcgi(inquiry()).status, 500);
  fs::remove(desc);
  afterALook();
  expectSame("missing descriptor", inquiry());
  std::ofstream(desc) << text;
  afterALook();
  EXPECT_TRUE(viaFcgi(inquiry()).has("HEX BOLT M8 X 40"));
}

TEST_F(FcgiCache, RegistryAndTablesAreLookedAtAgain) {
  EXPECT_TRUE(viaFcgi(inquiry()).has("HEX BOLT M8 X 40"));
  const fs::path registry = site_.root() / "registry";
  std::string text = copyOf(registry);
  // The installation directory moves away: 1000, as in ztk-cgi.
  std::ofstream(registry) << "[SOFTWARE\\Corvane\\ObjectHarbor\\CURRENT_VERSION]\n"
                          << "BASE_DIR = REG_SZ:/nonexistent\n";
  afterALook();
  expectSame("installation directory moved", inquiry());
  EXPECT_TRUE(viaFcgi(inquiry()).has("<TD>")) << "an error list";
  std::ofstream(registry) << text;
  afterALook();
  EXPECT_TRUE(viaFcgi(inquiry()).has("HEX BOLT M8 X 40"));
  // The conversion tables go away (the kept converter is dropped), then come back.
  std::vector<std::pair<fs::path, fs::path>> tables;
  for (const auto& e : fs::directory_iterator(site_.installDir()))
    if (e.path().extension() == ".tbl") tables.emplace_back(e.path(), fs::read_symlink(e.path()));
  for (const auto& [link, target] : tables) fs::remove(link);
  afterALook();
  expectSame("tables gone", inquiry());
  EXPECT_FALSE(viaFcgi(inquiry()).has("HEX BOLT M8 X 40"));
  for (const auto& [link, target] : tables) fs::create_symlink(target, link);
  afterALook();
  EXPECT_TRUE(viaFcgi(inquiry()).has("HEX BOLT M8 X 40"));
}

TEST_F(FcgiCache, TracingStartsAndStopsWithItsFile) {
  EXPECT_TRUE(viaFcgi(inquiry()).has("HEX BOLT M8 X 40"));
  site_.enableTrace("PARTINQ");
  afterALook();
  viaFcgi(inquiry());
  std::string trace = site_.readTrace("PARTINQ");
  EXPECT_NE(trace.find("Beginning an instance of execution"), std::string::npos) << trace;
  EXPECT_NE(trace.find("Formatting the input message"), std::string::npos) << trace;
  fs::remove(site_.installDir() / "trace" / "PARTINQ.tmp");
  afterALook();
  viaFcgi(inquiry());
  EXPECT_FALSE(fs::exists(site_.installDir() / "trace" / "PARTINQ.tmp"));
}

}  // namespace
}  // namespace ztktest
