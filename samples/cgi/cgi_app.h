// One run of the sample CGI program: configuration, request, the host transaction through
// the runtime, and the whole HTML answer.
#ifndef ZTK_SAMPLES_CGI_APP_H
#define ZTK_SAMPLES_CGI_APP_H

#include <functional>
#include <string>
#include <string_view>

#include "cgi_request.h"

namespace ztkcgi {

struct CgiContext {
  EnvLookup env;                              // the CGI environment
  int bodyFd = 0;                             // where a POST body is read from
  std::string configFile;                     // the server-side configuration of the transaction
  std::function<void(std::string_view)> log;  // a line for the web server's error log
};

// Runs one request and returns the answer: CGI header and page.  A malformed request or
// a broken configuration gives an error page without any host traffic.
std::string runCgi(const CgiContext& context);

// The page that starts the transaction, without CGI header, for a static copy in the web
// server's document root.  The form posts to SCRIPT_NAME.  Empty (with a log line) when the
// configuration or the descriptor cannot be loaded.
std::string formPage(const CgiContext& context);

}  // namespace ztkcgi

#endif
