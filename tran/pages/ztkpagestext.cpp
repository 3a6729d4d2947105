#include "ztkpagestext.h"

#include <cstdlib>
#include <cstring>

namespace ztk::page {

namespace {

// The entity of each byte that is written escaped; empty for a byte copied as it is.
struct EntityTable {
  std::string_view entity[256];
  unsigned char extra[256];  // the entity's length less one, 0 for a plain byte
  constexpr EntityTable() : entity{}, extra{} {
    entity[static_cast<unsigned char>('&')] = "&amp;";
    entity[static_cast<unsigned char>('<')] = "&lt;";
    entity[static_cast<unsigned char>('>')] = "&gt;";
    entity[static_cast<unsigned char>('"')] = "&quot;";
    entity[static_cast<unsigned char>('\'')] = "&#39;";
    for (int c = 0; c < 256; ++c) {
      extra[c] = static_cast<unsigned char>(entity[c].empty() ? 0 : entity[c].size() - 1);
    }
  }
};
constexpr EntityTable kEntities;

std::string_view entityOf(char c) {
  return kEntities.entity[static_cast<unsigned char>(c)];
}

}  // namespace

std::string_view nodeValue(const char* data, int length) {
  if (data == nullptr || length <= 0) return {};
  const void* zero = std::memchr(data, '\0', static_cast<std::size_t>(length));
  std::size_t n = zero != nullptr ? static_cast<std::size_t>(static_cast<const char*>(zero) - data)
                                  : static_cast<std::size_t>(length);
  return {data, n};
}

std::size_t escapedSize(std::string_view value) {
  // One table look-up per byte and no branch: each escaped byte adds its entity's length
  // less one.
  std::size_t n = value.size();
  for (char c : value) n += kEntities.extra[static_cast<unsigned char>(c)];
  return n;
}

PageText::PageText(std::size_t capacity)
    : text_(static_cast<char*>(std::malloc(capacity > 0 ? capacity : 1))),
      capacity_(text_ != nullptr ? (capacity > 0 ? capacity : 1) : 0),
      used_(0) {}

PageText::~PageText() {
  std::free(text_);
}

void PageText::appendEscaped(std::string_view value) {
  std::size_t start = 0;
  for (std::size_t i = 0; i < value.size(); ++i) {
    std::string_view entity = entityOf(value[i]);
    if (entity.empty()) continue;
    append(value.substr(start, i - start));
    append(entity);
    start = i + 1;
  }
  append(value.substr(start));
}

void PageText::appendEscaped(std::string_view value, std::size_t escaped) {
  if (escaped == value.size()) {  // nothing to escape: one copy
    append(value);
    return;
  }
  if (text_ == nullptr) return;
  // Write in place while the longest entity still fits before the terminator's byte; the
  // rest, if any, goes through the cutting path.
  constexpr std::size_t kLongestEntity = 6;
  char* out = text_ + used_;
  char* const stop = text_ + capacity_ - 1;
  std::size_t i = 0;
  for (; i < value.size() && stop - out >= static_cast<std::ptrdiff_t>(kLongestEntity); ++i) {
    std::string_view entity = entityOf(value[i]);
    if (entity.empty()) {
      *out++ = value[i];
    } else {
      std::memcpy(out, entity.data(), entity.size());
      out += entity.size();
    }
  }
  used_ = static_cast<std::size_t>(out - text_);
  if (i < value.size()) appendEscaped(value.substr(i));
}

char* PageText::release() {
  char* text = text_;
  if (text != nullptr) text[used_] = '\0';
  text_ = nullptr;
  return text;
}

}  // namespace ztk::page
