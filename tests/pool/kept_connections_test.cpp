// The host client with a connection pool (TcpZepaPool) against the host simulator, plain
// and inside TLS: one connection carries many transactions; a kept connection that the host
// closed, reset or wrote stray bytes on is replaced by a new one; a kept connection that
// fails once the request went out fails the request and never sends it again.  The
// simulator's log shows what reached the host: every RU name at most once, and its count
// of the transactions it ran.
#include <gtest/gtest.h>

#include <chrono>
#include <map>
#include <memory>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include <ztk/TXRClient.h>
#include <ztk/TcpZepa.h>
#include <ztk/TcpZepaPool.h>
#include <ztk/ZTKConverter.h>
#include <ztk/ZTKError.h>
#include <ztk/ZTKSegments.h>

#include "hostsim_client_support.h"
#include "tls_testkit.h"

namespace {

using clienttest::Event;
using clienttest::field;
using clienttest::parseLog;
using clienttest::Simulator;

enum class Mode { Plain, Tls };

std::vector<int> codes(const ZTKError& e) {
  std::vector<int> out;
  for (int i = 0; i < e.count; ++i) out.push_back(e.entries[i].code);
  return out;
}

std::vector<Event> only(const std::vector<Event>& log, const std::string& kind) {
  std::vector<Event> out;
  for (const Event& e : log)
    if (e.kind == kind) out.push_back(e);
  return out;
}

// Data requests the host logged, by RU name.
std::map<std::string, int> requestsByRu(const std::vector<Event>& log) {
  std::map<std::string, int> n;
  for (const Event& e : only(log, "REQ"))
    if (!field(e.text, "code").empty()) ++n[field(e.text, "ru")];
  return n;
}

// The transactions the host ran, from its STOP line; -1 without one.
int hostTransactions(const std::vector<Event>& log) {
  for (const Event& e : only(log, "STOP")) return std::atoi(field(e.text, "transactions").c_str());
  return -1;
}

// Waits (at most 30 s) until the simulator's log at `path` holds a CLOSE line of connection
// `conn`: the host's close is logged once it happened.
bool waitForClose(const std::string& path, int conn) {
  const auto end = std::chrono::steady_clock::now() + std::chrono::seconds(30);
  while (std::chrono::steady_clock::now() < end) {
    for (const Event& e : parseLog(path))
      if (e.kind == "CLOSE" && e.conn == conn) return true;
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
  return false;
}

struct Outcome {
  int rc = -1;
  std::vector<int> records;  // of the failing operation
};

class KeptConnections : public testing::TestWithParam<Mode> {
 protected:
  static void SetUpTestSuite() { pki_ = new ztk::testkit::tls::Pki(); }
  static void TearDownTestSuite() {
    delete pki_;
    pki_ = nullptr;
  }

  void SetUp() override {
    ASSERT_EQ(converter_.open(2, 1, &err_), 0) << err_.errorStr();
    if (tls()) {
      ASSERT_TRUE(pki_->ok()) << pki_->error();
    }
  }
  void TearDown() override { converter_.close(&err_); }

  bool tls() const { return GetParam() == Mode::Tls; }

  // A simulator with `faults`, serving TLS in the TLS mode.
  std::unique_ptr<Simulator> simulator(const std::vector<std::string>& faults = {},
                                       std::vector<std::string> args = {}) {
    if (tls())
      args.insert(args.end(), {"--tls-cert", pki_->serverCert(), "--tls-key", pki_->serverKey()});
    return std::make_unique<Simulator>(faults, "", args);
  }

  // One inquiry of part AB100 named `ru` through a client whose transport uses `pool`.
  Outcome inquire(uint16_t port, TcpZepaPool* pool, const std::string& ru,
                  const std::vector<std::pair<const char*, const char*>>& extra = {},
                  const char* sync = "NONE") {
    TXRClient client(ZTK_ROVA, &converter_);
    const std::string portText = std::to_string(port);
    std::vector<std::pair<const char*, const char*>> options = {
        {"HOSTNAME", "127.0.0.1"},
        {"PORT", portText.c_str()},
        {"TXRNAME", "TXR1"},
        {"RUNAME", ru.c_str()},
        {"USERID", "USER01"},
        {"GROUP", "GROUP1"},
        {"PASSDATATYPE", "PASSWORDTEXT"},
        {"SYNCLEVEL", sync},
        {"TRANTYPE", "NONCONVERSATION"},
        {"CONNTYPE", "PERSISTENT"},
    };
    if (tls()) {
      options.push_back({"TLS", "REQUIRED"});
      options.push_back({"TLSCAFILE", pki_->caFile().c_str()});
    }
    options.insert(options.end(), extra.begin(), extra.end());
    ZTKError e(nullptr);
    for (auto [name, value] : options) EXPECT_EQ(client.setStringOption(name, value, &e), 0);
    client.transport->setPool(pool);
    Outcome r;
    r.rc = client.connect(&e);
    if (r.rc == 0) {
      std::string pc = "PARTINQ AB100   ";
      std::string host(pc.size(), '\0');
      unsigned long n = 0;
      converter_.convertUserData(PCToHost, 0, pc.data(), pc.size(), host.data(), host.size(), &n,
                                 &e);
      ZTKSegments segments("PARTINM");
      segments.addSegment(new ZTKSegment(host.data(), static_cast<int>(host.size())));
      r.rc = client.send(&segments, &e);
      while (ZTKSegment* s = segments.removeSegment()) delete s;
    }
    if (r.rc == 0) {
      ZTKSegments* reply = nullptr;
      r.rc = client.receive(&reply, &e);
      if (reply != nullptr) {
        while (ZTKSegment* s = reply->removeSegment()) delete s;
        delete reply;
      }
    }
    if (r.rc == 0 && std::string(sync) == "CONFIRM") r.rc = client.sendResponse(ZTK_ACK, &e);
    r.records = codes(e);
    ZTKError closing(nullptr);
    EXPECT_EQ(client.disconnect(&closing), 0) << closing.errorStr();
    return r;
  }

  // The simulator's log once every kept connection is closed.
  std::vector<Event> finish(Simulator& sim, TcpZepaPool& pool) {
    pool.closeAll();
    return sim.stopAndReadLog();
  }

  static ztk::testkit::tls::Pki* pki_;
  ZTKConverter converter_{ZTK_SOURCE_DIR "/tables"};
  ZTKError err_{nullptr};
};

ztk::testkit::tls::Pki* KeptConnections::pki_ = nullptr;

std::string modeName(const testing::TestParamInfo<Mode>& mode) {
  return mode.param == Mode::Tls ? "Tls" : "Plain";
}

INSTANTIATE_TEST_SUITE_P(PlainAndTls, KeptConnections, testing::Values(Mode::Plain, Mode::Tls),
                         modeName);

TEST_P(KeptConnections, OneConnectionCarriesEveryTransaction) {
  auto sim = simulator();
  TcpZepaPool pool;
  for (int i = 0; i < 4; ++i) {
    SCOPED_TRACE(i);
    // Acknowledged replies end an exchange as cleanly as those without a response.
    const Outcome r = inquire(sim->port(), &pool, "RUKEPT0" + std::to_string(i), {},
                              i % 2 == 0 ? "NONE" : "CONFIRM");
    ASSERT_EQ(r.rc, 0);
    EXPECT_EQ(pool.idle(), 1);
  }
  const TcpZepaPoolStats st = pool.stats();
  EXPECT_EQ(st.opened, 1u);
  EXPECT_EQ(st.reused, 3u);
  EXPECT_EQ(st.dropped + st.expired + st.retried, 0u);

  const std::vector<Event> log = finish(*sim, pool);
  EXPECT_EQ(only(log, "OPEN").size(), 1u);
  ASSERT_EQ(only(log, "CLOSE").size(), 1u);
  EXPECT_NE(only(log, "CLOSE")[0].text.find("(transactions=4)"), std::string::npos);
  if (tls()) {
    EXPECT_EQ(only(log, "TLS").size(), 1u) << "one handshake";
  }
  for (const Event& e : only(log, "REQ")) {
    if (!field(e.text, "code").empty()) {
      EXPECT_NE(e.text.find(" persistent"), std::string::npos);
    }
  }
  EXPECT_EQ(only(log, "VIOLATION").size(), 0u);
  EXPECT_EQ(hostTransactions(log), 4);
}

TEST_P(KeptConnections, WithoutAPoolEveryTransactionHasItsOwnConnection) {
  auto sim = simulator();
  for (int i = 0; i < 3; ++i)
    ASSERT_EQ(inquire(sim->port(), nullptr, "RUNOPOL" + std::to_string(i)).rc, 0);
  TcpZepaPool unused;
  const std::vector<Event> log = finish(*sim, unused);
  EXPECT_EQ(only(log, "OPEN").size(), 3u);
  EXPECT_EQ(hostTransactions(log), 3);
}

// Transaction 2 meets the fault on the kept connection of transaction 1; transaction 3
// follows.  `rc` is transaction 2's code; `ran` the transactions the host ran in all.
struct FaultRow {
  const char* fault;
  int rc;
  int ran;
  bool replaced;  // the kept connection failed the check: transaction 2 had a new one
};

const FaultRow kFaultRows[] = {
    // Between requests: the check finds the close, reset or stray bytes.
    {"drop=before@1", 0, 3, true},
    {"drop=reset@1", 0, 3, true},
    {"stray=7@1", 0, 3, true},
    // While the request is written: the host read part of it and reset; it never ran.
    {"drop=inside@1", 2703, 2, false},
    // While the reply is read: the host ran the request; it is not sent again.
    {"close=0@2", 2703, 3, false},
    {"close=20@2", 2703, 3, false},
    {"reset@2", 2703, 3, false},
    {"badlen=5@2", 2703, 3, false},
    {"garbage=30@2", 2602, 3, false},
    {"sense=0x1234@2", 2601, 3, false},
    {"delay=3000@2", 2703, 3, false},  // the client waits one second (IOTIMEOUT)
};

TEST_P(KeptConnections, FaultMatrixSendsEveryRequestAtMostOnce) {
  for (const FaultRow& row : kFaultRows) {
    SCOPED_TRACE(row.fault);
    auto sim = simulator({row.fault});
    TcpZepaPool pool;
    const std::vector<std::pair<const char*, const char*>> limits = {{"IOTIMEOUT", "1"}};
    ASSERT_EQ(inquire(sim->port(), &pool, "RUFAULT1", limits).rc, 0);
    // A close the host chose is there before the next request looks at the connection.
    if (row.replaced && std::string(row.fault).rfind("drop", 0) == 0) {
      ASSERT_TRUE(waitForClose(sim->logPath(), 1));
    }

    const Outcome second = inquire(sim->port(), &pool, "RUFAULT2", limits);
    EXPECT_EQ(second.rc, row.rc);
    if (row.rc != 0) {
      EXPECT_EQ(second.records.back(), row.rc);
      EXPECT_EQ(pool.idle(), 0) << "a failed connection is never kept";
    } else {
      EXPECT_EQ(pool.idle(), 1);
    }
    const TcpZepaPoolStats st = pool.stats();
    EXPECT_EQ(st.dropped, row.replaced ? 1u : 0u);
    EXPECT_EQ(st.reused, row.replaced ? 0u : 1u);
    EXPECT_EQ(st.retried, 0u);

    ASSERT_EQ(inquire(sim->port(), &pool, "RUFAULT3", limits).rc, 0);
    EXPECT_EQ(pool.idle(), 1);

    const std::vector<Event> log = finish(*sim, pool);
    const std::map<std::string, int> byRu = requestsByRu(log);
    for (const auto& [ru, n] : byRu) EXPECT_EQ(n, 1) << ru << " reached the host " << n << " times";
    EXPECT_EQ(byRu.count("RUFAULT2"), row.ran == 3 ? 1u : 0u);
    EXPECT_EQ(hostTransactions(log), row.ran);
    EXPECT_EQ(only(log, "OPEN").size(), 2u);
  }
}

TEST_P(KeptConnections, AConnectionTheHostClosedWhenIdleIsReplaced) {
  auto sim = simulator({}, {"--idle-timeout", "1"});
  TcpZepaPool pool;
  ASSERT_EQ(inquire(sim->port(), &pool, "RUIDLE01").rc, 0);
  ASSERT_TRUE(waitForClose(sim->logPath(), 1));
  ASSERT_EQ(inquire(sim->port(), &pool, "RUIDLE02").rc, 0);
  EXPECT_EQ(pool.stats().dropped, 1u);
  const std::vector<Event> log = finish(*sim, pool);
  ASSERT_FALSE(only(log, "CLOSE").empty());
  EXPECT_NE(only(log, "CLOSE")[0].text.find("idle for 1 s (transactions=1)"), std::string::npos);
  EXPECT_EQ(hostTransactions(log), 2);
}

TEST_P(KeptConnections, ConnectionsKeptPastTheIdleLimitAreClosed) {
  auto sim = simulator();
  TcpZepaPool pool(4, 1);
  ASSERT_EQ(inquire(sim->port(), &pool, "RUEXPIR1").rc, 0);
  std::this_thread::sleep_for(std::chrono::milliseconds(1100));
  ASSERT_EQ(inquire(sim->port(), &pool, "RUEXPIR2").rc, 0);
  EXPECT_EQ(pool.stats().expired, 1u);
  EXPECT_EQ(pool.stats().opened, 2u);
  std::this_thread::sleep_for(std::chrono::milliseconds(1100));
  pool.closeIdle();
  EXPECT_EQ(pool.idle(), 0);
  EXPECT_EQ(pool.stats().expired, 2u);
  const std::vector<Event> log = finish(*sim, pool);
  EXPECT_EQ(only(log, "OPEN").size(), 2u);
}

TEST_P(KeptConnections, ThePoolKeepsAtMostItsSize) {
  auto sim = simulator();
  TcpZepaPool pool(2);
  // Three transactions at once need three connections; two are kept afterwards.
  std::vector<std::unique_ptr<TXRClient>> clients;
  ZTKError e(nullptr);
  const std::string port = std::to_string(sim->port());
  for (int i = 0; i < 3; ++i) {
    auto& c = clients.emplace_back(std::make_unique<TXRClient>(ZTK_ROVA, &converter_));
    for (auto [name, value] :
         std::vector<std::pair<const char*, const char*>>{{"HOSTNAME", "127.0.0.1"},
                                                          {"PORT", port.c_str()},
                                                          {"TXRNAME", "TXR1"},
                                                          {"RUNAME", "RUSIZE"},
                                                          {"CONNTYPE", "PERSISTENT"},
                                                          {"TRANTYPE", "NONCONVERSATION"}})
      ASSERT_EQ(c->setStringOption(name, value, &e), 0);
    if (tls()) {
      ASSERT_EQ(c->setStringOption("TLS", "REQUIRED", &e), 0);
      ASSERT_EQ(c->setStringOption("TLSCAFILE", pki_->caFile().c_str(), &e), 0);
    }
    c->transport->setPool(&pool);
    ASSERT_EQ(c->connect(&e), 0) << e.errorStr();
  }
  for (auto& c : clients) ASSERT_EQ(c->disconnect(&e), 0);
  EXPECT_EQ(pool.idle(), 2);
  clients.clear();
  ASSERT_EQ(inquire(sim->port(), &pool, "RUSIZE01").rc, 0);
  EXPECT_EQ(pool.stats().opened, 3u);
  EXPECT_EQ(pool.stats().reused, 1u);
  const std::vector<Event> log = finish(*sim, pool);
  EXPECT_EQ(only(log, "OPEN").size(), 3u);
}

TEST_P(KeptConnections, NonPersistentTransactionsAreNotKept) {
  auto sim = simulator();
  TcpZepaPool pool;
  ASSERT_EQ(inquire(sim->port(), &pool, "RUNONP01", {{"CONNTYPE", "NONPERSISTENT"}}).rc, 0);
  EXPECT_EQ(pool.idle(), 0);
  const std::vector<Event> log = finish(*sim, pool);
  for (const Event& e : only(log, "REQ")) {
    if (!field(e.text, "code").empty()) {
      EXPECT_NE(e.text.find(" nonpersistent"), std::string::npos);
    }
  }
}

// Session resumption exists only over TLS: the same fixture, run with TLS alone.
class KeptTlsConnections : public KeptConnections {};
INSTANTIATE_TEST_SUITE_P(Tls, KeptTlsConnections, testing::Values(Mode::Tls), modeName);

TEST_P(KeptTlsConnections, ANewTlsConnectionResumesTheKeptSession) {
  auto sim = simulator();
  TcpZepaPool pool;
  ASSERT_EQ(inquire(sim->port(), &pool, "RUTLS001").rc, 0);  // a full handshake
  pool.closeAll();                                           // the session stays
  ASSERT_EQ(inquire(sim->port(), &pool, "RUTLS002").rc, 0);  // a new connection resumes it
  ASSERT_EQ(inquire(sim->port(), &pool, "RUTLS003").rc, 0);  // and is kept
  EXPECT_EQ(pool.stats().opened, 2u);
  EXPECT_EQ(pool.stats().resumed, 1u);
  EXPECT_EQ(pool.stats().reused, 1u);
  const std::vector<Event> log = finish(*sim, pool);
  const std::vector<Event> handshakes = only(log, "TLS");
  ASSERT_EQ(handshakes.size(), 2u);
  EXPECT_EQ(handshakes[0].text.find("resumed"), std::string::npos);
  EXPECT_NE(handshakes[1].text.find("resumed"), std::string::npos) << handshakes[1].text;
  EXPECT_EQ(hostTransactions(log), 3);
}

}  // namespace
