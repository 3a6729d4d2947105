// The documentation lists what the code has: every code of the transport's own table and
// every code of ztktran's table (with its text) has its row in docs/, and every client
// option its row in docs/host-client.md.  The lists come from the sources and the tables,
// so a code or option added without its documentation fails here.
#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <regex>
#include <set>
#include <sstream>
#include <string>

#include "code_docs.h"
#include "driver/ztktran_codes.h"

namespace {

namespace fs = std::filesystem;

std::string source(const std::string& rel) {
  const char* src = std::getenv("ZTK_SOURCE_DIR");
  std::ifstream in(fs::path(src ? src : ZTK_SOURCE_DIR) / rel, std::ios::binary);
  std::stringstream s;
  s << in.rdbuf();
  return s.str();
}

// Every first group of `pattern` in `text`.
std::set<std::string> matches(const std::string& text, const std::string& pattern) {
  std::set<std::string> out;
  const std::regex re(pattern);
  for (auto it = std::sregex_iterator(text.begin(), text.end(), re); it != std::sregex_iterator();
       ++it)
    out.insert((*it)[1]);
  return out;
}

TEST(Documentation, EveryTransportCodeHasItsRow) {
  const std::string header = source("include/ztk/TcpZepa.h");
  const std::string enumBody = header.substr(
      header.find("enum TcpZepaCode"),
      header.find("};", header.find("enum TcpZepaCode")) - header.find("enum TcpZepaCode"));
  const std::set<std::string> codes = matches(enumBody, R"(= (\d{4}))");
  ASSERT_GE(codes.size(), 15u);
  const std::set<std::string> rows =
      matches(source("docs/message-protocol-errors.md"), R"(\n\| (\d{4}) \|)");
  for (const std::string& c : codes) EXPECT_TRUE(rows.count(c)) << c << " has no row";
}

TEST(Documentation, EveryDriverAndStateFileCodeHasItsRowWithItsText) {
  ztk::testing::expectCodesDocumented(ztk::kTranCodeTable, {"docs/conversations.md"});
}

TEST(Documentation, EveryClientOptionHasItsRow) {
  const std::set<std::string> options =
      matches(source("com/client/txrclient.cpp"), R"re(\{"([A-Z]+)",\s*Kind::)re");
  ASSERT_GE(options.size(), 20u);
  const std::string doc = source("docs/host-client.md");
  for (const std::string& o : options)
    EXPECT_NE(doc.find("| \"" + o + "\" |"), std::string::npos) << o << " has no row";
}

}  // namespace
