// Load: 200 clients at once against the sample site under lighttpd, every request run by
// ztk-cgi against the host simulator.  Most clients ask for a part or a customer's orders;
// one in five runs a deposit conversation, to the host's end, to the user's or to an
// abort.  Every request must be answered with the page it asked for, no conversation state
// file may be left behind, every line of the trace logs that all those processes wrote
// into at once must be whole, and the simulator must have answered each host transaction
// once, with no broken rule and no conversation left open.
//
// The site comes from samples/site/make-site.sh, as `make serve` lays it out.  lighttpd gets
// its listening socket from this test (bound to port 0) through socket activation, so no
// fixed port is used.  Skipped when lighttpd is not installed.
#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <poll.h>
#include <signal.h>
#include <sys/prctl.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <latch>
#include <regex>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "hostsim_process.h"

namespace fs = std::filesystem;

namespace {

constexpr int kClients = 200;
constexpr int kIoTimeoutMs = 120000;  // a generous bound on any one read or write

std::string findLighttpd() {
  std::string path = std::getenv("PATH") ? std::getenv("PATH") : "";
  path += ":/usr/sbin:/usr/local/sbin";
  std::stringstream dirs(path);
  for (std::string dir; std::getline(dirs, dir, ':');) {
    if (dir.empty()) continue;
    fs::path p = fs::path(dir) / "lighttpd";
    if (::access(p.c_str(), X_OK) == 0) return p.string();
  }
  return {};
}

int listenLoopback(unsigned short& port) {
  int s = ::socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  socklen_t len = sizeof a;
  if (s < 0 || ::bind(s, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0 ||
      ::listen(s, 1024) != 0 || ::getsockname(s, reinterpret_cast<sockaddr*>(&a), &len) != 0) {
    if (s >= 0) ::close(s);
    return -1;
  }
  port = ntohs(a.sin_port);
  return s;
}

// lighttpd in the foreground with `listener` handed over as its socket (fd 3).
class WebServer {
 public:
  WebServer(const std::string& program, const fs::path& config, int listener) {
    const std::string conf = config.string();
    pid_t parent = ::getpid();
    pid_ = ::fork();
    if (pid_ == 0) {
      ::prctl(PR_SET_PDEATHSIG, SIGKILL);
      if (::getppid() != parent) ::_exit(127);
      if (listener != 3) {
        ::dup2(listener, 3);
        ::close(listener);
      }
      ::fcntl(3, F_SETFD, 0);
      char pid[32];
      std::snprintf(pid, sizeof pid, "LISTEN_PID=%d", static_cast<int>(::getpid()));
      char fds[] = "LISTEN_FDS=1";
      char path[] = "PATH=/usr/bin:/bin";
      char* env[] = {pid, fds, path, nullptr};
      char* argv[] = {const_cast<char*>(program.c_str()), const_cast<char*>("-D"),
                      const_cast<char*>("-f"), const_cast<char*>(conf.c_str()), nullptr};
      ::execve(argv[0], argv, env);
      ::_exit(127);
    }
  }
  ~WebServer() {
    if (pid_ <= 0) return;
    ::kill(pid_, SIGTERM);
    int status = 0;
    while (::waitpid(pid_, &status, 0) < 0 && errno == EINTR) {
    }
  }
  WebServer(const WebServer&) = delete;
  WebServer& operator=(const WebServer&) = delete;
  bool started() const { return pid_ > 0; }

 private:
  pid_t pid_ = -1;
};

bool waitFor(int fd, short events) {
  pollfd p{fd, events, 0};
  for (;;) {
    int r = ::poll(&p, 1, kIoTimeoutMs);
    if (r < 0 && errno == EINTR) continue;
    return r > 0;
  }
}

// One HTTP/1.0 exchange; the whole answer, or empty after a failure.
std::string http(unsigned short port, const std::string& request) {
  int s = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (s < 0) return {};
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  a.sin_port = htons(port);
  std::string answer;
  if (::connect(s, reinterpret_cast<sockaddr*>(&a), sizeof a) == 0) {
    bool sent = true;
    for (std::size_t done = 0; sent && done < request.size();) {
      ssize_t n = waitFor(s, POLLOUT)
                      ? ::send(s, request.data() + done, request.size() - done, MSG_NOSIGNAL)
                      : -1;
      if (n < 0 && errno == EINTR) continue;
      if (n <= 0)
        sent = false;
      else
        done += static_cast<std::size_t>(n);
    }
    char buf[8192];
    while (sent && waitFor(s, POLLIN)) {
      ssize_t n = ::recv(s, buf, sizeof buf, 0);
      if (n < 0 && errno == EINTR) continue;
      if (n <= 0) break;
      answer.append(buf, static_cast<std::size_t>(n));
    }
  }
  ::close(s);
  return answer;
}

std::string get(unsigned short port, const std::string& target) {
  return http(port, "GET " + target + " HTTP/1.0\r\nHost: 127.0.0.1\r\n\r\n");
}

std::string post(unsigned short port, const std::string& target, const std::string& body) {
  return http(port, "POST " + target +
                        " HTTP/1.0\r\nHost: 127.0.0.1\r\n"
                        "Content-Type: application/x-www-form-urlencoded\r\nContent-Length: " +
                        std::to_string(body.size()) + "\r\n\r\n" + body);
}

bool answered(const std::string& answer, const std::string& text) {
  return answer.rfind("HTTP/1.0 200", 0) == 0 && answer.find(text) != std::string::npos;
}

std::string formEncode(const std::string& text) {
  std::string out;
  for (char ch : text) {
    const auto c = static_cast<unsigned char>(ch);
    if (std::isalnum(c) || c == '-' || c == '.' || c == '_' || c == '~') {
      out.push_back(static_cast<char>(c));
    } else {
      char b[4];
      std::snprintf(b, sizeof b, "%%%02X", c);
      out += b;
    }
  }
  return out;
}

// The hidden fields of a page as form data, as the browser sends them back.
std::string hiddenForm(const std::string& page) {
  static const std::regex input(R"re(<input type="hidden" name="([^"]*)" value="([^"]*)">)re");
  static const std::pair<const char*, const char*> refs[] = {
      {"&quot;", "\""}, {"&#39;", "'"}, {"&lt;", "<"}, {"&gt;", ">"}, {"&amp;", "&"}};
  std::string out;
  for (auto it = std::sregex_iterator(page.begin(), page.end(), input);
       it != std::sregex_iterator(); ++it) {
    std::string value = (*it)[2];
    for (const auto& [ref, ch] : refs)
      for (std::size_t p = value.find(ref); p != std::string::npos; p = value.find(ref, p + 1))
        value.replace(p, std::strlen(ref), ch);
    out += formEncode((*it)[1]) + "=" + formEncode(value) + "&";
  }
  return out;
}

// One client's work: its requests, each of which must succeed.  Returns the number of
// requests it made, or -1 after a failure (with `why`); `toHost` counts those of them that
// ran a host transaction.
int runClient(int index, unsigned short port, std::string& why, int& toHost) {
  auto fail = [&](const std::string& step, const std::string& answer) {
    why = "client " + std::to_string(index) + ", " + step + ": " + answer.substr(0, 2000);
    return -1;
  };
  if (index % 5 == 4) {
    // A deposit conversation, ended one of the three ways that must each delete its state
    // file: by the host after the posted deposit, by the user after the first screen
    // (1008), or aborted when the first screen's page is sent again after the second (1005).
    const std::string target = "/cgi-bin/acctcnv";
    std::string page = get(port, target);
    if (!answered(page, "Account number")) return fail("first form", page);
    const std::string screen1 = post(port, target, hiddenForm(page) + "ACCTNO=10000001");
    if (!answered(screen1, "J SMITH")) return fail("screen 1", screen1);
    const int way = index / 5 % 3;
    if (way == 1) {
      page = post(port, target, hiddenForm(screen1) + "AMOUNT=&ZTKTERM=ZTKEND");
      if (!answered(page, "Request to terminate Portico conversation sent."))
        return fail("end by the user", page);
      toHost = 2;
      return 3;
    }
    page = post(port, target, hiddenForm(screen1) + "AMOUNT=1.00&ZTKTERM=ZTKCONT");
    if (!answered(page, "New balance")) return fail("screen 2", page);
    if (way == 2) {
      page = post(port, target, hiddenForm(screen1) + "AMOUNT=1.00&ZTKTERM=ZTKCONT");
      if (!answered(page, "conversational protocol has been violated"))
        return fail("stale screen 1", page);
    } else {
      page = post(port, target, hiddenForm(page) + "CONFIRM=Y&ZTKTERM=ZTKCONT");
      if (!answered(page, "DEPOSIT POSTED")) return fail("screen 3", page);
    }
    toHost = 3;
    return 4;
  }
  if (index % 2 == 0) {
    static const char* const kParts[][2] = {
        {"AB100", "HEX BOLT M8 X 40"}, {"AB200", "WASHER M8"}, {"CX900", "GEARBOX ASSEMBLY"}};
    const auto& part = kParts[index % 3];
    toHost = 1;
    std::string page = get(port, std::string("/cgi-bin/partinq?PARTNO=") + part[0]);
    return answered(page, part[1]) ? 1 : fail("part inquiry", page);
  }
  toHost = 1;
  std::string page = post(port, "/cgi-bin/ordlist", "CUSTNO=C00002");
  return answered(page, "NORTHWIND SUPPLY") ? 1 : fail("order list", page);
}

// A trace line as ZTKError writes it: empty, a date, or a time followed by one entry.  A
// line that another process's write tore apart shows as a piece without its time, or as a
// second time stamp or tag inside the text.
bool wholeTraceLine(const std::string& line) {
  static const std::regex form(
      R"re(|[0-9]{2}\.[0-9]{3}|[0-9]{2}:[0-9]{2}:[0-9]{2} (\. )*)re"
      R"re((ZTK[A-Z?]{3} : .*|<< ERROR >> -?[0-9]+ : .*|)re"
      R"re(Beginning an instance of execution|Ending an instance of execution))re");
  static const std::regex time(R"re([0-9]{2}:[0-9]{2}:[0-9]{2} )re");
  static const std::regex tag(R"re(ZTK[A-Z?]{3} : |<< ERROR >> )re");
  if (!std::regex_match(line, form)) return false;
  auto count = [&](const std::regex& r) {
    return std::distance(std::sregex_iterator(line.begin(), line.end(), r), std::sregex_iterator());
  };
  return count(time) <= 1 && count(tag) <= 1;
}

TEST(Load, TwoHundredClientsAtOnceThroughTheWebServer) {
  const std::string lighttpd = findLighttpd();
  if (lighttpd.empty()) GTEST_SKIP() << "lighttpd is not installed (Debian package lighttpd)";

  char tmpl[] = "/tmp/ztk-load-XXXXXX";
  ASSERT_NE(::mkdtemp(tmpl), nullptr);
  const fs::path root = tmpl;
  ztktest::HostsimProcess sim({"--log", (root / "hostsim.log").string()});
  ASSERT_TRUE(sim.ok()) << sim.error();
  unsigned short webPort = 0;
  int listener = listenLoopback(webPort);
  ASSERT_GE(listener, 0) << std::strerror(errno);
  const fs::path site = root / "site";
  const std::string make =
      "bash " ZTK_SOURCE_DIR "/samples/site/make-site.sh " ZTK_BINARY_DIR " " ZTK_SOURCE_DIR " " +
      site.string() + " " + sim.portText() + " " + std::to_string(webPort) + " >/dev/null";
  ASSERT_EQ(std::system(make.c_str()), 0) << make;
  std::ofstream(site / "lighttpd.conf", std::ios::app)
      << "server.systemd-socket-activation = \"enable\"\n"
      << "server.max-connections = 1024\n";
  // Tracing on for the transactions that run, as an administrator switches it on.
  const fs::path install = site / "base" / "samples" / "Txrzepa" / "Portico";
  const std::vector<std::string> traced = {"PARTINQ", "ORDLIST", "ACCTCNV"};
  for (const std::string& t : traced) std::ofstream(install / "trace" / (t + ".tmp"));

  std::atomic<int> requests{0}, toHost{0};
  std::vector<std::string> failures(kClients);
  {
    WebServer web(lighttpd, site / "lighttpd.conf", listener);
    ::close(listener);
    ASSERT_TRUE(web.started());
    // Up once it serves the index page.
    ASSERT_TRUE(answered(get(webPort, "/"), "Sample host transactions"))
        << "lighttpd did not serve the site; see " << (site / "log" / "error.log");

    std::latch ready(kClients + 1);
    std::vector<std::thread> clients;
    for (int i = 0; i < kClients; ++i) {
      clients.emplace_back([&, i] {
        ready.arrive_and_wait();  // all 200 start together
        int host = 0;
        int n = runClient(i, webPort, failures[static_cast<std::size_t>(i)], host);
        if (n > 0) {
          requests += n;
          toHost += host;
        }
      });
    }
    ready.arrive_and_wait();
    for (std::thread& t : clients) t.join();
  }

  int failed = 0;
  for (const std::string& f : failures) {
    if (f.empty()) continue;
    if (++failed <= 3) ADD_FAILURE() << f;
  }
  EXPECT_EQ(failed, 0) << "clients failed";
  std::printf("requests served: %d by %d clients\n", requests.load(), kClients);

  // No conversation left a state file.
  std::vector<std::string> left;
  for (const auto& e : fs::directory_iterator(install / "ztkdata")) left.push_back(e.path());
  EXPECT_TRUE(left.empty()) << left.size() << " state files left, e.g. " << left.front();

  // Every trace line whole, and one begun and ended block per request.
  int blocks = 0;
  for (const std::string& t : traced) {
    std::ifstream in(install / "trace" / (t + ".tmp"));
    int begun = 0, ended = 0, broken = 0;
    for (std::string line; std::getline(in, line);) {
      if (!wholeTraceLine(line) && ++broken <= 3) ADD_FAILURE() << t << ": " << line;
      if (line.ends_with("Beginning an instance of execution")) ++begun;
      if (line.ends_with("Ending an instance of execution")) ++ended;
    }
    EXPECT_EQ(broken, 0) << t;
    EXPECT_EQ(begun, ended) << t;
    blocks += begun;
  }
  EXPECT_EQ(blocks, toHost.load()) << "trace blocks against host transactions";

  // The host's side: it answered every host transaction once, found no rule of the wire
  // broken, and holds no conversation open.
  sim.stop();
  std::ifstream simLog(root / "hostsim.log");
  std::string stop;
  for (std::string line; std::getline(simLog, line);)
    if (line.find(" STOP ") != std::string::npos) stop = line;
  std::smatch m;
  ASSERT_TRUE(std::regex_search(
      stop, m,
      std::regex(R"re( STOP requests=([0-9]+) violations=([0-9]+) open-conversations=([0-9]+))re")))
      << "the simulator's last line: " << stop;
  EXPECT_EQ(std::stoi(m[1]), toHost.load()) << stop;
  EXPECT_EQ(m[2], "0") << stop;
  EXPECT_EQ(m[3], "0") << stop;

  if (!::testing::Test::HasFailure()) {
    std::error_code ec;
    fs::remove_all(root, ec);
  } else {
    std::printf("site kept in %s\n", root.c_str());
  }
}

}  // namespace
