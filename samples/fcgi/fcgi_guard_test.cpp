/*
 * Builds FastCGI byte streams by hand and checks the verdict that checkRequestStart gives for
 * them. The helpers nest: pair makes name-value bytes, record wraps any content in an 8-byte
 * header, and begin is a record with a fixed body. One test expects accepted streams to be ready
 * at the right byte and each shorter cut to ask for more. The other matches the refusal text too,
 * so a stream refused by the wrong check fails.
 */
#include "fcgi_guard.h"

#include <gtest/gtest.h>

#include <string>

namespace ztkfcgi {
namespace {

// The two size bytes hold at most 65535, so longer content would announce a wrong length. Content
// of 300 bytes gives 1 and 44 (1 * 256 + 44). The padding is counted in the header and appended as
// zero bytes.
std::string record(uint8_t type, uint16_t id, const std::string& content, uint8_t padding = 0,
                   uint8_t version = 1) {
  std::string r = {static_cast<char>(version),
                   static_cast<char>(type),
                   static_cast<char>(id >> 8),
                   static_cast<char>(id & 0xff),
                   static_cast<char>(content.size() >> 8),
                   static_cast<char>(content.size() & 0xff),
                   static_cast<char>(padding),
                   0};
  return r + content + std::string(padding, '\0');
}
// The body is 8 bytes: the role, high byte first, a flags byte of 1 (keep the connection) and five
// reserved zeros. With its header the record takes 16 bytes, a number that the tests below count
// on.
std::string begin(uint16_t id, uint16_t role = kResponder) {
  return record(
      kBeginRequest, id,
      std::string{static_cast<char>(role >> 8), static_cast<char>(role), 1, 0, 0, 0, 0, 0});
}
// Both lengths come before both texts. A size of 300 is 0x12C and becomes the bytes 80 00 01 2C,
// the top bit marking the 4-byte form.
std::string pair(const std::string& n, const std::string& v) {
  auto len = [](size_t k) {
    if (k < 128) return std::string(1, static_cast<char>(k));
    return std::string{static_cast<char>(0x80 | (k >> 24)), static_cast<char>(k >> 16),
                       static_cast<char>(k >> 8), static_cast<char>(k)};
  };
  return len(n.size()) + len(v.size()) + n + v;
}

TEST(FcgiGuard, WellFormedStartsAreReadyAtTheEndOfTheirParams) {
  const std::string params = pair("SCRIPT_NAME", "/cgi-bin/partinq") + pair("QUERY_STRING", "");
  const std::string start = begin(1) + record(kParams, 1, params, 3) + record(kParams, 1, "");
  // A `used` of 0 means that the row does not pin the length; the prefix loop then runs up to the
  // length the check itself reported.
  const struct {
    const char* what;
    std::string bytes;
    size_t used;
  } cases[] = {
      {"one params record", start, start.size()},
      {"and stdin after it", start + record(kStdin, 1, "x"), start.size()},
      {"params split inside a pair",
       begin(9) + record(kParams, 9, params.substr(0, 5)) + record(kParams, 9, params.substr(5)) +
           record(kParams, 9, ""),
       0},
      {"a management record first", record(kGetValues, 0, pair("FCGI_MPXS_CONNS", "")) + start, 0},
      {"no params at all", begin(1) + record(kParams, 1, ""), 16 + 8},
      {"a long value (4-byte length)",
       begin(1) + record(kParams, 1, pair("HTTP_COOKIE", std::string(300, 'c'))) +
           record(kParams, 1, ""),
       0},
  };
  for (const auto& c : cases) {
    GuardResult r = checkRequestStart(c.bytes);
    EXPECT_EQ(r.verdict, Verdict::kReady) << c.what << ": " << r.reason;
    if (c.used != 0) {
      EXPECT_EQ(r.used, c.used) << c.what;
    }
    // Every proper prefix only asks for more.
    for (size_t n = 0; n < (c.used != 0 ? c.used : r.used); ++n)
      ASSERT_EQ(checkRequestStart(c.bytes.substr(0, n)).verdict, Verdict::kNeedMore)
          << c.what << " cut at " << n;
  }
}

TEST(FcgiGuard, MalformedOrOversizedStartsAreRefused) {
  const std::string p = record(kParams, 1, pair("A", "b")) + record(kParams, 1, "");
  // Each pair takes 1 + 4 + 1 + 40000 = 40006 bytes, so one record fits and two make 80012, over
  // the 73728 of kMaxParamsBytes but still under kMaxStartBytes. The params limit is therefore the
  // one that refuses.
  std::string big = begin(1);
  for (int i = 0; i < 2; ++i) big += record(kParams, 1, pair("X", std::string(40000, 'x')));
  // Announces a name of 1 byte and a value of 4096, then gives only the name. The explicit size of
  // 5 keeps the zero bytes in the string.
  std::string hugePair =
      begin(1) + record(kParams, 1, std::string("\x01\x80\x00\x10\x00", 5) + "A");
  const struct {
    const char* what;
    std::string bytes;
    const char* reason;
  } cases[] = {
      {"version 0", record(kBeginRequest, 1, std::string(8, '\0'), 0, 0), "not FastCGI version 1"},
      {"HTTP instead", "GET / HTTP/1.0\r\n\r\n", "not FastCGI version 1"},
      {"params first", p, "record before FCGI_BEGIN_REQUEST"},
      {"begin of 7 bytes", record(kBeginRequest, 1, std::string(7, '\0')),
       "FCGI_BEGIN_REQUEST of a wrong length"},
      {"padded begin", record(kBeginRequest, 1, std::string("\0\1\0\0\0\0\0\0", 8), 4) + p,
       "padded FCGI_BEGIN_REQUEST"},
      {"management record other than GET_VALUES", record(7, 0, ""), "unexpected management record"},
      {"authorizer", begin(1, 2) + p, "role other than responder"},
      {"request ID 0 for a begin", begin(0), "unexpected management record"},
      {"second request", begin(1) + begin(2), "a second request on the connection (multiplexing)"},
      {"stdin before the params end", begin(1) + record(kStdin, 1, ""),
       "record other than FCGI_PARAMS before the params end"},
      {"params over the limit", big, "params too large"},
      {"a pair longer than the stream", hugePair + record(kParams, 1, ""), "malformed params"},
      {"a name of length 0", begin(1) + record(kParams, 1, pair("", "x")) + record(kParams, 1, ""),
       "malformed params"},
      {"a length cut at the stream's end",
       begin(1) + record(kParams, 1, "\x85\x00") + record(kParams, 1, ""), "malformed params"},
  };
  for (const auto& c : cases) {
    GuardResult r = checkRequestStart(c.bytes);
    EXPECT_EQ(r.verdict, Verdict::kRefuse) << c.what;
    EXPECT_STREQ(r.reason, c.reason) << c.what;
  }
  // Refused as soon as the header tells: an oversized params record is not waited for.
  EXPECT_EQ(checkRequestStart(big.substr(0, 16 + (8 + 40006) + 8)).verdict, Verdict::kRefuse);
  // Many tiny records: their headers count towards the bytes looked at.
  std::string tiny = begin(1);
  while (tiny.size() < kMaxStartBytes + 16) tiny += record(kParams, 1, "x");
  // Each record spends 9 bytes to carry 1 byte of params, so the joined params stay near 10 KB,
  // far below their own limit, and only kMaxStartBytes can refuse the stream.
  EXPECT_EQ(checkRequestStart(tiny).verdict, Verdict::kRefuse);
}

}  // namespace
}  // namespace ztkfcgi
