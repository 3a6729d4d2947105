#include "cgi_errors.h"

#include <array>

namespace ztkcgi {
namespace {

constexpr std::array<CgiErrorInfo, 20> kErrors{{
    {CgiError::kNone, 200, "OK", ""},
    {CgiError::kBrokenEscape, 400, "Bad Request",
     "The form data holds a broken percent escape (a \"%\" must be followed by two "
     "hexadecimal digits)."},
    {CgiError::kNulByte, 400, "Bad Request", "The form data holds a NUL character (%00)."},
    {CgiError::kBodyTooLarge, 413, "Content Too Large",
     "The form data is larger than this program accepts (64 KiB)."},
    {CgiError::kNoLength, 411, "Length Required", "The request has no CONTENT_LENGTH."},
    {CgiError::kBadLength, 400, "Bad Request", "The request's CONTENT_LENGTH is not a number."},
    {CgiError::kShortBody, 400, "Bad Request",
     "The request body is shorter than its CONTENT_LENGTH."},
    {CgiError::kLongBody, 400, "Bad Request",
     "The request body is longer than its CONTENT_LENGTH."},
    {CgiError::kBadMethod, 405, "Method Not Allowed", "Only GET and POST requests are accepted."},
    {CgiError::kBadContentType, 415, "Unsupported Media Type",
     "The form must be sent as application/x-www-form-urlencoded."},
    {CgiError::kQueryTooLarge, 414, "URI Too Long",
     "The query string is larger than this program accepts (64 KiB)."},
    {CgiError::kNoConfig, 500, "Internal Server Error",
     "The transaction's configuration file cannot be read."},
    {CgiError::kBadConfig, 500, "Internal Server Error",
     "The transaction's configuration file is not valid."},
    {CgiError::kNoDescriptor, 500, "Internal Server Error",
     "The transaction's screen descriptor cannot be loaded."},
    {CgiError::kUnknownPage, 400, "Bad Request",
     "The form names an input page that this transaction does not have."},
    {CgiError::kBadHidden, 400, "Bad Request",
     "The conversation's hidden fields are missing or not valid; start again from the "
     "first page."},
    {CgiError::kBadSignature, 400, "Bad Request",
     "This conversation page was not written by this gateway or has been changed; start "
     "again from the first page."},
    {CgiError::kNoPageKey, 500, "Internal Server Error",
     "The gateway cannot sign or check its conversation pages; tell the administrator."},
    {CgiError::kGetNotAllowed, 405, "Method Not Allowed",
     "This transaction runs only from its form; fill in the form below and send it."},
    {CgiError::kCrossSite, 403, "Forbidden",
     "The form was sent from another site; open the form on this site and send it from there."},
}};

}  // namespace

const CgiErrorInfo& cgiErrorInfo(CgiError code) {
  for (const auto& row : kErrors)
    if (row.code == code) return row;
  return kErrors[static_cast<size_t>(CgiError::kBadConfig)];
}

}  // namespace ztkcgi
