/*
 * Builds the whole CGI answer as one string, appended from top to bottom. renderPage starts from
 * renderHeader, then writes the head, heading, notice, link, fragment, details and form in that
 * order, leaving out a part whose text is empty. Text set into the page goes through htmlEscape,
 * but the fragment and the details are HTML already and go through appendFragment unchanged.
 */
#include "html_page.h"

namespace ztkcgi {
namespace {

// The id comes from the input's position, not its name, and ties the label to its input. The
// caller counts from 1, so the first input is ztk-in-1.
void appendInput(std::string& out, const InputSpec& in, size_t index) {
  std::string id = "ztk-in-" + std::to_string(index);
  out += "<p><label for=\"" + id + "\">" + htmlEscape(in.label) + "</label>\n";
  out += "<input type=\"";
  out += in.secret ? "password" : "text";
  out += "\" id=\"" + id + "\" name=\"" + htmlEscape(in.name) + "\"";
  // A length of 10 gives size="10" maxlength="10". At 0 both are left out, since maxlength="0"
  // would let nothing be typed.
  if (in.length > 0) {
    std::string n = std::to_string(in.length);
    out += " size=\"" + n + "\" maxlength=\"" + n + "\"";
  }
  // Testing for a secret first drops its value even when the caller set one, so a password never
  // shows in the page source.
  if (in.secret)
    out += " autocomplete=\"off\"";
  else if (!in.value.empty())
    out += " value=\"" + htmlEscape(in.value) + "\"";
  out += "></p>\n";
}

// A page class's fragment in a block of its own.  Its fixed markup (upper-case names,
// unquoted values, rows without a body element) predates the rules the rest of the page
// keeps, so the validator is told to leave those three to it.
void appendFragment(std::string& out, const char* cls, const std::string& fragment) {
  out += "<div class=\"";
  out += cls;
  out += "\">\n";
  // The directive stands inside the div because it holds for what follows it within its parent
  // element, so the rest of the page is still checked.
  out +=
      "<!-- [html-validate-disable-block attr-case, attr-quotes, prefer-tbody: "
      "page class markup] -->\n";
  out += fragment;
  if (!fragment.empty() && fragment.back() != '\n') out += "\n";
  out += "</div>\n";
}

// Both conversation buttons are named ZTKTERM, and a browser sends only the pressed one. The post
// thus carries the name once, with ZTKCONT or ZTKEND; a hidden copy would add a second value.
void appendForm(std::string& out, const FormSpec& form) {
  out += "<form method=\"post\" action=\"" + htmlEscape(form.action) +
         "\" enctype=\"application/x-www-form-urlencoded\" accept-charset=\"UTF-8\">\n";
  if (!form.heading.empty()) out += "<h2>" + htmlEscape(form.heading) + "</h2>\n";
  for (const auto& h : form.hidden) {
    // In a conversation ZTKTERM comes from the button that was pressed.
    if (form.conversation && h.name == "ZTKTERM") continue;
    out += "<input type=\"hidden\" name=\"" + htmlEscape(h.name) + "\" value=\"" +
           htmlEscape(h.value) + "\">\n";
  }
  for (size_t i = 0; i < form.inputs.size(); ++i) appendInput(out, form.inputs[i], i + 1);
  // The first submit button is the one that Enter in a text input presses.
  if (form.conversation) {
    out += "<p><button type=\"submit\" name=\"ZTKTERM\" value=\"ZTKCONT\">Continue</button>\n";
    out +=
        "<button type=\"submit\" name=\"ZTKTERM\" value=\"ZTKEND\">End conversation</button>"
        "</p>\n";
  } else {
    out += "<p><button type=\"submit\">Send</button></p>\n";
  }
  out += "</form>\n";
}

}  // namespace

// Works byte by byte in a single pass, so the & of a reference just written is not escaped again.
// Input that is already escaped is: "&amp;" becomes "&amp;amp;". UTF-8 sequences pass whole, as
// their bytes are all 0x80 or above.
std::string htmlEscape(std::string_view text) {
  std::string out;
  out.reserve(text.size());
  for (char c : text) {
    switch (c) {
      case '&':
        out += "&amp;";
        break;
      case '<':
        out += "&lt;";
        break;
      case '>':
        out += "&gt;";
        break;
      case '"':
        out += "&quot;";
        break;
      case '\'':
        out += "&#39;";
        break;
      default:
        out.push_back(c);
    }
  }
  return out;
}

std::string renderHeader(int status, std::string_view reason) {
  std::string out = "Content-Type: ";
  out += kContentType;
  out += "\n";
  if (status != 200) {
    out += "Status: " + std::to_string(status) + " ";
    out += reason;
    out += "\n";
  }
  // Both methods serve the resource: GET shows the form, POST runs the transaction.
  if (status == 405) out += "Allow: GET, POST\n";
  out += kSecurityHeaders;
  // kSecurityHeaders ends its own last line, so this newline makes the blank line that closes the
  // header. A header line added after it would land in the body.
  out += "\n";
  return out;
}

std::string renderPage(const PageSpec& page) {
  std::string out = renderHeader(page.status, page.reason);
  std::string title = htmlEscape(page.title);
  std::string assets = htmlEscape(page.assets);
  out += "<!DOCTYPE html>\n<html lang=\"en\">\n<head>\n";
  out += "<meta charset=\"utf-8\">\n";
  out += "<meta name=\"viewport\" content=\"width=device-width, initial-scale=1\">\n";
  out += "<title>" + title + "</title>\n";
  out += "<link rel=\"stylesheet\" href=\"" + assets + "/ztk.css\">\n";
  out += "<script src=\"" + assets + "/ztk.js\" defer></script>\n";
  out += "</head>\n<body>\n<header>\n";
  out += "<h1>" + title + "</h1>\n";
  if (!page.hostLabel.empty())
    out += "<p class=\"host\">Host system: " + htmlEscape(page.hostLabel) + "</p>\n";
  out += "</header>\n<main>\n";
  if (!page.notice.empty()) {
    // The role decides how a screen reader announces the line: an alert interrupts, a status
    // waits.
    bool error = page.noticeKind == NoticeKind::kError;
    out += error ? "<p class=\"error\" role=\"alert\">" : "<p class=\"notice\" role=\"status\">";
    out += htmlEscape(page.notice) + "</p>\n";
  }
  if (!page.startAgain.empty())
    out +=
        "<p class=\"again\"><a href=\"" + htmlEscape(page.startAgain) + "\">Start again</a></p>\n";
  if (!page.fragment.empty()) appendFragment(out, "result", page.fragment);
  if (!page.details.empty()) {
    out += "<details>\n<summary>" + htmlEscape(page.detailsSummary) + "</summary>\n";
    appendFragment(out, "records", page.details);
    out += "</details>\n";
  }
  if (page.form) appendForm(out, *page.form);
  out += "</main>\n</body>\n</html>\n";
  return out;
}

// Escapes here because the result is meant to be a page's fragment, which renderPage does not
// escape. Rows and cells have no end tags; HTML closes them at the next row or the table's end.
std::string renderFieldTable(const std::vector<FormField>& rows) {
  std::string out = "<CENTER>\n<TABLE BORDER=5 CELLPADDING=6>\n";
  for (const auto& r : rows)
    out += "<TR><TD><STRONG>" + htmlEscape(r.name) + "</STRONG><TD>" + htmlEscape(r.value) + "\n";
  out += "</TABLE>\n</CENTER>\n";
  return out;
}

}  // namespace ztkcgi
