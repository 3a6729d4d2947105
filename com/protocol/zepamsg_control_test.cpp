// Control messages (ACK, NACK, conversation exits), the pass ticket and the persistence
// flag; and that the password never reaches the trace log or an error text.
#include <ztk/ZepaMsg.h>

#include <gtest/gtest.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>

#include "com_testkit.h"

namespace {

using ztk::testkit::com::Bytes;
using ztk::testkit::com::hex;

// Checks control messages, the pass ticket and the persistence flag, first in the message's own
// fields and then in the bytes that exportWire returns. The fixture gives each test a fresh host
// converter and an error object without a trace file, and a test does not start its body unless
// the converter opened. Most checks are tables of cases run through one loop, with expected bytes
// written as hex text in which 40*8 means eight bytes of 40. The last test uses its own ZTKError
// with a real trace file, to search the log and the error entries for the password.
class Control : public ::testing::Test {
 protected:
  void SetUp() override { ASSERT_TRUE(host.opened) << host.err.error(); }
  ztk::testkit::com::HostConverter host;
  ZTKError err{nullptr};
};

// Sixteen id bytes and the terminating NUL. Only the first 16 are compared with the conversation
// id field.
const char kConvId[17] = "CONVERSATION-ID!";

TEST_F(Control, BuildersSetTheirFlags) {
  enum Kind { Ack, Nack, Commit, Abort, ExitBare };
  struct Case {
    Kind kind;
    uint8_t messageType;
    uint8_t responseFlags;
    uint8_t commitFlags;
    uint8_t stateFlags;
    const char* dest;
    const char* lterm;
  };
  // Each row names the one flag its builder adds. The names are the full 8-byte fields padded with
  // blanks, so a name that was not passed shows as eight blanks.
  const Case cases[] = {
      {Ack, 0x20, 0x80, 0x00, 0x00, "TXRA    ", "        "},
      {Nack, 0x20, 0x40, 0x00, 0x00, "TXRA    ", "        "},
      {Commit, 0x08, 0x00, 0x80, 0x80, "TXRA    ", "LTERMX  "},
      {Abort, 0x08, 0x00, 0x40, 0x80, "TXRA    ", "LTERMX  "},
      {ExitBare, 0x08, 0x00, 0x00, 0x00, "        ", "        "},
  };
  for (const auto& c : cases) {
    // Constructed with segment number 0, so the segment number 1 checked below has to come from
    // the builder.
    ZepaMsg m(0, 0, &host.conv);
    switch (c.kind) {
      case Ack:
        m.buildACK("TXRA");
        break;
      case Nack:
        m.buildNACK("TXRA");
        break;
      case Commit:
        m.buildExitCommit("TXRA", kConvId, "LTERMX");
        break;
      case Abort:
        m.buildExitAbort("TXRA", kConvId, "LTERMX");
        break;
      case ExitBare:
        // With three null arguments the names stay blank, the id stays zero and the conversation
        // flag stays off.
        m.buildExitMsg(nullptr, nullptr, nullptr);
        break;
    }
    // A fatal check, because the lines after it dereference these segments.
    ASSERT_TRUE(m.mci && m.stateData && m.securityData && m.userData);
    EXPECT_FALSE(m.applData);
    EXPECT_EQ(m.mci->messageType, c.messageType) << c.kind;
    EXPECT_EQ(m.mci->responseFlags, c.responseFlags) << c.kind;
    EXPECT_EQ(m.mci->commitFlags, c.commitFlags) << c.kind;
    // First and last together: 0x80 | 0x20.
    EXPECT_EQ(m.mci->chainFlags, 0xA0) << c.kind;
    // State, security and user data: 0x80 | 0x40 | 0x20, without the application data bit 0x10.
    EXPECT_EQ(m.mci->segmentFlags, 0xE0) << c.kind;
    EXPECT_EQ(m.mci->segmentNumber, 1) << c.kind;
    EXPECT_EQ(m.stateData->stateFlags, c.stateFlags) << c.kind;
    EXPECT_EQ(std::string(m.getDestName(), 8), c.dest) << c.kind;
    EXPECT_EQ(std::string(m.stateData->ltermName, 8), c.lterm) << c.kind;
    // The acknowledgements take no id and the bare exit passes null, so for these three the field
    // must still be 16 zero bytes.
    const bool withId = c.kind == Commit || c.kind == Abort;
    EXPECT_EQ(std::memcmp(m.stateData->conversationId,
                          withId ? kConvId
                                 : "\0\0\0\0\0\0\0\0"
                                   "\0\0\0\0\0\0\0\0",
                          16),
              0)
        << c.kind;
    // 32 + 72 + 106 + 256 bytes for the four segments. There is no length prefix for application
    // data, since that segment is absent.
    EXPECT_EQ(m.getExportSize(), 466) << c.kind;
  }
}

// Checks each segment at its own offset: the MCI at 0, state data at 32, security data at 32 + 72
// = 104 and user data at 104 + 106 = 210.
TEST_F(Control, AnAckOnTheWire) {
  ZepaMsg m(0, 0, &host.conv);
  m.buildACK("TXRA");
  char* wire = m.exportWire(&err);
  ASSERT_NE(wire, nullptr);
  EXPECT_EQ(err.count, 0);
  const Bytes w = ztk::testkit::com::bytesOf(wire, 466);
  // Byte 1 is the message type and byte 2 the response flags. Names are converted to the host's
  // code page, where a blank is 40 instead of 20, and the segment number 1 is sent high byte first
  // as 00 01.
  EXPECT_EQ(Bytes(w.begin(), w.begin() + 32),
            hex("01 20 80 00 00 00 40*8 a0 e0 00*12 00 01 40 40"));
  // The segment opens with its own length, 0x48 = 72. The zero bytes after it show that neither
  // the conversation flag nor the sync level is set.
  EXPECT_EQ(Bytes(w.begin() + 32, w.begin() + 38), hex("00 48 00 20 00 20"));
  EXPECT_EQ(Bytes(w.begin() + 104, w.begin() + 110), hex("00 6a c6 14 09 02"));
  // The length 01 00 is 256, high byte first. The destination name starts 4 bytes into the
  // segment, with TXRA as e3 e7 d9 c1 and four host blanks.
  EXPECT_EQ(Bytes(w.begin() + 210, w.begin() + 222), hex("01 00 40 40 e3 e7 d9 c1 40 40 40 40"));
}

// The message starts with application data. After the builder that segment is gone, the size is
// that of a control message, and the message can still be exported.
TEST_F(Control, ABuilderReplacesWhatTheMessageHeld) {
  ZepaMsg m(10, 1, &host.conv);
  m.setApplData("abc", 3);
  m.buildNACK("TXRB");
  EXPECT_FALSE(m.applData);
  EXPECT_EQ(m.getExportSize(), 466);
  EXPECT_NE(m.exportWire(&err), nullptr);
}

TEST_F(Control, PassTicketRules) {
  struct Case {
    const char* type;
    const char* password;
    uint8_t flags;
    Bytes ticket;
  };
  // The first nine rows show padding, an exact fit, a value that is one byte too long, and a
  // missing or empty password. The last two rows give an unknown kind: the comparison is
  // case-sensitive, and the flag 0x01 and the blanks they expect are the defaults of a new user
  // data segment.
  const Case cases[] = {
      {"PASSWORDTEXT", "SECRET", 0x01, hex("53 45 43 52 45 54 20 20")},
      {"PASSWORDTEXT", "EIGHTCHR", 0x01, hex("45 49 47 48 54 43 48 52")},
      {"PASSWORDTEXT", "NINECHARS", 0x01, hex("20*8")},
      {"PASSWORDTEXT", nullptr, 0x01, hex("20*8")},
      {"PASSWORDTEXT", "", 0x01, hex("20*8")},
      {"PASSWORDBINARY", "BIN8BYTE", 0x02, hex("42 49 4e 38 42 59 54 45")},
      {"PASSWORDBINARY", "BIN", 0x02, hex("42 49 4e 00 00 00 00 00")},
      {"PASSWORDBINARY", "NINEBYTES", 0x02, hex("00*8")},
      {"PASSWORDBINARY", nullptr, 0x02, hex("00*8")},
      {"passwordtext", "SECRET", 0x01, hex("20*8")},  // not a kind: nothing changes
      {"PASSWORD", "SECRET", 0x01, hex("20*8")},
  };
  for (const auto& c : cases) {
    // Segment number 1 gives the message its user data segment; without one setPassTckt would
    // return at once.
    ZepaMsg m(4, 1, &host.conv);
    m.setPassTckt("USER01", c.password, c.type);
    EXPECT_EQ(m.userData->passDataFlags, c.flags)
        << c.type << " " << (c.password ? c.password : "null");
    EXPECT_EQ(ztk::testkit::com::bytesOf(m.userData->passTicket, 8), c.ticket)
        << c.type << " " << (c.password ? c.password : "null");
  }
}

// The second call pads the whole field before it copies, so none of the six characters of the
// first ticket show behind the two bytes of the second.
TEST_F(Control, ATicketOfOneKindReplacesTheOther) {
  ZepaMsg m(4, 1, &host.conv);
  m.setPassTckt("U", "TEXTPW", "PASSWORDTEXT");
  m.setPassTckt("U", "BN", "PASSWORDBINARY");
  EXPECT_EQ(m.userData->passDataFlags, 0x02);
  EXPECT_EQ(ztk::testkit::com::bytesOf(m.userData->passTicket, 8), hex("42 4e 00*6"));
  m.setPassTckt("U", "PW", nullptr);  // no kind: nothing happens
  EXPECT_EQ(m.userData->passDataFlags, 0x02);
}

TEST_F(Control, PassTicketOnTheWire) {
  struct Case {
    const char* type;
    Bytes wire;
  };
  // A text ticket is converted with the other header text, so PW1 goes out as d7 e6 f1 padded with
  // 40. A binary ticket keeps its bytes 50 57 31 and its zero padding. The two bytes behind it end
  // in the kind, 01 or 02.
  const Case cases[] = {
      {"PASSWORDTEXT", hex("d7 e6 f1 40 40 40 40 40 00 01")},
      {"PASSWORDBINARY", hex("50 57 31 00 00 00 00 00 00 02")},
  };
  for (const auto& c : cases) {
    ZepaMsg m(4, 1, &host.conv);
    m.setPassTckt("USER01", "PW1", c.type);
    char* wire = m.exportWire(&err);
    ASSERT_NE(wire, nullptr);
    // User data starts at 210, and the ticket lies 52 bytes into it.
    EXPECT_EQ(ztk::testkit::com::bytesOf(wire + 210 + 52, 10), c.wire) << c.type;
  }
}

TEST_F(Control, APassTicketOnlyGoesWhereThereIsUserData) {
  // Segment number 2 is a continuation, which gets only the MCI and the application data.
  ZepaMsg m(4, 2, &host.conv);
  m.setPassTckt("USER01", "SECRET", "PASSWORDTEXT");
  m.setNonPersistentSocket();
  EXPECT_FALSE(m.userData);
  // 32 bytes of MCI and the 4-byte prefix of an empty application data segment. Neither setter has
  // added anything.
  EXPECT_EQ(m.getExportSize(), 36);
}

TEST_F(Control, PersistenceFlag) {
  ZepaMsg m(4, 1, &host.conv);
  EXPECT_EQ(m.userData->socketFlags, 0x00);
  m.setNonPersistentSocket();
  EXPECT_EQ(m.userData->socketFlags, 0x40);
  m.setPersistentSocket();
  EXPECT_EQ(m.userData->socketFlags, 0x00);
}

TEST_F(Control, ThePasswordNeverReachesTheTraceLogOrAnErrorText) {
  namespace fs = std::filesystem;
  // The process id in the name keeps test runs that share the temporary directory from using each
  // other's file.
  const fs::path trace =
      fs::temp_directory_path() / ("ztkcom_pw_" + std::to_string(::getpid()) + ".trc");
  std::ofstream(trace).close();  // tracing is on when the file exists
  {
    // This inner block ends the life of the error object before its log is read back.
    ZTKError traced(trace.c_str());
    ZepaMsg m(10, 1, &host.conv);
    m.setPassTckt("USER01", "PW4TRACE", "PASSWORDTEXT");
    m.setApplData("abc", 3);
    ASSERT_NE(m.exportWire(&traced), nullptr);
    // A failing export: the converter is gone.
    ZepaMsg broken(10, 1, nullptr);
    broken.setPassTckt("USER01", "PW4TRACE", "PASSWORDBINARY");
    EXPECT_EQ(broken.exportWire(&traced), nullptr);
    // Checks each recorded entry, not only the latest one.
    for (int i = 0; i < traced.count; ++i)
      EXPECT_EQ(ztk::testkit::com::entryText(traced, i).find("PW4TRACE"), std::string::npos);
  }
  std::stringstream log;
  log << std::ifstream(trace).rdbuf();
  fs::remove(trace);
  // Without this check an empty log would also pass the search for the password that follows.
  EXPECT_NE(log.str().find("ZepaMsg::export"), std::string::npos) << "the log was written";
  EXPECT_EQ(log.str().find("PW4TRACE"), std::string::npos);
}

}  // namespace
