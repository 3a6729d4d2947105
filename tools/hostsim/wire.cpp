/*
 * Encodes and decodes header segments from constant field tables instead of overlaying structs on
 * the buffer, so host byte order and padding never matter. A Layout ties a table to its segment
 * size; the by-name accessors find the Field through field() and then work at its offset.
 * defaultImage, setNumber and setText all go through writeField, so defaults and later changes are
 * encoded alike, while setRaw copies bytes as they are. Nothing here keeps state between calls.
 * The span given to an accessor must start at the segment's first byte and reach at least to the
 * end of the field used.
 */
#include "wire.h"

#include <algorithm>
#include <cstdio>
#include <cstdlib>

#include "codepage.h"

namespace hostsim {
namespace {

using K = Kind;

constexpr Field kRequestPrefixFields[] = {
    {"totalLength", 0, 4, K::U32, 0, {}},    {"prefixLength", 4, 2, K::U16, 28, {}},
    {"prefixReserved", 6, 2, K::Raw, 0, {}}, {"identifier", 8, 8, K::Text, 0, "*ZTKGTW*"},
    {"reserved16", 16, 3, K::Raw, 0, {}},    {"blank19", 19, 1, K::Text, 0, " "},
    {"flags", 20, 1, K::Byte, 0xC0, {}},     {"reserved21", 21, 3, K::Raw, 0, {}},
    {"ruName", 24, 8, K::Text, 0, {}},
};

constexpr Field kReplyPrefixFields[] = {
    {"totalLength", 0, 4, K::U32, 0, {}},
    {"identifier", 4, 8, K::Text, 0, "*ZTKGTW*"},
};

// Field kind decides the empty form: reserved30 is Text with no default and so becomes host
// blanks, whereas a Raw field with fill 0 becomes binary zeros.
constexpr Field kMciFields[] = {
    {"architectureLevel", 0, 1, K::Byte, 0x01, {}},
    {"messageType", 1, 1, K::Byte, 0x40, {}},
    {"responseFlags", 2, 1, K::Byte, 0x00, {}},
    {"commitFlags", 3, 1, K::Byte, 0x00, {}},
    {"commandType", 4, 1, K::Byte, 0x00, {}},
    {"processingFlags", 5, 1, K::Byte, 0x00, {}},
    {"pipeName", 6, 8, K::Text, 0, {}},
    {"chainFlags", 14, 1, K::Byte, 0xA0, {}},
    {"segmentFlags", 15, 1, K::Byte, 0x00, {}},
    {"sendSequence", 16, 4, K::U32, 0, {}},
    {"senseCode", 20, 2, K::U16, 0, {}},
    {"reasonCode", 22, 2, K::U16, 0, {}},
    {"recoverableSequence", 24, 4, K::U32, 0, {}},
    {"segmentNumber", 28, 2, K::U16, 0, {}},
    {"reserved30", 30, 2, K::Text, 0, {}},
};

// The two 0x20 defaults are Byte fields and go out unconverted, unlike the blanks of the Text
// fields, which pass through hostByte. The stateLength default equals kStateSize, so the two must
// change together.
constexpr Field kStateFields[] = {
    {"stateLength", 0, 2, K::U16, 72, {}},     {"stateFlags", 2, 1, K::Byte, 0x00, {}},
    {"reserved3", 3, 1, K::Byte, 0x20, {}},    {"syncFlags", 4, 1, K::Byte, 0x00, {}},
    {"reserved5", 5, 1, K::Byte, 0x20, {}},    {"descriptorName", 6, 8, K::Text, 0, {}},
    {"conversationId", 14, 16, K::Raw, 0, {}}, {"reserved30", 30, 16, K::Text, 0, {}},
    {"reserved46", 46, 16, K::Text, 0, {}},    {"ltermName", 62, 8, K::Text, 0, {}},
    {"reserved70", 70, 2, K::U16, 0, {}},
};

// The explicit length 4 in reserved24 is needed: built from the bare literal, the string_view
// would stop at the first NUL and be empty. As written, four NULs go through hostByte and the
// other 78 bytes are filled with blanks.
constexpr Field kSecurityFields[] = {
    {"securityLength", 0, 2, K::U16, 106, {}},
    {"securityFlag", 2, 1, K::Text, 0, "F"},
    {"nameFieldsLength", 3, 1, K::Byte, 20, {}},
    {"userIdFieldLength", 4, 1, K::Byte, 9, {}},
    {"userIdFieldType", 5, 1, K::Byte, 2, {}},
    {"userId", 6, 8, K::Text, 0, {}},
    {"groupFieldLength", 14, 1, K::Byte, 9, {}},
    {"groupFieldType", 15, 1, K::Byte, 3, {}},
    {"groupName", 16, 8, K::Text, 0, {}},
    {"reserved24", 24, 82, K::Text, 0, std::string_view("\0\0\0\0", 4)},
};

constexpr Field kUserDataFields[] = {
    {"userDataLength", 0, 2, K::U16, 256, {}}, {"reserved2", 2, 2, K::Text, 0, {}},
    {"destinationName", 4, 8, K::Text, 0, {}}, {"reserved12", 12, 8, K::Text, 0, {}},
    {"reserved20", 20, 8, K::Text, 0, {}},     {"reserved28", 28, 8, K::Text, 0, {}},
    {"rovaReturnCode", 36, 4, K::U32, 0, {}},  {"rovaReason", 40, 8, K::Text, 0, {}},
    {"reserved48", 48, 4, K::U32, 0, {}},      {"passTicket", 52, 8, K::Text, 0, {}},
    {"socketFlags", 60, 1, K::Byte, 0x00, {}}, {"passDataFlags", 61, 1, K::Byte, 0x01, {}},
    {"reserved62", 62, 194, K::Text, 0, {}},
};

constexpr Field kApplPrefixFields[] = {
    {"LL", 0, 2, K::U16, 4, {}},
    {"ZZ", 2, 2, K::Raw, 0, {}},
};

}  // namespace

// These objects are visible to other sources because wire.h declares them extern; a
// namespace-scope const would otherwise have internal linkage. Each holds only a view of its
// static table.
const Layout kRequestPrefix{"request prefix", kRequestPrefixFields, kRequestPrefixSize};
const Layout kReplyPrefix{"reply prefix", kReplyPrefixFields, kReplyPrefixSize};
const Layout kMci{"MCI", kMciFields, kMciSize};
const Layout kState{"state data", kStateFields, kStateSize};
const Layout kSecurity{"security data", kSecurityFields, kSecSize};
const Layout kUserData{"user data", kUserDataFields, kUsdSize};
const Layout kApplPrefix{"application data", kApplPrefixFields, kApplPrefixSize};

// Linear search by exact name. The reference points into a static table, so it stays valid for the
// whole run.
const Field& field(const Layout& layout, std::string_view name) {
  for (const Field& f : layout.fields)
    if (f.name == name) return f;
  std::fprintf(stderr, "ztk-hostsim: no field %.*s in %.*s\n", static_cast<int>(name.size()),
               name.data(), static_cast<int>(layout.name.size()), layout.name.data());
  std::abort();
}

// Ranges are half-open: in kMci, offset 13 is the last byte of pipeName (6 + 8 = 14), 14 is
// chainFlags, and 32 gives null.
const Field* fieldAt(const Layout& layout, size_t offset) {
  for (const Field& f : layout.fields)
    if (offset >= f.offset && offset < static_cast<size_t>(f.offset + f.size)) return &f;
  return nullptr;
}

uint16_t getU16(std::span<const uint8_t> b, size_t off) {
  return static_cast<uint16_t>((b[off] << 8) | b[off + 1]);
}

uint32_t getU32(std::span<const uint8_t> b, size_t off) {
  // The casts keep the shifts unsigned; a first byte of 0x80 or more would otherwise reach the
  // sign bit of int.
  return (static_cast<uint32_t>(b[off]) << 24) | (static_cast<uint32_t>(b[off + 1]) << 16) |
         (static_cast<uint32_t>(b[off + 2]) << 8) | b[off + 3];
}

void putU16(std::span<uint8_t> b, size_t off, uint16_t v) {
  b[off] = static_cast<uint8_t>(v >> 8);
  b[off + 1] = static_cast<uint8_t>(v);
}

void putU32(std::span<uint8_t> b, size_t off, uint32_t v) {
  // The shift runs 24, 16, 8, 0, so 0x00000120 is stored as 00 00 01 20.
  for (int i = 0; i < 4; ++i)
    b[off + static_cast<size_t>(i)] = static_cast<uint8_t>(v >> (24 - 8 * i));
}

namespace {

// Only Text uses `text`; the other kinds use `number`, cut to its low 8 or 16 bits where the field
// is narrower. A caller can therefore pass a dummy for the argument its kind ignores.
void writeField(std::span<uint8_t> seg, const Field& f, uint32_t number, std::string_view text) {
  switch (f.kind) {
    case Kind::Byte:
      seg[f.offset] = static_cast<uint8_t>(number);
      break;
    case Kind::U16:
      putU16(seg, f.offset, static_cast<uint16_t>(number));
      break;
    case Kind::U32:
      putU32(seg, f.offset, number);
      break;
    case Kind::Raw:
      std::fill_n(seg.begin() + f.offset, f.size, static_cast<uint8_t>(number));
      break;
    case Kind::Text:
      // Text is cut at the field size, and the padding blank is converted too, so the whole field
      // is in the host code page.
      for (size_t i = 0; i < f.size; ++i)
        seg[f.offset + i] = hostByte(i < text.size() ? text[i] : ' ');
      break;
  }
}

}  // namespace

Bytes defaultImage(const Layout& layout) {
  // Starts from zeros, so a byte that no field covers would stay 0.
  Bytes image(layout.size, 0);
  for (const Field& f : layout.fields) writeField(image, f, f.number, f.text);
  return image;
}

uint32_t getNumber(std::span<const uint8_t> seg, const Layout& layout, std::string_view name) {
  const Field& f = field(layout, name);
  switch (f.kind) {
    case Kind::Byte:
      return seg[f.offset];
    case Kind::U16:
      return getU16(seg, f.offset);
    case Kind::U32:
      return getU32(seg, f.offset);
    case Kind::Text:
    case Kind::Raw:
      break;
  }
  // Text and Raw fields have no numeric value; the 0 returned for them looks the same as a stored
  // zero.
  return 0;
}

std::string getText(std::span<const uint8_t> seg, const Layout& layout, std::string_view name) {
  const Field& f = field(layout, name);
  return fromHost(seg.subspan(f.offset, f.size));
}

// Returns a view into seg, not a copy: it is valid only while that buffer lives and shows later
// writes to it.
std::span<const uint8_t> getRaw(std::span<const uint8_t> seg, const Layout& layout,
                                std::string_view name) {
  const Field& f = field(layout, name);
  return seg.subspan(f.offset, f.size);
}

void setNumber(std::span<uint8_t> seg, const Layout& layout, std::string_view name, uint32_t v) {
  writeField(seg, field(layout, name), v, {});
}

void setText(std::span<uint8_t> seg, const Layout& layout, std::string_view name,
             std::string_view text) {
  const Field& f = field(layout, name);
  writeField(seg, f, 0, text);
}

void setRaw(std::span<uint8_t> seg, const Layout& layout, std::string_view name,
            std::span<const uint8_t> bytes) {
  const Field& f = field(layout, name);
  // Longer input is cut, but shorter input is not padded: 10 bytes into a 16-byte field leave its
  // last 6 bytes as they were.
  std::copy_n(bytes.begin(), std::min<size_t>(bytes.size(), f.size), seg.begin() + f.offset);
}

// Strips only the PC blank, so it belongs after conversion from the host code page; an all-blank
// string becomes empty.
std::string trimRight(std::string_view s) {
  size_t n = s.size();
  while (n > 0 && s[n - 1] == ' ') --n;
  return std::string(s.substr(0, n));
}

// Always returns exactly width characters: "AB" at width 4 gains two blanks, "ABCDE" becomes
// "ABCD".
std::string padRight(std::string_view s, size_t width) {
  std::string out(s.substr(0, std::min(s.size(), width)));
  out.resize(width, ' ');
  return out;
}

std::string hexDump(std::span<const uint8_t> bytes, std::string_view indent) {
  std::string out;
  char line[128];
  for (size_t off = 0; off < bytes.size(); off += 16) {
    int n = std::snprintf(line, sizeof line, "%.*s%04zx:", static_cast<int>(indent.size()),
                          indent.data(), off);
    out.append(line, static_cast<size_t>(n));
    for (size_t i = off; i < off + 16 && i < bytes.size(); ++i) {
      n = std::snprintf(line, sizeof line, " %02x", bytes[i]);
      out.append(line, static_cast<size_t>(n));
    }
    out.push_back('\n');
  }
  return out;
}

}  // namespace hostsim
