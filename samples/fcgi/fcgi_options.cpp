/*
 * Turns the argument list into ServerOptions and a SCRIPT_NAME into a transaction name.
 * parseOptions walks the arguments in option and value pairs, with numeric values going through
 * one strict digit parser and its range check. Fields are written as the walk goes, so after a
 * failure the options hold whatever came before the bad one and should not be used.
 */
#include "fcgi_options.h"

#include <cstring>

namespace ztkfcgi {
namespace {

// Takes decimal digits only: no sign, space or suffix. The limit of 19 digits keeps the sum from
// overflowing, as 9999999999999999999 is still below 2^64. `out` is left alone on failure.
bool number(const std::string& text, uint64_t max, uint64_t& out) {
  if (text.empty() || text.size() > 19) return false;
  uint64_t n = 0;
  for (char c : text) {
    if (c < '0' || c > '9') return false;
    n = n * 10 + static_cast<uint64_t>(c - '0');
  }
  if (n > max) return false;
  out = n;
  return true;
}

}  // namespace

const char* usageText() {
  return "usage: ztk-fcgi --site DIR [--listen HOST:PORT | --listen unix:PATH] [--workers N]\n"
         "                [--max-requests N] [--request-timeout SECONDS]\n"
         "                [--stop-timeout SECONDS] [--log FILE] [--status PATH]\n"
         "                [--reap-interval SECONDS]\n"
         "Without --listen, descriptor 0 must be the FastCGI listening socket.\n";
}

bool parseOptions(const std::vector<std::string>& args, ServerOptions& o, std::string& why) {
  for (size_t i = 0; i < args.size(); ++i) {
    const std::string& a = args[i];
    // Tested before the value check because help takes no value. It also returns false, so the
    // caller has to look for "help" in `why` to tell it from an error.
    if (a == "--help" || a == "-h") {
      why = "help";
      return false;
    }
    // Every option from here on takes a value, so a last argument without one fails before its
    // name is looked up: an unknown "--x" at the end is reported as needing a value.
    if (i + 1 >= args.size()) {
      why = a.rfind("--", 0) == 0 ? a + " needs a value" : "unknown argument " + a;
      return false;
    }
    // The value is taken whatever it looks like, even when it starts with "--". A repeated option
    // overwrites the earlier one.
    const std::string& v = args[++i];
    uint64_t n = 0;
    if (a == "--listen") {
      o.listen = v;
    } else if (a == "--site") {
      o.site = v;
    } else if (a == "--log") {
      o.logFile = v;
    } else if (a == "--status") {
      if (v.empty() || v.front() != '/') {
        why = "--status takes a path that starts with /";
        return false;
      }
      o.statusPath = v;
    } else if (a == "--workers") {
      if (!number(v, 128, n) || n == 0) {
        why = "--workers takes a number from 1 to 128";
        return false;
      }
      o.workers = static_cast<int>(n);
    } else if (a == "--max-requests") {
      if (!number(v, UINT64_MAX / 2, n)) {
        why = "--max-requests takes a number (0: never)";
        return false;
      }
      o.maxRequests = n;
    } else if (a == "--request-timeout") {
      if (!number(v, 86400, n) || n == 0) {
        why = "--request-timeout takes seconds from 1 to 86400";
        return false;
      }
      o.requestTimeoutS = static_cast<int>(n);
    } else if (a == "--stop-timeout") {
      if (!number(v, 86400, n)) {
        why = "--stop-timeout takes seconds from 0 to 86400";
        return false;
      }
      o.stopTimeoutS = static_cast<int>(n);
    } else if (a == "--reap-interval") {
      if (!number(v, 86400, n) || n == 0) {
        why = "--reap-interval takes seconds from 1 to 86400";
        return false;
      }
      o.reapIntervalS = static_cast<int>(n);
    } else {
      why = "unknown option " + a;
      return false;
    }
  }
  // Checked after the loop so that --site may stand anywhere; an empty value counts as missing.
  if (o.site.empty()) {
    why = "--site DIR is required";
    return false;
  }
  return true;
}

std::string transactionOf(const char* scriptName) {
  if (scriptName == nullptr) return {};
  const char* slash = std::strrchr(scriptName, '/');
  const char* name = slash != nullptr ? slash + 1 : scriptName;
  size_t n = std::strlen(name);
  if (n == 0 || n > 64) return {};
  // Explicit ASCII ranges do not depend on the locale. Dots, percent signs and spaces reject the
  // whole name instead of being dropped, so ".." gives "".
  for (size_t i = 0; i < n; ++i) {
    char c = name[i];
    bool ok = (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') ||
              c == '_' || c == '-';
    if (!ok) return {};
  }
  return std::string(name, n);
}

}  // namespace ztkfcgi
