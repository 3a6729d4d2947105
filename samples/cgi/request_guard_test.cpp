/*
 * Runs the request guard on tables of cases, without a web server. A map stands in for the
 * server's variables, and lookup turns it into the EnvLookup that the guard reads. The first table
 * covers the spelling of origins, the second the origin built from the server's variables, and the
 * third the final decision, which rests on both.
 */
#include "request_guard.h"

#include <gtest/gtest.h>

#include <map>
#include <string>

namespace ztkcgi {
namespace {

using Env = std::map<std::string, std::string>;

// The result refers to `env` and returns pointers into its strings, so the map must outlive it and
// stay unchanged. A missing name gives null and a present but empty one gives "", two cases the
// guard has to handle.
EnvLookup lookup(const Env& env) {
  return [&env](const char* name) -> const char* {
    auto it = env.find(name);
    return it != env.end() ? it->second.c_str() : nullptr;
  };
}

TEST(RequestGuard, NormalOrigins) {
  // The default port depends on the scheme: 443 is dropped after https but kept after http. Ports
  // 0 and 65536 lie just outside the accepted range.
  const struct {
    const char* text;
    const char* origin;  // null: not an origin
  } cases[] = {
      {"http://a.example", "http://a.example"},
      {"HTTPS://A.Example", "https://a.example"},
      {"http://a.example:80", "http://a.example"},
      {"https://a.example:443", "https://a.example"},
      {"http://a.example:443", "http://a.example:443"},
      {"https://a.example:8443/", "https://a.example:8443"},
      {"http://127.0.0.1:8080", "http://127.0.0.1:8080"},
      {"http://[::1]:8080", "http://[::1]:8080"},
      {"http://[::FFFF:7f00:1]", "http://[::ffff:7f00:1]"},
      {"null", nullptr},
      {"", nullptr},
      {"a.example", nullptr},
      {"ftp://a.example", nullptr},
      {"http://", nullptr},
      {"http://:80", nullptr},
      {"http://a.example:", nullptr},
      {"http://a.example:0", nullptr},
      {"http://a.example:65536", nullptr},
      {"http://a.example:8x", nullptr},
      {"http://a.example/path", nullptr},
      {"http://a.example?q", nullptr},
      {"http://user@a.example", nullptr},
      {"http://a example", nullptr},
      {"http://[::1", nullptr},
      {"http://[]", nullptr},
      {"http://[::1]x", nullptr},
  };
  for (const auto& c : cases) {
    // A marker value, to show that a refused text leaves the output as it was.
    std::string origin = "untouched";
    EXPECT_EQ(normalOrigin(c.text, origin), c.origin != nullptr) << c.text;
    EXPECT_EQ(origin, c.origin != nullptr ? c.origin : "untouched") << c.text;
  }
}

TEST(RequestGuard, RequestOriginFromTheServersVariables) {
  // In the first row HTTP_HOST has no port, and the 8080 of SERVER_PORT must not be added to it. A
  // host with a path, or no variables at all, gives an empty origin.
  const struct {
    Env env;
    const char* origin;
  } cases[] = {
      {{{"HTTP_HOST", "Gw.Example"}, {"SERVER_NAME", "other"}, {"SERVER_PORT", "8080"}},
       "http://gw.example"},
      {{{"HTTP_HOST", "gw.example:8080"}}, "http://gw.example:8080"},
      {{{"HTTP_HOST", "gw.example:443"}, {"HTTPS", "on"}}, "https://gw.example"},
      {{{"HTTP_HOST", "gw.example"}, {"HTTPS", "ON"}}, "https://gw.example"},
      {{{"HTTP_HOST", "gw.example"}, {"HTTPS", "1"}}, "https://gw.example"},
      {{{"HTTP_HOST", "gw.example"}, {"HTTPS", "off"}}, "http://gw.example"},
      {{{"SERVER_NAME", "gw.example"}, {"SERVER_PORT", "80"}}, "http://gw.example"},
      {{{"SERVER_NAME", "gw.example"}, {"SERVER_PORT", "8443"}, {"HTTPS", "on"}},
       "https://gw.example:8443"},
      {{{"SERVER_NAME", "gw.example"}}, "http://gw.example"},
      {{{"HTTP_HOST", "gw.example/x"}}, ""},
      {{}, ""},
  };
  for (const auto& c : cases) EXPECT_EQ(requestOrigin(lookup(c.env)), c.origin) << c.origin;
}

TEST(RequestGuard, WhoMayRunTheTransaction) {
  CgiConfig config;
  // Written in normal form, since the guard compares it as it stands.
  config.origins = {"https://portal.example"};
  const Env own = {{"HTTP_HOST", "gw.example"}, {"HTTPS", "on"}};
  // Works on a copy of `own`, so the additions of one case do not reach the next.
  auto with = [&](Env more) {
    Env env = own;
    for (auto& [k, v] : more) env[k] = v;
    return env;
  };
  const struct {
    const char* what;
    bool allowGet;
    const char* method;
    Env env;
    CgiError expected;
  } cases[] = {
      {"GET, POST only", false, "GET", own, CgiError::kGetNotAllowed},
      {"GET allowed", true, "GET", own, CgiError::kNone},
      {"GET allowed, from anywhere", true, "GET", with({{"HTTP_SEC_FETCH_SITE", "cross-site"}}),
       CgiError::kNone},
      {"POST, own origin", false, "POST", with({{"HTTP_ORIGIN", "https://gw.example"}}),
       CgiError::kNone},
      {"POST, listed origin", false, "POST", with({{"HTTP_ORIGIN", "https://portal.example"}}),
       CgiError::kNone},
      {"POST, other origin", false, "POST", with({{"HTTP_ORIGIN", "https://evil.example"}}),
       CgiError::kCrossSite},
      {"POST, null origin", false, "POST", with({{"HTTP_ORIGIN", "null"}}), CgiError::kCrossSite},
      {"POST, no origin, cross-site", false, "POST", with({{"HTTP_SEC_FETCH_SITE", "cross-site"}}),
       CgiError::kCrossSite},
      {"POST, no origin, same-site", false, "POST", with({{"HTTP_SEC_FETCH_SITE", "same-site"}}),
       CgiError::kNone},
      {"POST, empty origin, none", false, "POST", with({{"HTTP_ORIGIN", ""}}), CgiError::kNone},
      {"POST, no host of its own",
       false,
       "POST",
       {{"HTTP_ORIGIN", "http://gw.example"}},
       CgiError::kCrossSite},
  };
  for (const auto& c : cases) {
    // The only setting that changes between cases; the list of origins stays the same.
    config.allowGet = c.allowGet;
    EXPECT_EQ(checkRequestSource(config, c.method, lookup(c.env)), c.expected) << c.what;
  }
}

}  // namespace
}  // namespace ztkcgi
