// FastCGI record streams that are malformed, cut, oversized or abandoned: each gets an
// error answer or a closed connection, and the one worker goes on serving.
#include <thread>

#include "fcgi_site.h"

namespace ztktest {
namespace {

class FcgiBadInput : public FcgiSiteTest {
 protected:
  void SetUp() override {
    ASSERT_TRUE(sim_.ok()) << sim_.error();
    configure("partinq", "PARTINQ", "partinq.desc", "PARTINL", sim_.portText());
    // A short time limit: a cut stream that stays open is dropped after it.
    startServer({"--request-timeout", "2", "--status", "/status"});
    worker_ = server_->oneWorker();
    ASSERT_NE(worker_, 0);
  }
  std::map<std::string, std::string> params() const { return get("partinq", "PARTNO=AB100").env; }
  // The worker is the one it was and answers an inquiry.
  void expectServing(const std::string& what) {
    FcgiReply r = fcgiCall(server_->address(), params());
    EXPECT_TRUE(r.ended && r.out.find("HEX BOLT M8 X 40") != std::string::npos) << what << "\n"
                                                                                << server_->log();
    std::vector<pid_t> now = server_->workers();
    EXPECT_EQ(now, std::vector<pid_t>{worker_}) << what << "\n" << server_->log();
  }
  pid_t worker_ = 0;
};

TEST_F(FcgiBadInput, MalformedAndOversizedStreamsAreRefused) {
  const std::string p = fcgiParams(1, params());
  std::string bigCookie = fcgiParams(1, {{"SCRIPT_NAME", "/cgi-bin/partinq"},
                                         {"REQUEST_METHOD", "GET"},
                                         {"HTTP_COOKIE", std::string(80 * 1024, 'c')}});
  // One pair that announces a value of 1 GiB, in a stream that ends long before.
  std::string hugePair = fcgiPair("SCRIPT_NAME", "/cgi-bin/partinq");
  hugePair += std::string("\x04\xc0\x00\x00\x00", 5) + "HTTP";
  const struct {
    const char* what;
    std::string bytes;
    bool answered;  // a 400 page (else just a close)
  } cases[] = {
      {"not FastCGI at all", "GET / HTTP/1.1\r\nHost: x\r\n\r\n", false},
      {"version 2", fcgiRecord(kFcgiBegin, 1, std::string("\0\1\0\0\0\0\0\0", 8), 0, 2), false},
      {"params before the begin record", p, false},
      {"stdin before the begin record", fcgiStdin(1, "x"), false},
      {"begin record of a wrong length", fcgiRecord(kFcgiBegin, 1, "\0\1"), false},
      {"request ID 0", fcgiBegin(0) + p, false},
      {"authorizer role", fcgiBegin(1, 2) + p, true},
      {"filter role", fcgiBegin(1, 3) + p, true},
      {"params over the limit", fcgiBegin(1) + bigCookie, true},
      {"a name-value pair longer than the stream",
       fcgiBegin(1) + fcgiRecord(kFcgiParams, 1, hugePair) + fcgiRecord(kFcgiParams, 1, ""), true},
      {"a second request in the middle (multiplexing)",
       fcgiBegin(1) + p.substr(0, p.size() - 8) + fcgiBegin(2) + p, true},
      {"an abort before the params end", fcgiBegin(1) + fcgiRecord(kFcgiAbort, 1, ""), true},
      {"stdin before the params end", fcgiBegin(1) + fcgiStdin(1, "x"), true},
      {"an unknown management record", fcgiRecord(11, 0, "x"), false},
  };
  for (const auto& c : cases) {
    FcgiConnection conn(server_->address());
    ASSERT_TRUE(conn.ok());
    conn.send(c.bytes);
    FcgiReply r = conn.read(c.answered ? 1 : 0, 10000, true);
    EXPECT_TRUE(r.closed) << c.what;
    CgiPage page = parseCgiAnswer(r.out);
    if (c.answered) {
      EXPECT_TRUE(r.ended) << c.what;
      EXPECT_EQ(page.status, 400) << c.what << "\n" << r.out;
    } else {
      EXPECT_TRUE(r.raw.empty()) << c.what;
    }
    expectServing(c.what);
  }
  std::string s = fcgiCall(server_->address(),
                           [&] {
                             auto e = params();
                             e["SCRIPT_NAME"] = "/status";
                             return e;
                           }())
                      .out;
  EXPECT_NE(s.find("ztk_fcgi_refused_streams_total " + std::to_string(std::size(cases)) + "\n"),
            std::string::npos)
      << s;
  EXPECT_NE(s.find("ztk_fcgi_worker_restarts_total{reason=\"died\"} 0\n"), std::string::npos);
}

TEST_F(FcgiBadInput, CutStreamsCostOneConnection) {
  // A POST whose body is cut: the start of the request is whole.
  WebRequest r = post("partinq", "PARTNO=AB100");
  const std::string start = fcgiBegin(1) + fcgiParams(1, r.env);
  const std::string whole = start + fcgiStdin(1, r.body);
  // Cut in each part; closed at once, or left open past the time limit.
  for (size_t cut : {size_t{3}, size_t{8}, size_t{20}, start.size() / 2, start.size() - 1,
                     start.size() + 12, whole.size() - 8}) {
    for (bool keepOpen : {false, true}) {
      FcgiConnection conn(server_->address());
      conn.send(whole.substr(0, cut));
      if (keepOpen) {
        // The server gives up on it: a request never started, or a 504 for a cut body.
        FcgiReply reply = conn.read(1, 8000, true);
        EXPECT_TRUE(reply.closed) << "cut at " << cut;
        if (cut < start.size())
          EXPECT_FALSE(reply.ended) << "cut at " << cut;
        else
          EXPECT_EQ(parseCgiAnswer(reply.out).status, 504) << "cut at " << cut;
        if (cut >= start.size()) {
          // The stuck one ends (its 504 may arrive first) and is replaced.
          ASSERT_TRUE(server_->waitForEnd(worker_)) << "cut at " << cut << "\n" << server_->log();
          worker_ = server_->oneWorker();
          ASSERT_NE(worker_, 0);
        }
      }
      conn.close();
      expectServing("cut at " + std::to_string(cut) + (keepOpen ? ", left open" : ", closed"));
    }
  }
}

TEST_F(FcgiBadInput, BodiesOverTheLimitOrBeyondTheirLengthAreRefusedAsByZtkCgi) {
  const struct {
    const char* what;
    std::string body;
    std::string length;
    int status;
  } cases[] = {
      {"body over the CGI limit", std::string(70000, 'A'), "70000", 413},
      {"more body than announced", "PARTNO=AB100&PARTNO=CD200", "12", 400},
      {"less body than announced", "PARTNO=AB100", "100", 400},
  };
  for (const auto& c : cases) {
    WebRequest r = post("partinq", c.body);
    r.env["CONTENT_LENGTH"] = c.length;
    FcgiReply reply = fcgiCall(server_->address(), r.env, c.body);
    CgiPage fcgi = parseCgiAnswer(reply.out);
    CgiPage cgi = viaCgi(r);
    EXPECT_EQ(fcgi.status, c.status) << c.what;
    EXPECT_EQ(fcgi.status, cgi.status) << c.what;
    EXPECT_EQ(fcgi.body, cgi.body) << c.what;
    expectServing(c.what);
  }
}

TEST_F(FcgiBadInput, AClientThatLeavesMidRequestCostsOneRequest) {
  HostsimProcess slow({"--fault", "PARTINQ:delay=300"});
  ASSERT_TRUE(slow.ok()) << slow.error();
  configure("slow", "PARTINQ", "partinq.desc", "PARTINL", slow.portText());
  const std::string body = "PARTNO=AB100";
  WebRequest r = post("partinq", body);
  const std::string start = fcgiBegin(1) + fcgiParams(1, r.env);
  {
    // Gone in the middle of the body.
    FcgiConnection conn(server_->address());
    conn.send(start + fcgiRecord(kFcgiStdin, 1, body.substr(0, 5)));
  }
  expectServing("left in the body");
  {
    // Gone while the host works: the answer meets a closed connection.
    FcgiConnection conn(server_->address());
    conn.send(fcgiRequest(1, get("slow", "PARTNO=AB100").env, ""));
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
  }
  std::this_thread::sleep_for(std::chrono::milliseconds(400));
  expectServing("left while the host worked");
}

TEST_F(FcgiBadInput, KeptConnectionsAndManagementRecordsWork) {
  FcgiConnection conn(server_->address());
  // FCGI_GET_VALUES first: libfcgi answers it, then the requests follow.
  conn.send(fcgiRecord(kFcgiGetValues, 0, fcgiPair("FCGI_MPXS_CONNS", "")));
  for (const uint16_t id : {uint16_t{1}, uint16_t{7}, uint16_t{3}}) {
    conn.send(fcgiRequest(id, params(), "", 1));
    FcgiReply r = conn.read(id);
    EXPECT_TRUE(r.ended) << id;
    EXPECT_NE(r.out.find("HEX BOLT M8 X 40"), std::string::npos) << id;
    EXPECT_FALSE(r.closed) << id;
  }
  // Leftover body bytes on a kept connection are never read as the next request.
  conn.send(fcgiBegin(9, 1, 1) +
            fcgiParams(9,
                       [&] {
                         auto e = post("partinq", "").env;
                         e["CONTENT_LENGTH"] = "70000";
                         return e;
                       }()) +
            fcgiRecord(kFcgiStdin, 9, std::string(1000, 'A')));
  FcgiReply r = conn.read(9, 10000, true);
  EXPECT_EQ(parseCgiAnswer(r.out).status, 413);
  EXPECT_TRUE(r.closed);
  expectServing("after kept connections");
}

}  // namespace
}  // namespace ztktest
