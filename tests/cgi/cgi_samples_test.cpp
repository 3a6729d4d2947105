// ztk-cgi as a process, for the other sample transactions that need no conversation: a
// reply of several segments, an update under synchronisation level CONFIRM, and a reply in
// the host's default output format.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "cgi_site.h"
#include "hostsim_process.h"

namespace ztktest {
namespace {

TEST(CgiSamples, EachSampleShowsItsReplyInTheSitePage) {
  HostsimProcess sim;
  ASSERT_TRUE(sim.ok()) << sim.error();
  CgiSite site;
  const struct {
    const char* script;
    const char* transaction;
    const char* descriptor;
    const char* lpage;
    std::string form;
    std::vector<std::string> shown;
    std::vector<std::string> absent;
  } cases[] = {
      // Three orders after the customer: every repeated segment is a row of its own.
      {"ordlist",
       "ORDLIST",
       "ordlist.desc",
       "ORDINL",
       "CUSTNO=C00001",
       {"<TD><STRONG>Customer name</STRONG><TD>ACME TOOLING LTD\n",
        "<TD><STRONG>Order number</STRONG><TD>00010001\n", "SHIPPED",
        "<TD><STRONG>Order number</STRONG><TD>00010002\n", "0001480.00",
        "<TD><STRONG>Order number</STRONG><TD>00010003\n", "BACKORDER", "name=\"CUSTNO\""},
       {"NORTHWIND", "00020001"}},
      // The host takes the update only under synchronisation level CONFIRM; the gateway
      // acknowledges the reply.
      {"partupd",
       "PARTUPD",
       "partupd.desc",
       "PUPDL",
       "PARTNO=AB100&QTY=000900",
       {"<TD><STRONG>Part number</STRONG><TD>AB100\n", "000900", "QUANTITY UPDATED",
        "name=\"QTY\""},
       {"ErrCode", "Return Code"}},
      // MOD ZTKMO1, which the descriptor does not describe: the default page, one line per
      // reply segment, then the transaction's first form again.
      {"status",
       "STATUS",
       "status.desc",
       "STATL",
       "SYSTEM=PROD",
       {"<TR><TD><STRONG>OUTLINE</STRONG><TD>SYSTEM PROD ACTIVE\n",
        "<TR><TD><STRONG>OUTLINE</STRONG><TD>NO MESSAGES QUEUED\n", "name=\"SYSTEM\""},
       {"Return Code"}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.script);
    site.configure(c.script, c.transaction, c.descriptor, c.lpage, sim.portText());
    CgiPage page = site.post(c.script, c.form);
    EXPECT_EQ(page.exitStatus, 0) << page.log;
    EXPECT_EQ(page.status, 200);
    EXPECT_EQ(page.contentType, "text/html; charset=UTF-8");
    EXPECT_EQ(page.body.rfind("<!DOCTYPE html>\n", 0), 0u);
    // What the page must show, in this order.
    std::size_t at = 0;
    for (const auto& text : c.shown) {
      std::size_t found = page.body.find(text, at);
      EXPECT_NE(found, std::string::npos) << text << "\n" << page.body;
      if (found != std::string::npos) at = found + text.size();
    }
    for (const auto& text : c.absent) EXPECT_FALSE(page.has(text)) << text << "\n" << page.body;
  }
}

}  // namespace
}  // namespace ztktest
