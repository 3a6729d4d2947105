// The named error codes of a library and their texts, one row per code.
//
// A library lists its codes once, as an X-macro of (Name, number, "text") entries, and
// ZTK_DEFINE_CODES makes from that list both the enumeration and the table:
//
//   #define ZTK_UTIL_CODES(X)  X(PriorOpen, 2500, "Prior open; this open is invalid.") ...
//   ZTK_DEFINE_CODES(UtilCode, ZTK_UTIL_CODES)
//
// so every enumerator has its row by construction, and the table's constructor, run at
// compile time, refuses a number listed twice.  The rows are kept sorted by number, so
// the one lookup (codeText, and CodeTable::find for a number from outside) is a binary
// search.  record() is the one way to put a code into an error holder.
#ifndef ZTK_CODES_H
#define ZTK_CODES_H

#include <algorithm>
#include <array>
#include <cstddef>
#include <span>
#include <string>
#include <string_view>
#include <type_traits>

#include <ztk/ZTKError.h>

namespace ztk {

template <class Code>
struct CodeRow {
  Code code{};
  const char* text = "";
  constexpr int number() const { return static_cast<int>(code); }
};

template <class Code, std::size_t N>
class CodeTable {
 public:
  static_assert(std::is_enum_v<Code>);

  consteval explicit CodeTable(const CodeRow<Code> (&rows)[N]) {
    std::copy(rows, rows + N, rows_.begin());
    std::sort(rows_.begin(), rows_.end(), [](const CodeRow<Code>& a, const CodeRow<Code>& b) {
      return a.number() < b.number();
    });
    for (std::size_t i = 1; i < N; ++i)
      if (rows_[i - 1].number() == rows_[i].number()) throw "a code number is listed twice";
    for (const auto& row : rows_)
      if (row.text == nullptr) throw "a code has no text";
  }

  // The text of the code numbered `number`, or null when the table has no row for it.
  constexpr const char* find(int number) const {
    const auto at =
        std::lower_bound(rows_.begin(), rows_.end(), number,
                         [](const CodeRow<Code>& row, int n) { return row.number() < n; });
    return at != rows_.end() && at->number() == number ? at->text : nullptr;
  }

  constexpr std::span<const CodeRow<Code>> rows() const { return rows_; }

 private:
  std::array<CodeRow<Code>, N> rows_{};
};

template <class Code>
constexpr int codeNumber(Code code) {
  return static_cast<int>(code);
}

// The text of a named code: never null, since every enumerator comes with its row.
template <class Code>
constexpr const char* codeText(Code code) {
  return codeTable(code).find(static_cast<int>(code));
}

// Records `code` in `err` with its text, followed by `detail` (the value, name or host
// text that completes a text ending in a prefix).
template <class Code>
void record(ZTKError* err, Code code, std::string_view detail = {}) {
  const char* text = codeText(code);
  if (detail.empty()) {
    err->addErr(static_cast<int>(code), text);
    return;
  }
  std::string full(text);
  full.append(detail);
  err->addErr(static_cast<int>(code), full.c_str());
}

}  // namespace ztk

#define ZTK_CODE_ENUMERATOR(name, number, text) name = (number),
#define ZTK_CODE_ROW(name, number, text) {Code::name, text},

// Declares `enum class Enum : int` with the codes of `LIST`, its table `k<Enum>Table` and
// the codeTable(Enum) that codeText and record find it by.  Use it inside namespace ztk.
#define ZTK_DEFINE_CODES(Enum, LIST)                                             \
  enum class Enum : int { LIST(ZTK_CODE_ENUMERATOR) };                           \
  struct Enum##Rows {                                                            \
    using Code = Enum;                                                           \
    static constexpr CodeRow<Code> kRows[] = {LIST(ZTK_CODE_ROW)};               \
  };                                                                             \
  inline constexpr CodeTable<Enum, std::size(Enum##Rows::kRows)> k##Enum##Table{ \
      Enum##Rows::kRows};                                                        \
  constexpr const auto& codeTable(Enum) {                                        \
    return k##Enum##Table;                                                       \
  }

#endif  // ZTK_CODES_H
