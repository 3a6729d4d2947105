// Small pieces that the three libraries share inside: not installed, not exported.
//
// - wipe, wipeText: clear a secret so that the compiler keeps the stores.
// - FreeDeleter, MallocPtr: own storage from malloc.
// - copyText, copyBytes: malloc'd, terminated copies (null when storage runs out).
// - parseDecimal: a whole text of decimal digits as an unsigned number.
// - retryOnEintr: repeats a read, write or wait that a signal interrupted.
// - NodeChain: the chains of nodes that genList hands out.
// - requireStored, newNode: a copy that storage could not hold becomes std::bad_alloc.
// - kHiddenFieldNames, kPageClassNames: names that pages, driver and request share.
// - storage guards: the public operations promise no exceptions, so each one that can run
//   out of storage ends in `catch (const std::bad_alloc&)` and reports its storage code.
#ifndef ZTK_SUPPORT_H
#define ZTK_SUPPORT_H

#include <string.h>  // explicit_bzero

#include <array>
#include <cerrno>
#include <charconv>
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <limits>
#include <memory>
#include <new>
#include <string_view>
#include <system_error>
#include <type_traits>
#include <utility>

#include <ztk/ZTKDList.h>

namespace ztk {

inline void wipe(void* p, std::size_t n) {
  if (p != nullptr) explicit_bzero(p, n);
}

// Clears a terminated text up to its terminator; null is allowed.
inline void wipeText(char* text) {
  if (text != nullptr) wipe(text, std::strlen(text));
}

struct FreeDeleter {
  void operator()(void* p) const { std::free(p); }
};
template <class T>
using MallocPtr = std::unique_ptr<T, FreeDeleter>;

// `n` bytes of `data` followed by a NUL, in storage from malloc; null when there is none.
// A null `data` gives n NUL bytes.
inline char* copyBytes(const void* data, std::size_t n) {
  auto* copy = static_cast<char*>(std::malloc(n + 1));
  if (copy == nullptr) return nullptr;
  if (data != nullptr && n > 0)
    std::memcpy(copy, data, n);
  else if (n > 0)
    std::memset(copy, 0, n);
  copy[n] = '\0';
  return copy;
}

// A copy of at most `maxLength` characters of `text`, terminated; null for a null text or
// when storage runs out.
inline char* copyText(const char* text, std::size_t maxLength = SIZE_MAX) {
  if (text == nullptr) return nullptr;
  return copyBytes(text, strnlen(text, maxLength));
}

// The whole of `text` as a decimal number of at most `max` (no sign, any number of leading
// zeros) in `out`; false, leaving `out`, for anything else.
template <class T>
bool parseDecimal(std::string_view text, T max, T& out) {
  static_assert(std::is_integral_v<T>);
  if (text.empty() || text.front() < '0' || text.front() > '9') return false;
  T value{};
  const auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), value);
  if (ec != std::errc() || end != text.data() + text.size() || value > max) return false;
  out = value;
  return true;
}

// Runs `op` (a read, write or wait returning a negative value with errno on failure) again
// as long as a signal interrupts it.
template <class Op>
auto retryOnEintr(Op&& op) {
  auto result = op();
  while (result < 0 && errno == EINTR) result = op();
  return result;
}

// Throws std::bad_alloc when a copy that should exist is null: the operation's storage
// guard then reports it instead of handing on a blank value.
inline void requireStored(const void* copy) {
  if (copy == nullptr) throw std::bad_alloc();
}

// A node as ZTKLNode makes it, but never with a lost copy of its name or data.
inline ZTKLNode* newNode(const char* name, int length, const void* data) {
  std::unique_ptr<ZTKLNode> node(new ZTKLNode(name, length, data));
  if (name != nullptr) requireStored(node->name);
  if (length > 0) requireStored(node->data);
  return node.release();
}

// Nodes linked by their `next` pointers only, as the pages hand them out: destroyed with
// the chain unless release() handed them on.
class NodeChain {
 public:
  NodeChain() = default;
  ~NodeChain() {
    while (head_ != nullptr) {
      ZTKLNode* next = head_->next;
      delete head_;
      head_ = next;
    }
  }
  NodeChain(const NodeChain&) = delete;
  NodeChain& operator=(const NodeChain&) = delete;

  void append(ZTKLNode* node) {
    (tail_ != nullptr ? tail_->next : head_) = node;
    tail_ = node;
  }
  ZTKLNode* release() {
    tail_ = nullptr;
    return std::exchange(head_, nullptr);
  }

 private:
  ZTKLNode* head_ = nullptr;
  ZTKLNode* tail_ = nullptr;
};

// The six hidden fields of a conversational page, in the order in which they are written.
inline constexpr std::array<const char*, 6> kHiddenFieldNames = {
    "ConvID", "RUName", "DateTime", "Millisecs", "LPageName", "ZTKTERM"};

// The output page classes; a page name outside this set gets the default page.
inline constexpr std::array<const char*, 6> kPageClassNames = {"ZTKMO1", "ZTKMO2", "ZTKMO3",
                                                               "ZTKMO4", "ZTKMO5", "ZTKDSPO1"};

}  // namespace ztk

#endif
