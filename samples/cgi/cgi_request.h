// Reading one CGI request: the method and form data from the environment that the web
// server sets (REQUEST_METHOD, QUERY_STRING, CONTENT_LENGTH, CONTENT_TYPE) and, for POST,
// exactly CONTENT_LENGTH bytes of body from the standard input.
#ifndef ZTK_SAMPLES_CGI_REQUEST_H
#define ZTK_SAMPLES_CGI_REQUEST_H

#include <cstddef>
#include <functional>
#include <string>
#include <string_view>
#include <vector>

#include "cgi_errors.h"
#include "form_decode.h"

namespace ztkcgi {

// Looks up one environment variable; null when it is not set.
using EnvLookup = std::function<const char*(const char*)>;

// The variable's value; empty when it is not set.
std::string_view envText(const EnvLookup& env, const char* name);

// The largest query string or body the program accepts.
inline constexpr size_t kMaxFormBytes = 64 * 1024;

struct CgiRequest {
  std::string method;             // "GET" or "POST"
  std::vector<FormField> fields;  // decoded form fields, in order
  bool submitted = false;         // false for a GET without query string: a first visit
};

// Where a POST body comes from: a CGI program's standard input, or a FastCGI request's
// stdin stream.  `read` gives up to n bytes (the count, 0 at the end of the body, -1 on an
// error); `hasExtra` tells whether a byte beyond the announced length is there (and may
// consume it: the request is refused then).
struct BodySource {
  std::function<long(char* buf, size_t n)> read;
  std::function<bool()> hasExtra;
};

// The body source of a file descriptor: read(2), and an extra byte only when one is
// already there (waiting could hang on a server that keeps the pipe open).
BodySource fdBodySource(int fd);

// Reads the request.  The body is read from `body` (POST only, never beyond
// CONTENT_LENGTH).  Returns kNone, or the error that makes the request malformed: a bad
// method or content type, a missing, non-numeric or too large CONTENT_LENGTH, a body
// shorter or longer than announced, or form data that does not decode.
CgiError readRequest(const EnvLookup& env, const BodySource& body, CgiRequest& request);
// The same, with the body read from the descriptor `bodyFd`.
CgiError readRequest(const EnvLookup& env, int bodyFd, CgiRequest& request);

}  // namespace ztkcgi

#endif
