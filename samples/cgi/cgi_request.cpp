#include "cgi_request.h"

#include <poll.h>
#include <unistd.h>

#include <string.h>

#include <cctype>
#include <cerrno>
#include <string_view>

namespace ztkcgi {

std::string_view envText(const EnvLookup& env, const char* name) {
  const char* v = env(name);
  return v != nullptr ? std::string_view(v) : std::string_view{};
}

namespace {

bool isFormType(std::string_view type) {
  // The media type, without parameters such as "; charset=...", compared without case.
  size_t semi = type.find(';');
  // Without a ";" semi is npos, and substr then takes the whole text.
  std::string_view media = type.substr(0, semi);
  while (!media.empty() && (media.back() == ' ' || media.back() == '\t')) media.remove_suffix(1);
  while (!media.empty() && (media.front() == ' ' || media.front() == '\t')) media.remove_prefix(1);
  constexpr std::string_view kForm = "application/x-www-form-urlencoded";
  if (media.size() != kForm.size()) return false;
  for (size_t i = 0; i < kForm.size(); ++i)
    if (std::tolower(static_cast<unsigned char>(media[i])) != kForm[i]) return false;
  return true;
}

CgiError parseLength(std::string_view text, size_t& length) {
  if (text.empty()) return CgiError::kNoLength;
  length = 0;
  for (char c : text) {
    if (c < '0' || c > '9') return CgiError::kBadLength;
    length = length * 10 + static_cast<size_t>(c - '0');
    // Testing after each digit keeps length small enough never to overflow: "99999999999" stops at
    // its fifth digit, while 65536 itself still passes.
    if (length > kMaxFormBytes) return CgiError::kBodyTooLarge;
  }
  return CgiError::kNone;
}

// A signal can interrupt read before any data arrives; that is retried, not taken for a failure.
ssize_t readSome(int fd, char* buf, size_t n) {
  for (;;) {
    ssize_t got = ::read(fd, buf, n);
    if (got >= 0 || errno != EINTR) return got;
  }
}

// True when the body source has a byte ready beyond what was announced.  Only data that
// is already there counts: waiting could hang on a server that keeps the pipe open.
bool hasExtraByte(int fd) {
  pollfd p{fd, POLLIN, 0};
  int ready;
  do {
    ready = ::poll(&p, 1, 0);
  } while (ready < 0 && errno == EINTR);
  if (ready <= 0 || (p.revents & POLLIN) == 0) return false;
  char extra;
  // Readiness alone is no proof of data, as a regular file at its end also polls readable; read
  // then returns 0 and the body counts as complete.
  return readSome(fd, &extra, 1) > 0;
}

CgiError readBody(const EnvLookup& env, const BodySource& source, std::string& body) {
  if (!isFormType(envText(env, "CONTENT_TYPE"))) return CgiError::kBadContentType;
  size_t length = 0;
  if (CgiError e = parseLength(envText(env, "CONTENT_LENGTH"), length); e != CgiError::kNone)
    return e;
  body.assign(length, '\0');
  size_t have = 0;
  while (have < length) {
    long got = source.read(body.data() + have, length - have);
    if (got <= 0) return CgiError::kShortBody;
    have += static_cast<size_t>(got);
  }
  return source.hasExtra() ? CgiError::kLongBody : CgiError::kNone;
}

}  // namespace

BodySource fdBodySource(int fd) {
  return {[fd](char* buf, size_t n) -> long { return readSome(fd, buf, n); },
          [fd] { return hasExtraByte(fd); }};
}

CgiError readRequest(const EnvLookup& env, int bodyFd, CgiRequest& request) {
  return readRequest(env, fdBodySource(bodyFd), request);
}

// The raw form data, which may hold a typed-in password: wiped before its storage goes back
// (a long-lived process would otherwise hand it to a later request's allocations).
struct RawForm {
  std::string text;
  RawForm() = default;
  RawForm(const RawForm&) = delete;
  RawForm& operator=(const RawForm&) = delete;
  ~RawForm() {
    if (!text.empty()) ::explicit_bzero(text.data(), text.size());
  }
};

CgiError readRequest(const EnvLookup& env, const BodySource& body, CgiRequest& request) {
  request = CgiRequest{};
  std::string_view method = envText(env, "REQUEST_METHOD");
  RawForm raw;
  std::string& data = raw.text;
  if (method == "GET") {
    std::string_view query = envText(env, "QUERY_STRING");
    if (query.size() > kMaxFormBytes) return CgiError::kQueryTooLarge;
    data.assign(query);
    request.submitted = !query.empty();
  } else if (method == "POST") {
    if (CgiError e = readBody(env, body, data); e != CgiError::kNone) return e;
    request.submitted = true;
  } else {
    return CgiError::kBadMethod;
  }
  request.method.assign(method);
  return decodeForm(data, request.fields);
}

}  // namespace ztkcgi
