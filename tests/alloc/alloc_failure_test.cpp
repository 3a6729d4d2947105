// Running out of storage inside the contract: for every N, the Nth allocation of a request
// fails, and the request still ends in one of its documented outcomes — the success it
// would have had (with every value it was given), or the error list with a storage code —
// never an exception, a crash, a leak (the sanitizer build checks that) or a request that
// went to the host with a value missing.
#include <gtest/gtest.h>

#include <cstdlib>
#include <cstring>
#include <map>
#include <memory>
#include <set>
#include <string>
#include <utility>

#include <ztk/ZTKDList.h>
#include <ztk/ZTKError.h>
#include <ztk/ZTKPages.h>
#include <ztk/ZTKTran.h>
#include <ztk/ZTKTranIn.h>
#include <ztk/ZTKTranOut.h>
#include <ztk/ZTKUtil.h>
#include <ztk/ztkpgf.h>

#include "conversation_fixture.h"
#include "failing_allocator.h"

namespace {

using namespace ztktest;
namespace alloc = ztktest::alloc;

// The codes that running out of storage may give: the driver's 1004, the client's 2001,
// the converter's 2510, and 9999 for the state file's 9080.
const std::set<std::string> kStorageCodes = {"1004", "2001", "2510", "9999"};

constexpr long kMaxRuns = 20000;

std::string descriptorFile(const std::string& name) {
  const char* src = std::getenv("ZTK_SOURCE_DIR");
  return std::string(src ? src : ZTK_SOURCE_DIR) + "/samples/descriptors/" + name + ".desc";
}

// What one request gives: its result list taken apart, or "<null list>" when not even the
// error list could be stored.
struct Outcome {
  Result result;
  bool reached = false;  // the chosen allocation was made (and failed)
  long allocations = 0;  // how many were made in all
};

// Tallies the outcomes of one scenario and prints them.
struct Tally {
  std::map<std::string, int> byOutcome;
  long runs = 0;
  long allocations = 0;
  void note(const std::string& what) {
    ++byOutcome[what];
    ++runs;
  }
  std::string text() const {
    std::string out =
        std::to_string(runs) + " runs of " + std::to_string(allocations) + " allocations:";
    for (const auto& [what, n] : byOutcome) out += " " + what + "=" + std::to_string(n);
    return out;
  }
};

class AllocationFailure : public ConversationRun {
 protected:
  // One request, the Nth allocation from the construction of its request object to the
  // end of doTXR failing (0: none).
  Outcome request(long failAt, ZTKPGFFormat& format, const Hidden* hidden, const Fields& fields) {
    Outcome o;
    alloc::arm(failAt);
    ZTKDList* list = nullptr;
    {
      ZTKTranIn rq(nullptr);
      rq.setHost("127.0.0.1");
      rq.setPort(portText_.c_str());
      rq.setTXR("TXR1");
      rq.setRUname(hidden ? hidden->ruName.c_str() : ru_.c_str());
      if (hidden) {
        rq.setConvIDFN(hidden->convID.c_str());
        rq.setDateTime(hidden->dateTime.c_str());
        rq.setMillisecs(hidden->millisecs.c_str());
        rq.setInLPageName(hidden->lpage.c_str());
        rq.setZtkTerm(hidden->term.c_str());
      }
      for (const auto& [field, value] : fields) rq.setAttr(field.c_str(), value.c_str());
      ZTKTran tran(&rq);
      list = tran.doTXR(rq.exportList(), &format);
      o.allocations = alloc::disarm();
      o.reached = alloc::failed();
    }
    o.result = takeResult(list);
    return o;
  }

  // Every N of one request: `check` judges a success, anything else must be a storage code.
  Tally everyN(const std::function<Outcome(long)>& run,
               const std::function<void(const Result&)>& checkSuccess) {
    Tally t;
    const Outcome clean = run(0);
    EXPECT_FALSE(clean.result.isError()) << clean.result.code() << " " << clean.result.text();
    checkSuccess(clean.result);
    t.allocations = clean.allocations;
    for (long n = 1; n <= kMaxRuns; ++n) {
      SCOPED_TRACE("allocation " + std::to_string(n));
      const Outcome o = run(n);
      if (!o.reached) {
        checkSuccess(o.result);
        break;
      }
      if (o.result.name == "<null list>") {
        t.note("null");
      } else if (o.result.isError()) {
        EXPECT_TRUE(kStorageCodes.count(o.result.code()))
            << o.result.code() << " " << o.result.text();
        EXPECT_EQ(o.result.order, (std::vector<std::string>{"ErrCode", "ErrString", "ErrBuffer"}));
        t.note(o.result.code());
      } else {
        // A success with a value lost on the way would show in the host's answer.
        checkSuccess(o.result);
        t.note("success");
      }
      if (::testing::Test::HasFailure()) break;
    }
    return t;
  }

  void SetUp() override {
    startSim();
    portText_ = sim_->portText();
  }

  std::string portText_;
};

TEST_F(AllocationFailure, InquiryAtEveryAllocation) {
  ZTKPGFFormat format;
  ZTKError loadErr(nullptr);
  ASSERT_EQ(format.load(descriptorFile("partinq").c_str(), &loadErr), 0);
  const Fields fields = {{"PARTNO", "AB100"}};
  const Tally t = everyN([&](long n) { return request(n, format, nullptr, fields); },
                         [](const Result& r) {
                           ASSERT_EQ(r.name, "PARTOUTM&PARTOUTP") << r.code() << " " << r.text();
                           EXPECT_EQ(r.at("PARTNO"), "AB100");
                           EXPECT_EQ(r.at("DESCR"), "HEX BOLT M8 X 40");
                         });
  std::printf("inquiry: %s\n", t.text().c_str());
  EXPECT_GT(t.runs, 0);
}

TEST_F(AllocationFailure, ConversationStepsAtEveryAllocation) {
  ZTKPGFFormat format;
  ZTKError loadErr(nullptr);
  ASSERT_EQ(format.parse(sampleDescriptor().c_str(), &loadErr), 0);
  const Hidden first = Hidden::first(ru_);
  const Fields account = {{"ACCTNO", "10000001"}};
  auto firstPage = [](const Result& r) {
    ASSERT_EQ(r.name, "ACCTM1&ACCTP1") << r.code() << " " << r.text();
    EXPECT_EQ(r.at("NAME"), "J SMITH");
    EXPECT_EQ(r.at("LPageName"), "ACCTL2");
  };
  const Tally one = everyN([&](long n) { return request(n, format, &first, account); }, firstPage);
  std::printf("conversation step 1: %s\n", one.text().c_str());

  const Fields amount = {{"AMOUNT", "250.00"}};
  const Tally two = everyN(
      [&](long n) {
        const Outcome opened = request(0, format, &first, account);
        firstPage(opened.result);
        const Hidden h = Hidden::of(opened.result);
        return request(n, format, &h, amount);
      },
      [](const Result& r) {
        ASSERT_EQ(r.name, "ACCTM2&ACCTP2") << r.code() << " " << r.text();
        EXPECT_EQ(r.at("NEWBAL"), "     1750.00");
        EXPECT_EQ(r.at("LPageName"), "ACCTL3");
      });
  std::printf("conversation step 2: %s\n", two.text().c_str());
  // A failed step aborts its conversation and deletes its state file; only the
  // conversations that succeeded (and were left open) keep theirs.
  EXPECT_TRUE(sim_->ok());
}

// The pages: for every N, the page object and its genHTML give the whole page or null,
// never a page with a value left out; genList gives the whole chain or null.
TEST(AllocationFailurePage, PagesAtEveryAllocation) {
  struct Run {
    std::string page, errorPage;
    int listNodes = -1;  // -1: null
    bool reached = false;
  };
  auto take = [](char* text) {
    std::string out = text ? text : "<null>";
    std::free(text);
    return out;
  };
  auto run = [&](long n) {
    auto* list = new ZTKDList("PARTOUTM&ZTKMO2");
    for (const char* f : {"PARTNO", "DESCR", "QTY"})
      list->addNode(new ZTKLNode(f, static_cast<int>(std::strlen(f)), f));
    Run r;
    char* page = nullptr;
    char* errorPage = nullptr;
    ZTKLNode* chain = nullptr;
    // Nothing of the test's own allocates while armed.
    alloc::arm(n);
    {
      ZTKMO2 mo2(list);
      page = mo2.genHTML();
      ZTKErrOut err(1004, "Insufficient storage.");
      errorPage = err.genHTML();
      chain = err.genList();
    }
    alloc::disarm();
    r.reached = alloc::failed();
    r.page = take(page);
    r.errorPage = take(errorPage);
    if (chain != nullptr) r.listNodes = 0;
    while (chain != nullptr) {
      ++r.listNodes;
      delete std::exchange(chain, chain->next);
    }
    list->deleteAll();
    delete list;
    return r;
  };
  const Run whole = run(0);
  ASSERT_NE(whole.page.find("DESCR"), std::string::npos);
  ASSERT_NE(whole.errorPage.find("Insufficient storage."), std::string::npos);
  ASSERT_EQ(whole.listNodes, 3);
  long runs = 0;
  for (long n = 1; n <= kMaxRuns; ++n) {
    SCOPED_TRACE("allocation " + std::to_string(n));
    const Run r = run(n);
    if (!r.reached) break;
    ++runs;
    EXPECT_TRUE(r.page == whole.page || r.page == "<null>") << r.page;
    EXPECT_TRUE(r.errorPage == whole.errorPage || r.errorPage == "<null>") << r.errorPage;
    EXPECT_TRUE(r.listNodes == 3 || r.listNodes == -1) << r.listNodes;
  }
  std::printf("pages: %ld runs\n", runs);
  EXPECT_GT(runs, 0);
}

}  // namespace
