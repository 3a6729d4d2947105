/*
 * Decides whether a web request may run a transaction, from its method and the origin the browser
 * reports. Origins are first brought to one spelling by normalOrigin, so that they can be compared
 * as plain strings. checkRequestSource compares the sent origin with the one requestOrigin builds
 * from the server's variables, then with the configured list. Text that does not parse as an
 * origin is refused, and no state is kept between calls.
 */
#include "request_guard.h"

#include <algorithm>

namespace ztkcgi {
namespace {

// Changes ASCII letters only, whatever the locale.
char lower(char c) {
  return c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c;
}

// The sizes are compared first, as std::equal would otherwise read past the end of a shorter b.
bool sameWord(std::string_view a, std::string_view b) {
  return a.size() == b.size() && std::equal(a.begin(), a.end(), b.begin(),
                                            [](char x, char y) { return lower(x) == lower(y); });
}

// Expects a character already in lower case. Leaving out '/', '?', '@' and the space is what
// refuses paths, queries and user names.
bool isHostChar(char c) {
  return (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '-' || c == '.' || c == '_' ||
         c == '~';
}

}  // namespace

// `origin` is written only on success, so a caller's value survives a refusal.
bool normalOrigin(std::string_view text, std::string& origin) {
  const size_t sep = text.find("://");
  if (sep == std::string_view::npos) return false;
  std::string scheme;
  for (char c : text.substr(0, sep)) scheme.push_back(lower(c));
  if (scheme != "http" && scheme != "https") return false;
  std::string_view authority = text.substr(sep + 3);
  // Only one slash is dropped; a second one stays in the host or port and is refused there.
  if (!authority.empty() && authority.back() == '/')
    authority.remove_suffix(1);  // "https://a.example/"

  std::string host;
  std::string_view rest;
  if (!authority.empty() && authority.front() == '[') {  // an IPv6 literal
    const size_t close = authority.find(']');
    // A closing bracket at position 1 means "[]", an address with nothing in it.
    if (close == std::string_view::npos || close == 1) return false;
    for (char c : authority.substr(0, close + 1)) {
      c = lower(c);
      if (!(c == '[' || c == ']' || c == ':' || c == '.' || (c >= '0' && c <= '9') ||
            (c >= 'a' && c <= 'f')))
        return false;
      host.push_back(c);
    }
    rest = authority.substr(close + 1);
  } else {
    const size_t colon = authority.find(':');
    // Without a colon the count is npos, which takes the whole authority as host.
    for (char c : authority.substr(0, colon)) {
      c = lower(c);
      if (!isHostChar(c)) return false;
      host.push_back(c);
    }
    rest = colon == std::string_view::npos ? std::string_view{} : authority.substr(colon);
  }
  if (host.empty()) return false;

  std::string port;
  if (!rest.empty()) {
    // A colon and one to five digits, so the number below stays at or under 99999 and cannot
    // overflow.
    if (rest.front() != ':' || rest.size() < 2 || rest.size() > 6) return false;
    unsigned n = 0;
    for (char c : rest.substr(1)) {
      if (c < '0' || c > '9') return false;
      n = n * 10 + static_cast<unsigned>(c - '0');
    }
    if (n == 0 || n > 65535) return false;
    // Writing the number back also drops leading zeros: ":08080" becomes ":8080".
    if (!((scheme == "http" && n == 80) || (scheme == "https" && n == 443)))
      port = ":" + std::to_string(n);
  }
  origin = scheme + "://" + host + port;
  return true;
}

std::string requestOrigin(const EnvLookup& env) {
  const std::string_view https = envText(env, "HTTPS");
  const std::string scheme = sameWord(https, "on") || https == "1" ? "https" : "http";
  std::string authority(envText(env, "HTTP_HOST"));
  // SERVER_PORT is used only together with SERVER_NAME; HTTP_HOST brings its own port.
  if (authority.empty()) {
    authority = envText(env, "SERVER_NAME");
    const std::string_view port = envText(env, "SERVER_PORT");
    if (!port.empty()) authority += ":" + std::string(port);
  }
  std::string origin;
  if (authority.empty() || !normalOrigin(scheme + "://" + authority, origin)) return {};
  return origin;
}

CgiError checkRequestSource(const CgiConfig& config, std::string_view method,
                            const EnvLookup& env) {
  // With GET allowed, the origin headers are not looked at.
  if (method != "POST") return config.allowGet ? CgiError::kNone : CgiError::kGetNotAllowed;
  const char* sent = env("HTTP_ORIGIN");
  if (sent == nullptr || *sent == '\0')
    return envText(env, "HTTP_SEC_FETCH_SITE") == "cross-site" ? CgiError::kCrossSite
                                                               : CgiError::kNone;
  // "null" (a sandboxed frame, a local file, a redirect across sites) names no site at all.
  std::string origin;
  if (!normalOrigin(sent, origin)) return CgiError::kCrossSite;
  const std::string own = requestOrigin(env);
  if (!own.empty() && origin == own) return CgiError::kNone;
  // The match is exact, so a listed origin must already have the form that normalOrigin gives.
  return std::find(config.origins.begin(), config.origins.end(), origin) != config.origins.end()
             ? CgiError::kNone
             : CgiError::kCrossSite;
}

}  // namespace ztkcgi
