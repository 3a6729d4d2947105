// The reaper over a Redis conversation store (STATESTORE): abandoned conversations are
// aborted on the host and their keys removed; one stepped recently stays and goes on; a
// dry run changes nothing.  Skipped where redis-server is missing.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include <ztk/ZTKReaper.h>
#include "conversation_fixture.h"
#include "redis_process.h"

namespace {

using namespace ztktest;

class RedisReaper : public ConversationRun {
 protected:
  void SetUp() override {
    redis_ = std::make_unique<RedisProcess>("reaper");
    if (!redis_->ok()) GTEST_SKIP() << redis_->error();
    useRedisStore(redis_->url());
    startSim();
  }
  Hidden first() {
    Result r = runInProcess(
        {sampleDescriptor(), sim_->portText(), Hidden::first(ru_), {{"ACCTNO", "10000001"}}});
    EXPECT_EQ(r.name, "ACCTM1&ACCTP1") << r.at("ErrBuffer");
    return Hidden::of(r);
  }
  std::string key(const std::string& id) const { return "ztkdata:" + id; }
  // Moves the last step of the conversation of `h` an hour back, in its record only.
  void age(const Hidden& h) {
    std::string text = redis_->text({"GET", key(h.convID)});
    const std::string stamp = "\n" + h.dateTime + "\n" + h.millisecs + "\n";
    const size_t at = text.find(stamp);
    ASSERT_NE(at, std::string::npos) << text;
    text.replace(at, stamp.size(),
                 "\n" + std::to_string(std::stoll(h.dateTime) - 3600) + "\n" + h.millisecs + "\n");
    ASSERT_EQ(redis_->text({"SET", key(h.convID), text, "KEEPTTL"}), "OK");
  }
  std::vector<std::string> reap(bool dryRun, ZTKReaper::Counts* counts) {
    std::vector<std::string> lines;
    *counts = ZTKReaper::reap(
        install_.installDir().c_str(), 30 * 60, dryRun ? 1 : 0,
        [](void* to, const char* l) { static_cast<std::vector<std::string>*>(to)->push_back(l); },
        &lines);
    return lines;
  }
  static int starting(const std::vector<std::string>& lines, const std::string& word) {
    int n = 0;
    for (const std::string& l : lines) n += l.rfind(word + " ", 0) == 0 ? 1 : 0;
    return n;
  }

  std::unique_ptr<RedisProcess> redis_;
};

TEST_F(RedisReaper, AbandonedConversationsGoAndOneInUseStays) {
  std::vector<Hidden> abandoned;
  for (int i = 0; i < 3; ++i) {
    abandoned.push_back(first());
    age(abandoned.back());
  }
  const Hidden inUse = first();
  ASSERT_EQ(redis_->keyCount(), 4);
  std::vector<std::string> before;
  for (const Hidden& h : abandoned) before.push_back(redis_->text({"GET", key(h.convID)}));

  ZTKReaper::Counts counts;
  std::vector<std::string> lines = reap(true, &counts);
  EXPECT_EQ(starting(lines, "would"), 3);
  EXPECT_EQ(counts.reaped, 3);
  for (size_t i = 0; i < abandoned.size(); ++i)
    EXPECT_EQ(redis_->text({"GET", key(abandoned[i].convID)}), before[i]);
  EXPECT_EQ(redis_->keyCount(), 4);
  EXPECT_EQ(countLog(log(), "EXIT-ABORT"), 0);

  lines = reap(false, &counts);
  EXPECT_EQ(starting(lines, "reaped"), 3) << (lines.empty() ? "" : lines.front());
  EXPECT_EQ(counts.reaped, 3);
  EXPECT_EQ(counts.failed, 0);
  EXPECT_EQ(redis_->keyCount(), 1);
  EXPECT_NE(redis_->text({"GET", key(inUse.convID)}), "(nil)");
  EXPECT_TRUE(eventually(logPath(), [&] { return countLog(log(), "EXIT-ABORT", kAbortDone) == 3; }))
      << log();

  // The conversation in use goes on to its end.
  Hidden h = inUse;
  for (const Fields& f : {Fields{{"AMOUNT", "5.00"}}, Fields{{"CONFIRM", "Y"}}}) {
    Result r = runInProcess({sampleDescriptor(), sim_->portText(), h, f});
    ASSERT_NE(r.name, "ZTKErrOut") << r.at("ErrBuffer");
    h = Hidden::of(r);
  }
  EXPECT_EQ(h.convID, "ZTKEXIT");
  EXPECT_EQ(redis_->keyCount(), 0);
  EXPECT_TRUE(listing(stateDir()).empty());
  ASSERT_EQ(sim_->stop(), 0);
  EXPECT_EQ(stopCount(log(), "open-conversations"), 0) << log();
  EXPECT_EQ(countLog(log(), "VIOLATION"), 0) << log();
}

// A host that cannot be reached: the claim is given back, the record stays as it was and
// its page still goes on.
TEST_F(RedisReaper, AnAbortThatFailsLeavesTheRecordAsItWas) {
  const Hidden h = first();
  age(h);
  const std::string text = redis_->text({"GET", key(h.convID)});
  ASSERT_EQ(sim_->stop(), 0);
  ZTKReaper::Counts counts;
  std::vector<std::string> lines = reap(false, &counts);
  EXPECT_EQ(counts.failed, 1);
  EXPECT_EQ(starting(lines, "failed"), 1);
  EXPECT_EQ(redis_->text({"GET", key(h.convID)}), text);
}

}  // namespace
