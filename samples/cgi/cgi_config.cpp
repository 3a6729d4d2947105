/*
 * Turns "key = value" text into a CgiConfig. loadConfig reads the file and derives the base
 * directory, then parseConfig cuts the text into lines, finds each key in the kKeys table and has
 * store check and write the value by the row's kind. Parsing fills a local result that reaches the
 * caller after the last check, so refused text leaves the caller's config as it was. A reason
 * grows on its way out: store words the problem, parseConfig puts the line number and key before
 * it, and loadConfig the path.
 */
#include "cgi_config.h"

#include <array>
#include <fstream>
#include <sstream>

#include "request_guard.h"

namespace ztkcgi {
namespace {

enum class Kind { kText, kName8, kPort, kPath, kUrlPath, kYesNo, kMethods, kOrigins, kConnections };

struct KeyRow {
  std::string_view key;
  std::string CgiConfig::*text;  // null for the keys that are not one text
  Kind kind;
  bool required;
};

// A row without a field pointer needs a kind that store finishes inside its switch, because the
// code after the switch writes through the pointer. Missing keys are reported in this order.
constexpr std::array<KeyRow, 15> kKeys{{
    {"transaction", &CgiConfig::transaction, Kind::kText, true},
    {"descriptor", &CgiConfig::descriptor, Kind::kPath, true},
    {"lpage", &CgiConfig::lpage, Kind::kText, true},
    {"host", &CgiConfig::host, Kind::kText, true},
    {"port", &CgiConfig::port, Kind::kPort, true},
    {"txr", &CgiConfig::txr, Kind::kName8, true},
    {"registry", &CgiConfig::registry, Kind::kPath, false},
    {"title", &CgiConfig::title, Kind::kText, false},
    {"hostlabel", &CgiConfig::hostLabel, Kind::kText, false},
    {"assets", &CgiConfig::assets, Kind::kUrlPath, false},
    {"group", &CgiConfig::group, Kind::kName8, false},
    {"credentials", nullptr, Kind::kYesNo, false},
    {"methods", nullptr, Kind::kMethods, false},
    {"origins", nullptr, Kind::kOrigins, false},
    {"connections", nullptr, Kind::kConnections, false},
}};

// Counts '\r' as a blank so that lines ending in CRLF parse like the others. The result is a view
// into the argument.
std::string_view trim(std::string_view s) {
  const char* blanks = " \t\r";
  size_t b = s.find_first_not_of(blanks);
  if (b == std::string_view::npos) return {};
  size_t e = s.find_last_not_of(blanks);
  return s.substr(b, e - b + 1);
}

bool validPort(std::string_view v) {
  // The length limit keeps n at 99999 or less, so the sum below cannot overflow; 65536 passes here
  // and fails the range check at the end.
  if (v.empty() || v.size() > 5) return false;
  unsigned n = 0;
  for (char c : v) {
    if (c < '0' || c > '9') return false;
    n = n * 10 + static_cast<unsigned>(c - '0');
  }
  return n >= 1 && n <= 65535;
}

// The words of a list value, separated by blanks.
std::vector<std::string_view> words(std::string_view value) {
  std::vector<std::string_view> out;
  size_t pos = 0;
  while ((pos = value.find_first_not_of(" \t", pos)) != std::string_view::npos) {
    size_t end = value.find_first_of(" \t", pos);
    if (end == std::string_view::npos) end = value.size();
    out.push_back(value.substr(pos, end - pos));
    pos = end;
  }
  return out;
}

// "POST" or "GET POST" (in either order): the forms always post.
bool storeMethods(std::string_view value, CgiConfig& config, std::string& problem) {
  bool get = false, post = false;
  for (std::string_view w : words(value)) {
    bool& seen = w == "GET" ? get : post;
    // Any word other than GET picks the post flag, so the word itself must be checked as well. In
    // "GET POST GET" the third word finds its flag already set and is refused.
    if ((w != "GET" && w != "POST") || seen) {
      problem = "must be POST or GET POST";
      return false;
    }
    seen = true;
  }
  // An empty value has no words and ends up here too.
  if (!post) {
    problem = "must name POST (the forms post)";
    return false;
  }
  config.allowGet = get;
  return true;
}

// One bad word refuses the whole list; config.origins is replaced once every word has been
// normalised.
bool storeOrigins(std::string_view value, CgiConfig& config, std::string& problem) {
  std::vector<std::string> origins;
  for (std::string_view w : words(value)) {
    std::string origin;
    if (!normalOrigin(w, origin)) {
      problem =
          "holds \"" + std::string(w) + "\", which is not an origin like https://www.example.com";
      return false;
    }
    origins.push_back(std::move(origin));
  }
  if (origins.empty()) {
    problem = "must not be empty";
    return false;
  }
  config.origins = std::move(origins);
  return true;
}

// Checks one value by its kind; stores it on success.
bool store(const KeyRow& row, std::string_view value, const std::string& baseDir, CgiConfig& config,
           std::string& problem) {
  // Kinds that do not fill a single text field return from their case; the others break to the
  // shared storing code below.
  switch (row.kind) {
    case Kind::kYesNo:
      if (value != "yes" && value != "no") {
        problem = "must be yes or no";
        return false;
      }
      config.credentials = value == "yes";
      return true;
    case Kind::kMethods:
      return storeMethods(value, config, problem);
    case Kind::kOrigins:
      return storeOrigins(value, config, problem);
    case Kind::kConnections:
      if (value != "persistent" && value != "nonpersistent") {
        problem = "must be persistent or nonpersistent";
        return false;
      }
      config.connections = value == "persistent" ? 1 : 0;
      return true;
    case Kind::kPort:
      if (!validPort(value)) {
        problem = "must be a port number from 1 to 65535";
        return false;
      }
      break;
    case Kind::kName8:
      // An empty value passes here: the required check below refuses it for txr, while group may
      // be empty.
      if (value.size() > 8) {
        problem = "must have at most 8 characters";
        return false;
      }
      break;
    // An explicit empty value is refused, so the default path applies when the key is left out.
    case Kind::kUrlPath:
      // Written into attributes of every page: a path on the site itself ("//" would name
      // another host), of plain characters.
      if (value.empty() || value.front() != '/' || value.starts_with("//") ||
          value.find_first_of("\"'<>&?# \t") != std::string_view::npos) {
        problem = "must be a URL path starting with /";
        return false;
      }
      break;
    case Kind::kText:
    case Kind::kPath:
      break;
  }
  if (value.empty() && row.required) {
    problem = "must not be empty";
    return false;
  }
  std::string text(value);
  // With base "/srv/cgi", "d/p.desc" becomes "/srv/cgi/d/p.desc". An empty optional path stays
  // empty instead of turning into the base directory.
  if (row.kind == Kind::kPath && !text.empty() && text.front() != '/' && !baseDir.empty())
    text = baseDir + "/" + text;
  config.*row.text = std::move(text);
  return true;
}

}  // namespace

bool parseConfig(std::string_view text, const std::string& baseDir, CgiConfig& config,
                 std::string& why) {
  CgiConfig result;
  std::array<bool, kKeys.size()> seen{};
  size_t lineNo = 0;
  size_t pos = 0;
  while (pos < text.size()) {
    size_t end = text.find('\n', pos);
    if (end == std::string_view::npos) end = text.size();
    std::string_view line = trim(text.substr(pos, end - pos));
    // Steps past the newline; after a last line without one, pos is text.size() + 1 and the loop
    // ends.
    pos = end + 1;
    // Counted before blank and comment lines are skipped, so that reported numbers match the file.
    ++lineNo;
    if (line.empty() || line.front() == '#') continue;
    // The first '=' splits the line, so a value may contain more of them. A '#' further along the
    // line belongs to the value.
    size_t eq = line.find('=');
    if (eq == std::string_view::npos) {
      why = "line " + std::to_string(lineNo) + ": expected key = value";
      return false;
    }
    std::string_view key = trim(line.substr(0, eq));
    std::string_view value = trim(line.substr(eq + 1));
    size_t i = 0;
    while (i < kKeys.size() && kKeys[i].key != key) ++i;
    if (i == kKeys.size()) {
      why = "line " + std::to_string(lineNo) + ": unknown key \"" + std::string(key) + "\"";
      return false;
    }
    // Tracked by row, not by looking at the field, so a key set to an empty value still counts as
    // set.
    if (seen[i]) {
      why = "line " + std::to_string(lineNo) + ": " + std::string(key) + " is set twice";
      return false;
    }
    seen[i] = true;
    std::string problem;
    if (!store(kKeys[i], value, baseDir, result, problem)) {
      why = "line " + std::to_string(lineNo) + ": " + std::string(key) + " " + problem;
      return false;
    }
  }
  for (size_t i = 0; i < kKeys.size(); ++i) {
    if (kKeys[i].required && !seen[i]) {
      why = "missing key " + std::string(kKeys[i].key);
      return false;
    }
  }
  // "title =" with no value gets the same default as a missing title.
  if (result.title.empty()) {
    result.title = result.transaction;
    result.untitled = true;
  }
  // The default comes before the stripping: "/" is reduced to an empty prefix and must not then be
  // taken for unset. "/static/ztk/" becomes "/static/ztk".
  if (result.assets.empty()) result.assets = "/ztk";
  while (!result.assets.empty() && result.assets.back() == '/') result.assets.pop_back();
  config = std::move(result);
  return true;
}

CgiError loadConfig(const std::string& path, CgiConfig& config, std::string& why) {
  std::ifstream in(path, std::ios::binary);
  if (!in) {
    why = "cannot open " + path;
    return CgiError::kNoConfig;
  }
  std::ostringstream text;
  text << in.rdbuf();
  if (in.bad()) {
    why = "cannot read " + path;
    return CgiError::kNoConfig;
  }
  // "x.conf" gives ".", "/x.conf" gives "/" and "/a/x.conf" gives "/a". The root needs its own
  // case because parseConfig leaves relative paths unresolved when the base is empty.
  const size_t slash = path.rfind('/');
  const std::string baseDir = slash == std::string::npos ? std::string(".")
                              : slash == 0               ? std::string("/")
                                                         : path.substr(0, slash);
  if (!parseConfig(text.str(), baseDir, config, why)) {
    why = path + ": " + why;
    return CgiError::kBadConfig;
  }
  return CgiError::kNone;
}

std::string configPath(const char* envValue, const char* argv0) {
  // The environment value is used as it stands, without ".conf" added; with neither input the
  // result is "ztk-cgi.conf".
  if (envValue != nullptr && *envValue != '\0') return envValue;
  return std::string(argv0 != nullptr ? argv0 : "ztk-cgi") + ".conf";
}

}  // namespace ztkcgi
