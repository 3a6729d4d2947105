/*
 * Turns a list of field nodes into an output page in three forms: fixed character slots, an HTML
 * text and a copied node chain. Each page's constructor passes its row style and minimum text
 * capacity to ZTKOutPage, then fills its slots at once. The list is kept by pointer, so genHTML
 * and genList read the nodes as they stand at the call, and the list must outlive those calls.
 */
#include <ztk/ZTKPages.h>

#include <cstdlib>
#include <cstring>
#include <string_view>
#include <vector>

#include <ztk/ZTKDList.h>

#include "ztkpagestext.h"

namespace {

// Matched case-sensitively. A name added here with a new first letter needs that letter in
// isHiddenName's quick test too, or it would still show as a row.
constexpr const char* kHiddenNames[] = {
    "ConvID",  "RUName",  "DateTime", "Millisecs", "LPageName", "ZTKTERM",
    "ZTKHOST", "ZTKPORT", "ZTKTXR",   "ZTKUSER",   "ZTKGROUP",
};

constexpr std::string_view kNumberedLabel = "<TR><TD><STRONG>OUT";
constexpr std::string_view kNumberedLabelEnd = "</STRONG><TD>";
constexpr std::string_view kLineLabel = "<TR><TD><STRONG>OUTLINE</STRONG><TD>";
constexpr std::string_view kRowEnd = "\n";

constexpr std::size_t kCapacityMO1 = 1920;
constexpr std::size_t kCapacity22 = 27120;
constexpr std::size_t kCapacityMO3 = 26320;
constexpr std::size_t kCapacityMO4 = 5520;

// The row counter as "%02d" writes it: at least two digits, zero-filled on the left.
std::string_view counterText(int counter, char (&buffer)[16]) {
  // Digits are written backwards from the buffer's end, so 7 gives "07" and 123 stays "123". The
  // view points into the caller's buffer and holds only until the next call reuses it.
  char* end = buffer + sizeof buffer;
  char* p = end;
  unsigned value = counter > 0 ? static_cast<unsigned>(counter) : 0;
  do {
    *--p = static_cast<char>('0' + value % 10);
    value /= 10;
  } while (value != 0);
  if (end - p < 2) *--p = '0';
  return {p, static_cast<std::size_t>(end - p)};
}

}  // namespace

ZTKOutPage::ZTKOutPage(const char* className, ZTKDList* list, bool numberedRows,
                       std::size_t capacity)
    : ZTKTranOut(className), outList(list), numberedRows_(numberedRows), capacity_(capacity) {}

ZTKOutPage::~ZTKOutPage() = default;

bool ZTKOutPage::isHiddenName(const char* name) {
  if (name == nullptr) return false;
  // Every hidden name starts with one of these; most field names are ruled out at once.
  if (std::strchr("CRDMLZ", name[0]) == nullptr || name[0] == '\0') return false;
  for (const char* hidden : kHiddenNames) {
    if (std::strcmp(hidden, name) == 0) return true;
  }
  return false;
}

// Slots take nodes by position, hidden names included, and surplus nodes are dropped. A node
// without data still uses up its slot, which stays empty. At most size - 1 bytes are copied, so
// the zeroed last byte ends the text: an 80-byte slot holds 79.
void ZTKOutPage::fillSlots(std::initializer_list<std::span<char>> slots) {
  ZTKLNode* node = outList != nullptr ? outList->first : nullptr;
  for (std::span<char> slot : slots) {
    std::memset(slot.data(), 0, slot.size());
    if (node == nullptr) continue;
    if (node->data != nullptr && node->length > 0) {
      std::size_t n = static_cast<std::size_t>(node->length);
      if (n > slot.size() - 1) n = slot.size() - 1;
      std::memcpy(slot.data(), node->data, n);
    }
    node = node->next;
  }
}

char* ZTKOutPage::genHTML() {
  // Two walks over the visible rows: the first sizes the text (and keeps each value's
  // escaped size), the second writes it.
  auto forEachRow = [this](auto&& row) {
    if (outList == nullptr) return;
    int counter = 0;
    for (ZTKLNode* node = outList->first; node != nullptr; node = node->next) {
      // Skipped before counting, so visible rows number without gaps and counter - 1 indexes
      // `escaped` in the second walk.
      if (isHiddenName(node->name)) continue;
      row(++counter, ztkpage::nodeValue(node->data, node->length));
    }
  };
  char digits[16];
  std::vector<std::size_t> escaped;
  // The extra byte is the terminator. A numbered first row with the value a<b adds 19 + 2 + 13 for
  // label and counter, 6 for the escaped value and 1 for the newline, 41 in all.
  std::size_t needed = ztkpage::frameSize() + 1;
  forEachRow([&](int counter, std::string_view value) {
    needed += numberedRows_ ? kNumberedLabel.size() + counterText(counter, digits).size() +
                                  kNumberedLabelEnd.size()
                            : kLineLabel.size();
    escaped.push_back(ztkpage::escapedSize(value));
    needed += escaped.back() + kRowEnd.size();
  });
  ztkpage::PageText page(needed > capacity_ ? needed : capacity_);
  for (std::string_view piece : ztkpage::kFrameHead) page.append(piece);
  forEachRow([&](int counter, std::string_view value) {
    if (numberedRows_) {
      page.append(kNumberedLabel);
      page.append(counterText(counter, digits));
      page.append(kNumberedLabelEnd);
    } else {
      page.append(kLineLabel);
    }
    page.appendEscaped(value, escaped[static_cast<std::size_t>(counter - 1)]);
    page.append(kRowEnd);
  });
  for (std::string_view piece : ztkpage::kFrameTail) page.append(piece);
  return page.release();
}

// Hidden nodes are copied too, unlike in genHTML. The chain keeps the list's order, belongs to the
// caller, and is null for an absent or empty list.
ZTKLNode* ZTKOutPage::genList() {
  if (outList == nullptr) return nullptr;
  ZTKLNode* head = nullptr;
  ZTKLNode* tail = nullptr;
  for (ZTKLNode* node = outList->first; node != nullptr; node = node->next) {
    auto* copy = new ZTKLNode(node->name, node->length, node->data);
    if (tail == nullptr) {
      head = copy;
    } else {
      tail->next = copy;
    }
    tail = copy;
  }
  return head;
}

ZTKMO1::ZTKMO1(ZTKDList* list) : ZTKOutPage("ZTKMO1", list, false, kCapacityMO1) {
  fillSlots({outline});
}

ZTKOut22Page::ZTKOut22Page(const char* className, ZTKDList* list)
    : ZTKOutPage(className, list, true, kCapacity22) {
  // The argument order is the mapping: the list's first node lands in out01.
  fillSlots({out01, out02, out03, out04, out05, out06, out07, out08, out09, out10, out11,
             out12, out13, out14, out15, out16, out17, out18, out19, out20, out21, out22});
}

ZTKMO2::ZTKMO2(ZTKDList* list) : ZTKOut22Page("ZTKMO2", list) {}

ZTKMO3::ZTKMO3(ZTKDList* list) : ZTKOutPage("ZTKMO3", list, true, kCapacityMO3) {
  fillSlots({out01, out02, out03, out04, out05, out06, out07, out08, out09, out10, out11,
             out12, out13, out14, out15, out16, out17, out18, out19, out20, out21, out22});
}

ZTKMO4::ZTKMO4(ZTKDList* list) : ZTKOutPage("ZTKMO4", list, true, kCapacityMO4) {
  fillSlots({out01, out02, out03, out04});
}

ZTKMO5::ZTKMO5(ZTKDList* list) : ZTKOut22Page("ZTKMO5", list) {}

ZTKDSPO1::ZTKDSPO1(ZTKDList* list) : ZTKOut22Page("ZTKDSPO1", list) {}
