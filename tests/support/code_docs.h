// Checks that docs/ lists every code of a library's table with its exact text.  A code's
// row starts "| NNNN | "text" |"; a text that a detail completes, "| NNNN | "prefix" + ...";
// a code without a text of its own (the host's), "| NNNN |".  Every row of a code in the
// documents must show the table's text, so a stale copy fails as well as a missing one.
#ifndef ZTK_TESTS_SUPPORT_CODE_DOCS_H
#define ZTK_TESTS_SUPPORT_CODE_DOCS_H

#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <initializer_list>
#include <sstream>
#include <string>
#include <string_view>

#include "ztk_codes.h"

namespace ztk::testing {

inline std::string readSourceFile(std::string_view rel) {
  const char* src = std::getenv("ZTK_SOURCE_DIR");
  std::ifstream in(std::filesystem::path(src ? src : ZTK_SOURCE_DIR) / rel, std::ios::binary);
  EXPECT_TRUE(in) << rel;
  std::stringstream s;
  s << in.rdbuf();
  return s.str();
}

template <class Code, std::size_t N>
void expectCodesDocumented(const CodeTable<Code, N>& table,
                           std::initializer_list<std::string_view> docs) {
  std::string text;
  for (std::string_view doc : docs) text += "\n" + readSourceFile(doc);
  for (const auto& row : table.rows()) {
    const std::string start = "\n| " + std::to_string(row.number()) + " |";
    const std::string quoted = std::string(" \"") + row.text + "\"";
    std::size_t rows = 0;
    for (std::size_t at = text.find(start); at != std::string::npos;
         at = text.find(start, at + 1)) {
      ++rows;
      if (*row.text == '\0') continue;
      const std::string_view rest = std::string_view(text).substr(at + start.size());
      const bool same = rest.starts_with(quoted + " |") || rest.starts_with(quoted + " +");
      EXPECT_TRUE(same) << row.number() << " is documented as" << rest.substr(0, rest.find('\n'))
                        << "\n  its text is \"" << row.text << "\"";
    }
    EXPECT_GT(rows, 0u) << row.number() << " \"" << row.text << "\" has no row in docs/";
  }
}

}  // namespace ztk::testing

#endif  // ZTK_TESTS_SUPPORT_CODE_DOCS_H
