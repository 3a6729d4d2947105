// The simulator's decoder and checker against requests built by hand from the layouts.
#include <gtest/gtest.h>

#include <set>

#include "check.h"
#include "defs.h"
#include "host.h"
#include "reply.h"
#include "server.h"
#include "test_client.h"
#include "wire.h"

namespace hostsim {
namespace {

using namespace hostsim_test;

// Hex text: pairs of digits, blanks between tokens, "XX*N" repeats a byte N times.
Bytes hx(const std::string& s) {
  // The input is not validated: a token must be two hex digits, with an optional decimal count
  // after the star. The parser works only on literals in these tests.
  Bytes out;
  size_t i = 0;
  // Digits sort before letters in ASCII, so one comparison separates them. Setting bit 0x20 folds
  // upper case to lower, so 'C' and 'c' both give 12.
  auto digit = [](char c) { return c <= '9' ? c - '0' : (c | 0x20) - 'a' + 10; };
  while (i < s.size()) {
    if (s[i] == ' ' || s[i] == '\n' || s[i] == '|') {
      ++i;
      continue;
    }
    uint8_t b = static_cast<uint8_t>(digit(s[i]) * 16 + digit(s[i + 1]));
    i += 2;
    size_t n = 1;
    if (i < s.size() && s[i] == '*') {
      // The count is decimal although the bytes are hex: "40*78" means 78 bytes of 0x40. The scan
      // stops at the first character that is not a digit; when the count ends the string,
      // find_first_not_of returns npos and the index moves to the end, which finishes the loop.
      size_t end = s.find_first_not_of("0123456789", i + 1);
      n = std::stoul(s.substr(i + 1, end - i - 1));
      i = end == std::string::npos ? s.size() : end;
    }
    out.insert(out.end(), n, b);
  }
  return out;
}

// PARTINQ for part AB100: RU RUTEST01, MID PARTINM, TXR1, LTERM01, USER01/GROUP1, no sync,
// no conversation, text pass ticket, persistent connection.  Written from the layout
// tables, field by field.
const std::string kGoldenRequest =
    // request prefix: length 518, 28, 0, "*ZTKGTW*", 0 0 0, blank, 0xC0, 0 0 0, "RUTEST01"
    "00000206 001C 0000 5CE9E3D2C7E3E65C 000000 40 C0 000000 D9E4E3C5E2E3F0F1 "
    // MCI: level 1, transaction, no flags, blank pipe, first+last, all segments, seq 1
    "01 40 00 00 00 00 40*8 A0 F0 00*4 0000 0000 00*4 0001 4040 "
    // state: 72, no conversation, 0x20, no sync, 0x20, "PARTINM ", zero ID, blanks, "LTERM01 ", 0
    "0048 00 20 00 20 D7C1D9E3C9D5D440 00*16 40*32 D3E3C5D9D4F0F140 0000 "
    // security: 106, "F", 20, 9, 2, "USER01  ", 9, 3, "GROUP1  ", 4 zeros, 78 blanks
    "006A C6 14 09 02 E4E2C5D9F0F14040 09 03 C7D9D6E4D7F14040 00*4 40*78 "
    // user data: 256, blanks, "TXR1    ", blanks, rc 0, blank reason, 0, blank ticket,
    // persistent, text ticket, blanks
    "0100 4040 E3E7D9F140404040 40*24 00000000 40*8 00000000 40*8 00 01 40*194 "
    // application data: LL 20, ZZ, "PARTINQ " "AB100   "
    "0014 0000 D7C1D9E3C9D5D840 C1C2F1F0F0404040 ";

// Sets only what this request is about; the other members keep the defaults of DataRequest. The
// comparison with the golden bytes depends on those defaults matching the RU, LTERM, user and
// group names written there. The 8 pads the part number to the width of its field.
DataRequest partinqRequest() {
  DataRequest r;
  r.mid = "PARTINM";
  r.segments = {inputSegment("PARTINQ", {{"AB100", 8}})};
  return r;
}

TEST(HostsimWire, GoldenRequestDecodesAndMatchesTheScriptedClient) {
  Bytes golden = hx(kGoldenRequest);
  // The sum is 32 prefix + 32 MCI + 72 state + 106 security + 256 user data + 20 application data.
  // Checking it first makes a miscounted repeat in the hex text show up as a wrong size, before
  // any byte is compared.
  ASSERT_EQ(golden.size(), 518u);
  // The hex text and the client build the frame independently, so a layout mistake in one of them
  // shows up as a difference.
  EXPECT_EQ(buildData(partinqRequest()), golden);

  Request r = parseRequest(golden, "TXR1");
  // The text after << is evaluated only when the assertion fails. That matters here, because a
  // good request has no violation for front() to return.
  ASSERT_TRUE(r.ok()) << r.violations.front().text;
  EXPECT_EQ(r.kind, RequestKind::Data);
  EXPECT_EQ(r.ruName, "RUTEST01");
  EXPECT_EQ(r.mid, "PARTINM");
  EXPECT_EQ(r.lterm, "LTERM01");
  EXPECT_EQ(r.dest, "TXR1");
  EXPECT_EQ(r.userId, "USER01");
  EXPECT_EQ(r.group, "GROUP1");
  EXPECT_FALSE(r.sync);
  EXPECT_FALSE(r.conversation);
  EXPECT_FALSE(r.nonPersistent);
  EXPECT_EQ(r.passDataFlags, 0x01);
  ASSERT_EQ(r.messages.size(), 1u);
  // LL is 20 and counts its own 4 bytes, so 16 remain: two names of 8 characters.
  EXPECT_EQ(r.messages[0].appl.size(), 16u);
}

// Pins which fields are converted. A blank Text field must come out as 0x40, while the 0x20 bytes
// of the state data must stay 0x20, and the security data needs four zeros before its blanks.
// Changing the kind of a field in the tables would break a row here even if its default looked the
// same.
TEST(HostsimWire, DefaultSegmentImagesAreTheLayoutDefaults) {
  struct Row {
    const Layout* layout;
    std::string hex;
  } rows[] = {
      {&kMci, "01 40 00 00 00 00 40*8 A0 00 00*12 0000 4040"},
      {&kState, "0048 00 20 00 20 40*8 00*16 40*32 40*8 0000"},
      {&kSecurity, "006A C6 14 09 02 40*8 09 03 40*8 00*4 40*78"},
      {&kUserData, "0100 4040 40*32 00000000 40*8 00000000 40*8 00 01 40*194"},
  };
  for (const Row& row : rows) EXPECT_EQ(defaultImage(*row.layout), hx(row.hex)) << row.layout->name;
}

// Every broken rule of a data request is found and named by its reason.
TEST(HostsimWire, EveryBrokenRuleOfADataRequestIsNamed) {
  // Start of each segment in the golden frame, as running sums: 32 + 32 = 64, + 72 = 136, + 106 =
  // 242, + 256 = 498. A row adds the offset of a field within its layout, so M + 15 is
  // segmentFlags.
  constexpr size_t P = 0, M = 32, S = 64, C = 136, U = 242, A = 498;
  // Numbers are high byte first, so a row usually patches the low byte: at P + 3 the length 0x0206
  // becomes 0x0207, 519 for a frame of 518. An LL of 0x15 claims 21 bytes where 20 are left. With
  // 0xB0 the security bit is clear, so application data would start at 136 + 256 = 392, among the
  // blanks of the user data, where LL would read 0x4040, or 16448; hence APPLLEN.
  struct Row {
    const char* what;
    size_t offset;
    std::vector<uint8_t> bytes;
    const char* reason;
  } rows[] = {
      {"total length one too many", P + 3, {0x07}, "PFXLEN"},
      {"prefix length 27", P + 5, {0x1B}, "PFXLEN"},
      {"reserved after prefix length", P + 7, {0x01}, "PFXFMT"},
      {"identifier in ASCII", P + 8, {'*'}, "PFXFMT"},
      {"no blank at 19", P + 19, {0x00}, "PFXFMT"},
      {"flag byte 0x80", P + 20, {0x80}, "PFXFMT"},
      {"blank RU name", P + 24, std::vector<uint8_t>(8, 0x40), "RUNAME"},
      {"RU name with a hole", P + 25, {0x40}, "RUNAME"},
      {"architecture level 2", M + 0, {0x02}, "MCIFIELD"},
      {"unknown message type", M + 1, {0x10}, "MSGTYPE"},
      {"response flags on data", M + 2, {0x80}, "MSGTYPE"},
      {"commit flags on data", M + 3, {0x40}, "MSGTYPE"},
      {"pipe name not blank", M + 6, {0xC1}, "MCIFIELD"},
      {"chain first only", M + 14, {0x80}, "CHAIN"},
      {"chain with middle", M + 14, {0xE0}, "CHAIN"},
      {"segment flags without security", M + 15, {0xB0}, "APPLLEN"},
      {"segment flags with unknown bit", M + 15, {0xF8}, "SEGFLAGS"},
      {"sense code on a request", M + 21, {0x23}, "MCIFIELD"},
      {"segment number 2", M + 29, {0x02}, "SEGNO"},
      {"reserved MCI text", M + 30, {0x20, 0x20}, "MCIFIELD"},
      {"state length 71", S + 1, {0x47}, "STATEFLD"},
      {"conversation flag on a transaction message", S + 2, {0x80}, "CONVFLAG"},
      {"unknown state flag", S + 2, {0x01}, "STATEFLD"},
      {"reserved 3 converted", S + 3, {0x40}, "STATEFLD"},
      {"sync flag 2", S + 4, {0x02}, "STATEFLD"},
      {"reserved 5 converted", S + 5, {0x40}, "STATEFLD"},
      {"blank MID", S + 6, std::vector<uint8_t>(8, 0x40), "MIDNAME"},
      {"reserved state text", S + 30, {0x00}, "STATEFLD"},
      {"LTERM in ASCII", S + 62, {0x4C, 0x54}, "STATEFLD"},
      {"security length", C + 1, {0x6B}, "SECFLD"},
      {"security flag in ASCII", C + 2, {'F'}, "SECFLD"},
      {"name fields length", C + 3, {0x10}, "SECFLD"},
      {"user ID field type", C + 5, {0x03}, "SECFLD"},
      {"security reserved zeros", C + 24, {0x40}, "SECFLD"},
      {"security reserved blanks", C + 105, {0x00}, "SECFLD"},
      {"user data length", U + 1, {0x01}, "USDFIELD"},
      {"other destination", U + 4, {0xE7}, "DESTNAME"},
      {"ROVA return code on a request", U + 39, {0x08}, "USDFIELD"},
      {"ROVA reason on a request", U + 40, {0xC1}, "USDFIELD"},
      {"unknown socket flag", U + 60, {0x80}, "USDFIELD"},
      {"unknown pass data kind", U + 61, {0x03}, "USDFIELD"},
      {"user data reserved", U + 255, {0x00}, "USDFIELD"},
      {"LL below 4", A + 1, {0x02}, "APPLLEN"},
      {"LL past the frame", A + 1, {0x15}, "APPLLEN"},
      {"ZZ not zero", A + 3, {0x01}, "APPLLEN"},
  };
  for (const Row& row : rows) {
    // Each row starts from a fresh golden frame, so its patch is the only damage and the reason
    // reported can be put down to it.
    Bytes frame = hx(kGoldenRequest);
    // The copy does not grow the frame, so offset plus patch length must stay within 518 bytes.
    std::copy(row.bytes.begin(), row.bytes.end(), frame.begin() + static_cast<long>(row.offset));
    Request r = parseRequest(frame, "TXR1");
    // This has to be an ASSERT: if the request were accepted, front() below would be called on an
    // empty list.
    ASSERT_FALSE(r.ok()) << row.what;
    // Only the first violation is compared, since one wrong byte may break further rules. A row
    // therefore also fixes which rule is reported first. Trailing blanks are trimmed so that the
    // table can hold the bare reason.
    EXPECT_EQ(trimRight(r.violations.front().reason), row.reason)
        << row.what << ": " << r.violations.front().text;
  }
}

// The cuts fall at chosen places: 50 is 18 bytes into the MCI, 300 is 58 bytes into the user data,
// and 510 leaves 12 of the 20 bytes that LL announces. At 32 the prefix is whole but no message
// follows, which counts as a broken chain.
TEST(HostsimWire, ShortAndTrailingFramesAreRefused) {
  Bytes golden = hx(kGoldenRequest);
  struct Row {
    const char* what;
    size_t keep;
    size_t extra;
    const char* reason;
  } rows[] = {
      {"shorter than the prefix", 31, 0, "PFXLEN"},
      {"prefix only", 32, 0, "CHAIN"},
      {"cut inside the MCI", 50, 0, "MSGSHORT"},
      {"cut inside the user data", 300, 0, "MSGSHORT"},
      {"cut inside the application data", 510, 0, "APPLLEN"},
      {"bytes after the last message", 518, 5, "CHAIN"},
  };
  for (const Row& row : rows) {
    Bytes frame(golden.begin(), golden.begin() + static_cast<long>(row.keep));
    frame.insert(frame.end(), row.extra, 0x40);
    // The total length is rewritten to match the cut or extended frame. Otherwise every row would
    // differ from its length field, and the rule meant by the row might not be the first one
    // reported.
    if (frame.size() >= 4) be32(frame, 0, static_cast<uint32_t>(frame.size()));
    Request r = parseRequest(frame, "TXR1");
    ASSERT_FALSE(r.ok()) << row.what;
    EXPECT_EQ(trimRight(r.violations.front().reason), row.reason)
        << row.what << ": " << r.violations.front().text;
  }
}

TEST(HostsimWire, ChainsOfSeveralMessagesAreCheckedInOrder) {
  DataRequest three;
  three.mid = "ECHOIN";
  // Only the first segment starts with a transaction name, padded to 8 characters; the other two
  // are bare text carried by later messages of the chain.
  three.segments = {inputSegment("ECHO", {{"ONE", 3}}), host("TWO"), host("THREE")};
  Bytes good = buildData(three);
  Request ok = parseRequest(good, "TXR1");
  ASSERT_TRUE(ok.ok()) << ok.violations.front().text;
  ASSERT_EQ(ok.messages.size(), 3u);
  EXPECT_EQ(pc(ok.messages[2].appl.data(), ok.messages[2].appl.size()), "THREE");

  // 466 is MCI, state, security and user data together (32 + 72 + 106 + 256), so the second
  // message starts at 513. It has only an MCI and an application segment of 4 + 3 bytes, which
  // puts the third at 552.
  const size_t second = 32 + 466 + 4 + 11;  // first message: headers and "ECHO    ONE"
  const size_t third = second + 32 + 7;
  struct Row {
    const char* what;
    size_t offset;
    uint8_t byte;
    const char* reason;
  } rows[] = {
      {"second marked first", second + 14, 0x80, "CHAIN"},
      {"second numbered 3", second + 29, 0x03, "SEGNO"},
      {"second with state data flag", second + 15, 0x90, "MSGSHORT"},
      {"second as data message", second + 1, 0x80, "MSGTYPE"},
      {"third numbered 2", third + 29, 0x02, "SEGNO"},
      {"third not last", third + 14, 0x40, "CHAIN"},
  };
  // In these rows, + 14 is chainFlags, + 15 segmentFlags and + 29 the low byte of segmentNumber.
  // Flags 0x90 announce 72 bytes of state data, but only 48 bytes follow the second MCI (7 of its
  // own and 41 of the third message), so MSGSHORT is expected. A third message marked 0x40,
  // middle, leaves the chain without an end.
  for (const Row& row : rows) {
    Bytes frame = good;
    frame[row.offset] = row.byte;
    Request r = parseRequest(frame, "TXR1");
    ASSERT_FALSE(r.ok()) << row.what;
    EXPECT_EQ(trimRight(r.violations.front().reason), row.reason)
        << row.what << ": " << r.violations.front().text;
  }
}

TEST(HostsimWire, ControlMessagesAreRecognisedAndChecked) {
  ConvId id{};
  // The sixteen bytes A0 to AF all differ, so an ID copied from the wrong offset or in the wrong
  // order cannot compare equal.
  for (size_t i = 0; i < 16; ++i) id[i] = static_cast<uint8_t>(0xA0 + i);
  struct Row {
    Bytes frame;
    RequestKind kind;
    bool conversation;
  } rows[] = {
      {buildControl(Control::Ack, "RUTEST01"), RequestKind::Ack, false},
      {buildControl(Control::Nack, "RUTEST01"), RequestKind::Nack, false},
      {buildControl(Control::Commit, "RUTEST01", "TXR1", &id, "LTERM01"), RequestKind::Commit,
       true},
      {buildControl(Control::Abort, "RUTEST01", "TXR1", &id, "LTERM01"), RequestKind::Abort, true},
      {buildControl(Control::Abort, "RUTEST01"), RequestKind::Abort, false},
  };
  for (const Row& row : rows) {
    // A control message has the same four header segments as a data request, 466 bytes, but no
    // application data after them.
    ASSERT_EQ(row.frame.size(), 32u + 466u);
    Request r = parseRequest(row.frame, "TXR1");
    ASSERT_TRUE(r.ok()) << kindName(row.kind) << ": " << r.violations.front().text;
    EXPECT_EQ(r.kind, row.kind);
    EXPECT_EQ(r.conversation, row.conversation);
    // The ID and LTERM are compared only in the rows that passed them to buildControl.
    if (row.conversation) {
      EXPECT_EQ(r.convId, id);
      EXPECT_EQ(r.lterm, "LTERM01");
    }
  }
  // Offsets are written as segment start plus field: 32 for the MCI, 64 for the state data, 242
  // for the user data. Patching 242 + 5 with 0xC1, a host 'A', turns the destination TXR1 into
  // TAR1. Flags 0xF0 announce application data where the frame already ends. Clearing 64 + 2
  // removes the conversation flag but leaves the ID in place, and the two must agree.
  struct Bad {
    const char* what;
    Bytes frame;
    size_t offset;
    uint8_t byte;
    const char* reason;
  } bad[] = {
      {"ACK and NACK at once", buildControl(Control::Ack, "R"), 32 + 2, 0xC0, "MSGTYPE"},
      {"response with commit flags", buildControl(Control::Ack, "R"), 32 + 3, 0x80, "MSGTYPE"},
      {"exit without commit or abort", buildControl(Control::Commit, "R"), 32 + 3, 0x00, "MSGTYPE"},
      {"ACK with application data flag", buildControl(Control::Ack, "R"), 32 + 15, 0xF0,
       "MSGSHORT"},
      {"ACK with a MID", buildControl(Control::Ack, "R"), 64 + 6, 0xC1, "STATEFLD"},
      {"ACK with a conversation flag", buildControl(Control::Ack, "R"), 64 + 2, 0x80, "STATEFLD"},
      {"exit with an ID and no flag", buildControl(Control::Commit, "R", "TXR1", &id), 64 + 2, 0x00,
       "CONVFLAG"},
      {"ACK to another TXR", buildControl(Control::Ack, "R"), 242 + 5, 0xC1, "DESTNAME"},
  };
  for (const Bad& b : bad) {
    Bytes frame = b.frame;
    frame[b.offset] = b.byte;
    Request r = parseRequest(frame, "TXR1");
    ASSERT_FALSE(r.ok()) << b.what;
    EXPECT_EQ(trimRight(r.violations.front().reason), b.reason)
        << b.what << ": " << r.violations.front().text;
  }
}

TEST(HostsimWire, ReplyEncoderWritesTheLayouts) {
  ReplySpec plan;
  plan.txrName = "TXR1";
  plan.mod = "ORDLSTM";
  plan.lterm = "LT1";
  plan.sync = true;
  plan.conversation = true;
  for (size_t i = 0; i < 16; ++i) plan.convId[i] = static_cast<uint8_t>(i);
  // Two segments give a chain of two messages. The first has segment flags 0xB0, for state, user
  // and application data without security; the second has 0x10, application data alone. Their LL
  // values are 4 + 2 = 6 and 4 + 3 = 7.
  plan.segments = {host("AB"), host("CDE")};
  Bytes frame = encodeReply(plan);
  // 12 + (32 + 72 + 256 + 4 + 2) + (32 + 4 + 3) = 417 bytes
  Bytes expected = hx(
      "000001A1 5CE9E3D2C7E3E65C "
      "01 80 00 00 00 00 40*8 80 B0 00*12 0001 4040 "
      "0048 80 20 01 20 D6D9C4D3E2E3D440 000102030405060708090A0B0C0D0E0F 40*32 D3E3F1 40*5 0000 "
      "0100 4040 E3E7D9F140404040 40*24 00000000 40*8 00000000 40*8 00 01 40*194 "
      "0006 0000 C1C2 "
      "01 80 00 00 00 00 40*8 20 10 00*12 0002 4040 "
      "0007 0000 C3C4C5 ");
  // The bytes are compared with the hand-written layout before the frame is parsed back, because
  // an encoder and a parser sharing the same mistake would still agree with each other.
  EXPECT_EQ(frame, expected);

  Reply r = parseReply(frame);
  ASSERT_TRUE(r.ok()) << r.error;
  EXPECT_EQ(r.texts(), (std::vector<std::string>{"AB", "CDE"}));

  // A ROVA error: one message with state and user data, no application data.
  ReplySpec err;
  err.txrName = "TXR1";
  err.returnCode = 8;
  err.reason = "00000044";
  Reply e = parseReply(encodeReply(err));
  ASSERT_TRUE(e.ok()) << e.error;
  ASSERT_EQ(e.messages.size(), 1u);
  // 0xA0 is kHasState plus kHasUserData; the application data bit 0x10 must stay clear because the
  // plan has no segments.
  EXPECT_EQ(e.messages[0].segFlags, 0xA0);
  EXPECT_EQ(e.messages[0].returnCode, 8u);
  EXPECT_EQ(e.messages[0].reason, "00000044");
}

// The names agree with base 36 arithmetic on bytes 10 to 15 of the ID. In the second row 0x50F is
// 1295, or "ZZ"; 99 stays decimal; and 59 * 6000 + 59 * 100 + 99 = 359999 is "7PRZ". In the third,
// 0x012 is 18, "0I"; 7 gives "07"; and 6000 + 200 + 3 = 6203 is "04SB".
TEST(HostsimWire, ConversationIdNamesFollowTheTimeStampShape) {
  struct Row {
    std::array<uint8_t, 8> secondHalf;
    const char* name;
  } rows[] = {
      {{0, 0, 0, 0x00, 0, 0, 0, 0}, "00000000"},
      {{0, 0, 0x50, 0xF0, 99, 59, 59, 99}, "ZZ997PRZ"},
      {{0, 0, 0x01, 0x20, 7, 1, 2, 3}, "0I0704SB"},
  };
  for (const Row& row : rows) {
    std::array<uint8_t, 16> id{};
    // Only the second half of the ID is filled; the first stays zero, so the expected name follows
    // from these eight bytes alone.
    std::copy(row.secondHalf.begin(), row.secondHalf.end(), id.begin() + 8);
    EXPECT_EQ(convIdName(id), row.name);
  }
}

TEST(HostsimWire, ConversationIdsAreUniqueAndGiveEightCharacterNames) {
  Definitions defs;
  Host host(defs);
  std::set<std::string> names;
  std::set<ConvId> ids;
  const int n = 5000;  // far more than one hundredth of a second can hand out
  for (int i = 0; i < n; ++i) {
    ConvId id = host.newConversationId();
    // These limits keep every part of the name within its width. A byte 10 below 81 followed by
    // four more bits stays below 81 * 16 = 1296, which is 36 * 36, so two base 36 digits are
    // enough; a byte below 100 fits two decimal digits.
    EXPECT_LT(id[10], 81) << i;
    EXPECT_LT(id[12], 100) << i;
    EXPECT_LT(id[13], 60) << i;
    EXPECT_LT(id[14], 60) << i;
    EXPECT_LT(id[15], 100) << i;
    std::string name = convIdName(id);
    EXPECT_EQ(name.size(), 8u) << i;
    names.insert(name);
    ids.insert(id);
  }
  // A set drops duplicates, so its size equals n only if no value was repeated. Names are counted
  // apart from IDs because a name is shorter than its ID, and two different IDs could share one.
  EXPECT_EQ(names.size(), static_cast<size_t>(n));
  EXPECT_EQ(ids.size(), static_cast<size_t>(n));
}

}  // namespace
}  // namespace hostsim

namespace hostsim {
namespace {

// Whatever a client sends, the checker and the host read only inside the frame: every byte
// of a request flipped, and every truncation, under the sanitizers.
TEST(HostsimWire, EveryDamagedRequestIsReadSafely) {
  Definitions defs;
  std::string error;
  // The sample definitions must load before anything runs, so that accepted requests have
  // transactions to reach. A failed load ends the test here.
  ASSERT_TRUE(loadDefinitions(
      std::string(ZTK_SOURCE_DIR) + "/tools/hostsim/sample-transactions.defs", defs, error))
      << error;
  Host host(defs);
  DataRequest three;
  three.mid = "ECHOIN";
  // The local variable host hides the function of the same name, so the helper has to be called
  // with its namespace.
  three.segments = {inputSegment("ECHO", {{"ONE", 3}}), hostsim_test::host("TWO"),
                    hostsim_test::host("THREE")};
  DataRequest conv;
  conv.mid = "ACCTM2I";
  conv.conversation = true;
  conv.segments = {inputSegment("ACCTCNV", {{"1.00", 10}})};
  ConvId id{};
  // The four frames take different paths: a single message, a chain of three, a conversation, and
  // a control message without application data.
  const std::vector<Bytes> originals = {hx(kGoldenRequest), buildData(three), buildData(conv),
                                        buildControl(Control::Commit, "RU", "TXR1", &id, "LT")};
  size_t accepted = 0, refused = 0;
  for (const Bytes& original : originals) {
    for (size_t at = 0; at < original.size(); ++at) {
      // 0xFF inverts the whole byte, 0x01 moves a number by one or changes a low flag, and 0x80
      // changes the top bit. No mask is zero, so the frame always differs from the original.
      for (uint8_t mask : {uint8_t{0xFF}, uint8_t{0x01}, uint8_t{0x80}}) {
        Bytes frame = original;
        frame[at] ^= mask;
        Request r = parseRequest(frame, "TXR1");
        // Only accepted data requests go on to the host, which relies on the checker having passed
        // them. One Host serves all runs, so a damaged request is also followed by others on the
        // same object.
        if (r.ok() && r.kind == RequestKind::Data) host.run(r);
        (r.ok() ? accepted : refused)++;
      }
    }
    // keep stops one short of the full size, so every frame here is incomplete and must be
    // refused. These frames are not counted in accepted or refused, which cover the flipped bytes
    // only.
    for (size_t keep = 0; keep < original.size(); ++keep) {
      Bytes frame(original.begin(), original.begin() + static_cast<long>(keep));
      // The length field is made to match the cut, so the checker cannot rely on a length mismatch
      // and has to notice the missing content. Below 4 bytes there is no whole length field to
      // write.
      if (keep >= 4) be32(frame, 0, static_cast<uint32_t>(keep));
      EXPECT_FALSE(parseRequest(frame, "TXR1").ok()) << keep;
    }
  }
  // Most single-byte damage breaks a rule; flips inside names and data may not.
  EXPECT_GT(refused, accepted);
}

}  // namespace
}  // namespace hostsim
