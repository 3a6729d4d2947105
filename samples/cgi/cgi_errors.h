// The sample CGI program's own errors: one row per code with the HTTP status it answers
// and the text the error page shows.  These never reach the host.
#ifndef ZTK_SAMPLES_CGI_ERRORS_H
#define ZTK_SAMPLES_CGI_ERRORS_H

#include <string>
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
  kBadCharacter,    // a form value that the transaction's code page cannot hold
};

struct CgiErrorInfo {
  CgiError code;
  int status;               // HTTP status of the answer
  std::string_view reason;  // HTTP reason phrase
  std::string_view text;    // what the error page tells the user
};

// The row of `code`; an unknown code gives the row of kBadConfig's internal-error kind.
const CgiErrorInfo& cgiErrorInfo(CgiError code);

// How the pages word the outcome of a failed host transaction, by the error list's code.
struct HostOutcome {
  int code;               // ErrCode of the driver's error list; 0 for any other code
  bool notice;            // an expected outcome, not an error
  bool startAgain;        // the page offers a link back to the first page
  std::string_view text;  // what the page tells the user, and what to do
};

// The row of `code`, or the row of code 0 for a code without a row of its own.
const HostOutcome& hostOutcome(int code);

// The error records of a driver's error list (100 characters each: a 4-character code and
// a blank-padded text) as lines "CODE TEXT", blanks trimmed.  With `dropTermination` the
// records that the conversation termination adds when it had nothing to end (1011 and the
// empty record before it) are left out: a transaction that holds no conversation has none.
std::string errorRecordLines(std::string_view records, bool dropTermination);

}  // namespace ztkcgi

#endif
