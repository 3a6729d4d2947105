/*
 * Drives openKey, queryValue, closeKey and registryPath through real files and a pipe, with
 * ZTK_REGISTRY naming the source. The fixture gives each of its tests a new directory; a test
 * writes the registry text, opens a key and compares status, type, size and bytes. The text must
 * be written before the open, because openKey reads the file once and the handle then answers from
 * its own store. The environment variable belongs to the whole process, so these tests must not
 * run side by side in threads.
 */
#include "ztk_registry.h"

#include <gtest/gtest.h>
#include <stdlib.h>
#include <unistd.h>

#include <cstring>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include "pipe_feeder.h"

namespace {

namespace fs = std::filesystem;
using ztk::reg::Status;

constexpr const char* kKey = "SOFTWARE\\Corvane\\ObjectHarbor\\CURRENT_VERSION";

// No registry file exists after SetUp; until a test calls write, opening a key gives noFile.
class RegistryFile : public ::testing::Test {
 protected:
  void SetUp() override {
    // mkdtemp replaces the X characters in place, so the template has to be a writable array and
    // not a pointer to a literal.
    char tmpl[] = "/tmp/ztkreg-XXXXXX";
    ASSERT_NE(mkdtemp(tmpl), nullptr);
    dir_ = tmpl;
    path_ = dir_ / "registry";
    setenv("ZTK_REGISTRY", path_.c_str(), 1);
  }
  void TearDown() override {
    unsetenv("ZTK_REGISTRY");
    fs::remove_all(dir_);
  }
  // The stream is a temporary, so the text is flushed and closed when the statement ends and the
  // next openKey sees all of it. A second call truncates the file and so replaces the earlier
  // text.
  void write(const std::string& text) { std::ofstream(path_) << text; }

  // Opens kKey and reads `name` into a buffer of `room` bytes.
  Status read(const char* name, uint32_t room, uint32_t* type, std::vector<unsigned char>* out,
              uint32_t* size) {
    // When the open fails, its status is returned and `out` and `size` stay as the caller set
    // them.
    ztk::reg::Key* key = nullptr;
    Status st = ztk::reg::openKey(kKey, &key);
    if (st != Status::ok) return st;
    // The fill byte shows afterwards whether queryValue wrote anything. `room` should be above 0:
    // an empty vector may give a null pointer, which queryValue takes as a request for the size
    // only.
    out->assign(room, 0xEE);
    *size = room;
    st = ztk::reg::queryValue(key, name, type, out->data(), size);
    ztk::reg::closeKey(key);
    return st;
  }

  fs::path dir_;
  fs::path path_;
};

TEST_F(RegistryFile, TypedValuesReadBackAsTheWindowsCallsWouldGiveThem) {
  // Line ends are mixed on purpose: the trim of each line also removes the "\r". The quotes keep
  // the two leading blanks of Quoted, and only the outer pair is dropped. The last section repeats
  // BASE_DIR under another key, which must not replace the value of kKey.
  write(
      "# installation\n"
      "[SOFTWARE\\Corvane\\ObjectHarbor\\CURRENT_VERSION]\r\n"
      "BASE_DIR = REG_SZ:/opt/ztk\r\n"
      "  Quoted=REG_SZ:\"  two blanks\"  \n"
      "EMPTY = REG_SZ:\n"
      "LEVEL = REG_DWORD:0x0000002A\n"
      "DECIMAL = reg_dword:17\n"
      "BIG = REG_QWORD:4294967296\n"
      "BLOB = REG_BINARY:de,AD be ef\n"
      "EXPAND = REG_EXPAND_SZ:%HOME%/x\n"
      "; a comment\n"
      "[SOFTWARE\\Other]\n"
      "BASE_DIR = REG_SZ:/elsewhere\n");
  // Expected numbers are compared as the bytes of real variables, so the test holds in either byte
  // order. 0x2A is 42, and 4294967296 is 2^32, the first number that needs more than 32 bits.
  uint32_t forty2 = 42, seventeen = 17;
  uint64_t big = 4294967296ULL;
  struct Row {
    const char* name;
    uint32_t type;
    std::vector<unsigned char> bytes;
  };
  // The + 1 takes in the terminating NUL, so EMPTY is expected to be one byte long, not zero.
  auto text = [](const char* s) { return std::vector<unsigned char>(s, s + std::strlen(s) + 1); };
  auto raw = [](const void* p, std::size_t n) {
    auto* b = static_cast<const unsigned char*>(p);
    return std::vector<unsigned char>(b, b + n);
  };
  const Row rows[] = {
      {"BASE_DIR", ztk::reg::typeString, text("/opt/ztk")},
      {"base_dir", ztk::reg::typeString, text("/opt/ztk")},
      {"Quoted", ztk::reg::typeString, text("  two blanks")},
      {"EMPTY", ztk::reg::typeString, text("")},
      {"LEVEL", ztk::reg::typeDword, raw(&forty2, 4)},
      {"DECIMAL", ztk::reg::typeDword, raw(&seventeen, 4)},
      {"BIG", ztk::reg::typeQword, raw(&big, 8)},
      {"BLOB", ztk::reg::typeBinary, {0xde, 0xad, 0xbe, 0xef}},
      {"EXPAND", ztk::reg::typeExpandString, text("%HOME%/x")},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    // 99 is none of the ValueType numbers, so a type that was never written would fail the
    // comparison.
    uint32_t type = 99, size = 0;
    std::vector<unsigned char> buf;
    ASSERT_EQ(read(row.name, 64, &type, &buf, &size), Status::ok);
    EXPECT_EQ(type, row.type);
    // Fatal on a mismatch, because the next line uses `size` to cut the buffer.
    ASSERT_EQ(size, row.bytes.size());
    EXPECT_EQ(std::vector<unsigned char>(buf.begin(), buf.begin() + size), row.bytes);
  }
}

TEST_F(RegistryFile, RefusalsLeaveNothingBehind) {
  // The section differs from kKey by hive, case, "/" and a trailing separator and still matches.
  // Each later bad line fails for its own reason: no colon, an unlisted type word, one more than
  // UINT32_MAX, an odd count of hex digits, and a letter in a decimal number.
  write(
      "[HKEY_LOCAL_MACHINE\\software/corvane\\ObjectHarbor\\CURRENT_VERSION\\]\n"
      "BASE_DIR = REG_SZ:/a/rather/long/directory\n"
      "NOTYPE = /opt/ztk\n"
      "UNKNOWN = REG_FOO:1\n"
      "TOOBIG = REG_DWORD:4294967296\n"
      "ODDHEX = REG_BINARY:abc\n"
      "NOTNUM = REG_DWORD:12z\n");
  struct Row {
    const char* name;
    uint32_t room;
    Status status;
    uint32_t size;  // what *size holds afterwards
  };
  // The directory has 24 characters, so 25 bytes with its NUL. moreData replaces *size by that
  // need, while noValue leaves *size alone, hence the 64 that went in.
  const Row rows[] = {
      {"BASE_DIR", 24, Status::moreData, 25},  // one byte short of the NUL
      {"BASE_DIR", 25, Status::ok, 25},       {"NOTYPE", 64, Status::noValue, 64},
      {"UNKNOWN", 64, Status::noValue, 64},   {"TOOBIG", 64, Status::noValue, 64},
      {"ODDHEX", 64, Status::noValue, 64},    {"NOTNUM", 64, Status::noValue, 64},
      {"MISSING", 64, Status::noValue, 64},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(std::string(row.name) + "/" + std::to_string(row.room));
    uint32_t type = 0, size = 0;
    std::vector<unsigned char> buf;
    ASSERT_EQ(read(row.name, row.room, &type, &buf, &size), row.status);
    EXPECT_EQ(size, row.size);
    if (row.status != Status::ok) {
      EXPECT_EQ(buf[0], 0xEE) << "nothing may be copied";
    }
  }
}

TEST_F(RegistryFile, KeysThatCannotBeOpened) {
  // Starts as a non-null pointer that is never followed, so the null check below proves that
  // openKey cleared it.
  ztk::reg::Key* key = reinterpret_cast<ztk::reg::Key*>(&key);
  EXPECT_EQ(ztk::reg::openKey(kKey, &key), Status::noFile);
  EXPECT_EQ(key, nullptr);

  // The value ahead of the first section belongs to no key, and the section is only a leading part
  // of kKey: paths must agree over their full length.
  write("BASE_DIR = REG_SZ:/before/any/section\n[SOFTWARE\\Corvane]\nX = REG_SZ:y\n");
  EXPECT_EQ(ztk::reg::openKey(kKey, &key), Status::noKey);
  EXPECT_EQ(key, nullptr);
  EXPECT_EQ(ztk::reg::openKey(nullptr, &key), Status::badArgument);
  EXPECT_EQ(ztk::reg::openKey(kKey, nullptr), Status::badArgument);

  // An empty section is a key without values.
  write("[" + std::string(kKey) + "]\n");
  ASSERT_EQ(ztk::reg::openKey(kKey, &key), Status::ok);
  uint32_t type = 0, size = 0;
  EXPECT_EQ(ztk::reg::queryValue(key, "BASE_DIR", &type, nullptr, &size), Status::noValue);
  // The pointers are checked before the name is looked up, so a null type gives badArgument even
  // though the value is missing.
  EXPECT_EQ(ztk::reg::queryValue(key, "BASE_DIR", nullptr, nullptr, &size), Status::badArgument);
  ztk::reg::closeKey(key);
  ztk::reg::closeKey(nullptr);
}

TEST_F(RegistryFile, SizeQueryAndLaterDuplicatesWin) {
  // Two sections of the same key fill one Key. The later base_dir takes over the slot of the
  // first, type included, so the size is 4 and not the 7 of "/first" with its NUL.
  write("[" + std::string(kKey) + "]\nBASE_DIR = REG_SZ:/first\n[" + kKey +
        "]\nbase_dir = REG_DWORD:7\n");
  ztk::reg::Key* key = nullptr;
  ASSERT_EQ(ztk::reg::openKey(kKey, &key), Status::ok);
  uint32_t type = 0, size = 0;
  // With null data the incoming size of 0 is not compared, so the result is ok and not moreData.
  EXPECT_EQ(ztk::reg::queryValue(key, "BASE_DIR", &type, nullptr, &size), Status::ok);
  EXPECT_EQ(type, ztk::reg::typeDword);
  EXPECT_EQ(size, 4u);
  ztk::reg::closeKey(key);
}

// A key with many values, some given twice (before and after the others): each reads
// back with its latest value.
TEST_F(RegistryFile, ManyValuesAndLaterDuplicates) {
  std::string text = "[" + std::string(kKey) + "]\n";
  // Twenty values outgrow the 8 that a Key holds in place. The repeats below hit V3, stored before
  // the move to the heap, and V15, stored after it; the refused V19 line must leave the earlier
  // V19 standing.
  for (int i = 0; i < 20; ++i)
    text += "V" + std::to_string(i) + " = REG_SZ:first" + std::to_string(i) + "\n";
  text += "v3 = REG_SZ:again3\nV15 = REG_DWORD:15\nV19 = REG_FOO:ignored\n";
  write(text);
  ztk::reg::Key* key = nullptr;
  ASSERT_EQ(ztk::reg::openKey(kKey, &key), Status::ok);
  for (int i = 0; i < 20; ++i) {
    SCOPED_TRACE(i);
    const std::string name = "V" + std::to_string(i);
    char buf[32] = {};
    uint32_t type = 0, size = sizeof buf;
    ASSERT_EQ(ztk::reg::queryValue(key, name.c_str(), &type, buf, &size), Status::ok);
    if (i == 15) {
      EXPECT_EQ(type, ztk::reg::typeDword);
      uint32_t n = 0;
      std::memcpy(&n, buf, sizeof n);
      EXPECT_EQ(n, 15u);
      continue;
    }
    EXPECT_EQ(type, ztk::reg::typeString);
    EXPECT_STREQ(buf, (i == 3 ? "again3" : "first" + std::to_string(i)).c_str());
    EXPECT_EQ(size, std::strlen(buf) + 1);
  }
  ztk::reg::closeKey(key);
}

// Values whose bytes together run past a few hundred bytes, with refused values (whose
// name was already stored) before and after that point: every good value reads back whole.
TEST_F(RegistryFile, LongValuesAndRefusalsAroundThem) {
  const std::string longText(300, 'x');
  const std::string shortText(100, 'y');
  struct Layout {
    const char* what;
    std::vector<std::string> lines;  // "NAME = TYPE:payload"
  };
  // Sizes are set against the 256 bytes ByteStore holds in place. In the second layout A and B
  // take 102 bytes each, 204 together; BAD2 adds its name and is cut back to 204, then C's 100
  // bytes no longer fit and move the store to the heap. In the third, 600 digits give 300 bytes
  // added one by one, so the move falls in the middle of a value.
  const Layout layouts[] = {
      {"refusal after a long value",
       {"A = REG_SZ:" + longText, "BAD = REG_DWORD:12z", "B = REG_SZ:b"}},
      {"refusals before and at the growth",
       {"BAD1 = REG_BINARY:abc", "A = REG_SZ:" + shortText, "B = REG_SZ:" + shortText,
        "BAD2 = REG_DWORD:4294967296", "C = REG_SZ:" + shortText, "D = REG_DWORD:7"}},
      {"one long binary value", {"BIN = REG_BINARY:" + std::string(600, 'a'), "E = REG_SZ:e"}},
  };
  for (const Layout& layout : layouts) {
    SCOPED_TRACE(layout.what);
    std::string text = "[" + std::string(kKey) + "]\n";
    for (const std::string& line : layout.lines) text += line + "\n";
    write(text);
    ztk::reg::Key* key = nullptr;
    ASSERT_EQ(ztk::reg::openKey(kKey, &key), Status::ok);
    for (const std::string& line : layout.lines) {
      const std::string name = line.substr(0, line.find(' '));
      SCOPED_TRACE(name);
      std::vector<char> buf(1024, '\x7f');
      uint32_t type = 0, size = static_cast<uint32_t>(buf.size());
      const Status st = ztk::reg::queryValue(key, name.c_str(), &type, buf.data(), &size);
      // A name that begins with BAD marks a line that must be refused.
      if (name.rfind("BAD", 0) == 0) {
        EXPECT_EQ(st, Status::noValue);
        continue;
      }
      ASSERT_EQ(st, Status::ok);
      const std::string payload = line.substr(line.find(':') + 1);
      if (type == ztk::reg::typeString) {
        // Adding '\0' makes the expected string one byte longer, so the stored NUL is compared
        // too.
        EXPECT_EQ(std::string(buf.data(), size), payload + '\0');
      } else if (type == ztk::reg::typeDword) {
        uint32_t n = 0;
        std::memcpy(&n, buf.data(), sizeof n);
        EXPECT_EQ(n, 7u);
      } else {
        ASSERT_EQ(type, ztk::reg::typeBinary);
        EXPECT_EQ(std::string(buf.data(), size), std::string(300, '\xaa'));
      }
    }
    ztk::reg::closeKey(key);
  }
}

TEST_F(RegistryFile, SectionPathsMatchTheKeyAsTheRulesSay) {
  struct Row {
    const char* section;  // as written between the brackets
    const char* opened;   // the path given to openKey
    Status status;
  };
  // Both paths pass through keyPathCore, which removes blanks, then one hive, then separators at
  // the ends. That order is why a separator ahead of HKLM keeps the hive in the path. In the last
  // row both sides shrink to nothing and therefore match.
  const Row rows[] = {
      {"SOFTWARE\\Corvane\\ObjectHarbor\\CURRENT_VERSION", kKey, Status::ok},
      {" software/corvane/objectharbor/current_version ", kKey, Status::ok},
      {"\\\\SOFTWARE\\Corvane\\ObjectHarbor\\CURRENT_VERSION//", kKey, Status::ok},
      {"hklm/SOFTWARE\\Corvane\\ObjectHarbor\\CURRENT_VERSION", kKey, Status::ok},
      {"HKEY_LOCAL_MACHINE\\\\SOFTWARE\\Corvane\\ObjectHarbor\\CURRENT_VERSION", kKey, Status::ok},
      {kKey, "HKLM\\SOFTWARE\\Corvane\\ObjectHarbor\\CURRENT_VERSION\\", Status::ok},
      {kKey, "  /software/corvane/objectharbor/current_version", Status::ok},
      // The hive goes only at the very start, and only one of them.
      {"\\HKLM\\SOFTWARE\\Corvane\\ObjectHarbor\\CURRENT_VERSION", kKey, Status::noKey},
      {"HKEY_LOCAL_MACHINE\\HKLM\\SOFTWARE\\Corvane\\ObjectHarbor\\CURRENT_VERSION", kKey,
       Status::noKey},
      {"HKLMSOFTWARE\\Corvane\\ObjectHarbor\\CURRENT_VERSION", kKey, Status::noKey},
      // Separators inside the path count one by one.
      {"SOFTWARE\\\\Corvane\\ObjectHarbor\\CURRENT_VERSION", kKey, Status::noKey},
      {"SOFTWARE\\Corvane\\ObjectHarbor", kKey, Status::noKey},
      {"SOFTWARE\\Corvane\\ObjectHarbor\\CURRENT_VERSIONS", kKey, Status::noKey},
      {"", kKey, Status::noKey},
      {"HKLM\\", "", Status::ok},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(std::string(row.section) + " / " + row.opened);
    write("[" + std::string(row.section) + "]\nBASE_DIR = REG_SZ:/opt/ztk\n");
    ztk::reg::Key* key = nullptr;
    EXPECT_EQ(ztk::reg::openKey(row.opened, &key), row.status);
    EXPECT_EQ(key != nullptr, row.status == Status::ok);
    // Rows that fail to open pass null here, which closeKey accepts.
    ztk::reg::closeKey(key);
  }
}

// The file is read a buffer of 4096 bytes at a time: files around that size and several
// times it are read to their end, whatever the buffer boundaries cut.
TEST_F(RegistryFile, FilesAroundTheReadBufferAreReadWhole) {
  const std::string head = "[" + std::string(kKey) + "]\n";
  const std::string last = "BASE_DIR = REG_SZ:/opt/ztk\n";
  // 4095 ends with the first, short read; 4096 fills the buffer, so a further read must find the
  // end; 8193 leaves a single byte for the third read.
  for (std::size_t total : {4095u, 4096u, 4097u, 8192u, 8193u, 12345u}) {
    SCOPED_TRACE(total);
    // A comment fills the space between the section and the value at the very end.
    const std::size_t fill = total - head.size() - last.size() - 2;
    // The 2 taken off `fill` above are the "#" and the line end added here.
    const std::string text = head + "#" + std::string(fill, 'x') + "\n" + last;
    ASSERT_EQ(text.size(), total);
    write(text);
    uint32_t type = 0, size = 0;
    std::vector<unsigned char> buf;
    ASSERT_EQ(read("BASE_DIR", 64, &type, &buf, &size), Status::ok);
    EXPECT_EQ(std::string(reinterpret_cast<const char*>(buf.data()), size),
              std::string("/opt/ztk", 9));
  }
  // Without a line end after the last value, and with the section itself past the buffer.
  write(std::string(5000, '\n') + head + "BASE_DIR = REG_SZ:/x");
  uint32_t type = 0, size = 0;
  std::vector<unsigned char> buf;
  ASSERT_EQ(read("BASE_DIR", 64, &type, &buf, &size), Status::ok);
  // "/x" and its NUL make 3 bytes. The 5000 line ends fill the whole first buffer, so the section
  // is found only in text from a later read.
  EXPECT_EQ(size, 3u);
  EXPECT_EQ(buf[0], '/');
}

// A registry given as a pipe arrives a part at a time: it is read until the writer closes.
TEST_F(RegistryFile, APipeIsReadUntilItsWriterCloses) {
  // The section and its value are handed over separately. A reader that took a short read for the
  // end, as is right for a regular file, could find the key without its value.
  ztktest::PipeFeeder pipe("[" + std::string(kKey) + "]\n", "BASE_DIR = REG_SZ:/opt/ztk\n");
  ASSERT_TRUE(pipe.ok());
  setenv("ZTK_REGISTRY", pipe.path().c_str(), 1);
  uint32_t type = 0, size = 0;
  std::vector<unsigned char> buf;
  // Not fatal, so that finish() is still called when the read fails.
  EXPECT_EQ(read("BASE_DIR", 64, &type, &buf, &size), Status::ok);
  EXPECT_TRUE(pipe.finish());
  EXPECT_EQ(std::string(reinterpret_cast<const char*>(buf.data()), size),
            std::string("/opt/ztk", 9));
}

// Runs without the fixture, so it sets and clears the variable itself. registryPath only picks a
// name, and none of these files has to exist.
TEST(RegistryPath, EnvironmentOrDefault) {
  unsetenv("ZTK_REGISTRY");
  EXPECT_STREQ(ztk::reg::registryPath(), "/etc/ztk/registry");
  setenv("ZTK_REGISTRY", "", 1);
  EXPECT_STREQ(ztk::reg::registryPath(), "/etc/ztk/registry");
  setenv("ZTK_REGISTRY", "/tmp/r", 1);
  EXPECT_STREQ(ztk::reg::registryPath(), "/tmp/r");
  unsetenv("ZTK_REGISTRY");
}

}  // namespace
