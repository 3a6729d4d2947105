// The driver's reply list: the step between the client's receive and formatOut, for the
// replies a well-behaved client never hands back (empty segments, no segments at all).
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include <ztk/ZTKDList.h>
#include <ztk/ZTKError.h>
#include <ztk/ZTKSegments.h>

#include "ztktran_work.h"

namespace {

struct Outcome {
  int code = 0;
  std::string listName = "<no list>";
  std::vector<std::string> nodes;  // node name + ":" + data
};

// Builds a reply of `segments` named "PARTOUTM" (no container when `container` is false),
// runs the step and takes everything apart again.
Outcome replyOf(const std::vector<std::string>& segments, bool container = true) {
  ZTKSegments* out = container ? new ZTKSegments("PARTOUTM") : nullptr;
  for (const std::string& s : segments)
    out->addSegment(new ZTKSegment(s.data(), static_cast<int>(s.size())));
  ZTKError err(nullptr);
  ZTKDList* list = nullptr;
  Outcome o;
  o.code = ztkTranReplyList(out, &list, &err);
  EXPECT_EQ(o.code, err.error());
  if (list) {
    o.listName = list->name ? list->name : "";
    for (ZTKLNode* n = list->first; n; n = n->next)
      o.nodes.push_back(std::string(n->name) + ":" +
                        std::string(n->data, static_cast<std::size_t>(n->length)));
    list->deleteAll();
    delete list;
  }
  if (out) {
    while (ZTKSegment* s = out->removeSegment()) delete s;
    delete out;
  }
  return o;
}

TEST(DriverReplyList, OneSegOutNodePerSegmentOrNoDataReturned) {
  struct Row {
    const char* what;
    std::vector<std::string> segments;
    bool container;
    int code;
    std::string listName;
    std::vector<std::string> nodes;
  };
  const Row rows[] = {
      {"three segments",
       {"AB", "CDE", "F"},
       true,
       0,
       "PARTOUTM",
       {"SegOut:AB", "SegOut:CDE", "SegOut:F"}},
      {"binary bytes kept",
       {std::string("A\0B", 3)},
       true,
       0,
       "PARTOUTM",
       {std::string("SegOut:A\0B", 10)}},
      {"second of three empty", {"AB", "", "F"}, true, 1002, "PARTOUTM", {"SegOut:AB"}},
      {"first segment empty", {""}, true, 1002, "<no list>", {}},
      {"no segment", {}, true, 1002, "<no list>", {}},
      {"no reply container", {}, false, 1002, "<no list>", {}},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.what);
    Outcome o = replyOf(row.segments, row.container);
    EXPECT_EQ(o.code, row.code);
    EXPECT_EQ(o.listName, row.listName);
    EXPECT_EQ(o.nodes, row.nodes);
  }
}

TEST(DriverReplyList, NoDataTextComesFromTheDriverTable) {
  ZTKError err(nullptr);
  ZTKDList* list = nullptr;
  EXPECT_EQ(ztkTranReplyList(nullptr, &list, &err), 1002);
  EXPECT_EQ(list, nullptr);
  EXPECT_STREQ(err.errorStr(), "No data returned from host application.");
}

}  // namespace
