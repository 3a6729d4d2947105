// The running program against the scripted client: every sample transaction, every
// fault, the strict checks, the log and a clean stop.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <poll.h>
#include <sys/stat.h>

#include <cstring>
#include <filesystem>
#include <fstream>
#include <set>
#include <sstream>
#include <thread>

#include <openssl/err.h>
#include <openssl/ssl.h>

#include "hostsim_process.h"
#include "test_client.h"
#include "tls_certs.h"

namespace {

using namespace hostsim_test;
using ztktest::HostsimProcess;
namespace fs = std::filesystem;

std::string readFile(const fs::path& p) {
  std::ifstream in(p, std::ios::binary);
  std::ostringstream s;
  s << in.rdbuf();
  return s.str();
}

// A fresh scratch folder per test.
fs::path scratch() {
  const auto* info = testing::UnitTest::GetInstance()->current_test_info();
  fs::path dir =
      fs::path(testing::TempDir()) / ("hostsim-" + std::string(info->test_suite_name()) + "-" +
                                      info->name() + "-" + std::to_string(::getpid()));
  fs::remove_all(dir);
  fs::create_directories(dir);
  return dir;
}

class HostsimRun : public testing::Test {
 protected:
  void start(std::vector<std::string> extra = {}) {
    if (dir_.empty()) dir_ = scratch();
    log_ = dir_ / "hostsim.log";
    std::vector<std::string> args = {"--log", log_.string()};
    args.insert(args.end(), extra.begin(), extra.end());
    sim_ = std::make_unique<HostsimProcess>(args);
    ASSERT_TRUE(sim_->ok()) << sim_->error();
  }
  // Starts it with the definitions in `text` (written to a file of the scratch folder).
  void startWith(const std::string& text, std::vector<std::string> extra = {}) {
    dir_ = scratch();
    fs::path defs = dir_ / "test.defs";
    std::ofstream(defs) << text;
    extra.insert(extra.begin(), {"--defs", defs.string()});
    start(extra);
  }
  std::string log() const { return readFile(log_); }
  unsigned short port() const { return sim_->port(); }

  // One data request on a connection of its own.
  Reply run(const DataRequest& r) {
    Connection c(port());
    EXPECT_TRUE(c.ok());
    return c.exchange(buildData(r));
  }

  fs::path dir_, log_;
  std::unique_ptr<HostsimProcess> sim_;
};

DataRequest request(const std::string& code, const std::string& mid,
                    const std::vector<std::pair<std::string, size_t>>& fields) {
  DataRequest r;
  r.mid = mid;
  r.segments = {inputSegment(code, fields)};
  return r;
}

std::string p(const std::string& s, size_t n) {
  return pad(s, n);
}

// The state file base name that the driver makes from the second half of a conversation
// ID: b2*16 + b3/16 in radix 36 (two digits), b4 in decimal (two digits), then
// (b5*60 + b6)*100 + b7 in radix 36 (four digits).
std::string convIdString(const uint8_t* b) {
  auto radix36 = [](unsigned v, size_t width) {
    std::string s;
    do {
      s.insert(s.begin(), "0123456789ABCDEFGHIJKLMNOPQRSTUVWXYZ"[v % 36]);
      v /= 36;
    } while (v);
    while (s.size() < width) s.insert(s.begin(), '0');
    return s;
  };
  std::string mid = std::to_string(b[4]);
  if (mid.size() == 1) mid.insert(mid.begin(), '0');
  return radix36(b[2] * 16u + (b[3] >> 4), 2) + mid + radix36((b[5] * 60u + b[6]) * 100u + b[7], 4);
}

TEST_F(HostsimRun, SampleInquiriesAnswerTheirData) {
  start();
  struct Row {
    const char* what;
    DataRequest req;
    const char* mod;
    std::vector<std::string> segments;
  } rows[] = {
      {"known part",
       request("PARTINQ", "PARTINM", {{"AB100", 8}}),
       "PARTOUTM",
       {p("AB100", 8) + p("HEX BOLT M8 X 40", 30) + "001250" + "000000.35" + p("BIN A-12", 10)}},
      {"other part",
       request("PARTINQ", "PARTINM", {{"CX900", 8}}),
       "PARTOUTM",
       {p("CX900", 8) + p("GEARBOX ASSEMBLY", 30) + "000007" + "000412.50" + p("RACK C-03", 10)}},
      {"unknown part",
       request("PARTINQ", "PARTINM", {{"ZZ999", 8}}),
       "PARTOUTM",
       {p("ZZ999", 8) + p("PART NOT FOUND", 30) + p("", 25)}},
      {"customer with orders",
       request("ORDLIST", "ORDINM", {{"C00002", 6}}),
       "ORDLSTM",
       {"C00002" + p("NORTHWIND SUPPLY", 30),
        "00020001"
        "20261020"
        "0000310.00" +
            p("INVOICED", 10),
        "00020002"
        "20261118"
        "0000099.90" +
            p("SHIPPED", 10),
        "00020003"
        "20261209"
        "0002250.00" +
            p("OPEN", 10)}},
      {"unknown customer",
       request("ORDLIST", "ORDINM", {{"C99999", 6}}),
       "ORDLSTM",
       {"C99999" + p("CUSTOMER NOT FOUND", 30)}},
      {"system status in a default format",
       request("STATUS", "STATM", {{"PROD", 8}}),
       "ZTKMO1",
       {p("SYSTEM PROD ACTIVE", 79), p("NO MESSAGES QUEUED", 79)}},
      {"unknown transaction",
       request("NOSUCH", "NOSUCHM", {{"X", 1}}),
       "ZTKMO1",
       {p("TRANSACTION NOSUCH NOT DEFINED", 79)}},
  };
  // All on one connection, as a persistent client would send them.
  Connection c(port());
  ASSERT_TRUE(c.ok());
  for (const Row& row : rows) {
    Reply r = c.exchange(buildData(row.req));
    ASSERT_TRUE(r.ok()) << row.what << ": " << r.error;
    EXPECT_EQ(r.texts(), row.segments) << row.what;
    ASSERT_FALSE(r.messages.empty());
    const ReplyMessage& first = r.messages[0];
    EXPECT_EQ(first.mod, row.mod) << row.what;
    EXPECT_EQ(first.dest, "TXR1") << row.what;
    EXPECT_EQ(first.lterm, "LTERM01") << row.what;
    EXPECT_EQ(first.returnCode, 0u) << row.what;
    EXPECT_EQ(first.stateFlags, 0x00) << row.what;
    EXPECT_EQ(first.syncFlags, 0x00) << row.what;
    for (size_t i = 0; i < r.messages.size(); ++i) {
      size_t n = r.messages.size();
      uint8_t chain = n == 1 ? 0xA0 : i == 0 ? 0x80 : i + 1 == n ? 0x20 : 0x40;
      EXPECT_EQ(r.messages[i].chain, chain) << row.what << " message " << i + 1;
      EXPECT_EQ(r.messages[i].segNo, i + 1) << row.what;
      EXPECT_EQ(r.messages[i].segFlags, i == 0 ? 0xB0 : 0x10) << row.what;
    }
  }
}

// A transaction in another host code page: the name is read in that code page (the log
// shows it as UTF-8) and the greeting is written in it, byte for byte.
TEST_F(HostsimRun, GreetingsInTheTransactionsOwnCodePage) {
  start();
  auto bytes = [](std::initializer_list<int> list) {
    Bytes b;
    for (int v : list) b.push_back(static_cast<uint8_t>(v));
    return b;
  };
  const Bytes hostBlank{0x40};
  struct Row {
    const char* code;
    const char* mid;
    Bytes name;      // host bytes
    Bytes greeting;  // host bytes
    const char* logged;
  } rows[] = {
      // דוד in CCSID 424; "שלום עליכם"
      {"GREETHE", "GREETHM", bytes({0x44, 0x46, 0x44}),
       bytes({0x69, 0x54, 0x46, 0x55, 0x40, 0x62, 0x54, 0x51, 0x53, 0x55}),
       "greet: name \"\xD7\x93\xD7\x95\xD7\x93\" (CCSID 424)"},
      // Łódź in CCSID 870; "Dzień dobry, Łódź"
      {"GREETL2", "GREETLM", bytes({0xBA, 0xCE, 0x84, 0xB7}),
       bytes({0xC4, 0xA9, 0x89, 0x85, 0x9B, 0x40, 0x84, 0x96, 0x82, 0x99, 0xA8, 0x6B, 0x40, 0xBA,
              0xCE, 0x84, 0xB7}),
       "greet: name \"\xC5\x81\xC3\xB3"
       "d\xC5\xBA\" (CCSID 870)"},
  };
  for (const Row& row : rows) {
    DataRequest req;
    req.mid = row.mid;
    Bytes seg = inputSegment(row.code, {});
    seg.insert(seg.end(), row.name.begin(), row.name.end());
    seg.resize(8 + 20, 0x40);
    req.segments = {seg};
    Reply r = run(req);
    ASSERT_TRUE(r.ok()) << row.code << ": " << r.error;
    ASSERT_EQ(r.messages.size(), 1u) << row.code;
    Bytes expected = row.greeting;
    expected.resize(30, 0x40);
    expected.insert(expected.end(), row.name.begin(), row.name.end());
    expected.resize(50, 0x40);
    EXPECT_EQ(r.messages[0].data, expected) << row.code;
    EXPECT_NE(log().find(row.logged), std::string::npos) << log();
  }
}

TEST_F(HostsimRun, GoldenReplyOfThePartInquiry) {
  start();
  Connection c(port());
  ASSERT_TRUE(c.ok());
  DataRequest req = request("PARTINQ", "PARTINM", {{"AB100", 8}});
  ASSERT_TRUE(c.send(buildData(req)));
  Bytes frame = c.readFrame();
  // Written from the layout tables: reply prefix, MCI, state data, user data, data.
  Bytes want;
  auto put = [&](std::initializer_list<int> bytes) {
    for (int b : bytes) want.push_back(static_cast<uint8_t>(b));
  };
  auto rep = [&](size_t n, int b) { want.insert(want.end(), n, static_cast<uint8_t>(b)); };
  auto txt = [&](const std::string& s) { append(want, host(s)); };
  put({0x00, 0x00, 0x01, 0xB7});  // 12 + 32 + 72 + 256 + 4 + 63 = 439
  txt("*ZTKGTW*");
  put({0x01, 0x80, 0x00, 0x00, 0x00, 0x00});  // data message
  rep(8, 0x40);
  put({0xA0, 0xB0});  // first and last; state, user data, application data
  rep(12, 0x00);
  put({0x00, 0x01, 0x40, 0x40});
  put({0x00, 0x48, 0x00, 0x20, 0x00, 0x20});
  txt("PARTOUTM");
  rep(16, 0x00);
  rep(32, 0x40);
  txt("LTERM01 ");
  put({0x00, 0x00});
  put({0x01, 0x00, 0x40, 0x40});
  txt("TXR1    ");
  rep(24, 0x40);
  rep(4, 0x00);
  rep(8, 0x40);
  rep(4, 0x00);
  rep(8, 0x40);
  put({0x00, 0x01});
  rep(194, 0x40);
  put({0x00, 0x43, 0x00, 0x00});
  txt("AB100   HEX BOLT M8 X 40              001250000000.35BIN A-12  ");
  EXPECT_EQ(frame, want);
}

TEST_F(HostsimRun, AccountConversationRunsAcrossConnections) {
  start();
  // Screen 1 on a first connection: a new conversation; the request carries 16 blanks.
  DataRequest s1 = request("ACCTCNV", "ACCTM1I", {{"10000001", 8}});
  s1.convId.fill(0x20);
  Reply r1 = run(s1);
  ASSERT_TRUE(r1.ok()) << r1.error;
  ASSERT_EQ(r1.messages.size(), 1u);
  EXPECT_EQ(r1.messages[0].mod, "ACCTM1");
  EXPECT_EQ(r1.messages[0].stateFlags, 0x80);
  EXPECT_EQ(r1.texts()[0], p("10000001", 8) + p("J SMITH", 30) + p("     1500.00", 12) +
                               p("ENTER AMOUNT TO DEPOSIT", 40));
  ConvId id = r1.messages[0].convId;
  EXPECT_LT(id[10], 81);
  EXPECT_LT(id[12], 100);

  // Screen 2 on another connection, in the conversation.
  DataRequest s2;
  s2.mid = "ACCTM2I";
  s2.conversation = true;
  s2.convId = id;
  s2.segments = {inputSegment("ACCTCNV", {{"100.00", 10}})};
  Reply r2 = run(s2);
  ASSERT_TRUE(r2.ok()) << r2.error;
  EXPECT_EQ(r2.messages[0].mod, "ACCTM2");
  EXPECT_EQ(r2.messages[0].stateFlags, 0x80);
  EXPECT_EQ(r2.messages[0].convId, id);
  EXPECT_EQ(r2.texts()[0],
            p("10000001", 8) + "     1500.00" + "     1600.00" + p("CONFIRM DEPOSIT (Y/N)", 40));

  // Screen 3 posts and ends the conversation.
  DataRequest s3 = s2;
  s3.mid = "ACCTM3I";
  s3.segments = {inputSegment("ACCTCNV", {{"Y", 1}})};
  Reply r3 = run(s3);
  ASSERT_TRUE(r3.ok()) << r3.error;
  EXPECT_EQ(r3.messages[0].mod, "ACCTM3");
  EXPECT_EQ(r3.messages[0].stateFlags, 0x00);
  EXPECT_EQ(r3.texts()[0], p("DEPOSIT POSTED", 60));

  // The ended conversation is unknown now: ROVA error, return code 8, reason 44.
  Reply again = run(s3);
  ASSERT_TRUE(again.ok()) << again.error;
  ASSERT_EQ(again.messages.size(), 1u);
  EXPECT_EQ(again.messages[0].returnCode, 8u);
  EXPECT_EQ(again.messages[0].reason, "00000044");
  EXPECT_FALSE(again.messages[0].hasAppl);

  // The posted deposit shows in a new conversation.
  Reply r4 = run(s1);
  ASSERT_TRUE(r4.ok()) << r4.error;
  EXPECT_EQ(r4.texts()[0].substr(38, 12), "     1600.00");
  EXPECT_NE(r4.messages[0].convId, id);
}

TEST_F(HostsimRun, ConversationEndsByCancelExitOrUnknownAccount) {
  start();
  auto open = [&](const std::string& acct) {
    Reply r = run(request("ACCTCNV", "ACCTM1I", {{acct, 8}}));
    EXPECT_TRUE(r.ok()) << r.error;
    return r;
  };
  auto next = [&](const ConvId& id, const std::string& mid, const std::string& value, size_t len) {
    DataRequest d;
    d.mid = mid;
    d.conversation = true;
    d.convId = id;
    d.segments = {inputSegment("ACCTCNV", {{value, len}})};
    return run(d);
  };

  // An unknown account answers screen 1 and starts no conversation.
  Reply none = open("99999999");
  EXPECT_EQ(none.messages[0].stateFlags, 0x00);
  EXPECT_EQ(none.texts()[0].substr(8, 30), p("ACCOUNT NOT FOUND", 30));

  // Any answer but Y cancels.
  ConvId a = open("10000002").messages[0].convId;
  EXPECT_TRUE(next(a, "ACCTM2I", "5", 10).ok());
  Reply cancelled = next(a, "ACCTM3I", "N", 1);
  EXPECT_EQ(cancelled.texts()[0], p("DEPOSIT CANCELLED", 60));
  EXPECT_EQ(cancelled.messages[0].stateFlags, 0x00);

  // Exit messages end a conversation on any connection; no reply follows them.
  for (Control exit : {Control::Abort, Control::Commit}) {
    ConvId id = open("10000002").messages[0].convId;
    {
      Connection c(port());
      ASSERT_TRUE(c.send(buildControl(exit, "RUTEST01", "TXR1", &id, "LTERM01")));
      // The next request on the same connection is answered normally.
      Reply r = c.exchange(buildData(request("PARTINQ", "PARTINM", {{"AB200", 8}})));
      ASSERT_TRUE(r.ok()) << r.error;
      EXPECT_EQ(r.texts()[0].substr(8, 30), p("WASHER M8", 30));
    }
    Reply gone = next(id, "ACCTM2I", "1", 10);
    ASSERT_TRUE(gone.ok()) << gone.error;
    EXPECT_EQ(gone.messages[0].returnCode, 8u);
    EXPECT_EQ(gone.messages[0].reason, "00000044");
  }

  // A made-up conversation ID is unknown too.
  ConvId madeUp{};
  madeUp.fill(0x5A);
  Reply unknown = next(madeUp, "ACCTM2I", "1", 10);
  EXPECT_EQ(unknown.messages[0].returnCode, 8u);
  std::string text = log();
  EXPECT_NE(text.find("EXIT-ABORT"), std::string::npos);
  EXPECT_NE(text.find("EXIT-COMMIT"), std::string::npos);
}

// A screen sent again after the host has taken it (its sender never saw the reply) is
// refused as out of step; the conversation stays where it is, and an abort ends it there
// as at any other screen: an exit message names the conversation, not a screen.
TEST_F(HostsimRun, AnAbortEndsAConversationPastARefusedRepeatedScreen) {
  start();
  Reply first = run(request("ACCTCNV", "ACCTM1I", {{"10000001", 8}}));
  ASSERT_TRUE(first.ok()) << first.error;
  const ConvId id = first.messages[0].convId;
  DataRequest s2;
  s2.mid = "ACCTM2I";
  s2.conversation = true;
  s2.convId = id;
  s2.segments = {inputSegment("ACCTCNV", {{"1.00", 10}})};
  ASSERT_TRUE(run(s2).ok());
  Reply repeated = run(s2);
  ASSERT_TRUE(repeated.ok()) << repeated.error;
  ASSERT_EQ(repeated.messages.size(), 1u);
  EXPECT_EQ(repeated.messages[0].returnCode, 12u) << "refused as out of step";
  EXPECT_EQ(repeated.messages[0].reason, "MIDNAME ");
  // On one connection, so that the abort has been read before the next screen is.
  Connection c(port());
  ASSERT_TRUE(c.send(buildControl(Control::Abort, "RUTEST01", "TXR1", &id, "LTERM01")));
  DataRequest s3 = s2;
  s3.mid = "ACCTM3I";
  s3.segments = {inputSegment("ACCTCNV", {{"Y", 1}})};
  Reply gone = c.exchange(buildData(s3));
  ASSERT_TRUE(gone.ok()) << gone.error;
  EXPECT_EQ(gone.messages[0].returnCode, 8u) << "a conversation the host no longer has";
  EXPECT_EQ(gone.messages[0].reason, "00000044");
  sim_->stop();
  EXPECT_NE(log().find("EXIT-ABORT abort ends conversation of ACCTCNV"), std::string::npos)
      << log();
  EXPECT_NE(log().find("open-conversations=0"), std::string::npos) << log();
}

TEST_F(HostsimRun, ManyConversationsStartingTogetherGetDistinctIds) {
  start();
  constexpr int kThreads = 4, kEach = 25;
  std::vector<std::vector<ConvId>> got(kThreads);
  std::vector<std::thread> threads;
  for (int t = 0; t < kThreads; ++t)
    threads.emplace_back([&, t] {
      Connection c(port());
      for (int i = 0; i < kEach; ++i) {
        Reply r = c.exchange(buildData(request("ACCTCNV", "ACCTM1I", {{"10000001", 8}})));
        if (r.ok() && !r.messages.empty())
          got[static_cast<size_t>(t)].push_back(r.messages[0].convId);
      }
    });
  for (auto& th : threads) th.join();
  std::set<std::string> names;
  for (const auto& v : got) {
    EXPECT_EQ(v.size(), static_cast<size_t>(kEach));
    for (const ConvId& id : v) {
      // The eight-character state file name made from the second half.
      ASSERT_LT(id[10], 81);
      ASSERT_LT(id[12], 100);
      ASSERT_EQ(convIdString(id.data() + 8).size(), 8u);
      names.insert(convIdString(id.data() + 8));
    }
  }
  EXPECT_EQ(names.size(), static_cast<size_t>(kThreads * kEach));
}

// Two hundred clients at once, every connection held open until all are answered, the
// replies read last connection first: only a server that serves each connection on its
// own answers them all.
TEST_F(HostsimRun, TwoHundredConnectionsAreServedAtOnce) {
  start();
  constexpr size_t kClients = 200;
  std::vector<std::unique_ptr<Connection>> conns;
  for (size_t i = 0; i < kClients; ++i) {
    conns.push_back(std::make_unique<Connection>(port()));
    ASSERT_TRUE(conns.back()->ok()) << i;
  }
  for (size_t i = 0; i < kClients; ++i) {
    std::string part = i % 2 ? "AB100" : "CX900";
    ASSERT_TRUE(conns[i]->send(buildData(request("PARTINQ", "PARTINM", {{part, 8}})))) << i;
  }
  for (size_t i = kClients; i-- > 0;) {
    Reply r = parseReply(conns[i]->readFrame());
    ASSERT_TRUE(r.ok()) << i << ": " << r.error;
    EXPECT_EQ(r.texts()[0].substr(0, 8), p(i % 2 ? "AB100" : "CX900", 8)) << i;
  }
  conns.clear();
  ASSERT_EQ(sim_->stop(), 0);
  EXPECT_NE(log().find(" STOP requests=200 violations=0"), std::string::npos) << log();
}

TEST_F(HostsimRun, ConfirmTransactionWaitsForTheResponse) {
  start();
  DataRequest upd = request("PARTUPD", "PUPDM", {{"AB200", 8}, {"42", 6}});
  upd.sync = true;

  // NACK: the update is backed out.
  {
    Connection c(port());
    Reply r = c.exchange(buildData(upd));
    ASSERT_TRUE(r.ok()) << r.error;
    EXPECT_EQ(r.messages[0].mod, "PARTUPM");
    EXPECT_EQ(r.messages[0].syncFlags, 0x01);
    EXPECT_EQ(r.texts()[0], p("AB200", 8) + "000042" + p("QUANTITY UPDATED", 40));
    ASSERT_TRUE(c.send(buildControl(Control::Nack, "RUTEST01")));
    // Nothing answers a response; the connection stays usable.
    Reply after = c.exchange(buildData(request("PARTINQ", "PARTINM", {{"AB200", 8}})));
    ASSERT_TRUE(after.ok()) << after.error;
    EXPECT_EQ(after.texts()[0].substr(38, 6), "005000");
  }
  // ACK: committed before the next request on the connection is read.
  {
    Connection c(port());
    Reply r = c.exchange(buildData(upd));
    ASSERT_TRUE(r.ok());
    ASSERT_TRUE(c.send(buildControl(Control::Ack, "RUTEST01")));
    Reply after = c.exchange(buildData(request("PARTINQ", "PARTINM", {{"AB200", 8}})));
    ASSERT_TRUE(after.ok()) << after.error;
    EXPECT_EQ(after.texts()[0].substr(38, 6), "000042");
  }
  std::string text = log();
  EXPECT_NE(text.find("negative acknowledgement logged; update of AB200 backed out"),
            std::string::npos)
      << text;
  EXPECT_NE(text.find("update of AB200 committed, quantity 000042"), std::string::npos) << text;
}

TEST_F(HostsimRun, BrokenRequestsAreAnsweredWithRovaErrors) {
  start();
  struct Row {
    const char* what;
    DataRequest req;
    const char* reason;
  } rows[] = {
      {"PARTUPD without the sync flag", request("PARTUPD", "PUPDM", {{"AB100", 8}, {"1", 6}}),
       "SYNCREQ "},
      {"wrong MID", request("PARTINQ", "ORDINM", {{"AB100", 8}}), "MIDNAME "},
      {"short input field", request("PARTINQ", "PARTINM", {{"AB100", 5}}), "INPUTLEN"},
      {"no transaction code", request("", "PARTINM", {{"AB", 2}}), "INPUTLEN"},
      {"other TXR",
       [] {
         DataRequest r = request("PARTINQ", "PARTINM", {{"AB100", 8}});
         r.txr = "TXR9";
         return r;
       }(),
       "DESTNAME"},
      {"two segments for a one-segment screen",
       [] {
         DataRequest r = request("PARTINQ", "PARTINM", {{"AB100", 8}});
         r.segments.push_back(host("EXTRA"));
         return r;
       }(),
       "SEGCOUNT"},
  };
  for (const Row& row : rows) {
    Connection c(port());
    Reply r = c.exchange(buildData(row.req));
    ASSERT_TRUE(r.ok()) << row.what << ": " << r.error;
    ASSERT_EQ(r.messages.size(), 1u) << row.what;
    EXPECT_EQ(r.messages[0].returnCode, 12u) << row.what;
    EXPECT_EQ(r.messages[0].reason, row.reason) << row.what;
    EXPECT_FALSE(r.messages[0].hasAppl) << row.what;
  }
  // A response that nothing asked for.
  {
    Connection c(port());
    Reply r = c.exchange(buildControl(Control::Ack, "RUTEST01"));
    ASSERT_TRUE(r.ok()) << r.error;
    EXPECT_EQ(r.messages[0].reason, "NORSPDUE");
    EXPECT_TRUE(c.readToEnd().empty());  // closed after answering a control message
  }
  // A new request while the ACK is due.
  {
    Connection c(port());
    DataRequest upd = request("PARTUPD", "PUPDM", {{"AB100", 8}, {"1", 6}});
    upd.sync = true;
    ASSERT_TRUE(c.exchange(buildData(upd)).ok());
    Reply r = c.exchange(buildData(request("PARTINQ", "PARTINM", {{"AB100", 8}})));
    ASSERT_TRUE(r.ok()) << r.error;
    EXPECT_EQ(r.messages[0].reason, "RSPDUE  ");
  }
  // A length that cannot be framed closes the connection after the answer.
  {
    Connection c(port());
    // Only the four length bytes, so that the close leaves nothing unread.
    Bytes bad(4, 0);
    be32(bad, 0, 10);
    Reply r = c.exchange(bad);
    ASSERT_TRUE(r.ok()) << r.error;
    EXPECT_EQ(r.messages[0].reason, "PFXLEN  ");
  }
  std::string text = log();
  EXPECT_NE(text.find("VIOLATION SYNCREQ"), std::string::npos) << text;
  EXPECT_NE(text.find("VIOLATION DESTNAME"), std::string::npos) << text;
}

TEST_F(HostsimRun, EchoReturnsEverySegment) {
  start();
  DataRequest r;
  r.mid = "ANYMID";
  r.segments = {inputSegment("ECHO", {{"FIRST", 5}}), host("SECOND"), host("THIRD")};
  Reply reply = run(r);
  ASSERT_TRUE(reply.ok()) << reply.error;
  EXPECT_EQ(reply.texts(), (std::vector<std::string>{"FIRST", "SECOND", "THIRD"}));
  EXPECT_EQ(reply.messages[0].mod, "ECHOOUT");
}

// Every fault, each attached to a transaction of its own in a definition file.
const char* const kFaultDefs = R"(txrname TXR1
transaction FSENSE echo
  screen ECHOIN ECHOOUT
  input DATA:1
  output DATA:1
  fault sense=0x23
end
transaction FROVA echo
  screen ECHOIN ECHOOUT
  input DATA:1
  output DATA:1
  fault rova=16,NOTAUTH
end
transaction FNOAPPL echo
  screen ECHOIN ECHOOUT
  input DATA:1
  output DATA:1
  fault noappl
end
transaction FCLOSE echo
  screen ECHOIN ECHOOUT
  input DATA:1
  output DATA:1
  fault close=100
end
transaction FDELAY echo
  screen ECHOIN ECHOOUT
  input DATA:1
  output DATA:1
  fault delay=20
end
transaction FBADLEN echo
  screen ECHOIN ECHOOUT
  input DATA:1
  output DATA:1
  fault badlen=50
end
transaction FSHORT echo
  screen ECHOIN ECHOOUT
  input DATA:1
  output DATA:1
  fault badlen=-20
end
transaction FBADLL echo
  screen ECHOIN ECHOOUT
  input DATA:1
  output DATA:1
  fault badll=9
end
transaction FGARBAGE echo
  screen ECHOIN ECHOOUT
  input DATA:1
  output DATA:1
  fault garbage=40
end
transaction FNOSYNC echo
  screen ECHOIN ECHOOUT
  input DATA:1
  output DATA:1
  fault nosync
end
transaction FBADCONV echo
  screen ECHOIN ECHOOUT
  input DATA:1
  output DATA:1
  fault badconv
end
transaction FRESET echo
  screen ECHOIN ECHOOUT
  input DATA:1
  output DATA:1
  fault reset
end
transaction FSECOND echo
  screen ECHOIN ECHOOUT
  input DATA:1
  output DATA:1
  fault rova=4,SECOND@2
end
)";

TEST_F(HostsimRun, EveryFaultShowsOnTheWire) {
  startWith(kFaultDefs);
  auto send = [&](const std::string& code, bool sync = false) {
    DataRequest r = request(code, "ECHOIN", {{"HELLO", 5}});
    r.sync = sync;
    auto c = std::make_unique<Connection>(port());
    EXPECT_TRUE(c->send(buildData(r)));
    return c;
  };
  // A normal echo reply to "HELLO": 12 + 32 + 72 + 256 + 4 + 5 bytes.
  const size_t normal = 12 + 32 + 72 + 256 + 4 + 5;

  {  // sense code in a NACK
    Reply r = parseReply(send("FSENSE")->readFrame());
    ASSERT_TRUE(r.ok()) << r.error;
    EXPECT_EQ(r.messages[0].type, 0x20);
    EXPECT_EQ(r.messages[0].response, 0x40);
    EXPECT_EQ(r.messages[0].sense, 0x23u);
    EXPECT_FALSE(r.messages[0].hasAppl);
  }
  {  // ROVA error
    Reply r = parseReply(send("FROVA")->readFrame());
    ASSERT_TRUE(r.ok()) << r.error;
    EXPECT_EQ(r.messages[0].returnCode, 16u);
    EXPECT_EQ(r.messages[0].reason, "NOTAUTH ");
  }
  {  // no application data: LL 4
    Reply r = parseReply(send("FNOAPPL")->readFrame());
    ASSERT_TRUE(r.ok()) << r.error;
    ASSERT_TRUE(r.messages[0].hasAppl);
    EXPECT_EQ(r.messages[0].ll, 4u);
  }
  {  // closes after 100 bytes of the reply
    Bytes got = send("FCLOSE")->readToEnd();
    EXPECT_EQ(got.size(), 100u);
    ASSERT_GE(got.size(), 4u);
    EXPECT_EQ(rd32(got, 0), normal);
  }
  {  // delay: the reply comes whole
    Reply r = parseReply(send("FDELAY")->readFrame());
    ASSERT_TRUE(r.ok()) << r.error;
    EXPECT_EQ(r.texts()[0], "HELLO");
  }
  {  // a length that promises more than comes, then the close
    Bytes got = send("FBADLEN")->readToEnd();
    ASSERT_EQ(got.size(), normal);
    EXPECT_EQ(rd32(got, 0), normal + 50);
  }
  {  // a length that promises less
    Bytes got = send("FSHORT")->readToEnd();
    ASSERT_EQ(got.size(), normal);
    EXPECT_EQ(rd32(got, 0), normal - 20);
  }
  {  // LL lies by 9, the bytes stay
    Bytes got = send("FBADLL")->readFrame();
    ASSERT_EQ(got.size(), normal);
    EXPECT_EQ(rd16(got, 12 + 32 + 72 + 256), 4u + 5u + 9u);
    EXPECT_FALSE(parseReply(got).ok());
  }
  {  // garbage behind a prefix of the right length
    Bytes got = send("FGARBAGE")->readFrame();
    ASSERT_EQ(got.size(), 12u + 40u);
    EXPECT_EQ(rd32(got, 0), 52u);
  }
  {  // a CONFIRM request answered without the sync flag
    Reply r = parseReply(send("FNOSYNC", true)->readFrame());
    ASSERT_TRUE(r.ok()) << r.error;
    EXPECT_EQ(r.messages[0].syncFlags, 0x00);
  }
  {  // a conversation flag with an ID the host never handed out
    Reply r = parseReply(send("FBADCONV")->readFrame());
    ASSERT_TRUE(r.ok()) << r.error;
    EXPECT_EQ(r.messages[0].stateFlags, 0x80);
    EXPECT_LT(r.messages[0].convId[10], 81);
  }
  {  // reset instead of the reply
    auto c = send("FRESET");
    uint8_t byte = 0;
    ssize_t n = ::recv(c->fd(), &byte, 1, 0);
    EXPECT_EQ(n, -1);
    EXPECT_EQ(errno, ECONNRESET);
  }
  {  // @2: only the second request of the transaction
    Reply first = parseReply(send("FSECOND")->readFrame());
    Reply second = parseReply(send("FSECOND")->readFrame());
    Reply third = parseReply(send("FSECOND")->readFrame());
    EXPECT_EQ(first.messages.at(0).returnCode, 0u);
    EXPECT_EQ(second.messages.at(0).returnCode, 4u);
    EXPECT_EQ(second.messages.at(0).reason, "SECOND  ");
    EXPECT_EQ(third.messages.at(0).returnCode, 0u);
  }
  std::string text = log();
  for (const char* f :
       {"FAULT sense=0x23", "FAULT rova=16,NOTAUTH", "FAULT noappl", "FAULT close=100",
        "FAULT delay=20", "FAULT badlen=50", "FAULT badll=9", "FAULT garbage=40", "FAULT nosync",
        "FAULT badconv", "FAULT reset", "FAULT rova=4,SECOND@2"})
    EXPECT_NE(text.find(f), std::string::npos) << f;
}

// The delay holds the reply back: the log, read through a pipe, shows the fault taken, the
// client has nothing to read, and a stop ends the wait at once (without the reply) instead of
// ten minutes later.
TEST_F(HostsimRun, DelayHoldsTheReplyBackUntilAStopCutsTheWaitShort) {
  dir_ = scratch();
  fs::path fifo = dir_ / "log.fifo";
  ASSERT_EQ(::mkfifo(fifo.c_str(), 0600), 0) << std::strerror(errno);
  int logFd = ::open(fifo.c_str(), O_RDONLY | O_NONBLOCK | O_CLOEXEC);
  ASSERT_GE(logFd, 0) << std::strerror(errno);
  sim_ = std::make_unique<HostsimProcess>(
      std::vector<std::string>{"--log", fifo.string(), "--fault", "delay=600000"});
  ASSERT_TRUE(sim_->ok()) << sim_->error();
  auto readLogUntil = [&](const std::string& what, std::string& text) {
    while (text.find(what) == std::string::npos) {
      pollfd p{logFd, POLLIN, 0};
      if (::poll(&p, 1, 60000) <= 0) return false;
      char buf[512];
      ssize_t n = ::read(logFd, buf, sizeof buf);
      if (n < 0 && (errno == EINTR || errno == EAGAIN)) continue;
      if (n <= 0) return false;
      text.append(buf, static_cast<size_t>(n));
    }
    return true;
  };

  Connection c(port());
  ASSERT_TRUE(c.send(buildData(request("PARTINQ", "PARTINM", {{"AB100", 8}}))));
  std::string text;
  ASSERT_TRUE(readLogUntil("FAULT delay=600000\n", text)) << text;
  pollfd p{c.fd(), POLLIN, 0};
  EXPECT_EQ(::poll(&p, 1, 0), 0);  // nothing of the reply yet

  EXPECT_EQ(sim_->stop(), 0);
  EXPECT_TRUE(c.readToEnd().empty());
  readLogUntil(" STOP ", text);
  EXPECT_EQ(text.find(" REP "), std::string::npos) << text;
  ::close(logFd);
}

TEST_F(HostsimRun, CommandLineFaultsPickTheirRequests) {
  start({"--fault", "refuse@1", "--fault", "PARTINQ:rova=4,BUSY@2", "--fault", "delay=1"});
  {  // the first connection is closed at once
    Connection c(port());
    ASSERT_TRUE(c.ok());
    EXPECT_TRUE(c.readToEnd().empty());
  }
  Connection c(port());
  DataRequest inq = request("PARTINQ", "PARTINM", {{"AB100", 8}});
  DataRequest ord = request("ORDLIST", "ORDINM", {{"C00001", 6}});
  std::vector<uint32_t> codes;
  for (const DataRequest* r : {&inq, &ord, &inq, &ord, &inq}) {
    Reply reply = c.exchange(buildData(*r));
    ASSERT_TRUE(reply.ok()) << reply.error;
    codes.push_back(reply.messages[0].returnCode);
  }
  EXPECT_EQ(codes, (std::vector<uint32_t>{0, 0, 4, 0, 0}));
  EXPECT_NE(log().find("FAULT refuse"), std::string::npos);
}

TEST_F(HostsimRun, LogHasOneLinePerRequestAndReplyAndOptionalHexDumps) {
  start({"--hex"});
  ASSERT_TRUE(run(request("PARTINQ", "PARTINM", {{"AB100", 8}})).ok());
  ASSERT_EQ(sim_->stop(), 0);
  std::string text = log();
  auto count = [&](const std::string& what) {
    size_t n = 0;
    for (size_t at = text.find(what); at != std::string::npos; at = text.find(what, at + 1)) ++n;
    return n;
  };
  EXPECT_EQ(count(" START listening on 127.0.0.1:" + std::to_string(port())), 1u) << text;
  EXPECT_EQ(count(" REQ DATA len=518 ru=RUTEST01 msgs=1 code=PARTINQ mid=PARTINM"), 1u) << text;
  EXPECT_EQ(count(" REP len=439 code=PARTINQ mod=PARTOUTM msgs=1"), 1u) << text;
  EXPECT_EQ(count(" STOP requests=1 violations=0"), 1u) << text;
  // The hex dump of the request starts with its length and the prefix length.
  EXPECT_NE(text.find("    0000: 00 00 02 06 00 1c 00 00 5c e9 e3 d2 c7 e3 e6 5c"),
            std::string::npos)
      << text;
  EXPECT_NE(text.find("    0000: 00 00 01 b7 5c e9 e3 d2 c7 e3 e6 5c"), std::string::npos) << text;
}

// The scripted client inside TLS: it trusts `caFile` and verifies `name` against the
// simulator's certificate, then sends and reads frames through the TLS session.
class TlsClient {
 public:
  TlsClient(unsigned short port, const std::string& caFile, const std::string& name) : tcp_(port) {
    ctx_ = SSL_CTX_new(TLS_client_method());
    if (!tcp_.ok() || !ctx_) return;
    SSL_CTX_set_verify(ctx_, SSL_VERIFY_PEER, nullptr);
    if (SSL_CTX_load_verify_locations(ctx_, caFile.c_str(), nullptr) != 1) return;
    ssl_ = SSL_new(ctx_);
    SSL_set_tlsext_host_name(ssl_, name.c_str());
    SSL_set1_host(ssl_, name.c_str());
    SSL_set_fd(ssl_, tcp_.fd());
    connected_ = SSL_connect(ssl_) == 1;
    verify_ = SSL_get_verify_result(ssl_);
    ERR_clear_error();
  }
  ~TlsClient() {
    if (ssl_) SSL_free(ssl_);
    if (ctx_) SSL_CTX_free(ctx_);
  }
  bool connected() const { return connected_; }
  long verifyResult() const { return verify_; }

  bool send(const Bytes& b) {
    return SSL_write(ssl_, b.data(), static_cast<int>(b.size())) == static_cast<int>(b.size());
  }
  // Exactly n bytes, fewer when the session ends first; `cleanEnd` tells whether it ended
  // with the close alert.
  Bytes read(size_t n) {
    Bytes out(n);
    size_t got = 0;
    while (got < n) {
      int r = SSL_read(ssl_, out.data() + got, static_cast<int>(n - got));
      if (r <= 0) {
        cleanEnd_ = SSL_get_error(ssl_, r) == SSL_ERROR_ZERO_RETURN;
        ERR_clear_error();
        break;
      }
      got += static_cast<size_t>(r);
    }
    out.resize(got);
    return out;
  }
  Bytes readFrame() { return readFrameFrom(*this); }
  Reply exchange(const Bytes& request) { return exchangeOver(*this, request); }
  bool cleanEnd() const { return cleanEnd_; }

 private:
  Connection tcp_;
  SSL_CTX* ctx_ = nullptr;
  SSL* ssl_ = nullptr;
  bool connected_ = false;
  bool cleanEnd_ = false;
  long verify_ = -1;
};

class HostsimTls : public HostsimRun {
 protected:
  void SetUp() override {
    dir_ = scratch();
    std::string error;
    ASSERT_TRUE(ztktest::TestCertificates::standard(dir_ / "pki", pki_, error)) << error;
  }
  void startTls(std::vector<std::string> extra = {}) {
    extra.insert(extra.begin(), {"--tls-cert", pki_.server.cert, "--tls-key", pki_.server.key});
    start(extra);
  }
  ztktest::TestTlsFiles pki_;
};

TEST_F(HostsimTls, FramesAndFaultsTravelInsideTls) {
  startTls({"--fault", "PARTINQ:close=100"});
  {
    TlsClient c(port(), pki_.ca.cert, "localhost");
    ASSERT_TRUE(c.connected()) << c.verifyResult();
    EXPECT_EQ(c.verifyResult(), X509_V_OK);
    // Two exchanges on one session: byte for byte the reply of a plain simulator.
    HostsimProcess plainSim;
    ASSERT_TRUE(plainSim.ok()) << plainSim.error();
    Bytes req = buildData(request("ORDLIST", "ORDINM", {{"C00001", 6}}));
    Connection plain(plainSim.port());
    ASSERT_TRUE(plain.send(req));
    Bytes want = plain.readFrame();
    ASSERT_TRUE(parseReply(want).ok());
    for (int i = 0; i < 2; ++i) {
      ASSERT_TRUE(c.send(req));
      EXPECT_EQ(c.readFrame(), want) << i;
    }
  }
  {  // close=100 inside TLS: 100 bytes of the reply, then the close alert
    TlsClient c(port(), pki_.ca.cert, "localhost");
    ASSERT_TRUE(c.connected());
    ASSERT_TRUE(c.send(buildData(request("PARTINQ", "PARTINM", {{"AB100", 8}}))));
    Bytes got = c.read(1000);
    EXPECT_EQ(got.size(), 100u);
    EXPECT_TRUE(c.cleanEnd());
  }
  {  // a client that speaks no TLS gets nothing back
    Connection plain(port());
    ASSERT_TRUE(plain.send(buildData(request("PARTINQ", "PARTINM", {{"AB100", 8}}))));
    Bytes got = plain.readToEnd();
    EXPECT_TRUE(got.empty() || got[0] == 0x15) << got.size();  // at most a TLS alert record
  }
  ASSERT_EQ(sim_->stop(), 0);
  std::string text = log();
  EXPECT_NE(text.find(" transactions, TLS\n"), std::string::npos) << text;
  EXPECT_NE(text.find(" TLS handshake done: TLSv1."), std::string::npos) << text;
  EXPECT_NE(text.find(" TLS handshake failed: "), std::string::npos) << text;
  EXPECT_NE(text.find(" REQ DATA len=518 ru=RUTEST01 msgs=1 code=PARTINQ"), std::string::npos)
      << text;
}

// The certificates the helper makes verify as a client expects: trusted for localhost and
// the loopback addresses, refused for another name or under a CA that signed none of them.
TEST_F(HostsimTls, TheTestCertificatesVerifyOnlyForTheirNamesAndTheirCa) {
  startTls();
  struct Row {
    const char* what;
    std::string ca;
    std::string name;
    long verify;
  } rows[] = {
      {"localhost", pki_.ca.cert, "localhost", X509_V_OK},
      {"IPv4 loopback", pki_.ca.cert, "127.0.0.1", X509_V_OK},
      {"wrong host name", pki_.ca.cert, "host.example", X509_V_ERR_HOSTNAME_MISMATCH},
      {"untrusted CA", pki_.stranger.cert, "localhost",
       X509_V_ERR_UNABLE_TO_GET_ISSUER_CERT_LOCALLY},
  };
  for (const Row& row : rows) {
    TlsClient c(port(), row.ca, row.name);
    EXPECT_EQ(c.connected(), row.verify == X509_V_OK) << row.what;
    EXPECT_EQ(c.verifyResult(), row.verify) << row.what;
    if (c.connected()) {
      EXPECT_TRUE(c.exchange(buildData(request("STATUS", "STATM", {{"X", 8}}))).ok()) << row.what;
    }
  }
}

TEST_F(HostsimTls, UnusableTlsFilesEndTheProgramBeforeItListens) {
  std::vector<std::vector<std::string>> rows = {
      {"--tls-cert", pki_.server.cert},
      {"--tls-key", pki_.server.key},
      {"--tls-cert", (dir_ / "missing.pem").string(), "--tls-key", pki_.server.key},
      {"--tls-cert", pki_.server.cert, "--tls-key", pki_.stranger.key},  // another key
      {"--tls-cert", pki_.server.key, "--tls-key", pki_.server.key},     // a key as certificate
  };
  for (const auto& args : rows) {
    HostsimProcess sim(args);
    EXPECT_FALSE(sim.ok()) << args.back();
  }
}

// The test machine has an IPv6 loopback when a socket binds to ::1.
bool haveIpv6Loopback() {
  int fd = ::socket(AF_INET6, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd < 0) return false;
  sockaddr_in6 a{};
  a.sin6_family = AF_INET6;
  a.sin6_addr = in6addr_loopback;
  bool ok = ::bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) == 0;
  ::close(fd);
  return ok;
}

TEST_F(HostsimRun, ListensOnTheIpv6Loopback) {
  if (!haveIpv6Loopback()) GTEST_SKIP() << "no IPv6 loopback on this machine";
  start({"--bind", "::1"});
  EXPECT_EQ(sim_->banner(), "listening on [::1]:" + std::to_string(port()));
  int fd = ::socket(AF_INET6, SOCK_STREAM | SOCK_CLOEXEC, 0);
  ASSERT_GE(fd, 0);
  timeval tv{60, 0};
  ::setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
  sockaddr_in6 a{};
  a.sin6_family = AF_INET6;
  a.sin6_addr = in6addr_loopback;
  a.sin6_port = htons(port());
  ASSERT_EQ(::connect(fd, reinterpret_cast<sockaddr*>(&a), sizeof a), 0) << std::strerror(errno);
  Bytes req = buildData(request("PARTINQ", "PARTINM", {{"AB100", 8}}));
  ASSERT_EQ(::send(fd, req.data(), req.size(), MSG_NOSIGNAL), static_cast<ssize_t>(req.size()));
  Bytes got(439);
  size_t n = 0;
  while (n < got.size()) {
    ssize_t r = ::recv(fd, got.data() + n, got.size() - n, 0);
    if (r <= 0) break;
    n += static_cast<size_t>(r);
  }
  ::close(fd);
  got.resize(n);
  Reply r = parseReply(got);
  ASSERT_TRUE(r.ok()) << r.error;
  EXPECT_EQ(r.messages[0].mod, "PARTOUTM");
  ASSERT_EQ(sim_->stop(), 0);
  EXPECT_NE(log().find(" START listening on [::1]:" + std::to_string(port())), std::string::npos)
      << log();
}

TEST(HostsimProcessTest, StopsCleanlyOnTermAndInterruptWithConnectionsOpen) {
  for (int sig : {SIGTERM, SIGINT}) {
    HostsimProcess sim;
    ASSERT_TRUE(sim.ok()) << sim.error();
    EXPECT_EQ(sim.banner(), "listening on 127.0.0.1:" + sim.portText());
    Connection idle(sim.port());  // a connection that sends nothing
    ASSERT_TRUE(idle.ok());
    Connection busy(sim.port());
    ASSERT_TRUE(busy.exchange(buildData(request("STATUS", "STATM", {{"X", 8}}))).ok());
    pid_t pid = sim.pid();
    int status = sim.stop(sig);
    EXPECT_TRUE(WIFEXITED(status)) << sig;
    EXPECT_EQ(WEXITSTATUS(status), 0) << sig;
    EXPECT_NE(::kill(pid, 0), 0);  // gone and reaped
    EXPECT_EQ(sim.stop(), -1);
  }
}

TEST(HostsimProcessTest, BadArgumentsEndTheProgramBeforeItListens) {
  struct Row {
    std::vector<std::string> args;
  } rows[] = {
      {{"--port", "70000"}},          {{"--fault", "explode"}}, {{"--defs", "/nonexistent/defs"}},
      {{"--bind", "not-an-address"}}, {{"--frobnicate"}},
  };
  for (const Row& row : rows) {
    HostsimProcess sim(row.args);
    EXPECT_FALSE(sim.ok()) << row.args[0];
    EXPECT_NE(sim.error().find("ended before announcing"), std::string::npos) << sim.error();
  }
}

}  // namespace
