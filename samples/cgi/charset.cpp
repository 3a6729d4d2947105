#include "charset.h"

#include <iconv.h>

#include <array>
#include <cerrno>

namespace ztkcgi {
namespace {

struct CodePageName {
  int ccsid;
  const char* iconvName;
};

constexpr std::array<CodePageName, 5> kPcCodePages{{
    {819, "ISO-8859-1"},
    {912, "ISO-8859-2"},
    {916, "ISO-8859-8"},
    {920, "ISO-8859-9"},
    {1252, "WINDOWS-1252"},
}};

constexpr std::string_view kReplacement = "\xEF\xBF\xBD";  // U+FFFD in UTF-8

// One iconv descriptor for one conversion, closed with the object.
class Iconv {
 public:
  Iconv(const char* to, const char* from) : cd_(::iconv_open(to, from)) {}
  ~Iconv() {
    if (ok()) ::iconv_close(cd_);
  }
  Iconv(const Iconv&) = delete;
  Iconv& operator=(const Iconv&) = delete;
  bool ok() const { return cd_ != reinterpret_cast<iconv_t>(-1); }

  // Converts all of `in`; on a byte sequence it cannot convert it stops there and returns
  // false with `in` starting at that sequence.
  bool convert(std::string_view& in, std::string& out) {
    char buffer[256];
    while (!in.empty()) {
      char* src = const_cast<char*>(in.data());
      size_t srcLeft = in.size();
      char* dst = buffer;
      size_t dstLeft = sizeof buffer;
      size_t r = ::iconv(cd_, &src, &srcLeft, &dst, &dstLeft);
      out.append(buffer, sizeof buffer - dstLeft);
      in.remove_prefix(in.size() - srcLeft);
      if (r == static_cast<size_t>(-1) && errno != E2BIG) return false;
    }
    return true;
  }

 private:
  iconv_t cd_;
};

}  // namespace

const char* pcCharset(int ccsid) {
  for (const auto& row : kPcCodePages)
    if (row.ccsid == ccsid) return row.iconvName;
  return nullptr;
}

bool toCharset(std::string_view utf8, const char* charset, std::string& out) {
  out.clear();
  Iconv cd(charset, "UTF-8");
  return cd.ok() && cd.convert(utf8, out);
}

std::string fromCharset(std::string_view text, const char* charset) {
  std::string out;
  Iconv cd("UTF-8", charset);
  if (!cd.ok()) return out;
  while (!cd.convert(text, out)) {
    out += kReplacement;
    text.remove_prefix(1);
  }
  return out;
}

}  // namespace ztkcgi
