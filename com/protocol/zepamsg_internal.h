// Shared between the ZepaMsg source files: flag bits, the first message's header segments
// and the wipe used for pass tickets; the codec's codes are rows of ComCode (ztkcom_codes.h).
#ifndef ZTK_COM_ZEPAMSG_INTERNAL_H
#define ZTK_COM_ZEPAMSG_INTERNAL_H

#include <ztk/ZTKError.h>

#include "ztk_support.h"

#include <cstddef>
#include <cstdint>
#include <cstring>
#include <string_view>

class ZepaMsg;

namespace ztk::zepamsg {

// MCI segment flags.
constexpr uint8_t kState = 0x80;
constexpr uint8_t kSecurity = 0x40;
constexpr uint8_t kUserData = 0x20;
constexpr uint8_t kAppl = 0x10;
// MCI chain flags.
constexpr uint8_t kFirst = 0x80;
constexpr uint8_t kMiddle = 0x40;
constexpr uint8_t kLast = 0x20;

// ZTKError::error() read in place, without a call into the utility library.
inline int errorCode(const ZTKError* err) {
  return err->code;
}

// Gives a first message (data or control) new state, security and user data segments,
// each with its defaults.
void buildFirstHeaders(ZepaMsg& m);

// Width of the name fields (descriptor, LTERM).
constexpr std::size_t kNameWidth = 8;

// An 8-byte name field as a NUL-terminated text in `out`, cut at its first blank.
inline void cutName(const char* field, char (&out)[kNameWidth + 1]) {
  std::memcpy(out, field, kNameWidth);
  out[kNameWidth] = '\0';
  if (char* blank = std::strchr(out, ' ')) *blank = '\0';
}

using ztk::wipe;

}  // namespace ztk::zepamsg

#endif
