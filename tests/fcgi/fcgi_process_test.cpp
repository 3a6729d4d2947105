// ztk-fcgi's process model: the sockets it serves, workers that die, are recycled or stuck,
// a graceful stop, a reload that refuses no request, the status page and the log lines.
#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <sys/stat.h>

#include <atomic>
#include <mutex>
#include <regex>
#include <set>
#include <thread>

#include "fcgi_site.h"

namespace ztktest {
namespace {

// A loopback listening socket that never accepts: a host that takes the connection and
// never answers.
class SilentHost {
 public:
  SilentHost() {
    fd_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    // The zeroed address leaves the port at 0, which lets the kernel choose a free one;
    // getsockname then reads back which one it was. The kernel completes connections into the
    // listen backlog by itself, so a client connects although accept is not called here.
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t len = sizeof a;
    ::bind(fd_, reinterpret_cast<sockaddr*>(&a), sizeof a);
    ::listen(fd_, 16);
    ::getsockname(fd_, reinterpret_cast<sockaddr*>(&a), &len);
    port_ = std::to_string(ntohs(a.sin_port));
  }
  ~SilentHost() { ::close(fd_); }
  const std::string& port() const { return port_; }
  int fd() const { return fd_; }

 private:
  int fd_ = -1;
  std::string port_;
};

class FcgiProcess : public FcgiSiteTest {
 protected:
  void SetUp() override {
    ASSERT_TRUE(sim_.ok()) << sim_.error();
    configure("partinq", "PARTINQ", "partinq.desc", "PARTINL", sim_.portText());
  }
  // True when `r` is the inquiry's page for AB100.
  static bool answered(const FcgiReply& r) {
    // Both conditions are needed: an error page also ends properly, and a cut answer could already
    // contain the description.
    return r.ended && r.out.find("HEX BOLT M8 X 40") != std::string::npos;
  }
  FcgiReply inquiry(const std::string& address) const {
    return fcgiCall(address, get("partinq", "PARTNO=AB100").env);
  }
  std::string status() const {
    // The script name "x" is just a filler that the next line replaces with the path given to
    // --status, so a test that calls this has to start the server with "--status /status". The
    // result is the raw answer, headers included, in which the tests look for whole metric lines.
    WebRequest r = get("x", "");
    r.env["SCRIPT_NAME"] = "/status";
    return fcgiCall(server_->address(), r.env).out;
  }
};

TEST_F(FcgiProcess, ServesAUnixSocketOfMode0660AndRemovesItAtTheEnd) {
  std::string path = (site_.root() / "ztk.sock").string();
  startServer({"--listen", "unix:" + path});
  EXPECT_EQ(server_->address(), "unix:" + path);
  struct stat st {};
  ASSERT_EQ(::stat(path.c_str(), &st), 0);
  EXPECT_TRUE(S_ISSOCK(st.st_mode));
  // The mask drops the file type bits, so that just the permissions are compared.
  EXPECT_EQ(st.st_mode & 0777, 0660u);
  EXPECT_TRUE(answered(inquiry(server_->address()))) << server_->log();
  EXPECT_EQ(server_->stop(), 0);
  // The stat has to fail now: the server removed its socket file when it stopped.
  EXPECT_NE(::stat(path.c_str(), &st), 0);
}

TEST_F(FcgiProcess, ServesTheListeningSocketOnDescriptor0) {
  SilentHost socket;  // bound and listening: handed over as a web server would
  server_ =
      std::make_unique<FcgiServer>(std::vector<std::string>{"--site", siteDir(), "--workers", "2"},
                                   FcgiStart{ZTK_FCGI_PATH, false, socket.fd()});
  ASSERT_TRUE(server_->ok()) << server_->error();
  EXPECT_EQ(server_->address(), "fd0");
  // The server reports "fd0", which is no address a client could connect to, so the request goes
  // to the port the socket was bound to.
  EXPECT_TRUE(answered(inquiry("127.0.0.1:" + socket.port()))) << server_->log();
}

TEST_F(FcgiProcess, RunsUnderSpawnFcgi) {
  if (::access("/usr/bin/spawn-fcgi", X_OK) != 0) GTEST_SKIP() << "spawn-fcgi is not installed";
  std::string port;
  {
    // The inner block ends the probe's life, and with it its hold on the port, before spawn-fcgi
    // binds the same number; the string outlives it as a copy.
    SilentHost probe;  // a free port, given back at once
    port = probe.port();
  }
  // spawn-fcgi -n binds the port and execs ztk-fcgi with the socket on descriptor 0.
  std::vector<std::string> args = {"-n",          "-a",     "127.0.0.1", "-p",        port, "--",
                                   ZTK_FCGI_PATH, "--site", siteDir(),   "--workers", "1"};
  // The arguments up to "--" are for spawn-fcgi, those after it are the command line of ztk-fcgi.
  FcgiServer spawned(args, FcgiStart{"/usr/bin/spawn-fcgi", false, -1});
  ASSERT_TRUE(spawned.ok()) << spawned.error();
  EXPECT_TRUE(answered(inquiry("127.0.0.1:" + port))) << spawned.log();
}

TEST_F(FcgiProcess, AWorkerThatDiesIsReplacedAndTheLogSaysWhy) {
  startServer({"--workers", "2", "--status", "/status"});
  ASSERT_TRUE(server_->waitForWorkers(2));
  std::vector<pid_t> two = server_->workers();
  ASSERT_FALSE(two.empty());
  pid_t victim = two.front();
  // SIGKILL, which no sanitizer's handler turns into another ending.
  ::kill(victim, SIGKILL);
  // The log line is awaited first, for at most 200 times 20 ms: right after the kill the dead
  // worker might still be counted among the two.
  for (int i = 0; i < 200 && server_->log().find("died of signal 9") == std::string::npos; ++i)
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  ASSERT_TRUE(server_->waitForWorkers(2)) << server_->log();
  std::vector<pid_t> now = server_->workers();
  EXPECT_EQ(std::count(now.begin(), now.end(), victim), 0);
  EXPECT_NE(server_->log().find("(pid " + std::to_string(victim) +
                                ") died of signal 9 (Killed); starting another"),
            std::string::npos)
      << server_->log();
  for (int i = 0; i < 4; ++i) EXPECT_TRUE(answered(inquiry(server_->address())));
  // The closing newline is part of the search text, so that a count of 10 or more does not pass
  // for 1.
  EXPECT_NE(status().find("ztk_fcgi_worker_restarts_total{reason=\"died\"} 1\n"),
            std::string::npos);
}

TEST_F(FcgiProcess, MaxRequestsRecyclesTheWorker) {
  startServer({"--max-requests", "3", "--status", "/status"});
  std::set<pid_t> seen;
  // Seven requests at three per worker need three workers: requests 0 to 2, 3 to 5, and 6. Hence
  // at least three different pids in the set.
  for (int i = 0; i < 7; ++i) {
    pid_t worker = server_->oneWorker();
    ASSERT_NE(worker, 0);
    seen.insert(worker);
    EXPECT_TRUE(answered(inquiry(server_->address()))) << i << server_->log();
    // Its third answer is its last: it ends, and the next request meets its successor.
    if (i % 3 == 2) {
      // Without this wait the next round could pick up the pid of the worker that is just ending
      // and count it twice.
      ASSERT_TRUE(server_->waitForEnd(worker)) << i << server_->log();
    }
  }
  EXPECT_GE(seen.size(), 3u);
  EXPECT_NE(server_->log().find("recycled after 3 requests"), std::string::npos);
  EXPECT_NE(server_->log().find("ended after --max-requests 3; starting another (recycled)"),
            std::string::npos)
      << server_->log();
}

TEST_F(FcgiProcess, AStuckRequestGetsA504AndTheWorkerIsReplaced) {
  SilentHost host;
  configure("stuck", "PARTINQ", "partinq.desc", "PARTINL", host.port());
  startServer({"--request-timeout", "1", "--status", "/status"});
  pid_t before = server_->oneWorker();
  ASSERT_NE(before, 0);
  // The client waits up to 20 s, far beyond the server's limit of 1 s, so the reply seen here
  // comes from the server's time limit and not from the client giving up.
  FcgiReply r = fcgiCall(server_->address(), get("stuck", "PARTNO=AB100").env, "", 20000);
  CgiPage page = parseCgiAnswer(r.out);
  EXPECT_TRUE(r.ended);
  EXPECT_EQ(page.status, 504) << r.out;
  EXPECT_TRUE(page.has("did not answer in time")) << page.body;
  ASSERT_TRUE(server_->waitForWorkers(1));
  EXPECT_TRUE(answered(inquiry(server_->address())));
  // An unchanged pid would mean that the stuck worker was kept in service.
  EXPECT_NE(server_->oneWorker(), before);
  EXPECT_NE(server_->log().find("a request passed --request-timeout 1 s (answered 504); "
                                "starting another (timeout)"),
            std::string::npos)
      << server_->log();
  std::string s = status();
  EXPECT_NE(s.find("ztk_fcgi_requests_total{transaction=\"stuck\",status=\"504\"} 1\n"),
            std::string::npos)
      << s;
  EXPECT_NE(s.find("ztk_fcgi_worker_restarts_total{reason=\"timeout\"} 1\n"), std::string::npos);
}

// A request's time limit stays armed after its answer: when it rings while the worker waits
// for the next connection, the worker goes on and answers it.
TEST_F(FcgiProcess, TheTimeLimitOfAnAnsweredRequestEndsNoWorker) {
  startServer({"--request-timeout", "1", "--status", "/status"});
  pid_t worker = server_->oneWorker();
  ASSERT_NE(worker, 0);
  for (int i = 0; i < 2; ++i) {
    EXPECT_TRUE(answered(inquiry(server_->address()))) << i << server_->log();
    // The pause is longer than the limit of 1 s, so the timer of the request just answered runs
    // out while the worker is idle. The second round then shows that it still answers, and the
    // pause after it covers that request's timer too.
    std::this_thread::sleep_for(std::chrono::milliseconds(1500));
  }
  EXPECT_EQ(server_->oneWorker(), worker) << server_->log();
  std::string s = status();
  EXPECT_NE(s.find("ztk_fcgi_requests_total{transaction=\"partinq\",status=\"200\"} 2\n"),
            std::string::npos)
      << s;
  EXPECT_NE(s.find("ztk_fcgi_worker_restarts_total{reason=\"timeout\"} 0\n"), std::string::npos)
      << s;
  // The message about a request that passed its limit names the option, so its absence shows that
  // no timeout was reported.
  EXPECT_EQ(server_->log().find("--request-timeout"), std::string::npos) << server_->log();
}

TEST_F(FcgiProcess, SigtermLetsTheRequestInFlightFinish) {
  HostsimProcess slow({"--fault", "PARTINQ:delay=1500"});
  ASSERT_TRUE(slow.ok()) << slow.error();
  configure("slow", "PARTINQ", "partinq.desc", "PARTINL", slow.portText());
  startServer({"--workers", "2"});
  FcgiReply r;
  std::thread client([&] { r = fcgiCall(server_->address(), get("slow", "PARTNO=AB100").env); });
  // The host delays its answer by 1500 ms; after 400 ms the request should have reached it and
  // still be waiting, so the signal falls in the middle of it.
  std::this_thread::sleep_for(std::chrono::milliseconds(400));
  int status = server_->stop(SIGTERM, 10000);
  // The client thread writes r, so it has to be joined before r is read.
  client.join();
  EXPECT_TRUE(answered(r)) << r.out << server_->log();
  // The value is a wait status, not an exit code: the server must have exited by itself, not by a
  // signal, and with code 0.
  EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << status;
  EXPECT_NE(server_->log().find("stopped"), std::string::npos);
}

TEST_F(FcgiProcess, SighupReplacesEveryWorkerWithoutRefusingARequest) {
  startServer({"--workers", "2", "--status", "/status"});
  ASSERT_TRUE(server_->waitForWorkers(2));
  std::vector<pid_t> old = server_->workers();
  std::atomic<bool> done{false};
  std::atomic<int> ok{0}, failed{0};
  std::mutex firstFailureLock;
  std::string firstFailure;
  std::vector<std::thread> clients;
  // Three clients send requests without a pause through the whole reload, so a gap between old and
  // new workers would show up as a failed request.
  for (int t = 0; t < 3; ++t)
    clients.emplace_back([&] {
      while (!done) {
        FcgiReply r = inquiry(server_->address());
        if (answered(r)) {
          ++ok;
        } else if (failed++ == 0) {
          // The counter's old value is 0 for a single thread, so just one failure is described.
          // The text is read after the joins, when no client can still be writing it.
          std::lock_guard<std::mutex> hold(firstFailureLock);
          firstFailure = std::string("ended ") + (r.ended ? "yes" : "no") + ", closed " +
                         (r.closed ? "yes" : "no") + ", answer:\n" + r.out;
        }
      }
    });
  std::this_thread::sleep_for(std::chrono::milliseconds(200));
  server_->signal(SIGHUP);
  bool replaced = false;
  // The status page is polled up to 500 times, 20 ms apart. Both old workers have to be counted as
  // reloaded, hence the 2. These status requests go through the same server while it is being
  // reloaded.
  for (int i = 0; i < 500 && !replaced; ++i) {
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
    std::string s = status();
    replaced = s.find("ztk_fcgi_worker_restarts_total{reason=\"reload\"} 2\n") != std::string::npos;
  }
  // The clients run on for a moment, so that the new workers also have to serve them with no old
  // one left.
  std::this_thread::sleep_for(std::chrono::milliseconds(200));
  done = true;
  for (std::thread& t : clients) t.join();
  EXPECT_TRUE(replaced) << server_->log();
  EXPECT_EQ(failed.load(), 0) << firstFailure << "\n" << server_->log();
  // Zero failures would mean nothing if no request had been answered at all.
  EXPECT_GT(ok.load(), 0);
  ASSERT_TRUE(server_->waitForWorkers(2));
  for (pid_t p : server_->workers()) EXPECT_EQ(std::count(old.begin(), old.end(), p), 0);
}

TEST_F(FcgiProcess, StatusPageCountsAndEachRequestLogsOneLine) {
  DeadPort dead;
  configure("hostdown", "PARTINQ", "partinq.desc", "PARTINL", dead.port());
  configure("acctcnv", "ACCTCNV", "acctcnv.desc", "ACCTL1", sim_.portText());
  startServer({"--workers", "2", "--status", "/status"});
  for (int i = 0; i < 3; ++i) EXPECT_TRUE(answered(inquiry(server_->address())));
  fcgiCall(server_->address(), get("hostdown", "PARTNO=AB100").env);
  fcgiCall(server_->address(), get("no.such", "").env);
  // The conversation's first page supplies the hidden fields for the second step. That step leaves
  // the conversation open, which is why one state file is expected below and one conversation file
  // on the status page.
  CgiPage first = parseCgiAnswer(fcgiCall(server_->address(), get("acctcnv", "").env).out);
  fcgiCall(server_->address(),
           post("acctcnv", first.hiddenForm() + "ACCTNO=10000001&ZTKTERM=ZTKCONT").env,
           first.hiddenForm() + "ACCTNO=10000001&ZTKTERM=ZTKCONT");
  ASSERT_EQ(site_.stateFiles().size(), 1u);
  // Seven requests have been made by now: three inquiries, hostdown, no.such and two steps of
  // acctcnv. The status request is not part of the duration count of 7, but the worker answering
  // it is the one shown as busy. An unreachable host still gives a page with status 200, with the
  // failure counted by its host code, and the unknown name is counted under "-".
  std::string s = status();
  for (const std::string line :
       {"ztk_fcgi_requests_total{transaction=\"partinq\",status=\"200\"} 3",
        "ztk_fcgi_requests_total{transaction=\"hostdown\",status=\"200\"} 1",
        "ztk_fcgi_requests_total{transaction=\"-\",status=\"404\"} 1",
        "ztk_fcgi_requests_total{transaction=\"acctcnv\",status=\"200\"} 2",
        "ztk_fcgi_host_errors_total{code=\"2700\"} 1", "ztk_fcgi_request_duration_seconds_count 7",
        "ztk_fcgi_workers{state=\"busy\"} 1", "ztk_fcgi_workers{state=\"idle\"} 1",
        "ztk_fcgi_conversation_files 1", "# TYPE ztk_fcgi_request_duration_seconds histogram",
        "ztk_fcgi_request_duration_seconds_bucket{le=\"+Inf\"} 7"})
    EXPECT_NE(s.find(line + "\n"), std::string::npos) << line << "\n" << s;
  // One line per request: time stamp, worker, transaction, status, host code, duration.
  std::regex line(
      R"(\d{4}-\d\d-\d\dT\d\d:\d\d:\d\d\.\d{3}Z worker=\d+ pid=\d+ transaction=hostdown status=200 host=2700 duration_ms=\d+\.\d{3}\n)");
  // The pattern is searched for in the whole log, since the lines of the other requests stand
  // around it.
  EXPECT_TRUE(std::regex_search(server_->log(), line)) << server_->log();
}

}  // namespace
}  // namespace ztktest
