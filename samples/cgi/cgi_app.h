// One run of the sample CGI program: configuration, request, the host transaction through
// the runtime, and the whole HTML answer.
#ifndef ZTK_SAMPLES_CGI_APP_H
#define ZTK_SAMPLES_CGI_APP_H

#include <functional>
#include <memory>
#include <string>
#include <string_view>

#include "cgi_config.h"
#include "cgi_request.h"

class TcpZepaPool;

namespace ztkcgi {

class FormatView;

// Where a request's installation files come from.  Without one (ztk-cgi) each request reads
// them; a long-lived server passes one that keeps them while the files stay the same, and
// gives the same answers (errors included) as a fresh read would.
class SiteFiles {
 public:
  virtual ~SiteFiles() = default;
  // As loadConfig (cgi_config.h).
  virtual CgiError config(const std::string& path, CgiConfig& config, std::string& why) = 0;
  // The loaded descriptor at `path`, or null with a reason in `why` (as FormatView::load).
  virtual std::shared_ptr<FormatView> descriptor(const std::string& path, std::string& why) = 0;
};

// Loads the descriptor at `path` afresh; null with a reason in `why` when it cannot.
std::shared_ptr<FormatView> loadDescriptor(const std::string& path, std::string& why);

// What a request's front door may want to know of it besides the answer.
struct CgiOutcome {
  int hostCode = 0;  // the error code of a host transaction that failed (0: none failed)
  std::string step;  // a conversation's step: "conv=ID page=LPAGE" as the request named it
};

struct CgiContext {
  EnvLookup env;                              // the CGI environment
  int bodyFd = 0;                             // where a POST body is read from ...
  BodySource body;                            // ... unless this is set (body.read not empty)
  std::string configFile;                     // the server-side configuration of the transaction
  std::function<void(std::string_view)> log;  // a line for the web server's error log
  SiteFiles* files = nullptr;                 // borrowed; null: every file is read afresh
  CgiOutcome* outcome = nullptr;              // borrowed; filled in when given
  TcpZepaPool* pool = nullptr;  // kept host connections (borrowed); null: a new one per request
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
