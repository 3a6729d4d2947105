// The converter's codes: the documentation lists each with its text, and the public
// lookup answers from the same table.
#include <ztk/ZTKConverter.h>

#include <gtest/gtest.h>

#include "code_docs.h"
#include "ztkutil_codes.h"

namespace {

TEST(UtilCodes, DocsListEveryCodeWithItsText) {
  ztk::testing::expectCodesDocumented(ztk::kUtilCodeTable, {"docs/conversion-tables.md"});
}

TEST(UtilCodes, ErrorTextIsTheTableTextAndNullOutsideIt) {
  for (const auto& row : ztk::kUtilCodeTable.rows())
    EXPECT_EQ(ZTKConverter::errorText(row.number()), row.text) << row.number();
  for (int code : {0, 2499, 2512, 9499, 9509, -2500})
    EXPECT_EQ(ZTKConverter::errorText(code), nullptr) << code;
}

TEST(UtilCodes, RecordPutsTheCodeAndItsTextIntoTheHolder) {
  ZTKError err(nullptr);
  ztk::record(&err, ztk::UtilCode::TableNotValid);
  EXPECT_EQ(err.error(), 2503);
  EXPECT_STREQ(err.errorStr(), "Conversion table missing or invalid.");
  ztk::record(&err, ztk::UtilCode::NoStorage, " (tables)");
  EXPECT_EQ(err.error(), 2510);
  EXPECT_STREQ(err.errorStr(), "Unable to obtain sufficient virtual storage. (tables)");
}

}  // namespace
