// The check that ztk-fcgi makes of a FastCGI connection's bytes before libfcgi reads them:
// the start of one request (FCGI_BEGIN_REQUEST for the responder role, then its
// FCGI_PARAMS stream up to the empty record that ends it) must be well formed and small.
// libfcgi itself takes any length a record or a name-value pair announces and waits for
// it, so a cut, malformed or oversized stream would hold a worker or its memory; checked
// here first, it is refused and the connection closed.
//
// The check reads nothing itself: the worker peeks at the socket (MSG_PEEK) and hands the
// bytes seen so far, from the connection's next unread byte on; libfcgi then reads them
// again as it always does.  Pure and without state: the fuzz target fuzz/fcgi_guard feeds
// it any bytes.
#ifndef ZTK_SAMPLES_FCGI_GUARD_H
#define ZTK_SAMPLES_FCGI_GUARD_H

#include <cstddef>
#include <cstdint>
#include <string_view>

namespace ztkfcgi {

// FastCGI record types and roles used here (FastCGI 1.0).
inline constexpr uint8_t kBeginRequest = 1;
inline constexpr uint8_t kAbortRequest = 2;
inline constexpr uint8_t kEndRequest = 3;
inline constexpr uint8_t kParams = 4;
inline constexpr uint8_t kStdin = 5;
inline constexpr uint8_t kStdout = 6;
inline constexpr uint8_t kGetValues = 9;
inline constexpr uint16_t kResponder = 1;

// The largest FCGI_PARAMS stream accepted (the names and values with their lengths): a
// query string of the most that the request handler takes (64 KiB, refused there with its
// own page beyond) and 8 KiB for the other variables.
inline constexpr size_t kMaxParamsBytes = 72 * 1024;
// The most bytes looked at for one request's start: the params, the records' headers and
// padding, a few management records before it.
inline constexpr size_t kMaxStartBytes = kMaxParamsBytes + 16 * 1024;

enum class Verdict {
  kNeedMore,  // well formed so far; more bytes are needed to decide
  kReady,     // a whole, well-formed request start: libfcgi may read it
  kRefuse,    // malformed or too large: refuse the request, close the connection
};

struct GuardResult {
  Verdict verdict = Verdict::kNeedMore;
  const char* reason = "";  // for kRefuse: a short text for the log
  uint16_t requestId = 0;   // once the FCGI_BEGIN_REQUEST was seen (else 0)
  size_t used = 0;          // for kReady: the bytes of the request start
};

// Checks `bytes`, the connection's unread bytes so far.  Management records (request ID 0,
// FCGI_GET_VALUES only) may come first; then FCGI_BEGIN_REQUEST with the responder role and
// a request ID not 0, then FCGI_PARAMS records of that request whose contents, joined, are
// whole name-value pairs of at most kMaxParamsBytes, ended by an empty FCGI_PARAMS record.
// Any other record in between (another request: no multiplexing; an abort; stdin before
// the params end) is refused, as is a version other than 1 and a padded
// FCGI_BEGIN_REQUEST (libfcgi would read its padding as the next record).
GuardResult checkRequestStart(std::string_view bytes, size_t maxParams = kMaxParamsBytes);

}  // namespace ztkfcgi

#endif
