/*
 * Checks that ZTKPGFDesc turns descriptor text into settings, input pages and output formats, and
 * that its lookups pick the right page from them. The parse tests hand text straight to parse(),
 * and the DescriptorFile tests write files or feed a pipe and go through load(). Many inputs are
 * edits of the one sample kGood, so the line numbers they expect come from counting its lines.
 * Success is 0 with both lists filled; a failure gives a code that the error object also holds,
 * and leaves the lists empty. The last tests tie the error codes to their texts and to the
 * documented table.
 */
#include <ztk/ztkpgf.h>

#include <cstdio>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <random>
#include <string>
#include <vector>

#include <gtest/gtest.h>
#include <ztk/ZTKDList.h>
#include <ztk/ZTKError.h>

#include "pipe_feeder.h"

namespace {

namespace fs = std::filesystem;

// A descriptor using every keyword; the bad cases below are edits of it.
const char kGood[] =
    "# comment line\n"
    "DESCRIPTOR SAMPLE_1\n"
    "CONVTYPE 13\n"
    "TRANOPTIONS 1\n"
    "NONCONVERSATIONAL 0\n"
    "SYNCCONFIRM 1\n"
    "BINARYPASSWORD 1\n"
    "\n"
    "LPAGE INL1\n"
    "  MID INM1\n"
    "  CODE TRAN1\n"
    "  SEGMENT\n"
    "    FIELD KEY 8 Key of the record\n"
    "  SEGMENT\n"
    "    FIELD more_2 3\n"
    "END\n"
    "LPAGE INL2\r\n"
    "\tMID INM2\r\n"
    "\tCODE TRAN1\r\n"
    "\tSEGMENT\r\n"
    "\tFIELD X 1\r\n"
    "END\r\n"
    "MOD OUTM1\n"
    "  PAGE OUTP1\n"
    "  NEXT INL2\n"
    "  SEGMENT\n"
    "    FIELD KEY 8\n"
    "    FIELD NAME 20 Name\n"
    "  SEGMENT REPEAT\n"
    "    FIELD LINE 10\n"
    "END\n"
    "MOD OUTM2\n"
    "  PAGE OUTP2\n"
    "  SEGMENT\n"
    "    FIELD MSG 60\n"
    "END";  // no line end after the last line

// Constructs the error object from a null pointer, so a test or a loop pass gets a fresh one by
// declaring a holder and passing &h.err to the call under test.
struct ErrorHolder {
  ZTKError err{nullptr};
};

// Each list's size is asserted before it is indexed, because a failed ASSERT leaves the test while
// a failed EXPECT would go on to read past the end of the vector.
TEST(DescriptorParse, ReadsEveryPart) {
  ErrorHolder h;
  ZTKPGFDesc d;
  ASSERT_EQ(d.parse(kGood, &h.err), 0) << h.err.errorStr();
  EXPECT_EQ(d.name, "SAMPLE_1");
  // Four of these five values differ from the defaults in the next test: 13 against 1, 0 against
  // 1, and 1 against 0 twice. They can therefore only come from the text.
  EXPECT_EQ(d.settings.convType, 13);
  EXPECT_EQ(d.settings.tranOptions, 1);
  EXPECT_EQ(d.settings.nonConversational, 0);
  EXPECT_EQ(d.settings.syncConfirm, 1);
  EXPECT_EQ(d.settings.binaryPassword, 1);

  ASSERT_EQ(d.inputPages.size(), 2u);
  const ZTKPGFInPage& p1 = d.inputPages[0];
  EXPECT_EQ(p1.lpage, "INL1");
  EXPECT_EQ(p1.mid, "INM1");
  EXPECT_EQ(p1.tranCode, "TRAN1");
  ASSERT_EQ(p1.segments.size(), 2u);
  ASSERT_EQ(p1.segments[0].fields.size(), 1u);
  EXPECT_EQ(p1.segments[0].fields[0].name, "KEY");
  EXPECT_EQ(p1.segments[0].fields[0].length, 8);
  EXPECT_EQ(p1.segments[0].fields[0].label, "Key of the record");
  EXPECT_EQ(p1.segments[1].fields[0].label, "more_2") << "the label defaults to the name";
  // A segment's length is the sum of its field lengths, here the single field of 3. The 8-byte
  // transaction code is not part of it: formatIn adds that itself for the first input segment.
  EXPECT_EQ(p1.segments[1].length(), 3);
  EXPECT_EQ(d.inputPages[1].mid, "INM2") << "CR LF line ends and tabs";

  ASSERT_EQ(d.outputFormats.size(), 2u);
  const ZTKPGFOutFormat& o1 = d.outputFormats[0];
  EXPECT_EQ(o1.mod, "OUTM1");
  EXPECT_EQ(o1.page, "OUTP1");
  EXPECT_EQ(o1.nextLPage, "INL2");
  ASSERT_EQ(o1.segments.size(), 2u);
  EXPECT_FALSE(o1.segments[0].repeat);
  EXPECT_TRUE(o1.segments[1].repeat);
  // KEY 8 plus NAME 20 gives 28.
  EXPECT_EQ(o1.segments[0].length(), 28);
  EXPECT_EQ(d.outputFormats[1].segments[0].fields[0].name, "MSG")
      << "the last line needs no line end";
}

// This text has no MOD block and no settings, and still loads: one complete input page is enough.
TEST(DescriptorParse, DefaultsWhenSettingsAreLeftOut) {
  ErrorHolder h;
  ZTKPGFDesc d;
  ASSERT_EQ(d.parse("LPAGE L\nMID M\nCODE C\nSEGMENT\nFIELD F 1\nEND\n", &h.err), 0);
  EXPECT_EQ(d.name, "");
  EXPECT_EQ(d.settings.convType, 1);
  EXPECT_EQ(d.settings.tranOptions, 1);
  EXPECT_EQ(d.settings.nonConversational, 1);
  EXPECT_EQ(d.settings.syncConfirm, 0);
  EXPECT_EQ(d.settings.binaryPassword, 0);
  EXPECT_TRUE(d.outputFormats.empty());
}

// Blanks, tabs and CRs around the words of a line: only a CR that ends a line (before its
// LF or at the end of the text) is dropped; any other CR belongs to its word.
TEST(DescriptorParse, LineEndsAndBlanks) {
  struct Case {
    const char* label;
    const char* fieldLine;  // the fifth line, a FIELD
    const char* end;        // the rest of the text after it
    int code;
    const char* fieldLabel;
  };
  // Exactly one CR is taken off a line end. "ab\r\r\n" therefore leaves "ab\r" as the label,
  // "1\r\r\n" leaves "1\r", which is no number, and "END\r\r" leaves "END\r", which is no keyword.
  // Blanks inside a label stay, as in "Part  no", while those after it go.
  const Case cases[] = {
      {"label with blanks inside and after", "FIELD F 1 Part  no \t\r\n", "END\r\n", 0, "Part  no"},
      {"tabs between the words", "\tFIELD\tF\t1\tlabel\t\n", "END", 0, "label"},
      {"blank and CR after the length", "FIELD F 1 \r\n", "END", 0, "F"},
      {"CR at the end of the text", "FIELD F 1\n", "END\r", 0, "F"},
      {"CR inside a label", "FIELD F 1 a\rb\n", "END", 0, "a\rb"},
      {"CR before a CR LF", "FIELD F 1 ab\r\r\n", "END", 0, "ab\r"},
      {"CR inside a name", "FIELD F\r 1\n", "END", ZTKPGF_BAD_VALUE, nullptr},
      {"CR after a length", "FIELD F 1\r\r\n", "END", ZTKPGF_BAD_VALUE, nullptr},
      {"END with a CR inside", "FIELD F 1\n", "END\r\r", ZTKPGF_UNKNOWN_KEYWORD, nullptr},
      {"blank lines and a comment", "FIELD F 1\n \t\r\n#END\r\n\r\n", "END", 0, "F"},
      {"three blanks before the keyword", "   FIELD F 1\n", "END", 0, "F"},
      {"blanks and a tab before the keyword", "  \t  FIELD F 1\n", "END", 0, "F"},
      {"blanks at the end of the text", "FIELD F 1\n", "END\n   ", 0, "F"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.label);
    const std::string text = std::string("LPAGE L\nMID M\nCODE C\nSEGMENT\n") + c.fieldLine + c.end;
    ErrorHolder h;
    ZTKPGFDesc d;
    EXPECT_EQ(d.parse(text.c_str(), &h.err), c.code);
    if (c.code != 0) {
      const std::string where = c.code == ZTKPGF_BAD_VALUE ? " (line 5)" : " (line 6)";
      EXPECT_EQ(h.err.errorStr(), std::string(ZTKPGFDesc::errorText(c.code)) + where);
      continue;
    }
    ASSERT_EQ(d.inputPages.size(), 1u);
    ASSERT_EQ(d.inputPages[0].segments[0].fields.size(), 1u);
    EXPECT_EQ(d.inputPages[0].segments[0].fields[0].name, "F");
    EXPECT_EQ(d.inputPages[0].segments[0].fields[0].length, 1);
    EXPECT_EQ(d.inputPages[0].segments[0].fields[0].label, c.fieldLabel);
  }
}

// Replaces the first occurrence of `from` in the good descriptor.
std::string edit(const std::string& from, const std::string& to) {
  std::string s = kGood;
  std::size_t at = s.find(from);
  // An ASSERT cannot be used in a function that returns a value, so a missing `from` is reported
  // here and the sample goes back unchanged.
  EXPECT_NE(at, std::string::npos) << from;
  if (at != std::string::npos) s.replace(at, from.size(), to);
  return s;
}

struct BadCase {
  const char* label;
  std::string text;
  int code;
  int line;
};

// A wrong word is reported on its own line, but a missing part only where its block closes:
// without the CODE line, the first page's END moves from 16 to 15 and is the line named. When the
// text stops inside a block, the last line read is named, 35 in the sample. Adding or removing a
// line in kGood shifts the numbers of every case below that point.
TEST(DescriptorParse, RefusesBadDescriptorsNamingTheLine) {
  const std::string lpage = "LPAGE L\nMID M\nCODE C\nSEGMENT\nFIELD F 1\nEND\n";
  const BadCase cases[] = {
      {"unknown keyword", edit("  MID INM1", "  MIDD INM1"), ZTKPGF_UNKNOWN_KEYWORD, 10},
      {"lower-case keyword", edit("CONVTYPE 13", "convtype 13"), ZTKPGF_UNKNOWN_KEYWORD, 3},
      {"conversion type too big", edit("CONVTYPE 13", "CONVTYPE 14"), ZTKPGF_BAD_VALUE, 3},
      {"conversion type not a number", edit("CONVTYPE 13", "CONVTYPE 1x"), ZTKPGF_BAD_VALUE, 3},
      {"flag of 2", edit("SYNCCONFIRM 1", "SYNCCONFIRM 2"), ZTKPGF_BAD_VALUE, 6},
      {"negative flag", edit("TRANOPTIONS 1", "TRANOPTIONS -1"), ZTKPGF_BAD_VALUE, 4},
      {"setting without value", edit("BINARYPASSWORD 1", "BINARYPASSWORD"), ZTKPGF_BAD_VALUE, 7},
      {"setting with two values", edit("BINARYPASSWORD 1", "BINARYPASSWORD 1 1"), ZTKPGF_BAD_VALUE,
       7},
      {"huge number", edit("CONVTYPE 13", "CONVTYPE 99999999999999999999"), ZTKPGF_BAD_VALUE, 3},
      {"setting twice", edit("SYNCCONFIRM 1", "SYNCCONFIRM 1\nSYNCCONFIRM 0"), ZTKPGF_REPEATED, 7},
      {"descriptor name twice", edit("CONVTYPE 13", "DESCRIPTOR X"), ZTKPGF_REPEATED, 3},
      {"LPAGE name too long", edit("LPAGE INL1", "LPAGE INLPAGE12"), ZTKPGF_BAD_VALUE, 9},
      {"LPAGE name in lower case", edit("LPAGE INL1", "LPAGE inl1"), ZTKPGF_BAD_VALUE, 9},
      {"LPAGE without name", edit("LPAGE INL1", "LPAGE"), ZTKPGF_BAD_VALUE, 9},
      {"LPAGE twice", edit("LPAGE INL2", "LPAGE INL1"), ZTKPGF_REPEATED, 17},
      {"MID twice", edit("  CODE TRAN1\n", "  MID INM9\n"), ZTKPGF_REPEATED, 11},
      {"CODE with a blank inside", edit("CODE TRAN1", "CODE TR AN1"), ZTKPGF_BAD_VALUE, 11},
      {"CODE of 9 characters", edit("CODE TRAN1", "CODE TRANSACT1"), ZTKPGF_BAD_VALUE, 11},
      {"field length 0", edit("FIELD KEY 8 Key", "FIELD KEY 0 Key"), ZTKPGF_BAD_VALUE, 13},
      {"field length too big", edit("FIELD KEY 8 Key", "FIELD KEY 4097 Key"), ZTKPGF_BAD_VALUE, 13},
      {"field without length", edit("FIELD more_2 3", "FIELD more_2"), ZTKPGF_BAD_VALUE, 15},
      {"field name with a dash", edit("FIELD more_2 3", "FIELD more-2 3"), ZTKPGF_BAD_VALUE, 15},
      {"field name twice in a block", edit("FIELD more_2 3", "FIELD KEY 3"), ZTKPGF_REPEATED, 15},
      {"field before any segment", edit("  SEGMENT\n    FIELD KEY 8", "    FIELD KEY 8"),
       ZTKPGF_OUT_OF_PLACE, 12},
      {"segment without fields", edit("  SEGMENT\n    FIELD more_2 3\n", "  SEGMENT\n"),
       ZTKPGF_INCOMPLETE, 15},
      {"REPEAT on an input segment",
       edit("  SEGMENT\n    FIELD KEY 8 Key",
            "  SEGMENT REPEAT\n"
            "    FIELD KEY 8 Key"),
       ZTKPGF_OUT_OF_PLACE, 12},
      {"segment after a REPEAT one", edit("    FIELD LINE 10\n", "    FIELD LINE 10\n  SEGMENT\n"),
       ZTKPGF_OUT_OF_PLACE, 31},
      {"SEGMENT with another word", edit("SEGMENT REPEAT", "SEGMENT TWICE"), ZTKPGF_BAD_VALUE, 29},
      {"END with a word", edit("END\nLPAGE INL2", "END NOW\nLPAGE INL2"), ZTKPGF_BAD_VALUE, 16},
      {"input page without CODE", edit("  CODE TRAN1\n", ""), ZTKPGF_INCOMPLETE, 15},
      {"input page without MID", edit("  MID INM1\n", ""), ZTKPGF_INCOMPLETE, 15},
      {"input page without segment",
       edit("  SEGMENT\n    FIELD KEY 8 Key of the record\n"
            "  SEGMENT\n    FIELD more_2 3\n",
            ""),
       ZTKPGF_INCOMPLETE, 12},
      {"output format without PAGE", edit("  PAGE OUTP2\n", ""), ZTKPGF_INCOMPLETE, 35},
      {"PAGE of another format", edit("PAGE OUTP2", "PAGE OUTP1"), ZTKPGF_REPEATED, 33},
      {"NEXT names no input page", edit("NEXT INL2", "NEXT INL9"), ZTKPGF_BAD_VALUE, 25},
      {"NEXT twice", edit("  NEXT INL2\n", "  NEXT INL2\n  NEXT INL1\n"), ZTKPGF_REPEATED, 26},
      {"MOD twice", edit("MOD OUTM2", "MOD OUTM1"), ZTKPGF_REPEATED, 32},
      {"block without END", std::string(kGood).substr(0, std::string(kGood).rfind("END")),
       ZTKPGF_INCOMPLETE, 35},
      {"block inside a block", edit("  PAGE OUTP2", "  LPAGE X"), ZTKPGF_OUT_OF_PLACE, 33},
      {"setting inside a block", edit("  PAGE OUTP2", "  CONVTYPE 1"), ZTKPGF_OUT_OF_PLACE, 33},
      {"descriptor name inside a block", edit("  PAGE OUTP2", "  DESCRIPTOR X"),
       ZTKPGF_OUT_OF_PLACE, 33},
      // Block keywords outside every block, before any page exists.
      {"MID before any block", "MID M\n" + lpage, ZTKPGF_OUT_OF_PLACE, 1},
      {"CODE before any block", "CODE C\n" + lpage, ZTKPGF_OUT_OF_PLACE, 1},
      {"PAGE before any block", "PAGE P\n" + lpage, ZTKPGF_OUT_OF_PLACE, 1},
      {"NEXT before any block", "NEXT L\n" + lpage, ZTKPGF_OUT_OF_PLACE, 1},
      {"SEGMENT before any block", "SEGMENT\n" + lpage, ZTKPGF_OUT_OF_PLACE, 1},
      {"FIELD before any block", "FIELD F 1\n" + lpage, ZTKPGF_OUT_OF_PLACE, 1},
      {"END before any block", "END\n" + lpage, ZTKPGF_OUT_OF_PLACE, 1},
      {"MID in an output format", edit("  PAGE OUTP2", "  MID X"), ZTKPGF_OUT_OF_PLACE, 33},
      {"PAGE in an input page", edit("  MID INM1", "  PAGE X"), ZTKPGF_OUT_OF_PLACE, 10},
      {"no input page", "CONVTYPE 1\nMOD M\nPAGE P\nSEGMENT\nFIELD F 1\nEND\n",
       ZTKPGF_NO_INPUT_PAGE, 6},
      {"empty text", "", ZTKPGF_NO_INPUT_PAGE, 0},
  };
  for (const BadCase& c : cases) {
    SCOPED_TRACE(c.label);
    ErrorHolder h;
    ZTKPGFDesc d;
    // The good text is loaded first so that the object holds pages and formats when the bad text
    // arrives. The empty lists checked below then show that a failed parse clears earlier content,
    // not merely that nothing was added to a new object.
    ASSERT_EQ(d.parse(kGood, &h.err), 0);
    EXPECT_EQ(d.parse(c.text.c_str(), &h.err), c.code);
    EXPECT_EQ(h.err.error(), c.code);
    const std::string want =
        std::string(ZTKPGFDesc::errorText(c.code)) + " (line " + std::to_string(c.line) + ")";
    EXPECT_STREQ(h.err.errorStr(), want.c_str());
    EXPECT_TRUE(d.inputPages.empty()) << "a failed load leaves the descriptor empty";
    EXPECT_TRUE(d.outputFormats.empty());
    // OUTP1 had the next page INL2 after the first parse, so a null here shows that the lookup
    // does not answer from the earlier descriptor.
    EXPECT_EQ(d.getNextInLPageName("OUTP1"), nullptr);
  }
}

TEST(DescriptorParse, SegmentsHoldAtMost32000Bytes) {
  // Builds a text whose last segment holds `fields` fields of 4000 bytes and one of `lastLength`.
  // The complete page L at the start is needed for the MOD cases, since a descriptor without an
  // input page is refused; the LPAGE cases use L2 because L is taken.
  auto withFields = [](const char* block, int fields, int lastLength) {
    std::string s = "LPAGE L\nMID M\nCODE C\nSEGMENT\nFIELD F 1\nEND\n";
    s += block;
    for (int i = 0; i < fields; ++i) s += "FIELD F" + std::to_string(i) + " 4000\n";
    s += "FIELD LAST " + std::to_string(lastLength) + "\nEND\n";
    return s;
  };
  struct Case {
    const char* label;
    std::string text;
    int code;
  };
  // Eight fields of 4000 bytes fill a segment; the first input segment also holds the
  // 8-byte transaction code.
  const Case cases[] = {
      {"output segment full", withFields("MOD O\nPAGE P\nSEGMENT\n", 7, 4000), 0},
      {"output segment one byte over", withFields("MOD O\nPAGE P\nSEGMENT\n", 7, 4001),
       ZTKPGF_BAD_VALUE},
      {"first input segment full", withFields("LPAGE L2\nMID M\nCODE C\nSEGMENT\n", 7, 3992), 0},
      {"first input segment one byte over",
       withFields("LPAGE L2\nMID M\nCODE C\nSEGMENT\n", 7, 3993), ZTKPGF_BAD_VALUE},
      {"second input segment full",
       withFields("LPAGE L2\nMID M\nCODE C\nSEGMENT\nFIELD A 1\nSEGMENT\n", 7, 4000), 0},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.label);
    ErrorHolder h;
    ZTKPGFDesc d;
    EXPECT_EQ(d.parse(c.text.c_str(), &h.err), c.code);
  }
}

// A block names its first few fields in place and the rest in a tree; each block starts
// empty again, and LPAGE names are kept for the whole file.
TEST(DescriptorParse, ManyNamesInABlockOrAFile) {
  // Makes `count` pages named L0, L1 and so on, each with the same field names F0, F1 and so on.
  // `extraField` goes in just before each END, where it can repeat a name already used in that
  // block.
  auto lpages = [](int count, int fields, const std::string& extraField) {
    std::string s;
    for (int i = 0; i < count; ++i) {
      s += "LPAGE L" + std::to_string(i) + "\nMID M\nCODE C\nSEGMENT\n";
      for (int k = 0; k < fields; ++k) s += "FIELD F" + std::to_string(k) + " 1\n";
      s += extraField + "END\n";
    }
    return s;
  };
  const std::string format = "MOD O\nPAGE P\nNEXT L39\nSEGMENT\nFIELD A 1\nEND\n";
  struct Case {
    const char* label;
    std::string text;
    int code;
    int line;                // of the error
    std::size_t lastFields;  // of the last input page after a success
  };
  // Each LPAGE block of n fields takes n + 5 lines.
  const Case cases[] = {
      {"40 blocks of 40 fields", lpages(40, 40, "") + format, 0, 0, 40},
      {"a field of the first ones repeated", lpages(1, 40, "FIELD F3 1\n"), ZTKPGF_REPEATED, 45, 0},
      {"a field of the later ones repeated", lpages(1, 40, "FIELD F38 1\n"), ZTKPGF_REPEATED, 45,
       0},
      {"an LPAGE of the later ones repeated", lpages(40, 1, "") + "LPAGE L35\n", ZTKPGF_REPEATED,
       241, 0},
      {"NEXT names an LPAGE that follows", format + lpages(40, 1, ""), 0, 0, 1},
      {"NEXT names none of them",
       "MOD O\nPAGE P\nNEXT L40\nSEGMENT\nFIELD A 1\nEND\n" + lpages(40, 1, ""), ZTKPGF_BAD_VALUE,
       3, 0},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.label);
    ErrorHolder h;
    ZTKPGFDesc d;
    EXPECT_EQ(d.parse(c.text.c_str(), &h.err), c.code);
    if (c.code != 0) {
      EXPECT_EQ(h.err.errorStr(), std::string(ZTKPGFDesc::errorText(c.code)) + " (line " +
                                      std::to_string(c.line) + ")");
    } else {
      ASSERT_EQ(d.inputPages.size(), 40u);
      EXPECT_EQ(d.inputPages.back().lpage, "L39");
      EXPECT_EQ(d.inputPages.back().segments[0].fields.size(), c.lastFields);
    }
  }
}

// A null text is an ordinary error with a code, while a null error pointer makes both parse() and
// load() return nonzero. kGood itself is valid, so the empty list after it shows that the text was
// not taken in.
TEST(DescriptorParse, NullArguments) {
  ErrorHolder h;
  ZTKPGFDesc d;
  EXPECT_EQ(d.parse(nullptr, &h.err), ZTKPGF_BAD_VALUE);
  EXPECT_NE(d.parse(kGood, nullptr), 0) << "no error holder: refused, nothing recorded";
  EXPECT_TRUE(d.inputPages.empty());
  EXPECT_NE(d.load("/nonexistent", nullptr), 0);
}

// Gives each test its own empty directory, named after the test, so that tests of this fixture do
// not see each other's files. Files are left there afterwards and go when the same test starts
// again.
class DescriptorFile : public ::testing::Test {
 protected:
  void SetUp() override {
    dir_ = fs::path(ZTK_BINARY_DIR) / "pgf-desc-test" /
           ::testing::UnitTest::GetInstance()->current_test_info()->name();
    fs::remove_all(dir_);
    fs::create_directories(dir_);
  }
  std::string write(const std::string& name, const std::string& content) {
    fs::path p = dir_ / name;
    // Binary mode keeps the bytes as given, which matters for the CR LF lines, the NUL and the
    // exact sizes. The stream is a temporary that is closed at the end of this statement, so the
    // content is written out before the path is returned. An existing file of that name is
    // replaced.
    std::ofstream(p, std::ios::binary) << content;
    return p.string();
  }
  fs::path dir_;
};

TEST_F(DescriptorFile, LoadsOrRefusesTheFile) {
  struct Case {
    const char* label;
    std::string path;
    int code;
  };
  // The filler is one long comment line, so only the size can be the reason for refusing this
  // file. The "\n" is needed because kGood ends right after END.
  std::string big = std::string(kGood) + "\n" + std::string(1024 * 1024, '#');
  std::string justFits = std::string(kGood) + "\n#";
  // Counts what is already there, so the file is exactly 1048576 bytes: the limit itself is still
  // accepted.
  justFits += std::string(1024 * 1024 - justFits.size(), 'x');
  // The NUL goes in at offset 40, after 35 bytes of the first two lines, and splits CONVTYPE into
  // "CONVT" and "YPE". The file is refused as unreadable, not for an unknown keyword. The cut file
  // stops just before the first END, with a page still open.
  const Case cases[] = {
      {"good file", write("good.desc", kGood), 0},
      {"file of exactly 1 MiB", write("fits.desc", justFits), 0},
      {"missing file", (dir_ / "missing.desc").string(), ZTKPGF_FILE_UNREADABLE},
      {"a directory", dir_.string(), ZTKPGF_FILE_UNREADABLE},
      {"empty path", "", ZTKPGF_FILE_UNREADABLE},
      {"NUL byte inside", write("nul.desc", std::string(kGood).insert(40, 1, '\0')),
       ZTKPGF_FILE_UNREADABLE},
      {"over 1 MiB", write("big.desc", big), ZTKPGF_FILE_TOO_LARGE},
      {"empty file", write("empty.desc", ""), ZTKPGF_NO_INPUT_PAGE},
      {"cut in the middle",
       write("cut.desc", std::string(kGood).substr(0, std::string(kGood).find("END\nLPAGE INL2"))),
       ZTKPGF_INCOMPLETE},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.label);
    ErrorHolder h;
    ZTKPGFDesc d;
    EXPECT_EQ(d.load(c.path.c_str(), &h.err), c.code);
    EXPECT_EQ(h.err.error(), c.code);
    EXPECT_EQ(d.inputPages.size(), c.code == 0 ? 2u : 0u);
  }
  ErrorHolder h;
  ZTKPGFDesc d;
  EXPECT_EQ(d.load(nullptr, &h.err), ZTKPGF_FILE_UNREADABLE);
}

// Files of every size around the lengths that reads come in: the blocks that make the
// descriptor complete, or the byte that spoils it, come last, so that each case passes only
// when the file was read to its very end.
TEST_F(DescriptorFile, LongFilesAreReadToTheirEnd) {
  // The 2 stands for the '#' and the line end around the filler. `size` must be at least
  // tail.size() + 2, or the unsigned subtraction wraps round; the sample is far shorter than the
  // smallest size used, 4095.
  auto padded = [](std::size_t size, const std::string& tail) {
    // A comment line of 'x' filling the file up to `tail`.
    std::string s = "#" + std::string(size - tail.size() - 2, 'x') + "\n";
    return s + tail;
  };
  const std::string good = kGood;
  // Replaces the final D of END, so this tail is as long as the good one and the NUL is the very
  // last byte of the file.
  const std::string lastByteNul = good.substr(0, good.size() - 1) + '\0';
  const std::size_t sizes[] = {4095,   4096,   4097,   8191,    8192,   8193,   16384,
                               32767,  32768,  32769,  65536,   131071, 131072, 131073,
                               524287, 524288, 524289, 1048575, 1048576};
  for (std::size_t size : sizes) {
    SCOPED_TRACE(size);
    struct Case {
      const char* label;
      std::string text;
      int code;
      std::size_t inputPages;
    };
    const Case cases[] = {
        {"blocks at the end", padded(size, good), 0, 2},
        {"NUL as the last byte", padded(size, lastByteNul), ZTKPGF_FILE_UNREADABLE, 0},
        {"last END missing", padded(size, good.substr(0, good.rfind("END"))), ZTKPGF_INCOMPLETE, 0},
    };
    for (const Case& c : cases) {
      SCOPED_TRACE(c.label);
      ASSERT_EQ(c.text.size(), size);
      // All cases reuse one file name, so each write must cut the file to its new length;
      // otherwise a rest of a longer one would follow the text.
      std::string path = write("long.desc", c.text);
      ErrorHolder h;
      ZTKPGFDesc d;
      EXPECT_EQ(d.load(path.c_str(), &h.err), c.code);
      EXPECT_EQ(d.inputPages.size(), c.inputPages);
      if (c.code == 0) {
        ASSERT_EQ(d.outputFormats.size(), 2u);
        EXPECT_EQ(d.outputFormats[1].segments[0].fields[0].name, "MSG");
      }
    }
  }
  ErrorHolder h;
  ZTKPGFDesc d;
  // One byte more than the largest size in the loop, which still loads.
  EXPECT_EQ(d.load(write("over.desc", padded(1048577, good)).c_str(), &h.err),
            ZTKPGF_FILE_TOO_LARGE);
}

// A descriptor read from a pipe (as `--desc <(...)` gives one) arrives a part at a time: the
// load reads until the writer closes, not only the first part.
TEST_F(DescriptorFile, APipeIsReadUntilItsWriterCloses) {
  const std::string good = kGood;
  // Half of the sample ends before its first MOD block, so the two output formats checked below
  // can come only from the second part.
  ztktest::PipeFeeder pipe(good.substr(0, good.size() / 2), good.substr(good.size() / 2));
  ASSERT_TRUE(pipe.ok());
  ErrorHolder h;
  ZTKPGFDesc d;
  EXPECT_EQ(d.load(pipe.path().c_str(), &h.err), 0);
  EXPECT_TRUE(pipe.finish());
  EXPECT_EQ(d.inputPages.size(), 2u);
  ASSERT_EQ(d.outputFormats.size(), 2u);
  EXPECT_EQ(d.outputFormats[1].segments[0].fields[0].name, "MSG");
}

// Every cut and many random damages of a good descriptor: each load ends in success or
// one of the descriptor codes, and the sanitizer build sees no read outside a buffer.
TEST_F(DescriptorFile, DamagedFilesGiveADescriptorCode) {
  // The cuts run from the empty text to the whole sample, both included, so at least one of them
  // must succeed. That is why success is allowed below and then has to come with an input page.
  const std::string good = kGood;
  std::vector<std::string> damaged;
  for (std::size_t n = 0; n <= good.size(); ++n) damaged.push_back(good.substr(0, n));
  // A fixed seed gives the same 400 damaged texts on every run, so a failure can be repeated.
  std::mt19937 rng(20261222);
  // The last three bytes are no printable ASCII, and '\x80' and '\xff' are negative where plain
  // char is signed, which matters to code that classifies characters or uses them as an index.
  const char bytes[] = {' ', '\t', '\n', '\r', '#', '9', 'A', '\x80', '\xff', '\x01'};
  for (int i = 0; i < 400; ++i) {
    std::string s = good;
    for (int k = 0; k < 3; ++k) {
      // In an assignment the right side is evaluated first since C++17, so the byte is drawn
      // before the position and the sequence does not depend on the compiler. A position can come
      // up twice, so up to three bytes differ from the sample.
      s[rng() % s.size()] = bytes[rng() % sizeof bytes];
    }
    damaged.push_back(s);
  }
  std::string path = (dir_ / "damaged.desc").string();
  for (const std::string& s : damaged) {
    write("damaged.desc", s);
    ErrorHolder h;
    ZTKPGFDesc d;
    int rc = d.load(path.c_str(), &h.err);
    EXPECT_TRUE(rc == 0 || (rc >= 8100 && rc <= 8107)) << rc << " for:\n" << s;
    if (rc == 0) {
      EXPECT_FALSE(d.inputPages.empty());
    } else {
      EXPECT_TRUE(d.inputPages.empty());
    }
  }
}

// The lookup goes by PAGE name, compared exactly. A page without NEXT and a name that is not
// described both give null, as does a null argument.
TEST(DescriptorLookup, NextInputPageOfAnOutputPage) {
  ErrorHolder h;
  ZTKPGFDesc d;
  ASSERT_EQ(d.parse(kGood, &h.err), 0);
  struct Case {
    const char* page;
    const char* next;
  };
  const Case cases[] = {
      {"OUTP1", "INL2"},   // described, with NEXT
      {"OUTP2", nullptr},  // described, without NEXT
      {"OUTM1", nullptr},  // a MOD name is no page name
      {"outp1", nullptr},  // exact comparison
      {"ZTKMO1", nullptr}, {"", nullptr}, {nullptr, nullptr},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.page != nullptr ? c.page : "<null>");
    char* next = d.getNextInLPageName(c.page);
    if (c.next == nullptr) {
      EXPECT_EQ(next, nullptr);
    } else {
      EXPECT_STREQ(next, c.next);
      EXPECT_LE(std::strlen(next), 10u);
    }
  }
}

// formatOut uses this page when the descriptor has no format for the reply's MOD. Just ZTKMO1 to
// ZTKMO5 map to themselves by exact comparison: a lower-case letter, a trailing blank or the
// number 6 already leads to ZTKDSPO1, and so does null.
TEST(DescriptorLookup, DefaultPageOfAnUnknownMod) {
  struct Case {
    const char* mod;
    const char* page;
  };
  const Case cases[] = {
      {"ZTKMO1", "ZTKMO1"},   {"ZTKMO2", "ZTKMO2"},   {"ZTKMO3", "ZTKMO3"},
      {"ZTKMO4", "ZTKMO4"},   {"ZTKMO5", "ZTKMO5"},   {"ZTKDSPO1", "ZTKDSPO1"},
      {"ZTKMO6", "ZTKDSPO1"}, {"ztkmo1", "ZTKDSPO1"}, {"DFSMO1", "ZTKDSPO1"},
      {"", "ZTKDSPO1"},       {nullptr, "ZTKDSPO1"},  {"ZTKMO1 ", "ZTKDSPO1"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.mod != nullptr ? c.mod : "<null>");
    EXPECT_STREQ(ZTKPGFDesc::defaultPage(c.mod), c.page);
  }
}

// The order is the LPageName node, then the list's own name, then the first page. The two names
// fail differently: an unknown list name falls back to INL1, but a nonempty LPageName that matches
// nothing gives null, which formatIn reports as ZTKPGF_UNKNOWN_LPAGE. An empty node counts as if
// it were not there.
TEST(DescriptorLookup, InputPageOfARequest) {
  ErrorHolder h;
  ZTKPGFDesc d;
  ASSERT_EQ(d.parse(kGood, &h.err), 0);
  struct Case {
    const char* label;
    const char* listName;
    const char* lpageNode;  // data of an "LPageName" node, null: no such node
    const char* want;       // null: no page
  };
  const Case cases[] = {
      {"hidden field names the page", "ZTKTranI", "INL2", "INL2"},
      {"hidden field wins over the list name", "INL1", "INL2", "INL2"},
      {"list name names the page", "INL2", nullptr, "INL2"},
      {"empty hidden field: the list name", "INL2", "", "INL2"},
      {"unknown list name: the first page", "ZTKTranI", nullptr, "INL1"},
      {"hidden field names no page", "INL1", "NOSUCH", nullptr},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.label);
    ZTKDList list(c.listName);
    if (c.lpageNode != nullptr) {
      // As ZTKTranIn writes it: the terminator counted in the length.
      list.addNode(
          new ZTKLNode("LPageName", static_cast<int>(std::strlen(c.lpageNode)) + 1, c.lpageNode));
    }
    const ZTKPGFInPage* page = d.selectInputPage(&list);
    if (c.want == nullptr) {
      EXPECT_EQ(page, nullptr);
    } else {
      ASSERT_NE(page, nullptr);
      EXPECT_EQ(page->lpage, c.want);
    }
    // The nodes were made with new and the list is a local object, so they are released here
    // before the next case builds its own list.
    list.deleteAll();
  }
  // formatIn passes its form values on unchecked, so a null list has to select the first page here
  // rather than fail.
  ASSERT_NE(d.selectInputPage(nullptr), nullptr);
  EXPECT_EQ(d.selectInputPage(nullptr)->lpage, "INL1");
}

// The longest text allowed has 79 characters; with the 14 of " (line NNNNNN)" that makes 93, which
// leaves room for the terminator. Codes without a meaning, such as 8199, and the success value 0
// have no text, and the table test below relies on that null to skip them.
TEST(DescriptorErrors, EveryCodeHasItsTextBelow9000) {
  const int codes[] = {ZTKPGF_FILE_UNREADABLE, ZTKPGF_UNKNOWN_KEYWORD, ZTKPGF_BAD_VALUE,
                       ZTKPGF_REPEATED,        ZTKPGF_OUT_OF_PLACE,    ZTKPGF_INCOMPLETE,
                       ZTKPGF_NO_INPUT_PAGE,   ZTKPGF_FILE_TOO_LARGE,  ZTKPGF_NO_CONVERTER,
                       ZTKPGF_UNKNOWN_LPAGE,   ZTKPGF_NO_REPLY,        ZTKPGF_TOO_MANY_SEGMENTS,
                       ZTKPGF_NOT_LOADED};
  for (int code : codes) {
    SCOPED_TRACE(code);
    EXPECT_GE(code, 8100);
    EXPECT_LE(code, 8199);
    ASSERT_NE(ZTKPGFDesc::errorText(code), nullptr);
    // Room for " (line NNNNNN)" in the error holder's 96 characters.
    EXPECT_LT(std::strlen(ZTKPGFDesc::errorText(code)), 80u);
  }
  EXPECT_EQ(ZTKPGFDesc::errorText(8199), nullptr);
  EXPECT_EQ(ZTKPGFDesc::errorText(0), nullptr);
}

// The documented error table lists every code with its text.
TEST(DescriptorErrors, DocumentedTableMatches) {
  std::ifstream doc(fs::path(ZTK_SOURCE_DIR) / "docs" / "descriptor-format.md");
  ASSERT_TRUE(doc) << "docs/descriptor-format.md";
  std::string text((std::istreambuf_iterator<char>(doc)), std::istreambuf_iterator<char>());
  // Walks the whole range instead of a list of names, so a code that gains a text fails here until
  // the document has its row. The row must match exactly, with one blank on each side of the bars.
  for (int code = 8100; code <= 8199; ++code) {
    const char* t = ZTKPGFDesc::errorText(code);
    if (t == nullptr) continue;
    std::string row = "| " + std::to_string(code) + " | " + t + " |";
    EXPECT_NE(text.find(row), std::string::npos) << row;
  }
}

}  // namespace
