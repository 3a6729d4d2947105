// A web server (a node) killed in the middle of a conversation step, with the records in
// state files and in a real redis-server (skipped where redis-server is missing).  The
// request process is killed while the host holds its reply: the host has taken the step,
// nobody recorded it.  The user's page then comes again (to another node, as after a load
// balancer's 502):
// - a continuing step: the record still matches the page, the host refuses the repeated
//   step (or no longer knows the conversation after its last screen); the request ends
//   with the host's error, the conversation is aborted over a new connection, and its
//   record goes once the abort is out;
// - a first screen: the host opened a conversation whose ID only its lost reply held.
//   Nothing here knows that ID (the first request carries 16 blanks, and the exit message
//   names a conversation by that ID alone), so nothing can abort it: it is the one thing
//   left, to the host's own time-out.  The page sent again starts a new conversation.
#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <vector>

#include "conversation_fixture.h"
#include "redis_process.h"

namespace {

using namespace ztktest;
using Records = std::vector<std::pair<int, std::string>>;

enum class Store { Files, Redis };

class NodeDeath : public ConversationRun, public ::testing::WithParamInterface<Store> {
 protected:
  void SetUp() override {
    if (GetParam() == Store::Redis) {
      redis_ = std::make_unique<RedisProcess>("nodedeath");
      if (!redis_->ok()) GTEST_SKIP() << redis_->error();
      useRedisStore(redis_->url());
    }
  }
  WebRequest request(const Hidden& h, Fields fields) const {
    return {sampleDescriptor(), sim_->portText(), h, std::move(fields)};
  }
  Result send(const Hidden& h, Fields fields) {
    return runInProcess(request(h, std::move(fields)));
  }
  // The conversation's record as text: its state file or its key ("" when there is none).
  std::string record(const std::string& convID) const {
    if (redis_) {
      std::string text = redis_->text({"GET", "ztkdata:" + convID});
      return text == "(nil)" ? std::string() : text;
    }
    const fs::path file = stateDir() / (convID + ".DAT");
    return fs::exists(file) ? readText(file) : std::string();
  }
  long recordCount() const {
    return redis_ ? redis_->keyCount() : static_cast<long>(listing(stateDir()).size());
  }

  std::unique_ptr<RedisProcess> redis_;
};

TEST_P(NodeDeath, AStepTheHostTookIsAbortedWhenItsPageComesAgain) {
  const Fields screens[] = {{{"ACCTNO", "10000001"}}, {{"AMOUNT", "1.00"}}, {{"CONFIRM", "Y"}}};
  struct Row {
    int step;            // the step whose request is killed (2 or 3)
    const char* reason;  // the host's refusal of it when it comes again
    const char* abort;   // the host's note of the abort
  };
  const Row rows[] = {
      {2, "MIDNAME ", "abort ends conversation of ACCTCNV"},
      {3, "00000044", "abort of a conversation the host does not know (ignored)"},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE("step " + std::to_string(row.step));
    const std::string fault = "delay=600000";
    startSim({"--fault", "ACCTCNV:" + fault + "@" + std::to_string(row.step)});
    Hidden h = Hidden::first(ru_);
    for (int n = 1; n < row.step; ++n) {
      Result r = send(h, screens[n - 1]);
      ASSERT_FALSE(r.isError()) << r.buffer();
      h = Hidden::of(r);
    }
    const std::string before = record(h.convID);
    ASSERT_FALSE(before.empty());
    ASSERT_TRUE(killWhileHostAnswers(request(h, screens[row.step - 1]), logPath(), fault)) << log();
    ASSERT_EQ(record(h.convID), before) << "nobody recorded the step";

    Result again = send(h, screens[row.step - 1]);
    const std::string text = std::string("ROVA returned error : ") + row.reason;
    std::string trimmed = text.substr(0, text.find_last_not_of(' ') + 1);
    EXPECT_EQ(again.code(), "2600");
    EXPECT_EQ(again.text(), text);
    EXPECT_EQ(again.records(), (Records{{2600, trimmed}})) << "the abort went out";
    EXPECT_EQ(recordCount(), 0) << "the record went with the abort";
    EXPECT_TRUE(eventually(logPath(), [&] {
      return countLog(log(), "EXIT-ABORT", row.abort) == 1;
    })) << log();
    ASSERT_EQ(sim_->stop(), 0);
    EXPECT_EQ(stopCount(log(), "open-conversations"), 0) << log();
  }
}

TEST_P(NodeDeath, AFirstScreenTheHostOpenedLeavesOnlyItsHostConversation) {
  const std::string fault = "delay=600000";
  startSim({"--fault", "ACCTCNV:" + fault + "@1"});
  const Fields first = {{"ACCTNO", "10000001"}};
  ASSERT_TRUE(killWhileHostAnswers(request(Hidden::first(ru_), first), logPath(), fault)) << log();
  EXPECT_EQ(recordCount(), 0);

  // The same first page again: a new conversation, which goes to its end.
  Hidden h = Hidden::first(ru_);
  for (const Fields& f : {first, Fields{{"AMOUNT", "1.00"}}, Fields{{"CONFIRM", "N"}}}) {
    Result r = send(h, f);
    ASSERT_FALSE(r.isError()) << r.buffer();
    h = Hidden::of(r);
  }
  EXPECT_EQ(h.convID, "ZTKEXIT");
  EXPECT_EQ(recordCount(), 0);
  ASSERT_EQ(sim_->stop(), 0);
  EXPECT_EQ(countLog(log(), "EXIT-ABORT"), 0);
  EXPECT_EQ(stopCount(log(), "open-conversations"), 1) << "the killed screen's, by its lost ID";
}

std::string storeName(const ::testing::TestParamInfo<Store>& param) {
  return param.param == Store::Files ? "StateFiles" : "Redis";
}

INSTANTIATE_TEST_SUITE_P(Stores, NodeDeath, ::testing::Values(Store::Files, Store::Redis),
                         storeName);

}  // namespace
