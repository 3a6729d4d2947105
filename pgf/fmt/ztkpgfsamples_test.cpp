// The sample descriptors (samples/descriptors) against the sample transactions of
// docs/sample-transactions.md and the host simulator's definitions of them.
#include <ztk/ztkpgf.h>

#include <filesystem>
#include <fstream>
#include <map>
#include <memory>
#include <sstream>
#include <string>
#include <vector>

#include <gtest/gtest.h>
#include <ztk/ZTKConverter.h>
#include <ztk/ZTKDList.h>
#include <ztk/ZTKError.h>

namespace {

namespace fs = std::filesystem;

// Built from the source directory set at compile time, so the tests do not depend on the directory
// they are started in.
const fs::path kSamples = fs::path(ZTK_SOURCE_DIR) / "samples" / "descriptors";

// The unnamed namespace keeps this type local to its translation unit, so another test source
// linked into the same program can define one of the same name.
struct ListDeleter {
  void operator()(ZTKDList* list) const {
    list->deleteAll();
    delete list;
  }
};
using ListPtr = std::unique_ptr<ZTKDList, ListDeleter>;

// "NAME:LEN NAME:LEN" of a segment, the simulator's notation.
std::string layoutOf(const ZTKPGFSegment& s) {
  // Fields are joined with single blanks and none at the end, as in "PARTNO:8 QTY:6", because the
  // results are compared as whole strings. The repeat flag is not part of the text and has to be
  // checked separately.
  std::string out;
  for (const ZTKPGFField& f : s.fields) {
    if (!out.empty()) out += ' ';
    out += f.name + ":" + std::to_string(f.length);
  }
  return out;
}

// One step of a transaction. An empty output list means the descriptor has no format for the MOD,
// so page must be the default one. An empty next means that no following LPAGE is expected.
struct Screen {
  std::string lpage, mid, mod, page, next;
  std::vector<std::string> input;   // layouts
  std::vector<std::string> output;  // layouts; the last one repeats when `repeat`
  bool repeat = false;
};

struct Sample {
  const char* file;
  const char* code;
  unsigned char nonConversational;
  unsigned char syncConfirm;
  std::vector<Screen> screens;
  unsigned char convType = 1;  // 1 U.S. English, 3 Latin-2, 4 Hebrew
};

// The table of docs/sample-transactions.md.
const Sample kSamplesTable[] = {
    {"partinq.desc",
     "PARTINQ",
     1,
     0,
     {{"PARTINL",
       "PARTINM",
       "PARTOUTM",
       "PARTOUTP",
       "PARTINL",
       {"PARTNO:8"},
       {"PARTNO:8 DESCR:30 QTY:6 PRICE:9 LOCATION:10"}}}},
    {"ordlist.desc",
     "ORDLIST",
     1,
     0,
     {{"ORDINL",
       "ORDINM",
       "ORDLSTM",
       "ORDLSTP",
       "ORDINL",
       {"CUSTNO:6"},
       {"CUSTNO:6 CUSTNAME:30", "ORDNO:8 ORDDATE:8 AMOUNT:10 STATUS:10"},
       true}}},
    {"acctcnv.desc",
     "ACCTCNV",
     0,
     0,
     {{"ACCTL1",
       "ACCTM1I",
       "ACCTM1",
       "ACCTP1",
       "ACCTL2",
       {"ACCTNO:8"},
       {"ACCTNO:8 NAME:30 BALANCE:12 PROMPT:40"}},
      {"ACCTL2",
       "ACCTM2I",
       "ACCTM2",
       "ACCTP2",
       "ACCTL3",
       {"AMOUNT:10"},
       {"ACCTNO:8 OLDBAL:12 NEWBAL:12 PROMPT:40"}},
      {"ACCTL3", "ACCTM3I", "ACCTM3", "ACCTP3", "ACCTL1", {"CONFIRM:1"}, {"MESSAGE:60"}}}},
    // Answered in the default format ZTKMO1: no output format of its own.
    {"status.desc", "STATUS", 1, 0, {{"STATL", "STATM", "ZTKMO1", "ZTKMO1", "", {"SYSTEM:8"}, {}}}},
    {"partupd.desc",
     "PARTUPD",
     1,
     1,
     {{"PUPDL",
       "PUPDM",
       "PARTUPM",
       "PARTUPP",
       "PUPDL",
       {"PARTNO:8 QTY:6"},
       {"PARTNO:8 QTY:6 MESSAGE:40"}}}},
    {"greethe.desc",
     "GREETHE",
     1,
     0,
     {{"GREETHL",
       "GREETHM",
       "GREETHO",
       "GREETHP",
       "GREETHL",
       {"NAME:20"},
       {"GREETING:30 NAME:20"}}},
     4},
    {"greetl2.desc",
     "GREETL2",
     1,
     0,
     {{"GREETLL",
       "GREETLM",
       "GREETLO",
       "GREETLP",
       "GREETLL",
       {"NAME:20"},
       {"GREETING:30 NAME:20"}}},
     3},
};

TEST(SampleDescriptors, MatchTheSampleTransactions) {
  std::size_t files = 0;
  for (const auto& entry : fs::directory_iterator(kSamples)) {
    if (entry.path().extension() == ".desc") ++files;
  }
  EXPECT_EQ(files, std::size(kSamplesTable)) << "one descriptor per sample transaction";

  for (const Sample& s : kSamplesTable) {
    SCOPED_TRACE(s.file);
    ZTKError err(nullptr);
    ZTKPGFFormat f;
    ASSERT_EQ(f.load((kSamples / s.file).c_str(), &err), 0) << err.errorStr();
    EXPECT_EQ(f.name, s.code);
    EXPECT_EQ(f.convType, s.convType);
    EXPECT_EQ(f.tranOptions, 1);
    EXPECT_EQ(f.nonConversational, s.nonConversational);
    EXPECT_EQ(f.syncConfirm, s.syncConfirm);
    EXPECT_EQ(f.binaryPassword, 0);
    EXPECT_EQ(f.inputPages.size(), s.screens.size());
    for (const Screen& sc : s.screens) {
      SCOPED_TRACE(sc.lpage);
      const ZTKPGFInPage* in = f.findInputPage(sc.lpage.c_str());
      ASSERT_NE(in, nullptr);
      EXPECT_EQ(in->mid, sc.mid);
      EXPECT_EQ(in->tranCode, s.code);
      std::vector<std::string> input;
      for (const ZTKPGFSegment& seg : in->segments) input.push_back(layoutOf(seg));
      EXPECT_EQ(input, sc.input);

      const ZTKPGFOutFormat* out = f.findOutputFormat(sc.mod.c_str());
      if (sc.output.empty()) {
        EXPECT_EQ(out, nullptr);
        EXPECT_STREQ(ZTKPGFDesc::defaultPage(sc.mod.c_str()), sc.page.c_str());
      } else {
        ASSERT_NE(out, nullptr);
        EXPECT_EQ(out->page, sc.page);
        std::vector<std::string> output;
        for (const ZTKPGFSegment& seg : out->segments) output.push_back(layoutOf(seg));
        EXPECT_EQ(output, sc.output);
        EXPECT_EQ(out->segments.back().repeat, sc.repeat);
      }
      char* next = f.getNextInLPageName(sc.page.c_str());
      EXPECT_EQ(next != nullptr ? std::string(next) : std::string(), sc.next);
    }
  }
}

// The simulator's definitions, read from its file: per transaction the sync rule and, per
// screen, the MID, the MOD and the segment layouts.
struct SimTransaction {
  std::string code;
  // Stays false without a sync line, and also when that line has a first word other than
  // "confirm".
  bool confirm = false;
  struct Screen {
    std::string mid, mod;
    std::vector<std::string> input, output;
  };
  std::vector<Screen> screens;
};

// Reads the definitions line by line; lines that fit no known form are passed over. A file that
// cannot be opened gives an empty map, which the caller must check for.
std::map<std::string, SimTransaction> readSimDefinitions(const fs::path& path) {
  std::map<std::string, SimTransaction> out;
  std::ifstream in(path);
  std::string line;
  // The transaction now being filled, null outside a transaction and its end line. It points into
  // the map, which is sound because inserting into a std::map does not move its existing elements.
  SimTransaction* t = nullptr;
  while (std::getline(in, line)) {
    std::istringstream words(line);
    std::string key;
    // Extraction fails on a blank line, so key[0] is read only when there is a word.
    if (!(words >> key) || key[0] == '#') continue;
    std::vector<std::string> rest;
    for (std::string w; words >> w;) rest.push_back(w);
    if (key == "transaction" && !rest.empty()) {
      t = &out[rest[0]];
      t->code = rest[0];
    } else if (key == "end") {
      t = nullptr;
    } else if (t != nullptr && key == "sync" && !rest.empty()) {
      t->confirm = rest[0] == "confirm";
    } else if (t != nullptr && key == "screen" && rest.size() == 2) {
      t->screens.push_back({rest[0], rest[1], {}, {}});
    } else if (t != nullptr && (key == "input" || key == "output") && !t->screens.empty()) {
      // Rejoining the words with single blanks removes differences in spacing, so the text can be
      // compared directly with what layoutOf builds.
      std::string layout;
      for (const std::string& w : rest) layout += (layout.empty() ? "" : " ") + w;
      (key == "input" ? t->screens.back().input : t->screens.back().output).push_back(layout);
    }
  }
  return out;
}

TEST(SampleDescriptors, MatchTheHostSimulator) {
  const fs::path defs = fs::path(ZTK_SOURCE_DIR) / "tools" / "hostsim" / "sample-transactions.defs";
  // A tree without the simulator skips the test, while a definitions file that yields no
  // transactions fails it just below.
  if (!fs::exists(defs)) GTEST_SKIP() << "the host simulator is not in this tree";
  std::map<std::string, SimTransaction> sim = readSimDefinitions(defs);
  ASSERT_FALSE(sim.empty());
  for (const Sample& s : kSamplesTable) {
    SCOPED_TRACE(s.code);
    // Uses find because operator[] would insert an empty transaction and hide that one is absent.
    auto it = sim.find(s.code);
    ASSERT_NE(it, sim.end()) << "the simulator runs every sample transaction";
    const SimTransaction& t = it->second;
    ZTKError err(nullptr);
    ZTKPGFFormat f;
    ASSERT_EQ(f.load((kSamples / s.file).c_str(), &err), 0) << err.errorStr();
    EXPECT_EQ(f.syncConfirm == 1, t.confirm);
    // Fatal because the loop uses one index for both lists.
    ASSERT_EQ(t.screens.size(), f.inputPages.size());
    for (std::size_t i = 0; i < t.screens.size(); ++i) {
      const SimTransaction::Screen& sc = t.screens[i];
      SCOPED_TRACE(sc.mid);
      // The simulator expects screen i's MID in the i-th request of a conversation.
      const ZTKPGFInPage& in = f.inputPages[i];
      EXPECT_EQ(in.mid, sc.mid);
      std::vector<std::string> input;
      for (const ZTKPGFSegment& seg : in.segments) input.push_back(layoutOf(seg));
      EXPECT_EQ(input, sc.input);
      const ZTKPGFOutFormat* out = f.findOutputFormat(sc.mod.c_str());
      if (out == nullptr) {
        // A default format: every reply segment is one "LINE".
        EXPECT_STREQ(ZTKPGFDesc::defaultPage(sc.mod.c_str()), sc.mod.c_str());
        // A reverse search from position 0 can match only at the start, so this tests for the
        // prefix "LINE:". The width after it is left open.
        for (const std::string& layout : sc.output) EXPECT_EQ(layout.rfind("LINE:", 0), 0u);
        continue;
      }
      std::vector<std::string> output;
      for (const ZTKPGFSegment& seg : out->segments) output.push_back(layoutOf(seg));
      EXPECT_EQ(output, sc.output);
      // The next screen of a conversation is the simulator's next one.
      if (f.nonConversational == 0) {
        // The modulo closes the circle: in ACCTCNV's three screens, index 2 gives (2 + 1) % 3 = 0,
        // so ACCTL3 is followed by ACCTL1.
        char* next = f.getNextInLPageName(out->page.c_str());
        ASSERT_NE(next, nullptr);
        EXPECT_EQ(next, f.inputPages[(i + 1) % f.inputPages.size()].lpage);
      }
    }
  }
}

// The inquiry as the demo runs it: the exact request bytes and the reply's fields.
TEST(SampleDescriptors, PartInquiryBytes) {
  ZTKError err(nullptr);
  ZTKPGFFormat f;
  ASSERT_EQ(f.load((kSamples / "partinq.desc").c_str(), &err), 0);
  ZTKConverter converter(ZTK_BUILD_TABLES_DIR);
  ASSERT_EQ(converter.open(2, 1, &err), 0) << err.errorStr();

  ListPtr form(new ZTKDList("ZTKTranI"));
  // Five characters for a field of eight, so the request must show three padding blanks and come
  // to 8 + 8 = 16 bytes.
  form->addNode(new ZTKLNode("PARTNO", 5, "AB100"));
  ListPtr in(f.formatIn(&err, form.get(), &converter));
  ASSERT_EQ(err.error(), 0) << err.errorStr();
  EXPECT_STREQ(in->name, "PARTINM");
  ASSERT_NE(in->first, nullptr);
  // "PARTINQ " then "AB100   " in CCSID 37.
  const std::string want = "\xD7\xC1\xD9\xE3\xC9\xD5\xD8\x40\xC1\xC2\xF1\xF0\xF0\x40\x40\x40";
  // Built from the node's length, so surplus bytes after the expected 16 would show up as a
  // difference.
  EXPECT_EQ(std::string(in->first->data, static_cast<std::size_t>(in->first->length)), want);
  EXPECT_EQ(in->first->next, nullptr);

  // The reply, written on the PC side and converted as the host sends it.
  std::string pc = std::string("AB100   ") + "HEX BOLT M8 X 40              " + "001250" +
                   "000000.35" + "BIN A-12  ";
  // 8 + 30 + 6 + 9 + 10 = 63. This catches a miscounted blank in the literals before it appears as
  // a shifted field further down.
  ASSERT_EQ(pc.size(), 63u);
  // The same size is enough because both code pages use one byte per character; n receives the
  // length that the reply node is given.
  std::string host(pc.size(), '\0');
  unsigned long n = 0;
  ASSERT_EQ(converter.convertUserData(PCToHost, 0, pc.data(), pc.size(), host.data(), host.size(),
                                      &n, &err),
            0);
  ListPtr reply(new ZTKDList("PARTOUTM"));
  reply->addNode(new ZTKLNode("SegOut", static_cast<int>(n), host.data()));
  ListPtr out(f.formatOut(&err, reply.get()));
  ASSERT_EQ(err.error(), 0) << err.errorStr();
  EXPECT_STREQ(out->name, "PARTOUTM&PARTOUTP");
  std::vector<std::string> fields;
  for (ZTKLNode* node = out->first; node != nullptr; node = node->next) {
    // Reads each value up to its zero byte and not by its length, so the test also needs formatOut
    // to terminate its data. A null pointer counts as an empty value.
    fields.push_back(std::string(node->name) + "=" +
                     std::string(node->data != nullptr ? node->data : ""));
  }
  // Padding at the end is gone, but the blanks within the description and the leading zeros of the
  // numbers remain, as fields are text throughout.
  EXPECT_EQ(fields,
            (std::vector<std::string>{"PARTNO=AB100", "DESCR=HEX BOLT M8 X 40", "QTY=001250",
                                      "PRICE=000000.35", "LOCATION=BIN A-12"}));
  ZTKError closing(nullptr);
  converter.close(&closing);
}

}  // namespace
