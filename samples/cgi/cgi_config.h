// The server-side configuration of one transaction of the sample CGI program: a small
// text file of "key = value" lines that names the descriptor, the host connection and
// the installation settings.  Nothing a browser sends can change these values.
#ifndef ZTK_SAMPLES_CGI_CONFIG_H
#define ZTK_SAMPLES_CGI_CONFIG_H

#include <string>
#include <string_view>
#include <vector>

#include "cgi_errors.h"

namespace ztkcgi {

struct CgiConfig {
  std::string transaction;   // request name; also names the trace file (required)
  std::string descriptor;    // the screen descriptor file (required; relative to the file)
  std::string lpage;         // the first input LPAGE (required)
  std::string host;          // host name of the ROVA server (required)
  std::string port;          // its TCP port, 1..65535 (required)
  std::string txr;           // the TXR system name, 1..8 characters (required)
  std::string registry;      // registry file exported as ZTK_REGISTRY (optional)
  std::string title;         // display name: page title, heading (default: transaction)
  std::string hostLabel;     // how the pages name the host system (optional; no address)
  std::string assets;        // URL path of ztk.css and ztk.js (default "/ztk")
  std::string group;         // host group sent with a typed-in user ID (optional)
  bool credentials = false;  // the form asks for a user ID and password ("yes"/"no")
  bool allowGet = false;     // a GET with a query runs the transaction ("methods = GET POST")
  bool untitled = false;     // no title was configured
  std::vector<std::string> origins;  // other sites whose forms may post here, normalised
  // Kept host connections in a long-lived server ("persistent" 1, "nonpersistent" 0; unset
  // -1: the installation's registry value CONNTYPE decides).  ztk-cgi never keeps one.
  int connections = -1;
};

// Parses configuration text.  Relative paths are taken relative to `baseDir`.  Returns
// true on success; otherwise false with a one-line reason (line number and key) in `why`.
// Unknown, repeated or missing keys and bad values are refused.
bool parseConfig(std::string_view text, const std::string& baseDir, CgiConfig& config,
                 std::string& why);

// Reads and parses the file at `path`.  Returns kNone, kNoConfig when the file cannot be
// read or kBadConfig when it is not valid, with a reason in `why`.
CgiError loadConfig(const std::string& path, CgiConfig& config, std::string& why);

// The configuration file the program reads: the environment value ZTK_CGI_CONFIG when it
// is set and not empty, else the program path `argv0` with ".conf" appended.
std::string configPath(const char* envValue, const char* argv0);

}  // namespace ztkcgi

#endif
