/*
 * Decodes form data in two layers: decodeForm cuts the text into pairs and names and values, and
 * decodeComponent then decodes the pieces. Cutting comes first, so an escaped "%26" or "%3D" ends
 * up as data and never acts as a separator.
 */
#include "form_decode.h"

namespace ztkcgi {
namespace {

int hexValue(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  return -1;
}

}  // namespace

CgiError decodeComponent(std::string_view encoded, std::string& out) {
  out.clear();
  out.reserve(encoded.size());
  for (size_t i = 0; i < encoded.size(); ++i) {
    char c = encoded[i];
    if (c == '+') {
      out.push_back(' ');
    } else if (c == '\0') {
      // A body may carry a raw NUL too; it would cut the value short just the same.
      return CgiError::kNulByte;
    } else if (c != '%') {
      out.push_back(c);
    } else {
      // The count includes the "%" itself, so "%4" at the end leaves 2 and is refused before the
      // digits are read.
      if (encoded.size() - i < 3) return CgiError::kBrokenEscape;
      int hi = hexValue(encoded[i + 1]);
      int lo = hexValue(encoded[i + 2]);
      if (hi < 0 || lo < 0) return CgiError::kBrokenEscape;
      // "%41" gives 4 * 16 + 1 = 65, the letter "A".
      int byte = hi * 16 + lo;
      // A NUL would silently cut the value short in every C string further on.
      if (byte == 0) return CgiError::kNulByte;
      out.push_back(static_cast<char>(byte));
      i += 2;
    }
  }
  return CgiError::kNone;
}

CgiError decodeForm(std::string_view encoded, std::vector<FormField>& fields) {
  fields.clear();
  std::vector<FormField> result;
  size_t pos = 0;
  // With pos equal to the size, as after a trailing "&" or for empty input, the pair is empty and
  // skipped; pos then passes the size and the loop ends.
  while (pos <= encoded.size()) {
    size_t end = encoded.find('&', pos);
    if (end == std::string_view::npos) end = encoded.size();
    std::string_view pair = encoded.substr(pos, end - pos);
    pos = end + 1;
    if (pair.empty()) continue;
    // Only the first "=" separates, so "a=b=c" is the name "a" with the value "b=c".
    size_t eq = pair.find('=');
    std::string_view name = pair.substr(0, eq);
    std::string_view value =
        eq == std::string_view::npos ? std::string_view{} : pair.substr(eq + 1);
    FormField field;
    if (CgiError e = decodeComponent(name, field.name); e != CgiError::kNone) return e;
    if (CgiError e = decodeComponent(value, field.value); e != CgiError::kNone) return e;
    result.push_back(std::move(field));
  }
  fields = std::move(result);
  return CgiError::kNone;
}

// The pointer refers into fields and is valid only as long as that vector is left unchanged.
const std::string* lastValue(const std::vector<FormField>& fields, std::string_view name) {
  for (auto it = fields.rbegin(); it != fields.rend(); ++it)
    if (it->name == name) return &it->value;
  return nullptr;
}

}  // namespace ztkcgi
