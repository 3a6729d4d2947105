/*
 * Two constant tables give the wording of the program's own errors and of failed host
 * transactions, and a separate function turns a raw block of fixed-width error records into
 * readable lines. The two lookups scan their table from the top and return a reference into it, so
 * the result stays valid for the life of the program and a code without a row still gets a usable
 * answer. Nothing here changes shared state, so calls may come in any order.
 */
#include "cgi_errors.h"

#include <algorithm>
#include <array>
#include <vector>

namespace ztkcgi {
namespace {

// Rows stand in the order of the enum, because the fallback in cgiErrorInfo uses an enum value as
// an index. A new code needs the same position in both places and a larger array size. The two
// texts that say 64 KiB repeat kMaxFormBytes from cgi_request.h and have to change with it.
constexpr std::array<CgiErrorInfo, 21> kErrors{{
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
    {CgiError::kBadCharacter, 400, "Bad Request",
     "A field holds a character that this transaction cannot send to the host system. "
     "Change the field and send the form again."},
}};

// The row of code 0 must stay first, since hostOutcome falls back to index 0. The two flags are
// notice and startAgain, in that order.
constexpr std::array<HostOutcome, 7> kOutcomes{{
    {0, false, false,
     "The host transaction did not complete. Try again; if it fails again, give the site's "
     "operator the details below."},
    {1005, false, true,
     "This page is out of date: the conversation it belonged to was ended. Start again from "
     "the first page."},
    {1008, true, true, "The conversation is ended, as you asked."},
    {1009, false, true,
     "There is nothing to continue: this conversation has already ended. Start again from "
     "the first page."},
    {2700, false, false,
     "The host system cannot be reached at the moment. Please try again later."},
    {2702, false, false,
     "The connection to the host system broke off while the request was sent. Check whether "
     "it was done before you send it again."},
    {2703, false, false,
     "The connection to the host system broke off before its answer came. Check whether the "
     "request was done before you send it again."},
}};

}  // namespace

// Works in two passes, first collecting lines and then joining them, so that a 1011 record can
// still take back the line before it. For example, records "   0", "1011 ..." and "2700 ..." give
// only the 2700 line with dropTermination, and three lines without it.
std::string errorRecordLines(std::string_view records, bool dropTermination) {
  constexpr size_t kRecord = 100;
  constexpr size_t kCode = 4;
  auto trim = [](std::string_view s) {
    size_t b = s.find_first_not_of(' ');
    // An all-blank field ends here; going on would call substr with npos as its start, which
    // throws.
    if (b == std::string_view::npos) return std::string_view{};
    return s.substr(b, s.find_last_not_of(' ') - b + 1);
  };
  std::vector<std::string> lines;
  for (size_t at = 0; at < records.size(); at += kRecord) {
    // substr stops at the end of the input, so 230 characters give records of 100, 100 and 30.
    std::string_view record = records.substr(at, kRecord);
    std::string_view code = trim(record.substr(0, std::min(kCode, record.size())));
    // The size test matters for a cut record: with fewer than 4 characters, substr(kCode) would
    // throw.
    std::string_view text = record.size() > kCode ? trim(record.substr(kCode)) : "";
    if (dropTermination && code == "1011") {
      // Only a bare "0" is removed, that is, a code 0 record without text; one with text would
      // read "0 text" and stays.
      if (!lines.empty() && lines.back() == "0") lines.pop_back();
      continue;
    }
    std::string line(code);
    if (!text.empty()) line += " " + std::string(text);
    lines.push_back(std::move(line));
  }
  std::string out;
  for (const std::string& line : lines) {
    if (!out.empty()) out += "\n";
    out += line;
  }
  return out;
}

const HostOutcome& hostOutcome(int code) {
  for (const auto& row : kOutcomes)
    if (row.code == code) return row;
  // Code 1002, for example, has no row and ends here.
  return kOutcomes[0];
}

const CgiErrorInfo& cgiErrorInfo(CgiError code) {
  for (const auto& row : kErrors)
    if (row.code == code) return row;
  // kBadConfig has the value 12 and its row is at index 12, so this holds only while table and
  // enum keep the same order.
  return kErrors[static_cast<size_t>(CgiError::kBadConfig)];
}

}  // namespace ztkcgi
