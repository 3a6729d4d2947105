// Page text building shared by the page classes: HTML escaping and a text of fixed size,
// allocated once, that never writes past its end.
#ifndef ZTK_TRAN_ZTKPAGESTEXT_H
#define ZTK_TRAN_ZTKPAGESTEXT_H

#include <cstddef>
#include <cstring>
#include <string_view>

namespace ztk::page {

// The table frame around every page's rows: "<CENTER>\n", "<TABLE BORDER=5
// CELLPADDING=6>\n", "<BR>\n" before them, "<BR>\n", "</TABLE>\n", "</CENTER>\n" after.
inline constexpr std::string_view kFrameHead = "<CENTER>\n<TABLE BORDER=5 CELLPADDING=6>\n<BR>\n";
inline constexpr std::string_view kFrameTail = "<BR>\n</TABLE>\n</CENTER>\n";

constexpr std::size_t frameSize() {
  return kFrameHead.size() + kFrameTail.size();
}

// The bytes of a node value: at most `length` bytes of `data`, ending early at a zero byte.
std::string_view nodeValue(const char* data, int length);
// The size of `value` once HTML-escaped.
std::size_t escapedSize(std::string_view value);

// A malloc'd text of a size fixed at construction (terminator included).  Appends that
// would not fit are cut; callers size the text so that this never happens.  The
// terminator is written when the text is handed over.
class PageText {
 public:
  explicit PageText(std::size_t capacity);
  ~PageText();
  PageText(const PageText&) = delete;
  PageText& operator=(const PageText&) = delete;

  void append(std::string_view text) {
    // Inline: most pieces are short constants, copied without a call.
    if (text_ == nullptr) return;
    std::size_t room = capacity_ - 1 - used_;
    std::size_t n = text.size() < room ? text.size() : room;
    if (n == 0) return;
    std::memcpy(text_ + used_, text.data(), n);
    used_ += n;
  }
  // Appends `value` with & < > " ' written as &amp; &lt; &gt; &quot; &#39;.
  void appendEscaped(std::string_view value);
  // The same, given the escapedSize of `value`: a value with nothing to escape is copied at
  // once, and the others are written in place.  Whatever `escaped` says, nothing is
  // written past the text.
  void appendEscaped(std::string_view value, std::size_t escaped);
  // Hands the terminated text to the caller (null when it could not be allocated).
  char* release();

 private:
  char* text_;
  std::size_t capacity_;
  std::size_t used_;
};

}  // namespace ztk::page

#endif
