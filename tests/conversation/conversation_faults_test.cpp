// A conversation under host faults and a full disk: each failing request gives its error
// list, and the state file goes or stays as the termination rules say: deleted after an
// abort that went out (over a new connection when the request's own is stuck), kept
// unchanged when the host cannot be reached at all (the user's page then still matches
// it), never created for a conversation the web server cannot record.
#include <gtest/gtest.h>

#include <cerrno>
#include <cstdio>
#include <fstream>
#include <map>
#include <regex>
#include <string>
#include <vector>

#include <ztk/ZTKUtil.h>

#include "conversation_fixture.h"

namespace {

using namespace ztktest;
using Records = std::vector<std::pair<int, std::string>>;

constexpr const char* kTermFailed = "Attempt to terminate Portico conversation failed.";

// Every write of a state file finds the disk full.
class FullDisk : public ztk::StateFileSystem {
 public:
  ssize_t write(int, const void*, size_t) override {
    errno = ENOSPC;
    return -1;
  }
};

// The name a new conversation's file is to take is taken the moment it is looked at: a
// file with `text` (another conversation's) appears under it.
class TakenName : public ztk::StateFileSystem {
 public:
  explicit TakenName(std::string text) : text_(std::move(text)) {}
  int exists(const char* path) override {
    if (fs::path(path).extension() == ".DAT" && !fs::exists(path)) {
      std::ofstream(path, std::ios::binary) << text_;
    }
    return StateFileSystem::exists(path);
  }

 private:
  std::string text_;
};

class ConversationFaults : public ConversationRun {
 protected:
  Result send(const Hidden& h, Fields fields, ztk::StateFileSystem* fsys = nullptr) {
    return runInProcess({sampleDescriptor(), sim_->portText(), h, std::move(fields), fsys});
  }
  void clearState() {
    for (const auto& e : fs::directory_iterator(stateDir())) fs::remove(e.path());
  }
};

// The host fails screen 2 after the request went out: the client is left in the middle of
// the exchange and refuses the abort over that connection, so the abort goes over a new
// one; the file is deleted and the page shows the request's own error alone.
TEST_F(ConversationFaults, HostFaultInTheMiddleAbortsOverANewConnection) {
  const char* receive = "The TCP/IP network has returned an error during receive.";
  const char* truncated = "The reply message is truncated or its length is invalid.";
  struct Row {
    std::string fault;  // of the second data request, or "--" and a whole option
    int code;
    const char* text;
  };
  const Row rows[] = {
      {"close=0", 2703, receive},
      {"close=40", 2703, receive},
      {"reset", 2703, receive},
      {"badlen=5", 2703, receive},
      {"badlen=-5", 2602, truncated},
      {"badll=3", 2602, truncated},
      {"garbage=30", 2602, truncated},
      {"noappl", 2009, "No application data."},
      {"sense=0x1234", 2601, "TXR/ZEPA returned sense code: 1234"},
      {"rova=8,00000044", 2600, "ROVA returned error : 00000044"},
      {"--refuse@2", 2703, receive},  // the second connection is closed as it is accepted
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.fault);
    startSim({"--fault",
              row.fault.rfind("--", 0) == 0 ? row.fault.substr(2) : "ACCTCNV:" + row.fault + "@2"});
    Result p1 = send(Hidden::first(ru_), {{"ACCTNO", "10000001"}});
    ASSERT_EQ(p1.name, "ACCTM1&ACCTP1") << p1.at("ErrBuffer");

    Result r = send(Hidden::of(p1), {{"AMOUNT", "1.00"}});
    EXPECT_EQ(r.code(), std::to_string(row.code));
    EXPECT_EQ(r.text(), row.text);
    EXPECT_EQ(r.records(), (Records{{row.code, row.text}})) << "the abort went out";
    EXPECT_TRUE(listing(stateDir()).empty());
    EXPECT_TRUE(eventually(logPath(), [&] {
      return countLog(log(), "EXIT-ABORT", kAbortDone) == 1;
    })) << log();
    ASSERT_EQ(sim_->stop(), 0);
    EXPECT_EQ(stopCount(log(), "open-conversations"), 0) << log();
  }
}

// Under CONFIRM a reply the client refuses is answered with a negative acknowledgement on
// its connection, which the host may then reset (drop=inside: after the first bytes of the
// acknowledgement).  An abort written to that connection would be lost unnoticed (an exit
// gets no reply) while the file went; the abort goes over a new connection instead, every
// time, and the file goes once it is out.
TEST_F(ConversationFaults, ARefusedReplyUnderConfirmIsAbortedOverANewConnection) {
  std::string confirm = sampleDescriptor();
  confirm.replace(confirm.find("SYNCCONFIRM 0"), 13, "SYNCCONFIRM 1");
  struct Row {
    const char* fault;
    int code;
  };
  const Row rows[] = {{"garbage=30", 2602},   {"badll=3", 2602},         {"noappl", 2009},
                      {"sense=0x1234", 2601}, {"rova=8,00000044", 2600}, {"nosync", 2027}};
  for (const Row& row : rows) {
    for (const char* drop : {"", "drop=inside"}) {
      SCOPED_TRACE(std::string(row.fault) + " " + drop);
      std::vector<std::string> args = {"--fault", std::string("ACCTCNV:") + row.fault + "@2"};
      if (*drop) args.insert(args.end(), {"--fault", std::string("ACCTCNV:") + drop + "@2"});
      startSim(args);
      Result p1 =
          runInProcess({confirm, sim_->portText(), Hidden::first(ru_), {{"ACCTNO", "10000001"}}});
      ASSERT_EQ(p1.name, "ACCTM1&ACCTP1") << p1.at("ErrBuffer");
      Result r = runInProcess({confirm, sim_->portText(), Hidden::of(p1), {{"AMOUNT", "1.00"}}});
      EXPECT_EQ(r.code(), std::to_string(row.code));
      EXPECT_EQ(r.records().size(), 1u) << "the abort went out: " << r.buffer();
      EXPECT_TRUE(listing(stateDir()).empty());
      EXPECT_TRUE(eventually(logPath(), [&] {
        return countLog(log(), "EXIT-ABORT", kAbortDone) == 1;
      })) << log();
      ASSERT_EQ(sim_->stop(), 0);
      EXPECT_EQ(stopCount(log(), "open-conversations"), 0) << log();
      EXPECT_EQ(countLog(log(), "NACK"), *drop ? 0 : 1) << log();
    }
  }
}

// The replies of screens 2 and 3 cut after every byte offset short of their length: each
// cut is aborted over a new connection, and in the end no file and no host conversation
// is left.  (Screen 3 ends the conversation on the host before its reply goes out; the
// abort of it is then one the host ignores, and the file goes all the same.)  The reply of
// screen 1 cut the same way leaves no file either, but each cut leaves its conversation
// open on the host until the host's own time-out: its ID was in the reply that never came
// whole, and an abort names a conversation by that ID alone.
TEST_F(ConversationFaults, ReplyCutAtEveryOffsetLeavesNothingOpenButFirstScreens) {
  startSim();
  Result p1 = send(Hidden::first(ru_), {{"ACCTNO", "10000001"}});
  Result p2 = send(Hidden::of(p1), {{"AMOUNT", "1.00"}});
  ASSERT_EQ(p2.name, "ACCTM2&ACCTP2");
  Result p3 = send(Hidden::of(p2), {{"CONFIRM", "N"}});
  ASSERT_EQ(p3.name, "ACCTM3&ACCTP3") << p3.at("ErrBuffer");
  const std::string l = log();
  std::smatch m;
  ASSERT_TRUE(std::regex_search(l, m, std::regex("REP len=([0-9]+) code=ACCTCNV mod=ACCTM1")));
  const int length1 = std::stoi(m[1]);
  ASSERT_TRUE(std::regex_search(l, m, std::regex("REP len=([0-9]+) code=ACCTCNV mod=ACCTM2")));
  const int length2 = std::stoi(m[1]);
  ASSERT_TRUE(std::regex_search(l, m, std::regex("REP len=([0-9]+) code=ACCTCNV mod=ACCTM3")));
  const int length3 = std::stoi(m[1]);
  ASSERT_EQ(sim_->stop(), 0);
  EXPECT_TRUE(listing(stateDir()).empty());

  for (int step : {1, 2, 3}) {
    SCOPED_TRACE("step " + std::to_string(step));
    const int length = step == 1 ? length1 : step == 2 ? length2 : length3;
    // Conversation k (from 0) sends data requests step*k+1 .. step*k+step; the last is cut
    // after k bytes.
    std::vector<std::string> args;
    for (int k = 0; k < length; ++k) {
      args.push_back("--fault");
      args.push_back("ACCTCNV:close=" + std::to_string(k) + "@" + std::to_string(step * k + step));
    }
    startSim(args);
    std::map<int, int> codes;  // code of the error list: number of cuts
    for (int k = 0; k < length; ++k) {
      SCOPED_TRACE("cut after " + std::to_string(k) + " bytes");
      if (step == 1) {
        Result cut = send(Hidden::first(ru_), {{"ACCTNO", "10000001"}});
        ASSERT_TRUE(cut.isError()) << cut.name;
        Records got = cut.records();
        ASSERT_EQ(got.size(), 3u) << "nothing to abort: " << cut.buffer();
        EXPECT_EQ(got[1].first, 1011);
        EXPECT_EQ(std::to_string(got[2].first), cut.code());
        ASSERT_TRUE(listing(stateDir()).empty());
        ++codes[got[2].first];
        continue;
      }
      Result r = send(Hidden::first(ru_), {{"ACCTNO", "10000001"}});
      ASSERT_EQ(r.name, "ACCTM1&ACCTP1") << r.at("ErrBuffer");
      if (step == 3) {
        r = send(Hidden::of(r), {{"AMOUNT", "1.00"}});
        ASSERT_EQ(r.name, "ACCTM2&ACCTP2") << r.at("ErrBuffer");
      }
      Result cut =
          send(Hidden::of(r), step == 2 ? Fields{{"AMOUNT", "1.00"}} : Fields{{"CONFIRM", "N"}});
      ASSERT_TRUE(cut.isError()) << cut.name;
      Records got = cut.records();
      ASSERT_EQ(got.size(), 1u) << cut.buffer();
      EXPECT_EQ(std::to_string(got[0].first), cut.code());
      ASSERT_TRUE(listing(stateDir()).empty()) << "the file went with the abort";
      ++codes[got[0].first];
    }
    const int aborts = step == 1 ? 0 : length;
    EXPECT_TRUE(eventually(logPath(), [&] { return countLog(log(), "EXIT-ABORT") == aborts; }))
        << log();
    ASSERT_EQ(sim_->stop(), 0);
    const long open = stopCount(log(), "open-conversations");
    EXPECT_EQ(open, step == 1 ? length : 0) << log();
    EXPECT_EQ(countLog(log(), "VIOLATION"), 0);
    std::string seen;
    for (auto [code, n] : codes) seen += " " + std::to_string(code) + ":" + std::to_string(n);
    std::printf(
        "step %d: reply of %d bytes cut at every offset; error codes:%s; host "
        "conversations left open: %ld\n",
        step, length, seen.c_str(), open);
  }
}

// The host cannot be reached for screen 2: the abort's own connection fails the same way.
TEST_F(ConversationFaults, HostGoneKeepsTheStateFile) {
  startSim();
  Result p1 = send(Hidden::first(ru_), {{"ACCTNO", "10000001"}});
  ASSERT_EQ(p1.name, "ACCTM1&ACCTP1");
  Hidden h = Hidden::of(p1);
  const std::string before = readText(stateDir() / (h.convID + ".DAT"));
  sim_->stop();

  Result r = send(h, {{"AMOUNT", "1.00"}});
  Records got = r.records();
  ASSERT_EQ(got.size(), 3u) << r.buffer();
  EXPECT_EQ(std::to_string(got[2].first), r.code());
  EXPECT_EQ(got[0].first, got[2].first) << "the abort failed as the request did";
  EXPECT_EQ(got[1], (std::pair<int, std::string>{1011, kTermFailed}));
  EXPECT_EQ(readText(stateDir() / (h.convID + ".DAT")), before);
}

// The first reply fails: no conversation is known here, none is recorded.
TEST_F(ConversationFaults, FaultOnTheFirstScreenLeavesNoFile) {
  startSim({"--fault", "ACCTCNV:close=0@1"});
  Result r = send(Hidden::first(ru_), {{"ACCTNO", "10000001"}});
  EXPECT_EQ(r.code(), "2703");
  Records got = r.records();
  ASSERT_EQ(got.size(), 3u) << r.buffer();
  EXPECT_EQ(got[1].first, 1011);
  EXPECT_TRUE(listing(stateDir()).empty());
}

// A full disk: on the first screen the host's conversation is open but cannot be recorded,
// so it is aborted by the ID the host just gave; on a later screen the file cannot be
// rewritten, the conversation is aborted and its file deleted.
TEST_F(ConversationFaults, FullDiskAbortsTheConversation) {
  FullDisk full;
  startSim();
  Result r1 = send(Hidden::first(ru_), {{"ACCTNO", "10000001"}}, &full);
  EXPECT_EQ(r1.code(), "1082");
  EXPECT_EQ(r1.records(),
            (Records{{1082, "ZTKConvState::saveState>No space on drive for DAT file."}}));
  EXPECT_TRUE(listing(stateDir()).empty()) << "neither the file nor a part of it";

  Result p1 = send(Hidden::first(ru_), {{"ACCTNO", "10000001"}});
  ASSERT_EQ(p1.name, "ACCTM1&ACCTP1");
  Result r2 = send(Hidden::of(p1), {{"AMOUNT", "1.00"}}, &full);
  EXPECT_EQ(r2.code(), "1005");
  EXPECT_EQ(r2.records(),
            (Records{{1005, "Portico's conversational protocol has been violated."}}));
  EXPECT_TRUE(listing(stateDir()).empty());

  // The host logs an abort once it has read it, after the request process has ended.
  EXPECT_TRUE(eventually(logPath(), [&] { return countLog(log(), "EXIT-ABORT", kAbortDone) == 2; }))
      << log();
  EXPECT_EQ(countLog(log(), "VIOLATION"), 0) << log();
  ASSERT_EQ(sim_->stop(), 0);
  EXPECT_EQ(stopCount(log(), "open-conversations"), 0) << "both aborts closed the host's side";
}

// The host hands out an ID whose file name is already taken (by another user's open
// conversation): the new conversation is aborted by its own ID, the file under that name
// and the other conversation stay as they were, and the page says what happened (1012).
TEST_F(ConversationFaults, NameCollisionAbortsOnlyTheNewConversation) {
  startSim();
  Result other = send(Hidden::first(ru_), {{"ACCTNO", "10000001"}});
  ASSERT_EQ(other.name, "ACCTM1&ACCTP1") << other.at("ErrBuffer");
  const fs::path otherFile = stateDir() / (Hidden::of(other).convID + ".DAT");
  const std::string otherText = readText(otherFile);

  TakenName taken(otherText);
  Result r = send(Hidden::first(ru_), {{"ACCTNO", "10000002"}}, &taken);
  EXPECT_EQ(r.code(), "1012");
  EXPECT_EQ(r.text(),
            "The host's new conversation has the name of one still open here; it was ended. "
            "Start again.");
  ASSERT_EQ(r.records().size(), 1u) << r.buffer() << "\n" << log();
  EXPECT_EQ(readText(otherFile), otherText);
  const std::set<std::string> files = listing(stateDir());
  EXPECT_EQ(files.size(), 2u) << "the other file and the one under the taken name";
  for (const std::string& f : files) EXPECT_EQ(readText(stateDir() / f), otherText) << f;
  EXPECT_TRUE(eventually(logPath(), [&] { return countLog(log(), "EXIT-ABORT", kAbortDone) == 1; }))
      << log();

  // The other user's conversation goes on to its end.
  Result next = send(Hidden::of(other), {{"AMOUNT", "1.00"}});
  ASSERT_EQ(next.name, "ACCTM2&ACCTP2") << next.at("ErrBuffer");
  Result last = send(Hidden::of(next), {{"CONFIRM", "N"}});
  ASSERT_EQ(last.name, "ACCTM3&ACCTP3") << last.at("ErrBuffer");
  ASSERT_EQ(sim_->stop(), 0);
  EXPECT_EQ(stopCount(log(), "open-conversations"), 0) << log();
}

// A host conversation ID whose file name would have 9 or 10 characters (only IDs whose
// bytes 10 and 12 are below 81 and 100 make the 8 a ConvID holds) cannot be carried: the
// conversation is aborted at once and the page says so (1013).
TEST_F(ConversationFaults, HostIdWithoutAUsableNameIsAborted) {
  for (const char* width : {"9", "10"}) {
    SCOPED_TRACE(std::string("name of ") + width + " characters");
    startSim({"--fault", std::string("ACCTCNV:wideid=") + width + "@1"});
    Result r = send(Hidden::first(ru_), {{"ACCTNO", "10000001"}});
    EXPECT_EQ(r.code(), "1013");
    EXPECT_EQ(r.text(),
              "The host's conversation ID makes no usable conversation name; it was ended. "
              "Start again.");
    EXPECT_EQ(r.records().size(), 1u) << r.buffer();
    EXPECT_TRUE(listing(stateDir()).empty());
    EXPECT_TRUE(eventually(logPath(), [&] {
      return countLog(log(), "EXIT-ABORT", kAbortDone) == 1;
    })) << log();
    ASSERT_EQ(sim_->stop(), 0);
    EXPECT_EQ(stopCount(log(), "open-conversations"), 0) << log();
  }
}

}  // namespace
