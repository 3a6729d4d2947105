// The command line of ztk-fcgi (see README.md beside this file).
#ifndef ZTK_SAMPLES_FCGI_OPTIONS_H
#define ZTK_SAMPLES_FCGI_OPTIONS_H

#include <cstdint>
#include <string>
#include <vector>

namespace ztkfcgi {

struct ServerOptions {
  std::string listen;        // "HOST:PORT", "[V6]:PORT" or "unix:PATH"; "" = descriptor 0
  std::string site;          // the folder of the transactions' configuration files
  int workers = 0;           // 0: the number of processors
  uint64_t maxRequests = 0;  // 0: never recycle
  int requestTimeoutS = 60;  // a request's time limit
  int stopTimeoutS = 30;     // SIGTERM: how long in-flight requests may take to finish
  std::string logFile;       // "" = standard error
  std::string statusPath;    // "" = no status page
  int reapIntervalS = 60;    // how often the conversation reaper runs (REAPAFTER set)
};

// Parses argv[1..].  False with a one-line reason in `why` on a bad or missing option.
bool parseOptions(const std::vector<std::string>& args, ServerOptions& options, std::string& why);

// The usage text.
const char* usageText();

// The transaction a SCRIPT_NAME names: its last "/"-separated segment when that is 1 to 64
// of [A-Za-z0-9_-]; otherwise "".
std::string transactionOf(const char* scriptName);

}  // namespace ztkfcgi

#endif
