// The sample CGI program's own errors: one row per code with the HTTP status it answers
// and the text the error page shows.  These never reach the host.
#ifndef ZTK_SAMPLES_CGI_ERRORS_H
#define ZTK_SAMPLES_CGI_ERRORS_H

#include <string_view>

namespace ztkcgi {

enum class CgiError {
  kNone = 0,
  kBrokenEscape,    // "%" not followed by two hexadecimal digits
  kNulByte,         // "%00" in a name or value
  kBodyTooLarge,    // CONTENT_LENGTH above the limit
  kNoLength,        // POST without CONTENT_LENGTH
  kBadLength,       // CONTENT_LENGTH that is not a decimal number
  kShortBody,       // fewer body bytes than CONTENT_LENGTH announced
  kLongBody,        // more body bytes than CONTENT_LENGTH announced
  kBadMethod,       // neither GET nor POST
  kBadContentType,  // POST body that is not application/x-www-form-urlencoded
  kQueryTooLarge,   // QUERY_STRING above the limit
  kNoConfig,        // the server-side configuration file cannot be read
  kBadConfig,       // the configuration file has a bad, missing or repeated setting
  kNoDescriptor,    // the configured descriptor cannot be loaded
  kUnknownPage,     // a page name the descriptor does not describe
  kBadHidden,       // a conversation's hidden field that is missing or malformed
  kBadSignature,    // a conversation page whose signature is missing or wrong
  kNoPageKey,       // the key that signs conversation pages cannot be read or made
  kGetNotAllowed,   // a GET with a query for a transaction that runs from POST only
  kCrossSite,       // a POST sent from another site's page
};

struct CgiErrorInfo {
  CgiError code;
  int status;               // HTTP status of the answer
  std::string_view reason;  // HTTP reason phrase
  std::string_view text;    // what the error page tells the user
};

// The row of `code`; an unknown code gives the row of kBadConfig's internal-error kind.
const CgiErrorInfo& cgiErrorInfo(CgiError code);

}  // namespace ztkcgi

#endif
