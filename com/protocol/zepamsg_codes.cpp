// The message codec's table of texts.
#include "zepamsg_codes.h"

#include <ztk/ZepaMsg.h>

#include <string>

namespace ztk::zepamsg {

// Turns a codec code into its fixed text by a linear search of one constexpr table, and records
// code, text and a caller's suffix as a single entry of a ZTKError.
struct CodecMessage {
  int code;
  const char* text;
};

constexpr CodecMessage kCodecMessages[] = {
    {ZEPA_ROVA_ERROR, "ROVA returned error : "},
    {ZEPA_SENSE_CODE, "TXR/ZEPA returned sense code: "},
    {ZEPA_REPLY_TRUNCATED, "The reply message is truncated or its length is invalid."},
    {ZEPA_MSG_TOO_LONG, "The message is too long for its 16-bit length fields."},
    {kNoConverter, "Invalid or missing ZTKConverter object."},
};

const char* codecText(int code) {
  for (const auto& m : kCodecMessages)
    if (m.code == code) return m.text;
  // A code without a row gives an empty text rather than null, so record() can build its string
  // from it and still adds the entry, with the suffix alone.
  return "";
}

void record(ZTKError* err, int code, std::string_view suffix) {
  std::string text = codecText(code);
  text.append(suffix);
  err->addErr(code, text.c_str());
}

}  // namespace ztk::zepamsg
