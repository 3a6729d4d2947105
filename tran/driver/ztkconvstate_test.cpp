/*
 * Exercises the state record and its .DAT file from end to end: setters and text form first, then
 * saving, reading, rewriting, deleting and comparing, and last failures, locks and leftovers.
 * Tests work in a temporary folder of their own with a ztkdata folder inside, and check the
 * recorded error history as well as the names and bytes left on disk. Failures come from
 * StateFileSystem subclasses put in use with setStateFileSystem. Other writers and readers are
 * played by flock on a second descriptor, by hooks run inside a write, or by forked children that
 * report through their exit status.
 */
#include <ztk/ZTKConvState.h>
#include <ztk/ZTKError.h>

#include <gtest/gtest.h>

#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <functional>
#include <iterator>
#include <set>
#include <sstream>
#include <string>
#include <utility>
#include <vector>

#include "convstate_testkit.h"
#include "ztkconvstate_fs.h"

namespace {

namespace fs = std::filesystem;

using ztk::testkit::convstate::at;
using ztk::testkit::convstate::Entry;
using ztk::testkit::convstate::history;
using ztk::testkit::convstate::kFilled;
using ztk::testkit::convstate::kP1;
using ztk::testkit::convstate::kP2;

// Each test gets its own folder under /tmp, so names such as 12AB34CD.DAT can be used again from
// test to test. Tests hand dir() to the library, which adds /ztkdata/ID.DAT itself, and look at
// the outcome through file, slurp and listing, which bypass the library.
class ConvStateTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // mkdtemp writes the name it made over the X's, so the template must be a writable array, not
    // a pointer to a literal.
    char tmpl[] = "/tmp/ztkconvstate.XXXXXX";
    ASSERT_NE(mkdtemp(tmpl), nullptr);
    base_ = tmpl;
    fs::create_directory(base_ / "ztkdata");
  }
  void TearDown() override {
    // The replacement file systems are locals of the test bodies and are gone by now, and a failed
    // ASSERT may have skipped a test's own reset. Without this the next test would call through a
    // dead pointer.
    ztk::setStateFileSystem(nullptr);
    fs::remove_all(base_);
  }

  std::string dir() const { return base_.string(); }
  fs::path file(const std::string& id) const { return base_ / "ztkdata" / (id + ".DAT"); }

  // Reads the raw bytes without taking a lock. A file that cannot be opened gives an empty string,
  // so a match with kFilled also proves that the file is there.
  static std::string slurp(const fs::path& p) {
    std::ifstream in(p, std::ios::binary);
    return {std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
  }
  // Plants a file with the given text, replacing an earlier one, without the checks of saveState.
  // The stream is a temporary, so the text is flushed and the file closed when the statement ends.
  void put(const std::string& id, const std::string& text) const {
    std::ofstream(file(id), std::ios::binary) << text;
  }
  // Every name in the state folder, temporary files included.
  std::set<std::string> listing() const {
    std::set<std::string> names;
    for (const auto& e : fs::directory_iterator(base_ / "ztkdata"))
      names.insert(e.path().filename().string());
    return names;
  }

  void fill(ZTKConvState& s, ZTKError& e) const { ztk::testkit::convstate::fill(s, e); }

  fs::path base_;
};

// --- setters -------------------------------------------------------------------------

struct SetterCase {
  // Serves as the trace label and as the method name expected at the front of the recorded error.
  const char* where;
  void (ZTKConvState::*set)(const char*, ZTKError*);
  char* (ZTKConvState::*get)();
  // The greatest accepted length in characters, without the closing NUL.
  size_t limit;
};

const SetterCase kSetters[] = {
    {"ZTKConvState::setConvID", &ZTKConvState::setConvID, &ZTKConvState::getConvID, 8},
    {"ZTKConvState::setRUName", &ZTKConvState::setRUName, &ZTKConvState::getRUName, 8},
    {"ZTKConvState::setInLPageName", &ZTKConvState::setInLPageName, &ZTKConvState::getInLPageName,
     10},
    {"ZTKConvState::setZTKTerm", &ZTKConvState::setZTKTerm, &ZTKConvState::getZTKTerm, 7},
    {"ZTKConvState::setHostName", &ZTKConvState::setHostName, &ZTKConvState::getHostName, 250},
    {"ZTKConvState::setDataStore", &ZTKConvState::setDataStore, &ZTKConvState::getDataStore, 8},
};

// Accepted values are made of K and refused ones of X, so the two cannot be confused. For
// setConvID the lengths tried are 1 and 8, then 0 and 9; after both refusals the getter must still
// give eight K's, the value accepted last.
TEST_F(ConvStateTest, TextSettersKeepTheirLengthLimits) {
  for (const SetterCase& c : kSetters) {
    SCOPED_TRACE(c.where);
    ZTKConvState s(dir().c_str());
    ZTKError e(nullptr);
    // Accepted at 1 and at the limit; each accepted value replaces the member with a copy.
    for (size_t n : {size_t{1}, c.limit}) {
      std::string value(n, 'K');
      (s.*c.set)(value.c_str(), &e);
      EXPECT_EQ(e.error(), 0);
      ASSERT_NE((s.*c.get)(), nullptr);
      EXPECT_EQ(std::string((s.*c.get)()), value);
      // A different address shows that the record holds its own copy, so the caller's string may
      // go away after the call.
      EXPECT_NE((s.*c.get)(), value.c_str());
    }
    // Refused when empty or one past the limit; the member keeps its value.
    for (size_t n : {size_t{0}, c.limit + 1}) {
      // A new error object for each refusal, so that the history holds this one alone.
      ZTKError r(nullptr);
      std::string value(n, 'X');
      (s.*c.set)(value.c_str(), &r);
      EXPECT_EQ(history(r), at(c.where, 9088, "Length of input string is invalid."));
      EXPECT_EQ(std::string((s.*c.get)()), std::string(c.limit, 'K'));
    }
    (s.*c.set)(nullptr, &e);
    // Null is not a wrong length: unlike an empty string it clears the member and records no
    // error.
    EXPECT_EQ(e.error(), 0);
    EXPECT_EQ((s.*c.get)(), nullptr);
  }
}

TEST_F(ConvStateTest, NewRecordIsEmptyAndNumbersAreStored) {
  ZTKConvState s(dir().c_str());
  EXPECT_EQ(s.getConvID(), nullptr);
  EXPECT_EQ(s.getConvIDP1(), nullptr);
  EXPECT_EQ(s.getHostName(), nullptr);
  EXPECT_EQ(s.getDateTime(), 0);
  EXPECT_EQ(s.getMillisecs(), 0);
  EXPECT_EQ(s.getPort(), 0);
  // The halves go in as eight raw bytes, not as text, and may hold zero bytes; hence memcmp and no
  // string comparison.
  s.setConvIDP1(kP1);
  ASSERT_NE(s.getConvIDP1(), nullptr);
  EXPECT_EQ(std::memcmp(s.getConvIDP1(), kP1, 8), 0);
  s.setConvIDP1(nullptr);
  EXPECT_EQ(s.getConvIDP1(), nullptr);
  // 2 to the 40th does not fit in 32 bits, so a time cut to 32 bits would come back as 0.
  s.setDateTime(int64_t{1} << 40);
  s.setMillisecs(65535);
  s.setPort(65535);
  EXPECT_EQ(s.getDateTime(), int64_t{1} << 40);
  EXPECT_EQ(s.getMillisecs(), 65535);
  EXPECT_EQ(s.getPort(), 65535);
}

// --- file name and text ------------------------------------------------------------

TEST_F(ConvStateTest, BuildFNameAcceptsOnlySystemMadeIDs) {
  // The library adds its own slash after the base path. A path that already ends in one gives a
  // double slash, which POSIX reads as a single one within a path.
  ZTKConvState s("/srv/ztk/");
  ZTKError e(nullptr);
  char* name = s.buildFName("830504SB", &e);
  ASSERT_NE(name, nullptr);
  EXPECT_STREQ(name, "/srv/ztk//ztkdata/830504SB.DAT");
  // The name is allocated for the caller, who releases it with free.
  std::free(name);
  name = s.buildFName("A", &e);
  EXPECT_STREQ(name, "/srv/ztk//ztkdata/A.DAT");
  std::free(name);
  EXPECT_EQ(e.error(), 0);

  // Besides separators and dots, which could lead out of the folder, the list tries lower case,
  // nine characters, a blank, a newline after a good ID and a percent escape. None may be trimmed
  // into a valid name; the result is null with 9082.
  const char* refused[] = {"",     "../x", "A/B",  "abc",       "ABCDEFGHI", "AB C",
                           "AB.C", "..",   "A\\B", "ZTKINIT\n", "AB%2F"};
  for (const char* id : refused) {
    SCOPED_TRACE(id);
    ZTKError r(nullptr);
    EXPECT_EQ(s.buildFName(id, &r), nullptr);
    EXPECT_EQ(history(r), at("ZTKConvState::buildFName", 9082, "Invalid input."));
  }
  ZTKError r(nullptr);
  EXPECT_EQ(s.buildFName(nullptr, &r), nullptr);
  EXPECT_EQ(r.error(), 9082);
  // A null or empty base path gives no name even for a good ID. With an empty one, plain joining
  // would produce /ztkdata/ABC.DAT at the root of the file system.
  ZTKConvState noPath(static_cast<const char*>(nullptr));
  ZTKConvState emptyPath("");
  for (ZTKConvState* p : {&noPath, &emptyPath}) {
    ZTKError r2(nullptr);
    EXPECT_EQ(p->buildFName("ABC", &r2), nullptr);
    EXPECT_EQ(r2.error(), 9082);
  }
}

// The text has one value to a line in a fixed order: conversation ID, two numbers for each half,
// RU name, seconds, milliseconds, next LPAGE name, host, port, data store. The reader goes by
// position alone, so a change of order or count here makes existing files unreadable.
TEST_F(ConvStateTest, PrepareStateWritesTheTwelveLines) {
  ZTKConvState s(dir().c_str());
  ZTKError e(nullptr);
  fill(s, e);
  char* text = s.prepareState(&e);
  ASSERT_NE(text, nullptr);
  EXPECT_STREQ(text, kFilled);
  std::free(text);
  EXPECT_EQ(e.error(), 0);

  // An absent next LPAGE name still takes its line, as a token the reader maps back.
  s.setInLPageName(nullptr, &e);
  text = s.prepareState(&e);
  // Were the line left out, the host name would be read as the LPAGE name and the values after it
  // would shift by one.
  EXPECT_NE(std::strstr(text, "\n999\n(null)\nhost.example\n"), nullptr);
  std::free(text);
  EXPECT_EQ(e.error(), 0);
}

TEST_F(ConvStateTest, PrepareStateFitsTheLongestRecord) {
  ZTKConvState s(dir().c_str());
  ZTKError e(nullptr);
  fill(s, e);
  s.setConvIDP1(kP2);
  s.setInLPageName("ABCDEFGHIJ", &e);
  s.setHostName(std::string(250, 'h').c_str(), &e);
  s.setDateTime(INT64_MAX);
  s.setMillisecs(65535);
  s.setPort(65535);
  s.setDataStore("DATASTOR", &e);
  char* text = s.prepareState(&e);
  EXPECT_EQ(e.error(), 0);
  // Each value counts with its newline: ID 9, four words of ten digits 44, RU name 9, seconds 20,
  // milliseconds 6, LPAGE name 11, host 251, port 6, data store 9, together 365. The reader takes
  // at most that many bytes, so the two limits have to change together.
  EXPECT_EQ(std::strlen(text), 365u);
  std::free(text);

  s.setDateTime(-1);  // no unsigned line for it
  text = s.prepareState(&e);
  ASSERT_NE(text, nullptr);
  EXPECT_EQ(history(e), at("ZTKConvState::prepareState", 9083, "sprintf failed."));
  // The text ends after the sixth line, before the value that failed. It is returned all the same,
  // so a caller has to look at the error rather than at the pointer, and still has to free it.
  EXPECT_STREQ(text, "12AB34CD\n4294967295\n4294967295\n4294967295\n4294967295\nZTKIC9DW\n");
  std::free(text);
}

// --- round trip and file errors ---------------------------------------------------

TEST_F(ConvStateTest, SaveThenReadBackGivesTheSameRecord) {
  ZTKConvState s(dir().c_str());
  ZTKError e(nullptr);
  fill(s, e);
  s.saveState(&e);
  ASSERT_EQ(e.error(), 0);
  EXPECT_EQ(slurp(file("12AB34CD")), kFilled);
  EXPECT_EQ(listing(), std::set<std::string>{"12AB34CD.DAT"});
  struct stat st {};
  ASSERT_EQ(::stat(file("12AB34CD").c_str(), &st), 0);
  // Owner read and write only, which is the mode both makeTemp and makeUnnamed give a new file;
  // the finished file keeps it under its final name.
  EXPECT_EQ(st.st_mode & 0777, 0600u);

  // This record is filled from the disk alone. It shares the error object with the save, so the
  // check below also shows that neither step recorded anything.
  ZTKConvState r(dir().c_str(), "12AB34CD", &e);
  EXPECT_EQ(e.error(), 0);
  EXPECT_STREQ(r.getConvID(), "12AB34CD");
  EXPECT_EQ(std::memcmp(r.getConvIDP1(), kP1, 8), 0);
  EXPECT_EQ(std::memcmp(r.getConvIDP2(), kP2, 8), 0);
  EXPECT_STREQ(r.getRUName(), "ZTKIC9DW");
  EXPECT_EQ(r.getDateTime(), 5000000000);
  EXPECT_EQ(r.getMillisecs(), 999);
  EXPECT_STREQ(r.getInLPageName(), "ACCTL2");
  EXPECT_EQ(r.getZTKTerm(), nullptr);  // not kept in the file
  EXPECT_STREQ(r.getHostName(), "host.example");
  EXPECT_EQ(r.getPort(), 7001);
  EXPECT_STREQ(r.getDataStore(), "TXR1");
}

// Writing puts (null) on the LPAGE line and reading turns that token back into a null member. The
// host check shows that the later values kept their places.
TEST_F(ConvStateTest, AbsentNextPageReadsBackAsAbsent) {
  ZTKConvState s(dir().c_str());
  ZTKError e(nullptr);
  fill(s, e);
  s.setInLPageName(nullptr, &e);
  s.saveState(&e);
  ZTKConvState r(dir().c_str(), "12AB34CD", &e);
  EXPECT_EQ(e.error(), 0);
  EXPECT_EQ(r.getInLPageName(), nullptr);
  EXPECT_STREQ(r.getHostName(), "host.example");
}

TEST_F(ConvStateTest, SecondSaveIsRefusedAndLeavesTheFirstFile) {
  ZTKConvState s(dir().c_str());
  ZTKError e(nullptr);
  fill(s, e);
  s.saveState(&e);
  ASSERT_EQ(e.error(), 0);
  // Changes the record so that an overwrite would show in the file; with the same text it would go
  // unnoticed.
  s.setRUName("OTHER", &e);
  s.saveState(&e);
  EXPECT_EQ(history(e), at("ZTKConvState::saveState", 9091, "DAT file already exits."));
  EXPECT_EQ(slurp(file("12AB34CD")), kFilled);
  EXPECT_EQ(listing().size(), 1u);
}

TEST_F(ConvStateTest, UpdateRewritesAndDeleteRemoves) {
  ZTKConvState s(dir().c_str());
  ZTKError e(nullptr);
  fill(s, e);
  s.saveState(&e);
  s.setInLPageName("ACCTL3", &e);
  s.setDateTime(5000000007);
  s.updateState(&e);
  ASSERT_EQ(e.error(), 0);
  // The expected text is derived from kFilled by replacing two values with others of the same
  // length, so the comparison also proves that the ten other lines did not change.
  std::string expected = kFilled;
  expected.replace(expected.find("5000000000"), 10, "5000000007");
  expected.replace(expected.find("ACCTL2"), 6, "ACCTL3");
  EXPECT_EQ(slurp(file("12AB34CD")), expected);
  EXPECT_EQ(listing().size(), 1u);

  s.deleteState(&e);
  EXPECT_EQ(e.error(), 0);
  EXPECT_TRUE(listing().empty());

  // After the deletion an update must not bring the file back: it records 1085 and the folder
  // stays empty. Creating a file is left to saveState.
  s.updateState(&e);
  EXPECT_EQ(history(e),
            (std::vector<Entry>{{1085, "ZTKConvState::updateState>Unable to locate DAT file."}}));
  EXPECT_TRUE(listing().empty());
  ZTKError d(nullptr);
  s.deleteState(&d);
  EXPECT_EQ(
      history(d),
      (std::vector<Entry>{{1087, "ZTKConvState::deleteState>Can't find DAT file to delete."}}));
}

// Without a conversation ID there is no file to name. Saving, updating and comparing record 9081,
// while deleting has its own number, 1086. The out pointers of isInSync stay null, so the caller
// has nothing to free.
TEST_F(ConvStateTest, OperationsWithoutConvID) {
  ZTKConvState s(dir().c_str());
  ZTKError e(nullptr);
  s.saveState(&e);
  EXPECT_EQ(history(e), at("ZTKConvState::saveState", 9081, "NULL convID; can't write .DAT file."));
  ZTKError u(nullptr);
  s.updateState(&u);
  EXPECT_EQ(history(u),
            at("ZTKConvState::updateState", 9081, "NULL convID; can't write .DAT file."));
  ZTKError d(nullptr);
  s.deleteState(&d);
  EXPECT_EQ(history(d),
            (std::vector<Entry>{
                {1086, "ZTKConvState::deleteState>Can't determine DAT file to delete."}}));
  ZTKError i(nullptr);
  char* id = nullptr;
  char* ru = nullptr;
  EXPECT_EQ(s.isInSync(&i, &id, &ru), 0);
  EXPECT_EQ(history(i), at("ZTKConvState::inInSync", 9081, "NULL convID; can't write .DAT file."));
  EXPECT_EQ(id, nullptr);
  EXPECT_EQ(ru, nullptr);
}

// Tells apart the ways of having nothing to read: a null path or null ID gives 9093, an absent
// file 1080, and a file without a single byte 9089.
TEST_F(ConvStateTest, ReaderRefusesMissingInput) {
  ZTKError e(nullptr);
  ZTKConvState a(nullptr, "ABC", &e);
  EXPECT_EQ(history(e), at("ZTKConvState::ZTKConvState", 9093, "Invalid input for method."));
  ZTKError f(nullptr);
  ZTKConvState b(dir().c_str(), nullptr, &f);
  EXPECT_EQ(f.error(), 9093);
  ZTKError g(nullptr);
  ZTKConvState c(dir().c_str(), "NOFILE", &g);
  EXPECT_EQ(history(g),
            (std::vector<Entry>{{1080, "ZTKConvState::ZTKConvState>Unable to locate DAT file."}}));
  ZTKError h(nullptr);
  put("EMPTY", "");
  ZTKConvState d(dir().c_str(), "EMPTY", &h);
  EXPECT_EQ(history(h), at("ZTKConvState::ZTKConvState", 9089, "No data read."));
}

// Damaged files: the reader stores the values up to the damage and records 9084.
struct DamageCase {
  const char* name;
  std::string text;
  int lastGood;  // how many of the twelve values were stored
  std::vector<Entry> errors;
};

std::string lines(std::initializer_list<const char*> values) {
  std::string out;
  for (const char* v : values) out += std::string(v) + "\n";
  return out;
}

TEST_F(ConvStateTest, DamagedFilesAreReportedWithWhatWasRead) {
  const auto scanf_failed = at("ZTKConvState::ZTKConvState", 9084, "sscanf failed.");
  std::vector<Entry> long_host =
      at("ZTKConvState::setHostName", 9088, "Length of input string is invalid.");
  // The reader stores the host through setHostName, so a host of 251 characters leaves two
  // entries: the setter's refusal first, then the reader's own 9084.
  long_host.insert(long_host.end(), scanf_failed.begin(), scanf_failed.end());
  // The large numbers lie one past their type: 4294967296 is 2 to the 32nd, 9223372036854775808 is
  // 2 to the 63rd, and 65536 is 2 to the 16th. 12abc is refused whole, not read as 12. The last
  // row needs its explicit length, because a string built from the bare literal would end at the
  // NUL.
  const DamageCase cases[] = {
      {"six lines", lines({"ABC", "1", "128", "7", "8", "RU1"}), 6, scanf_failed},
      {"word too large",
       lines({"ABC", "4294967296", "0", "0", "0", "RU1", "5", "6", "L", "H", "7", "D"}), 1,
       scanf_failed},
      {"negative word", lines({"ABC", "-1", "0", "0", "0", "RU1", "5", "6", "L", "H", "7", "D"}), 1,
       scanf_failed},
      {"number with tail",
       lines({"ABC", "1", "2", "3", "4", "RU1", "12abc", "6", "L", "H", "7", "D"}), 6,
       scanf_failed},
      {"time too large",
       lines({"ABC", "1", "2", "3", "4", "RU1", "9223372036854775808", "6", "L", "H", "7", "D"}), 6,
       scanf_failed},
      {"millisecs too large",
       lines({"ABC", "1", "2", "3", "4", "RU1", "5", "65536", "L", "H", "7", "D"}), 7,
       scanf_failed},
      {"host too long",
       lines({"ABC", "1", "2", "3", "4", "RU1", "5", "6", "L", std::string(251, 'h').c_str(), "7",
              "D"}),
       9, long_host},
      {"NUL inside", std::string("ABC\n1\n2\n3\n\0\n4\n", 13), 3, scanf_failed},
  };
  for (const DamageCase& c : cases) {
    SCOPED_TRACE(c.name);
    put("DAMAGED", c.text);
    ZTKError e(nullptr);
    ZTKConvState r(dir().c_str(), "DAMAGED", &e);
    EXPECT_EQ(history(e), c.errors);
    EXPECT_STREQ(r.getConvID(), "ABC");
    // A half is stored only once both of its words were read. The first half is therefore complete
    // with value 3 and the second with value 5; then come the RU name at 6, the seconds at 7 and
    // the LPAGE name at 9. In the row with 12abc, six values are good, so the RU name is set and
    // the time is still 0.
    EXPECT_EQ(r.getConvIDP1() != nullptr, c.lastGood >= 3);
    EXPECT_EQ(r.getConvIDP2() != nullptr, c.lastGood >= 5);
    EXPECT_EQ(r.getRUName() != nullptr, c.lastGood >= 6);
    EXPECT_EQ(r.getDateTime() != 0, c.lastGood >= 7);
    EXPECT_EQ(r.getInLPageName() != nullptr, c.lastGood >= 9);
    // No row gets past the ninth value, so the host, which is the tenth, and the data store must
    // be absent throughout.
    EXPECT_EQ(r.getHostName(), nullptr);
    EXPECT_EQ(r.getDataStore(), nullptr);
  }
}

TEST_F(ConvStateTest, ReaderTakesTokensAndAtMost365Bytes) {
  // Windows line ends and runs of blanks separate values as well.
  put("CRLF", "ABC\r\n1\r\n0\r\n0\r\n0\r\nRU1\r\n5\r\n6\r\nL\r\nH\r\n7\r\n  D  \r\n");
  ZTKError e(nullptr);
  ZTKConvState r(dir().c_str(), "CRLF", &e);
  EXPECT_EQ(e.error(), 0);
  EXPECT_STREQ(r.getDataStore(), "D");
  // The number 1 goes into the half with its lowest byte first, so the first byte is 1.
  EXPECT_EQ(r.getConvIDP1()[0], 1);

  // Whatever follows the twelve values is not looked at; a value cut at byte 365 is.
  std::string full = lines({"ABC", "1", "2", "3", "4", "RU1", "5", "6", "L", "H", "7", "D"});
  put("LONG", full + std::string(1000, 'x'));
  ZTKError f(nullptr);
  ZTKConvState l(dir().c_str(), "LONG", &f);
  EXPECT_EQ(f.error(), 0);
  std::string cut = lines({"ABC", "1", "2", "3", "4", "RU1", "5", "6", "L", "H", "7"});
  // Eleven values are padded with blanks to exactly 365 bytes, which makes D byte 366. The reader
  // finds eleven tokens and reports the file like one that ends too early.
  cut += std::string(365 - cut.size(), ' ') + "D\n";  // the data store lies past byte 365
  put("CUT", cut);
  ZTKError g(nullptr);
  ZTKConvState c(dir().c_str(), "CUT", &g);
  EXPECT_EQ(history(g), at("ZTKConvState::ZTKConvState", 9084, "sscanf failed."));
}

TEST_F(ConvStateTest, ConversationIDHalvesSurviveTheFile) {
  // In the file each half is two unsigned decimal numbers, lowest byte first: the first row
  // becomes 1 and 128, the second 4294967295 twice. The round trip must keep zero bytes and must
  // not turn a word with its top bit set into a negative number, which the reader would refuse.
  const unsigned char halves[][8] = {
      {0x01, 0x00, 0x00, 0x00, 0x80, 0x00, 0x00, 0x00},
      {0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF},
      {0x00, 0x00, 0x12, 0x34, 0x05, 0x01, 0x02, 0x03},
      {0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00},
  };
  for (const auto& h : halves) {
    ZTKConvState s(dir().c_str());
    ZTKError e(nullptr);
    fill(s, e);
    s.setConvIDP1(h);
    s.setConvIDP2(h);
    s.saveState(&e);
    ZTKConvState r(dir().c_str(), "12AB34CD", &e);
    ASSERT_EQ(e.error(), 0);
    EXPECT_EQ(std::memcmp(r.getConvIDP1(), h, 8), 0);
    EXPECT_EQ(std::memcmp(r.getConvIDP2(), h, 8), 0);
    // saveState refuses an existing file, so each round has to remove its own.
    s.deleteState(&e);
  }
}

// --- the browser names the file: nothing but system-made IDs reach the disk ---------

TEST_F(ConvStateTest, ForeignConvIDsTouchNoFile) {
  // A decoy that each traversal would reach: it must survive, and nothing may appear.
  fs::create_directory(base_ / "x");
  // An ID of ../x would lead to ztkdata/../x.DAT, which is this file.
  std::ofstream(base_ / "x.DAT") << "decoy";
  std::ofstream(base_ / "ztkdata" / "abc.DAT") << "decoy";
  // Lists paths below the whole base folder, not just ztkdata, so that a file created outside the
  // state folder is noticed too. It compares names only; the text of x.DAT is checked separately
  // at the end.
  auto before = [&] {
    std::set<std::string> all;
    for (const auto& e : fs::recursive_directory_iterator(base_)) all.insert(e.path().string());
    return all;
  };
  const auto snapshot = before();
  for (const char* id : {"../x", "A/B", "abc", "ABCDEFGH9", "..", "A B"}) {
    SCOPED_TRACE(id);
    ZTKConvState s(dir().c_str());
    ZTKError e(nullptr);
    fill(s, e);
    s.setConvID(id, &e);
    // This stops ABCDEFGH9 alone. The others fit in eight characters, so the setter takes them and
    // buildFName has to refuse them.
    if (e.error() != 0) continue;  // too long for the record itself
    ASSERT_STREQ(s.getConvID(), id);
    s.saveState(&e);
    // The single entry names buildFName, not saveState: the operation stops on that error and adds
    // none of its own.
    EXPECT_EQ(history(e), at("ZTKConvState::buildFName", 9082, "Invalid input."));
    ZTKError u(nullptr);
    s.updateState(&u);
    EXPECT_EQ(u.error(), 9082);
    ZTKError d(nullptr);
    s.deleteState(&d);
    EXPECT_EQ(history(d), at("ZTKConvState::buildFName", 9082, "Invalid input."));
    ZTKError i(nullptr);
    char* fid = nullptr;
    char* fru = nullptr;
    EXPECT_EQ(s.isInSync(&i, &fid, &fru), 0);
    EXPECT_EQ(i.error(), 9082);
    EXPECT_EQ(fid, nullptr);
    ZTKError r(nullptr);
    ZTKConvState read(dir().c_str(), id, &r);
    EXPECT_EQ(history(r), at("ZTKConvState::buildFName", 9082, "Invalid input."));
  }
  ZTKError r(nullptr);
  // The reader is given the ID directly, without setConvID, so here the length check rests on
  // buildFName alone.
  ZTKConvState nine(dir().c_str(), "ABCDEFGHI", &r);
  EXPECT_EQ(r.error(), 9082);
  EXPECT_EQ(before(), snapshot);
  EXPECT_EQ(slurp(base_ / "x.DAT"), "decoy");
}

// --- comparison with the file ----------------------------------------------------

TEST_F(ConvStateTest, InSyncTakesTheFileValues) {
  ZTKConvState saved(dir().c_str());
  ZTKError e(nullptr);
  fill(saved, e);
  saved.saveState(&e);

  // What a request rebuilds from its hidden fields: no host ID, host, port or data store.
  ZTKConvState s(dir().c_str());
  s.setConvID("12AB34CD", &e);
  s.setRUName("ZTKIC9DW", &e);
  s.setDateTime(5000000000);
  s.setMillisecs(999);
  char* fid = nullptr;
  char* fru = nullptr;
  // The RU name, seconds and milliseconds agree with the file, so the result is 1 and the values
  // that the request lacked are taken from the file. Both out pointers stay null, as they are only
  // set when the two differ.
  EXPECT_EQ(s.isInSync(&e, &fid, &fru), 1);
  EXPECT_EQ(e.error(), 0);
  EXPECT_EQ(fid, nullptr);
  EXPECT_EQ(fru, nullptr);
  EXPECT_EQ(std::memcmp(s.getConvIDP1(), kP1, 8), 0);
  EXPECT_EQ(std::memcmp(s.getConvIDP2(), kP2, 8), 0);
  EXPECT_STREQ(s.getHostName(), "host.example");
  EXPECT_EQ(s.getPort(), 7001);
  EXPECT_STREQ(s.getDataStore(), "TXR1");
}

TEST_F(ConvStateTest, OutOfSyncHandsOutTheFileConversation) {
  ZTKConvState saved(dir().c_str());
  ZTKError e(nullptr);
  fill(saved, e);
  saved.saveState(&e);

  struct Case {
    const char* name;
    std::function<void(ZTKConvState&)> change;
  };
  // Each row spoils one of the compared values and leaves the others equal. One millisecond is
  // enough: 998 against 999 in the file is out of sync.
  const Case cases[] = {
      {"RU name", [](ZTKConvState& s) { s.setRUName("OTHERRU", nullptr); }},
      {"older seconds", [](ZTKConvState& s) { s.setDateTime(4999999999); }},
      {"older millisecs", [](ZTKConvState& s) { s.setMillisecs(998); }},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    ZTKConvState s(dir().c_str());
    ZTKError r(nullptr);
    s.setConvID("12AB34CD", &r);
    s.setRUName("ZTKIC9DW", &r);
    s.setDateTime(5000000000);
    s.setMillisecs(999);
    c.change(s);
    char* fid = nullptr;
    char* fru = nullptr;
    EXPECT_EQ(s.isInSync(&r, &fid, &fru), 0);
    EXPECT_EQ(r.error(), 0);
    // Being out of sync is an ordinary answer and not a failure, so the error object stays
    // untouched.
    EXPECT_EQ(r.count, 0);
    // The ID is 17 allocated bytes: first half, second half and a closing NUL. The halves may hold
    // zero bytes themselves, so callers have to go by the length and not by strlen. Both results
    // are released with free.
    ASSERT_NE(fid, nullptr);
    EXPECT_EQ(std::memcmp(fid, kP1, 8), 0);
    EXPECT_EQ(std::memcmp(fid + 8, kP2, 8), 0);
    EXPECT_EQ(fid[16], '\0');
    EXPECT_STREQ(fru, "ZTKIC9DW");
    EXPECT_EQ(s.getConvIDP1(), nullptr);  // nothing taken over
    EXPECT_EQ(s.getHostName(), nullptr);
    std::free(fid);
    std::free(fru);
  }

  // A missing file also returns 0, but with 1080 recorded. A caller therefore has to look at the
  // error before it takes 0 to mean out of sync.
  ZTKConvState gone(dir().c_str());
  ZTKError g(nullptr);
  gone.setConvID("GONE", &g);
  char* fid = nullptr;
  EXPECT_EQ(gone.isInSync(&g, &fid, nullptr), 0);
  EXPECT_EQ(g.error(), 1080);
  EXPECT_EQ(fid, nullptr);
}

// --- the seam: full disk and other write failures --------------------------------

class FailingFS : public ztk::StateFileSystem {
 public:
  // Fields left at their defaults let the calls through to the base class, so a test sets just the
  // failure it wants.
  int writeErrno = 0;  // the write fails with this errno
  // A write that returns 0 leaves no reason in errno, and the library reports it apart from a
  // failed one, as 9086 instead of 9087.
  bool writeNothing = false;
  int syncErrno = 0;
  int tempErrno = 0;               // the temporary file cannot be made
  int placeErrno = 0;              // the finished text cannot be put under its name (link, rename)
  std::function<void()> midWrite;  // runs once after half the text is written

  int makeTemp(char* nameTemplate) override {
    if (tempErrno != 0) {
      errno = tempErrno;
      return -1;
    }
    return StateFileSystem::makeTemp(nameTemplate);
  }
  // Fails along with makeTemp, so that the injected error holds for either way of making a new
  // file.
  int makeUnnamed(const char* dir) override {
    if (tempErrno != 0) {
      errno = tempErrno;
      return -1;
    }
    return StateFileSystem::makeUnnamed(dir);
  }
  int linkUnnamed(int fd, const char* to) override {
    if (placeErrno != 0) {
      errno = placeErrno;
      return -1;
    }
    return StateFileSystem::linkUnnamed(fd, to);
  }
  // Three calls can put a finished text under its name, this one, linkUnnamed and rename, so all
  // three obey placeErrno. The two links fail on a name that exists, whereas rename replaces it.
  int link(const char* from, const char* to) override {
    if (placeErrno != 0) {
      errno = placeErrno;
      return -1;
    }
    return StateFileSystem::link(from, to);
  }
  int rename(const char* from, const char* to) override {
    if (placeErrno != 0) {
      errno = placeErrno;
      return -1;
    }
    return StateFileSystem::rename(from, to);
  }

  ssize_t write(int fd, const void* data, size_t size) override {
    if (writeNothing) return 0;
    if (writeErrno != 0) {
      // A full disk takes part of the text first.
      if (size > 1 && writeErrno == ENOSPC && !partDone_) {
        // The first call succeeds as a short write of half the text, and the call for the rest
        // gets ENOSPC. The flag is never reset, so a test that wants the partial write again needs
        // a new object.
        partDone_ = true;
        return StateFileSystem::write(fd, data, size / 2);
      }
      errno = writeErrno;
      return -1;
    }
    if (midWrite && size > 1) {
      ssize_t n = StateFileSystem::write(fd, data, size / 2);
      // The hook is taken out before it runs, because it may itself write through this object and
      // would otherwise start again. A moved-from function has no specified content, hence the
      // explicit null.
      auto hook = std::move(midWrite);
      midWrite = nullptr;
      hook();
      // The short count makes the writer come back for the second half, so these tests also cover
      // the loop that finishes a partial write.
      return n;
    }
    return StateFileSystem::write(fd, data, size);
  }
  int sync(int fd) override {
    if (syncErrno != 0) {
      errno = syncErrno;
      return -1;
    }
    return StateFileSystem::sync(fd);
  }

 private:
  bool partDone_ = false;
};

TEST_F(ConvStateTest, WriteFailuresLeaveNoPartialFile) {
  struct Case {
    const char* name;
    int writeErrno;
    bool nothing;
    int syncErrno;
    std::vector<Entry> save, update;
    // These two come last and have defaults, so that rows without such a failure can leave them
    // out.
    int tempErrno = 0;
    int placeErrno = 0;
  };
  // ENOSPC and EDQUOT mean no space wherever they are tried here, in the write, the sync, the
  // making or the naming of the file: 1082 when saving, 1083 when updating. Other write errors
  // give 9087, and a new file that cannot be made 9085. A refused naming differs by operation:
  // 9085 for a save, 9087 for an update.
  const Case cases[] = {
      {"disk full",
       ENOSPC,
       false,
       0,
       {{1082, "ZTKConvState::saveState>No space on drive for DAT file."}},
       {{1083, "ZTKConvState::updateState>No space on drive for DAT file."}}},
      {"quota",
       EDQUOT,
       false,
       0,
       {{1082, "ZTKConvState::saveState>No space on drive for DAT file."}},
       {{1083, "ZTKConvState::updateState>No space on drive for DAT file."}}},
      {"full at sync",
       0,
       false,
       ENOSPC,
       {{1082, "ZTKConvState::saveState>No space on drive for DAT file."}},
       {{1083, "ZTKConvState::updateState>No space on drive for DAT file."}}},
      {"nothing written", 0, true, 0,
       at("ZTKConvState::saveState", 9086, "No data written by _write."),
       at("ZTKConvState::updateState", 9086, "No data written by _write.")},
      {"I/O error", EIO, false, 0, at("ZTKConvState::saveState", 9087, "_write failed."),
       at("ZTKConvState::updateState", 9087, "_write failed.")},
      {"no room for a new file",
       0,
       false,
       0,
       {{1082, "ZTKConvState::saveState>No space on drive for DAT file."}},
       {{1083, "ZTKConvState::updateState>No space on drive for DAT file."}},
       ENOSPC,
       0},
      {"no room for the name",
       0,
       false,
       0,
       {{1082, "ZTKConvState::saveState>No space on drive for DAT file."}},
       {{1083, "ZTKConvState::updateState>No space on drive for DAT file."}},
       0,
       ENOSPC},
      {"new file refused", 0, false, 0, at("ZTKConvState::saveState", 9085, "_sopen failed."),
       at("ZTKConvState::updateState", 9085, "_sopen failed."), EACCES, 0},
      {"rename refused", 0, false, 0, at("ZTKConvState::saveState", 9085, "_sopen failed."),
       at("ZTKConvState::updateState", 9087, "_write failed."), 0, EIO},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // Creation fails: no state file and no temporary file remain.
    FailingFS failing;
    failing.writeErrno = c.writeErrno;
    failing.writeNothing = c.nothing;
    failing.syncErrno = c.syncErrno;
    failing.tempErrno = c.tempErrno;
    failing.placeErrno = c.placeErrno;
    ztk::setStateFileSystem(&failing);
    ZTKConvState s(dir().c_str());
    ZTKError e(nullptr);
    fill(s, e);
    s.saveState(&e);
    EXPECT_EQ(history(e), c.save);
    // The listing includes names that start with a dot, so a forgotten temporary file would be
    // seen here.
    EXPECT_TRUE(listing().empty());

    // Rewriting fails: the file keeps its previous complete text.
    ztk::setStateFileSystem(nullptr);
    // This save can succeed only because the failed one left no state file; otherwise it would end
    // with 9091.
    ZTKError ok(nullptr);
    s.saveState(&ok);
    ASSERT_EQ(ok.error(), 0);
    // A new object is needed, since the first one has already used up its partial write.
    FailingFS again;
    again.writeErrno = c.writeErrno;
    again.writeNothing = c.nothing;
    again.syncErrno = c.syncErrno;
    again.tempErrno = c.tempErrno;
    again.placeErrno = c.placeErrno;
    ztk::setStateFileSystem(&again);
    // Makes the new text differ from kFilled, so that a rewrite that got through would show.
    s.setInLPageName("ACCTL3", &ok);
    ZTKError u(nullptr);
    s.updateState(&u);
    EXPECT_EQ(history(u), c.update);
    EXPECT_EQ(slurp(file("12AB34CD")), kFilled);
    EXPECT_EQ(listing(), std::set<std::string>{"12AB34CD.DAT"});
    // Taken out of use before the object goes out of scope. The deletion that follows gives the
    // next row an empty folder to start from.
    ztk::setStateFileSystem(nullptr);
    s.deleteState(&ok);
  }
}

TEST_F(ConvStateTest, MissingStateFolderFailsTheOpen) {
  // With the folder gone no new file can be made, and the save ends in 9085 like any other refusal
  // to create one.
  fs::remove(base_ / "ztkdata");
  ZTKConvState s(dir().c_str());
  ZTKError e(nullptr);
  fill(s, e);
  s.saveState(&e);
  EXPECT_EQ(history(e), at("ZTKConvState::saveState", 9085, "_sopen failed."));
}

// --- locking -----------------------------------------------------------------------

TEST_F(ConvStateTest, SecondWriterIsRefusedWhileOneHoldsTheFile) {
  ZTKConvState s(dir().c_str());
  ZTKError e(nullptr);
  fill(s, e);
  s.saveState(&e);
  // Another process writing the file holds its exclusive lock.
  int fd = ::open(file("12AB34CD").c_str(), O_RDWR);
  ASSERT_GE(fd, 0);
  // A flock belongs to the open file description, not to the process. This separate open therefore
  // conflicts with the one inside updateState just as a lock held by another process would.
  ASSERT_EQ(::flock(fd, LOCK_EX), 0);
  s.setInLPageName("ACCTL3", &e);
  s.updateState(&e);
  EXPECT_EQ(history(e),
            (std::vector<Entry>{{1084, "ZTKConvState::updateState>Permission denied."}}));
  EXPECT_EQ(slurp(file("12AB34CD")), kFilled);
  EXPECT_EQ(listing().size(), 1u);
  ::close(fd);
  // Closing the descriptor released the lock. The same update now goes through, which shows that
  // the refusal came from the lock alone.
  ZTKError ok(nullptr);
  s.updateState(&ok);
  EXPECT_EQ(ok.error(), 0);
}

TEST_F(ConvStateTest, WriterInTheMiddleKeepsOthersOutAndReadersWhole) {
  ZTKConvState s(dir().c_str());
  ZTKError e(nullptr);
  fill(s, e);

  // Creation: until the text is complete, the name does not exist.
  FailingFS hooked;
  bool ran = false;
  hooked.midWrite = [&] {
    ran = true;
    EXPECT_FALSE(fs::exists(file("12AB34CD")));
    ZTKConvState other(dir().c_str());
    ZTKError o(nullptr);
    fill(other, o);
    other.updateState(&o);
    // The other writer is told that the file is missing (1085), not that it is busy (1084),
    // because nothing is visible under the name yet.
    EXPECT_EQ(o.error(), 1085);
  };
  ztk::setStateFileSystem(&hooked);
  s.saveState(&e);
  // Without this check a hook that was never called would let the test pass with its expectations
  // unchecked.
  ASSERT_TRUE(ran);
  EXPECT_EQ(e.error(), 0);
  EXPECT_EQ(slurp(file("12AB34CD")), kFilled);

  // Rewrite: half the new text is written; the file still reads as the old whole text and
  // a second writer is refused.
  ran = false;
  // The hook clears itself after one run, so the rewrite needs it set again.
  hooked.midWrite = [&] {
    ran = true;
    EXPECT_EQ(slurp(file("12AB34CD")), kFilled);
    ZTKConvState other(dir().c_str());
    ZTKError o(nullptr);
    fill(other, o);
    other.updateState(&o);
    EXPECT_EQ(history(o),
              (std::vector<Entry>{{1084, "ZTKConvState::updateState>Permission denied."}}));
    ZTKConvState twin(dir().c_str());
    // Errors from filling go to the object already checked, which leaves the next one to the save
    // alone.
    fill(twin, o);
    ZTKError t(nullptr);
    twin.saveState(&t);
    // Saving finds the name taken even while a rewrite is under way, so it is refused with 9091
    // and not as busy.
    EXPECT_EQ(t.error(), 9091);
  };
  s.setInLPageName("ACCTL3", &e);
  s.updateState(&e);
  ASSERT_TRUE(ran);
  EXPECT_EQ(e.error(), 0);
  EXPECT_NE(slurp(file("12AB34CD")).find("ACCTL3"), std::string::npos);
  EXPECT_EQ(listing().size(), 1u);
}

// Runs `body` in a child process; returns its exit status (0 when all its checks held).
int inChild(const std::function<int()>& body) {
  pid_t pid = fork();
  // _exit skips the exit handlers and stdio buffers inherited from the test program, which would
  // otherwise run or be printed a second time.
  if (pid == 0) _exit(body());
  int status = 0;
  waitpid(pid, &status, 0);
  // 100 stands for a child ended by a signal and is kept apart from the codes that the bodies
  // return.
  return WIFEXITED(status) ? WEXITSTATUS(status) : 100;
}

TEST_F(ConvStateTest, ConcurrentWritersAndReadersNeverSeeAPartialFile) {
  // Two records of different lengths: any mix of them is caught.
  auto record = [&](ZTKConvState& s, int which) {
    ZTKError e(nullptr);
    fill(s, e);
    if (which == 1) {
      s.setHostName(std::string(250, 'h').c_str(), &e);
      s.setInLPageName("ABCDEFGHIJ", &e);
    }
  };
  ZTKConvState first(dir().c_str());
  record(first, 0);
  ZTKError e(nullptr);
  first.saveState(&e);
  ASSERT_EQ(e.error(), 0);
  // The only two contents the file may ever have, built before the fork so that the parent can
  // compare against them.
  std::string texts[2];
  for (int w = 0; w < 2; ++w) {
    ZTKConvState s(dir().c_str());
    record(s, w);
    char* t = s.prepareState(&e);
    texts[w] = t;
    std::free(t);
  }

  constexpr int kRounds = 400;
  std::vector<pid_t> kids;
  for (int w = 0; w < 2; ++w) {
    pid_t pid = fork();
    if (pid == 0) {
      // Writer: only success or the busy refusal may come back.
      ZTKConvState s(dir().c_str());
      record(s, w);
      int updated = 0;
      for (int i = 0; i < kRounds; ++i) {
        ZTKError u(nullptr);
        s.updateState(&u);
        // A round may succeed or meet the other writer's lock (1084); anything else ends the child
        // with 2. The loop does not wait or retry, so on a busy machine one writer can miss all
        // its rounds, which gives 3.
        if (u.error() == 0)
          ++updated;
        else if (u.error() != 1084)
          _exit(2);
      }
      _exit(updated > 0 ? 0 : 3);
    }
    kids.push_back(pid);
  }
  int bad = 0;
  for (int i = 0; i < kRounds; ++i) {
    ZTKError r(nullptr);
    ZTKConvState read(dir().c_str(), "12AB34CD", &r);
    // The reader may not be refused at all: a rewrite in progress must neither hide the file nor
    // make reading it fail.
    if (r.error() != 0) ++bad;
    // A reader that takes no lock at all sees one whole text as well.
    std::string raw = slurp(file("12AB34CD"));
    // A stream keeps reading the file it opened even when a rename puts a new one under the name
    // meanwhile. It therefore gives the old text or the new one, but no mixture.
    if (raw != texts[0] && raw != texts[1]) ++bad;
  }
  // A writer may lose every round to the other one (exit 3); between them they got through.
  int through = 0;
  for (pid_t pid : kids) {
    int status = 0;
    waitpid(pid, &status, 0);
    ASSERT_TRUE(WIFEXITED(status)) << status;
    EXPECT_TRUE(WEXITSTATUS(status) == 0 || WEXITSTATUS(status) == 3) << WEXITSTATUS(status);
    through += WEXITSTATUS(status) == 0;
  }
  EXPECT_GE(through, 1);
  EXPECT_EQ(bad, 0);
  // After 800 attempts, finished or refused, not one temporary file may be left.
  EXPECT_EQ(listing(), std::set<std::string>{"12AB34CD.DAT"});
}

TEST_F(ConvStateTest, WriterWaitsForAReaderAndDeleteRemovesForGood) {
  ZTKConvState s(dir().c_str());
  ZTKError e(nullptr);
  fill(s, e);
  s.saveState(&e);
  // A process that reads the file holds its shared lock; a rewrite from a child process
  // waits for it rather than failing, and finishes once the reader lets go.
  int fd = ::open(file("12AB34CD").c_str(), O_RDONLY);
  ASSERT_EQ(::flock(fd, LOCK_SH), 0);
  int pipefd[2];
  // The pipe keeps the parent from dropping its lock before the child is about to update.
  ASSERT_EQ(::pipe(pipefd), 0);
  pid_t pid = fork();
  if (pid == 0) {
    ::close(pipefd[0]);
    ::close(fd);  // the child's copy would hold the reader's lock as well
    ZTKConvState c(dir().c_str());
    ZTKError ce(nullptr);
    fill(c, ce);
    c.setInLPageName("ACCTL3", &ce);
    char started = 'w';
    // Exit codes tell the failures apart: 4 when the parent could not be told, 5 when the update
    // recorded an error.
    if (::write(pipefd[1], &started, 1) != 1) _exit(4);
    c.updateState(&ce);
    _exit(ce.error() == 0 ? 0 : 5);
  }
  ::close(pipefd[1]);
  char started = 0;
  // The byte arrives just before the child calls updateState. Whether the child reaches the lock
  // before or after the parent lets go, the update must succeed. The parent's write end is already
  // closed, so a child that dies early gives a read of 0 and not an endless wait.
  ASSERT_EQ(::read(pipefd[0], &started, 1), 1);
  ::close(pipefd[0]);
  ::close(fd);  // the reader is done
  int status = 0;
  waitpid(pid, &status, 0);
  EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0);
  EXPECT_NE(slurp(file("12AB34CD")).find("ACCTL3"), std::string::npos);
  s.deleteState(&e);
  EXPECT_EQ(e.error(), 0);
  EXPECT_TRUE(listing().empty());
  // Asks from a separate process, which shares no descriptors opened later by this one, whether
  // the name is really gone.
  EXPECT_EQ(inChild([&] { return fs::exists(file("12AB34CD")) ? 1 : 0; }), 0);
}

// Opening the file for writing is refused.
class RefusingFS : public ztk::StateFileSystem {
 public:
  int open(const char* path, int flags) override {
    // O_RDONLY is 0 on POSIX systems in plain use and cannot be tested as a bit, so the access
    // mode is masked out first. Read-only opens still go through.
    if ((flags & O_ACCMODE) != O_RDONLY) {
      errno = EACCES;
      return -1;
    }
    return StateFileSystem::open(path, flags);
  }
};

TEST_F(ConvStateTest, UnwritableFileIsPermissionDenied) {
  ZTKConvState s(dir().c_str());
  ZTKError e(nullptr);
  fill(s, e);
  s.saveState(&e);
  const std::vector<Entry> denied{{1084, "ZTKConvState::updateState>Permission denied."}};
  // Refusing in the seam works under root as well, where the mode of a file would not stop the
  // write.
  RefusingFS refusing;
  ztk::setStateFileSystem(&refusing);
  ZTKError r(nullptr);
  s.updateState(&r);
  EXPECT_EQ(history(r), denied);
  ztk::setStateFileSystem(nullptr);
  EXPECT_EQ(slurp(file("12AB34CD")), kFilled);
  if (geteuid() != 0) {  // root may write any file
    // Replaces the mode with owner read alone, so that the refusal now comes from the kernel and
    // must be reported the same way.
    fs::permissions(file("12AB34CD"), fs::perms::owner_read);
    ZTKError u(nullptr);
    s.updateState(&u);
    EXPECT_EQ(history(u), denied);
  }
}

// --- files that are not what they seem -----------------------------------------------

// Whatever lies under a state file's name that is not a regular file is refused without
// waiting and without acting through it: reading and rewriting fail (9085), a creation
// finds the name taken (9091), and a deletion removes the name itself, never a target.
TEST_F(ConvStateTest, FilesThatAreNotRegularAreRefused) {
  const fs::path target = base_ / "elsewhere.txt";
  struct Case {
    const char* what;
    // An ASSERT inside such a function returns only from the function itself; the test goes on
    // after it.
    std::function<void(const fs::path&)> make;
    bool deletable;  // the name goes with deleteState
  };
  const Case cases[] = {
      {"symbolic link to a state file's text",
       [&](const fs::path& p) { fs::create_symlink(target, p); }, true},
      {"symbolic link to the state folder's other file",
       [&](const fs::path& p) { fs::create_symlink(file("OTHER"), p); }, true},
      {"dangling symbolic link", [&](const fs::path& p) { fs::create_symlink(base_ / "none", p); },
       true},
      {"FIFO", [](const fs::path& p) { ASSERT_EQ(::mkfifo(p.c_str(), 0600), 0); }, true},
      {"directory", [](const fs::path& p) { fs::create_directory(p); }, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    // Both files hold a valid record. The reader would accept their text, so a refusal can come
    // only from the kind of thing under the name.
    std::ofstream(target, std::ios::binary) << kFilled;
    put("OTHER", kFilled);
    c.make(file("12AB34CD"));

    ZTKError r(nullptr);
    ZTKConvState read(dir().c_str(), "12AB34CD", &r);
    EXPECT_EQ(history(r), at("ZTKConvState::ZTKConvState", 9085, "_sopen failed."));

    ZTKConvState s(dir().c_str());
    ZTKError e(nullptr);
    fill(s, e);
    s.setInLPageName("ACCTL3", &e);
    s.updateState(&e);
    EXPECT_EQ(history(e), at("ZTKConvState::updateState", 9085, "_sopen failed."));
    ZTKError c2(nullptr);
    s.saveState(&c2);
    EXPECT_EQ(history(c2), at("ZTKConvState::saveState", 9091, "DAT file already exits."));
    EXPECT_EQ(slurp(target), kFilled) << "nothing written through the name";
    EXPECT_EQ(slurp(file("OTHER")), kFilled);

    ZTKError d(nullptr);
    s.deleteState(&d);
    // symlink_status looks at the name itself. A plain exists follows links and would call the
    // dangling one absent even if it had not been removed.
    EXPECT_EQ(fs::exists(fs::symlink_status(file("12AB34CD"))), !c.deletable);
    EXPECT_TRUE(fs::exists(target));
    EXPECT_TRUE(fs::exists(file("OTHER")));
    // Takes away the directory that deleteState could not remove, and does nothing for names
    // already gone. The next row can then make its own.
    fs::remove_all(file("12AB34CD"));
    fs::remove(file("OTHER"));
  }
}

// A writer that dies in the middle of a write leaves nothing where the file system makes
// unnamed files; elsewhere it leaves a temporary file, which the next writer removes once
// it is older than a minute (a younger one may be a write in progress).
class NoUnnamedFiles : public ztk::StateFileSystem {
 public:
  bool dieInWrite = false;
  // Reports that unnamed files are not supported, which sends the writer to makeTemp and so to a
  // temporary file with a visible name.
  int makeUnnamed(const char*) override {
    errno = EOPNOTSUPP;
    return -1;
  }
  ssize_t write(int fd, const void* data, size_t size) override {
    if (dieInWrite) {
      // Half the text reaches the file and then the process ends without destructors or cleanup,
      // much as if it had been killed.
      StateFileSystem::write(fd, data, size / 2);
      ::_exit(9);
    }
    return StateFileSystem::write(fd, data, size);
  }
};

class DiesInWrite : public ztk::StateFileSystem {
 public:
  // Dies at the same point but leaves makeUnnamed alone, so the half-written file has no name.
  ssize_t write(int fd, const void* data, size_t size) override {
    StateFileSystem::write(fd, data, size / 2);
    ::_exit(9);
  }
};

TEST_F(ConvStateTest, AWriterThatDiesLeavesNoTemporaryFileForLong) {
  // A writer killed in the middle of its write, in a process of its own.
  auto dieWriting = [&](ztk::StateFileSystem* fsys, bool rewrite) {
    // A rewrite needs a file to work on. It is saved by the parent through the file system then in
    // use, and kept for the second call in the same round.
    if (rewrite && !fs::exists(file("12AB34CD"))) {
      ZTKConvState s(dir().c_str());
      ZTKError e(nullptr);
      fill(s, e);
      s.saveState(&e);
      ASSERT_EQ(e.error(), 0);
    }
    pid_t pid = ::fork();
    if (pid == 0) {
      // Set in the child only; the parent keeps its own file system, since the two do not share
      // memory after the fork.
      ztk::setStateFileSystem(fsys);
      ZTKConvState s(dir().c_str());
      ZTKError e(nullptr);
      fill(s, e);
      if (rewrite)
        s.updateState(&e);
      else
        s.saveState(&e);
      ::_exit(0);
    }
    int status = 0;
    ::waitpid(pid, &status, 0);
    // A status of 9 proves that the child died inside the write. If the write was never reached,
    // the child ends with 0 and the check fails.
    ASSERT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 9);
  };
  for (bool rewrite : {false, true}) {
    SCOPED_TRACE(rewrite ? "rewrite" : "creation");
    const std::set<std::string> before =
        rewrite ? std::set<std::string>{"12AB34CD.DAT"} : std::set<std::string>{};
    DiesInWrite unnamed;
    dieWriting(&unnamed, rewrite);
    // The system frees an unnamed file when its last descriptor closes, and the end of the process
    // closes it. This expectation needs a file system under /tmp that supports O_TMPFILE.
    EXPECT_EQ(listing(), before) << "an unnamed file leaves no trace";
    if (rewrite) {
      EXPECT_EQ(slurp(file("12AB34CD")), kFilled);
    }

    NoUnnamedFiles named;
    named.dieInWrite = true;
    dieWriting(&named, rewrite);
    std::set<std::string> left = listing();
    // Exactly one name more than before: the temporary file of the dead writer. In the creation
    // round no state file exists, so it is the only one.
    ASSERT_EQ(left.size(), before.size() + 1);
    std::string temp;
    for (const std::string& n : left)
      if (!before.count(n)) temp = n;
    // A search for the prefix at position 0 alone, which is a test for starting with it; the six
    // characters after it vary.
    EXPECT_EQ(temp.rfind(".12AB34CD.DAT.", 0), 0u) << temp;

    // The next writer (of another conversation) leaves a young temporary file alone and
    // removes one older than a minute.
    named.dieInWrite = false;
    ztk::setStateFileSystem(&named);
    ZTKConvState next(dir().c_str());
    ZTKError e(nullptr);
    fill(next, e);
    next.setConvID("NEXT1", &e);
    next.saveState(&e);
    ASSERT_EQ(e.error(), 0);
    EXPECT_TRUE(listing().count(temp)) << "a minute has not passed";
    const fs::path old = base_ / "ztkdata" / temp;
    // Moves the time of last change back by 61 seconds, one past kStaleTempSeconds, so the test
    // need not wait a minute.
    fs::last_write_time(old, fs::last_write_time(old) - std::chrono::seconds(61));
    next.setInLPageName("ACCTL3", &e);
    next.updateState(&e);
    ASSERT_EQ(e.error(), 0);
    // The update that removed it was for another conversation, NEXT1, so the cleaning covers the
    // whole folder and not just the writer's own names.
    EXPECT_FALSE(listing().count(temp));
    ztk::setStateFileSystem(nullptr);
    next.deleteState(&e);
    // In the creation round this file was never made, and remove then does nothing. Both rounds
    // end with an empty folder.
    fs::remove(file("12AB34CD"));
    EXPECT_TRUE(listing().empty());
  }
}

TEST_F(ConvStateTest, StaleTemporaryFilesAreTheOnlyOnesRemoved) {
  const fs::path d = base_ / "ztkdata";
  // Five minutes is well over the 60 seconds passed below, so for the aged rows only the name
  // decides.
  const auto old = fs::file_time_type::clock::now() - std::chrono::minutes(5);
  struct Case {
    const char* name;
    bool aged;
    bool removed;
  };
  // Just the first row is both old and rightly named. The others fail on one point each: seven
  // characters at the end, too young, a state file itself, a lower-case ID, no .DAT, and an empty
  // ID.
  const Case cases[] = {
      {".12AB34CD.DAT.a1B2c3", true, true},   {".12AB34CD.DAT.a1B2c3x", true, false},
      {".12AB34CD.DAT.young1", false, false}, {"12AB34CD.DAT", true, false},
      {".12ab34cd.DAT.a1B2c3", true, false},  {".OTHER.txt.a1B2c3", true, false},
      {"..DAT.a1B2c3", true, false},
  };
  for (const Case& c : cases) {
    std::ofstream(d / c.name) << "x";
    if (c.aged) fs::last_write_time(d / c.name, old);
  }
  fs::create_symlink(base_ / "elsewhere", d / ".LINK.DAT.a1B2c3");
  // The count must match the single removable row; the loop below then checks that it was that one
  // and that the others stayed.
  EXPECT_EQ(ztk::removeStaleTemps(d.c_str(), ztk::kStaleTempSeconds), 1);
  for (const Case& c : cases) EXPECT_EQ(fs::exists(d / c.name), !c.removed) << c.name;
  EXPECT_TRUE(fs::is_symlink(d / ".LINK.DAT.a1B2c3")) << "only regular files";
}

}  // namespace
