// Which requests may run a transaction.  A link or an image on any page can make a browser
// send a GET, and a form on any site can make it send a POST with the user's session: so a
// transaction runs from a POST unless its configuration allows GET too, and a POST that the
// browser says comes from another site is refused unless the configuration lists that site.
#ifndef ZTK_SAMPLES_CGI_REQUEST_GUARD_H
#define ZTK_SAMPLES_CGI_REQUEST_GUARD_H

#include <string>
#include <string_view>

#include "cgi_config.h"
#include "cgi_errors.h"
#include "cgi_request.h"

namespace ztkcgi {

// `text` as an origin "scheme://host[:port]" for comparison: scheme and host in lower case,
// the scheme's default port left out.  Only http and https, no path, no user.  False when
// `text` is not such an origin.
bool normalOrigin(std::string_view text, std::string& origin);

// The origin the request was sent to: https when HTTPS is "on" or "1", the host and port
// of HTTP_HOST, or without it SERVER_NAME and SERVER_PORT.  Empty when they make none.
std::string requestOrigin(const EnvLookup& env);

// kNone when a submitted request of `method` ("GET" or "POST") may run the transaction;
// kGetNotAllowed for a GET that the configuration does not allow; kCrossSite for a POST
// whose Origin is neither the request's own nor one the configuration lists, or that
// comes without Origin but with "Sec-Fetch-Site: cross-site".
CgiError checkRequestSource(const CgiConfig& config, std::string_view method, const EnvLookup& env);

}  // namespace ztkcgi

#endif
