// The characters of a page and of a transaction: pages travel as UTF-8, the runtime and the
// host see the PC code page of the transaction's language (ISO-8859-1, -2, -8, -9, or
// windows-1252 for "ASCII to ASCII").  Conversions go through iconv(3).
#ifndef ZTK_SAMPLES_CGI_CHARSET_H
#define ZTK_SAMPLES_CGI_CHARSET_H

#include <string>
#include <string_view>

namespace ztkcgi {

// The iconv name of a PC code page given by its CCSID (819, 912, 916, 920, 1252), or null.
const char* pcCharset(int ccsid);

// UTF-8 text into `charset`.  False (with `out` unspecified) when the text is not UTF-8 or
// holds a character that `charset` cannot hold.
bool toCharset(std::string_view utf8, const char* charset, std::string& out);

// Text in `charset` as UTF-8; a byte the code page leaves undefined becomes U+FFFD.
std::string fromCharset(std::string_view text, const char* charset);

}  // namespace ztkcgi

#endif
