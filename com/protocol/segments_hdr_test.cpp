// The header segments on the wire: golden bytes of every default segment converted to the
// host's form with the 819 -> 37 control data tables, and the way back.
#include "segments_hdr.h"

#include <gtest/gtest.h>

#include <ztk/ZepaMsg.h>
#include <algorithm>
#include <cstring>
#include <string>
#include <vector>

#include "com_testkit.h"

namespace {

using ztk::testkit::com::Bytes;
using ztk::testkit::com::hex;

// The wire image of one segment: its defaults, `edit`, conversion to the host's form,
// then its fields written at their offsets.
template <class Seg, std::size_t N>
Bytes wireOf(ZepaMsg& msg, ZTKError* err, const ztk::seg::Field<Seg> (&rows)[N],
             void (ZepaMsg::*build)(Seg*), void (ZepaMsg::*convert)(ZTKError*, Seg*),
             void (*edit)(Seg&) = nullptr) {
  // The order matters: build overwrites the whole segment, so `edit` must follow it, and `edit`
  // sets values in the web server's form, so it must precede the conversion.
  Seg seg{};
  (msg.*build)(&seg);
  if (edit != nullptr) edit(seg);
  (msg.*convert)(err, &seg);
  // The 0xEE fill occurs in no golden image, so a byte that encode left unwritten shows up as a
  // mismatch instead of passing for a zero.
  Bytes out(Seg::kSize, 0xEE);
  EXPECT_TRUE(ztk::seg::encode(seg, rows, out));
  return out;
}

// Every test gets a fresh fixture, but all conversions within one test share `err`, so a single
// check at the end covers them all.
class Segments : public ::testing::Test {
 protected:
  // A fatal failure here keeps the test body from running with tables that did not open.
  void SetUp() override { ASSERT_TRUE(host.opened) << host.err.error(); }
  // Declared ahead of `msg`, which takes the address of its converter: members are built in this
  // order and destroyed in reverse.
  ztk::testkit::com::HostConverter host;
  ZTKError err{nullptr};
  ZepaMsg msg{0, 0, &host.conv};
};

// Text blanks 0x20 become 0x40, while the None rows at offsets 3 and 5 of the state data keep
// their 0x20. Lengths show the number conversion: 72 is 00 48, 106 is 00 6a and 256 is 01 00. In
// the security data "F" becomes c6, and the four zero bytes that open reserved24 stay zero ahead
// of its 78 blanks.
TEST_F(Segments, DefaultsOnTheWire) {
  struct Case {
    const char* name;
    Bytes wire;
    Bytes golden;
  };
  const Case cases[] = {
      {"MCI, segment number 0x0102",
       wireOf<MCI_Seg>(msg, &err, ztk::seg::kMciFields, &ZepaMsg::buildMCISeg,
                       &ZepaMsg::convertMCISeg, [](MCI_Seg& s) { s.segmentNumber = 0x0102; }),
       hex("01 40 00 00 00 00 40*8 a0 00 00*12 01 02 40 40")},
      {"state data",
       wireOf<STATE_TRN_Seg>(msg, &err, ztk::seg::kStateFields, &ZepaMsg::buildTRNSeg,
                             &ZepaMsg::convertTRNSeg),
       hex("00 48 00 20 00 20 40*8 00*16 40*16 40*16 40*8 00 00")},
      {"security data",
       wireOf<SEC_Seg>(msg, &err, ztk::seg::kSecFields, &ZepaMsg::buildSECSeg,
                       &ZepaMsg::convertSECSeg),
       hex("00 6a c6 14 09 02 40*8 09 03 40*8 00*4 40*78")},
      {"user data",
       wireOf<USD_Seg>(msg, &err, ztk::seg::kUsdFields, &ZepaMsg::buildUSDSeg,
                       &ZepaMsg::convertUSDSeg),
       hex("01 00 40 40 40*8 40*8 40*8 40*8 00*4 40*8 00*4 40*8 00 01 40*194")},
  };
  // All four images were made while `cases` was initialised, so the error checks below cover every
  // conversion.
  for (const auto& c : cases) EXPECT_EQ(c.wire, c.golden) << c.name;
  EXPECT_EQ(err.error(), 0);
  EXPECT_EQ(err.count, 0);
}

TEST_F(Segments, NumbersGoMostSignificantByteFirstAndTextsToTheHostCodePage) {
  const Bytes mci = wireOf<MCI_Seg>(msg, &err, ztk::seg::kMciFields, &ZepaMsg::buildMCISeg,
                                    &ZepaMsg::convertMCISeg, [](MCI_Seg& s) {
                                      // Every byte of the four numbers differs, so a swapped byte
                                      // or exchanged field cannot go unnoticed. They fill offsets
                                      // 16 to 27 without a gap.
                                      s.sendSequence = 0x11223344;
                                      s.senseCode = 0x5566;
                                      s.reasonCode = 0x7788;
                                      s.recoverableSequence = 0x99AABBCC;
                                      // Exactly eight bytes are copied: the field is blank-padded
                                      // and has no room for a terminator.
                                      std::memcpy(s.pipeName, "PIPE-A1 ", 8);
                                    });
  EXPECT_EQ(Bytes(mci.begin() + 6, mci.begin() + 14), hex("d7 c9 d7 c5 60 c1 f1 40"));
  EXPECT_EQ(Bytes(mci.begin() + 16, mci.begin() + 28), hex("11 22 33 44 55 66 77 88 99 aa bb cc"));

  const Bytes usd = wireOf<USD_Seg>(msg, &err, ztk::seg::kUsdFields, &ZepaMsg::buildUSDSeg,
                                    &ZepaMsg::convertUSDSeg, [](USD_Seg& s) {
                                      s.rovaReturnCode = 8;
                                      std::memcpy(s.destinationName, "TXR1    ", 8);
                                      // As text, 0x40 is "@" in code page 819 and would become 7c,
                                      // so a converted flag byte would be seen.
                                      s.socketFlags = 0x40;
                                    });
  EXPECT_EQ(Bytes(usd.begin() + 4, usd.begin() + 12), hex("e3 e7 d9 f1 40 40 40 40"));
  EXPECT_EQ(Bytes(usd.begin() + 36, usd.begin() + 40), hex("00 00 00 08"));
  EXPECT_EQ(usd[60], 0x40);  // a flag byte, not a blank: never converted
  EXPECT_EQ(err.error(), 0);
}

// Bit 0x01 of passDataFlags decides. With 0x01, "PW12" goes out as d7 e6 f1 f2; with 0x02 the bit
// is clear and the same ticket keeps its bytes 50 57 31 32.
TEST_F(Segments, APassTicketIsConvertedOnlyWhileItIsText) {
  struct Case {
    uint8_t passDataFlags;
    const char* ticket;
    Bytes wire;
  };
  const Case cases[] = {
      {0x01, "PW12    ", hex("d7 e6 f1 f2 40 40 40 40")},
      {0x01, "        ", hex("40 40 40 40 40 40 40 40")},  // as the blank fields before it
      {0x02, "PW12    ", hex("50 57 31 32 20 20 20 20")},
      {0x02, "\x00\xff\x20\x40\x80\x0e\x0f\x7f", hex("00 ff 20 40 80 0e 0f 7f")},
  };
  for (const auto& c : cases) {
    USD_Seg seg{};
    msg.buildUSDSeg(&seg);
    // Set after the build, which writes the default 0x01, and before the conversion, which reads
    // it.
    seg.passDataFlags = c.passDataFlags;
    // Copied by length, since the last ticket starts with a zero byte that would end a string
    // copy.
    std::memcpy(seg.passTicket, c.ticket, 8);
    // The previous case left `imported` at 1, which would select the host-to-PC direction.
    msg.imported = 0;
    msg.convertUSDSeg(&err, &seg);
    EXPECT_EQ(ztk::testkit::com::bytesOf(seg.passTicket, 8), c.wire) << int(c.passDataFlags);
    // And back: the host's form becomes the web server's again.
    msg.imported = 1;
    msg.convertUSDSeg(&err, &seg);
    EXPECT_EQ(ztk::testkit::com::bytesOf(seg.passTicket, 8),
              ztk::testkit::com::bytesOf(c.ticket, 8));
    // The length went out as 01 00 and must read 256 again, which shows that numbers are converted
    // on the way back as well.
    EXPECT_EQ(seg.userDataLength, 256);
  }
  EXPECT_EQ(err.error(), 0);
}

// No conversion takes place here: encode and decode only copy bytes, so the values return in the
// form they were written.
TEST_F(Segments, DecodeReadsWhatEncodeWroteAndRefusesShortInput) {
  SEC_Seg seg{};
  msg.buildSECSeg(&seg);
  std::memcpy(seg.userId, "USER0001", 8);
  Bytes wire(SEC_Seg::kSize);
  ASSERT_TRUE(ztk::seg::encode(seg, ztk::seg::kSecFields, wire));
  SEC_Seg back{};
  ASSERT_TRUE(ztk::seg::decode(back, ztk::seg::kSecFields, wire));
  EXPECT_EQ(std::memcmp(back.userId, "USER0001", 8), 0);
  EXPECT_EQ(back.groupFieldType, 3);

  // 0x77 differs from both zero and the default 20, so any write by the refused decode would show.
  SEC_Seg untouched{};
  untouched.nameFieldsLength = 0x77;
  // One byte short, 105 instead of 106, is the closest length that must be refused.
  Bytes shortWire(SEC_Seg::kSize - 1);
  EXPECT_FALSE(ztk::seg::decode(untouched, ztk::seg::kSecFields, shortWire));
  EXPECT_FALSE(ztk::seg::encode(seg, ztk::seg::kSecFields, std::span<uint8_t>(shortWire)));
  EXPECT_EQ(untouched.nameFieldsLength, 0x77);
}

// The converter is constructed but open is not called; the conversion must report that through
// `err`.
TEST(SegmentsWithoutTables, AConverterThatWasNotOpenedRecordsItsError) {
  ZTKConverter conv((std::string(ZTK_SOURCE_DIR) + "/tables").c_str());
  ZTKError err(nullptr);
  ZepaMsg msg(0, 0, &conv);
  STATE_TRN_Seg seg{};
  msg.buildTRNSeg(&seg);
  msg.convertTRNSeg(&err, &seg);
  EXPECT_NE(err.error(), 0);
}

// Equal texts repeat in every header (blank fields above all); a conversion that fails
// must run, and record its failure, for each of them, alone and across a whole message.
TEST(SegmentsWithoutTables, EveryTextFieldThatFailsRecordsItsOwnFailure) {
  ZTKConverter closed((std::string(ZTK_SOURCE_DIR) + "/tables").c_str());
  constexpr int kNotOpen = 2506;
  // codes() returns at most 20 entries. The largest case expects 18, so no expected failure is cut
  // off.
  auto failures = [&](const ZTKError& e) {
    const std::vector<int> all = ztk::testkit::com::codes(e);
    return std::count(all.begin(), all.end(), kNotOpen);
  };
  struct Case {
    const char* name;
    void (*run)(ZTKConverter&, ZTKError&);
    long failures;  // one per text field: the pass ticket is text by default
  };
  // The counts are the Text and TicketText rows of the tables: 2 in MCI, 4 in state data, 4 in
  // security data and 8 in user data, where the default flags make the pass ticket the eighth.
  // Number rows add nothing to the count.
  const Case cases[] = {
      {"user data alone",
       [](ZTKConverter& c, ZTKError& e) {
         ZepaMsg msg(0, 0, &c);
         USD_Seg seg{};
         msg.buildUSDSeg(&seg);
         msg.convertUSDSeg(&e, &seg);
       },
       8},
      {"state data alone",
       [](ZTKConverter& c, ZTKError& e) {
         ZepaMsg msg(0, 0, &c);
         STATE_TRN_Seg seg{};
         msg.buildTRNSeg(&seg);
         msg.convertTRNSeg(&e, &seg);
       },
       4},
      {"a first message",
       [](ZTKConverter& c, ZTKError& e) {
         // This message carries all four segments, hence the sum of 18, and its export must return
         // null once conversions fail.
         ZepaMsg msg(4, 1, &c);
         msg.setApplData("data", 4);
         EXPECT_EQ(msg.exportWire(&e), nullptr);
       },
       2 + 4 + 4 + 8},
  };
  for (const auto& c : cases) {
    // A new holder for each case, as failures of the case before would otherwise be counted again.
    ZTKError err(nullptr);
    c.run(closed, err);
    EXPECT_EQ(failures(err), c.failures) << c.name;
    EXPECT_EQ(err.error(), kNotOpen) << c.name;
  }
}

// Building needs no converter, as it only copies the default image; the conversion is what records
// the error.
TEST(SegmentsWithoutTables, NoConverterRecords9906) {
  ZTKError err(nullptr);
  ZepaMsg msg(0, 0, nullptr);
  MCI_Seg seg{};
  msg.buildMCISeg(&seg);
  msg.convertMCISeg(&err, &seg);
  EXPECT_EQ(err.error(), 9906);
  EXPECT_STREQ(err.errorStr(), "Invalid or missing ZTKConverter object.");
}

}  // namespace
