// Decoding of application/x-www-form-urlencoded form data (a query string or a POST
// body): "name=value" pairs separated by "&", "+" standing for a blank and "%XX" for the
// byte XX.  Unlike ZTKUtil::unper it refuses broken escapes instead of reading past them.
#ifndef ZTK_SAMPLES_CGI_FORM_DECODE_H
#define ZTK_SAMPLES_CGI_FORM_DECODE_H

#include <string>
#include <string_view>
#include <vector>

#include "cgi_errors.h"

namespace ztkcgi {

struct FormField {
  std::string name;
  std::string value;
  bool operator==(const FormField&) const = default;
};

// Decodes one name or value: "+" becomes a blank, then "%XX" (either case) the byte XX.
// Returns kBrokenEscape for a "%" without two hexadecimal digits after it and kNulByte
// for "%00" or a NUL byte itself (a POST body may hold one); `out` is then unspecified.
CgiError decodeComponent(std::string_view encoded, std::string& out);

// Decodes a whole form into `fields`, in order, repeated names kept.  Empty pairs ("a&&b")
// are skipped; a pair without "=" is a name with an empty value.  On failure `fields` is
// left empty and the first pair's error is returned.
CgiError decodeForm(std::string_view encoded, std::vector<FormField>& fields);

// The value of the last field named `name`, or null.  Later values win, as a form's
// submit button comes after its hidden fields.
const std::string* lastValue(const std::vector<FormField>& fields, std::string_view name);

}  // namespace ztkcgi

#endif
