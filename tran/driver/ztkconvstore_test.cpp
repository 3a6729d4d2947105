// The conversation records in either store: the state files and a real redis-server, plain
// and over TLS (the tests of Redis report themselves skipped where none is installed, or
// it has no TLS).  One table of operations runs against all three, since the records and
// their codes must not depend on where they are kept; the cases that only a shared server
// has follow, then the connections rediss:// must refuse.
#include <ztk/ZTKConvState.h>
#include <ztk/ZTKError.h>

#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <functional>
#include <iterator>
#include <memory>
#include <string>
#include <utility>
#include <vector>

#include "convstate_testkit.h"
#include "redis_process.h"
#include "tls_certs.h"

namespace {

namespace fs = std::filesystem;

using History = std::vector<ztk::testkit::convstate::Entry>;
using ztk::testkit::convstate::at;
using ztk::testkit::convstate::fill;
using ztk::testkit::convstate::history;
using ztk::testkit::convstate::kFilled;
constexpr const char* kID = "12AB34CD";

// One redis-server for the whole program, plain and TLS on two ports of the same data:
// starting one per test costs more than the tests.  Its certificates are made for the run.
ztktest::RedisProcess* g_redis = nullptr;
ztktest::TestTlsFiles g_tls;
std::string g_noTls;  // why the server has no TLS port ("" when it has)
fs::path g_pki;

class Environment : public ::testing::Environment {
 public:
  void SetUp() override {
    char tmpl[] = "/tmp/ztkconvstore-pki.XXXXXX";
    if (mkdtemp(tmpl) != nullptr) g_pki = tmpl;
    if (g_pki.empty() || !ztktest::TestCertificates::standard(g_pki, g_tls, g_noTls))
      g_noTls = "no test certificates: " + g_noTls;
    if (g_noTls.empty()) {
      g_redis = new ztktest::RedisProcess("convstore", {},
                                          {g_tls.server.cert, g_tls.server.key, g_tls.ca.cert});
      if (g_redis->ok()) return;
      g_noTls = "redis-server does not serve TLS: " + g_redis->error();
      delete g_redis;
    }
    g_redis = new ztktest::RedisProcess("convstore");
  }
  void TearDown() override {
    delete g_redis;
    g_redis = nullptr;
    std::error_code ec;
    if (!g_pki.empty()) fs::remove_all(g_pki, ec);
  }
};
const auto* const kEnvironment = ::testing::AddGlobalTestEnvironment(new Environment);

// A scratch installation directory and registry; the store is the parameter.
class Store : public ::testing::TestWithParam<const char*> {
 protected:
  void SetUp() override {
    if (redis()) {
      if (!g_redis->ok()) GTEST_SKIP() << g_redis->error();
      if (tls() && g_redis->tlsPort() == 0) GTEST_SKIP() << g_noTls;
      g_redis->text({"FLUSHALL"});
    }
    char tmpl[] = "/tmp/ztkconvstore.XXXXXX";
    ASSERT_NE(mkdtemp(tmpl), nullptr);
    base_ = tmpl;
    fs::create_directory(base_ / "ztkdata");
    fs::create_directory(base_ / "trace");
    setRegistry();
  }
  void TearDown() override {
    unsetenv("ZTK_REGISTRY");
    if (!base_.empty()) fs::remove_all(base_);
  }
  bool redis() const { return std::string(GetParam()) != "file"; }
  bool tls() const { return std::string(GetParam()) == "rediss"; }

  // The store's registry lines: STATESTORE, and for TLS the authority to trust.  Database
  // 3 makes every operation select it.
  std::string storeLines() const {
    if (!redis()) return "STATESTORE = REG_SZ:file\n";
    if (!tls()) return "STATESTORE = REG_SZ:" + g_redis->url(3) + "\n";
    return "STATESTORE = REG_SZ:" + g_redis->tlsUrl(3) +
           "\nSTATESTORECAFILE = REG_SZ:" + g_tls.ca.cert + "\n";
  }
  // The store's settings plus `extra` registry lines (a later line of a name wins).
  void setRegistry(const std::string& extra = "") { writeRegistry(storeLines() + extra); }
  void writeRegistry(const std::string& lines) {
    std::ofstream out(base_ / "registry");
    out << "[SOFTWARE\\Corvane\\ObjectHarbor\\CURRENT_VERSION]\n" << lines;
    out.close();
    setenv("ZTK_REGISTRY", (base_ / "registry").c_str(), 1);
  }
  // The trace log's text so far.
  static std::string textOf(const fs::path& file) {
    std::ifstream in(file);
    return {std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
  }
  std::string dir() const { return base_.string(); }

  // Creating another conversation, and rewriting, reading and deleting `s` (a record the
  // store holds) fail with the codes of a failing disk, `reason` in the trace log.
  void expectEveryOperationFails(ZTKConvState& s, const std::string& reason) {
    const History failures[] = {
        {{1082, "ZTKConvState::saveState>No space on drive for DAT file."}},
        {{1083, "ZTKConvState::updateState>No space on drive for DAT file."}},
        at("ZTKConvState::ZTKConvState", 9090, "Read failed."),
        at("ZTKConvState::deleteState", 9092, "remove failed."),
    };
    fs::path trace = base_ / "trace" / "down.tmp";
    std::ofstream{trace};
    ZTKError e(nullptr);
    ZTKError save(trace.c_str()), update(trace.c_str()), read(trace.c_str()), del(trace.c_str());
    ZTKConvState other(dir().c_str());
    fill(other, e);
    other.setConvID("NEW1", &e);
    other.saveState(&save);
    s.updateState(&update);
    ZTKConvState r(dir().c_str(), s.getConvID(), &read);
    s.deleteState(&del);
    EXPECT_EQ(history(save), failures[0]);
    EXPECT_EQ(history(update), failures[1]);
    EXPECT_EQ(history(read), failures[2]);
    EXPECT_EQ(history(del), failures[3]);
    const std::string log = textOf(trace);
    EXPECT_NE(log.find(reason), std::string::npos) << log;
    fs::remove(trace);
  }

  // The stored text of a conversation, "" when there is none.
  std::string stored(const std::string& id) const {
    if (redis()) {
      std::string v =
          g_redis->text({"EVAL", "redis.call('SELECT', 3) return redis.call('GET', KEYS[1])", "1",
                         "ztkdata:" + id});
      return v == "(nil)" ? "" : v;
    }
    std::ifstream in(base_ / "ztkdata" / (id + ".DAT"), std::ios::binary);
    return {std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
  }
  // Puts a text there as something else than this system would.
  void put(const std::string& id, const std::string& text) const {
    if (redis())
      g_redis->text({"EVAL", "redis.call('SELECT', 3) return redis.call('SET', KEYS[1], ARGV[1])",
                     "1", "ztkdata:" + id, text});
    else
      std::ofstream(base_ / "ztkdata" / (id + ".DAT"), std::ios::binary) << text;
  }

  fs::path base_;
};

INSTANTIATE_TEST_SUITE_P(Each, Store, ::testing::Values("file", "redis", "rediss"));

// --- one table for both stores ---------------------------------------------------------

struct Step {
  const char* what;
  std::function<void(ZTKConvState&, ZTKError&)> run;
  History errors;
  const char* storedAfter;  // null: nothing stored
};

TEST_P(Store, OperationsGiveTheSameCodesInEitherStore) {
  std::string rewritten = kFilled;
  rewritten.replace(rewritten.find("ACCTL2"), 6, "ACCTL3");
  auto read = [&](ZTKConvState&, ZTKError& e) { ZTKConvState r(dir().c_str(), kID, &e); };
  const Step steps[] = {
      {"read before any save",
       read,
       {{1080, "ZTKConvState::ZTKConvState>Unable to locate DAT file."}},
       nullptr},
      {"update before any save",
       [](ZTKConvState& s, ZTKError& e) { s.updateState(&e); },
       {{1085, "ZTKConvState::updateState>Unable to locate DAT file."}},
       nullptr},
      {"save", [](ZTKConvState& s, ZTKError& e) { s.saveState(&e); }, {}, kFilled},
      {"second save", [](ZTKConvState& s, ZTKError& e) { s.saveState(&e); },
       at("ZTKConvState::saveState", 9091, "DAT file already exits."), kFilled},
      {"update",
       [](ZTKConvState& s, ZTKError& e) {
         s.setInLPageName("ACCTL3", &e);
         s.updateState(&e);
       },
       {},
       rewritten.c_str()},
      {"read back", read, {}, rewritten.c_str()},
      {"delete", [](ZTKConvState& s, ZTKError& e) { s.deleteState(&e); }, {}, nullptr},
      {"second delete",
       [](ZTKConvState& s, ZTKError& e) { s.deleteState(&e); },
       {{1087, "ZTKConvState::deleteState>Can't find DAT file to delete."}},
       nullptr},
      {"update after delete",
       [](ZTKConvState& s, ZTKError& e) { s.updateState(&e); },
       {{1085, "ZTKConvState::updateState>Unable to locate DAT file."}},
       nullptr},
  };
  ZTKConvState s(dir().c_str());
  ZTKError filled(nullptr);
  fill(s, filled);
  for (const Step& step : steps) {
    SCOPED_TRACE(step.what);
    ZTKError e(nullptr);
    step.run(s, e);
    EXPECT_EQ(history(e), step.errors);
    EXPECT_EQ(stored(kID), step.storedAfter ? step.storedAfter : "");
  }
  if (redis()) {
    EXPECT_TRUE(fs::is_empty(base_ / "ztkdata")) << "no file beside the store";
  }
}

TEST_P(Store, DamagedRecordsAreRefusedAsDamagedFiles) {
  const History scanf_failed = at("ZTKConvState::ZTKConvState", 9084, "sscanf failed.");
  History long_id = at("ZTKConvState::setConvID", 9088, "Length of input string is invalid.");
  long_id.insert(long_id.end(), scanf_failed.begin(), scanf_failed.end());
  const struct {
    const char* name;
    std::string text;
    History errors;
  } cases[] = {
      {"six lines", "ABC\n1\n128\n7\n8\nRU1\n", scanf_failed},
      {"number with tail", "ABC\n1\n2\n3\n4\nRU1\n12abc\n6\nL\nH\n7\nD\n", scanf_failed},
      {"NUL inside", std::string("ABC\n1\n2\n3\n\0\n4\n", 13), scanf_failed},
      {"empty", "", at("ZTKConvState::ZTKConvState", 9089, "No data read.")},
      {"a page of HTML", "<html><body>not a record</body></html>", long_id},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    put("DAMAGED", c.text);
    ZTKError e(nullptr);
    ZTKConvState r(dir().c_str(), "DAMAGED", &e);
    EXPECT_EQ(history(e), c.errors);
  }
  // Past byte 365 nothing is looked at, wherever the record lies.
  put("LONG", std::string(kFilled) + std::string(1000, 'x'));
  ZTKError e(nullptr);
  ZTKConvState r(dir().c_str(), "LONG", &e);
  EXPECT_EQ(e.error(), 0);
  EXPECT_STREQ(r.getDataStore(), "TXR1");
}

// A request that read the record and finds it rewritten by another request of the same
// page loses, with the outcome a writer gets that finds the file held by another.
TEST_P(Store, TheSecondWriterOfOnePageLoses) {
  ZTKConvState first(dir().c_str());
  ZTKError e(nullptr);
  fill(first, e);
  first.saveState(&e);
  ASSERT_EQ(e.error(), 0);

  ZTKConvState a(dir().c_str()), b(dir().c_str());
  fill(a, e);
  fill(b, e);
  ASSERT_EQ(a.isInSync(&e, nullptr, nullptr), 1);
  ASSERT_EQ(b.isInSync(&e, nullptr, nullptr), 1);
  a.setDateTime(5000000001);
  a.updateState(&e);
  ASSERT_EQ(e.error(), 0);
  b.setDateTime(5000000002);
  ZTKError lost(nullptr);
  b.updateState(&lost);
  if (!redis()) {
    // The files keep no memory of what was read: the later rewrite simply replaces.
    EXPECT_EQ(lost.error(), 0);
    return;
  }
  EXPECT_EQ(history(lost), (History{{1084, "ZTKConvState::updateState>Permission denied."}}));
  EXPECT_NE(stored(kID).find("5000000001"), std::string::npos) << "the first writer's record";
  // Nor may it delete what the winner wrote.
  ZTKError gone(nullptr);
  b.deleteState(&gone);
  EXPECT_EQ(history(gone),
            (History{{1087, "ZTKConvState::deleteState>Can't find DAT file to delete."}}));
  EXPECT_NE(stored(kID), "");
  // The winner goes on: its rewrite expects what it wrote itself.
  a.setDateTime(5000000003);
  a.updateState(&e);
  a.deleteState(&e);
  EXPECT_EQ(e.error(), 0);
  EXPECT_EQ(stored(kID), "");
}

// --- Redis only ------------------------------------------------------------------------

class RedisStore : public Store {};
INSTANTIATE_TEST_SUITE_P(Redis, RedisStore, ::testing::Values("redis", "rediss"));

TEST_P(RedisStore, EveryStepRenewsTheTimeToLive) {
  setRegistry("CONVTTL = REG_SZ:2\n");
  const std::string key = "ztkdata:" + std::string(kID);
  auto pttl = [&] {
    return std::stol(g_redis->text(
        {"EVAL", "redis.call('SELECT', 3) return redis.call('PTTL', KEYS[1])", "1", key}));
  };
  ZTKConvState s(dir().c_str());
  ZTKError e(nullptr);
  fill(s, e);
  s.saveState(&e);
  ASSERT_EQ(e.error(), 0);
  EXPECT_GT(pttl(), 60000);
  EXPECT_LE(pttl(), 120000);
  for (auto step : {+[](ZTKConvState&r, ZTKError&err) { r.updateState(&err); },
                    +[](ZTKConvState&r, ZTKError&err) { r.isInSync(&err, nullptr, nullptr); }}) {
    g_redis->text(
        {"EVAL", "redis.call('SELECT', 3) return redis.call('PEXPIRE', KEYS[1], 1000)", "1", key});
    step(s, e);
    EXPECT_EQ(e.error(), 0);
    EXPECT_GT(pttl(), 60000) << "renewed to CONVTTL";
  }
}

TEST_P(RedisStore, AKeyOfAnotherKindReadsAsADamagedRecord) {
  g_redis->text({"EVAL", "redis.call('SELECT', 3) return redis.call('RPUSH', KEYS[1], 'x')", "1",
                 "ztkdata:LIST"});
  setRegistry();
  fs::path trace = base_ / "trace" / "t.tmp";
  std::ofstream{trace};
  ZTKError e(trace.c_str());
  ZTKConvState r(dir().c_str(), "LIST", &e);
  EXPECT_EQ(history(e), at("ZTKConvState::ZTKConvState", 9084, "sscanf failed."));
}

// The server stopped, then suspended: every operation fails with its storage code, the
// server's words go to the trace log, and once the server is back the same records serve
// again (it keeps them in its append-only file).
TEST_P(RedisStore, AnUnreachableOrSilentServerFailsLikeAFullDisk) {
  setRegistry("STATESTORETIMEOUT = REG_SZ:300\n");
  ZTKConvState s(dir().c_str());
  ZTKError e(nullptr);
  fill(s, e);
  s.saveState(&e);
  ASSERT_EQ(e.error(), 0);

  for (bool suspended : {false, true}) {
    SCOPED_TRACE(suspended ? "suspended" : "stopped");
    if (suspended)
      g_redis->suspend();
    else
      g_redis->stop();
    expectEveryOperationFails(
        s, suspended ? "no answer within STATESTORETIMEOUT" : "the connection was refused");

    if (suspended)
      g_redis->resume();
    else
      ASSERT_TRUE(g_redis->start()) << g_redis->error();
    ZTKError back(nullptr);
    ZTKConvState again(dir().c_str(), kID, &back);
    EXPECT_EQ(back.error(), 0);
    EXPECT_STREQ(again.getRUName(), "ZTKIC9DW");
  }
}

TEST_P(RedisStore, SettingsThatCannotBeUsedFailEveryOperation) {
  const char* settings[] = {
      "STATESTORE = REG_SZ:redis://\n",
      "STATESTORE = REG_SZ:redis://127.0.0.1:0/0\n",
      "STATESTORE = REG_SZ:redis://127.0.0.1:6379/16\n",
      "STATESTORE = REG_SZ:redis://user:secret@127.0.0.1/0\n",
      "STATESTORE = REG_SZ:memcached://127.0.0.1\n",
      "STATESTORE = REG_DWORD:1\n",
      "CONVTTL = REG_SZ:0\n",
      "STATESTORETIMEOUT = REG_SZ:soon\n",
      "STATESTORECAFILE = REG_SZ:\n",
      "STATESTORECERTFILE = REG_SZ:/etc/ztk/redis-client.pem\n",  // without its key
  };
  for (const char* line : settings) {
    SCOPED_TRACE(line);
    setRegistry(line);
    ZTKConvState s(dir().c_str());
    ZTKError e(nullptr);
    fill(s, e);
    s.saveState(&e);
    EXPECT_EQ(history(e),
              (History{{1082, "ZTKConvState::saveState>No space on drive for DAT file."}}));
    EXPECT_TRUE(fs::is_empty(base_ / "ztkdata")) << "never the files instead";
  }
  EXPECT_EQ(g_redis->keyCount(), 0);
}

// Writers of one conversation in processes of their own, all holding the same read: one
// rewrite lands, every other finds the record changed.
TEST_P(RedisStore, ConcurrentWritersOfOneRecordLetExactlyOneWin) {
  ZTKConvState s(dir().c_str());
  ZTKError e(nullptr);
  fill(s, e);
  s.saveState(&e);
  ASSERT_EQ(e.error(), 0);
  constexpr int kWriters = 8;
  int ready[2], go[2];
  ASSERT_EQ(pipe(ready), 0);
  ASSERT_EQ(pipe(go), 0);
  std::vector<pid_t> pids;
  for (int i = 0; i < kWriters; ++i) {
    pid_t pid = fork();
    if (pid == 0) {
      ZTKConvState w(dir().c_str());
      ZTKError we(nullptr);
      fill(w, we);
      int inSync = w.isInSync(&we, nullptr, nullptr);
      char c = 'r';
      if (write(ready[1], &c, 1) != 1 || read(go[0], &c, 1) != 1) _exit(3);
      w.setDateTime(6000000000 + i);
      w.updateState(&we);
      _exit(inSync != 1 ? 3 : we.error() == 0 ? 0 : we.error() == 1084 ? 1 : 2);
    }
    pids.push_back(pid);
  }
  char c;
  for (int i = 0; i < kWriters; ++i) ASSERT_EQ(read(ready[0], &c, 1), 1);
  std::string release(kWriters, 'g');
  ASSERT_EQ(write(go[1], release.data(), release.size()), kWriters);
  int won = 0, lost = 0;
  for (pid_t pid : pids) {
    int status = 0;
    waitpid(pid, &status, 0);
    ASSERT_TRUE(WIFEXITED(status));
    won += WEXITSTATUS(status) == 0;
    lost += WEXITSTATUS(status) == 1;
  }
  for (int fd : {ready[0], ready[1], go[0], go[1]}) close(fd);
  EXPECT_EQ(won, 1);
  EXPECT_EQ(lost, kWriters - 1);
  EXPECT_NE(stored(kID).find("\n600000000"), std::string::npos);
}

// A server that asks for a password: given by the file STATESTOREAUTH names, never
// written to the trace log; without it, or with a wrong one, the store refuses.
TEST(RedisStoreAuth, PasswordComesFromItsFileAndStaysOutOfTheLog) {
  const std::string secret = "s3cret-Pa55word";
  ztktest::RedisProcess redis("convstore-auth", {"--requirepass", secret});
  if (!redis.ok()) GTEST_SKIP() << redis.error();
  char tmpl[] = "/tmp/ztkconvauth.XXXXXX";
  ASSERT_NE(mkdtemp(tmpl), nullptr);
  fs::path base = tmpl;
  fs::create_directory(base / "ztkdata");
  std::ofstream(base / "good") << secret << "\n";
  std::ofstream(base / "bad") << "wrong\n";
  const struct {
    const char* auth;
    int code;
  } rows[] = {{"good", 0}, {"bad", 1082}, {nullptr, 1082}, {"missing", 1082}};
  for (const auto& row : rows) {
    SCOPED_TRACE(row.auth ? row.auth : "no STATESTOREAUTH");
    {
      std::ofstream out(base / "registry");
      out << "[SOFTWARE\\Corvane\\ObjectHarbor\\CURRENT_VERSION]\nSTATESTORE = REG_SZ:"
          << redis.url() << "\n";
      if (row.auth) out << "STATESTOREAUTH = REG_SZ:" << (base / row.auth).string() << "\n";
    }
    setenv("ZTK_REGISTRY", (base / "registry").c_str(), 1);
    fs::path trace = base / "trace.tmp";
    std::ofstream{trace};
    {
      ZTKError e(trace.c_str());
      ZTKConvState s(base.c_str());
      fill(s, e);
      s.setConvID(row.code == 0 ? "GOOD" : "BAD", &e);
      s.saveState(&e);
      EXPECT_EQ(e.error(), row.code);
    }
    std::ifstream in(trace);
    std::string log{std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
    EXPECT_EQ(log.find(secret), std::string::npos);
    if (row.code != 0) {
      EXPECT_NE(log.find("Redis: "), std::string::npos) << log;
    }
  }
  unsetenv("ZTK_REGISTRY");
  EXPECT_EQ(redis.text({"AUTH", secret}), "OK");
  fs::remove_all(base);
}

// --- rediss:// only ----------------------------------------------------------------------

class RedissStore : public Store {};
INSTANTIATE_TEST_SUITE_P(Tls, RedissStore, ::testing::Values("rediss"));

// A loopback port that takes connections (the system completes them) and never answers.
class SilentPort {
 public:
  SilentPort() {
    fd_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t n = sizeof a;
    if (fd_ >= 0 && ::bind(fd_, reinterpret_cast<sockaddr*>(&a), sizeof a) == 0 &&
        ::listen(fd_, 16) == 0 && ::getsockname(fd_, reinterpret_cast<sockaddr*>(&a), &n) == 0)
      port_ = ntohs(a.sin_port);
  }
  ~SilentPort() {
    if (fd_ >= 0) ::close(fd_);
  }
  SilentPort(const SilentPort&) = delete;
  SilentPort& operator=(const SilentPort&) = delete;
  std::string text() const { return std::to_string(port_); }

 private:
  int fd_ = -1;
  int port_ = 0;
};

// A connection that is not TLS end to end, or whose server cannot be verified, carries no
// command: every operation fails with its storage code and the reason in the trace log,
// and the record the store holds stays as it was, with nothing beside it.
TEST_P(RedissStore, ConnectionsThatAreNotVerifiedTlsAreRefused) {
  put(kID, kFilled);
  SilentPort silent;
  const std::string tlsPort = std::to_string(g_redis->tlsPort());
  const std::string ca = "STATESTORECAFILE = REG_SZ:" + g_tls.ca.cert + "\n";
  const std::string limit = "STATESTORETIMEOUT = REG_SZ:500\n";
  const struct {
    const char* name;
    std::string lines;
    const char* reason;
  } cases[] = {
      {"an authority that signed nothing of it",
       "STATESTORECAFILE = REG_SZ:" + g_tls.stranger.cert + "\n", "is not trusted"},
      {"the system's trust store", "", "is not trusted"},
      {"a CA file that does not exist", "STATESTORECAFILE = REG_SZ:" + g_pki.string() + "/none\n",
       "TLS could not be prepared"},
      {"a host name the certificate does not carry",
       "STATESTORE = REG_SZ:rediss://redis.localhost:" + tlsPort + "/3\n" + ca,
       "does not name the host"},
      {"a plain server behind rediss://",
       "STATESTORE = REG_SZ:rediss://127.0.0.1:" + g_redis->portText() + "/3\n" + ca,
       "is this a TLS port of Redis"},
      {"a TLS server behind redis://", "STATESTORE = REG_SZ:redis://127.0.0.1:" + tlsPort + "/3\n",
       "use rediss://"},
      {"a server that never answers the handshake",
       "STATESTORE = REG_SZ:rediss://127.0.0.1:" + silent.text() + "/3\n" + ca,
       "no answer within STATESTORETIMEOUT"},
      {"a CA file for redis://", "STATESTORE = REG_SZ:" + g_redis->url(3) + "\n" + ca,
       "is for a rediss:// store"},
  };
  ZTKConvState s(dir().c_str());
  ZTKError e(nullptr);
  fill(s, e);
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // The store's own lines first: a case's line of the same name replaces them.
    writeRegistry("STATESTORE = REG_SZ:" + g_redis->tlsUrl(3) + "\n" + limit + c.lines);
    expectEveryOperationFails(s, c.reason);
    EXPECT_EQ(stored(kID), kFilled);
    EXPECT_EQ(stored("NEW1"), "");
  }
}

// A server that asks its clients for a certificate takes the one STATESTORECERTFILE and
// STATESTOREKEYFILE name when its authority signed it, and refuses the others.
TEST(RedissClientCertificate, OnlyACertificateOfTheServersAuthorityIsTaken) {
  if (g_redis == nullptr || !g_redis->ok() || g_redis->tlsPort() == 0)
    GTEST_SKIP() << (g_noTls.empty() ? g_redis->error() : g_noTls);
  ztktest::TestCertificates pki(g_pki);
  ztktest::TestLeaf client, stray;
  ASSERT_TRUE(pki.makeClient(g_tls.ca, "redis client", client)) << pki.error();
  ASSERT_TRUE(pki.makeClient(g_tls.stranger, "stray client", stray)) << pki.error();
  ztktest::RedisProcess redis("convstore-mtls", {"--tls-auth-clients", "yes"},
                              {g_tls.server.cert, g_tls.server.key, g_tls.ca.cert});
  ASSERT_TRUE(redis.ok()) << redis.error();
  char tmpl[] = "/tmp/ztkconvmtls.XXXXXX";
  ASSERT_NE(mkdtemp(tmpl), nullptr);
  fs::path base = tmpl;
  fs::create_directory(base / "ztkdata");
  const struct {
    const char* name;
    const ztktest::TestLeaf* leaf;
    int code;
  } rows[] = {
      {"none", nullptr, 1082}, {"another authority's", &stray, 1082}, {"its own", &client, 0}};
  for (const auto& row : rows) {
    SCOPED_TRACE(row.name);
    {
      std::ofstream out(base / "registry");
      out << "[SOFTWARE\\Corvane\\ObjectHarbor\\CURRENT_VERSION]\nSTATESTORE = REG_SZ:"
          << redis.tlsUrl() << "\nSTATESTORECAFILE = REG_SZ:" << g_tls.ca.cert << "\n";
      if (row.leaf != nullptr)
        out << "STATESTORECERTFILE = REG_SZ:" << row.leaf->cert
            << "\nSTATESTOREKEYFILE = REG_SZ:" << row.leaf->key << "\n";
    }
    setenv("ZTK_REGISTRY", (base / "registry").c_str(), 1);
    ZTKError e(nullptr);
    ZTKConvState s(base.c_str());
    fill(s, e);
    s.saveState(&e);
    EXPECT_EQ(e.error(), row.code);
    EXPECT_EQ(redis.keyCount(), row.code == 0 ? 1 : 0);
  }
  unsetenv("ZTK_REGISTRY");
  fs::remove_all(base);
}

}  // namespace
