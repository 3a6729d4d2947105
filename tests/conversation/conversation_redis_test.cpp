// The sample conversation with its records in a real redis-server (STATESTORE): the same
// pages as with state files, no file on the web server's disk, no key left once the
// conversation ends or is aborted, and a store that fails in the middle of a conversation
// ending it on the host as a full disk does.  Skipped where redis-server is missing.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "conversation_fixture.h"
#include "redis_process.h"

namespace {

using namespace ztktest;
using Records = std::vector<std::pair<int, std::string>>;

class RedisConversation : public ConversationRun {
 protected:
  void SetUp() override {
    redis_ = std::make_unique<RedisProcess>("conversation");
    if (!redis_->ok()) GTEST_SKIP() << redis_->error();
    useRedisStore(redis_->url());
    startSim();
  }
  Result send(const Hidden& h, Fields fields) {
    return runInProcess({sampleDescriptor(), sim_->portText(), h, std::move(fields)});
  }
  std::string record(const std::string& id) const { return redis_->text({"GET", "ztkdata:" + id}); }

  std::unique_ptr<RedisProcess> redis_;
};

TEST_F(RedisConversation, ThreeScreensKeepTheirRecordInRedis) {
  Result p1 = send(Hidden::first(ru_), {{"ACCTNO", "10000001"}});
  ASSERT_EQ(p1.name, "ACCTM1&ACCTP1") << p1.at("ErrBuffer");
  Hidden h1 = Hidden::of(p1);
  const std::string r1 = record(h1.convID);
  EXPECT_EQ(r1.substr(0, h1.convID.size() + 1), h1.convID + "\n");
  EXPECT_NE(r1.find("\n" + h1.dateTime + "\n" + h1.millisecs + "\nACCTL2\n127.0.0.1\n"),
            std::string::npos)
      << r1;
  EXPECT_TRUE(listing(stateDir()).empty()) << "no state file beside the store";

  Result p2 = send(h1, {{"AMOUNT", "250.00"}});
  ASSERT_EQ(p2.name, "ACCTM2&ACCTP2") << p2.at("ErrBuffer");
  EXPECT_EQ(p2.data["NEWBAL"], "     1750.00");
  Hidden h2 = Hidden::of(p2);
  EXPECT_NE(record(h1.convID).find("\nACCTL3\n"), std::string::npos);

  // The page before (browser back, or a second node given the same form): stale.
  Result stale = send(h1, {{"AMOUNT", "250.00"}});
  EXPECT_EQ(stale.code(), "1005");
  EXPECT_EQ(record(h1.convID), "(nil)") << "the aborted conversation's record goes";
  EXPECT_TRUE(eventually(logPath(), [&] { return countLog(log(), "EXIT-ABORT", kAbortDone) == 1; }))
      << log();
  Result late = send(h2, {{"CONFIRM", "Y"}});
  EXPECT_EQ(late.code(), "1005");

  // A conversation from start to end leaves no key.
  Hidden h = Hidden::first(ru_);
  const Fields screens[] = {{{"ACCTNO", "10000002"}}, {{"AMOUNT", "5.00"}}, {{"CONFIRM", "Y"}}};
  for (const Fields& f : screens) {
    Result r = send(h, f);
    ASSERT_NE(r.name, "ZTKErrOut") << r.at("ErrBuffer");
    h = Hidden::of(r);
  }
  EXPECT_EQ(h.convID, "ZTKEXIT");
  EXPECT_EQ(redis_->keyCount(), 0);
  EXPECT_TRUE(listing(stateDir()).empty());
  ASSERT_EQ(sim_->stop(), 0);
  EXPECT_EQ(stopCount(log(), "open-conversations"), 0);
}

// The store gone between two screens (stopped, then silent): the step gets an error page
// and changes nothing, so the page before it goes on once the server is back.  On a first
// screen the host's new conversation cannot be recorded, so it is aborted at once, as on a
// full disk.
TEST_F(RedisConversation, AStoreThatFailsMidConversationLosesNothing) {
  int aborts = 0;
  for (bool silent : {false, true}) {
    SCOPED_TRACE(silent ? "silent" : "stopped");
    auto down = [&] { silent ? redis_->suspend() : redis_->stop(); };
    auto up = [&] {
      if (silent)
        redis_->resume();
      else
        ASSERT_TRUE(redis_->start()) << redis_->error();
    };
    Result p1 = send(Hidden::first(ru_), {{"ACCTNO", "10000001"}});
    ASSERT_EQ(p1.name, "ACCTM1&ACCTP1") << p1.at("ErrBuffer");
    const std::string before = record(Hidden::of(p1).convID);
    down();
    Result r = send(Hidden::of(p1), {{"AMOUNT", "1.00"}});
    EXPECT_EQ(r.code(), "1005") << r.at("ErrBuffer");
    EXPECT_NE(r.buffer().find("Read failed."), std::string::npos) << r.buffer();
    up();
    EXPECT_EQ(record(Hidden::of(p1).convID), before);
    Hidden h = Hidden::of(p1);
    for (const Fields& f : {Fields{{"AMOUNT", "1.00"}}, Fields{{"CONFIRM", "Y"}}}) {
      Result step = send(h, f);
      ASSERT_NE(step.name, "ZTKErrOut") << step.at("ErrBuffer");
      h = Hidden::of(step);
    }
    EXPECT_EQ(h.convID, "ZTKEXIT");

    down();
    Result first = send(Hidden::first(ru_), {{"ACCTNO", "10000001"}});
    EXPECT_EQ(first.records(),
              (Records{{1082, "ZTKConvState::saveState>No space on drive for DAT file."}}));
    up();
    aborts += 1;
    EXPECT_TRUE(eventually(logPath(), [&] {
      return countLog(log(), "EXIT-ABORT", kAbortDone) == aborts;
    })) << log();
    // A silent server still runs the write it was sent once it wakes: that key names a
    // conversation already aborted, and goes with its time to live.
    if (!silent) {
      EXPECT_EQ(redis_->keyCount(), 0);
    }
  }
  ASSERT_EQ(sim_->stop(), 0);
  EXPECT_EQ(stopCount(log(), "open-conversations"), 0) << log();
}

// A store that reads but refuses to write (an ACL without scripts): the rewrite after the
// host's reply fails as on a full disk, and the conversation the host holds is aborted.
TEST_F(RedisConversation, AStoreRefusingTheRewriteAbortsTheConversation) {
  install_.enableTrace("trace");  // the requests have no name of their own
  Result p1 = send(Hidden::first(ru_), {{"ACCTNO", "10000001"}});
  ASSERT_EQ(p1.name, "ACCTM1&ACCTP1") << p1.at("ErrBuffer");
  const std::string before = record(Hidden::of(p1).convID);
  ASSERT_EQ(redis_->text({"ACL", "SETUSER", "default", "-@scripting"}), "OK");
  Result r = send(Hidden::of(p1), {{"AMOUNT", "1.00"}});
  ASSERT_EQ(redis_->text({"ACL", "SETUSER", "default", "+@all"}), "OK");
  EXPECT_EQ(r.code(), "1005") << r.at("ErrBuffer");
  // The page shows the request's error; the trace log says why, in the server's words.
  const std::string trace = install_.readTrace("trace");
  EXPECT_NE(trace.find("1083 : ZTKConvState::updateState>No space on drive for DAT file."),
            std::string::npos)
      << trace;
  EXPECT_NE(trace.find("Redis: NOPERM"), std::string::npos) << trace;
  EXPECT_TRUE(eventually(logPath(), [&] { return countLog(log(), "EXIT-ABORT", kAbortDone) == 1; }))
      << log();
  // The removal was refused as well: the record stays as it was, whole.
  EXPECT_EQ(record(Hidden::of(p1).convID), before);
  ASSERT_EQ(sim_->stop(), 0);
  EXPECT_EQ(stopCount(log(), "open-conversations"), 0) << log();
}

}  // namespace
