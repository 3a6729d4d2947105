/*
 * Takes the converter through its life from open to close: arguments and ID files that are
 * accepted or refused, table files, text and number conversion, and the shipped tables. A test
 * works either on the directory from realTables() or on a temporary one that it fills before open,
 * since open reads the ID file and then the tables of each entry in turn. Conversions afterwards
 * find their table set by the CCSID pair. Codes gather in a ZTKError, usually a specific one
 * followed by 2503. Its reset() clears the current error but keeps the recorded codes, and close
 * returns an error still held there, so tests reset the holder before they check what close says.
 */
#include <ztk/ZTKConverter.h>
#include <ztk/ZTKError.h>

#include <gtest/gtest.h>

#include <algorithm>
#include <cstring>
#include <string>
#include <vector>

#include "converter_testkit.h"

namespace {

using ztk::testkit::converter::bytes;
using ztk::testkit::converter::codes;
using ztk::testkit::converter::realTables;
using ztk::testkit::converter::TableDir;

// Each byte maps to its complement, so 0x01 becomes 0xFE, the value later tests look for as proof
// that this table was loaded and used.
const std::string kSbcs256 = [] {
  std::string t(256, '\0');
  for (std::size_t i = 0; i < 256; ++i) t[i] = static_cast<char>(255 - i);
  return t;
}();
// With zeros for selectors each first byte points to row 0, so a single row of 512 bytes is
// complete for the kinds that read a double-byte table too.
const std::string kDbcs512(512, '\0');
const std::string kHeader1(1, '\0');

// A table directory holding one conversion ID file (as "ctbluse.tbl", language 2) and
// the usual small tables: db.tbl (512 bytes), sb.tbl (256 bytes, b -> 255-b), hd.tbl.
struct Scratch {
  TableDir dir;
  explicit Scratch(const std::string& idFile) {
    // A test may write more files, or replace these, between building a Scratch and opening a
    // converter on it.
    dir.write("ctbluse.tbl", idFile);
    dir.write("db.tbl", kDbcs512);
    dir.write("sb.tbl", kSbcs256);
    dir.write("hd.tbl", kHeader1);
  }
};

// The sizes are hexadecimal: 200 is the 512 bytes of db.tbl and 100 the 256 bytes of sb.tbl.
const std::string kEntry819To37 = "819 37 1 db.tbl 200 sb.tbl 100 hd.tbl 1\n";

// Converts in one direction, as control or user data, and returns the bytes reported as written. A
// failed conversion reports 0 and so comes back as an empty string; the reason is left in e.
std::string convertedBy(ZTKConverter& c, ZTKDirection dir, const std::string& in, bool control,
                        ZTKError& e) {
  std::string out(in.size() + 4, '\0');
  // The starting value is one the call has to replace; left alone, it would show up as a result of
  // 99 bytes.
  unsigned long n = 99;
  if (control)
    c.convertControlData(dir, in.data(), in.size(), out.data(), out.size(), &n, &e);
  else
    c.convertUserData(dir, 0, in.data(), in.size(), out.data(), out.size(), &n, &e);
  out.resize(n);
  return out;
}

TEST(ZTKConverterTest, ErrorTableHoldsEveryCodeAndText) {
  const std::pair<int, const char*> expected[] = {
      {2500, "Prior open; this open is invalid."},
      {2501, "Invalid language."},
      {2502, "Unknown endian."},
      {2503, "Conversion table missing or invalid."},
      {2504, "Open not performed prior to close."},
      {2505, "Target length exceeded during conversion."},
      {2506, "Open must be invoked prior to convert."},
      {2507, "Source string length exceeded during conversion."},
      {2508, "Could not add ShiftIn - target length too small."},
      {2509, "No trailing (second) byte found for a DBCS character."},
      {2510, "Unable to obtain sufficient virtual storage."},
      {2511, "Path to conversion tables missing."},
      {9500, "Error while processing Conversion ID file"},
      {9501, "Error while reading Double Byte conversion file"},
      {9502, "Error while reading Single Byte conversion file"},
      {9503, "Error while reading Header conversion file"},
      {9504, "Single Byte Conversion file was not found"},
      {9505, "Double Byte Conversion file was not found"},
      {9506, "Header Conversion file was not found"},
      {9507, "The from-to CCSID was not found in the conversion ID table."},
      {9508, "Flag in conversion ID file is invalid."},
  };
  for (auto [code, text] : expected) {
    ASSERT_NE(ZTKConverter::errorText(code), nullptr) << code;
    EXPECT_STREQ(ZTKConverter::errorText(code), text) << code;
  }
  // 2512 lies one past the last code of its group and 0 stands for no error. Neither has a text,
  // so callers must be ready for null.
  EXPECT_EQ(ZTKConverter::errorText(2512), nullptr);
  EXPECT_EQ(ZTKConverter::errorText(0), nullptr);
}

// Before open no byte order is set and numbers pass through unchanged, while text is refused with
// 2506 and the output length is set to 0.
TEST(ZTKConverterTest, NeverOpenedCopiesNumbersAndRefusesText) {
  ZTKConverter c(realTables().c_str());
  ZTKError e(nullptr);
  uint16_t s = 0;
  uint32_t l = 0;
  EXPECT_EQ(c.convertES(0x1234, &s, &e), 0);
  EXPECT_EQ(c.convertEL(0x12345678, &l, &e), 0);
  EXPECT_EQ(s, 0x1234);
  EXPECT_EQ(l, 0x12345678u);

  char out[8];
  unsigned long n = 99;
  EXPECT_EQ(c.convertUserData(PCToHost, 0, "abc", 3, out, sizeof out, &n, &e), 2506);
  EXPECT_EQ(n, 0u);
  EXPECT_STREQ(e.errorStr(), "Open must be invoked prior to convert.");
  e.reset();
  EXPECT_EQ(c.convertControlData(HostToPC, "abc", 3, out, sizeof out, &n, &e), 2506);
  e.reset();
  EXPECT_EQ(c.close(&e), 0);
  // Both codes are still listed after two resets, although close returned 0: reset() clears the
  // error state and not the record.
  EXPECT_EQ(codes(e), (std::vector<int>{2506, 2506}));
}

TEST(ZTKConverterTest, AsciiToAsciiNeedsNoTablesAndCopies) {
  ZTKConverter c(nullptr);  // no path: nothing may be read
  ZTKError e(nullptr);
  ASSERT_EQ(c.open(1, 1, &e), 0);
  const std::string text = bytes({'A', 0x00, 0x0E, 0xC1, 0xFF});
  for (ZTKDirection d : {PCToHost, HostToPC}) {
    EXPECT_EQ(convertedBy(c, d, text, false, e), text);
    EXPECT_EQ(convertedBy(c, d, text, true, e), text);
  }
  uint16_t s = 0;
  uint32_t l = 0;
  c.convertES(0x1234, &s, &e);
  c.convertEL(0x12345678, &l, &e);
  // The bytes are looked at in memory because that order is what the host sees: 0x1234 must lie
  // there as 0x12 0x34, most significant byte first.
  unsigned char mem[4];
  std::memcpy(mem, &s, 2);
  EXPECT_EQ(mem[0], 0x12);
  EXPECT_EQ(mem[1], 0x34);
  std::memcpy(mem, &l, 4);
  EXPECT_EQ(std::string(reinterpret_cast<char*>(mem), 4), bytes({0x12, 0x34, 0x56, 0x78}));
  EXPECT_EQ(c.close(&e), 0);
  EXPECT_EQ(e.count, 0);
}

TEST(ZTKConverterTest, BigEndianPCCopiesNumbers) {
  ZTKConverter c(nullptr);
  ZTKError e(nullptr);
  // Open sets hostEndian to 2 for either valid PC order, so with PC order 2 both sides agree and
  // there is nothing to swap.
  ASSERT_EQ(c.open(1, 2, &e), 0);
  uint16_t s = 0;
  uint32_t l = 0;
  EXPECT_EQ(c.convertES(0x1234, &s, &e), 0);
  EXPECT_EQ(c.convertEL(0x12345678, &l, &e), 0);
  EXPECT_EQ(s, 0x1234);
  EXPECT_EQ(l, 0x12345678u);
  // The fields are set by hand to reach the branch for unknown pairs, which must report 2502 and
  // not fall back to a copy or a swap.
  c.pcEndian = 2;
  c.hostEndian = 1;  // an order pair no open produces
  EXPECT_EQ(c.convertES(1, &s, &e), 2502);
  EXPECT_STREQ(e.errorStr(), "Unknown endian.");
}

TEST(ZTKConverterTest, OpenArgumentChecks) {
  // The cases pin down the order of the checks. A bad endian is refused before anything is stored,
  // so the converter still looks unopened and close returns 0. A bad language is refused after
  // both values are stored: with 15 or 255 and no tables, close then gives 2504, while language 0
  // equals the unopened state and gives 0.
  struct Case {
    int language;
    int endian;
    int openCode;
    int32_t pcEndian;
    int storedLanguage;
    int closeCode;
  } cases[] = {
      {2, 0, 2502, 0, 0, 0},  // nothing stored
      {2, 3, 2502, 0, 0, 0}, {15, 1, 2501, 1, 15, 2504},
      {0, 1, 2501, 1, 0, 0}, {255, 2, 2501, 2, 255, 2504},
  };
  for (const Case& k : cases) {
    // Puts both arguments into one label, for example 151 for language 15 with endian 1.
    SCOPED_TRACE(k.language * 10 + k.endian);
    ZTKConverter c(realTables().c_str());
    ZTKError e(nullptr);
    EXPECT_EQ(c.open(static_cast<ZTKCnvsn>(k.language), k.endian, &e), k.openCode);
    EXPECT_EQ(c.pcEndian, k.pcEndian);
    EXPECT_EQ(c.hostEndian, k.pcEndian ? 2 : 0);
    EXPECT_EQ(c.language, k.storedLanguage);
    e.reset();
    EXPECT_EQ(c.close(&e), k.closeCode);
  }
}

TEST(ZTKConverterTest, OpenWithoutPathOrIdFile) {
  ZTKError e(nullptr);
  ZTKConverter noPath(nullptr);
  EXPECT_EQ(noPath.open(2, 1, &e), 2511);
  EXPECT_STREQ(e.errorStr(), "Path to conversion tables missing.");

  TableDir empty;
  ZTKConverter noFile(empty.path().c_str());
  ZTKError e2(nullptr);
  // A missing ID file gives 2503 alone. A file that is there but malformed puts 9500 in front of
  // it, which lets a caller tell the two apart.
  EXPECT_EQ(noFile.open(3, 1, &e2), 2503);
  EXPECT_EQ(codes(e2), std::vector<int>{2503});
  e2.reset();
  EXPECT_EQ(noFile.close(&e2), 2504);
}

TEST(ZTKConverterTest, SecondOpenIsRefusedAndKeepsTables) {
  ZTKConverter c(realTables().c_str());
  ZTKError e(nullptr);
  ASSERT_EQ(c.open(2, 1, &e), 0);
  // The refusal comes before the arguments are stored, so language and byte order stay those of
  // the first open, and its tables go on converting.
  EXPECT_EQ(c.open(3, 2, &e), 2500);
  EXPECT_EQ(c.language, 2);
  EXPECT_EQ(c.pcEndian, 1);
  e.reset();
  EXPECT_EQ(convertedBy(c, PCToHost, "A0 ", false, e), bytes({0xC1, 0xF0, 0x40}));
  EXPECT_EQ(c.close(&e), 0);
  // Closed: the same object opens again.
  EXPECT_EQ(c.open(3, 1, &e), 0);
  // '[' tells the tables apart: language 2 maps it to 0xBA and language 3 to 0x4A, so this result
  // shows that the second open loaded its own.
  EXPECT_EQ(convertedBy(c, PCToHost, "[", false, e), bytes({0x4A}));
  EXPECT_EQ(c.close(&e), 0);
  e.reset();
  EXPECT_EQ(c.close(&e), 2504);  // the second close finds nothing loaded
}

TEST(ZTKConverterTest, EqualCCSIDsCopyWithoutTables) {
  ZTKConverter c(realTables().c_str());
  ZTKError e(nullptr);
  ASSERT_EQ(c.open(2, 1, &e), 0);
  char out[5] = {};
  EXPECT_EQ(c.convert(&e, 819, 819, "hello", 5, out, 5), 5u);
  EXPECT_EQ(std::string(out, 5), "hello");
  // For equal CCSIDs the lengths are compared before the copy, so a target one byte short receives
  // nothing. PureSBCS differs here, as it writes the characters that fit before it fails.
  EXPECT_EQ(c.convert(&e, 819, 819, "HELLO", 5, out, 4), 0u);
  EXPECT_EQ(e.error(), 2505);
  EXPECT_EQ(std::string(out, 5), "hello");  // nothing copied on failure
  c.close(&e);
}

TEST(ZTKConverterTest, PureSBCSTargetTooSmall) {
  ZTKConverter c(realTables().c_str());
  ZTKError e(nullptr);
  ASSERT_EQ(c.open(2, 1, &e), 0);
  char out[3] = {'x', 'x', 'x'};
  unsigned long n = 99;
  // The two bytes that fit are written before the error is found, yet the length is reported as 0.
  // A length of 0 therefore does not mean that the target is untouched.
  EXPECT_EQ(c.convertUserData(PCToHost, 0, "A0 ", 3, out, 2, &n, &e), 2505);
  EXPECT_EQ(n, 0u);
  EXPECT_EQ(std::string(out, 3), bytes({0xC1, 0xF0, 'x'}));
  EXPECT_STREQ(e.errorStr(), "Target length exceeded during conversion.");
  c.close(&e);
}

// PureSBCS translates in blocks of eight with a tail: every length around the block size,
// with a target that is large enough, exact or short, writes exactly the bytes it may.
TEST(ZTKConverterTest, PureSBCSAtEveryLengthAroundItsBlocks) {
  ZTKConverter c(realTables().c_str());
  ZTKError e(nullptr);
  ASSERT_EQ(c.open(2, 1, &e), 0);
  // The expected bytes come from the loaded table itself, so the test checks the block handling
  // and does not depend on what the table contains.
  const unsigned char* table = c.loadedTables[0].sbcsTable;  // 819 -> 37
  // Lengths 0 to 25 cover no block, one, two and three full blocks, and the possible tails between
  // them.
  for (unsigned long n = 0; n <= 25; ++n) {
    // The capacities are roomy, exact, one short and half. The test for zero keeps n - 1 from
    // wrapping around to the largest unsigned value.
    for (unsigned long cap : {n + 3, n, n ? n - 1 : 0, n / 2}) {
      SCOPED_TRACE(std::to_string(n) + " into " + std::to_string(cap));
      // The target has one byte more than the converter is told about; that guard byte must still
      // be 0xAA afterwards, as must the unused bytes before it.
      std::vector<unsigned char> in(n), out(cap + 1, 0xAA);
      // Because 37 is odd, the input bytes of one run are all different, so a byte taken from the
      // wrong position gives a wrong lookup index.
      for (unsigned long i = 0; i < n; ++i) in[i] = static_cast<unsigned char>(i * 37 + n);
      ZTKError fresh(nullptr);
      const unsigned char* src = in.data();
      unsigned char* tgt = out.data();
      unsigned long srcLen = n, tgtLen = cap;
      unsigned long got = c.PureSBCS(&fresh, src, srcLen, tgt, tgtLen, 0);
      const unsigned long written = std::min(n, cap);
      EXPECT_EQ(got, cap >= n ? n : 0u);
      EXPECT_EQ(fresh.error(), cap >= n ? 0 : 2505);
      for (unsigned long i = 0; i < written; ++i) EXPECT_EQ(out[i], table[in[i]]) << i;
      for (unsigned long i = written; i <= cap; ++i) EXPECT_EQ(out[i], 0xAA) << i;
    }
  }
  c.close(&e);
}

TEST(ZTKConverterTest, RoutinesAdvanceCursorsAndLengths) {
  ZTKConverter c(realTables().c_str());
  ZTKError e(nullptr);
  ASSERT_EQ(c.open(2, 1, &e), 0);
  const unsigned char in[3] = {'A', 'B', 'C'};
  unsigned char out[5] = {};
  const unsigned char* src = in;
  unsigned char* tgt = out;
  // Both lengths count down to what is left, so the target ends at 5 - 3 = 2.
  unsigned long srcLen = 3, tgtLen = 5;
  EXPECT_EQ(c.PureSBCS(&e, src, srcLen, tgt, tgtLen, 0), 3u);
  EXPECT_EQ(src, in + 3);
  EXPECT_EQ(tgt, out + 3);
  EXPECT_EQ(srcLen, 0u);
  EXPECT_EQ(tgtLen, 2u);
  EXPECT_EQ(e.error(), 0);
  c.close(&e);
}

TEST(ZTKConverterTest, OtherDirectionConvertsNothing) {
  ZTKConverter c(realTables().c_str());
  ZTKError e(nullptr);
  ASSERT_EQ(c.open(2, 1, &e), 0);
  char out[4] = {'x', 'x', 'x', 'x'};
  unsigned long n = 99;
  // An unknown direction is not an error: the call returns 0 and records nothing. Just the length,
  // set from 99 to 0, tells the caller that nothing was converted.
  EXPECT_EQ(c.convertUserData(static_cast<ZTKDirection>(2), 0, "abc", 3, out, 4, &n, &e), 0);
  EXPECT_EQ(n, 0u);
  n = 99;
  EXPECT_EQ(c.convertControlData(static_cast<ZTKDirection>(7), "abc", 3, out, 4, &n, &e), 0);
  EXPECT_EQ(n, 0u);
  EXPECT_EQ(std::string(out, 4), "xxxx");
  EXPECT_EQ(e.count, 0);
  c.close(&e);
}

TEST(ZTKConverterTest, PairMissingFromIdFile) {
  ZTKConverter c(realTables().c_str());
  ZTKError e(nullptr);
  ASSERT_EQ(c.open(2, 1, &e), 0);
  char out[4];
  // The pairs include values that a careless narrowing would accept: 37 + 65536 cut to 16 bits is
  // 37, which would match the listed 819 to 37.
  const int pairs[][2] = {{819, 500}, {-819, 37}, {819, 37 + 65536}, {37, -1}};
  for (auto [from, to] : pairs) {
    e.reset();
    EXPECT_EQ(c.convert(&e, from, to, "abc", 3, out, 4), 0u);
    // Codes from earlier rounds stay recorded after reset(), so the check counts back from the
    // end: 9507 is next to last and 2503 is last.
    EXPECT_EQ(e.entries[e.count - 2].code, 9507);
    EXPECT_EQ(e.error(), 2503);
  }
  c.close(&e);
}

TEST(ZTKConverterTest, KeysOfLargeCCSIDsDoNotCollide) {
  // 42950 x 100000 + 0 wraps to 32704 in 32 bits: the entry 0 -> 32704 must not answer.
  Scratch s("1\n0 32704 1 db.tbl 200 sb.tbl 100 hd.tbl 1\n");
  ZTKConverter c(s.dir.path().c_str());
  ZTKError e(nullptr);
  ASSERT_EQ(c.open(2, 1, &e), 0);
  char out[1];
  EXPECT_EQ(c.convert(&e, 42950, 0, "a", 1, out, 1), 0u);
  EXPECT_EQ(codes(e), (std::vector<int>{9507, 2503}));
  // The entry answers under its own pair, which shows that it was loaded and that the refusal
  // above came from the lookup.
  EXPECT_EQ(c.convert(&e, 0, 32704, "a", 1, out, 1), 1u);
  c.close(&e);
}

// Open stores a kind without judging it, so a successful open does not promise that each entry can
// convert. Kind 7 is refused with 9508 when a conversion asks for it.
TEST(ZTKConverterTest, UnknownKindIsRefusedAtConvert) {
  Scratch s("1\n819 37 7 db.tbl 200 sb.tbl 100 hd.tbl 1\n");
  ZTKConverter c(s.dir.path().c_str());
  ZTKError e(nullptr);
  ASSERT_EQ(c.open(2, 1, &e), 0);
  char out[4];
  EXPECT_EQ(c.convert(&e, 819, 37, "abc", 3, out, 4), 0u);
  EXPECT_EQ(codes(e), (std::vector<int>{9508, 2503}));
  c.close(&e);
}

TEST(ZTKConverterTest, EqualCCSIDEntryLoadsWithoutSingleByteFile) {
  Scratch s("2\n819 819 1 db.tbl 200 none.tbl 100 hd.tbl 1\n" + kEntry819To37);
  ZTKConverter c(s.dir.path().c_str());
  ZTKError e(nullptr);
  EXPECT_EQ(c.open(2, 1, &e), 0);
  // Equal CCSIDs are copied without a table, so the missing none.tbl is accepted and the pointer
  // stays null. Code that walks loadedTables must allow for that.
  EXPECT_EQ(c.loadedTables[0].sbcsTable, nullptr);
  char out[1];
  EXPECT_EQ(c.convert(&e, 819, 37, "\x01", 1, out, 1), 1u);
  EXPECT_EQ(static_cast<unsigned char>(out[0]), 0xFE);
  c.close(&e);
}

// Conversion ID files that must be refused with 9500 then 2503.
TEST(ZTKConverterTest, MalformedIdFileIsRefused) {
  // Counts and CCSIDs take plain digits without a sign, and sizes are hexadecimal numbers of at
  // most 32 bits. The name cases are one character over what IdFileVariantsThatLoad accepts: 13
  // for the double-byte file and 15 for the other two. A word may have 32 characters, so thirty
  // zeros before 819 make 33 and are refused.
  struct Case {
    const char* name;
    // In the case cut at the first part, 4057 blanks, two bytes for the count line and 37 for the
    // entry make exactly 4096, and the last size is missing. The case with a NUL passes its length
    // of 42, because a string built from the bare literal would end at the NUL.
    std::string idFile;
    int closeCode;  // 2504 when the refusal came before any entry storage existed
  } cases[] = {
      {"empty", "", 2504},
      {"blank", " \n\t\n", 2504},
      {"non-numeric count", "two\n" + kEntry819To37, 2504},
      {"count with junk", "1x\n" + kEntry819To37, 2504},
      {"negative count", "-1\n" + kEntry819To37, 2504},
      {"signed count", "+1\n" + kEntry819To37, 2504},
      {"zero count", "0\n", 2504},
      {"absurd count", "10001\n" + kEntry819To37, 2504},
      {"huge count", "99999999999999999999999\n" + kEntry819To37, 2504},
      {"truncated entry", "1\n819 37 1 db.tbl 200 sb.tbl 100 hd.tbl\n", 0},
      {"missing second entry", "2\n" + kEntry819To37, 0},
      {"non-numeric CCSID", "1\n819 x37 1 db.tbl 200 sb.tbl 100 hd.tbl 1\n", 0},
      {"negative CCSID", "1\n-819 37 1 db.tbl 200 sb.tbl 100 hd.tbl 1\n", 0},
      {"CCSID over 16 bits", "1\n819 65536 1 db.tbl 200 sb.tbl 100 hd.tbl 1\n", 0},
      {"kind over 16 bits", "1\n819 37 70000 db.tbl 200 sb.tbl 100 hd.tbl 1\n", 0},
      {"size not hex", "1\n819 37 1 db.tbl 2g0 sb.tbl 100 hd.tbl 1\n", 0},
      {"size over 32 bits", "1\n819 37 1 db.tbl 100000000 sb.tbl 100 hd.tbl 1\n", 0},
      {"bare 0x size", "1\n819 37 1 db.tbl 0x sb.tbl 100 hd.tbl 1\n", 0},
      {"signed size", "1\n819 37 1 db.tbl +200 sb.tbl 100 hd.tbl 1\n", 0},
      {"size with two prefixes", "1\n819 37 1 db.tbl 0x0x200 sb.tbl 100 hd.tbl 1\n", 0},
      {"zero-padded count over the limit", "0010001\n" + kEntry819To37, 2504},
      {"dbcs name of 14", "1\n819 37 1 abcdefghij.tbl 200 sb.tbl 100 hd.tbl 1\n", 0},
      {"sbcs name of 16", "1\n819 37 1 db.tbl 200 abcdefghijkl.tbl 100 hd.tbl 1\n", 0},
      {"header name of 16", "1\n819 37 1 db.tbl 200 sb.tbl 100 abcdefghijkl.tbl 1\n", 0},
      {"over-long word", "1\n819 37 1 db.tbl 200 sb.tbl 100 hd.tbl " + std::string(40, '1'), 0},
      {"word one over the longest",
       "1\n" + std::string(30, '0') + "819 37 1 db.tbl 200 sb.tbl 100 hd.tbl 1\n", 0},
      {"entry cut at the end of the first part",
       std::string(4096 - 39, ' ') + "1\n819 37 1 db.tbl 200 sb.tbl 100 hd.tbl", 0},
      {"NUL in a name", std::string("1\n819 37 1 db\0.tbl 200 sb.tbl 100 hd.tbl 1\n", 42), 0},
  };
  for (const Case& k : cases) {
    SCOPED_TRACE(k.name);
    // The Scratch supplies valid tables under the usual names, so a refusal has to come from the
    // text of the ID file.
    Scratch s(k.idFile);
    ZTKConverter c(s.dir.path().c_str());
    ZTKError e(nullptr);
    EXPECT_EQ(c.open(2, 1, &e), 2503);
    EXPECT_EQ(codes(e), (std::vector<int>{9500, 2503}));
    e.reset();
    EXPECT_EQ(c.close(&e), k.closeCode);
  }
}

TEST(ZTKConverterTest, IdFileVariantsThatLoad) {
  // The blanks place the words on the border between parts. With 4093 of them the count line ends
  // at byte 4095, so the 8 of 819 is the last byte of the first part and 19 begins the second.
  // With 4055 the whole file is exactly 4096 bytes, and its last word ends with the file and no
  // whitespace after it.
  const std::string variants[] = {
      "1\r\n819 37 1 db.tbl 200 sb.tbl 100 hd.tbl 1\r\n",
      "1 819 37 1 db.tbl 0x200 sb.tbl 0X100 hd.tbl 0x1",
      "1\n00819 037 01 abcdefghi.tbl 200 abcdefghijk.tbl 100 abcdefghijk.tbl 1\n",
      // every whitespace byte separates words
      "1\v819\f37 \t1\r\ndb.tbl\t200 sb.tbl 100 hd.tbl 1",
      // a word of the longest length that is read
      "1\n" + std::string(29, '0') + "819 37 1 db.tbl 200 sb.tbl 100 hd.tbl 1\n",
      // the file is read in parts of 4096 bytes: a word across the end of the first part
      std::string(4093, ' ') + "1\n819 37 1 db.tbl 200 sb.tbl 100 hd.tbl 1\n",
      // and a file whose last word ends exactly at the end of the first part
      std::string(4096 - 41, ' ') + "1\n819 37 1 db.tbl 200 sb.tbl 100 hd.tbl 1",
  };
  for (const std::string& idFile : variants) {
    SCOPED_TRACE(idFile);
    Scratch s(idFile);
    s.dir.write("abcdefghi.tbl", kDbcs512);    // 13 characters
    // One variant uses this file both as single-byte table and as header table; for the header its
    // entry asks for one byte.
    s.dir.write("abcdefghijk.tbl", kSbcs256);  // 15 characters
    ZTKConverter c(s.dir.path().c_str());
    ZTKError e(nullptr);
    // errorStr() may be null, and a null pointer must not go into the message stream.
    ASSERT_EQ(c.open(2, 1, &e), 0) << (e.errorStr() ? e.errorStr() : "");
    EXPECT_EQ(c.entryCount, 1);
    EXPECT_EQ(c.idEntries[0].fromCCSID, 819);
    EXPECT_EQ(c.idEntries[0].toCCSID, 37);
    // The key is from * 100000 + to: 819 * 100000 + 37 = 81900037. The factor exceeds the largest
    // 16-bit CCSID, so two different pairs cannot share a key.
    EXPECT_EQ(c.loadedTables[0].conversionKey, 81900037u);
    char out[1];
    EXPECT_EQ(c.convert(&e, 819, 37, "\x01", 1, out, 1), 1u);
    EXPECT_EQ(static_cast<unsigned char>(out[0]), 0xFE);
    EXPECT_EQ(c.close(&e), 0);
  }
}

// The numbers of an entry as they are stored: decimal CCSIDs and kind with leading zeros,
// sizes in hexadecimal of either case with or without "0x", up to the largest of each.
TEST(ZTKConverterTest, IdFileNumbersAreReadExactly) {
  const struct {
    std::string from, to, kind, headerSize;
    uint16_t fromValue, toValue, kindValue;
    uint32_t headerSizeValue;
  } cases[] = {
      {"819", "37", "1", "1", 819, 37, 1, 1},
      {"65535", "0", "1", "0x1aB", 65535, 0, 1, 0x1AB},
      {"00000000000000000000000000000819", "037", "0001", "0XfFfFfFfF", 819, 37, 1, 0xFFFFFFFFu},
      {"0", "65535", "4", "000000000000000000000000000000Ff", 0, 65535, 4, 0xFF},
      {"12", "34", "9", "C0DE", 12, 34, 9, 0xC0DE},
  };
  for (const auto& k : cases) {
    SCOPED_TRACE(k.from + " " + k.to + " " + k.kind + " " + k.headerSize);
    // The tables stay the same small valid ones in each case, so just the four numbers under test
    // vary. Kind 9 loads as well, since open does not check the kind.
    Scratch s("1\n" + k.from + " " + k.to + " " + k.kind + " db.tbl 200 sb.tbl 100 hd.tbl " +
              k.headerSize + "\n");
    ZTKConverter c(s.dir.path().c_str());
    ZTKError e(nullptr);
    ASSERT_EQ(c.open(2, 1, &e), 0) << (e.errorStr() ? e.errorStr() : "");
    EXPECT_EQ(c.idEntries[0].fromCCSID, k.fromValue);
    EXPECT_EQ(c.idEntries[0].toCCSID, k.toValue);
    EXPECT_EQ(c.idEntries[0].conversionKind, k.kindValue);
    EXPECT_EQ(c.idEntries[0].dbcsTableSize, 0x200u);
    EXPECT_EQ(c.idEntries[0].sbcsTableSize, 0x100u);
    // The entry keeps the size as the ID file states it, here up to 0xFFFFFFFF, although hd.tbl
    // holds a single byte.
    EXPECT_EQ(c.idEntries[0].headerTableSize, k.headerSizeValue);
    EXPECT_EQ(c.close(&e), 0);
  }
}

// Table files that are missing, empty or too short for what their kind reads.
TEST(ZTKConverterTest, BadTableFilesAreRefused) {
  // What counts as too short depends on the kind. Kinds that read the double-byte table need its
  // 256 selectors and each row that a selector names, and a single-byte table that is read needs
  // 256 bytes. The smaller of stated size and file length decides, so size FF fails even though
  // sb.tbl has 256 bytes.
  struct Case {
    const char* name;
    std::string entry;                                       // one entry, behind "1\n"
    // The row cases fall just short. A highest selector of 3 needs (3 + 1) * 512 = 2048 bytes and
    // the file has 2047; selector 255 needs 131072 and the file has 130816.
    std::vector<std::pair<std::string, std::string>> files;  // written over the defaults
    std::vector<int> codes;
  } cases[] = {
      {"dbcs missing", "819 37 1 no.tbl 200 sb.tbl 100 hd.tbl 1", {}, {9505, 2503}},
      {"sbcs missing", "819 37 1 db.tbl 200 no.tbl 100 hd.tbl 1", {}, {9504, 2503}},
      {"header missing", "819 37 1 db.tbl 200 sb.tbl 100 no.tbl 1", {}, {9506, 2503}},
      {"dbcs empty", "819 37 1 e.tbl 200 sb.tbl 100 hd.tbl 1", {{"e.tbl", ""}}, {9501, 2503}},
      {"dbcs size 0", "819 37 1 db.tbl 0 sb.tbl 100 hd.tbl 1", {}, {9501, 2503}},
      {"sbcs empty", "819 37 1 db.tbl 200 e.tbl 100 hd.tbl 1", {{"e.tbl", ""}}, {9502, 2503}},
      {"sbcs size 0", "819 37 1 db.tbl 200 sb.tbl 0 hd.tbl 1", {}, {9502, 2503}},
      {"sbcs size FF", "819 37 1 db.tbl 200 sb.tbl FF hd.tbl 1", {}, {9502, 2503}},
      {"sbcs file 255",
       "819 37 1 db.tbl 200 s.tbl 100 hd.tbl 1",
       {{"s.tbl", std::string(255, 'a')}},
       {9502, 2503}},
      {"header empty", "819 37 1 db.tbl 200 sb.tbl 100 e.tbl 1", {{"e.tbl", ""}}, {9503, 2503}},
      {"header size 0", "819 37 1 db.tbl 200 sb.tbl 100 hd.tbl 0", {}, {9503, 2503}},
      {"dbcs under 256 for kind 2",
       "300 301 2 d.tbl 200 sb.tbl 100 hd.tbl 1",
       {{"d.tbl", std::string(255, '\0')}},
       {9501, 2503}},
      {"dbcs short of its rows for kind 3",
       "300 301 3 d.tbl 800 sb.tbl 100 hd.tbl 1",
       {{"d.tbl", std::string(1, '\0') + std::string(1, '\3') + std::string(2045, '\0')}},
       {9501, 2503}},
      {"dbcs row 255 for kind 4",
       "300 301 4 d.tbl FFFFF sb.tbl 100 hd.tbl 1",
       {{"d.tbl", std::string(256, '\xFF') + std::string(512 * 255, '\0')}},
       {9501, 2503}},
      {"sbcs short for kind 3",
       "300 301 3 db.tbl 200 s.tbl 100 hd.tbl 1",
       {{"s.tbl", std::string(100, 'a')}},
       {9502, 2503}},
  };
  for (const Case& k : cases) {
    SCOPED_TRACE(k.name);
    Scratch s("1\n" + k.entry + "\n");
    for (const auto& [name, content] : k.files) s.dir.write(name, content);
    ZTKConverter c(s.dir.path().c_str());
    ZTKError e(nullptr);
    EXPECT_EQ(c.open(2, 1, &e), 2503);
    EXPECT_EQ(codes(e), k.codes);
    // The entry never becomes usable.
    e.reset();
    char out[4];
    // The entry's numbers remain readable after the failed open, so the same pair can be asked
    // for, and it must be refused because its tables did not load.
    EXPECT_EQ(c.convert(&e, c.idEntries[0].fromCCSID, c.idEntries[0].toCCSID, "ab", 2, out, 4), 0u);
    EXPECT_EQ(e.error(), 2503);
    e.reset();
    // Close returns 0 because the failed open left entry storage behind for it to release.
    EXPECT_EQ(c.close(&e), 0);
  }
}

TEST(ZTKConverterTest, TablesThatLoadDespiteOddSizes) {
  // In the last case the highest selector is 2, so (2 + 1) * 512 = 1536 bytes are needed and the
  // file has exactly that many.
  struct Case {
    const char* name;
    std::string entry;
    std::vector<std::pair<std::string, std::string>> files;
    uint32_t sbcsLength;
    uint32_t dbcsLength;
  } cases[] = {
      // A short read keeps what arrived; an absurd size claims no more than the file.
      {"sbcs size over file", "819 37 1 db.tbl 200 sb.tbl 300 hd.tbl 1", {}, 256, 512},
      {"absurd sizes", "819 37 1 db.tbl FFFFFFFF sb.tbl FFFFFFFF hd.tbl FFFFFFFF", {}, 256, 512},
      // Kind 1 never reads the double-byte table: one byte is enough.
      {"tiny dbcs for kind 1", "819 37 1 d.tbl 1 sb.tbl 100 hd.tbl 1", {{"d.tbl", "x"}}, 256, 1},
      // Kind 2 never reads the single-byte table.
      {"short sbcs for kind 2", "300 301 2 db.tbl 200 s.tbl 1 hd.tbl 1", {{"s.tbl", "x"}}, 1, 512},
      {"dbcs of exactly its rows",
       "300 301 2 d.tbl 600 sb.tbl 100 hd.tbl 1",
       {{"d.tbl", std::string(1, '\2') + std::string(1535, '\0')}},
       256,
       1536},
  };
  for (const Case& k : cases) {
    SCOPED_TRACE(k.name);
    Scratch s("1\n" + k.entry + "\n");
    for (const auto& [name, content] : k.files) s.dir.write(name, content);
    ZTKConverter c(s.dir.path().c_str());
    ZTKError e(nullptr);
    ASSERT_EQ(c.open(2, 1, &e), 0) << (e.errorStr() ? e.errorStr() : "");
    // The lengths give what was read and not what the ID file claims: a size of 300, or 768 bytes,
    // for sb.tbl still gives 256.
    EXPECT_EQ(c.loadedTables[0].sbcsLength, k.sbcsLength);
    EXPECT_EQ(c.loadedTables[0].dbcsLength, k.dbcsLength);
    EXPECT_EQ(c.close(&e), 0);
  }
}

TEST(ZTKConverterTest, FailedOpenStopsAtFirstBadEntryAndKeepsEarlierOnes) {
  // The second entry names a file that does not exist, with a good entry on either side to show
  // what happens before and after the failure.
  Scratch s("3\n" + kEntry819To37 + "37 819 1 db.tbl 200 no.tbl 100 hd.tbl 1\n" +
            "500 819 1 db.tbl 200 sb.tbl 100 hd.tbl 1\n");
  ZTKConverter c(s.dir.path().c_str());
  ZTKError e(nullptr);
  EXPECT_EQ(c.open(2, 1, &e), 2503);
  EXPECT_EQ(codes(e), (std::vector<int>{9504, 2503}));
  EXPECT_EQ(c.idEntries[2].fromCCSID, 0);  // never read
  EXPECT_EQ(c.open(2, 1, &e), 2500);       // storage is still held
  e.reset();
  char out[1];
  // The first entry was complete before the failure and still converts, 0x02 to 0xFD. The reverse
  // pair is the one that failed, and it leaves 2503 in the holder.
  EXPECT_EQ(c.convert(&e, 819, 37, "\x02", 1, out, 1), 1u);
  EXPECT_EQ(c.convert(&e, 37, 819, "\x02", 1, out, 1), 0u);
  EXPECT_EQ(c.close(&e), 2503);  // the holder still has the conversion's code
  e.reset();
  // The close above released the storage although it returned a code, so this one finds nothing
  // loaded.
  EXPECT_EQ(c.close(&e), 2504);
}

// Builds a directory whose path makes "<dir>/<name>" exactly `total` characters long.
std::string dirForPathLength(const TableDir& base, const std::string& name, size_t total) {
  std::string dir = base.path();
  // Takes off the name and the slash before it. The base path has to be at least two characters
  // shorter than this; if it is already as long or longer, the loop does not run and the result
  // misses the requested length.
  size_t want = total - name.size() - 1;
  while (dir.size() < want) {
    size_t room = want - dir.size() - 1;  // characters after the next "/"
    // Directory names are kept to 200 characters because file systems commonly limit a single name
    // to 255.
    std::string part(std::min<size_t>(room, 200), 'd');
    // With room for 201 characters, a part of 200 would leave space for a slash but no name behind
    // it. The part is cut to 199, and the last round adds "/d".
    if (room > 200 && room - 200 < 2) part.resize(room - 2);  // leave room for "/x"
    dir += "/" + part;
    std::filesystem::create_directory(dir);
  }
  return dir;
}

TEST(ZTKConverterTest, PathsMustFitTheirArea) {
  // By the length of the conversion ID file's path; its table names are longer.
  struct Case {
    // The longest path accepted is 259 characters. With that length for the ID file the directory
    // has 247, so "sb08190037.tbl" comes to 247 + 1 + 14 = 262 and is reported as not found, 9504.
    // From 260 on the ID file itself cannot be opened, which gives 2503 alone.
    size_t idPathLength;
    std::vector<int> codes;
  } cases[] = {
      {259, {9504, 2503}},  // the ID file fits, "sb08190037.tbl" does not
      {260, {2503}},        // never cut to fit
      {300, {2503}},
  };
  for (const Case& k : cases) {
    SCOPED_TRACE(k.idPathLength);
    TableDir base;
    std::string dir = dirForPathLength(base, "ctbluse.tbl", k.idPathLength);
    // The 1 is the slash and 11 the length of "ctbluse.tbl"; this guards the helper, since a wrong
    // length would test a different limit.
    ASSERT_EQ(dir.size() + 1 + 11, k.idPathLength);
    for (const char* f :
         {"ctbluse.tbl", "dbnull.tbl", "hdnull.tbl", "sb08190037.tbl", "sb00370819.tbl"})
      std::filesystem::copy(realTables() + "/" + f, dir);
    ZTKConverter c(dir.c_str());
    ZTKError e(nullptr);
    EXPECT_EQ(c.open(2, 1, &e), 2503);
    EXPECT_EQ(codes(e), k.codes);
    e.reset();
    c.close(&e);
  }
}

TEST(ZTKConverterTest, TablePathFitsExactly) {
  // The longest table name is 14 characters: a 259-character table path must load.
  TableDir base;
  // The directory comes out at 244 characters. The other file names are no longer than this one,
  // so their paths fit as well.
  std::string dir = dirForPathLength(base, "sb08190037.tbl", 259);
  for (const char* f :
       {"ctbluse.tbl", "dbnull.tbl", "hdnull.tbl", "sb08190037.tbl", "sb00370819.tbl"})
    std::filesystem::copy(realTables() + "/" + f, dir);
  ZTKConverter c(dir.c_str());
  ZTKError e(nullptr);
  EXPECT_EQ(c.open(2, 1, &e), 0);
  c.close(&e);
}

TEST(ZTKConverterTest, DestroyWithoutCloseReleasesTables) {
  auto* c = new ZTKConverter(realTables().c_str());
  ZTKError e(nullptr);
  ASSERT_EQ(c->open(3, 1, &e), 0);
  delete c;  // the leak checker of the sanitizer build watches this
}

// Every shipped language opens, and its tables turn every PC byte into a host byte and
// back.
TEST(ZTKConverterTest, ShippedTablesRoundTrip) {
  struct Case {
    ZTKCnvsn language;
    uint16_t host;
    uint16_t pc;
    // False for language 5, whose host CCSID has bytes without a character: several PC bytes share
    // one substitute there and cannot all come back.
    bool bijective;
  } cases[] = {
      {2, 37, 819, true},   {3, 500, 819, true},  {4, 870, 912, true},  {5, 424, 916, false},
      {6, 1026, 920, true}, {7, 273, 819, true},  {8, 277, 819, true},  {9, 278, 819, true},
      {10, 280, 819, true}, {11, 284, 819, true}, {12, 285, 819, true}, {13, 297, 819, true},
      {14, 871, 819, true},
  };
  std::string all(256, '\0');
  for (std::size_t i = 0; i < 256; ++i) all[i] = static_cast<char>(i);
  for (const Case& k : cases) {
    SCOPED_TRACE(k.language);
    ZTKConverter c(realTables().c_str());
    ZTKError e(nullptr);
    ASSERT_EQ(c.open(k.language, 1, &e), 0) << e.errorStr();
    EXPECT_EQ(c.languageRow(k.language)->userHostCCSID, k.host);
    EXPECT_EQ(c.languageRow(k.language)->userPCCCSID, k.pc);
    std::string host = convertedBy(c, PCToHost, all, false, e);
    // The length is asserted first because convertedBy returns an empty string on failure, and the
    // way back would then have nothing to convert.
    ASSERT_EQ(host.size(), 256u);
    if (k.bijective) {
      EXPECT_EQ(convertedBy(c, HostToPC, host, false, e), all);
    }
    std::string ctl = convertedBy(c, PCToHost, all, true, e);
    EXPECT_EQ(convertedBy(c, HostToPC, ctl, true, e), all);
    // Control data does not follow the open language. It must equal what language 2 gives for user
    // data, so a second converter is opened on that language to supply the expected bytes.
    EXPECT_EQ(ctl, [&] {
      ZTKConverter us(realTables().c_str());
      us.open(2, 1, &e);
      std::string r = convertedBy(us, PCToHost, all, false, e);
      us.close(&e);
      return r;
    }());
    EXPECT_EQ(e.error(), 0);
    EXPECT_EQ(c.close(&e), 0);
  }
}

TEST(ZTKConverterTest, ShippedTablesPlaceKnownCharacters) {
  // The characters are chosen where host code pages differ, so loading the wrong table would show:
  // '$' is 0x5B under language 2 and 0x4A under language 12.
  struct Case {
    ZTKCnvsn language;
    std::string pc;
    std::string host;
  } cases[] = {
      {2, "A0 a[$", bytes({0xC1, 0xF0, 0x40, 0x81, 0xBA, 0x5B})},
      {3, "A0 [!]", bytes({0xC1, 0xF0, 0x40, 0x4A, 0x4F, 0x5A})},
      {7, bytes({0xC4, 0xA7, '@'}), bytes({0x4A, 0x7C, 0xB5})},
      {8, bytes({0xC6, 0xE6, '#'}), bytes({0x7B, 0xC0, 0x4A})},
      {12, bytes({0xA3, '$'}), bytes({0x5B, 0x4A})},
      {6, bytes({0xD0, 0xDD, 0xFE}), bytes({0x5A, 0x5B, 0x6A})},
      {5, bytes({0xE0, 0xFA}), bytes({0x41, 0x71})},
      {4, bytes({'A', 0xA9}), bytes({0xC1, 0xBC})},
  };
  for (const Case& k : cases) {
    SCOPED_TRACE(k.language);
    ZTKConverter c(realTables().c_str());
    ZTKError e(nullptr);
    // Opened with endian 2, unlike the round trip above: the byte order applies to numbers, and
    // text must convert in the same way.
    ASSERT_EQ(c.open(k.language, 2, &e), 0);
    EXPECT_EQ(convertedBy(c, PCToHost, k.pc, false, e), k.host);
    EXPECT_EQ(convertedBy(c, HostToPC, k.host, false, e), k.pc);
    c.close(&e);
  }
}

TEST(ZTKConverterTest, UnmappedBytesBecomeSubstitutes) {
  // CCSID 424 leaves bytes without a character; they map to the target's substitute.
  ZTKConverter c(realTables().c_str());
  ZTKError e(nullptr);
  ASSERT_EQ(c.open(5, 1, &e), 0);
  // 0xC0 has no counterpart and becomes the host substitute 0x3F. The PC substitute 0x1A maps
  // there too, so the two cannot be told apart afterwards.
  EXPECT_EQ(convertedBy(c, PCToHost, bytes({0xC0, 0x1A}), false, e), bytes({0x3F, 0x3F}));
  // 0xFE has no character in CCSID 424; 0x3F is its own substitute, mapped to 0x1A.
  EXPECT_EQ(convertedBy(c, HostToPC, bytes({0xFE, 0x3F}), false, e), bytes({0x1A, 0x1A}));
  c.close(&e);
}

}  // namespace
