/*
 * Checks the error holder in two ways: its code, text and exported history in memory, and the
 * trace log it writes to a file. The memory tests pass a null trace path, so no log is opened, and
 * compare the export with records built by a helper. The trace tests share a fixture that supplies
 * a path but leaves creating the file to the test, because the holder opens only what already
 * exists. Where log lines are read back, the holder lives in an inner block, since its destructor
 * writes the closing lines.
 */
#include <ztk/ZTKError.h>

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <functional>
#include <regex>
#include <sstream>
#include <string>
#include <vector>

namespace {

namespace fs = std::filesystem;

// exportText hands over a malloc'd buffer, so it is copied and released with free. The copy ends
// at the NUL placed after the last used record, which makes its size 100 times the number of
// entries.
std::string exported(ZTKError& e) {
  char* t = e.exportText();
  std::string s = t;
  std::free(t);
  return s;
}

// The code must come already right-aligned to four characters, as in "   0"; only the right side
// is filled with blanks, up to 100.
std::string record(const std::string& code, const std::string& text) {
  std::string r = code + text;
  r.resize(100, ' ');
  return r;
}

TEST(ZTKErrorTest, FreshHolder) {
  ZTKError e(nullptr);
  EXPECT_EQ(e.error(), 0);
  EXPECT_EQ(e.errorStr(), nullptr);
  EXPECT_EQ(exported(e), "");
  EXPECT_EQ(e.log, nullptr);
}

TEST(ZTKErrorTest, LatestWinsAndHistoryKeepsWhere) {
  ZTKError e(nullptr);
  // Code 0 still takes an entry of its own, so the export below holds two records.
  e.addErr(0, "ZTKConvState::setConvID");
  e.addErr(9088, "Length of input string is invalid.");
  EXPECT_EQ(e.error(), 9088);
  EXPECT_STREQ(e.errorStr(), "Length of input string is invalid.");
  EXPECT_EQ(exported(e), record("   0", "ZTKConvState::setConvID") +
                             record("9088", "Length of input string is invalid."));
  // Only the code is cleared. errorStr turns null because it depends on the code, while both
  // entries stay (200 characters) and the next error becomes the third record, at offset 200.
  e.reset();
  EXPECT_EQ(e.error(), 0);
  EXPECT_EQ(e.errorStr(), nullptr);
  EXPECT_EQ(exported(e).size(), 200u);
  e.addErr(1001, nullptr);
  EXPECT_EQ(e.error(), 1001);
  EXPECT_STREQ(e.errorStr(), "");
  EXPECT_EQ(exported(e).substr(200), record("1001", ""));
}

TEST(ZTKErrorTest, ExportRecordOf1011) {
  ZTKError e(nullptr);
  e.addErr(1011, "Attempt to terminate Portico conversation failed.");
  std::string r = exported(e);
  ASSERT_EQ(r.size(), 100u);
  // 4 digits, 49 characters of text and 47 blanks make the 100.
  EXPECT_EQ(r, "1011Attempt to terminate Portico conversation failed." + std::string(47, ' '));
}

TEST(ZTKErrorTest, WideAndNegativeCodesKeepHundredCharacterRecords) {
  struct Case {
    int code;
    const char* start;
  };
  // Up to four characters are right-aligned, so -1 gets two blanks in front. A wider code pushes
  // the text right and shortens its field: 10061 leaves 95 characters, the lowest int, with 11
  // characters, leaves 89.
  const Case cases[] = {{10061, "10061Conn"},
                        {-1, "  -1Conn"},
                        {123456, "123456Conn"},
                        {-2147483647 - 1, "-2147483648Conn"}};
  for (const auto& c : cases) {
    ZTKError e(nullptr);
    e.addErr(c.code, "Connection refused");
    std::string r = exported(e);
    ASSERT_EQ(r.size(), 100u) << c.code;
    EXPECT_EQ(r.substr(0, std::strlen(c.start)), c.start);
  }
}

TEST(ZTKErrorTest, TwentiethEntryIsOverwritten) {
  ZTKError e(nullptr);
  for (int i = 1; i <= 25; ++i) {
    // Errors 20 to 25 all land in the last of the 20 slots. The 24th is long so that any remains
    // of it would show after the short 25th.
    std::string msg = i == 24 ? std::string(90, 'L') : "error " + std::to_string(i);
    e.addErr(1000 + i, msg.c_str());
  }
  EXPECT_EQ(e.count, 20);
  EXPECT_EQ(e.error(), 1025);
  std::string r = exported(e);
  ASSERT_EQ(r.size(), 2000u);
  for (int i = 1; i <= 19; ++i) {
    EXPECT_EQ(r.substr(static_cast<size_t>(i - 1) * 100, 100),
              record(std::to_string(1000 + i), "error " + std::to_string(i)));
  }
  // The shorter 25th message leaves nothing of the 90-character 24th behind.
  EXPECT_EQ(r.substr(1900), record("1025", "error 25"));
}

TEST(ZTKErrorTest, LongMessageIsCutTo96) {
  ZTKError e(nullptr);
  std::string msg(120, 'm');
  e.addErr(2000, msg.c_str());
  // Reading the text as a C string also checks that a NUL follows the 96th character.
  EXPECT_EQ(std::string(e.errorStr()), std::string(96, 'm'));
}

struct TraceFixture : ::testing::Test {
  fs::path path;
  // Read end of a FIFO while a case holds one open, otherwise -1.
  int reader = -1;
  void SetUp() override {
    // The process id and the test name keep runs and tests that overlap from sharing a file.
    path = fs::temp_directory_path() /
           ("ztkerror_" + std::to_string(::getpid()) + "_" +
            ::testing::UnitTest::GetInstance()->current_test_info()->name() + ".tmp");
    fs::remove(path);
  }
  void TearDown() override { fs::remove(path); }
  std::vector<std::string> lines() {
    std::ifstream in(path);
    std::vector<std::string> out;
    for (std::string l; std::getline(in, l);) out.push_back(l);
    return out;
  }
};

TEST_F(TraceFixture, MissingFileIsNeverCreated) {
  {
    // With no file to open the log stays null: logEntry returns at once, but addErr still records
    // its code.
    ZTKError e(path.c_str());
    e.logEntry(TRN, "x");
    e.addErr(1, "y");
    EXPECT_EQ(e.error(), 1);
  }
  EXPECT_FALSE(fs::exists(path));
}

// Only a regular file under the trace name is written: a symbolic link (to a file the
// process could write, or to nothing), a FIFO (which must not hang the request) and a
// directory are left as they are, and the request runs without a trace log.
TEST_F(TraceFixture, OnlyARegularFileIsWritten) {
  const fs::path other = path.string() + ".other";
  struct Case {
    const char* what;
    std::function<void()> make;
  };
  const Case cases[] = {
      {"symbolic link to a writable file", [&] { fs::create_symlink(other, path); }},
      {"dangling symbolic link", [&] { fs::create_symlink(path.string() + ".none", path); }},
      {"FIFO without a reader", [&] { ASSERT_EQ(::mkfifo(path.c_str(), 0600), 0); }},
      {"FIFO with a reader",
       [&] {
         ASSERT_EQ(::mkfifo(path.c_str(), 0600), 0);
         // Opened without blocking, so neither this open nor the later read waits for a writer.
         // With a reader present the holder's own open can succeed, which leaves the file type
         // check to turn the FIFO away.
         reader = ::open(path.c_str(), O_RDONLY | O_NONBLOCK);
       }},
      {"directory", [&] { fs::create_directory(path); }},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    { std::ofstream(other) << "keep\n"; }
    c.make();
    {
      ZTKError e(path.c_str());
      EXPECT_EQ(e.log, nullptr);
      e.logEntry(TRN, "x");
      e.addErr(1, "y");
    }
    // Still the 5 bytes of "keep\n"; a trace line written through the link would have made the
    // file longer.
    EXPECT_EQ(fs::file_size(other), 5u);
    if (reader >= 0) {
      char b[16];
      EXPECT_LE(::read(reader, b, sizeof b), 0) << "nothing went into the FIFO";
      ::close(reader);
      reader = -1;
    }
    // The status of the name itself is taken, because following the first link would report the
    // regular file behind it.
    EXPECT_FALSE(fs::is_regular_file(fs::symlink_status(path)));
    fs::remove_all(path);
    fs::remove(other);
  }
}

TEST_F(TraceFixture, IndentedLinesAndBlocks) {
  { std::ofstream(path) << "old\n"; }
  {
    ZTKError e(path.c_str());
    e.logEntry(TRN, "ZTKTran::doTXR");
    e.logMsg(TRN, "Formatting the input message");
    e.logEntry(MSG, "ZepaMsg::exportWire");
    // The log line carries all 120 characters, although the stored entry is cut to 96.
    e.addErr(9740, std::string(120, 'e').c_str());
    e.logExit(MSG, "ZepaMsg::exportWire");
    e.logExit(TRN, "ZTKTran::doTXR");
    // One exit more than there were entries: the depth stops at 0 instead of going negative.
    e.logExit(TRN, "unbalanced");
    // 42 lies outside the known components 1 to 8, so the line gets the fallback tag.
    e.logMsg(static_cast<COMPID>(42), "odd");
    EXPECT_EQ(e.depth, 0);
  }
  std::vector<std::string> l = lines();
  const std::string t = "[0-9]{2}:[0-9]{2}:[0-9]{2} ";
  const std::vector<std::string> expected = {
      "old",
      "",
      "[0-9]{2}\\.[0-9]{3}",
      t + "Beginning an instance of execution",
      "",
      t + "ZTKTRN : Entering : ZTKTran::doTXR",
      t + "\\. ZTKTRN : Formatting the input message",
      t + "\\. ZTKMSG : Entering : ZepaMsg::exportWire",
      t + "\\. \\. << ERROR >> 9740 : " + std::string(120, 'e'),
      t + "\\. ZTKMSG : Exiting : ZepaMsg::exportWire",
      t + "ZTKTRN : Exiting : ZTKTran::doTXR",
      t + "ZTKTRN : Exiting : unbalanced",
      t + "ZTK\\?\\?\\? : odd",
      "",
      "[0-9]{2}\\.[0-9]{3}",
      t + "Ending an instance of execution",
  };
  // Stops the test on a mismatch, so the loop below never indexes past the shorter list.
  ASSERT_EQ(l.size(), expected.size());
  for (size_t i = 0; i < l.size(); ++i) {
    EXPECT_TRUE(std::regex_match(l[i], std::regex(expected[i]))) << i << ": " << l[i];
  }
}

// Two requests tracing into one file at once (two processes of the web server): each
// appends, so neither writes over the other's lines.
TEST_F(TraceFixture, RequestsTracingAtOnceKeepEveryLine) {
  { std::ofstream(path) << "old\n"; }
  {
    // Both holders are open together, each with its own descriptor, so only appending keeps their
    // lines apart.
    ZTKError a(path.c_str());
    ZTKError b(path.c_str());
    a.logMsg(TRN, "first of A");
    b.logMsg(TRN, "first of B");
    a.addErr(1010, "error of A");
    b.logMsg(TRN, "second of B");
  }
  std::vector<std::string> l = lines();
  ASSERT_FALSE(l.empty());
  EXPECT_EQ(l.front(), "old");
  // Compares line ends only, since each line starts with a time that varies.
  auto count = [&](const std::string& tail) {
    return std::count_if(l.begin(), l.end(), [&](const std::string& s) {
      return s.size() >= tail.size() && s.compare(s.size() - tail.size(), tail.size(), tail) == 0;
    });
  };
  EXPECT_EQ(count("Beginning an instance of execution"), 2);
  EXPECT_EQ(count("Ending an instance of execution"), 2);
  for (const char* line : {"ZTKTRN : first of A", "ZTKTRN : first of B",
                           "<< ERROR >> 1010 : error of A", "ZTKTRN : second of B"})
    EXPECT_EQ(count(line), 1) << line;
}

}  // namespace

// The web front names each request through ZTK_REQUEST_ID: the name follows the opening
// lines; a value that could break the line, or none, adds nothing.
TEST_F(TraceFixture, RequestIdFollowsTheOpeningLines) {
  // The last value has 33 characters, one more than the 32 allowed.
  const struct {
    const char* id;  // null: unset
    bool shown;
  } cases[] = {{"3f2a9c0b7d11", true},
               {"req_1-A", true},
               {nullptr, false},
               {"", false},
               {"two words", false},
               {"line\nbreak", false},
               {"0123456789abcdef0123456789abcdef0", false}};
  for (const auto& c : cases) {
    // Each case starts from an empty file, which fixes the positions: blank, date, opening line,
    // blank, then index 4 for the request name or, without one, the step.
    fs::remove(path);
    { std::ofstream(path) << ""; }
    if (c.id != nullptr)
      ::setenv("ZTK_REQUEST_ID", c.id, 1);
    else
      ::unsetenv("ZTK_REQUEST_ID");
    {
      ZTKError e(path.c_str());
      e.logMsg(TRN, "step");
    }
    ::unsetenv("ZTK_REQUEST_ID");
    std::vector<std::string> l = lines();
    ASSERT_GE(l.size(), 5u) << (c.id ? c.id : "unset");
    EXPECT_TRUE(l[2].ends_with("Beginning an instance of execution"));
    EXPECT_EQ(l[3], "");
    if (c.shown) {
      EXPECT_TRUE(std::regex_match(
          l[4], std::regex("[0-9]{2}:[0-9]{2}:[0-9]{2} ZTKUTL : Request ID " + std::string(c.id))))
          << l[4];
      EXPECT_TRUE(l[5].ends_with("ZTKTRN : step"));
    } else {
      EXPECT_TRUE(l[4].ends_with("ZTKTRN : step")) << (c.id ? c.id : "unset") << ": " << l[4];
    }
  }
}
