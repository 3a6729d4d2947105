/*
 * Tests parsing, loading and locating the configuration. Most cases append lines to a complete
 * text, either kGood or a minimal six-line base, so that the outcome depends on the added line.
 * The accepting tests compare the resulting fields, and the refusing ones look for part of the
 * reason. One test goes through a real file in the temporary directory to cover the base directory
 * and the error codes of loadConfig.
 */
#include "cgi_config.h"

#include <gtest/gtest.h>

#include <cstdio>
#include <fstream>
#include <string>
#include <utility>

namespace ztkcgi {
namespace {

// Mixes the layouts the parser must accept: a comment, a blank line, "=" without blanks, leading
// blanks and a CRLF ending. The port is the highest one allowed. The text ends with a newline so
// that tests can append further lines.
const char* kGood =
    "# PARTINQ on the sample host\n"
    "transaction = PARTINQ\n"
    "descriptor  = descriptors/partinq.desc\n"
    "lpage=PARTINL\n"
    "  host = 127.0.0.1  \r\n"
    "port = 65535\n"
    "txr = TXR1\n"
    "\n"
    "registry = /etc/ztk/registry\n";

// The relative descriptor gains the base directory while the absolute registry path stays as
// written. Keys that kGood leaves out must show their defaults.
TEST(CgiConfig, ParsesKeysAndResolvesRelativePaths) {
  CgiConfig c;
  std::string why;
  ASSERT_TRUE(parseConfig(kGood, "/srv/cgi", c, why)) << why;
  EXPECT_EQ(c.transaction, "PARTINQ");
  EXPECT_EQ(c.descriptor, "/srv/cgi/descriptors/partinq.desc");
  EXPECT_EQ(c.lpage, "PARTINL");
  EXPECT_EQ(c.host, "127.0.0.1");
  EXPECT_EQ(c.port, "65535");
  EXPECT_EQ(c.txr, "TXR1");
  EXPECT_EQ(c.registry, "/etc/ztk/registry");
  EXPECT_EQ(c.title, "PARTINQ");  // defaults to the transaction name
  EXPECT_TRUE(c.untitled);
  EXPECT_EQ(c.hostLabel, "");
  EXPECT_EQ(c.assets, "/ztk");
  EXPECT_FALSE(c.credentials);
  EXPECT_EQ(c.connections, -1);  // unset: the installation decides
  EXPECT_FALSE(c.allowGet) << "a transaction runs from POST only unless told otherwise";
  EXPECT_TRUE(c.origins.empty());
}

// The values use double blanks and a tab as separators and name the methods in the less usual
// order.
TEST(CgiConfig, MethodsAndOriginsOfTheRequestsThatMayRun) {
  CgiConfig c;
  std::string why;
  ASSERT_TRUE(parseConfig(std::string(kGood) +
                              "methods = POST  GET\n"
                              "origins = HTTPS://Portal.Example:443 http://b.example:8080/\t"
                              "http://[::1]:80\n",
                          "/srv/cgi", c, why))
      << why;
  EXPECT_TRUE(c.allowGet);
  // Host and scheme come out in lower case, and the ports that are the default of their scheme
  // (443 for https, 80 for http) are dropped, while 8080 stays.
  EXPECT_EQ(c.origins, (std::vector<std::string>{"https://portal.example", "http://b.example:8080",
                                                 "http://[::1]"}));
  // Parses into the same object on purpose: allowGet was true and must fall back to false, since a
  // successful parse replaces the whole config.
  ASSERT_TRUE(parseConfig(std::string(kGood) + "methods = POST\n", "/srv/cgi", c, why)) << why;
  EXPECT_FALSE(c.allowGet);
}

TEST(CgiConfig, ConnectionsArePersistentOrNot) {
  const std::string base =
      "transaction = T\ndescriptor = d\nlpage = L\nhost = h\nport = 1\ntxr = TXR1\n";
  for (const auto& [value, expected] :
       {std::pair<const char*, int>{"persistent", 1}, {"nonpersistent", 0}}) {
    CgiConfig cfg;
    std::string why;
    ASSERT_TRUE(parseConfig(base + "connections = " + value + "\n", "/srv", cfg, why)) << why;
    EXPECT_EQ(cfg.connections, expected) << value;
  }
}

// Each case adds lines to kGood. A title given in the text clears the untitled mark, a trailing
// slash is cut from assets, and "/" alone becomes an empty prefix rather than the default.
TEST(CgiConfig, DisplayNameHostLabelAndAssets) {
  const struct {
    std::string extra;
    const char* title;
    bool defaulted;
    const char* hostLabel;
    const char* assets;
  } cases[] = {
      {"title = Part inquiry\nhostlabel = Parts host (test)\n", "Part inquiry", false,
       "Parts host (test)", "/ztk"},
      {"assets = /static/ztk/\n", "PARTINQ", true, "", "/static/ztk"},
      {"assets = /\n", "PARTINQ", true, "", ""},
  };
  for (const auto& c : cases) {
    CgiConfig cfg;
    std::string why;
    ASSERT_TRUE(parseConfig(std::string(kGood) + c.extra, "/srv", cfg, why)) << why;
    EXPECT_EQ(cfg.title, c.title);
    EXPECT_EQ(cfg.untitled, c.defaulted);
    EXPECT_EQ(cfg.hostLabel, c.hostLabel);
    EXPECT_EQ(cfg.assets, c.assets);
  }
}

TEST(CgiConfig, RefusesBadFiles) {
  const std::string base =
      "transaction = T\ndescriptor = d\nlpage = L\nhost = h\nport = 1\ntxr = TXR1\n";
  const struct {
    std::string text;
    const char* reason;  // part of the expected reason
  } cases[] = {
      {"transaction = T\n", "missing key descriptor"},
      {base + "hostname = x\n", "unknown key \"hostname\""},
      {base + "port = 2\n", "port is set twice"},
      {base + "just words\n", "line 7: expected key = value"},
      {"port = 0\n", "port must be a port number"},
      {"port = 65536\n", "port must be a port number"},
      {"port = 80a\n", "port must be a port number"},
      {"port = -1\n", "port must be a port number"},
      {"txr = TXR123456\n", "txr must have at most 8 characters"},
      {"host =\n", "host must not be empty"},
      {base + "credentials = maybe\n", "credentials must be yes or no"},
      {base + "assets = ztk\n", "assets must be a URL path starting with /"},
      {base + "assets = /a\"b\n", "assets must be a URL path"},
      {base + "assets = //cdn.example/x\n", "assets must be a URL path"},
      {base + "methods = GET\n", "methods must name POST"},
      {base + "methods = POST PUT\n", "methods must be POST or GET POST"},
      {base + "methods = post\n", "methods must be POST or GET POST"},
      {base + "methods = GET POST GET\n", "methods must be POST or GET POST"},
      {base + "methods =\n", "methods must name POST"},
      {base + "origins =\n", "origins must not be empty"},
      {base + "origins = portal.example\n", "not an origin"},
      {base + "origins = https://portal.example/app\n", "not an origin"},
      {base + "origins = ftp://portal.example\n", "not an origin"},
      {base + "origins = https://user@portal.example\n", "not an origin"},
      {base + "origins = https://portal.example:0\n", "not an origin"},
      {base + "origins = https://portal.example:65536\n", "not an origin"},
      {base + "origins = null\n", "not an origin"},
      {base + "connections = PERSISTENT\n", "connections must be persistent or nonpersistent"},
  };
  for (const auto& c : cases) {
    CgiConfig cfg;
    // A marker for partial writes: the base text sets host to "h" before the bad line is reached,
    // yet the caller's object must keep its old value.
    cfg.host = "untouched";
    std::string why;
    EXPECT_FALSE(parseConfig(c.text, "/x", cfg, why)) << c.text;
    EXPECT_NE(why.find(c.reason), std::string::npos) << why;
    EXPECT_EQ(cfg.host, "untouched");
  }
}

// Walks one path through the three results of loadConfig: a valid file, no file, and a file with a
// bad value.
TEST(CgiConfig, LoadsFileBesideProgram) {
  std::string path = testing::TempDir() + "ztkcgi_config_test.conf";
  {
    // The inner block closes the stream, so the text is written out before loadConfig opens the
    // file.
    std::ofstream out(path);
    out << kGood << "credentials = yes\ngroup = STAFF\ntitle = Part inquiry\n";
  }
  CgiConfig c;
  std::string why;
  ASSERT_EQ(loadConfig(path, c, why), CgiError::kNone) << why;
  // The directory of the configuration file is the base for the relative descriptor path in kGood.
  std::string dir = path.substr(0, path.rfind('/'));
  EXPECT_EQ(c.descriptor, dir + "/descriptors/partinq.desc");
  EXPECT_TRUE(c.credentials);
  EXPECT_EQ(c.group, "STAFF");
  EXPECT_EQ(c.title, "Part inquiry");
  std::remove(path.c_str());

  // The file was just removed, so opening it fails, which is kNoConfig and not kBadConfig.
  EXPECT_EQ(loadConfig(path, c, why), CgiError::kNoConfig);
  EXPECT_NE(why.find("cannot open"), std::string::npos);
  {
    std::ofstream out(path);
    out << "port = 99999\n";
  }
  EXPECT_EQ(loadConfig(path, c, why), CgiError::kBadConfig);
  // Checks the joined reason: the path comes from loadConfig, the line number and key from
  // parseConfig. 99999 has an allowed length but is out of range.
  EXPECT_NE(why.find(path + ": line 1: port"), std::string::npos) << why;
  std::remove(path.c_str());
}

// An empty environment value counts as unset, just like a null one; both fall back to the program
// path.
TEST(CgiConfig, ConfigPathPrefersEnvironment) {
  EXPECT_EQ(configPath("/etc/ztk/partinq.conf", "/cgi-bin/partinq"), "/etc/ztk/partinq.conf");
  EXPECT_EQ(configPath("", "/cgi-bin/partinq"), "/cgi-bin/partinq.conf");
  EXPECT_EQ(configPath(nullptr, "/cgi-bin/partinq"), "/cgi-bin/partinq.conf");
}

}  // namespace
}  // namespace ztkcgi
