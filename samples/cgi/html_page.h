// Assembly of the whole HTML answer of the sample CGI program: the CGI header, a small
// site page around a page class's fragment, and the form for the next input.  Every text
// that does not come from a page class is HTML-escaped here.
#ifndef ZTK_SAMPLES_CGI_HTML_PAGE_H
#define ZTK_SAMPLES_CGI_HTML_PAGE_H

#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "form_decode.h"

namespace ztkcgi {

// The Content-Type that every answer carries: pages are UTF-8 whatever the transaction's
// code page (the program converts at its edges).
inline constexpr std::string_view kContentType = "text/html; charset=UTF-8";

// The text with &, <, >, " and ' replaced by character references (safe in element
// content and in quoted attribute values).
std::string htmlEscape(std::string_view text);

// One labelled text input of the next form.
struct InputSpec {
  std::string name;     // form field name
  std::string label;    // label shown before the input
  int length = 0;       // field length: the input's size and maxlength (0: no limit)
  bool secret = false;  // a password input; never given a value
  std::string value;    // initial value (ignored for a secret input)
};

// The form for the next input.
struct FormSpec {
  std::string action;             // where the form is posted (SCRIPT_NAME)
  std::string heading;            // caption above the inputs, e.g. the input page name
  std::vector<FormField> hidden;  // hidden fields, in this order
  std::vector<InputSpec> inputs;
  bool conversation = false;  // "Continue" / "End conversation" instead of "Send"
};

// What a line of text above the output tells: a plain notice or an error.
enum class NoticeKind { kNotice, kError };

struct PageSpec {
  int status = 200;       // HTTP status; a Status header is written unless 200
  std::string reason;     // its reason phrase
  std::string assets;     // URL path of ztk.css and ztk.js
  std::string title;      // document title and heading: the transaction's display name
  std::string hostLabel;  // the host system the transaction talks to (optional)
  std::string notice;     // a line of plain text above the fragment (optional)
  NoticeKind noticeKind = NoticeKind::kNotice;
  std::string startAgain;      // the URL of a "Start again" link under the notice (optional)
  std::string fragment;        // HTML from a page class, written as it is
  std::string details;         // HTML from a page class shown folded away (optional)
  std::string detailsSummary;  // the caption of the folded part
  std::optional<FormSpec> form;
};

// Header lines of every answer: pages hold balances and hidden fields, so no cache keeps
// them, no browser guesses another type, no other site frames them (a Confirm page could be
// clicked through a frame) and no address of ours goes to another site.
inline constexpr std::string_view kSecurityHeaders =
    "Cache-Control: no-store\n"
    "X-Content-Type-Options: nosniff\n"
    "Content-Security-Policy: frame-ancestors 'self'\n"
    "Referrer-Policy: same-origin\n";

// The CGI header lines and the blank line that ends them.
std::string renderHeader(int status, std::string_view reason);

// The whole answer: header, doctype, page with the fragment, the form.
std::string renderPage(const PageSpec& page);

// A table of labelled values, labels and values escaped: the fragment of the sample
// program's generic output page.
std::string renderFieldTable(const std::vector<FormField>& rows);

}  // namespace ztkcgi

#endif
