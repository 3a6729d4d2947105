// The message codec's codes and their texts, recorded by the codec and by the header
// segment routines (segments_hdr.cpp) below it.
#ifndef ZTK_COM_ZEPAMSG_CODES_H
#define ZTK_COM_ZEPAMSG_CODES_H

#include <ztk/ZTKError.h>

#include <string_view>

namespace ztk::zepamsg {

// ZTKError::error() read in place, without a call into the utility library.
inline int errorCode(const ZTKError* err) {
  return err->code;
}

// Recorded when a message has no converter to convert its headers with.
constexpr int kNoConverter = 9906;

// The text of a codec code from the codec's table ("" for a code it lacks).
const char* codecText(int code);
// Records `code` with its table text followed by `suffix`.
void record(ZTKError* err, int code, std::string_view suffix);

}  // namespace ztk::zepamsg

#endif
