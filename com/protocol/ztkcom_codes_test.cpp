// The client's, codec's and transport's codes: the documentation lists each with its
// text, and the codes the public headers name are rows of the table.
#include <ztk/TXRClient.h>
#include <ztk/TcpZepa.h>
#include <ztk/ZepaMsg.h>

#include <gtest/gtest.h>

#include "code_docs.h"
#include "ztkcom_codes.h"

namespace {

TEST(ComCodes, DocsListEveryCodeWithItsText) {
  ztk::testing::expectCodesDocumented(ztk::kComCodeTable,
                                      {"docs/host-client.md", "docs/message-protocol-errors.md"});
}

TEST(ComCodes, EveryPublicCodeHasItsRow) {
  const int codes[] = {
      TXR_NO_REPLY,          TXR_REPLY_INCOMPLETE, TXR_REQUEST_TOO_LONG, ZEPA_ROVA_ERROR,
      ZEPA_SENSE_CODE,       ZEPA_REPLY_TRUNCATED, ZEPA_MSG_TOO_LONG,    TCP_OPEN_FAILED,
      TCP_CLOSE_FAILED,      TCP_SEND_FAILED,      TCP_RECEIVE_FAILED,   TCP_ZERO_SENT,
      TCP_ZERO_RECEIVED,     TCP_UNKNOWN_ERROR,    TCP_SHORT_FRAME,      TCP_REQUEST_TOO_LONG,
      TCP_BAD_PORT,          TCP_TLS_SETUP,        TCP_TLS_HANDSHAKE,    TCP_TLS_UNTRUSTED,
      TCP_TLS_NAME_MISMATCH, TCP_TLS_FAILED,       TCP_REPLY_TOO_LONG};
  for (int code : codes) EXPECT_NE(ztk::kComCodeTable.find(code), nullptr) << code;
  EXPECT_EQ(ztk::kComCodeTable.find(2000), nullptr);
  EXPECT_EQ(ztk::kComCodeTable.find(9702), nullptr);
}

TEST(ComCodes, APrefixTextIsCompletedByItsDetail) {
  ZTKError err(nullptr);
  ztk::record(&err, ztk::ComCode::OptionMissingIs, "PORT");
  EXPECT_EQ(err.error(), 9908);
  EXPECT_STREQ(err.errorStr(), "Missing option is PORT");
  ztk::record(&err, ztk::ComCode::OptionMissingIs);
  EXPECT_STREQ(err.errorStr(), "Missing option is ");
}

}  // namespace
