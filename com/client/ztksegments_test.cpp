#include <ztk/ZTKSegments.h>

#include <gtest/gtest.h>

#include <cstdlib>
#include <cstring>
#include <memory>
#include <string>
#include <vector>

namespace {

// Segments S1..Sn in one list; the fixture deletes whatever is left, list first.
class SegmentList : public ::testing::Test {
 protected:
  void fill(int n) {
    for (int i = 0; i < n; ++i) {
      std::string text = "S" + std::to_string(i + 1);
      owned.push_back(std::make_unique<ZTKSegment>(text.data(), static_cast<int>(text.size())));
      list.addSegment(owned.back().get());
    }
  }
  ZTKSegment* seg(int i) { return owned[static_cast<size_t>(i)].get(); }

  ZTKSegments list{"MIDNAME"};
  std::vector<std::unique_ptr<ZTKSegment>> owned;
};

TEST(ByteValueAndSegment, CopyRule) {
  struct Case {
    const char* data;
    int length;
    bool copied;
  };
  const Case cases[] = {
      {"abcde", 5, true}, {nullptr, 5, false}, {"abc", 0, false},
      {"abc", -3, false}, {"x", 1, true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.length);
    ZTKByteValue v(c.data, c.length);
    ZTKSegment s(c.data, c.length);
    EXPECT_EQ(v.length, c.length);
    EXPECT_EQ(s.length, c.length);
    EXPECT_EQ(s.previous, nullptr);
    EXPECT_EQ(s.next, nullptr);
    if (c.copied) {
      ASSERT_NE(v.data, nullptr);
      ASSERT_NE(s.data, nullptr);
      EXPECT_NE(static_cast<const void*>(v.data), static_cast<const void*>(c.data));
      EXPECT_EQ(0, std::memcmp(v.data, c.data, static_cast<size_t>(c.length)));
      EXPECT_EQ(0, std::memcmp(s.data, c.data, static_cast<size_t>(c.length)));
    } else {
      EXPECT_EQ(v.data, nullptr);
      EXPECT_EQ(s.data, nullptr);
    }
  }
}

TEST(SegmentsName, NameRule) {
  struct Case {
    const char* name;
    const char* expected;
  };
  const Case cases[] = {{"IVTNO", "IVTNO"}, {"", nullptr}, {nullptr, nullptr}};
  for (const Case& c : cases) {
    ZTKSegments list(c.name);
    char* got = list.getMDName();
    if (c.expected == nullptr) {
      EXPECT_EQ(got, nullptr);
      EXPECT_EQ(list.name, nullptr);
    } else {
      ASSERT_NE(got, nullptr);
      EXPECT_STREQ(got, c.expected);
      EXPECT_NE(got, list.name);  // a copy for the caller
    }
    std::free(got);
  }
}

TEST_F(SegmentList, EmptyList) {
  EXPECT_EQ(list.removeSegment(), nullptr);
  EXPECT_EQ(list.first, nullptr);
  EXPECT_EQ(list.last, nullptr);
  EXPECT_EQ(list.getFirstSegment(), nullptr);
  EXPECT_EQ(list.getLastSegment(), nullptr);
  EXPECT_EQ(list.isMember(nullptr), 0);
}

TEST_F(SegmentList, LinksBothWaysAndRemovesFromTheEnd) {
  fill(3);
  EXPECT_EQ(list.getFirstSegment(), seg(0));
  EXPECT_EQ(list.getLastSegment(), seg(2));
  EXPECT_EQ(list.getNextSegment(seg(0)), seg(1));
  EXPECT_EQ(list.getNextSegment(seg(1)), seg(2));
  EXPECT_EQ(list.getNextSegment(seg(2)), nullptr);
  EXPECT_EQ(list.getPreviousSegment(seg(2)), seg(1));
  EXPECT_EQ(list.getPreviousSegment(seg(0)), nullptr);

  for (int i = 2; i >= 0; --i) {
    ZTKSegment* s = list.removeSegment();
    EXPECT_EQ(s, seg(i));
    EXPECT_EQ(s->previous, nullptr);
    EXPECT_EQ(s->next, nullptr);
    EXPECT_EQ(list.isMember(s), 0);
    EXPECT_EQ(list.last, i > 0 ? seg(i - 1) : nullptr);
    if (i > 0) {
      EXPECT_EQ(list.last->next, nullptr);
    }
  }
  EXPECT_EQ(list.first, nullptr);
  EXPECT_EQ(list.removeSegment(), nullptr);
}

TEST_F(SegmentList, ForeignOrNullSegmentsHaveNoNeighbours) {
  fill(2);
  ZTKSegments other("OTHER");
  ZTKSegment a("a", 1), b("b", 1);
  other.addSegment(&a);
  other.addSegment(&b);
  EXPECT_EQ(list.isMember(&a), 0);
  EXPECT_EQ(list.getNextSegment(&a), nullptr);  // a's own link points at b
  EXPECT_EQ(list.getPreviousSegment(&b), nullptr);
  EXPECT_EQ(list.getNextSegment(nullptr), nullptr);
  EXPECT_EQ(list.getPreviousSegment(nullptr), nullptr);
  EXPECT_EQ(other.getNextSegment(&a), &b);
  while (other.removeSegment() != nullptr) {
  }
}

TEST_F(SegmentList, AddingAMemberTwiceKeepsTheListFinite) {
  fill(2);
  list.addSegment(seg(1));
  list.addSegment(seg(0));
  list.addSegment(nullptr);
  EXPECT_EQ(list.getNextSegment(seg(1)), nullptr);
  EXPECT_EQ(list.last, seg(1));
  EXPECT_EQ(list.removeSegment(), seg(1));
  EXPECT_EQ(list.removeSegment(), seg(0));
  EXPECT_EQ(list.removeSegment(), nullptr);
}

// A segment linked into another list is refused, and both lists keep their shape; once
// removed from its list it can be added again.
TEST_F(SegmentList, ASegmentOfAnotherListIsRefused) {
  fill(3);
  ZTKSegments other("OTHER");
  for (int i : {0, 1, 2}) other.addSegment(seg(i));
  EXPECT_EQ(other.first, nullptr);
  EXPECT_EQ(other.last, nullptr);
  EXPECT_EQ(list.first, seg(0));
  EXPECT_EQ(list.last, seg(2));
  EXPECT_EQ(seg(2)->previous, seg(1));

  ZTKSegment* taken = list.removeSegment();
  other.addSegment(taken);
  EXPECT_EQ(other.first, taken);
  EXPECT_EQ(other.removeSegment(), taken);
  EXPECT_EQ(list.last, seg(1));
  EXPECT_EQ(seg(1)->next, nullptr);
}

TEST(SegmentsOwnership, DeletingTheListLeavesItsSegments) {
  auto* list = new ZTKSegments("OUT");
  auto* s = new ZTKSegment("data", 4);
  list->addSegment(s);
  delete list;
  EXPECT_EQ(0, std::memcmp(s->data, "data", 4));  // still valid (ASan would object)
  delete s;
}

}  // namespace
