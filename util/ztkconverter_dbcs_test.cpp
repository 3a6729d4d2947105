// Double-byte and mixed conversion over small tables that the tests write themselves.
#include <ztk/ZTKConverter.h>
#include <ztk/ZTKError.h>

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "converter_testkit.h"

namespace {

using ztk::testkit::converter::bytes;
using ztk::testkit::converter::codes;
using ztk::testkit::converter::TableDir;

// Single-byte table: b -> 255 - b.
std::string sbcsTable() {
  std::string t(256, '\0');
  // The mapping is its own inverse, so one file can serve both directions. A shift byte that gets
  // translated as data also shows up plainly: 0x0F becomes 0xF0.
  for (std::size_t i = 0; i < 256; ++i) t[i] = static_cast<char>(255 - i);
  return t;
}

// Double-byte table of three rows: first byte 0x81 selects row 1, 0x82 and 0x90 row 2,
// every other first byte row 0.  Row 1 maps (f, s) to 0x42 s, row 2 to 0x43 (s ^ 0xFF).
std::string dbcsTable() {
  // A table is made of rows of 512 bytes. The first 256 bytes of row 0 are also the row selectors,
  // indexed by first byte, and the pair for (f, s) lies at 512 * row + 2 * s. For (0x81, 0x05) the
  // selector is 1, so the pair is at 522 and 523 and reads 0x42 0x05. A first byte with selector 0
  // reads its pair out of row 0 itself.
  std::string t(512 * 3, '\0');
  t[0x81] = 1;
  t[0x82] = 2;
  t[0x90] = 2;
  for (std::size_t s = 0; s < 256; ++s) {
    t[512 + 2 * s] = 0x42;
    t[512 + 2 * s + 1] = static_cast<char>(s);
    t[1024 + 2 * s] = 0x43;
    t[1024 + 2 * s + 1] = static_cast<char>(s ^ 0xFF);
  }
  return t;
}

constexpr int kPure = 300;       // 300 -> 301: kind 2
constexpr int kHostMixed = 302;  // 302 -> 303: kind 3
constexpr int kPCMixed = 303;    // 303 -> 302: kind 4 with lead bytes 81..82 and 90..90

// A converter opened (as language 2) on a directory with the three conversion kinds;
// `header` is the kind 4 entry's header table.
struct MixedFixture {
  // Members are built in the order they are declared, so dir must stay ahead of conv, whose
  // initializer asks for its path.
  TableDir dir;
  ZTKConverter conv;
  ZTKError err{nullptr};

  // The default header holds two (low, high) pairs and a closing NUL. The body uses EXPECT because
  // an ASSERT macro cannot return from a constructor.
  explicit MixedFixture(const std::string& header = bytes({0x81, 0x82, 0x90, 0x90, 0x00}))
      : conv(dir.path().c_str()) {
    // The first word is the entry count. An entry then gives from, to and kind, followed by the
    // double-byte, single-byte and header files, each with its size in hexadecimal: 600 is 1536
    // bytes, three rows of 512, and 100 is 256. The header size is written here in decimal, which
    // agrees with hexadecimal up to nine bytes; the longest header used has seven.
    dir.write("ctbluse.tbl",
              "3\n"
              "300 301 2 d.tbl 600 s.tbl 100 h0.tbl 1\n"
              "302 303 3 d.tbl 600 s.tbl 100 h0.tbl 1\n"
              "303 302 4 d.tbl 600 s.tbl 100 h4.tbl " +
                  std::to_string(header.size()) + "\n");
    dir.write("d.tbl", dbcsTable());
    dir.write("s.tbl", sbcsTable());
    dir.write("h0.tbl", std::string(1, '\0'));
    dir.write("h4.tbl", header);
    // Open loads the tables, so the files above have to be in place before it runs.
    EXPECT_EQ(conv.open(2, 1, &err), 0);
  }
  ~MixedFixture() { conv.close(&err); }

  struct Result {
    unsigned long count;
    std::string target;  // the whole target buffer, also after a failure
    std::vector<int> codes;
  };
  // Runs one conversion into a buffer filled with 'x', so that bytes the converter did not write
  // can be told from those it did. The codes come from a new holder because reset() keeps the
  // codes already recorded, and those of an earlier case would mix in.
  Result run(int from, int to, const std::string& source, size_t targetLength) {
    err.reset();
    ZTKError fresh(nullptr);
    std::string target(targetLength, 'x');
    unsigned long n =
        conv.convert(&fresh, from, to, source.data(), source.size(), target.data(), target.size());
    return {n, target, codes(fresh)};
  }
};

// Where codes are expected the count is 0, even if target shows characters written before the
// failure. A count of 0 without codes is also valid, as for an empty source or an empty run.
struct Case {
  const char* name;
  std::string source;
  size_t targetLength;
  unsigned long count;
  std::string target;  // expected buffer contents ('x' = untouched)
  std::vector<int> codes;
};

// The name goes into the trace because the cases share these three checks; EXPECT lets a failing
// case report count, buffer and codes together.
void check(MixedFixture& f, int from, int to, const Case& k) {
  SCOPED_TRACE(k.name);
  auto r = f.run(from, to, k.source, k.targetLength);
  EXPECT_EQ(r.count, k.count);
  EXPECT_EQ(r.target, k.target);
  EXPECT_EQ(r.codes, k.codes);
}

// In host text SO opens a run of double-byte characters and SI closes it.
const unsigned char SO = 0x0E, SI = 0x0F;

// A pair is written whole or not at all. With a target of three bytes the first pair takes two,
// and the single byte left over stays 'x' while 2505 is recorded.
TEST(ZTKConverterDbcsTest, PureDoubleByte) {
  const Case cases[] = {
      {"two characters",
       bytes({0x81, 0x05, 0x82, 0x06}),
       4,
       4,
       bytes({0x42, 0x05, 0x43, 0xF9}),
       {}},
      {"row 0 first byte reads row 0", bytes({0x20, 0x81}), 2, 2, bytes({0x00, 0x00}), {}},
      {"empty source", "", 2, 0, "xx", {}},
      {"target one byte short",
       bytes({0x81, 0x05, 0x82, 0x06}),
       3,
       0,
       bytes({0x42, 0x05, 'x'}),
       {2505}},
      {"target of one byte", bytes({0x81, 0x05}), 1, 0, "x", {2505}},
      // An odd last byte has no partner: the pairs before it stay written, never a read
      // past the source.
      {"odd length", bytes({0x81, 0x05, 0x82}), 4, 0, bytes({0x42, 0x05, 'x', 'x'}), {2507}},
  };
  MixedFixture f;
  for (const Case& k : cases) check(f, kPure, kPure + 1, k);
}

// Shift bytes steer the conversion and are not written, so five source bytes give three: 0x42 0x05
// from the run and 0x9E from 'a'. A run must be closed by shift-in, and a shift-in standing where
// a second byte is due counts as half a character, 2507. Single bytes that no longer fit end the
// conversion without an error here, whereas the PC to host direction reports 2505 for them.
TEST(ZTKConverterDbcsTest, HostMixedToPC) {
  const Case cases[] = {
      {"run then single byte",
       bytes({SO, 0x81, 0x05, SI, 'a'}),
       3,
       3,
       bytes({0x42, 0x05, 0x9E}),
       {}},
      {"empty run", bytes({SO, SI}), 2, 0, "xx", {}},
      {"empty run between singles", bytes({'a', SO, SI, 'b'}), 2, 2, bytes({0x9E, 0x9D}), {}},
      {"target fills outside a run", "abc", 2, 2, bytes({0x9E, 0x9D}), {}},
      {"two characters in a run",
       bytes({SO, 0x81, 0x05, 0x82, 0x06, SI}),
       4,
       4,
       bytes({0x42, 0x05, 0x43, 0xF9}),
       {}},
      {"two runs",
       bytes({SO, 0x81, 0x01, SI, 'a', SO, 0x82, 0x02, SI}),
       6,
       5,
       bytes({0x42, 0x01, 0x9E, 0x43, 0xFD, 'x'}),
       {}},
      {"shift-in after a full target is consumed",
       bytes({SO, 0x81, 0x05, SI}),
       2,
       2,
       bytes({0x42, 0x05}),
       {}},
      {"stray shift-in outside a run", bytes({'a', SI, 'b'}), 3, 3, bytes({0x9E, 0xF0, 0x9D}), {}},
      {"run to the end without shift-in",
       bytes({SO, 0x81, 0x05}),
       4,
       0,
       bytes({0x42, 0x05, 'x', 'x'}),
       {2507}},
      {"shift-out as last byte", bytes({'a', SO}), 4, 0, bytes({0x9E, 'x', 'x', 'x'}), {2507}},
      {"half a character before shift-in", bytes({SO, 0x81, SI, 'a'}), 4, 0, "xxxx", {2507}},
      {"half a character at the end",
       bytes({SO, 0x81, 0x05, 0x82}),
       4,
       0,
       bytes({0x42, 0x05, 'x', 'x'}),
       {2507}},
      {"character does not fit",
       bytes({'a', SO, 0x81, 0x05, SI}),
       2,
       0,
       bytes({0x9E, 'x'}),
       {2505}},
  };
  MixedFixture f;
  for (const Case& k : cases) check(f, kHostMixed, kHostMixed + 1, k);
}

// Each run costs two extra bytes, so 'a' 0x81 0x05 'b' grows from four to six. A character needs
// room for itself and the closing shift-in. In "run cut by the target" two of five bytes remain
// after the first character, too few for two more plus shift-in, so the run is closed at four
// bytes and 2508 follows.
TEST(ZTKConverterDbcsTest, PCToHostMixed) {
  const Case cases[] = {
      {"single, character, single",
       bytes({'a', 0x81, 0x05, 'b'}),
       6,
       6,
       bytes({0x9E, SO, 0x42, 0x05, SI, 0x9D}),
       {}},
      {"one run of both ranges",
       bytes({0x81, 0x05, 0x90, 0x07, 0x82, 0x06}),
       8,
       8,
       bytes({SO, 0x42, 0x05, 0x43, 0xF8, 0x43, 0xF9, SI}),
       {}},
      {"second range opens a run",
       bytes({0x90, 0x07, 'a'}),
       5,
       5,
       bytes({SO, 0x43, 0xF8, SI, 0x9E}),
       {}},
      {"bounds of the ranges",
       bytes({0x80, 0x83, 0x8F, 0x91}),
       4,
       4,
       bytes({0x7F, 0x7C, 0x70, 0x6E}),
       {}},
      {"exact fit", bytes({0x81, 0x05}), 4, 4, bytes({SO, 0x42, 0x05, SI}), {}},
      {"lone lead byte at the end",
       bytes({'a', 0x81}),
       6,
       0,
       bytes({0x9E, 'x', 'x', 'x', 'x', 'x'}),
       {2509}},
      {"lone lead byte inside a run",
       bytes({0x81, 0x05, 0x82}),
       6,
       0,
       bytes({SO, 0x42, 0x05, 'x', 'x', 'x'}),
       {2509}},
      {"two target bytes for a character", bytes({0x81, 0x05}), 2, 0, "xx", {2508}},
      {"no room for shift-in", bytes({0x81, 0x05}), 3, 0, bytes({SO, 0x42, 0x05}), {2508}},
      // The run closes to keep room for shift-in; the next character does not fit.
      {"run cut by the target",
       bytes({0x81, 0x05, 0x81, 0x06}),
       5,
       0,
       bytes({SO, 0x42, 0x05, SI, 'x'}),
       {2508}},
      {"single bytes left over", "abc", 2, 0, bytes({0x9E, 0x9D}), {2505}},
      {"single byte after a full run",
       bytes({0x81, 0x05, 'a'}),
       4,
       0,
       bytes({SO, 0x42, 0x05, SI}),
       {2505}},
  };
  MixedFixture f;
  for (const Case& k : cases) check(f, kPCMixed, kPCMixed - 1, k);
}

// The lead-byte ranges are the header table's bytes up to its first NUL, at most two whole
// (low, high) pairs.
TEST(ZTKConverterDbcsTest, HeaderTableRanges) {
  // In "a third range is ignored" the pairs for 0x70 and 0x71 use up both places, so 0x81 0x05 is
  // converted as two single bytes to 0x7E 0xFA. The 0x70 after them opens a run and reads zeros
  // from row 0.
  struct HeaderCase {
    const char* name;
    std::string header;
    std::string source;
    std::string target;
  } cases[] = {
      {"empty list", bytes({0x00}), bytes({0x81, 0x05}), bytes({0x7E, 0xFA})},
      {"no NUL inside its size", bytes({0x81, 0x81}), bytes({0x81, 0x05}),
       bytes({SO, 0x42, 0x05, SI})},
      {"bytes after the NUL are not ranges", bytes({0x81, 0x81, 0x00, 0x90, 0x90}),
       bytes({0x90, 0x05}), bytes({0x6F, 0xFA})},
      {"a third range is ignored", bytes({0x70, 0x70, 0x71, 0x71, 0x81, 0x81, 0x00}),
       bytes({0x81, 0x05, 0x70, 0x01}), bytes({0x7E, 0xFA, SO, 0x00, 0x00, SI})},
      {"an unpaired last byte is ignored", bytes({0x90, 0x90, 0x81, 0x00}), bytes({0x81, 0x05}),
       bytes({0x7E, 0xFA})},
  };
  for (const HeaderCase& k : cases) {
    SCOPED_TRACE(k.name);
    // The header is loaded at open, so each case needs a fixture of its own.
    MixedFixture f(k.header);
    auto r = f.run(kPCMixed, kPCMixed - 1, k.source, k.target.size());
    EXPECT_EQ(r.codes, std::vector<int>{});
    EXPECT_EQ(r.count, k.target.size());
    EXPECT_EQ(r.target, k.target);
  }
}

TEST(ZTKConverterDbcsTest, RoutinesAdvanceCursorsAndLengths) {
  MixedFixture f;
  ZTKError e(nullptr);
  const std::string in = bytes({'a', 0x81, 0x05, 'b'});
  unsigned char out[8] = {};
  const unsigned char* src = reinterpret_cast<const unsigned char*>(in.data());
  unsigned char* tgt = out;
  // Both lengths are passed by reference and count down to what remains: the source ends at 0 and
  // the target at 8 - 6 = 2.
  unsigned long srcLen = in.size(), tgtLen = sizeof out;
  const unsigned char ranges[] = {0x81, 0x82};
  // Table set 2 is the kind 4 entry.
  EXPECT_EQ(f.conv.PCToHostMixed(&e, src, srcLen, tgt, tgtLen, ranges, 2), 6u);
  EXPECT_EQ(src, reinterpret_cast<const unsigned char*>(in.data()) + 4);
  EXPECT_EQ(tgt, out + 6);
  EXPECT_EQ(srcLen, 0u);
  EXPECT_EQ(tgtLen, 2u);

  // The two macros count up instead, adding to whatever the counters hold. The uneven starting
  // values show that they are added to and not set.
  unsigned long sp = 10, tp = 20;
  const unsigned char pair[2] = {0x82, 0x01};
  src = pair;
  tgt = out;
  f.conv.XltDBCSMacro(src, tgt, sp, tp, 0);
  EXPECT_EQ(src, pair + 2);
  EXPECT_EQ(tgt, out + 2);
  EXPECT_EQ(sp, 12u);
  EXPECT_EQ(tp, 22u);
  EXPECT_EQ(std::string(reinterpret_cast<char*>(out), 2), bytes({0x43, 0xFE}));
  // The assignments rewind the cursors within the call; in C++ they yield the variables
  // themselves, so the macro still advances src and tgt. One byte is translated: 255 - 0x82 =
  // 0x7D.
  f.conv.XltSBCSMacro(src = pair, tgt = out, sp, tp, 0);
  EXPECT_EQ(out[0], 0x7D);
  EXPECT_EQ(sp, 13u);
  EXPECT_EQ(tp, 23u);
  EXPECT_EQ(e.count, 0);
}

// Host mixed text made from PC text comes back unchanged when the tables are inverses.
TEST(ZTKConverterDbcsTest, MixedRoundTripOverInverseTables) {
  TableDir dir;
  // PC -> host: double-byte (0x81, s) -> (0x41, s); host -> PC the reverse.  Single bytes
  // map b -> 255 - b both ways.
  std::string toHost(1024, '\0'), toPC(1024, '\0');
  // Two rows suffice here, 1024 bytes or 400 in hexadecimal: row 0 with the selectors and row 1
  // with the pairs.
  toHost[0x81] = 1;
  toPC[0x41] = 1;
  for (std::size_t s = 0; s < 256; ++s) {
    toHost[512 + 2 * s] = 0x41;
    toHost[512 + 2 * s + 1] = static_cast<char>(s);
    toPC[512 + 2 * s] = static_cast<char>(0x81);
    toPC[512 + 2 * s + 1] = static_cast<char>(s);
  }
  dir.write("ctbluse.tbl",
            "2\n"
            "303 302 4 up.tbl 400 s.tbl 100 h4.tbl 3\n"
            "302 303 3 down.tbl 400 s.tbl 100 h0.tbl 1\n");
  dir.write("up.tbl", toHost);
  dir.write("down.tbl", toPC);
  dir.write("s.tbl", sbcsTable());
  dir.write("h4.tbl", bytes({0x81, 0x81, 0x00}));
  dir.write("h0.tbl", std::string(1, '\0'));
  ZTKConverter c(dir.path().c_str());
  ZTKError e(nullptr);
  ASSERT_EQ(c.open(2, 1, &e), 0);
  // The blank splits the double-byte characters into two runs. The second byte 0x0E has the value
  // of shift-out and must pass through as data inside a run.
  const std::string pc = bytes({'H', 'i', 0x81, 0x01, 0x81, 0xFF, ' ', 0x81, 0x0E, '!'});
  // Twice the source length is the worst case: a double-byte character alone in its run turns two
  // bytes into four, and a single byte stays one.
  std::string host(pc.size() * 2, '\0');
  unsigned long n = c.convert(&e, 303, 302, pc.data(), pc.size(), host.data(), host.size());
  ASSERT_EQ(e.error(), 0);
  // The buffer is cut to the 14 bytes written, because the way back converts its whole length.
  host.resize(n);
  EXPECT_EQ(host,
            bytes({0xB7, 0x96, SO, 0x41, 0x01, 0x41, 0xFF, SI, 0xDF, SO, 0x41, 0x0E, SI, 0xDE}));
  std::string back(pc.size(), '\0');
  n = c.convert(&e, 302, 303, host.data(), host.size(), back.data(), back.size());
  EXPECT_EQ(e.error(), 0);
  EXPECT_EQ(std::string(back.data(), n), pc);
  EXPECT_EQ(c.close(&e), 0);
}

}  // namespace
