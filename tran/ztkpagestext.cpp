/*
 * Escapes field values for HTML and gathers page text in one malloc'd buffer that never grows.
 * Text that does not fit is cut off, so a caller sums its pieces beforehand, with escapedSize for
 * the values. Sizing and writing both use entityOf, which keeps them in step.
 */
#include "ztkpagestext.h"

#include <cstdlib>
#include <cstring>

namespace ztkpage {

namespace {

const char* entityOf(char c) {
  switch (c) {
    case '&': return "&amp;";
    case '<': return "&lt;";
    case '>': return "&gt;";
    case '"': return "&quot;";
    case '\'': return "&#39;";
    default: return nullptr;
  }
}

}  // namespace

// Ends at the first zero byte within length: "AB" padded with zeros to length 4 gives 2 bytes.
std::string_view nodeValue(const char* data, int length) {
  if (data == nullptr || length <= 0) return {};
  const void* zero = std::memchr(data, '\0', static_cast<std::size_t>(length));
  std::size_t n = zero != nullptr ? static_cast<std::size_t>(static_cast<const char*>(zero) - data)
                                  : static_cast<std::size_t>(length);
  return {data, n};
}

std::size_t escapedSize(std::string_view value) {
  std::size_t n = 0;
  for (char c : value) {
    const char* entity = entityOf(c);
    n += entity != nullptr ? std::strlen(entity) : 1;
  }
  return n;
}

PageText::PageText(std::size_t capacity)
    : text_(static_cast<char*>(std::malloc(capacity > 0 ? capacity : 1))),
      capacity_(text_ != nullptr ? (capacity > 0 ? capacity : 1) : 0),
      used_(0) {
  if (text_ != nullptr) text_[0] = '\0';
}

PageText::~PageText() { std::free(text_); }

// With capacity 8 and 5 used, 2 more bytes fit beside the terminator. The null test comes first
// because a failed allocation leaves capacity_ at 0, and capacity_ - 1 would wrap.
void PageText::append(std::string_view text) {
  if (text_ == nullptr) return;
  std::size_t room = capacity_ - 1 - used_;
  std::size_t n = text.size() < room ? text.size() : room;
  if (n == 0) return;
  std::memcpy(text_ + used_, text.data(), n);
  used_ += n;
  text_[used_] = '\0';
}

void PageText::appendEscaped(std::string_view value) {
  std::size_t start = 0;
  for (std::size_t i = 0; i < value.size(); ++i) {
    const char* entity = entityOf(value[i]);
    if (entity == nullptr) continue;
    append(value.substr(start, i - start));
    append(entity);
    start = i + 1;
  }
  append(value.substr(start));
}

// The caller must free() the result, which is null if the allocation failed. Clearing text_ keeps
// the destructor from freeing it too.
char* PageText::release() {
  char* text = text_;
  text_ = nullptr;
  return text;
}

}  // namespace ztkpage
