#include <ztk/ZTKPages.h>

#include <array>
#include <cstdlib>
#include <cstring>
#include <new>
#include <span>
#include <string_view>
#include <vector>

#include <ztk/ZTKDList.h>

#include "ztk_support.h"
#include "ztkpagestext.h"

namespace {

// Beside the conversation's hidden fields, the page never shows the connection settings.
constexpr std::array<const char*, 5> kSettingNames = {"ZTKHOST", "ZTKPORT", "ZTKTXR", "ZTKUSER",
                                                      "ZTKGROUP"};

constexpr std::string_view kNumberedLabel = "<TR><TD><STRONG>OUT";
constexpr std::string_view kNumberedLabelEnd = "</STRONG><TD>";
constexpr std::string_view kLineLabel = "<TR><TD><STRONG>OUTLINE</STRONG><TD>";
constexpr std::string_view kRowEnd = "\n";

constexpr auto& kPages = ztk::kPageClassNames;  // each class's own name, in order
constexpr std::size_t kCapacityMO1 = 1920;
constexpr std::size_t kCapacity22 = 27120;
constexpr std::size_t kCapacityMO3 = 26320;
constexpr std::size_t kCapacityMO4 = 5520;

// The label of numbered row `counter`: kNumberedLabel, the counter as "%02d" writes it (at
// least two digits, zero-filled on the left) and kNumberedLabelEnd.  The label is built
// backwards in one buffer whose last bytes hold kNumberedLabelEnd from the start.
class NumberedLabel {
 public:
  NumberedLabel() {
    std::memcpy(buffer_ + kEndAt, kNumberedLabelEnd.data(), kNumberedLabelEnd.size());
  }

  std::string_view of(int counter) {
    char* p = buffer_ + kEndAt;
    unsigned value = counter > 0 ? static_cast<unsigned>(counter) : 0;
    do {
      *--p = static_cast<char>('0' + value % 10);
      value /= 10;
    } while (value != 0);
    if (buffer_ + kEndAt - p < 2) *--p = '0';
    p -= kNumberedLabel.size();
    std::memcpy(p, kNumberedLabel.data(), kNumberedLabel.size());
    return {p, static_cast<std::size_t>(buffer_ + sizeof buffer_ - p)};
  }

 private:
  static constexpr std::size_t kDigits = 10;  // any unsigned 32-bit counter
  static constexpr std::size_t kEndAt = kNumberedLabel.size() + kDigits;
  char buffer_[kEndAt + kNumberedLabelEnd.size()];
};

}  // namespace

ZTKOutPage::ZTKOutPage(const char* className, ZTKDList* list, bool numberedRows,
                       std::size_t capacity)
    : ZTKTranOut(className), outList(list), numberedRows_(numberedRows), capacity_(capacity) {}

ZTKOutPage::~ZTKOutPage() = default;

bool ZTKOutPage::isHiddenName(const char* name) {
  if (name == nullptr || name[0] == '\0') return false;
  // The first letters rule out most names before any whole comparison.
  auto among = [name](const auto& names) {
    for (const char* hidden : names) {
      if (hidden[0] == name[0] && std::strcmp(hidden + 1, name + 1) == 0) return true;
    }
    return false;
  };
  return among(ztk::kHiddenFieldNames) || among(kSettingNames);
}

void ZTKOutPage::fillSlots(std::initializer_list<std::span<char>> slots) {
  ZTKLNode* node = outList != nullptr ? outList->first : nullptr;
  for (std::span<char> slot : slots) {
    // The copied bytes first, then zero bytes to the end of the slot.
    std::size_t n = 0;
    if (node != nullptr) {
      if (node->data != nullptr && node->length > 0) {
        n = static_cast<std::size_t>(node->length);
        if (n > slot.size() - 1) n = slot.size() - 1;
        std::memcpy(slot.data(), node->data, n);
      }
      node = node->next;
    }
    std::memset(slot.data() + n, 0, slot.size() - n);
  }
}

namespace {

// The visible rows of a page: each value with its size once escaped.  Up to kInlineRows
// rows are kept in place; a longer list moves them to the heap.
class VisibleRows {
 public:
  struct Row {
    const char* data;
    std::size_t size;
    std::size_t escaped;
  };

  void add(std::string_view value, std::size_t escaped) {
    const Row row{value.data(), value.size(), escaped};
    if (count_ < kInlineRows) {
      inline_[count_++] = row;
      return;
    }
    if (more_.empty()) more_.assign(inline_, inline_ + kInlineRows);
    more_.push_back(row);
  }

  std::span<const Row> rows() const {
    return more_.empty() ? std::span<const Row>(inline_, count_) : std::span<const Row>(more_);
  }

 private:
  static constexpr std::size_t kInlineRows = 32;
  Row inline_[kInlineRows];  // the first count_ are set
  std::size_t count_ = 0;
  std::vector<Row> more_;
};

// The digits of a row counter; "%02d" writes at least two.
std::size_t counterSize(std::size_t counter) {
  std::size_t n = 2;
  for (std::size_t limit = 100; counter >= limit && n < 20; limit *= 10) ++n;
  return n;
}

}  // namespace

char* ZTKOutPage::genHTML() try {
  // One walk over the list picks the visible rows and sizes the text; the rows are then
  // written from what the walk kept.
  VisibleRows visible;
  std::size_t needed = ztk::page::frameSize() + 1;
  if (outList != nullptr) {
    for (ZTKLNode* node = outList->first; node != nullptr; node = node->next) {
      if (isHiddenName(node->name)) continue;
      std::string_view value = ztk::page::nodeValue(node->data, node->length);
      std::size_t escaped = ztk::page::escapedSize(value);
      visible.add(value, escaped);
      needed += escaped + kRowEnd.size();
    }
  }
  const std::span rows = visible.rows();
  if (numberedRows_) {
    needed += rows.size() * (kNumberedLabel.size() + kNumberedLabelEnd.size());
    for (std::size_t counter = 1; counter <= rows.size(); ++counter) needed += counterSize(counter);
  } else {
    needed += rows.size() * kLineLabel.size();
  }

  // The walk above gives the exact size, so the text is allocated at that size rather than
  // at the class's capacity: a small page leaves no 27 KB block behind (which would also make
  // the allocator merge every small block freed before it).
  ztk::page::PageText page(needed);
  page.append(ztk::page::kFrameHead);
  NumberedLabel label;
  int counter = 0;
  for (const auto& row : rows) {
    page.append(numberedRows_ ? label.of(++counter) : kLineLabel);
    page.appendEscaped({row.data, row.size}, row.escaped);
    page.append(kRowEnd);
  }
  page.append(ztk::page::kFrameTail);
  return page.release();
} catch (const std::bad_alloc&) {
  return nullptr;
}

ZTKLNode* ZTKOutPage::genList() try {
  if (outList == nullptr) return nullptr;
  ztk::NodeChain chain;
  for (ZTKLNode* node = outList->first; node != nullptr; node = node->next)
    chain.append(ztk::newNode(node->name, node->length, node->data));
  return chain.release();
} catch (const std::bad_alloc&) {
  return nullptr;
}

ZTKMO1::ZTKMO1(ZTKDList* list) : ZTKOutPage(kPages[0], list, false, kCapacityMO1) {
  fillSlots({outline});
}

ZTKOut22Page::ZTKOut22Page(const char* className, ZTKDList* list)
    : ZTKOutPage(className, list, true, kCapacity22) {
  fillSlots({out01, out02, out03, out04, out05, out06, out07, out08, out09, out10, out11,
             out12, out13, out14, out15, out16, out17, out18, out19, out20, out21, out22});
}

ZTKMO2::ZTKMO2(ZTKDList* list) : ZTKOut22Page(kPages[1], list) {}

ZTKMO3::ZTKMO3(ZTKDList* list) : ZTKOutPage(kPages[2], list, true, kCapacityMO3) {
  fillSlots({out01, out02, out03, out04, out05, out06, out07, out08, out09, out10, out11,
             out12, out13, out14, out15, out16, out17, out18, out19, out20, out21, out22});
}

ZTKMO4::ZTKMO4(ZTKDList* list) : ZTKOutPage(kPages[3], list, true, kCapacityMO4) {
  fillSlots({out01, out02, out03, out04});
}

ZTKMO5::ZTKMO5(ZTKDList* list) : ZTKOut22Page(kPages[4], list) {}

ZTKDSPO1::ZTKDSPO1(ZTKDList* list) : ZTKOut22Page(kPages[5], list) {}
