// The message codec: construction, sizes, setters and getters, the wire form of whole
// messages, and import from reply frames, honest and lying.
#include <ztk/ZepaMsg.h>

#include <gtest/gtest.h>

#include <cstdlib>
#include <cstring>
#include <string>

#include "com_testkit.h"

namespace {

using ztk::testkit::com::Bytes;
using ztk::testkit::com::codes;
using ztk::testkit::com::hex;

// Frees what a getter returned.
struct Freed {
  // Takes ownership of a malloc'ed pointer. Null is allowed, since free accepts it.
  explicit Freed(void* q) : p(q) {}
  ~Freed() { std::free(p); }
  // A copy would hold the same pointer, and both destructors would free it.
  Freed(const Freed&) = delete;
  Freed& operator=(const Freed&) = delete;
  void* p;
  const char* str() const { return static_cast<const char*>(p); }
};

class Codec : public ::testing::Test {
 protected:
  void SetUp() override { ASSERT_TRUE(host.opened) << host.err.error(); }

  // The wire form of a first message (every header segment) with `data`, marked first and
  // last, with the names and flags a request carries.
  Bytes firstMessage(const std::string& data) {
    // One byte more capacity than the data needs. The spare byte is not sent, because the export
    // size counts the data set and not the capacity.
    ZepaMsg m(static_cast<uint16_t>(data.size() + 1), 1, &host.conv);
    m.setFirst();
    m.setLast();
    m.setDestName("TXRSYS");
    m.setMidName("MIDIN01");
    m.setLtermName("LTERM1");
    // The id and group are full 8-byte fields padded with blanks, without a terminating NUL.
    const SecInfo info = {{'U', 'S', 'E', 'R', '0', '1', ' ', ' '},
                          {'G', 'R', 'O', 'U', 'P', ' ', ' ', ' '}};
    m.setSecInfo(&info);
    m.setConvID("0123456789ABCDEF");
    m.setConversation();
    m.setSyncLevel();
    m.setApplData(data.data(), static_cast<uint16_t>(data.size()));
    // The length has to be asked for separately, because exportWire returns only a pointer.
    const uint16_t size = m.getExportSize();
    char* wire = m.exportWire(&err);
    EXPECT_NE(wire, nullptr);
    // The bytes are copied while the message still exists, so the result does not depend on its
    // lifetime.
    return wire ? ztk::testkit::com::bytesOf(wire, size) : Bytes();
  }

  ztk::testkit::com::HostConverter host;
  ZTKError err{nullptr};
};

// Only segment number 1 brings the state, security and user data segments. Any message with
// capacity gets an MCI and an empty application data segment.
TEST_F(Codec, ConstructionGivesSegmentsFlagsAndSizes) {
  struct Case {
    uint16_t capacity;
    uint16_t segmentNumber;
    bool headers;
    uint8_t segmentFlags;
    uint16_t sizeWith10Bytes;
  };
  // With 10 bytes of data a first message takes 32 + 72 + 106 + 256 + 4 + 10 = 480 bytes, and a
  // later segment 32 + 4 + 10 = 46. The third row has room for 100 bytes and gives the same 46.
  const Case cases[] = {
      {10, 1, true, 0xF0, 480},
      {10, 2, false, 0x10, 46},
      {100, 7, false, 0x10, 46},
  };
  for (const auto& c : cases) {
    ZepaMsg m(c.capacity, c.segmentNumber, &host.conv);
    ASSERT_TRUE(m.mci);
    EXPECT_EQ(bool(m.stateData), c.headers);
    EXPECT_EQ(bool(m.securityData), c.headers);
    EXPECT_EQ(bool(m.userData), c.headers);
    ASSERT_TRUE(m.applData);
    EXPECT_EQ(m.mci->segmentFlags, c.segmentFlags);
    EXPECT_EQ(m.mci->chainFlags, 0);
    EXPECT_EQ(m.mci->segmentNumber, c.segmentNumber);
    EXPECT_EQ(m.mci->messageType, 0x40);
    // The length includes its own 4-byte prefix (LL and ZZ), so an empty segment counts 4 and not
    // 0.
    EXPECT_EQ(m.getApplDataLength(), 4);
    EXPECT_EQ(m.getExportSize(), c.sizeWith10Bytes - 10);
    m.setApplData("0123456789", 10);
    EXPECT_EQ(m.getExportSize(), c.sizeWith10Bytes);
    char* wire = m.exportWire(&err);
    ASSERT_NE(wire, nullptr);
    EXPECT_EQ(err.error(), 0);
    // The last 14 bytes are LL = 4 + 10 = 0x0e, two zero bytes for ZZ and the data exactly as it
    // was given.
    EXPECT_EQ(ztk::testkit::com::bytesOf(wire + c.sizeWith10Bytes - 14, 14),
              hex("00 0e 00 00 30 31 32 33 34 35 36 37 38 39"))
        << "application data is sent unconverted behind LL and ZZ";
  }
}

// Capacity 0 creates no segments, even for segment number 1. Each setter must then do nothing,
// each getter must return null or 0, and export must return null without recording an error.
TEST_F(Codec, AnEmptyMessageHasNothingAndDoesNothing) {
  ZepaMsg m(0, 1, &host.conv);
  m.setFirst();
  m.setLast();
  m.setDestName("X");
  m.setMidName("X");
  m.setLtermName("X");
  m.setConvID("0123456789ABCDEF");
  m.setApplData("x", 1);
  m.setConversation();
  m.setSyncLevel();
  m.setMsgTypeDATA();
  m.setPassTckt("U", "P", "PASSWORDTEXT");
  m.setNonPersistentSocket();
  EXPECT_FALSE(m.mci || m.stateData || m.securityData || m.userData || m.applData);
  EXPECT_EQ(m.last(), 0);
  EXPECT_EQ(m.getDestName(), nullptr);
  EXPECT_EQ(m.getModName(), nullptr);
  EXPECT_EQ(m.getLtermName(), nullptr);
  EXPECT_EQ(m.getConvID(), nullptr);
  EXPECT_EQ(m.getApplData(), nullptr);
  EXPECT_EQ(m.getApplDataLength(), 0);
  EXPECT_EQ(m.isConversation(), 0);
  EXPECT_EQ(m.getSyncLevel(), 0);
  EXPECT_EQ(m.getExportSize(), 0);
  EXPECT_EQ(m.exportWire(&err), nullptr);
  EXPECT_EQ(err.count, 0);
}

TEST_F(Codec, ChainPositionFlags) {
  struct Case {
    const char* calls;  // f first, m middle, l last
    uint8_t flags;
    int last;
  };
  // The order of the calls matters. setLast removes an earlier middle bit, so ml gives 0x20 and
  // not 0x60, but it keeps the first bit, so fml gives 0x80 | 0x20 = 0xA0.
  const Case cases[] = {
      {"", 0x00, 0},   {"fl", 0xA0, 1}, {"f", 0x80, 0},   {"m", 0x40, 0},
      {"ml", 0x20, 1}, {"l", 0x20, 1},  {"fml", 0xA0, 1},
  };
  for (const auto& c : cases) {
    ZepaMsg m(4, 2, &host.conv);
    for (const char* p = c.calls; *p != '\0'; ++p) {
      if (*p == 'f') m.setFirst();
      if (*p == 'm') m.setMiddle();
      if (*p == 'l') m.setLast();
    }
    EXPECT_EQ(m.mci->chainFlags, c.flags) << c.calls;
    EXPECT_EQ(m.last(), c.last) << c.calls;
  }
}

TEST_F(Codec, MessageTypeIsTransactionUnlessSetToData) {
  // The choice is checked in byte 1 of the exported MCI, where the message type is sent.
  for (bool data : {false, true}) {
    ZepaMsg m(4, 1, &host.conv);
    if (data) m.setMsgTypeDATA();
    char* wire = m.exportWire(&err);
    ASSERT_NE(wire, nullptr);
    EXPECT_EQ(static_cast<uint8_t>(wire[1]), data ? 0x80 : 0x40);
  }
}

// Each name is written three ways and read two ways: the fields hold 8 bytes padded with blanks,
// while the LTERM and MOD getters return a separate text that ends at the first blank. A name with
// a blank inside therefore comes back shorter than it was given, as AB CD returns AB.
TEST_F(Codec, NamesFillTheStartOfTheirFieldsAndComeBackCutAtTheFirstBlank) {
  struct Case {
    const char* given;
    const char* field;
    const char* back;
  };
  const Case cases[] = {
      {"LTERM1", "LTERM1  ", "LTERM1"},
      {"ABCDEFGH", "ABCDEFGH", "ABCDEFGH"},
      {"ABCDEFGHIJ", "ABCDEFGH", "ABCDEFGH"},  // longer names are cut at 8
      {"", "        ", ""},
      {"AB CD", "AB CD   ", "AB"},
  };
  for (const auto& c : cases) {
    ZepaMsg m(4, 1, &host.conv);
    m.setLtermName(c.given);
    m.setMidName(c.given);
    m.setDestName(c.given);
    // The fields have no terminating NUL, so the length 8 is given explicitly here and wherever a
    // raw name field is read.
    EXPECT_EQ(std::string(m.stateData->ltermName, 8), c.field);
    EXPECT_EQ(std::string(m.stateData->descriptorName, 8), c.field);
    EXPECT_EQ(std::string(m.getDestName(), 8), c.field);
    // These getters hand over memory that the caller must free. getDestName, in contrast, is read
    // as the raw 8-byte field and is not freed.
    Freed lterm(m.getLtermName());
    Freed mod(m.getModName());
    EXPECT_STREQ(lterm.str(), c.back);
    EXPECT_STREQ(mod.str(), c.back);
  }
  // A second, shorter name leaves the rest of the field as it was.
  ZepaMsg m(4, 1, &host.conv);
  // The first name fills all 8 bytes, so that what the shorter one leaves behind can be seen.
  m.setDestName("LONGNAME");
  m.setDestName("AB");
  EXPECT_EQ(std::string(m.getDestName(), 8), "ABNGNAME");
}

// Compares all five segments of a request with their expected bytes. Header text is converted for
// the host, while the conversation id and the application data keep the bytes they were given.
TEST_F(Codec, AFirstMessageOnTheWire) {
  const Bytes wire = firstMessage("0123456789");
  ASSERT_EQ(wire.size(), 480u);
  // Type 40 is a transaction, a0 is first and last, and f0 says that all four further segments
  // follow: 80 | 40 | 20 | 10.
  EXPECT_EQ(Bytes(wire.begin(), wire.begin() + 32),
            hex("01 40 00 00 00 00 40*8 a0 f0 00*12 00 01 40 40"));
  // After the length 0x48 = 72 come the conversation flag 80 and, two bytes later, the sync level
  // 01. The descriptor name is converted, but the 16 id bytes 30 to 46 go out unchanged. The LTERM
  // name follows near the end of the segment.
  EXPECT_EQ(Bytes(wire.begin() + 32, wire.begin() + 104),
            hex("00 48 80 20 01 20 d4 c9 c4 c9 d5 f0 f1 40"
                "30 31 32 33 34 35 36 37 38 39 41 42 43 44 45 46"
                "40*32 d3 e3 c5 d9 d4 f1 40 40 00 00"));
  // The length is 0x6a = 106. The user id and the group are converted and padded with the host's
  // blank 40.
  EXPECT_EQ(Bytes(wire.begin() + 104, wire.begin() + 210),
            hex("00 6a c6 14 09 02 e4 e2 c5 d9 f0 f1 40 40 09 03 c7 d9 d6 e4 d7 40 40 40"
                "00*4 40*78"));
  EXPECT_EQ(Bytes(wire.begin() + 210, wire.begin() + 222),
            hex("01 00 40 40 e3 e7 d9 e2 e8 e2 40 40"));
  // The headers end at 32 + 72 + 106 + 256 = 466, where LL counts itself, ZZ and the ten data
  // bytes.
  EXPECT_EQ(Bytes(wire.begin() + 466, wire.end()),
            hex("00 0e 00 00 30 31 32 33 34 35 36 37 38 39"));
  EXPECT_EQ(err.count, 0);
}

TEST_F(Codec, ImportReadsBackWhatExportWrote) {
  Bytes wire = firstMessage("HELLO");
  // Capacity 0 leaves the message empty, so each segment read below comes from the import.
  ZepaMsg in(0, 1, &host.conv);
  in.importWire(&err, reinterpret_cast<char*>(wire.data()), wire.size());
  ASSERT_EQ(err.error(), 0) << err.errorStr();
  EXPECT_EQ(in.imported, 1);
  // The message points at the caller's frame and not at a copy of it.
  EXPECT_EQ(in.wireBuffer, reinterpret_cast<char*>(wire.data()));
  EXPECT_EQ(in.getExportSize(), wire.size());
  EXPECT_EQ(in.last(), 1);
  EXPECT_EQ(in.isConversation(), 1);
  EXPECT_EQ(in.getSyncLevel(), 1);
  Freed mod(in.getModName());
  Freed lterm(in.getLtermName());
  Freed id(in.getConvID());
  EXPECT_STREQ(mod.str(), "MIDIN01");
  EXPECT_STREQ(lterm.str(), "LTERM1");
  // The id is 16 raw bytes with no end mark, so it is compared by length and not as a string.
  EXPECT_EQ(std::memcmp(id.p, "0123456789ABCDEF", 16), 0);
  EXPECT_EQ(std::string(in.getDestName(), 8), "TXRSYS  ");
  EXPECT_EQ(std::string(in.securityData->userId, 8), "USER01  ");
  // 4 bytes of prefix and the 5 of HELLO.
  EXPECT_EQ(in.getApplDataLength(), 9);
  EXPECT_EQ(std::string(in.getApplData(), 5), "HELLO");
  EXPECT_EQ(in.userData->userDataLength, 256);
}

// A reply message with only the MCI, state and user data segments and `data`.
Bytes replyMessage(uint8_t responseFlags, uint16_t senseCode, uint32_t rovaReturnCode,
                   const Bytes& data) {
  // Lays the message out by hand, in host byte order and the host's code page, so that import is
  // tested against bytes that exportWire did not write. The headers take 32 + 72 + 256 = 360
  // bytes, and LL starts right after them.
  Bytes m = hex("01 20");
  m.push_back(responseFlags);
  // The segment flags b0 are state 80, user data 20 and application data 10. The security bit 40
  // is off, so user data follows state data directly.
  Bytes rest = hex("00 00 00 40*8 a0 b0 00*4");
  m.insert(m.end(), rest.begin(), rest.end());
  // The sense code lies 20 bytes into the MCI, high byte first.
  m.push_back(uint8_t(senseCode >> 8));
  m.push_back(uint8_t(senseCode));
  rest = hex("00*6 00 01 40 40");
  m.insert(m.end(), rest.begin(), rest.end());
  // State data: MOD name "MODOUT1".
  rest = hex("00 48 00 20 00 20 d4 d6 c4 d6 e4 e3 f1 40 00*16 40*40 00 00");
  m.insert(m.end(), rest.begin(), rest.end());
  // User data: ROVA return code and the reason "BADTXR  ".
  rest = hex("01 00 40*34");
  m.insert(m.end(), rest.begin(), rest.end());
  // The return code lies 36 bytes into the user data, high byte first, and the 8-byte reason
  // follows it at 40.
  m.push_back(uint8_t(rovaReturnCode >> 24));
  m.push_back(uint8_t(rovaReturnCode >> 16));
  m.push_back(uint8_t(rovaReturnCode >> 8));
  m.push_back(uint8_t(rovaReturnCode));
  // After the reason come four zero bytes, the blank ticket at offset 52 and its kind at 60. The
  // 194 blanks fill the segment to 256 bytes.
  rest = hex("c2 c1 c4 e3 e7 d9 40 40 00*4 40*8 00 01 40*194");
  m.insert(m.end(), rest.begin(), rest.end());
  // LL counts its own 4-byte prefix, so two data bytes give 6 and no data gives 4.
  const auto ll = static_cast<uint16_t>(data.size() + 4);
  m.push_back(uint8_t(ll >> 8));
  m.push_back(uint8_t(ll));
  m.push_back(0);
  m.push_back(0);
  m.insert(m.end(), data.begin(), data.end());
  return m;
}

// A sense code counts only when the response flags are exactly a refusal and the code is not 0. A
// nonzero ROVA return code is recorded whatever those flags say.
TEST_F(Codec, ImportRecordsTheHostsSenseCodeAndRovasError) {
  struct Case {
    uint8_t responseFlags;
    uint16_t senseCode;
    uint32_t rovaReturnCode;
    std::vector<int> codes;
    const char* lastText;
  };
  // Sense code 35 is shown as four hexadecimal digits, 0023. Flags 0xC0 hold both the accept and
  // the refuse bit and record nothing. When both errors are present the sense code comes first, so
  // the latest text is ROVA's with the reason behind it, trailing blanks included.
  const Case cases[] = {
      {0x40, 35, 0, {2601}, "TXR/ZEPA returned sense code: 0023"},
      {0x40, 0xABCD, 0, {2601}, "TXR/ZEPA returned sense code: ABCD"},
      {0x40, 0, 0, {}, nullptr},
      {0xC0, 35, 0, {}, nullptr},
      {0x80, 35, 0, {}, nullptr},
      {0x00, 0, 12, {2600}, "ROVA returned error : BADTXR  "},
      {0x40, 35, 12, {2601, 2600}, "ROVA returned error : BADTXR  "},
  };
  for (const auto& c : cases) {
    Bytes wire = replyMessage(c.responseFlags, c.senseCode, c.rovaReturnCode, hex("c1 c2"));
    // A new error object for each row, because import stops early when an error is already held.
    ZTKError e(nullptr);
    ZepaMsg in(0, 1, &host.conv);
    in.importWire(&e, reinterpret_cast<char*>(wire.data()), wire.size());
    EXPECT_EQ(codes(e), c.codes) << int(c.responseFlags) << " " << c.senseCode;
    if (c.lastText != nullptr) {
      EXPECT_STREQ(e.errorStr(), c.lastText);
    }
    // An error reported by the host does not end the import: all segments are still read, so the
    // size covers the whole frame and the MOD name is available.
    EXPECT_EQ(in.getExportSize(), wire.size());
    Freed mod(in.getModName());
    EXPECT_STREQ(mod.str(), "MODOUT1");
  }
}

TEST_F(Codec, ImportOfAnEmptyApplicationDataSegment) {
  // No data at all still leaves the 4-byte prefix in the frame, and LL = 4 is the smallest length
  // import accepts.
  Bytes wire = replyMessage(0, 0, 0, {});
  ZepaMsg in(0, 1, &host.conv);
  in.importWire(&err, reinterpret_cast<char*>(wire.data()), wire.size());
  EXPECT_EQ(err.error(), 0);
  EXPECT_EQ(in.getApplDataLength(), 4);
  EXPECT_EQ(in.getExportSize(), wire.size());
}

TEST_F(Codec, ImportStopsAtAnErrorAlreadyHeld) {
  Bytes wire = replyMessage(0, 0, 0, hex("c1"));
  // The error is recorded before the import. The MCI is then still created, but import goes no
  // further and adds no entry of its own.
  err.addErr(1234, "earlier");
  ZepaMsg in(0, 1, &host.conv);
  in.importWire(&err, reinterpret_cast<char*>(wire.data()), wire.size());
  EXPECT_TRUE(in.mci);
  EXPECT_FALSE(in.stateData || in.userData || in.applData);
  EXPECT_EQ(codes(err), std::vector<int>{1234});
}

TEST_F(Codec, DestroyingAnImportedMessageLeavesTheFrameIntact) {
  Bytes wire = replyMessage(0, 0, 0, hex("c1 c2 c3"));
  // Kept to show that import, the refused export and the destructor change no byte of the caller's
  // frame, so header text is not converted in place.
  const Bytes copy = wire;
  {
    ZepaMsg in(0, 1, &host.conv);
    in.importWire(&err, reinterpret_cast<char*>(wire.data()), wire.size());
    EXPECT_EQ(in.exportWire(&err), nullptr) << "an imported message is not sent again";
  }
  EXPECT_EQ(wire, copy);
}

// Cuts or falsifies one well-formed frame in each place where import has to check a length, and
// expects the same error each time.
TEST_F(Codec, ATruncatedOrLyingReplyIsRefusedWithoutReadingPastIt) {
  const Bytes good = replyMessage(0, 0, 0, hex("c1 c2 c3 c4"));  // 394 + 8 bytes
  struct Case {
    const char* name;
    std::size_t keep;      // bytes of the message the frame holds
    int llOverride;        // -1: keep LL
    uint8_t segmentFlags;  // 0: keep
  };
  // The cuts fall on and around the segment ends: the MCI ends at 32, state data at 104, user data
  // at 360, and LL with ZZ at 364. The later rows keep the whole frame but let LL claim more than
  // it holds, or less than the 4 bytes of its own prefix.
  const Case cases[] = {
      {"nothing", 0, -1, 0},
      {"part of the MCI", 31, -1, 0},
      {"MCI only", 32, -1, 0},
      {"part of the state data", 100, -1, 0},
      {"up to the user data", 104, -1, 0},
      {"part of the user data", 359, -1, 0},
      {"no LL", 360, -1, 0},
      {"half an LL", 361, -1, 0},
      {"LL and ZZ only", 364, -1, 0},
      {"one data byte short", good.size() - 1, -1, 0},
      {"LL beyond the frame", good.size(), 0x7FFF, 0},
      {"LL 65535", good.size(), 0xFFFF, 0},
      {"LL below its prefix", good.size(), 3, 0},
      {"LL 0", good.size(), 0, 0},
      {"flags claim security data too", good.size(), -1, 0xF0},
  };
  for (const auto& c : cases) {
    Bytes frame(good.begin(), good.end());
    if (c.llOverride >= 0) {
      // LL starts at 360, behind 32 + 72 + 256 bytes of headers, and is written high byte first.
      frame[360] = uint8_t(c.llOverride >> 8);
      frame[361] = uint8_t(c.llOverride);
    }
    // Byte 15 of the MCI holds the segment flags. 0xF0 adds the security bit, which asks for 106
    // bytes more than this frame was built with.
    if (c.segmentFlags != 0) frame[15] = c.segmentFlags;
    // Exactly the bytes the frame holds, so that the sanitizer sees any read past them.
    auto* held = static_cast<char*>(std::malloc(c.keep > 0 ? c.keep : 1));
    std::memcpy(held, frame.data(), c.keep);
    ZTKError e(nullptr);
    {
      // The inner block destroys the message before the frame it points into is freed.
      ZepaMsg in(0, 1, &host.conv);
      in.importWire(&e, held, c.keep);
      EXPECT_EQ(e.error(), ZEPA_REPLY_TRUNCATED) << c.name;
      EXPECT_STREQ(e.errorStr(), "The reply message is truncated or its length is invalid.");
    }
    std::free(held);
  }
}

TEST_F(Codec, AReplyMessageLongerThanItsExportSizeCanCountIsRefused) {
  // 360 bytes of headers and LL 65535: the frame holds it, but its export size would wrap.
  for (uint16_t ll : {uint16_t(65175), uint16_t(65176), uint16_t(65535)}) {
    // The data is LL minus its 4-byte prefix, so the frame really holds what LL says and only the
    // total size is in question.
    Bytes frame = replyMessage(0, 0, 0, Bytes(ll - 4, 0xC1));
    ZTKError e(nullptr);
    ZepaMsg in(0, 1, &host.conv);
    in.importWire(&e, reinterpret_cast<char*>(frame.data()), frame.size());
    if (ll == 65175) {
      EXPECT_EQ(e.error(), 0);
      EXPECT_EQ(in.getExportSize(), 65535);
    } else {
      EXPECT_EQ(e.error(), ZEPA_REPLY_TRUNCATED) << ll;
    }
  }
}

TEST_F(Codec, ExportFailsCleanlyWhenAHeaderCannotBeConverted) {
  // This converter is constructed with a table directory but not opened, so converting the first
  // header text fails and export has to return null with an error recorded.
  ZTKConverter closed((std::string(ZTK_SOURCE_DIR) + "/tables").c_str());
  ZepaMsg m(10, 1, &closed);
  m.setApplData("abc", 3);
  EXPECT_EQ(m.exportWire(&err), nullptr);
  EXPECT_NE(err.error(), 0);

  ZTKError e2(nullptr);
  // A missing converter has its own code, 9906, the one kNoConverter stands for.
  ZepaMsg none(10, 1, nullptr);
  EXPECT_EQ(none.exportWire(&e2), nullptr);
  EXPECT_EQ(e2.error(), 9906);
}

// setApplData has no error object to report to, so data that does not fit leaves the segment empty
// and the refusal appears at export. Sending the message without its data would hide the loss.
TEST_F(Codec, ApplicationDataBeyondTheCapacityIsRefusedNotCut) {
  ZepaMsg m(4, 2, &host.conv);
  m.setApplData("12345", 5);
  EXPECT_EQ(m.getApplDataLength(), 4) << "nothing was copied";
  EXPECT_EQ(m.exportWire(&err), nullptr);
  EXPECT_EQ(err.error(), ZEPA_MSG_TOO_LONG);

  // A capacity whose message cannot be described in 16 bits.
  ZTKError e2(nullptr);
  // 466 bytes of headers, the 4-byte prefix and 65535 of capacity make 66005, more than 16 bits
  // can count. The export fails even though no data was set.
  ZepaMsg big(65535, 1, &host.conv);
  EXPECT_EQ(big.exportWire(&e2), nullptr);
  EXPECT_EQ(e2.error(), ZEPA_MSG_TOO_LONG);
}

TEST_F(Codec, ConversationIdAndFlagsAreCopied) {
  ZepaMsg m(4, 1, &host.conv);
  // The first byte is zero and the last is 0xFF, so an id handled as text would be lost at once.
  // All 16 bytes must come back.
  const uint8_t id[16] = {0, 1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12, 13, 14, 0xFF};
  m.setConvID(id);
  Freed back(m.getConvID());
  EXPECT_EQ(std::memcmp(back.p, id, 16), 0);
  // The getter returns a copy of its own, so freeing it does not touch the message.
  EXPECT_NE(back.p, static_cast<void*>(m.stateData->conversationId));
  // Storing an id alone does not mark the message as part of a conversation; setConversation has
  // to be called as well.
  EXPECT_EQ(m.isConversation(), 0);
  EXPECT_EQ(m.getSyncLevel(), 0);
  m.setConversation();
  m.setSyncLevel();
  EXPECT_EQ(m.stateData->stateFlags, 0x80);
  EXPECT_EQ(m.stateData->syncFlags, 0x01);
  EXPECT_EQ(m.isConversation(), 1);
  EXPECT_EQ(m.getSyncLevel(), 1);
}

}  // namespace
