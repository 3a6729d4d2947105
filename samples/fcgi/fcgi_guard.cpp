#include "fcgi_guard.h"

#include <string>

namespace ztkfcgi {
namespace {

constexpr size_t kHeader = 8;

GuardResult refuse(const char* reason, uint16_t id) {
  GuardResult r;
  r.verdict = Verdict::kRefuse;
  r.reason = reason;
  r.requestId = id;
  return r;
}

GuardResult needMore(uint16_t id) {
  GuardResult r;
  r.requestId = id;
  return r;
}

// One name or value length of a name-value pair at `at`: 1 byte below 128, else 4 bytes
// with the top bit set.  0: more bytes needed; -1: malformed (never: every value is a
// length); otherwise the bytes the length took.
int pairLength(std::string_view s, size_t at, uint32_t& length) {
  if (at >= s.size()) return 0;
  const auto b0 = static_cast<unsigned char>(s[at]);
  if (b0 < 0x80) {
    length = b0;
    return 1;
  }
  if (at + 4 > s.size()) return 0;
  length = (static_cast<uint32_t>(b0 & 0x7f) << 24) |
           (static_cast<uint32_t>(static_cast<unsigned char>(s[at + 1])) << 16) |
           (static_cast<uint32_t>(static_cast<unsigned char>(s[at + 2])) << 8) |
           static_cast<uint32_t>(static_cast<unsigned char>(s[at + 3]));
  return 4;
}

// True when the joined params are whole name-value pairs, each with a name.
bool wholePairs(std::string_view params) {
  size_t at = 0;
  while (at < params.size()) {
    uint32_t nameLength = 0, valueLength = 0;
    int n = pairLength(params, at, nameLength);
    if (n == 0) return false;
    at += static_cast<size_t>(n);
    n = pairLength(params, at, valueLength);
    if (n == 0) return false;
    at += static_cast<size_t>(n);
    if (nameLength == 0) return false;
    if (nameLength > params.size() - at || valueLength > params.size() - at - nameLength)
      return false;
    at += nameLength + valueLength;
  }
  return true;
}

}  // namespace

GuardResult checkRequestStart(std::string_view bytes, size_t maxParams) {
  size_t at = 0;
  uint16_t id = 0;
  std::string params;
  for (;;) {
    if (at >= kMaxStartBytes) return refuse("request start too large", id);
    if (bytes.size() - at < kHeader) return needMore(id);
    const auto* h = reinterpret_cast<const unsigned char*>(bytes.data() + at);
    const uint8_t version = h[0];
    const uint8_t type = h[1];
    const uint16_t recordId = static_cast<uint16_t>((h[2] << 8) | h[3]);
    const size_t contentLength = static_cast<size_t>((h[4] << 8) | h[5]);
    const size_t padding = h[6];
    if (version != 1) return refuse("not FastCGI version 1", id);
    const size_t total = kHeader + contentLength + padding;
    if (at + total > kMaxStartBytes) return refuse("request start too large", id);
    // The checks that the header alone decides come before waiting for the content.
    if (id == 0) {
      if (recordId == 0) {
        if (type != kGetValues) return refuse("unexpected management record", id);
        if (contentLength > 1024) return refuse("management record too large", id);
      } else if (type != kBeginRequest) {
        return refuse("record before FCGI_BEGIN_REQUEST", id);
      } else if (contentLength != 8) {
        return refuse("FCGI_BEGIN_REQUEST of a wrong length", id);
      } else if (padding != 0) {
        // libfcgi reads the padding of this record as the next header.
        return refuse("padded FCGI_BEGIN_REQUEST", id);
      }
    } else {
      if (recordId != id) return refuse("a second request on the connection (multiplexing)", id);
      if (type != kParams) return refuse("record other than FCGI_PARAMS before the params end", id);
      if (params.size() + contentLength > maxParams) return refuse("params too large", id);
    }
    if (bytes.size() - at < total) return needMore(id);
    std::string_view content = bytes.substr(at + kHeader, contentLength);
    at += total;
    if (id == 0) {
      if (recordId == 0) {
        // FCGI_GET_VALUES: libfcgi answers it, reading its names as it reads params.
        if (!wholePairs(content)) return refuse("malformed management record", id);
        continue;
      }
      const auto* c = reinterpret_cast<const unsigned char*>(content.data());
      const uint16_t role = static_cast<uint16_t>((c[0] << 8) | c[1]);
      if (role != kResponder) return refuse("role other than responder", recordId);
      id = recordId;
      continue;
    }
    if (contentLength == 0) {
      if (!wholePairs(params)) return refuse("malformed params", id);
      GuardResult r;
      r.verdict = Verdict::kReady;
      r.requestId = id;
      r.used = at;
      return r;
    }
    params.append(content);
  }
}

}  // namespace ztkfcgi
