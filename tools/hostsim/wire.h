// Byte layouts of the ROVA wire protocol as the simulator reads and writes them.
//
// Every header segment is a table of fields (offset, size, kind, default) laid out as on
// the wire: numbers most significant byte first, text in the host code page (CCSID 37),
// flag bytes and raw fields unconverted.  The same tables drive the default images the
// checker compares requests against and the segments the reply encoder writes.
#pragma once

#include <cstdint>
#include <span>
#include <string>
#include <string_view>
#include <vector>

namespace hostsim {

using Bytes = std::vector<uint8_t>;

enum class Kind : uint8_t { Byte, U16, U32, Text, Raw };

// One field: `number` is the default of a Byte/U16/U32 field and the fill byte of a Raw
// field; `text` is the default of a Text field (PC text, padded with blanks).
struct Field {
  std::string_view name;
  uint16_t offset;
  uint16_t size;
  Kind kind;
  uint32_t number;
  std::string_view text;
};

struct Layout {
  std::string_view name;
  std::span<const Field> fields;
  uint16_t size;
};

inline constexpr uint16_t kRequestPrefixSize = 32;
inline constexpr uint16_t kReplyPrefixSize = 12;
inline constexpr uint16_t kMciSize = 32;
inline constexpr uint16_t kStateSize = 72;
inline constexpr uint16_t kSecSize = 106;
inline constexpr uint16_t kUsdSize = 256;
inline constexpr uint16_t kApplPrefixSize = 4;
inline constexpr size_t kMaxFrame = 65535;

// Segment flags of the message control information.
inline constexpr uint8_t kHasState = 0x80;
inline constexpr uint8_t kHasSecurity = 0x40;
inline constexpr uint8_t kHasUserData = 0x20;
inline constexpr uint8_t kHasAppl = 0x10;
// Chain flags.
inline constexpr uint8_t kFirst = 0x80;
inline constexpr uint8_t kMiddle = 0x40;
inline constexpr uint8_t kLast = 0x20;
// Message types.
inline constexpr uint8_t kTypeData = 0x80;
inline constexpr uint8_t kTypeTransaction = 0x40;
inline constexpr uint8_t kTypeResponse = 0x20;
inline constexpr uint8_t kTypeExit = 0x08;

extern const Layout kRequestPrefix;
extern const Layout kReplyPrefix;
extern const Layout kMci;
extern const Layout kState;
extern const Layout kSecurity;
extern const Layout kUserData;
extern const Layout kApplPrefix;

// The field of that name; aborts on an unknown name (a programming error).
const Field& field(const Layout& layout, std::string_view name);
// The field that holds byte `offset` of the layout, or null.
const Field* fieldAt(const Layout& layout, size_t offset);

// The layout with every field at its default, in wire form.
Bytes defaultImage(const Layout& layout);

// Big-endian reads and writes; callers check the bounds first.
uint16_t getU16(std::span<const uint8_t> b, size_t off);
uint32_t getU32(std::span<const uint8_t> b, size_t off);
void putU16(std::span<uint8_t> b, size_t off, uint16_t v);
void putU32(std::span<uint8_t> b, size_t off, uint32_t v);

// Field access by name on a segment image in wire form.
uint32_t getNumber(std::span<const uint8_t> seg, const Layout& layout, std::string_view name);
std::string getText(std::span<const uint8_t> seg, const Layout& layout, std::string_view name);
std::span<const uint8_t> getRaw(std::span<const uint8_t> seg, const Layout& layout,
                                std::string_view name);
void setNumber(std::span<uint8_t> seg, const Layout& layout, std::string_view name, uint32_t v);
// Writes PC text converted to the host code page, cut or padded with blanks to the field.
void setText(std::span<uint8_t> seg, const Layout& layout, std::string_view name,
             std::string_view text);
void setRaw(std::span<uint8_t> seg, const Layout& layout, std::string_view name,
            std::span<const uint8_t> bytes);

// Text helpers.
std::string trimRight(std::string_view s);
std::string padRight(std::string_view s, size_t width);
std::string hexDump(std::span<const uint8_t> bytes, std::string_view indent);

}  // namespace hostsim
