// ZepaMsg: one ZEPA message exchanged with the host-side connection server ROVA, and its
// header segments.
//
// A message is its control information segment (MCI_Seg) followed, where the MCI's
// segment flags say so, by the state (STATE_TRN_Seg, flag 0x80), security (SEC_Seg, 0x40)
// and ROVA user data (USD_Seg, 0x20) segments and the application data segment (APPL_Seg,
// 0x10).  On the wire the numbers are most significant byte first and the text fields in
// the host's code page; in these structures, before exportWire and after importWire,
// numbers are in the web server's byte order and texts in its code page.  Every layout is
// written and read field by field at the offsets of its table (see com/protocol/segments_hdr.h).
//
// Application data is never converted here; header fields are converted in place by the
// message's converter (web server to host before exportWire, host to web server after
// importWire).
#ifndef ZTK_ZEPAMSG_H
#define ZTK_ZEPAMSG_H

#include <ztk/export.h>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <vector>

class ZTKConverter;
class ZTKError;

// Message control information, 32 bytes on the wire.
struct MCI_Seg {
  static constexpr std::size_t kSize = 32;
  uint8_t architectureLevel;  // 0x01
  uint8_t messageType;        // 0x80 data, 0x40 transaction, 0x20 response, 0x08 exit
  uint8_t responseFlags;      // 0x80 ACK, 0x40 NACK
  uint8_t commitFlags;        // 0x80 commit, 0x40 abort
  uint8_t commandType;
  uint8_t processingFlags;
  char pipeName[8];      // text
  uint8_t chainFlags;    // 0x80 first, 0x40 middle, 0x20 last
  uint8_t segmentFlags;  // 0x80 state, 0x40 security, 0x20 user data, 0x10 appl. data
  uint32_t sendSequence;
  uint16_t senseCode;
  uint16_t reasonCode;
  uint32_t recoverableSequence;
  uint16_t segmentNumber;  // position in the chain, from 1
  char reserved30[2];      // text
};

// State data, 72 bytes on the wire.
struct STATE_TRN_Seg {
  static constexpr std::size_t kSize = 72;
  uint16_t stateLength;        // 72
  uint8_t stateFlags;          // 0x80 the transaction is in a conversation
  uint8_t reserved3;           // 0x20, never converted
  uint8_t syncFlags;           // 0x01 synchronisation level CONFIRM
  uint8_t reserved5;           // 0x20, never converted
  char descriptorName[8];      // text: MID name on a request, MOD name on a reply
  uint8_t conversationId[16];  // raw bytes
  char reserved30[16];         // text
  char reserved46[16];         // text
  char ltermName[8];           // text
  uint16_t reserved70;
};

// Security data, 106 bytes on the wire.
struct SEC_Seg {
  static constexpr std::size_t kSize = 106;
  uint16_t securityLength;    // 106
  char securityFlag[1];       // text, "F"
  uint8_t nameFieldsLength;   // 20
  uint8_t userIdFieldLength;  // 9
  uint8_t userIdFieldType;    // 2
  char userId[8];             // text
  uint8_t groupFieldLength;   // 9
  uint8_t groupFieldType;     // 3
  char groupName[8];          // text
  char reserved24[82];        // text: 4 zero bytes, then 78 blanks
};

// ROVA user data, 256 bytes on the wire.
struct USD_Seg {
  static constexpr std::size_t kSize = 256;
  uint16_t userDataLength;  // 256
  char reserved2[2];        // text
  char destinationName[8];  // text: the TXR system (TXRNAME)
  char reserved12[8];       // text
  char reserved20[8];       // text
  char reserved28[8];       // text
  uint32_t rovaReturnCode;  // nonzero when ROVA reports an error
  char rovaReason[8];       // text: ROVA's error text
  uint32_t reserved48;
  char passTicket[8];     // text while passDataFlags has 0x01, raw bytes otherwise
  uint8_t socketFlags;    // 0x40 the connection is not persistent
  uint8_t passDataFlags;  // 0x01 text pass ticket, 0x02 binary pass ticket
  char reserved62[194];   // text
};

// Application data: LL (data length + 4), ZZ (0) and the data, already in the host's form.
struct APPL_Seg {
  static constexpr std::size_t kPrefixSize = 4;
  uint16_t LL;
  uint16_t ZZ;
  std::vector<char> data;  // capacity bytes plus one NUL; LL - 4 of them are in use
};

// Security information handed to setSecInfo: blank-padded, not terminated.
struct SecInfo {
  char userId[8];
  char groupName[8];
};

// Codes recorded by the message codec besides the converter's.
enum ZepaMsgCode : int {
  ZEPA_ROVA_ERROR = 2600,       // "ROVA returned error : " + rovaReason
  ZEPA_SENSE_CODE = 2601,       // "TXR/ZEPA returned sense code: " + %04X
  ZEPA_REPLY_TRUNCATED = 2602,  // a reply message's lengths do not fit the frame or 16 bits
  ZEPA_MSG_TOO_LONG = 2603      // a message does not fit its 16-bit length fields
};

class ZTK_EXPORT ZepaMsg {
 public:
  // maxDataLength 0 gives an empty message (target of importWire and of the control
  // message builders).  Otherwise segmentNumber 1 gives a message with every header
  // segment (segment flags 0xF0), any other number one with MCI and application data only
  // (0x10); chain flags start clear.  The converter is borrowed.
  ZepaMsg(uint16_t maxDataLength, uint16_t segmentNumber, ZTKConverter* converter);
  // Releases the owned segments and wire area (the pass ticket is wiped first); never the
  // reply frame an imported message points into.
  ~ZepaMsg();
  ZepaMsg(const ZepaMsg&) = delete;
  ZepaMsg& operator=(const ZepaMsg&) = delete;

  // Bytes the message occupies on the wire (16-bit arithmetic); 0 without a wire area.
  // Take it before exportWire, which leaves LL in the host's byte order.  After importWire
  // it is the size the message occupied in the reply frame.
  uint16_t getExportSize();
  // Converts the headers to the host's form and returns the wire area (owned by the
  // message, valid until it is destroyed), or null when there is no wire area (nothing
  // recorded) or a conversion failed (recorded).  A message longer than 65535 bytes, or
  // one whose setApplData was refused, records 2603 and returns null.  Call once.
  char* exportWire(ZTKError* err);
  // Reads one message that begins at `buffer`, trusting its lengths; the message points
  // into the buffer and does not own it.  Failures (converter errors, 2601 for a NACK
  // with a sense code, 2600 for a ROVA error) are recorded in `err`.
  void importWire(ZTKError* err, char* buffer);
  // As above, but reads at most `available` bytes: a message whose segment flags or LL
  // describe more bytes than that, whose LL is below 4, or whose size would not fit the
  // 16-bit export size, records 2602 "The reply message is truncated or its length is
  // invalid." and reads no further.  Segments read before the failure stay.  This is the
  // form for reply frames: pass the bytes from `buffer` to the end of the frame.
  void importWire(ZTKError* err, char* buffer, std::size_t available);

  // Chain position on mci.chainFlags; each does nothing without mci.
  void setFirst();   // sets 0x80
  void setMiddle();  // sets 0x40
  void setLast();    // clears 0x40, sets 0x20
  int last() const;  // 1 when 0x20 is set, else 0

  // Name setters copy at most 8 characters of the NUL-terminated name over the start of
  // the field and leave the rest; longer names are cut at 8.  No segment: nothing happens.
  void setDestName(const char* name);   // userData.destinationName
  void setMidName(const char* name);    // stateData.descriptorName
  void setLtermName(const char* name);  // stateData.ltermName
  // Copies the 8-byte user ID and group into securityData.
  void setSecInfo(const SecInfo* info);
  // Copies 16 bytes into stateData.conversationId.
  void setConvID(const void* id);
  // Sets LL = length + 4 and copies `length` bytes.  A length above maxDataLength copies
  // nothing and makes exportWire fail with 2603 instead of sending cut data.
  void setApplData(const char* data, uint16_t length);

  // userData.destinationName in place (8 bytes, not terminated), or null.
  char* getDestName() const;
  // New 9-byte texts (malloc, caller frees) of the descriptor (MOD) / LTERM name, cut at
  // the first blank; null without stateData.
  char* getModName() const;
  char* getLtermName() const;
  // New 16-byte copy (malloc, caller frees) of the conversation ID; null without stateData.
  void* getConvID() const;
  // The data bytes behind the 4-byte prefix, in place; null without applData.
  char* getApplData() const;
  // LL read as a signed 16-bit number (data length + 4); 0 without applData.
  int getApplDataLength() const;

  void setConversation();      // stateData.stateFlags |= 0x80
  int isConversation() const;  // 1 when that bit is set
  void setSyncLevel();         // stateData.syncFlags |= 0x01
  int getSyncLevel() const;    // 1 when that bit is set
  void setMsgTypeDATA();       // mci.messageType = 0x80

  // Control messages, applied to an empty message: each creates the MCI, state, security
  // and user data segments and a 466-byte wire area (segment flags 0xE0, chain 0xA0,
  // segment number 1).  They never record errors.
  void buildResponseMsg(const char* destName);  // message type 0x20
  void buildACK(const char* destName);          // response flags 0x80
  void buildNACK(const char* destName);         // response flags 0x40
  // Message type 0x08; a given convId also sets the conversation flag.  Each may be null.
  void buildExitMsg(const char* destName, const void* convId, const char* ltermName);
  void buildExitCommit(const char* destName, const void* convId, const char* ltermName);
  void buildExitAbort(const char* destName, const void* convId, const char* ltermName);
  // "PASSWORDTEXT": flags 0x01, blank field, the text ticket when it fits 8 bytes;
  // "PASSWORDBINARY": flags 0x02, zero field, the binary ticket when it fits.  Anything
  // else, or no user data, changes nothing.  The password is never logged or kept.
  void setPassTckt(const char* userId, const char* password, const char* passDataType);
  void setPersistentSocket();     // userData.socketFlags = 0x00
  void setNonPersistentSocket();  // userData.socketFlags = 0x40

  // Segment routines: build writes a segment's defaults (cannot fail); convert converts
  // it in place, field by field, in the message's direction (web server to host until
  // importWire, host to web server after it).  Failures are recorded by the converter.
  void buildMCISeg(MCI_Seg* seg);
  void buildTRNSeg(STATE_TRN_Seg* seg);
  void buildSECSeg(SEC_Seg* seg);
  void buildUSDSeg(USD_Seg* seg);
  void convertMCISeg(ZTKError* err, MCI_Seg* seg);
  void convertTRNSeg(ZTKError* err, STATE_TRN_Seg* seg);
  void convertSECSeg(ZTKError* err, SEC_Seg* seg);
  void convertUSDSeg(ZTKError* err, USD_Seg* seg);

  uint16_t maxDataLength;  // application data capacity
  char* wireBuffer;        // owned area of a built message, or the
                           // position in the reply frame after importWire
  std::unique_ptr<MCI_Seg> mci;
  std::unique_ptr<STATE_TRN_Seg> stateData;
  std::unique_ptr<SEC_Seg> securityData;
  std::unique_ptr<USD_Seg> userData;
  std::unique_ptr<APPL_Seg> applData;
  int32_t imported;         // 0 until importWire, then 1
  ZTKConverter* converter;  // borrowed

 private:
  void createWire(std::size_t size);
  void buildControl(uint8_t messageType);
  bool importSegments(ZTKError* err, std::size_t available);
  std::vector<char> ownedWire_;
  bool tooLong_ = false;
};

#endif
