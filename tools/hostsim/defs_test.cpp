// The definition file format and the fault notation.
#include <gtest/gtest.h>

#include "defs.h"
#include "host.h"

namespace hostsim {
namespace {

// Runs the real sample file through both stages: the parser must accept it, and Host::validate
// must then find every field the handlers ask for. An edit to the sample that drops a transaction,
// screen or field checked here fails this test.
TEST(HostsimDefs, TheSampleFileLoadsAndFitsItsHandlers) {
  Definitions defs;
  std::string error;
  ASSERT_TRUE(loadDefinitions(
      std::string(ZTK_SOURCE_DIR) + "/tools/hostsim/sample-transactions.defs", defs, error))
      << error;
  EXPECT_EQ(defs.txrName, "TXR1");
  for (const char* code : {"PARTINQ", "ORDLIST", "ACCTCNV", "STATUS", "PARTUPD", "ECHO"})
    EXPECT_NE(defs.find(code), nullptr) << code;
  // find() returns a pointer that is null for an unknown code, so the ASSERT stops the test before
  // the next line dereferences it.
  ASSERT_NE(defs.find("ACCTCNV"), nullptr);
  EXPECT_EQ(defs.find("ACCTCNV")->screens.size(), 3u);
  EXPECT_EQ(defs.find("PARTUPD")->sync, SyncRule::Confirm);
  EXPECT_EQ(defs.find("PARTINQ")->ccsid, 37);
  ASSERT_NE(defs.find("GREETHE"), nullptr);
  EXPECT_EQ(defs.find("GREETHE")->ccsid, 424);
  EXPECT_EQ(defs.find("GREETL2")->ccsid, 870);
  // The length of a segment is the sum of its field lengths, so changing the length of one field
  // in the first output segment of PARTINQ changes this number.
  EXPECT_EQ(segmentLength(defs.find("PARTINQ")->screens[0].output[0]), 63u);
  EXPECT_EQ(defs.records["part"].size(), 3u);
  EXPECT_EQ(defs.records["part"][0][1], "HEX BOLT M8 X 40");
  // Host takes its definitions by value, so it works on a copy and defs stays as parsed.
  Host host(defs);
  EXPECT_TRUE(host.validate(error)) << error;
}

TEST(HostsimDefs, MalformedDefinitionsNameTheirLine) {
  const std::string ok = "transaction T echo\n screen MI MO\n input A:1\n output B:2\nend\n";
  struct Row {
    std::string text;
    const char* error;
  } rows[] = {
      {"bogus\n", "line 1: \"bogus\" outside a transaction"},
      {"txrname\n", "line 1: txrname takes one name"},
      {"txrname TOOLONGNAME\n", "line 1: txrname takes one name"},
      {"transaction T echo\nend\n", "line 2: transaction T has no screen"},
      {"transaction T echo\n screen MI MO\n", "line 3: transaction T is missing its end"},
      {"transaction T echo\n input A:1\nend\n", "line 2: input before screen"},
      {"transaction T echo\n screen MI MO\n input A\nend\n",
       "line 3: field \"A\" is not NAME:LENGTH"},
      {"transaction T echo\n screen MI MO\n input A:0\nend\n",
       "line 3: field \"A:0\" is not NAME:LENGTH"},
      {"transaction T echo\n screen MI MO\n input\nend\n", "line 3: a segment needs at least one"},
      {"transaction T echo\n screen MI MO\n sync maybe\nend\n", "line 3: sync any|none|confirm"},
      {"transaction T echo\n screen MI MO\n fault explode\nend\n",
       "line 3: unknown fault \"explode\""},
      {"transaction T echo\n screen MI MO\n fault refuse\nend\n",
       "line 3: refuse acts on connections"},
      {"transaction T echo\n screen MI MO\n fault T:close=3\nend\n",
       "line 3: fault \"T:close=3\": CODE:"},
      {"transaction T echo\n screen MIDNAMETOOLONG MO\nend\n", "line 2: screen MID MOD"},
      {ok + ok, "line 6: transaction T defined twice"},
      {"transaction T echo\ntransaction U echo\n", "line 2: transaction inside a transaction"},
      {"end\n", "line 1: end without transaction"},
      {"transaction T echo\n ccsid 99999\nend\n", "line 2: ccsid N, a host code page"},
      {"transaction T echo\n ccsid 4x4\nend\n", "line 2: ccsid N, a host code page"},
      {"transaction T echo\n ccsid\nend\n", "line 2: ccsid N, a host code page"},
      {"record\n", "line 1: record TABLE VALUE"},
  };
  for (const Row& row : rows) {
    Definitions defs;
    std::string error;
    EXPECT_FALSE(parseDefinitions(row.text, defs, error)) << row.text;
    // rfind with position 0 matches at the start of the string only, so each expected text is a
    // prefix. The rest of a message may be reworded, but not its line number or opening words.
    EXPECT_EQ(error.rfind(row.error, 0), 0u) << "got: " << error << "\nwant: " << row.error;
  }
  Definitions defs;
  std::string error;
  // Comment and blank lines are skipped. Record values are split at the bars and lose their outer
  // blanks, while the blank inside "b c" stays.
  EXPECT_TRUE(parseDefinitions("# comment\n\n" + ok + "record t a | b c |  d \n", defs, error))
      << error;
  EXPECT_EQ(defs.records["t"][0], (std::vector<std::string>{"a", "b c", "d"}));
}

// These texts are well formed, so parsing must succeed and the refusal must come from
// Host::validate, which knows the fields and screen count of each handler. The acctcnv row has one
// screen and fails on the count before its fields are looked at.
TEST(HostsimDefs, HandlersRefuseDefinitionsThatLackTheirFields) {
  struct Row {
    std::string text;
    const char* error;
  } rows[] = {
      {"transaction P nosuch\n screen M O\n input A:1\n output B:1\nend\n", "unknown handler"},
      {"transaction P partinq\n screen M O\n input PARTNO:8\n output PARTNO:8\nend\n",
       "lacks output field DESCR"},
      {"transaction P partinq\n screen M O\n input PART:8\n output PARTNO:8\nend\n",
       "lacks input field PARTNO"},
      {"transaction A acctcnv\n screen M O\n input ACCTNO:8\n output ACCTNO:8\nend\n",
       "needs 3 screens"},
  };
  for (const Row& row : rows) {
    Definitions defs;
    std::string error;
    ASSERT_TRUE(parseDefinitions(row.text, defs, error)) << error;
    Host host(defs);
    EXPECT_FALSE(host.validate(error));
    // The expected text is searched for anywhere, because validate puts the transaction code, and
    // for a field the screen's MID, in front of it.
    EXPECT_NE(error.find(row.error), std::string::npos) << error;
  }
}

// One row for each spelling, accepted or refused. Rows come in pairs around a limit where there is
// one: badlen takes 4294967295 but not 4294967296, and wideid takes 9 and 10 but not 8. A kind
// that needs an argument is refused without it, and noappl is refused with one.
TEST(HostsimDefs, FaultNotation) {
  struct Row {
    const char* plan;
    // Passed as allowCode. The same kind of CODE: prefix is accepted in a row with true and
    // refused in one with false, as PARTINQ:close shows.
    bool commandLine;
    bool ok;
    Fault::Kind kind;
    // Numbers may be written in decimal or hex: sense=0x23 and sense=35 give the same value. Kinds
    // without a number leave 0.
    int64_t value;
    // Stays 0 when no @N is written. An explicit @0 is refused, so 0 can keep its meaning of every
    // request.
    uint64_t nth;
    const char* code;
    const char* reason;
  } rows[] = {
      {"sense=0x23", false, true, Fault::Kind::Sense, 0x23, 0, "", ""},
      {"sense=35@2", false, true, Fault::Kind::Sense, 35, 2, "", ""},
      {"rova=8,00000044", false, true, Fault::Kind::Rova, 8, 0, "", "00000044"},
      {"rova=4,BUSY@3", true, true, Fault::Kind::Rova, 4, 3, "", "BUSY"},
      {"PARTINQ:close=40@2", true, true, Fault::Kind::Close, 40, 2, "PARTINQ", ""},
      {"noappl", false, true, Fault::Kind::NoAppl, 0, 0, "", ""},
      {"close=0", false, true, Fault::Kind::Close, 0, 0, "", ""},
      {"delay=250", false, true, Fault::Kind::Delay, 250, 0, "", ""},
      {"badlen=-10", false, true, Fault::Kind::BadLen, -10, 0, "", ""},
      {"badlen=4294967295", false, true, Fault::Kind::BadLen, 4294967295LL, 0, "", ""},
      {"badlen=4294967296", false, false, {}, 0, 0, "", ""},
      {"badll=7", false, true, Fault::Kind::BadLL, 7, 0, "", ""},
      {"garbage=100", false, true, Fault::Kind::Garbage, 100, 0, "", ""},
      {"nosync", false, true, Fault::Kind::NoSync, 0, 0, "", ""},
      {"badconv", false, true, Fault::Kind::BadConv, 0, 0, "", ""},
      {"wideid=9@1", false, true, Fault::Kind::WideId, 9, 1, "", ""},
      {"wideid=10", false, true, Fault::Kind::WideId, 10, 0, "", ""},
      {"wideid=8", false, false, {}, 0, 0, "", ""},
      {"wideid", false, false, {}, 0, 0, "", ""},
      {"reset", false, true, Fault::Kind::Reset, 0, 0, "", ""},
      {"refuse@1", true, true, Fault::Kind::Refuse, 0, 1, "", ""},
      {"drop=before@1", false, true, Fault::Kind::Drop, 0, 1, "", ""},
      {"drop=inside", false, true, Fault::Kind::Drop, 0, 0, "", ""},
      {"stray=7", false, true, Fault::Kind::Stray, 7, 0, "", ""},
      {"drop", false, false, {}, 0, 0, "", ""},
      {"drop=later", false, false, {}, 0, 0, "", ""},
      {"stray=0", false, false, {}, 0, 0, "", ""},
      {"sense", false, false, {}, 0, 0, "", ""},
      {"sense=70000", false, false, {}, 0, 0, "", ""},
      {"rova=8", false, false, {}, 0, 0, "", ""},
      {"rova=0,X", false, false, {}, 0, 0, "", ""},
      {"rova=8,TOOLONGRS", false, false, {}, 0, 0, "", ""},
      {"noappl=1", false, false, {}, 0, 0, "", ""},
      {"badlen=0", false, false, {}, 0, 0, "", ""},
      {"garbage=0", false, false, {}, 0, 0, "", ""},
      {"close=x", false, false, {}, 0, 0, "", ""},
      {"delay=10@0", false, false, {}, 0, 0, "", ""},
      {"PARTINQ:close=4", false, false, {}, 0, 0, "", ""},
      {"TOOLONGCODE:close=4", true, false, {}, 0, 0, "", ""},
      {"PARTINQ:refuse", true, false, {}, 0, 0, "", ""},
      {"explode", true, false, {}, 0, 0, "", ""},
  };
  for (const Row& row : rows) {
    // A new Fault for each row, so a field that the notation does not set is compared with its
    // default and not with a leftover from the row before.
    Fault f;
    std::string error;
    bool ok = parseFault(row.plan, f, error, row.commandLine);
    ASSERT_EQ(ok, row.ok) << row.plan << ": " << error;
    // A refused row must explain itself. Its kind, value and other columns are only fillers and
    // are not compared.
    if (!ok) {
      EXPECT_FALSE(error.empty()) << row.plan;
      continue;
    }
    EXPECT_EQ(f.kind, row.kind) << row.plan;
    EXPECT_EQ(f.value, row.value) << row.plan;
    EXPECT_EQ(f.nth, row.nth) << row.plan;
    EXPECT_EQ(f.code, row.code) << row.plan;
    EXPECT_EQ(f.reason, row.reason) << row.plan;
    EXPECT_EQ(f.plan, row.plan);
  }
  // The table has no column for the drop point, so the two values that differ from the default are
  // checked here. The second parse into the same Fault must replace the first one's point.
  Fault f;
  std::string error;
  ASSERT_TRUE(parseFault("drop=reset", f, error));
  EXPECT_EQ(f.drop, Fault::DropPoint::Reset);
  ASSERT_TRUE(parseFault("drop=inside", f, error));
  EXPECT_EQ(f.drop, Fault::DropPoint::Inside);
}

// Amounts are whole cents, so no rounding enters: "+3.5" is 350 and ".07" is 7. Refused are an
// empty text, a third decimal, a minus sign, letters and 13 digits before the point.
TEST(HostsimDefs, MoneyTexts) {
  struct Row {
    const char* text;
    bool ok;
    int64_t cents;
  } rows[] = {
      {"1500.00", true, 150000}, {" 20 ", true, 2000}, {"+3.5", true, 350},
      {".07", true, 7},          {"", false, 0},       {"1.234", false, 0},
      {"-5", false, 0},          {"12a", false, 0},    {"1234567890123", false, 0},
  };
  for (const Row& row : rows) {
    // Starts at a value that no accepted row yields, so a parse that returned true without storing
    // a result would show up.
    int64_t cents = -1;
    EXPECT_EQ(parseMoney(row.text, cents), row.ok) << row.text;
    if (row.ok) {
      EXPECT_EQ(cents, row.cents) << row.text;
    }
  }
  EXPECT_EQ(formatMoney(160000), "1600.00");
  // Amounts below one unit keep their leading zero and a two-digit fraction.
  EXPECT_EQ(formatMoney(5), "0.05");
}

}  // namespace
}  // namespace hostsim
