/*
 * Checks parseOptions through its result, the filled fields and the exact error texts, and
 * transactionOf through a table of script names. Changing the wording of an error in the parser
 * means changing it here too.
 */
#include "fcgi_options.h"

#include <gtest/gtest.h>

namespace ztkfcgi {
namespace {

TEST(FcgiOptions, ParsesEveryOptionAndRefusesBadValues) {
  ServerOptions o;
  std::string why;
  // Each value differs from the field's default, so an option that was parsed but not stored would
  // show. The stop timeout of 0 is valid, while the request timeout must be at least 1.
  ASSERT_TRUE(parseOptions({"--site", "/s", "--listen", "unix:/run/z.sock", "--workers", "3",
                            "--max-requests", "500", "--request-timeout", "9", "--stop-timeout",
                            "0", "--log", "/l", "--status", "/st", "--reap-interval", "5"},
                           o, why))
      << why;
  EXPECT_EQ(o.site, "/s");
  EXPECT_EQ(o.listen, "unix:/run/z.sock");
  EXPECT_EQ(o.workers, 3);
  EXPECT_EQ(o.maxRequests, 500u);
  EXPECT_EQ(o.requestTimeoutS, 9);
  EXPECT_EQ(o.stopTimeoutS, 0);
  EXPECT_EQ(o.logFile, "/l");
  EXPECT_EQ(o.statusPath, "/st");
  EXPECT_EQ(o.reapIntervalS, 5);
  // A fresh object, given only the required option, shows the defaults that the parser leaves in
  // place.
  ServerOptions d;
  ASSERT_TRUE(parseOptions({"--site", "/s"}, d, why));
  EXPECT_EQ(d.requestTimeoutS, 60);
  EXPECT_EQ(d.workers, 0) << "0: the number of processors";
  EXPECT_EQ(d.maxRequests, 0u);
  EXPECT_EQ(d.reapIntervalS, 60);
  // Each row breaks one rule. Workers 0 and 129 lie just outside the range, and "2x" and "-1" fail
  // on a character that is not a digit.
  const struct {
    std::vector<std::string> args;
    const char* why;
  } bad[] = {
      {{}, "--site DIR is required"},
      {{"--site"}, "--site needs a value"},
      {{"--site", "/s", "--workers", "0"}, "--workers takes a number from 1 to 128"},
      {{"--site", "/s", "--workers", "129"}, "--workers takes a number from 1 to 128"},
      {{"--site", "/s", "--workers", "2x"}, "--workers takes a number from 1 to 128"},
      {{"--site", "/s", "--request-timeout", "0"},
       "--request-timeout takes seconds from 1 to 86400"},
      {{"--site", "/s", "--max-requests", "-1"}, "--max-requests takes a number (0: never)"},
      {{"--site", "/s", "--status", "status"}, "--status takes a path that starts with /"},
      {{"--site", "/s", "--reap-interval", "0"}, "--reap-interval takes seconds from 1 to 86400"},
      {{"--site", "/s", "--bogus", "1"}, "unknown option --bogus"},
  };
  for (const auto& c : bad) {
    // New for each row, since a failed parse keeps what it had already stored and a leftover site
    // would hide a missing --site.
    ServerOptions x;
    EXPECT_FALSE(parseOptions(c.args, x, why));
    EXPECT_EQ(why, c.why);
  }
}

// The last two rows of the table differ by one letter and lie on either side of the 64-character
// limit; the longer name is refused, not cut.
TEST(FcgiOptions, TheTransactionIsTheLastSegmentOfScriptName) {
  const struct {
    const char* script;
    const char* transaction;
  } cases[] = {
      {"/cgi-bin/partinq", "partinq"},
      {"partinq", "partinq"},
      {"/a/b/Part_Inq-2", "Part_Inq-2"},
      {"/cgi-bin/", ""},
      {"", ""},
      {"/cgi-bin/part.inq", ""},
      {"/cgi-bin/..", ""},
      {"/cgi-bin/p%41rt", ""},
      {"/cgi-bin/part inq", ""},
      {"/x/aaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaa",
       "aaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaa"},
      {"/x/aaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaa", ""},
  };
  for (const auto& c : cases) EXPECT_EQ(transactionOf(c.script), c.transaction) << c.script;
  EXPECT_EQ(transactionOf(nullptr), "");
}

}  // namespace
}  // namespace ztkfcgi
