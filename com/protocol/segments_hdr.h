// Field tables of the ZEPA header segments and the routines they drive.
//
// Each segment has one constexpr table, a row per field in wire order: offset, size,
// conversion kind and default.  The same rows build a segment's defaults, convert it in
// place between the web server's form and the host's, and copy it to and from the wire at
// the row's offset.  Numbers stay in the byte order the converter left them in: the wire
// image of a field is the bytes of its member, written at its offset.
#ifndef ZTK_COM_SEGMENTS_HDR_H
#define ZTK_COM_SEGMENTS_HDR_H

#include <ztk/ZTKConverter.h>
#include <ztk/ZTKError.h>
#include <ztk/ZepaMsg.h>
#include <array>
#include <bit>
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <span>
#include <string_view>
#include <type_traits>

#include "ztk_support.h"

namespace ztk::seg {

enum class Kind : uint8_t {
  None,       // flag bytes and raw bytes: never converted
  U16,        // 16-bit number: convertES
  U32,        // 32-bit number: convertEL
  Text,       // text: convertControlData over the field's width
  TicketText  // text only while the segment's pass ticket is text (passDataFlags 0x01)
};

template <class Seg>
struct Field {
  uint16_t offset;
  uint16_t size;
  Kind kind;
  uint32_t value;            // default: the fill byte (None) or the number (U16, U32)
  std::string_view text;     // default of a text field: these bytes, then blanks
  std::size_t memberOffset;  // where the member's `size` bytes lie in the structure

  uint8_t* at(Seg& seg) const { return reinterpret_cast<uint8_t*>(&seg) + memberOffset; }
  const uint8_t* at(const Seg& seg) const {
    return reinterpret_cast<const uint8_t*>(&seg) + memberOffset;
  }
};

template <class>
struct MemberOf;
template <class S, class T>
struct MemberOf<T S::*> {
  using Seg = S;
  using Type = T;
};

// One row for member M, which lies at `memberOffset` in its structure, at wire `offset`;
// the size is the member's.  Rows are written field<ZTK_SEG_MEMBER(Seg, member)>(...).
template <auto M, std::size_t MemberOffset>
constexpr auto field(uint16_t offset, Kind kind, uint32_t value = 0, std::string_view text = {}) {
  using Seg = typename MemberOf<decltype(M)>::Seg;
  using Type = typename MemberOf<decltype(M)>::Type;
  return Field<Seg>{offset, static_cast<uint16_t>(sizeof(Type)), kind, value, text, MemberOffset};
}
#define ZTK_SEG_MEMBER(Seg, member) &Seg::member, offsetof(Seg, member)

// True when the rows cover the segment from 0 to its size without gap or overlap and
// every number row has its number's width.
template <class Seg, std::size_t N>
constexpr bool tiles(const Field<Seg> (&rows)[N]) {
  std::size_t next = 0;
  for (const auto& r : rows) {
    if (r.offset != next) return false;
    if (r.kind == Kind::U16 && r.size != 2) return false;
    if (r.kind == Kind::U32 && r.size != 4) return false;
    if (r.text.size() > r.size) return false;
    next += r.size;
  }
  return next == Seg::kSize;
}

constexpr uint32_t kBlank = 0x20;
// Offset of the pass ticket in the user data segment.
constexpr uint16_t kPassTicketOffset = 52;

inline constexpr Field<MCI_Seg> kMciFields[] = {
    field<ZTK_SEG_MEMBER(MCI_Seg, architectureLevel)>(0, Kind::None, 0x01),
    field<ZTK_SEG_MEMBER(MCI_Seg, messageType)>(1, Kind::None, 0x40),
    field<ZTK_SEG_MEMBER(MCI_Seg, responseFlags)>(2, Kind::None, 0x00),
    field<ZTK_SEG_MEMBER(MCI_Seg, commitFlags)>(3, Kind::None, 0x00),
    field<ZTK_SEG_MEMBER(MCI_Seg, commandType)>(4, Kind::None, 0x00),
    field<ZTK_SEG_MEMBER(MCI_Seg, processingFlags)>(5, Kind::None, 0x00),
    field<ZTK_SEG_MEMBER(MCI_Seg, pipeName)>(6, Kind::Text),
    field<ZTK_SEG_MEMBER(MCI_Seg, chainFlags)>(14, Kind::None, 0xA0),
    field<ZTK_SEG_MEMBER(MCI_Seg, segmentFlags)>(15, Kind::None, 0x00),
    field<ZTK_SEG_MEMBER(MCI_Seg, sendSequence)>(16, Kind::U32, 0),
    field<ZTK_SEG_MEMBER(MCI_Seg, senseCode)>(20, Kind::U16, 0),
    field<ZTK_SEG_MEMBER(MCI_Seg, reasonCode)>(22, Kind::U16, 0),
    field<ZTK_SEG_MEMBER(MCI_Seg, recoverableSequence)>(24, Kind::U32, 0),
    field<ZTK_SEG_MEMBER(MCI_Seg, segmentNumber)>(28, Kind::U16, 0),
    field<ZTK_SEG_MEMBER(MCI_Seg, reserved30)>(30, Kind::Text),
};

inline constexpr Field<STATE_TRN_Seg> kStateFields[] = {
    field<ZTK_SEG_MEMBER(STATE_TRN_Seg, stateLength)>(0, Kind::U16, STATE_TRN_Seg::kSize),
    field<ZTK_SEG_MEMBER(STATE_TRN_Seg, stateFlags)>(2, Kind::None, 0x00),
    field<ZTK_SEG_MEMBER(STATE_TRN_Seg, reserved3)>(3, Kind::None, kBlank),
    field<ZTK_SEG_MEMBER(STATE_TRN_Seg, syncFlags)>(4, Kind::None, 0x00),
    field<ZTK_SEG_MEMBER(STATE_TRN_Seg, reserved5)>(5, Kind::None, kBlank),
    field<ZTK_SEG_MEMBER(STATE_TRN_Seg, descriptorName)>(6, Kind::Text),
    field<ZTK_SEG_MEMBER(STATE_TRN_Seg, conversationId)>(14, Kind::None, 0x00),
    field<ZTK_SEG_MEMBER(STATE_TRN_Seg, reserved30)>(30, Kind::Text),
    field<ZTK_SEG_MEMBER(STATE_TRN_Seg, reserved46)>(46, Kind::Text),
    field<ZTK_SEG_MEMBER(STATE_TRN_Seg, ltermName)>(62, Kind::Text),
    field<ZTK_SEG_MEMBER(STATE_TRN_Seg, reserved70)>(70, Kind::U16, 0),
};

inline constexpr Field<SEC_Seg> kSecFields[] = {
    field<ZTK_SEG_MEMBER(SEC_Seg, securityLength)>(0, Kind::U16, SEC_Seg::kSize),
    field<ZTK_SEG_MEMBER(SEC_Seg, securityFlag)>(2, Kind::Text, 0, "F"),
    field<ZTK_SEG_MEMBER(SEC_Seg, nameFieldsLength)>(3, Kind::None, 20),
    field<ZTK_SEG_MEMBER(SEC_Seg, userIdFieldLength)>(4, Kind::None, 9),
    field<ZTK_SEG_MEMBER(SEC_Seg, userIdFieldType)>(5, Kind::None, 2),
    field<ZTK_SEG_MEMBER(SEC_Seg, userId)>(6, Kind::Text),
    field<ZTK_SEG_MEMBER(SEC_Seg, groupFieldLength)>(14, Kind::None, 9),
    field<ZTK_SEG_MEMBER(SEC_Seg, groupFieldType)>(15, Kind::None, 3),
    field<ZTK_SEG_MEMBER(SEC_Seg, groupName)>(16, Kind::Text),
    field<ZTK_SEG_MEMBER(SEC_Seg, reserved24)>(24, Kind::Text, 0, std::string_view("\0\0\0\0", 4)),
};

inline constexpr Field<USD_Seg> kUsdFields[] = {
    field<ZTK_SEG_MEMBER(USD_Seg, userDataLength)>(0, Kind::U16, USD_Seg::kSize),
    field<ZTK_SEG_MEMBER(USD_Seg, reserved2)>(2, Kind::Text),
    field<ZTK_SEG_MEMBER(USD_Seg, destinationName)>(4, Kind::Text),
    field<ZTK_SEG_MEMBER(USD_Seg, reserved12)>(12, Kind::Text),
    field<ZTK_SEG_MEMBER(USD_Seg, reserved20)>(20, Kind::Text),
    field<ZTK_SEG_MEMBER(USD_Seg, reserved28)>(28, Kind::Text),
    field<ZTK_SEG_MEMBER(USD_Seg, rovaReturnCode)>(36, Kind::U32, 0),
    field<ZTK_SEG_MEMBER(USD_Seg, rovaReason)>(40, Kind::Text),
    field<ZTK_SEG_MEMBER(USD_Seg, reserved48)>(48, Kind::U32, 0),
    field<ZTK_SEG_MEMBER(USD_Seg, passTicket)>(kPassTicketOffset, Kind::TicketText),
    field<ZTK_SEG_MEMBER(USD_Seg, socketFlags)>(60, Kind::None, 0x00),
    field<ZTK_SEG_MEMBER(USD_Seg, passDataFlags)>(61, Kind::None, 0x01),
    field<ZTK_SEG_MEMBER(USD_Seg, reserved62)>(62, Kind::Text),
};

// True when every member lies at its wire offset and the structure is exactly as long as
// the segment: the structure's bytes are then its wire image, without padding.
template <class Seg, std::size_t N>
constexpr bool laidOutAsWire(const Field<Seg> (&rows)[N]) {
  if (sizeof(Seg) != Seg::kSize) return false;
  for (const auto& r : rows) {
    if (r.memberOffset != r.offset) return false;
  }
  return true;
}

static_assert(tiles(kMciFields) && laidOutAsWire(kMciFields));
static_assert(tiles(kStateFields) && laidOutAsWire(kStateFields));
static_assert(tiles(kSecFields) && laidOutAsWire(kSecFields));
static_assert(tiles(kUsdFields) && laidOutAsWire(kUsdFields));

// Every table unrolls completely where it is walked (see the loops below).
static_assert(std::size(kMciFields) <= 16 && std::size(kStateFields) <= 16 &&
              std::size(kSecFields) <= 16 && std::size(kUsdFields) <= 16);

// The request prefix ahead of a request's messages.
struct RequestPrefix {
  static constexpr std::size_t kSize = 32;
  uint32_t totalLength;   // the whole request, prefix included
  uint16_t prefixLength;  // 28
  uint8_t reserved6[2];
  char identifier[8];  // "*ZTKGTW*"
  uint8_t reserved16[3];
  char blank;
  uint8_t flags;  // 0xC0
  uint8_t reserved21[3];
  char ruName[8];  // blank-padded
};

// The reply prefix ahead of a reply's messages.
struct ReplyPrefix {
  static constexpr std::size_t kSize = 12;
  uint32_t totalLength;  // the whole reply, prefix included
  char identifier[8];
};

inline constexpr Field<RequestPrefix> kRequestPrefixFields[] = {
    field<ZTK_SEG_MEMBER(RequestPrefix, totalLength)>(0, Kind::U32, 0),
    field<ZTK_SEG_MEMBER(RequestPrefix, prefixLength)>(4, Kind::U16, 28),
    field<ZTK_SEG_MEMBER(RequestPrefix, reserved6)>(6, Kind::None, 0x00),
    field<ZTK_SEG_MEMBER(RequestPrefix, identifier)>(8, Kind::Text, 0, "*ZTKGTW*"),
    field<ZTK_SEG_MEMBER(RequestPrefix, reserved16)>(16, Kind::None, 0x00),
    field<ZTK_SEG_MEMBER(RequestPrefix, blank)>(19, Kind::Text),
    field<ZTK_SEG_MEMBER(RequestPrefix, flags)>(20, Kind::None, 0xC0),
    field<ZTK_SEG_MEMBER(RequestPrefix, reserved21)>(21, Kind::None, 0x00),
    field<ZTK_SEG_MEMBER(RequestPrefix, ruName)>(24, Kind::Text),
};

inline constexpr Field<ReplyPrefix> kReplyPrefixFields[] = {
    field<ZTK_SEG_MEMBER(ReplyPrefix, totalLength)>(0, Kind::U32, 0),
    field<ZTK_SEG_MEMBER(ReplyPrefix, identifier)>(4, Kind::Text),
};

static_assert(tiles(kRequestPrefixFields) && laidOutAsWire(kRequestPrefixFields));
static_assert(tiles(kReplyPrefixFields) && laidOutAsWire(kReplyPrefixFields));

// Bit of USD_Seg::passDataFlags that makes the pass ticket text.
constexpr uint8_t kPassTicketText = 0x01;

// The rows' defaults as the bytes of the structure (numbers in the web server's byte
// order), computed at compile time; valid for a table that is laidOutAsWire.
template <class Seg, std::size_t N>
constexpr std::array<uint8_t, Seg::kSize> defaultImage(const Field<Seg> (&rows)[N]) {
  std::array<uint8_t, Seg::kSize> image{};
  for (const auto& r : rows) {
    for (std::size_t i = 0; i < r.size; ++i) {
      uint8_t& b = image[r.offset + i];
      switch (r.kind) {
        case Kind::None:
          b = static_cast<uint8_t>(r.value);
          break;
        case Kind::U16:
        case Kind::U32: {
          const std::size_t shift =
              8 * (std::endian::native == std::endian::little ? i : r.size - 1 - i);
          b = static_cast<uint8_t>(r.value >> shift);
          break;
        }
        case Kind::Text:
        case Kind::TicketText:
          b = i < r.text.size() ? static_cast<uint8_t>(r.text[i]) : static_cast<uint8_t>(kBlank);
          break;
      }
    }
  }
  return image;
}

inline constexpr auto kMciDefaults = defaultImage(kMciFields);
inline constexpr auto kStateDefaults = defaultImage(kStateFields);
inline constexpr auto kSecDefaults = defaultImage(kSecFields);
inline constexpr auto kUsdDefaults = defaultImage(kUsdFields);
inline constexpr auto kRequestPrefixDefaults = defaultImage(kRequestPrefixFields);

// Writes a segment's defaults: the image of its table (see defaultImage).
template <class Seg>
void build(Seg& seg, const std::array<uint8_t, Seg::kSize>& image) {
  static_assert(sizeof(Seg) == Seg::kSize);
  std::memcpy(&seg, image.data(), Seg::kSize);
}

// The rows of a table that convert something, in table order: the None rows, which are
// never converted, left out.
template <class Seg, std::size_t N>
constexpr std::size_t convertedCount(const Field<Seg> (&rows)[N]) {
  std::size_t n = 0;
  for (const auto& r : rows) n += r.kind != Kind::None ? 1 : 0;
  return n;
}
template <std::size_t M, class Seg, std::size_t N>
constexpr std::array<Field<Seg>, M> convertedRows(const Field<Seg> (&rows)[N]) {
  std::array<Field<Seg>, M> out{};
  std::size_t i = 0;
  for (const auto& r : rows) {
    if (r.kind != Kind::None) out[i++] = r;
  }
  return out;
}

inline constexpr auto kMciConverted = convertedRows<convertedCount(kMciFields)>(kMciFields);
inline constexpr auto kStateConverted = convertedRows<convertedCount(kStateFields)>(kStateFields);
inline constexpr auto kSecConverted = convertedRows<convertedCount(kSecFields)>(kSecFields);
inline constexpr auto kUsdConverted = convertedRows<convertedCount(kUsdFields)>(kUsdFields);
inline constexpr auto kRequestPrefixConverted =
    convertedRows<convertedCount(kRequestPrefixFields)>(kRequestPrefixFields);
inline constexpr auto kReplyPrefixConverted =
    convertedRows<convertedCount(kReplyPrefixFields)>(kReplyPrefixFields);

// Converts `seg` in place from a scratch copy, row by row, in `direction`: `rows` is a
// field table or its converted rows (None rows convert nothing).  A TicketText row is
// converted only when `ticketIsText`.  Failures are recorded by the converter; the
// remaining rows are converted all the same.  False when a conversion call failed.
template <class Seg, class Rows>
bool convert(Seg& seg, const Rows& rows, ZTKConverter& converter, ZTKDirection direction,
             bool ticketIsText, ZTKError* err) {
  Seg copy = seg;
  bool ok = true;
  auto text = [&](const uint8_t* from, uint8_t* to, std::size_t size) {
    unsigned long done = 0;
    ok = converter.convertControlData(direction, reinterpret_cast<const char*>(from), size,
                                      reinterpret_cast<char*>(to), size, &done, err) == 0 &&
         ok;
  };
  for (const auto& r : rows) {
    const uint8_t* from = r.at(copy);
    uint8_t* to = r.at(seg);
    switch (r.kind) {
      case Kind::None:
        break;
      case Kind::U16: {
        uint16_t in = 0;
        uint16_t out = 0;
        std::memcpy(&in, from, sizeof in);
        ok = converter.convertES(in, &out, err) == 0 && ok;
        std::memcpy(to, &out, sizeof out);
        break;
      }
      case Kind::U32: {
        uint32_t in = 0;
        uint32_t out = 0;
        std::memcpy(&in, from, sizeof in);
        ok = converter.convertEL(in, &out, err) == 0 && ok;
        std::memcpy(to, &out, sizeof out);
        break;
      }
      case Kind::TicketText:
        if (ticketIsText) text(from, to, r.size);
        break;
      case Kind::Text:
        text(from, to, r.size);
        break;
    }
  }
  // The scratch copy of a user data segment holds the pass ticket.
  if constexpr (std::is_same_v<Seg, USD_Seg>) {
    ztk::wipe(copy.passTicket, sizeof copy.passTicket);
  }
  return ok;
}

// Writes the wire image of `seg` into the first Seg::kSize bytes of `out`; false, with
// nothing written, when `out` is shorter.
template <class Seg, std::size_t N>
bool encode(const Seg& seg, const Field<Seg> (&rows)[N], std::span<uint8_t> out) {
  if (out.size() < Seg::kSize) return false;
#pragma GCC unroll 16
  for (const auto& r : rows) std::memcpy(out.data() + r.offset, r.at(seg), r.size);
  return true;
}

// Reads `seg` from the first Seg::kSize bytes of `in`; false, with `seg` untouched, when
// `in` is shorter.
template <class Seg, std::size_t N>
bool decode(Seg& seg, const Field<Seg> (&rows)[N], std::span<const uint8_t> in) {
  if (in.size() < Seg::kSize) return false;
#pragma GCC unroll 16
  for (const auto& r : rows) std::memcpy(r.at(seg), in.data() + r.offset, r.size);
  return true;
}

// ZepaMsg::convertMCISeg, convertTRNSeg, convertSECSeg and convertUSDSeg.
void convertSegment(ZepaMsg& msg, ZTKError* err, MCI_Seg* seg);
void convertSegment(ZepaMsg& msg, ZTKError* err, STATE_TRN_Seg* seg);
void convertSegment(ZepaMsg& msg, ZTKError* err, SEC_Seg* seg);
void convertSegment(ZepaMsg& msg, ZTKError* err, USD_Seg* seg);

}  // namespace ztk::seg

#endif
