// ZepaMsg control messages (acknowledgements, conversation exits), the pass ticket and the
// connection persistence flag.
#include <ztk/ZepaMsg.h>

#include <ztk/ztkpdata.h>
#include <cstdlib>
#include <cstring>

#include "zepamsg_internal.h"

namespace {

using namespace ztk::zepamsg;

// Builds messages that carry no application data, acknowledgements and conversation exits, and
// sets the pass ticket and the persistence flag in a message's user data segment. Each builder
// goes through buildControl, which replaces all segments with fresh ones, and only then fills in
// names, the conversation id and its response or commit flag. The ticket and persistence setters
// write into the user data segment and do nothing without one. A builder discards what they stored
// before, so they have to be called after it.
constexpr uint8_t kMsgTypeResponse = 0x20;
constexpr uint8_t kMsgTypeExit = 0x08;
constexpr uint8_t kResponseAck = 0x80;
constexpr uint8_t kResponseNack = 0x40;
constexpr uint8_t kCommit = 0x80;
constexpr uint8_t kAbort = 0x40;
constexpr uint8_t kNotPersistent = 0x40;
constexpr uint8_t kTicketText = 0x01;
constexpr uint8_t kTicketBinary = 0x02;
// Taken from the field itself, so the encoder's width, the padding and the length checks below all
// follow the segment's layout.
constexpr std::size_t kTicketWidth = sizeof(USD_Seg::passTicket);

// Wipes and frees an encoder result of `n` bytes.
void release(char* ticket, std::size_t n) {
  if (ticket == nullptr) return;
  // The wipe has to come before the free: afterwards the bytes could no longer be touched, and the
  // ticket would stay in the heap.
  wipe(ticket, n);
  std::free(ticket);
}

}  // namespace

void ZepaMsg::buildControl(uint8_t messageType) {
  // Whatever the message held before is released (its pass ticket wiped first); it
  // becomes a built message.
  if (userData) wipe(userData->passTicket, sizeof userData->passTicket);
  // buildFirstHeaders creates new state, security and user data segments further down. Nothing
  // creates application data again, so a built control message has none.
  stateData.reset();
  securityData.reset();
  userData.reset();
  applData.reset();
  imported = 0;
  tooLong_ = false;
  // Room for exactly four segments, 32 + 72 + 106 + 256 = 466 bytes, with no space for application
  // data.
  createWire(MCI_Seg::kSize + STATE_TRN_Seg::kSize + SEC_Seg::kSize + USD_Seg::kSize);
  mci = std::make_unique<MCI_Seg>();
  buildMCISeg(mci.get());
  mci->chainFlags = 0;
  // A control message is a chain of one, so it is first and last at once: 0x80 | 0x20 = 0xA0.
  setFirst();
  setLast();
  mci->segmentNumber = 1;
  mci->messageType = messageType;
  // 0x80 | 0x40 | 0x20 = 0xE0. The application data bit 0x10 stays off because no such segment
  // follows.
  mci->segmentFlags = kState | kSecurity | kUserData;
  ztk::zepamsg::buildFirstHeaders(*this);
}

void ZepaMsg::buildResponseMsg(const char* destName) {
  // Has to run before the name is set, since it throws away the user data segment and makes a new
  // one.
  buildControl(kMsgTypeResponse);
  setDestName(destName);
}

void ZepaMsg::buildACK(const char* destName) {
  buildResponseMsg(destName);
  // Set after the build, because buildControl replaces the MCI segment and a flag set earlier
  // would be lost with it.
  mci->responseFlags = kResponseAck;
}

void ZepaMsg::buildNACK(const char* destName) {
  buildResponseMsg(destName);
  mci->responseFlags = kResponseNack;
}

void ZepaMsg::buildExitMsg(const char* destName, const void* convId, const char* ltermName) {
  buildControl(kMsgTypeExit);
  // The conversation flag is set only together with an id. With a null id the state segment keeps
  // the defaults it has just been given.
  if (convId != nullptr) {
    setConvID(convId);
    setConversation();
  }
  if (ltermName != nullptr) setLtermName(ltermName);
  if (destName != nullptr) setDestName(destName);
}

void ZepaMsg::buildExitCommit(const char* destName, const void* convId, const char* ltermName) {
  buildExitMsg(destName, convId, ltermName);
  // Follows buildExitMsg for the same reason as the response flags: the MCI segment that holds it
  // is created in there.
  mci->commitFlags = kCommit;
}

void ZepaMsg::buildExitAbort(const char* destName, const void* convId, const char* ltermName) {
  buildExitMsg(destName, convId, ltermName);
  mci->commitFlags = kAbort;
}

void ZepaMsg::setPassTckt(const char* userId, const char* password, const char* passDataType) {
  // A segment without user data, such as the second of a chain, has no place for a ticket, and a
  // null kind selects neither encoding.
  if (!userData || passDataType == nullptr) return;
  ZTKPassData encoder(static_cast<int>(kTicketWidth));
  if (std::strcmp(passDataType, "PASSWORDTEXT") == 0) {
    // The kind and the padding are written before the password is looked at, so a null password or
    // an unusable ticket leaves a blank field marked as text, with nothing of an earlier ticket in
    // it.
    userData->passDataFlags = kTicketText;
    std::memset(userData->passTicket, ' ', kTicketWidth);
    if (password == nullptr) return;
    char* ticket = encoder.encrypt2Text(userId, password);
    const std::size_t n = ticket != nullptr ? std::strlen(ticket) : 0;
    // A ticket that does not fit is dropped, not cut: 9 characters for the 8-byte field leave
    // eight blanks.
    if (ticket != nullptr && n <= kTicketWidth) std::memcpy(userData->passTicket, ticket, n);
    release(ticket, n);
  } else if (std::strcmp(passDataType, "PASSWORDBINARY") == 0) {
    userData->passDataFlags = kTicketBinary;
    // Binary tickets are padded with zero bytes instead of blanks, so the three bytes 42 49 4e
    // become 42 49 4e 00 00 00 00 00.
    std::memset(userData->passTicket, 0, kTicketWidth);
    if (password == nullptr) return;
    int length = 0;
    char* ticket = encoder.encrypt2Bin(userId, password, &length);
    // A binary ticket may contain zero bytes, so its size comes from the encoder's length and not
    // from strlen. A negative length counts as 0 here, which keeps the cast from turning it into a
    // huge size for the wipe in release().
    const std::size_t n = length > 0 ? static_cast<std::size_t>(length) : 0;
    if (ticket != nullptr && length >= 0 && n <= kTicketWidth)
      std::memcpy(userData->passTicket, ticket, n);
    release(ticket, n);
  }
}

void ZepaMsg::setPersistentSocket() {
  if (userData) userData->socketFlags = 0x00;
}

void ZepaMsg::setNonPersistentSocket() {
  if (userData) userData->socketFlags = kNotPersistent;
}
