#include "charset.h"

#include <gtest/gtest.h>

#include <string>

namespace ztkcgi {
namespace {

TEST(Charset, PcCodePagesOfTheLanguageTable) {
  EXPECT_STREQ(pcCharset(819), "ISO-8859-1");
  EXPECT_STREQ(pcCharset(912), "ISO-8859-2");
  EXPECT_STREQ(pcCharset(916), "ISO-8859-8");
  EXPECT_STREQ(pcCharset(920), "ISO-8859-9");
  EXPECT_STREQ(pcCharset(1252), "WINDOWS-1252");
  EXPECT_EQ(pcCharset(37), nullptr);  // a host code page
  EXPECT_EQ(pcCharset(0), nullptr);
}

// Form input (UTF-8) into the PC code page: exact bytes, or refused.
TEST(Charset, FormInputIntoThePcCodePage) {
  const struct {
    const char* utf8;
    const char* charset;
    bool ok;
    const char* bytes;
  } cases[] = {
      {"", "ISO-8859-1", true, ""},
      {"AB100", "ISO-8859-8", true, "AB100"},
      {"M\xC3\xBC\xC3\x9F", "ISO-8859-1", true, "M\xFC\xDF"},                        // Müß
      {"\xD7\xA9\xD7\x9C\xD7\x95\xD7\x9D", "ISO-8859-8", true, "\xF9\xEC\xE5\xED"},  // שלום
      {"\xC5\x81\xC3\xB3\xC5\xBA", "ISO-8859-2", true, "\xA3\xF3\xBC"},              // Łóź
      {"\xC4\x9F\xC5\x9F", "ISO-8859-9", true, "\xF0\xFE"},                          // ğş
      {"\xE2\x82\xAC", "WINDOWS-1252", true, "\x80"},                                // €
      {"\xE2\x82\xAC", "ISO-8859-1", false, ""},  // € not in Latin-1
      {"\xE2\x9C\x93", "ISO-8859-1", false, ""},  // ✓
      {"\xD7\xA9", "ISO-8859-2", false, ""},      // Hebrew in Latin-2
      {"\xC5\x81", "ISO-8859-8", false, ""},      // Ł in Hebrew
      {"A\xFF", "ISO-8859-1", false, ""},         // not UTF-8
      {"A\xC3", "ISO-8859-1", false, ""},         // cut sequence
  };
  for (const auto& c : cases) {
    std::string out;
    EXPECT_EQ(toCharset(c.utf8, c.charset, out), c.ok) << c.utf8 << " " << c.charset;
    if (c.ok) {
      EXPECT_EQ(out, c.bytes) << c.utf8;
    }
  }
}

TEST(Charset, HostOutputAsUtf8) {
  EXPECT_EQ(fromCharset("\xF9\xEC\xE5\xED", "ISO-8859-8"), "\xD7\xA9\xD7\x9C\xD7\x95\xD7\x9D");
  EXPECT_EQ(fromCharset("\xA3\xF3\xBC", "ISO-8859-2"), "\xC5\x81\xC3\xB3\xC5\xBA");
  EXPECT_EQ(fromCharset("<b>&", "ISO-8859-8"), "<b>&");
  // A byte without a character in the code page stands as U+FFFD; the rest stays.
  EXPECT_EQ(fromCharset("A\xBF"
                        "B",
                        "ISO-8859-8"),
            "A\xEF\xBF\xBD"
            "B");
  // Long text crosses the conversion's inner buffer.
  std::string latin(1000, '\xE9');
  std::string utf8;
  for (int i = 0; i < 1000; ++i) utf8 += "\xC3\xA9";
  EXPECT_EQ(fromCharset(latin, "ISO-8859-1"), utf8);
  std::string back;
  ASSERT_TRUE(toCharset(utf8, "ISO-8859-1", back));
  EXPECT_EQ(back, latin);
}

}  // namespace
}  // namespace ztkcgi
