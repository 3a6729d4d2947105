/*
 * Checks how a form string becomes name and value pairs, and how a value is looked up by name.
 * Both decoding tests run a table of inputs through decodeForm with an output list that already
 * holds an entry, so each case also shows that old content does not survive. The lookup test uses
 * a hand-built list and does not depend on the decoder.
 */
#include "form_decode.h"

#include <gtest/gtest.h>

namespace ztkcgi {
namespace {

using Fields = std::vector<FormField>;

struct GoodCase {
  const char* input;
  Fields expected;
};

TEST(FormDecode, DecodesWellFormedForms) {
  // Only the first "=" splits a pair, so "eq=a=b" yields the value "a=b". Empty pieces between "&"
  // signs vanish, while repeated names stay as separate entries in form order.
  const GoodCase cases[] = {
      {"", {}},
      {"PARTNO=AB100", {{"PARTNO", "AB100"}}},
      {"a+b=c+d", {{"a b", "c d"}}},
      // "+" is a blank before escapes are decoded, so an escaped plus stays a plus.
      {"q=1%2B1+%3D+2", {{"q", "1+1 = 2"}}},
      {"x=%41%62", {{"x", "Ab"}}},
      {"path=a%2fb%2F", {{"path", "a/b/"}}},
      {"latin=%E9t%C3", {{"latin", "\xE9t\xC3"}}},
      {"empty=&also=", {{"empty", ""}, {"also", ""}}},
      {"flag&x=1", {{"flag", ""}, {"x", "1"}}},
      {"a=1&&b=2&", {{"a", "1"}, {"b", "2"}}},
      {"a=1&a=2", {{"a", "1"}, {"a", "2"}}},
      {"=orphan", {{"", "orphan"}}},
      {"eq=a=b", {{"eq", "a=b"}}},
      {"pct=%25", {{"pct", "%"}}},
  };
  for (const auto& c : cases) {
    Fields got{{"stale", "entry"}};
    EXPECT_EQ(decodeForm(c.input, got), CgiError::kNone) << c.input;
    EXPECT_EQ(got, c.expected) << c.input;
  }
}

TEST(FormDecode, RefusesBrokenEscapesAndNul) {
  using namespace std::string_view_literals;
  const struct {
    // A view keeps its length across a zero byte; as a plain C string, the five bytes of "a=x\0y"
    // would end after "a=x".
    std::string_view input;
    CgiError expected;
  } cases[] = {
      {"a=%4", CgiError::kBrokenEscape},
      {"a=%", CgiError::kBrokenEscape},
      {"a=%G1", CgiError::kBrokenEscape},
      {"a=%1G", CgiError::kBrokenEscape},
      {"a=%+1", CgiError::kBrokenEscape},
      {"%zz=1", CgiError::kBrokenEscape},
      {"ok=1&bad=x%", CgiError::kBrokenEscape},
      {"a=%00", CgiError::kNulByte},
      {"a%00b=1", CgiError::kNulByte},
      // A POST body carries bytes, raw NULs among them (one found by fuzzing).
      {"a=x\0y"sv, CgiError::kNulByte},
      {"\0=1"sv, CgiError::kNulByte},
      {"ok=1&b=\0"sv, CgiError::kNulByte},
      {"P!\0\0\0\0\0\0\0100"sv, CgiError::kNulByte},
  };
  for (const auto& c : cases) {
    Fields got{{"stale", "entry"}};
    EXPECT_EQ(decodeForm(c.input, got), c.expected) << c.input;
    // The list must be empty even when an earlier pair was well formed, as in "ok=1&bad=x%".
    EXPECT_TRUE(got.empty()) << c.input;
  }
}

TEST(FormDecode, LastValueWins) {
  Fields fields{{"ZTKTERM", "ZTKCONT"}, {"A", "1"}, {"ZTKTERM", "ZTKEND"}};
  ASSERT_NE(lastValue(fields, "ZTKTERM"), nullptr);
  EXPECT_EQ(*lastValue(fields, "ZTKTERM"), "ZTKEND");
  EXPECT_EQ(lastValue(fields, "ztkterm"), nullptr);
  EXPECT_EQ(lastValue(fields, "B"), nullptr);
}

}  // namespace
}  // namespace ztkcgi
