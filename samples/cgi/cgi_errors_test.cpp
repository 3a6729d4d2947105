#include "cgi_errors.h"

#include <gtest/gtest.h>

#include <string>

namespace ztkcgi {
namespace {

// One record of a driver's error list: the code right-aligned in 4 characters, the text
// blank-padded to 96.
std::string record(int code, const std::string& text) {
  std::string c = std::to_string(code);
  return std::string(4 - c.size(), ' ') + c + text + std::string(96 - text.size(), ' ');
}

TEST(ErrorRecords, LinesAndTheTerminationOfNoConversation) {
  const std::string open = "The TCP/IP network has returned an error during open.";
  const std::string kill = "Attempt to terminate Portico conversation failed.";
  const std::string gone = "ZTKConvState::ZTKConvState>Unable to locate DAT file.";
  const struct {
    std::string records;
    bool drop;
    std::string lines;
  } cases[] = {
      {"", true, ""},
      // A one-screen transaction whose host is down: the termination had nothing to end.
      {record(0, "") + record(1011, kill) + record(2700, open), true, "2700 " + open},
      {record(0, "") + record(1011, kill) + record(2700, open), false,
       "0\n1011 " + kill + "\n2700 " + open},
      // In a conversation the failed termination says something: it stays.
      {record(1080, gone) + record(1011, kill) + record(1009, "x"), false,
       "1080 " + gone + "\n1011 " + kill + "\n1009 x"},
      {record(1008, "Request to terminate Portico conversation sent."), true,
       "1008 Request to terminate Portico conversation sent."},
      // A short last record (never from the driver) is shown as far as it goes.
      {record(2700, open).substr(0, 30), true, "2700 " + open.substr(0, 26)},
  };
  for (const auto& c : cases) EXPECT_EQ(errorRecordLines(c.records, c.drop), c.lines) << c.lines;
}

TEST(ErrorRecords, OutcomesWordedForTheUser) {
  EXPECT_TRUE(hostOutcome(1008).notice);
  EXPECT_TRUE(hostOutcome(1008).startAgain);
  for (int code : {1005, 1009}) {
    EXPECT_FALSE(hostOutcome(code).notice) << code;
    EXPECT_TRUE(hostOutcome(code).startAgain) << code;
  }
  EXPECT_NE(hostOutcome(1005).text.find("out of date"), std::string_view::npos);
  EXPECT_NE(hostOutcome(1009).text.find("nothing to continue"), std::string_view::npos);
  EXPECT_NE(hostOutcome(2700).text.find("try again later"), std::string_view::npos);
  EXPECT_FALSE(hostOutcome(2700).startAgain);
  // Any other code: the general row.
  EXPECT_EQ(hostOutcome(1002).code, 0);
  EXPECT_EQ(hostOutcome(9999).code, 0);
  EXPECT_EQ(cgiErrorInfo(CgiError::kBadCharacter).status, 400);
}

}  // namespace
}  // namespace ztkcgi
