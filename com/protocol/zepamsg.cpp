// ZepaMsg: construction, wire form (export and import), chain position, names, flags and
// application data.  Control messages and the pass ticket are in zepamsg_control.cpp, the
// segment layouts in segments_hdr.h.
#include <ztk/ZepaMsg.h>

#include <ztk/ZTKConverter.h>
#include <ztk/ZTKError.h>
#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <limits>
#include <span>
#include <string>

#include "segments_hdr.h"
#include "storage_code.h"
#include "zepamsg_internal.h"
#include "ztkcom_codes.h"

namespace {

using ztk::zepamsg::kAppl;
using ztk::zepamsg::kFirst;
using ztk::zepamsg::kLast;
using ztk::zepamsg::kMiddle;
using ztk::zepamsg::kSecurity;
using ztk::zepamsg::kState;
using ztk::zepamsg::kUserData;

constexpr std::size_t kFullHeaders =
    MCI_Seg::kSize + STATE_TRN_Seg::kSize + SEC_Seg::kSize + USD_Seg::kSize;  // 466
constexpr std::size_t kMciOnly = MCI_Seg::kSize;
constexpr uint8_t kMsgTypeData = 0x80;
constexpr uint8_t kResponseNack = 0x40;
constexpr uint8_t kConversation = 0x80;
constexpr uint8_t kSyncConfirm = 0x01;
using ztk::zepamsg::kNameWidth;

// Copies at most `width` characters of `name` (no NUL) over the start of `field`.
void copyName(char* field, const char* name, std::size_t width) {
  if (name == nullptr) return;
  std::size_t n = 0;
  while (n < width && name[n] != '\0') ++n;
  // No padding is added: bytes past the end of a shorter name keep what the field held before, so
  // the field's present content serves as the padding.
  std::memcpy(field, name, n);
}

// A new NUL-terminated copy of an 8-byte name field, cut at the first blank.
char* nameCopy(const char* field) {
  // Taken with malloc, so whoever receives the copy from getModName or getLtermName releases it
  // with free. Null when there is no storage.
  char* out = static_cast<char*>(std::malloc(kNameWidth + 1));
  if (out == nullptr) return nullptr;
  char text[kNameWidth + 1];
  ztk::zepamsg::cutName(field, text);
  std::memcpy(out, text, sizeof text);
  return out;
}

}  // namespace

namespace ztk::zepamsg {

// Replaces the three segments that only a first segment carries. The segment flags in the MCI are
// left to the caller and must be set to match.
void buildFirstHeaders(ZepaMsg& m) {
  // The builders write every byte.
  m.stateData = std::make_unique_for_overwrite<STATE_TRN_Seg>();
  m.securityData = std::make_unique_for_overwrite<SEC_Seg>();
  m.userData = std::make_unique_for_overwrite<USD_Seg>();
  m.buildTRNSeg(m.stateData.get());
  m.buildSECSeg(m.securityData.get());
  m.buildUSDSeg(m.userData.get());
}

}  // namespace ztk::zepamsg

using ztk::record;
using ztk::zepamsg::errorCode;
using Code = ztk::ComCode;

ZepaMsg::ZepaMsg(uint16_t maxLength, uint16_t segmentNumber, ZTKConverter* conv)
    : maxDataLength(maxLength), wireBuffer(nullptr), imported(0), converter(conv) {
  // A length of 0 leaves the message without segments or a wire area, ready for importWire to
  // fill.
  if (maxLength == 0) return;
  mci = std::make_unique<MCI_Seg>();
  buildMCISeg(mci.get());
  std::size_t headers = kMciOnly;
  if (segmentNumber == 1) {
    ztk::zepamsg::buildFirstHeaders(*this);
    // These flags must name exactly the segments that follow the MCI, since importSegments finds
    // its way through a message by them. They are set after buildMCISeg has filled the segment.
    mci->segmentFlags = kState | kSecurity | kUserData | kAppl;
    headers = kFullHeaders;
  } else {
    mci->segmentFlags = kAppl;
  }
  mci->chainFlags = 0;
  mci->segmentNumber = segmentNumber;
  createWire(headers + APPL_Seg::kPrefixSize + maxLength);
  applData = std::make_unique<APPL_Seg>();
  applData->LL = APPL_Seg::kPrefixSize;
  applData->ZZ = 0;
  // The extra byte holds a NUL. setApplData writes at most maxLength bytes here, so the text from
  // getApplData ends even when the data fills the whole length.
  applData->data.assign(std::size_t{maxLength} + 1, '\0');
  // Neither LL nor the request can describe more than 65535 bytes.
  tooLong_ = ownedWire_.size() > std::numeric_limits<uint16_t>::max();
}

ZepaMsg::~ZepaMsg() {
  // The pass ticket may hold the password itself.
  if (!userData) return;
  ztk::zepamsg::wipe(userData->passTicket, sizeof userData->passTicket);
  // In the wire area the user data segment follows the MCI, state and security segments.
  constexpr std::size_t kTicketOnWire =
      MCI_Seg::kSize + STATE_TRN_Seg::kSize + SEC_Seg::kSize + ztk::seg::kPassTicketOffset;
  // The size test skips a message that has no wire area of its own, or one too short to hold a
  // ticket. The caller's reply frame is not touched.
  if (ownedWire_.size() >= kTicketOnWire + sizeof userData->passTicket)
    ztk::zepamsg::wipe(ownedWire_.data() + kTicketOnWire, sizeof userData->passTicket);
}

void ZepaMsg::createWire(std::size_t size) {
  ownedWire_.assign(size, '\0');
  // assign may move the storage, so the pointer has to be taken again after it.
  wireBuffer = ownedWire_.data();
}

uint16_t ZepaMsg::getExportSize() {
  if (wireBuffer == nullptr) return 0;
  uint16_t size = MCI_Seg::kSize;
  if (stateData) size = static_cast<uint16_t>(size + STATE_TRN_Seg::kSize);
  if (securityData) size = static_cast<uint16_t>(size + SEC_Seg::kSize);
  if (userData) size = static_cast<uint16_t>(size + USD_Seg::kSize);
  // LL already counts its own prefix. exportWire overwrites LL with its converted value, so the
  // size has to be read before the export.
  if (applData) size = static_cast<uint16_t>(size + applData->LL);
  return size;
}

char* ZepaMsg::exportWire(ZTKError* err) try {
  err->logEntry(MSG, "ZepaMsg::export");
  uint16_t hostLL = 0;
  uint16_t dataLength = 0;
  // An imported message points into a reply frame and has no area of its own to fill.
  const bool hasArea = wireBuffer != nullptr && !ownedWire_.empty();
  if (hasArea) {
    if (tooLong_) {
      record(err, Code::MessageTooLong);
    } else if (converter == nullptr) {
      record(err, Code::NoConverter);
    } else {
      ztk::seg::convertSegment(*this, err, mci.get());
      ztk::seg::convertSegment(*this, err, stateData.get());
      ztk::seg::convertSegment(*this, err, securityData.get());
      ztk::seg::convertSegment(*this, err, userData.get());
      if (applData) {
        // The unconverted length is kept because the copy at the end still needs it once LL holds
        // the converted value.
        dataLength = applData->LL;
        converter->convertES(applData->LL, &hostLL, err);
      }
    }
  }
  // The test is on err itself, so an error recorded there by an earlier step stops the export too.
  if (!hasArea || errorCode(err) != 0) {
    err->logExit(MSG, "ZepaMsg::export returning NULL");
    return nullptr;
  }
  // From here on LL is in wire form. A second export would convert it again, so a message is
  // exported once.
  if (applData) applData->LL = hostLL;
  err->logExit(MSG, "ZepaMsg::export returning buffer");

  std::span<uint8_t> out(reinterpret_cast<uint8_t*>(ownedWire_.data()), ownedWire_.size());
  std::size_t at = 0;
  // The wire area was made for these segments; one that did not fit would be cut.
  bool fits = true;
  auto put = [&](const auto& seg, const auto& rows) {
    // After a segment that did not fit, nothing more is encoded but the position still advances.
    // The min keeps the offset within the span, as subspan needs.
    fits = fits && ztk::seg::encode(seg, rows, out.subspan(std::min(at, out.size())));
    at += std::remove_cvref_t<decltype(seg)>::kSize;
  };
  put(*mci, ztk::seg::kMciFields);
  if (stateData) put(*stateData, ztk::seg::kStateFields);
  if (securityData) put(*securityData, ztk::seg::kSecFields);
  if (userData) put(*userData, ztk::seg::kUsdFields);
  // The subtraction is reached only when every segment fitted, so the position has not passed the
  // end and the unsigned result cannot wrap.
  if (!fits || (applData && out.size() - at < APPL_Seg::kPrefixSize)) {
    record(err, Code::MessageTooLong);
    return nullptr;
  }
  if (applData) {
    std::memcpy(out.data() + at, &applData->LL, sizeof applData->LL);
    std::memcpy(out.data() + at + 2, &applData->ZZ, sizeof applData->ZZ);
    at += APPL_Seg::kPrefixSize;
    std::size_t n = dataLength >= APPL_Seg::kPrefixSize ? dataLength - APPL_Seg::kPrefixSize : 0;
    // The smallest of what LL claims, what the data holds and what the area has left. For 100
    // bytes of data LL is kPrefixSize + 100, so the first of these is 100.
    n = std::min({n, applData->data.size(), out.size() - at});
    std::memcpy(out.data() + at, applData->data.data(), n);
  }
  // The area still belongs to the message: the caller must not free it or use it after the message
  // is gone.
  return wireBuffer;
} catch (const std::bad_alloc&) {
  ztk::com::storageFailure(err);
  return nullptr;
}

void ZepaMsg::importWire(ZTKError* err, char* buffer) {
  // Without a real limit the room checks cannot catch a short buffer, so the caller must be sure
  // that it holds every segment its flags and lengths name.
  importWire(err, buffer, std::numeric_limits<std::size_t>::max());
}

void ZepaMsg::importWire(ZTKError* err, char* buffer, std::size_t available) try {
  imported = 1;
  // Only the pointer is kept, not ownership. The segments are copied out of the buffer by
  // importSegments.
  wireBuffer = buffer;
  err->logEntry(MSG, "ZepaMsg::import");
  if (buffer != nullptr && importSegments(err, available)) {
    // The response byte must equal the NACK value, not merely contain its bit. A sense code of 26
    // is reported as "001A".
    if (errorCode(err) == 0 && mci->responseFlags == kResponseNack && mci->senseCode != 0) {
      char digits[8];
      std::snprintf(digits, sizeof digits, "%04X", static_cast<unsigned>(mci->senseCode));
      record(err, Code::SenseCode, digits);
    }
  } else if (buffer == nullptr) {
    record(err, Code::ReplyTruncated);
  }
  // Checked even when an earlier step failed, as long as the user data segment was read. The
  // reason is passed with its width because the field need not end in a NUL.
  if (userData && userData->rovaReturnCode != 0)
    record(err, Code::RovaError,
           std::string_view(userData->rovaReason, sizeof userData->rovaReason));
  err->logExit(MSG, "ZepaMsg::import");
} catch (const std::bad_alloc&) {
  ztk::com::storageFailure(err);
}

// Reads the segments the MCI names, each only when it fits in what is left of
// `available`.  Returns false when the MCI itself could not be read.
bool ZepaMsg::importSegments(ZTKError* err, std::size_t available) {
  const auto* base = reinterpret_cast<const uint8_t*>(wireBuffer);
  std::size_t at = 0;
  // The position moves only after a successful room check, so it never passes the available length
  // and the subtraction cannot wrap.
  auto room = [&](std::size_t need) { return available - at >= need; };
  auto take = [&](auto& seg, const auto& rows) {
    using Seg = std::remove_cvref_t<decltype(*seg)>;
    if (!room(Seg::kSize)) {
      record(err, Code::ReplyTruncated);
      return false;
    }
    seg = std::make_unique_for_overwrite<Seg>();  // decode writes every byte
    ztk::seg::decode(*seg, rows, std::span<const uint8_t>(base + at, Seg::kSize));
    at += Seg::kSize;
    return true;
  };

  if (!take(mci, ztk::seg::kMciFields)) return false;
  if (converter == nullptr) {
    record(err, Code::NoConverter);
    // True because the MCI was read. The error is in err, and the segments behind the MCI stay
    // unread.
    return true;
  }
  ztk::seg::convertSegment(*this, err, mci.get());
  const uint8_t flags = mci->segmentFlags;
  // A flagged segment that does not fit records an error and leaves the position where it was. The
  // errorCode tests then keep later segments from being read at the wrong offset.
  if (errorCode(err) == 0 && (flags & kState) && take(stateData, ztk::seg::kStateFields))
    ztk::seg::convertSegment(*this, err, stateData.get());
  if (errorCode(err) == 0 && (flags & kSecurity) && take(securityData, ztk::seg::kSecFields))
    ztk::seg::convertSegment(*this, err, securityData.get());
  if (errorCode(err) == 0 && (flags & kUserData) && take(userData, ztk::seg::kUsdFields))
    ztk::seg::convertSegment(*this, err, userData.get());
  if (errorCode(err) == 0 && (flags & kAppl)) {
    uint16_t wireLL = 0;
    uint16_t n = 0;
    if (room(2)) {
      // Copied bytewise because the length may lie at an odd address. With fewer than two bytes
      // left n stays 0, and the check below reports a truncated reply.
      std::memcpy(&wireLL, base + at, sizeof wireLL);
      converter->convertES(wireLL, &n, err);
    }
    if (errorCode(err) == 0) {
      // The message's size must fit the 16-bit export size by which the caller steps to
      // the next message.
      const bool fits16 = at + n <= std::numeric_limits<uint16_t>::max();
      if (!room(2) || n < APPL_Seg::kPrefixSize || !room(n) || !fits16) {
        record(err, Code::ReplyTruncated);
      } else {
        applData = std::make_unique<APPL_Seg>();
        applData->LL = n;
        std::memcpy(&applData->ZZ, base + at + 2, sizeof applData->ZZ);
        const char* data = reinterpret_cast<const char*>(base + at + APPL_Seg::kPrefixSize);
        // Room for the NUL as well, so that adding it moves nothing.
        applData->data.reserve(std::size_t{n} - APPL_Seg::kPrefixSize + 1);
        applData->data.assign(data, data + (n - APPL_Seg::kPrefixSize));
        applData->data.push_back('\0');
      }
    }
  }
  return true;
}

void ZepaMsg::setFirst() {
  if (mci) mci->chainFlags |= kFirst;
}

void ZepaMsg::setMiddle() {
  if (mci) mci->chainFlags |= kMiddle;
}

void ZepaMsg::setLast() {
  if (!mci) return;
  // The first flag stays, so a message of a single segment can be both first and last.
  mci->chainFlags = static_cast<uint8_t>((mci->chainFlags & ~kMiddle) | kLast);
}

int ZepaMsg::last() const {
  return mci && (mci->chainFlags & kLast) ? 1 : 0;
}

void ZepaMsg::setDestName(const char* name) {
  if (userData) copyName(userData->destinationName, name, kNameWidth);
}

void ZepaMsg::setMidName(const char* name) {
  // Writes the same field that getModName reads.
  if (stateData) copyName(stateData->descriptorName, name, kNameWidth);
}

void ZepaMsg::setLtermName(const char* name) {
  if (stateData) copyName(stateData->ltermName, name, kNameWidth);
}

void ZepaMsg::setSecInfo(const SecInfo* info) {
  if (!securityData || info == nullptr) return;
  std::memcpy(securityData->userId, info->userId, sizeof securityData->userId);
  std::memcpy(securityData->groupName, info->groupName, sizeof securityData->groupName);
}

void ZepaMsg::setConvID(const void* id) {
  // Copied as raw bytes without conversion, so the id must have the field's full size.
  if (stateData && id != nullptr)
    std::memcpy(stateData->conversationId, id, sizeof stateData->conversationId);
}

void ZepaMsg::setApplData(const char* data, uint16_t length) {
  if (!applData) return;
  // The second test keeps LL from wrapping when the prefix is added, even with a maxDataLength of
  // 65535.
  if (length > maxDataLength ||
      length > std::numeric_limits<uint16_t>::max() - APPL_Seg::kPrefixSize) {
    // A later call with acceptable data does not clear this.
    tooLong_ = true;  // refused: exportWire reports it rather than send cut data
    return;
  }
  // Null data with a length changes nothing, while a length of 0 makes the segment empty.
  if (length > 0 && data == nullptr) return;
  applData->LL = static_cast<uint16_t>(length + APPL_Seg::kPrefixSize);
  // Only LL marks the new end: 3 bytes set over 10 leave seven old ones behind them, which
  // exportWire does not send.
  if (length > 0) std::memcpy(applData->data.data(), data, length);
}

char* ZepaMsg::getDestName() const {
  // Points into the segment, unlike the copies from getModName and getLtermName: it must not be
  // freed. copyName adds no NUL, so read at most kNameWidth characters.
  return userData ? userData->destinationName : nullptr;
}

char* ZepaMsg::getModName() const {
  return stateData ? nameCopy(stateData->descriptorName) : nullptr;
}

char* ZepaMsg::getLtermName() const {
  return stateData ? nameCopy(stateData->ltermName) : nullptr;
}

void* ZepaMsg::getConvID() const {
  if (!stateData) return nullptr;
  // The caller releases this copy with free.
  void* out = std::malloc(sizeof stateData->conversationId);
  if (out != nullptr) std::memcpy(out, stateData->conversationId, sizeof stateData->conversationId);
  return out;
}

char* ZepaMsg::getApplData() const {
  return applData ? applData->data.data() : nullptr;
}

int ZepaMsg::getApplDataLength() const {
  // LL counts the prefix as well as the data, so an empty segment gives kPrefixSize. 0 means that
  // there is no application segment.
  return applData ? static_cast<int16_t>(applData->LL) : 0;
}

void ZepaMsg::setConversation() {
  // Without a state segment, as in a message built with a segment number other than 1, the call
  // has no effect.
  if (stateData) stateData->stateFlags |= kConversation;
}

int ZepaMsg::isConversation() const {
  return stateData && (stateData->stateFlags & kConversation) ? 1 : 0;
}

void ZepaMsg::setSyncLevel() {
  if (stateData) stateData->syncFlags |= kSyncConfirm;
}

int ZepaMsg::getSyncLevel() const {
  return stateData && (stateData->syncFlags & kSyncConfirm) ? 1 : 0;
}

void ZepaMsg::setMsgTypeDATA() {
  // Replaces the whole type byte, where the flag setters only add their bit.
  if (mci) mci->messageType = kMsgTypeData;
}
