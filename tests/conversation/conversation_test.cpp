// The sample conversation ACCTCNV (three screens: account, amount, confirmation) through
// doTXR, the client and the format service against the host simulator.  Every request runs
// in a process of its own: what one request leaves for the next is only the hidden fields
// of its page and the state file.
#include <gtest/gtest.h>

#include <chrono>
#include <cstdio>
#include <ctime>
#include <functional>
#include <regex>
#include <string>
#include <vector>

#include <ztk/TXRClient.h>
#include <ztk/ZTKConvState.h>
#include <ztk/ZTKConverter.h>
#include <ztk/ZTKSegments.h>

#include "conversation_fixture.h"

namespace {

using namespace ztktest;
using Records = std::vector<std::pair<int, std::string>>;

constexpr const char* kViolated = "Portico's conversational protocol has been violated.";
constexpr const char* kTermFailed = "Attempt to terminate Portico conversation failed.";
constexpr const char* kNoFile = "ZTKConvState::ZTKConvState>Unable to locate DAT file.";
constexpr const char* kAbortDone = "abort ends conversation of ACCTCNV";

// The sample descriptor with `from` replaced by `to` (a descriptor variant for one test).
std::string descriptorWith(const std::string& from, const std::string& to) {
  std::string d = sampleDescriptor();
  auto at = d.find(from);
  EXPECT_NE(at, std::string::npos) << from;
  if (at != std::string::npos) d.replace(at, from.size(), to);
  return d;
}

std::vector<std::string> linesOf(const std::string& text) {
  std::vector<std::string> out;
  std::istringstream in(text);
  for (std::string line; std::getline(in, line);) out.push_back(line);
  return out;
}

// Lines 2 to 5 of a state file as the 16 bytes of the host's conversation ID, in hex.
std::string convIDHex(const std::vector<std::string>& lines) {
  std::string out;
  for (int i = 1; i <= 4; ++i) {
    unsigned long v = std::stoul(lines.at(static_cast<std::size_t>(i)));
    for (int b = 0; b < 4; ++b) {
      char buf[3];
      std::snprintf(buf, sizeof buf, "%02x", static_cast<unsigned>((v >> (8 * b)) & 0xFF));
      out += buf;
    }
  }
  return out;
}

class Conversation : public ConversationRun {
 protected:
  fs::path stateFile(const std::string& id) const { return stateDir() / (id + ".DAT"); }

  Result send(const Hidden& h, Fields fields, const std::string& desc = sampleDescriptor()) {
    return runInProcess({desc, sim_->portText(), h, std::move(fields)});
  }
  // Screen 1 of a new conversation for account 10000001; the page it gives.
  Result open() {
    Result r = send(Hidden::first(ru_), {{"ACCTNO", "10000001"}});
    EXPECT_EQ(r.name, "ACCTM1&ACCTP1") << r.at("ErrCode") << " " << r.at("ErrString");
    return r;
  }
};

// Rows "first reply", "further reply" and "end" of the conversation: each page carries the
// conversation into the next request, and the state file follows it.
TEST_F(Conversation, ThreeScreensLiveInTheHiddenFieldsAndTheStateFile) {
  startSim();
  install_.enableTrace("trace");  // the requests have no name of their own
  const std::vector<std::string> hiddenOrder = {"ConvID",    "RUName",    "DateTime",
                                                "Millisecs", "LPageName", "ZTKTERM"};
  auto tail = [&](const Result& r) {
    return std::vector<std::string>(r.order.end() - static_cast<long>(hiddenOrder.size()),
                                    r.order.end());
  };

  // The driver stamps with the precise clock; time() may read a coarse one that lags it by
  // a tick, so both bounds come from the precise clock too.
  auto seconds = [] {
    return std::chrono::duration_cast<std::chrono::seconds>(
               std::chrono::system_clock::now().time_since_epoch())
        .count();
  };
  const long long before = seconds();
  Result p1 = open();
  const long long after = seconds();
  EXPECT_EQ(p1.data["NAME"], "J SMITH");
  EXPECT_EQ(p1.data["BALANCE"], "     1500.00");  // the host right-justifies amounts
  Hidden h1 = Hidden::of(p1);
  EXPECT_TRUE(std::regex_match(h1.convID, std::regex("[A-Z0-9]{8}"))) << h1.convID;
  EXPECT_EQ(h1.ruName, ru_);
  EXPECT_GE(std::stoll(h1.dateTime), before);
  EXPECT_LE(std::stoll(h1.dateTime), after);
  EXPECT_LE(std::stoi(h1.millisecs), 999);
  EXPECT_EQ(h1.lpage, "ACCTL2");
  EXPECT_EQ(h1.term, "ZTKCONT");
  EXPECT_EQ(tail(p1), hiddenOrder);
  EXPECT_EQ(p1.length["ConvID"], static_cast<int>(h1.convID.size()));

  // The state file: the page's values, the host's ID and the connection.
  std::vector<std::string> s1 = linesOf(readText(stateFile(h1.convID)));
  ASSERT_EQ(s1.size(), 12u);
  EXPECT_EQ(s1[0], h1.convID);
  EXPECT_EQ(s1[5], ru_);
  EXPECT_EQ(s1[6], h1.dateTime);
  EXPECT_EQ(s1[7], h1.millisecs);
  EXPECT_EQ(s1[8], "ACCTL2");
  EXPECT_EQ(s1[9], "127.0.0.1");
  EXPECT_EQ(s1[10], sim_->portText());
  EXPECT_EQ(s1[11], "TXR1");
  EXPECT_EQ(listing(stateDir()), std::set<std::string>{h1.convID + ".DAT"});

  Result p2 = send(h1, {{"AMOUNT", "250.00"}});
  ASSERT_EQ(p2.name, "ACCTM2&ACCTP2") << p2.at("ErrCode") << " " << p2.at("ErrString");
  EXPECT_EQ(p2.data["NEWBAL"], "     1750.00");
  Hidden h2 = Hidden::of(p2);
  EXPECT_EQ(h2.convID, h1.convID);
  EXPECT_EQ(h2.lpage, "ACCTL3");
  EXPECT_EQ(tail(p2), hiddenOrder);
  // The request went to the host conversation the file names.
  EXPECT_EQ(countLog(log(), "REQ", "code=ACCTCNV mid=ACCTM2I"), 1) << log();
  EXPECT_EQ(countLog(log(), "REQ", "convid=" + convIDHex(s1)), 1) << log();
  std::vector<std::string> s2 = linesOf(readText(stateFile(h1.convID)));
  ASSERT_EQ(s2.size(), 12u);
  EXPECT_EQ(s2[6], h2.dateTime);
  EXPECT_EQ(s2[7], h2.millisecs);
  EXPECT_EQ(s2[8], "ACCTL3");
  for (std::size_t i : {0u, 1u, 2u, 3u, 4u, 5u, 9u, 10u, 11u}) EXPECT_EQ(s2[i], s1[i]) << i;

  Result p3 = send(h2, {{"CONFIRM", "Y"}});
  ASSERT_EQ(p3.name, "ACCTM3&ACCTP3") << p3.at("ErrCode") << " " << p3.at("ErrString");
  EXPECT_EQ(p3.data["MESSAGE"], "DEPOSIT POSTED");
  EXPECT_EQ(Hidden::of(p3).convID, "ZTKEXIT");
  EXPECT_EQ(tail(p3), hiddenOrder);
  EXPECT_TRUE(listing(stateDir()).empty());

  // Screen 1 opened the conversation: sent as not in conversation; the others in it.
  EXPECT_EQ(countLog(log(), "REQ", "mid=ACCTM1I sync=0 conv=0"), 1) << log();
  EXPECT_EQ(countLog(log(), "REQ", "mid=ACCTM3I sync=0 conv=1"), 1) << log();
  EXPECT_EQ(countLog(log(), "REQ", "DATA"), 3);
  EXPECT_EQ(countLog(log(), "EXIT-ABORT"), 0);
  EXPECT_EQ(countLog(log(), "VIOLATION"), 0) << log();

  // Each request wrote its step of the conversation into the shared trace log, in order.
  const std::string trace = install_.readTrace("trace");
  std::size_t at = 0;
  for (const char* step :
       {"Processing 1st iteration of conversation", "Processing next iteration of conversation",
        "Processing end of conversation"}) {
    at = trace.find(step, at);
    EXPECT_NE(at, std::string::npos) << step << "\n" << trace;
  }
  EXPECT_EQ(trace.find("<< ERROR >>"), std::string::npos) << trace;
}

// Under SYNCLEVEL "CONFIRM" every reply of the conversation is acknowledged on its own
// connection, and the conversation runs as it does without.
TEST_F(Conversation, ConfirmedConversationAcknowledgesEveryReply) {
  startSim();
  const std::string confirm = descriptorWith("SYNCCONFIRM 0", "SYNCCONFIRM 1");
  const Fields screens[] = {{{"ACCTNO", "10000002"}}, {{"AMOUNT", "5.00"}}, {{"CONFIRM", "Y"}}};
  const char* pages[] = {"ACCTM1&ACCTP1", "ACCTM2&ACCTP2", "ACCTM3&ACCTP3"};
  Hidden h = Hidden::first(ru_);
  for (int i = 0; i < 3; ++i) {
    SCOPED_TRACE(i + 1);
    Result r = send(h, screens[i], confirm);
    ASSERT_EQ(r.name, pages[i]) << r.at("ErrBuffer");
    h = Hidden::of(r);
    // The host logs the acknowledgement once it has read it, perhaps after the request ended.
    EXPECT_TRUE(eventually(logPath(), [&] { return countLog(log(), "ACK") == i + 1; })) << log();
  }
  EXPECT_EQ(h.convID, "ZTKEXIT");
  EXPECT_EQ(countLog(log(), "REQ", "sync=1"), 3) << log();
  EXPECT_TRUE(listing(stateDir()).empty());
  EXPECT_EQ(countLog(log(), "VIOLATION"), 0) << log();
}

// Row "single-screen conversation": the host ends the conversation on its first reply.
TEST_F(Conversation, HostEndingAtOnceLeavesNoStateFile) {
  startSim();
  Result r = send(Hidden::first(ru_), {{"ACCTNO", "99999999"}});
  ASSERT_EQ(r.name, "ACCTM1&ACCTP1") << r.at("ErrCode") << " " << r.at("ErrString");
  EXPECT_EQ(r.data["NAME"], "ACCOUNT NOT FOUND");
  EXPECT_EQ(r.data["ConvID"], "ZTKEXIT");
  EXPECT_EQ(r.data["RUName"], ru_);
  EXPECT_TRUE(listing(stateDir()).empty());
  EXPECT_EQ(countLog(log(), "EXIT-ABORT"), 0);
}

// The failing rows: each starts a conversation with screen 1, then sends screen 2 (or a
// request to end it) after `prepare` changed the page or the file.
struct FailRow {
  const char* what;
  std::vector<std::string> simArgs;
  std::string desc;  // empty: the sample descriptor
  std::function<void(Hidden&, const fs::path& file)> prepare;
  std::string code;
  Records records;  // the error list's ErrBuffer; {code, ""} matches any text
  bool exchange;    // screen 2 reached the host
  bool aborted;     // the host conversation was aborted
};

Records oneRecord(int code, const char* text) {
  return {{code, text}};
}
Records threeRecords(int cause, const char* causeText, int code, const char* text) {
  return {{cause, causeText}, {1011, kTermFailed}, {code, text}};
}

// "ZTKTERM" counts only in a running conversation: on the first page it opens the
// conversation all the same, and the page carries it back as it came in; sent again, it
// ends the conversation.
TEST_F(Conversation, EndRequestCountsOnlyInARunningConversation) {
  startSim();
  Hidden first = Hidden::first(ru_);
  first.term = "ZTKEND";
  Result p1 = send(first, {{"ACCTNO", "10000001"}});
  ASSERT_EQ(p1.name, "ACCTM1&ACCTP1") << p1.at("ErrBuffer");
  Hidden h = Hidden::of(p1);
  EXPECT_EQ(h.term, "ZTKEND");
  EXPECT_TRUE(fs::exists(stateFile(h.convID)));

  Result r = send(h, {{"AMOUNT", "1.00"}});
  EXPECT_EQ(r.code(), "1008");
  EXPECT_EQ(r.records(), oneRecord(1008, "Request to terminate Portico conversation sent."));
  EXPECT_TRUE(listing(stateDir()).empty());
  EXPECT_TRUE(eventually(logPath(), [&] { return countLog(log(), "EXIT-ABORT", kAbortDone) == 1; }))
      << log();
  EXPECT_EQ(countLog(log(), "REQ", "mid=ACCTM2I"), 0) << "only the abort reached the host";
}

TEST_F(Conversation, EveryFailureAbortsTheConversationAndDeletesItsFile) {
  const std::string noMod2 = [] {
    std::string d = sampleDescriptor();
    auto from = d.find("MOD ACCTM2");
    auto to = d.find("MOD ACCTM3");
    d.erase(from, to - from);
    return d;
  }();
  const FailRow rows[] = {
      {"host answers with another conversation ID",
       {"--fault", "ACCTCNV:badconv@2"},
       "",
       nullptr,
       "1005",
       oneRecord(1005, kViolated),
       true,
       true},
      {"host answers with a default output page",
       {},
       noMod2,
       nullptr,
       "1010",
       oneRecord(1010, ""),
       true,
       true},
      {"no next input page after the reply",
       {},
       descriptorWith("  NEXT ACCTL3\n", ""),
       nullptr,
       "1007",
       oneRecord(1007, "Next input lpage missing."),
       true,
       true},
      {"page of an older time stamp",
       {},
       "",
       [](Hidden& h, const fs::path&) { h.dateTime = std::to_string(std::stoll(h.dateTime) - 1); },
       "1005",
       oneRecord(1005, kViolated),
       false,
       true},
      {"page of other milliseconds",
       {},
       "",
       [](Hidden& h, const fs::path&) {
         h.millisecs = std::to_string((std::stoi(h.millisecs) + 1) % 1000);
       },
       "1005",
       oneRecord(1005, kViolated),
       false,
       true},
      {"page of another RU name (the abort takes the file's)",
       {},
       "",
       [](Hidden& h, const fs::path&) { h.ruName = "OTHERRU1"; },
       "1005",
       oneRecord(1005, kViolated),
       false,
       true},
      {"file of another conversation ID",
       {},
       "",
       [](Hidden&, const fs::path& f) {
         std::string t = readText(f);
         t.replace(0, t.find('\n'), "OTHER1");
         std::ofstream(f, std::ios::binary | std::ios::trunc) << t;
       },
       "1005",
       oneRecord(1005, kViolated),
       false,
       true},
      {"state file missing",
       {},
       "",
       [](Hidden&, const fs::path& f) { fs::remove(f); },
       "1005",
       threeRecords(1080, kNoFile, 1005, kViolated),
       false,
       false},
      {"user ends the conversation",
       {},
       "",
       [](Hidden& h, const fs::path&) { h.term = "ZTKSTOP"; },
       "1008",
       oneRecord(1008, "Request to terminate Portico conversation sent."),
       false,
       true},
      {"user ends a conversation whose file is gone",
       {},
       "",
       [](Hidden& h, const fs::path& f) {
         h.term = "ZTKSTOP";
         fs::remove(f);
       },
       "1009",
       threeRecords(1080, kNoFile, 1009, "Portico conversation already terminated."),
       false,
       false},
      {"time stamp that is no number",
       {},
       "",
       [](Hidden& h, const fs::path&) { h.dateTime = "12abc"; },
       "1003",
       oneRecord(1003, "Hidden Fields in HTML not found."),
       false,
       true},
  };
  for (const FailRow& row : rows) {
    SCOPED_TRACE(row.what);
    startSim(row.simArgs);
    Result p1 = open();
    Hidden h = Hidden::of(p1);
    const fs::path file = stateFile(h.convID);
    ASSERT_TRUE(fs::exists(file));
    const std::vector<std::string> saved = linesOf(readText(file));
    if (row.prepare) row.prepare(h, file);

    const std::string desc = row.desc.empty() ? sampleDescriptor() : row.desc;
    Result r = send(h, {{"AMOUNT", "250.00"}}, desc);
    if (row.aborted)
      eventually(logPath(), [&] { return countLog(log(), "EXIT-ABORT", kAbortDone) > 0; });
    const std::string l = log();
    EXPECT_EQ(r.name, "ZTKErrOut");
    EXPECT_EQ(r.order, (std::vector<std::string>{"ErrCode", "ErrString", "ErrBuffer"}));
    EXPECT_EQ(r.code(), row.code) << r.text();
    Records got = r.records();
    ASSERT_EQ(got.size(), row.records.size()) << r.buffer();
    for (std::size_t i = 0; i < got.size(); ++i) {
      EXPECT_EQ(got[i].first, row.records[i].first) << i;
      if (!row.records[i].second.empty()) {
        EXPECT_EQ(got[i].second, row.records[i].second) << i;
      }
    }
    EXPECT_EQ(countLog(l, "REQ", "mid=ACCTM2I"), row.exchange ? 1 : 0) << l;
    EXPECT_EQ(countLog(l, "EXIT-ABORT", kAbortDone), row.aborted ? 1 : 0) << l;
    if (row.aborted) {
      // The abort names the host conversation of the file.
      EXPECT_EQ(countLog(l, "EXIT-ABORT", "convid=" + convIDHex(saved)), 1) << l;
      // ... under the RU name of the file.
      EXPECT_TRUE(
          std::regex_search(l, std::regex("REQ EXIT-ABORT len=[0-9]+ ru=" + saved[5] + " ")))
          << l;
      EXPECT_TRUE(listing(stateDir()).empty()) << "the state file outlived the conversation";
    }
    EXPECT_EQ(countLog(l, "VIOLATION"), 0) << l;
    ASSERT_EQ(sim_->stop(), 0);
    EXPECT_EQ(stopCount(log(), "open-conversations"), row.aborted ? 0 : 1)
        << "an abort closes the host's side; without one the host keeps the conversation";
    for (const auto& e : fs::directory_iterator(stateDir())) fs::remove(e.path());
  }
}

// The default output page's text is the host's own words, as the output fields hold them.
TEST_F(Conversation, DefaultPageInTheMiddleShowsTheHostText) {
  std::string d = sampleDescriptor();
  d.erase(d.find("MOD ACCTM2"), d.find("MOD ACCTM3") - d.find("MOD ACCTM2"));
  startSim();
  Result p1 = open();
  Result r = send(Hidden::of(p1), {{"AMOUNT", "5"}}, d);
  EXPECT_EQ(r.code(), "1010");
  // One LINE field with the four fields of the ACCTM2 segment, trailing blanks trimmed.
  EXPECT_EQ(r.text().substr(0, 8), "10000001");
  EXPECT_NE(r.text().find("1500.00"), std::string::npos) << r.text();
  EXPECT_NE(r.text().find("1505.00"), std::string::npos) << r.text();
}

// Browser values that could name another file reach no file and still end in an error
// list; a decoy beside the state folder survives.
TEST_F(Conversation, ForeignConvIDsTouchNoFile) {
  startSim();
  std::ofstream(install_.dir() / "x.DAT") << "decoy";
  struct Row {
    const char* convID;
    const char* term;
    std::string code;
    Records records;
  };
  const char* invalid = "Invalid input.";
  const Row rows[] = {
      {"../x", "ZTKCONT", "1005", threeRecords(9082, invalid, 1005, kViolated)},
      {"../x", "ZTKSTOP", "1009",
       threeRecords(9082, invalid, 1009, "Portico conversation already terminated.")},
      {"a/b", "ZTKCONT", "1005", threeRecords(9082, invalid, 1005, kViolated)},
      {"lower", "ZTKCONT", "1005", threeRecords(9082, invalid, 1005, kViolated)},
      {"..", "ZTKSTOP", "1009",
       threeRecords(9082, invalid, 1009, "Portico conversation already terminated.")},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.convID);
    Hidden h{row.convID, ru_, "1700000000", "5", "ACCTL2", row.term};
    Result r = send(h, {{"AMOUNT", "1"}});
    EXPECT_EQ(r.code(), row.code) << r.text();
    EXPECT_EQ(r.records(), row.records);
  }
  EXPECT_EQ(readText(install_.dir() / "x.DAT"), "decoy");
  EXPECT_TRUE(listing(stateDir()).empty());
  EXPECT_EQ(countLog(log(), "OPEN"), 0) << "nothing reached the host";
}

// Hidden fields missing from the page: their detail code, then 1003.
TEST_F(Conversation, MissingHiddenFieldsAreReported) {
  startSim();
  struct Row {
    const char* what;
    std::function<void(Hidden&)> change;
    Records records;
  };
  const Row rows[] = {
      {"no ConvID",
       [](Hidden& h) { h.convID.clear(); },
       {{0, ""}, {1011, kTermFailed}, {1003, "Hidden Fields in HTML not found."}}},
      // A new conversation has no state file to abort by.
      {"no DateTime", [](Hidden& h) { h.dateTime.clear(); },
       threeRecords(1080, kNoFile, 1003, "Hidden Fields in HTML not found.")},
      {"no ZTKTERM", [](Hidden& h) { h.term.clear(); },
       threeRecords(1080, kNoFile, 1003, "Hidden Fields in HTML not found.")},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.what);
    Hidden h = Hidden::first(ru_);
    row.change(h);
    Result r = send(h, {{"ACCTNO", "10000001"}});
    EXPECT_EQ(r.code(), "1003");
    EXPECT_EQ(r.records(), row.records);
  }
  EXPECT_EQ(countLog(log(), "OPEN"), 0);
}

// killConversation on its own, with a client as doTXR leaves it: over the open connection
// (no second connect), over a new one, or not at all.
class Termination : public Conversation {
 protected:
  void SetUp() override {
    startSim();
    converter_ = std::make_unique<ZTKConverter>(install_.installDir().c_str());
    ZTKError e(nullptr);
    converter_->open(ZTKTran(nullptr).mapCONVType(1), 1, &e);
    ASSERT_EQ(e.error(), 0) << e.errorStr();
  }
  void TearDown() override {
    ZTKError e(nullptr);
    if (converter_) converter_->close(&e);
  }
  std::unique_ptr<TXRClient> client(const char* tranType) {
    auto c = std::make_unique<TXRClient>(ZTK_ROVA, converter_.get());
    ZTKError e(nullptr);
    std::string port = sim_->portText();
    c->setStringOption("HOSTNAME", "127.0.0.1", &e);
    c->setStringOption("PORT", port.c_str(), &e);
    c->setStringOption("TXRNAME", "TXR1", &e);
    c->setStringOption("RUNAME", ru_.c_str(), &e);
    c->setStringOption("CONNTYPE", "NONPERSISTENT", &e);
    c->setStringOption("TRANTYPE", tranType, &e);
    c->setStringOption("CONVSTATE", "INCONVERSATION", &e);
    EXPECT_EQ(e.error(), 0) << e.errorStr();
    return c;
  }
  Records kill(ZTKConvState* state, TXRClient* c, int connected, int code, const char* text) {
    ZTKError requestError(nullptr);
    requestError.addErr(code, text);
    ZTKTran tran(nullptr);
    std::string dir = install_.installDir();
    ZTKError* out = tran.killConversation(state, c, dir.c_str(), connected, &requestError);
    Result r;
    char* buffer = out->exportText();
    r.data["ErrBuffer"] = buffer;
    std::free(buffer);
    EXPECT_EQ(out->error(), code);
    EXPECT_EQ(out->log, nullptr);
    delete out;
    return r.records();
  }

  std::unique_ptr<ZTKConverter> converter_;
};

TEST_F(Termination, AbortGoesOverTheOpenConnectionOrANewOne) {
  for (int connected : {1, 0}) {
    SCOPED_TRACE(connected);
    Hidden h = Hidden::of(open());
    ASSERT_TRUE(fs::exists(stateFile(h.convID)));
    const int opened = countLog(log(), "OPEN");
    auto c = client("CONVERSATION");
    if (connected) {
      ZTKError e(nullptr);
      ASSERT_EQ(c->connect(&e), 0) << e.errorStr();
    }
    ZTKConvState state(install_.installDir().c_str());
    ZTKError e(nullptr);
    state.setConvID(h.convID.c_str(), &e);
    EXPECT_EQ(kill(&state, c.get(), connected, 1007, "Next input lpage missing."),
              oneRecord(1007, "Next input lpage missing."));
    EXPECT_TRUE(eventually(logPath(), [&] {
      return countLog(log(), "EXIT-ABORT", kAbortDone) == 2 - connected;
    })) << log();
    EXPECT_EQ(countLog(log(), "OPEN"), opened + 1) << "exactly one connection for the abort";
    EXPECT_FALSE(fs::exists(stateFile(h.convID)));
  }
}

TEST_F(Termination, NothingToAbortGivesThreeRecords) {
  Hidden h = Hidden::of(open());
  ZTKConvState state(install_.installDir().c_str());
  ZTKError e(nullptr);
  state.setConvID(h.convID.c_str(), &e);
  ZTKConvState noID(install_.installDir().c_str());
  auto conversational = client("CONVERSATION");
  auto single = client("NONCONVERSATION");
  struct Row {
    const char* what;
    ZTKConvState* state;
    TXRClient* client;
  };
  const Row rows[] = {
      {"no client (nothing was set up)", &state, nullptr},
      {"non-conversational request", &state, single.get()},
      {"no state", nullptr, conversational.get()},
      {"state without a conversation ID", &noID, conversational.get()},
  };
  const int opened = countLog(log(), "OPEN");
  for (const Row& row : rows) {
    SCOPED_TRACE(row.what);
    EXPECT_EQ(kill(row.state, row.client, 0, 1002, "No data returned from host application."),
              threeRecords(0, "", 1002, "No data returned from host application."));
  }
  EXPECT_EQ(countLog(log(), "OPEN"), opened) << "no connection made";
  EXPECT_TRUE(fs::exists(stateFile(h.convID)));
}

}  // namespace
