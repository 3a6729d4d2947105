#include <ztk/ztkpgf.h>

#include <algorithm>
#include <cstring>
#include <iterator>
#include <memory>
#include <random>
#include <string>
#include <utility>
#include <vector>

#include <gtest/gtest.h>
#include <ztk/ZTKConverter.h>
#include <ztk/ZTKDList.h>
#include <ztk/ZTKError.h>

namespace {

// Calls deleteAll while the list still exists, then deletes the list. The tests own the lists they
// build as well as those returned by formatIn and formatOut, and unique_ptr skips this call for a
// null result.
struct ListDeleter {
  void operator()(ZTKDList* list) const {
    list->deleteAll();
    delete list;
  }
};
using ListPtr = std::unique_ptr<ZTKDList, ListDeleter>;

using Fields = std::vector<std::pair<std::string, std::string>>;

// Passes the length beside the data so that a value may contain a zero byte, which some cases
// need. Names travel as C strings and cannot. Repeated names become separate nodes in the given
// order.
ListPtr makeList(const char* name, const Fields& nodes) {
  ListPtr list(new ZTKDList(name));
  for (const auto& [n, v] : nodes) {
    list->addNode(new ZTKLNode(n.c_str(), static_cast<int>(v.size()), v.data()));
  }
  return list;
}

// Flattens a list into pairs so that one comparison covers names, values, order and duplicates.
// Data is read by length and only when the length is positive, so an empty field may have a null
// data pointer.
Fields fieldsOf(ZTKDList* list) {
  Fields out;
  for (ZTKLNode* n = list->first; n != nullptr; n = n->next) {
    out.emplace_back(
        n->name != nullptr ? n->name : "<null>",
        n->length > 0 ? std::string(n->data, static_cast<std::size_t>(n->length)) : std::string());
  }
  return out;
}

std::vector<std::string> segmentsOf(ZTKDList* list) {
  std::vector<std::string> out;
  for (ZTKLNode* n = list->first; n != nullptr; n = n->next) {
    // A wrong node name is reported without ending the walk, so the caller still gets every
    // segment to compare.
    EXPECT_STREQ(n->name, "SegIn");
    out.emplace_back(n->length > 0 ? std::string(n->data, static_cast<std::size_t>(n->length))
                                   : std::string());
  }
  return out;
}

// PC text in CCSID 819 as the host's CCSID 37 holds it: letters, digits, blank and the few
// signs the tests use.
std::string ebcdic(const std::string& s) {
  std::string out;
  for (char ch : s) {
    const auto c = static_cast<unsigned char>(ch);
    unsigned char e = 0;
    if (c >= 'A' && c <= 'I')
      e = static_cast<unsigned char>(0xC1 + (c - 'A'));
    else if (c >= 'J' && c <= 'R')
      e = static_cast<unsigned char>(0xD1 + (c - 'J'));
    else if (c >= 'S' && c <= 'Z')
      e = static_cast<unsigned char>(0xE2 + (c - 'S'));
    else if (c >= '0' && c <= '9')
      e = static_cast<unsigned char>(0xF0 + (c - '0'));
    else if (c == ' ')
      e = 0x40;
    else if (c == '.')
      e = 0x4B;
    else if (c == '-')
      e = 0x60;
    else if (c == '\0')
      e = 0x00;
    else
      ADD_FAILURE() << "no EBCDIC byte for " << c;
    out.push_back(static_cast<char>(e));
  }
  return out;
}

// The cases below depend on these widths. INL1 gives a first segment of 8 (code) + 8 + 4 = 20
// bytes and a second of 5, and INL2 gives 8 + 1 = 9. OUTM1 ends in a repeated layout and takes
// further segments, while OUTM2 has exactly two layouts and no repeat.
const char kDesc[] =
    "DESCRIPTOR TEST\n"
    "CONVTYPE 1\n"
    "TRANOPTIONS 1\n"
    "NONCONVERSATIONAL 0\n"
    "SYNCCONFIRM 1\n"
    "BINARYPASSWORD 1\n"
    "LPAGE INL1\n"
    "  MID INM1\n"
    "  CODE TRAN1\n"
    "  SEGMENT\n"
    "    FIELD KEY 8\n"
    "    FIELD QTY 4\n"
    "  SEGMENT\n"
    "    FIELD NOTE 5\n"
    "END\n"
    "LPAGE INL2\n"
    "  MID INM2\n"
    "  CODE TRANSACT\n"
    "  SEGMENT\n"
    "    FIELD ANSWER 1\n"
    "END\n"
    "MOD OUTM1\n"
    "  PAGE OUTP1\n"
    "  NEXT INL2\n"
    "  SEGMENT\n"
    "    FIELD KEY 8\n"
    "    FIELD NAME 10\n"
    "  SEGMENT REPEAT\n"
    "    FIELD LINE 6\n"
    "    FIELD NO 2\n"
    "END\n"
    "MOD OUTM2\n"
    "  PAGE OUTP2\n"
    "  SEGMENT\n"
    "    FIELD A 3\n"
    "  SEGMENT\n"
    "    FIELD B 3\n"
    "END\n";

// A loaded format and a converter for language 2 (CCSID 819 on the PC, 37 on the host).
class Format : public ::testing::Test {
 protected:
  // Fatal assertions matter here: gtest skips the test body when SetUp fails with one, so no test
  // runs on an unparsed format or a closed converter.
  void SetUp() override {
    ASSERT_EQ(format.parse(kDesc, &err), 0) << err.errorStr();
    ASSERT_EQ(converter.open(2, 1, &err), 0) << err.errorStr();
  }
  // Runs even when SetUp failed. The separate error object keeps the result of closing apart from
  // what the test left in err.
  void TearDown() override {
    ZTKError closing(nullptr);
    converter.close(&closing);
  }
  ZTKError err{nullptr};
  // gtest builds a new fixture for each test, so the converter that formatIn leaves known to this
  // object does not carry over to the next test.
  ZTKPGFFormat format;
  ZTKConverter converter{ZTK_BUILD_TABLES_DIR};
};

TEST_F(Format, LoadCopiesTheSettingsIntoTheMembers) {
  EXPECT_EQ(format.convType, 1);
  EXPECT_EQ(format.tranOptions, 1);
  EXPECT_EQ(format.nonConversational, 0);
  EXPECT_EQ(format.syncConfirm, 1);
  EXPECT_EQ(format.binaryPassword, 1);

  ZTKPGFFormat empty;
  EXPECT_EQ(empty.convType, 0);
  EXPECT_EQ(empty.tranOptions, 0);
  EXPECT_EQ(empty.nonConversational, 0);
  EXPECT_EQ(empty.syncConfirm, 0);
  EXPECT_EQ(empty.binaryPassword, 0);
  ZTKError e(nullptr);
  // The rejected value must not reach the member even for a moment that outlasts the call:
  // convType has to read 0 afterwards, not 5.
  EXPECT_NE(empty.parse("CONVTYPE 5\n", &e), 0);
  EXPECT_EQ(empty.convType, 0) << "a failed load leaves the members alone";
}

TEST_F(Format, FormatInBuildsTheInputSegments) {
  struct Case {
    const char* label;
    const char* listName;
    Fields form;
    const char* mid;
    std::vector<std::string> segments;  // PC text, compared in EBCDIC
  };
  // Expected strings are the padded parts joined: "TRAN1   " + "AB100   " + "12  " makes 20
  // characters. ZTKTranI names no LPAGE here and yields INL1's layout. In the hidden field case
  // the list name is itself a valid page, INL1, yet LPageName wins and leads to INM2; its value
  // carries a counted zero byte that must not spoil the match.
  const Case cases[] = {
      {"fields padded, code first, second segment without code",
       "ZTKTranI",
       {{"KEY", "AB100"}, {"QTY", "12"}, {"NOTE", "X"}},
       "INM1",
       {"TRAN1   AB100   12  ", "X    "}},
      {"longer values are cut",
       "ZTKTranI",
       {{"KEY", "ABCDEFGHIJ"}, {"QTY", "123456"}, {"NOTE", "LONGNOTE"}},
       "INM1",
       {"TRAN1   ABCDEFGH1234", "LONGN"}},
      {"missing fields are blank",
       "ZTKTranI",
       {{"OTHER", "1"}},
       "INM1",
       {"TRAN1               ", "     "}},
      {"a value ends at a zero byte",
       "ZTKTranI",
       {{"KEY", std::string("AB\0CD", 5)}},
       "INM1",
       {"TRAN1   AB          ", "     "}},
      {"the list name selects the page", "INL2", {{"ANSWER", "Y"}}, "INM2", {"TRANSACTY"}},
      {"the hidden field selects the page",
       "INL1",
       {{"ANSWER", "N"}, {"LPageName", std::string("INL2\0", 5)}},
       "INM2",
       {"TRANSACTN"}},
      {"the first field of a name counts",
       "ZTKTranI",
       {{"KEY", "FIRST"}, {"KEY", "SECOND"}},
       "INM1",
       {"TRAN1   FIRST       ", "     "}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.label);
    ZTKError e(nullptr);
    ListPtr form = makeList(c.listName, c.form);
    ListPtr in(format.formatIn(&e, form.get(), &converter));
    ASSERT_EQ(e.error(), 0) << e.errorStr();
    ASSERT_NE(in, nullptr);
    EXPECT_STREQ(in->name, c.mid);
    std::vector<std::string> want;
    // Converting the expected text also turns its padding into 0x40, so a segment padded with PC
    // blanks would not match.
    for (const std::string& s : c.segments) want.push_back(ebcdic(s));
    EXPECT_EQ(segmentsOf(in.get()), want);
  }
}

TEST_F(Format, FormatInErrors) {
  struct Case {
    const char* label;
    // Pointers let one table supply the loaded format, the unloaded one and a null converter.
    ZTKPGFFormat* format;
    ZTKConverter* converter;
    Fields form;
    int code;
  };
  ZTKPGFFormat unloaded;
  const Case cases[] = {
      {"no converter", &format, nullptr, {}, ZTKPGF_NO_CONVERTER},
      {"no descriptor", &unloaded, &converter, {}, ZTKPGF_NOT_LOADED},
      {"undescribed LPAGE", &format, &converter, {{"LPageName", "NOSUCH"}}, ZTKPGF_UNKNOWN_LPAGE},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.label);
    ZTKError e(nullptr);
    ListPtr form = makeList("ZTKTranI", c.form);
    ListPtr in(c.format->formatIn(&e, form.get(), c.converter));
    // A failure has to show in three ways that agree: no list, the code in the error object, and
    // the descriptor class's text for that code.
    EXPECT_EQ(in, nullptr);
    EXPECT_EQ(e.error(), c.code);
    EXPECT_STREQ(e.errorStr(), ZTKPGFDesc::errorText(c.code));
  }
  ZTKError e(nullptr);
  // A null form is valid input and acts like a form without fields: the code is still written,
  // followed by 12 blanks, then a second segment of 5.
  ListPtr in(format.formatIn(&e, nullptr, &converter));
  EXPECT_EQ(e.error(), 0) << "no form values: every field blank";
  ASSERT_NE(in, nullptr);
  EXPECT_EQ(segmentsOf(in.get()),
            (std::vector<std::string>{ebcdic("TRAN1               "), ebcdic("     ")}));
}

TEST_F(Format, FormatOutSplitsTheReplySegments) {
  struct Case {
    const char* label;
    const char* mod;
    std::vector<std::string> segments;  // PC text, sent in EBCDIC
    const char* listName;
    Fields fields;
  };
  // OUTM1's first layout cuts at 8 and 18, and its repeated one at 6 and 8, so "LINE1 01" gives
  // LINE "LINE1" and NO "01". The three-byte reply "AB1" ends inside KEY, and NAME, which would
  // start at offset 8, comes out empty but present. For a MOD the descriptor lacks, the whole
  // segment becomes one LINE field. The returned name joins MOD and page with "&".
  const Case cases[] = {
      {"first layout, then the repeated one",
       "OUTM1",
       {"AB100   HEX BOLT  ", "LINE1 01", "LINE2 02", "LINE3 03"},
       "OUTM1&OUTP1",
       {{"KEY", "AB100"},
        {"NAME", "HEX BOLT"},
        {"LINE", "LINE1"},
        {"NO", "01"},
        {"LINE", "LINE2"},
        {"NO", "02"},
        {"LINE", "LINE3"},
        {"NO", "03"}}},
      {"the repeated layout may be absent",
       "OUTM1",
       {"AB100   NAME      "},
       "OUTM1&OUTP1",
       {{"KEY", "AB100"}, {"NAME", "NAME"}}},
      {"a short segment leaves its last fields short or empty",
       "OUTM1",
       {"AB1"},
       "OUTM1&OUTP1",
       {{"KEY", "AB1"}, {"NAME", ""}}},
      {"a long segment ignores the rest",
       "OUTM2",
       {"ABCDEF", "GHIJKL"},
       "OUTM2&OUTP2",
       {{"A", "ABC"}, {"B", "GHI"}}},
      {"blanks inside stay", "OUTM2", {" B ", "   "}, "OUTM2&OUTP2", {{"A", " B"}, {"B", ""}}},
      {"an empty reply gives no fields", "OUTM2", {}, "OUTM2&OUTP2", {}},
      {"an unknown default MOD keeps its page",
       "ZTKMO1",
       {"SYSTEM X ACTIVE   ", "NO MESSAGES"},
       "ZTKMO1&ZTKMO1",
       {{"LINE", "SYSTEM X ACTIVE"}, {"LINE", "NO MESSAGES"}}},
      {"an unknown MOD goes to ZTKDSPO1",
       "DFSMSG",
       {"TEXT"},
       "DFSMSG&ZTKDSPO1",
       {{"LINE", "TEXT"}}},
      {"long runs of trailing blanks and zero bytes go, blanks inside stay",
       "DFSMSG",
       {"TEXT" + std::string(17, ' '), "AB" + std::string(9, ' ') + '\0' + std::string(8, ' '),
        std::string(16, ' '), "X" + std::string(8, ' ') + "Y" + std::string(8, ' '),
        std::string(7, ' ') + "Z" + std::string(7, ' ')},
       "DFSMSG&ZTKDSPO1",
       {{"LINE", "TEXT"},
        {"LINE", "AB"},
        {"LINE", ""},
        {"LINE", "X        Y"},
        {"LINE", "       Z"}}},
  };
  ZTKError prime(nullptr);
  // Run only for its side effect: without it each formatOut below would fail with
  // ZTKPGF_NO_CONVERTER.
  ListPtr primed(format.formatIn(&prime, nullptr, &converter));
  for (const Case& c : cases) {
    SCOPED_TRACE(c.label);
    ZTKError e(nullptr);
    // The name of the reply list is what tells formatOut which MOD to apply.
    ListPtr reply(new ZTKDList(c.mod));
    for (const std::string& s : c.segments) {
      std::string host = ebcdic(s);
      reply->addNode(new ZTKLNode("SegOut", static_cast<int>(host.size()), host.data()));
    }
    ListPtr out(format.formatOut(&e, reply.get()));
    ASSERT_EQ(e.error(), 0) << e.errorStr();
    ASSERT_NE(out, nullptr);
    EXPECT_STREQ(out->name, c.listName);
    EXPECT_EQ(fieldsOf(out.get()), c.fields);
  }
}

TEST_F(Format, FormatOutErrors) {
  struct Case {
    const char* label;
    bool primed;  // formatIn ran before, so the converter is known
    const char* mod;
    int segments;  // null reply list when negative
    int code;
  };
  // OUTM2 has two layouts and repeats neither, so the third segment has nowhere to go. The same
  // count under OUTM1 would be accepted.
  const Case cases[] = {
      {"before formatIn", false, "OUTM2", 1, ZTKPGF_NO_CONVERTER},
      {"no reply list", true, "OUTM2", -1, ZTKPGF_NO_REPLY},
      {"more segments than layouts", true, "OUTM2", 3, ZTKPGF_TOO_MANY_SEGMENTS},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.label);
    // A new format per case keeps the converter from a primed case out of the unprimed one.
    ZTKPGFFormat f;
    ZTKError e(nullptr);
    ASSERT_EQ(f.parse(kDesc, &e), 0);
    if (c.primed) {
      ListPtr in(f.formatIn(&e, nullptr, &converter));
    }
    // The same error object serves both calls, so it must be clear here for the code checked below
    // to come from formatOut.
    ASSERT_EQ(e.error(), 0);
    ListPtr reply;
    if (c.segments >= 0) {
      reply.reset(new ZTKDList(c.mod));
      for (int i = 0; i < c.segments; ++i) {
        reply->addNode(new ZTKLNode("SegOut", 3, "\xC1\xC2\xC3"));
      }
    }
    ListPtr out(f.formatOut(&e, reply.get()));
    EXPECT_EQ(out, nullptr);
    EXPECT_EQ(e.error(), c.code);
  }
}

// What formatIn writes, a host that echoes the fields back in an output format of the same
// layout, and formatOut give back the form values (without their trailing blanks).
TEST_F(Format, RoundTripThroughTheHostCodePage) {
  const char desc[] =
      "LPAGE ECHOL\nMID ECHOM\nCODE ECHO\nSEGMENT\nFIELD F1 40\nFIELD F2 6\nEND\n"
      "MOD ECHOO\nPAGE ECHOP\nSEGMENT\nFIELD F1 40\nFIELD F2 6\nEND\n";
  ZTKPGFFormat f;
  ASSERT_EQ(f.parse(desc, &err), 0);
  // Every byte of CCSID 819 except the control codes, the blank and NUL, in slices.
  std::string all;
  // Collects 94 bytes from 0x21 to 0x7E and 96 from 0xA0 to 0xFF. The counter is an int because an
  // unsigned char would wrap after 0xFF and the loop would not end.
  for (int c = 0x21; c <= 0xFF; ++c) {
    if (c < 0x7F || c > 0x9F) all.push_back(static_cast<char>(c));
  }
  // No value ends in a blank, since formatOut strips those and the comparison is exact. The 40 W's
  // fill F1 without padding, and the empty pair is padding throughout.
  std::vector<std::pair<std::string, std::string>> values = {
      {"HEX BOLT M8 X 40", "001250"},
      {"  leading blanks", " 1"},
      {"", ""},
      {"mixed Case & <signs> \"quoted\" 'x'", "a-b.c"},
      {std::string(40, 'W'), "999999"},
  };
  // 190 bytes in steps of 40 make five values, the last one 30 long; substr shortens it by itself.
  for (std::size_t i = 0; i < all.size(); i += 40) values.push_back({all.substr(i, 40), "x"});
  for (const auto& [v1, v2] : values) {
    SCOPED_TRACE(v1);
    ZTKError e(nullptr);
    ListPtr form = makeList("ZTKTranI", {{"F1", v1}, {"F2", v2}});
    ListPtr in(f.formatIn(&e, form.get(), &converter));
    ASSERT_EQ(e.error(), 0) << e.errorStr();
    ASSERT_EQ(in->first->length, 8 + 46);
    ListPtr reply(new ZTKDList("ECHOO"));
    // Skips the 8-byte transaction code, which the output layout lacks, and sends back the 40 + 6
    // bytes of F1 and F2.
    reply->addNode(new ZTKLNode("SegOut", 46, in->first->data + 8));
    ListPtr out(f.formatOut(&e, reply.get()));
    ASSERT_EQ(e.error(), 0) << e.errorStr();
    EXPECT_STREQ(out->name, "ECHOO&ECHOP");
    EXPECT_EQ(fieldsOf(out.get()), (Fields{{"F1", v1}, {"F2", v2}}));
  }
}

// Whatever a host sends (any MOD, any number of segments of any length and bytes), the
// output list stays within the described fields or fails with 8123; the sanitizer build
// sees every read.
TEST_F(Format, AnyReplyGivesBoundedFieldsOrACode) {
  ZTKError prime(nullptr);
  ListPtr primed(format.formatIn(&prime, nullptr, &converter));
  const char* mods[] = {"OUTM1", "OUTM2", "ZTKMO3", "OTHER", ""};
  // The fixed seed makes the rounds the same on each run, so a failing one can be repeated.
  std::mt19937 rng(7);
  for (int round = 0; round < 300; ++round) {
    const char* mod = mods[rng() % std::size(mods)];
    ListPtr reply(new ZTKDList(mod));
    int segments = static_cast<int>(rng() % 5);
    // The bound for a MOD without a description: there a segment becomes one field, which cannot
    // be longer than the longest segment sent.
    std::size_t longest = 0;
    for (int i = 0; i < segments; ++i) {
      std::string data(rng() % 40, '\0');
      for (char& c : data) c = static_cast<char>(rng());
      longest = std::max(longest, data.size());
      reply->addNode(new ZTKLNode("SegOut", static_cast<int>(data.size()), data.data()));
    }
    ZTKError e(nullptr);
    ListPtr out(format.formatOut(&e, reply.get()));
    // Too many segments is the one failure allowed. Up to four are sent, so OUTM2 can reach it
    // with three or four.
    if (e.error() != 0) {
      EXPECT_EQ(e.error(), ZTKPGF_TOO_MANY_SEGMENTS) << mod;
      EXPECT_EQ(out, nullptr);
      continue;
    }
    ASSERT_NE(out, nullptr);
    const ZTKPGFOutFormat* f = format.findOutputFormat(mod);
    for (ZTKLNode* n = out->first; n != nullptr; n = n->next) {
      int limit = static_cast<int>(longest);
      if (f != nullptr) {
        // Starting from 0 means that a node whose name is not in the format fails unless it is
        // empty. Field names are unique within each MOD of kDesc, so the lookup by name finds one
        // length.
        limit = 0;
        for (const ZTKPGFSegment& seg : f->segments) {
          for (const ZTKPGFField& field : seg.fields) {
            if (field.name == n->name) limit = field.length;
          }
        }
      }
      EXPECT_LE(n->length, limit) << mod << " " << n->name;
    }
  }
}

// Language 1 converts nothing: the segments hold the PC bytes, padded with PC blanks.
TEST(FormatAscii, LanguageOneCopiesAndPadsWithBlanks) {
  ZTKError err(nullptr);
  ZTKPGFFormat f;
  ASSERT_EQ(f.parse("CONVTYPE 0\nLPAGE L\nMID M\nCODE C\nSEGMENT\nFIELD F 4\nEND\n"
                    "MOD O\nPAGE P\nSEGMENT\nFIELD F 4\nEND\n",
                    &err),
            0);
  EXPECT_EQ(f.convType, 0);
  // Language 1 opens without a table directory, so a null path is enough here.
  ZTKConverter converter(nullptr);
  ASSERT_EQ(converter.open(1, 1, &err), 0);
  ListPtr form = makeList("ZTKTranI", {{"F", "ab"}});
  ListPtr in(f.formatIn(&err, form.get(), &converter));
  ASSERT_EQ(err.error(), 0);
  // The code fills 8 bytes and F fills 4, which gives 12 unconverted characters.
  EXPECT_EQ(segmentsOf(in.get()), std::vector<std::string>{"C       ab  "});
  ListPtr reply = makeList("O", {{"SegOut", "xy  "}});
  ListPtr out(f.formatOut(&err, reply.get()));
  ASSERT_EQ(err.error(), 0);
  EXPECT_EQ(fieldsOf(out.get()), (Fields{{"F", "xy"}}));
}

}  // namespace
