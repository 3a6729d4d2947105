#include <ztk/ZTKUtil.h>

#include <gtest/gtest.h>

#include <climits>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <string>

namespace {

std::string take(char* text) {
  std::string s = text != nullptr ? text : "<null>";
  std::free(text);
  return s;
}

TEST(ZTKUtilTest, ItoaInEveryRadix) {
  struct Case {
    int value;
    short radix;
    const char* text;
  };
  const Case cases[] = {
      {0, 10, "0"},
      {-45, 10, "-45"},
      {255, 16, "FF"},
      {65535, 36, "1EKF"},
      {35, 36, "Z"},
      {5, 2, "101"},
      {INT_MAX, 10, "2147483647"},
      {INT_MIN, 10, "-2147483648"},
      {INT_MIN, 2, "-10000000000000000000000000000000"},
  };
  ZTKUtil u;
  for (const auto& c : cases) {
    char buf[40];
    EXPECT_STREQ(u.itoa(c.value, buf, c.radix), c.text) << c.value << " radix " << c.radix;
  }
}

TEST(ZTKUtilTest, CksumWordSum) {
  ZTKUtil u;
  EXPECT_EQ(u.cksum("abc", 3), 25284);  // words 0x6261 and 0x0063
  EXPECT_EQ(u.cksum("abc", 0), 0);
  EXPECT_EQ(u.cksum("abc", -1), 0);
  // Even length: exactly the n bytes (the guard byte 0xFF would change the sum).
  const unsigned char even[] = {0x01, 0x02, 0x03, 0x04, 0xFF};
  EXPECT_EQ(u.cksum(even, 4), 0x0201 + 0x0403);
  // One fold, carry of the fold dropped: 0xFFFF + 0xFFFF = 0x1FFFE -> 0xFFFE + 1 = 0xFFFF.
  const unsigned char ff[] = {0xFF, 0xFF, 0xFF, 0xFF};
  EXPECT_EQ(u.cksum(ff, 4), 0xFFFF);
}

TEST(ZTKUtilTest, RUNameWorkedExamples) {
  char out[9];
  EXPECT_STREQ(ZTKUtil::makeRUname("abc", 45, 500, out), "ZTKIC9DW");
  EXPECT_STREQ(ZTKUtil::makeRUname("abc", 5, 7, out), "ZTKIC57");
  EXPECT_STREQ(ZTKUtil::makeRUname("abc", 5, 999, out), "ZTKIC5RR");
}

// The name's minute digit is the UTC minute of the clock: compared with gmtime's minute
// whenever the call did not straddle the turn of a minute (then it is tried again).
TEST(ZTKUtilTest, RUNameCarriesTheUtcMinute) {
  ZTKUtil u;
  char out[9];
  char expected[9];
  bool compared = false;
  for (int attempt = 0; attempt < 5 && !compared; ++attempt) {
    const std::time_t before = std::time(nullptr);
    u.getRUname(out);
    const std::time_t after = std::time(nullptr);
    std::tm a{}, b{};
    gmtime_r(&before, &a);
    gmtime_r(&after, &b);
    if (a.tm_min != b.tm_min) continue;
    const char* server = std::getenv("SERVER_NAME");
    ZTKUtil::makeRUname(server != nullptr ? server : "ZTKNOENV", a.tm_min, 0, expected);
    // "ZTK", the checksum digits, then the minute's digit.
    const std::size_t at = std::strlen(expected) - 2;  // millisecond 0 is one digit
    ASSERT_LT(at, std::strlen(out));
    EXPECT_EQ(out[at], expected[at]) << "minute " << a.tm_min;
    compared = true;
  }
  EXPECT_TRUE(compared);
}

TEST(ZTKUtilTest, RUNameFromTheEnvironment) {
  ZTKUtil u;
  char out[9];
  char expected[9];
  const char* saved = std::getenv("SERVER_NAME");
  std::string keep = saved != nullptr ? saved : "";
  unsetenv("SERVER_NAME");
  u.getRUname(out);
  EXPECT_EQ(std::strncmp(out, "ZTK", 3), 0);
  EXPECT_GE(std::strlen(out), 6u);
  EXPECT_LE(std::strlen(out), 8u);
  // The checksum part is that of ZTKNOENV.
  ZTKUtil::makeRUname("ZTKNOENV", 0, 0, expected);
  EXPECT_EQ(std::string(out, 5), std::string(expected, 5));
  setenv("SERVER_NAME", "abc", 1);
  u.getRUname(out);
  EXPECT_EQ(std::string(out, 5), "ZTKIC");
  if (saved != nullptr) {
    setenv("SERVER_NAME", keep.c_str(), 1);
  } else {
    unsetenv("SERVER_NAME");
  }
}

TEST(ZTKUtilTest, ConvIDString) {
  struct Case {
    unsigned char bytes[8];
    const char* text;
  };
  const Case cases[] = {
      {{0x00, 0x00, 0x12, 0x34, 0x05, 0x01, 0x02, 0x03}, "830504SB"},
      {{0, 0, 0, 0, 0, 0, 0, 0}, "00000000"},
      {{0xAA, 0xBB, 0x01, 0x00, 0x63, 0, 0, 0}, "0G990000"},  // bytes 0 and 1 not read
      // Beyond the names the host makes: longer, never overrunning the result.
      {{0, 0, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF}, "35R255XCFF"},
  };
  ZTKUtil u;
  for (const auto& c : cases) EXPECT_EQ(take(u.getConvIDString(c.bytes)), c.text);
}

TEST(ZTKUtilTest, DatesAndTimes) {
  struct Case {
    int year, month, day, yday;
    DateType type;
    const char* text;
  };
  const Case cases[] = {
      {1998, 3, 5, 63, DATE_YYDDD, "98.064"},
      {1998, 3, 5, 63, DATE_MMDDYY, "03/05/98"},
      {1998, 3, 5, 63, DATE_DDMMYY, "05/03/98"},
      {1998, 3, 5, 63, DATE_YYMMDD, "98/03/05"},
      {2005, 1, 1, 0, DATE_MMDDYY, "01/01/05"},
      {2000, 12, 31, 365, DATE_YYDDD, "00.366"},
      {1998, 3, 5, 63, static_cast<DateType>(9), "98.064"},
  };
  for (const auto& c : cases) {
    std::tm tm{};
    tm.tm_year = c.year - 1900;
    tm.tm_mon = c.month - 1;
    tm.tm_mday = c.day;
    tm.tm_yday = c.yday;
    EXPECT_EQ(take(ZTKUtil::formatDate(&tm, c.type)), c.text);
  }
  std::tm t{};
  t.tm_hour = 9;
  t.tm_min = 5;
  t.tm_sec = 7;
  EXPECT_EQ(take(ZTKUtil::formatTime(&t)), "09:05:07");
  ZTKUtil u;
  EXPECT_EQ(take(u.getTime(0)).size(), 8u);
  EXPECT_EQ(take(u.getDate(DATE_YYDDD)).size(), 6u);
}

TEST(ZTKUtilTest, FtimeKeepsSixtyFourBitSeconds) {
  ZTKUtil u;
  ZTKtimeb t{};
  u.ZTKftime(&t);
  EXPECT_GT(t.seconds, 1700000000);
  EXPECT_LT(t.millitm, 1000);
  static_assert(sizeof(t.seconds) == 8, "time stamps must not wrap in 2038");
}

TEST(ZTKUtilTest, UnperDecodesInPlaceAndStopsAtTheEnd) {
  struct Case {
    const char* in;
    const char* out;
  };
  const Case cases[] = {
      {"a%41b", "aAb"}, {"a%2fb", "a/b"}, {"a+b", "a+b"},   {"%41%42", "AB"},
      {"", ""},         {"ab%", "ab%"},   {"ab%4", "ab%4"}, {"%", "%"},
  };
  ZTKUtil u;
  for (const auto& c : cases) {
    // The text sits in an exact-size heap block, so a read past it shows under ASan.
    size_t n = std::strlen(c.in) + 1;
    char* text = static_cast<char*>(std::malloc(n));
    std::memcpy(text, c.in, n);
    u.unper(text, 0);
    EXPECT_STREQ(text, c.out) << c.in;
    std::free(text);
  }
}

TEST(ZTKUtilTest, HtocAndStrupr) {
  ZTKUtil u;
  EXPECT_EQ(static_cast<unsigned char>(u.htoc("41")), 0x41);
  EXPECT_EQ(static_cast<unsigned char>(u.htoc("fF")), 0xFF);
  EXPECT_EQ(static_cast<unsigned char>(u.htoc("a0")), 0xA0);
  char text[] = "abc-Xy9";
  EXPECT_STREQ(u.strupr(text), "ABC-XY9");
  char empty[] = "";
  EXPECT_STREQ(u.strupr(empty), "");
}

}  // namespace
