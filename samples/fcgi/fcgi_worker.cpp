#include "fcgi_worker.h"

#include <dirent.h>
#include <fcgiapp.h>
#include <malloc.h>
#include <poll.h>
#include <signal.h>
#include <string.h>
#include <sys/epoll.h>
#include <sys/prctl.h>
#include <sys/socket.h>
#include <time.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <climits>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <set>
#include <string>
#include <string_view>
#include <vector>

#include "cgi_app.h"
#include "fcgi_guard.h"
#include "html_page.h"
#include "registry/ztk_registry.h"
#include "site_cache.h"

#include <ztk/TcpZepaPool.h>
#include <ztk/ZTKReaper.h>
#include <ztk/ZTKTran.h>

namespace ztkfcgi {
namespace {

// How long the start of a request (its begin record and params) may take to arrive, and
// how long a kept connection may wait for its next request.
constexpr int64_t kStartTimeoutMs = 10000;
// The most body bytes read (and dropped) after the answer so that a kept connection is at
// its next request; a longer rest closes the connection.
constexpr size_t kMaxDrain = size_t{64} * 1024;
// The head of libfcgi's private stream state (FCGX_Stream_Data in fcgiapp.c, unchanged
// since libfcgi 2.4.0): the reader's buffer, wiped at the end of every request because it
// held the body, password included.
struct StreamDataHead {
  unsigned char* buff;
  int bufflen;
  unsigned char* mBuff;
  unsigned char* buffStop;  // the end of the bytes read into the buffer
};

// True when the reader holds bytes it has not handed out yet.
bool readerHasBytes(FCGX_Stream* in) {
  auto* head = static_cast<StreamDataHead*>(in->data);
  return in->rdNext < in->stop || (head != nullptr && head->buffStop > in->rdNext);
}

// Overwrites the stack below the caller's frame: what a request's calls left there (their
// locals, vector registers that a lazily bound call or a signal saved there, with bytes of
// the body in them) never waits for the next request.  Called between requests.
[[gnu::noinline]] void wipeStack() {
  char area[128 * 1024];
  ::explicit_bzero(area, sizeof area);
  asm volatile("" : : "r"(area) : "memory");
}

// Closes a connection that may still hold unread bytes: the write side first, then what
// arrives within a moment is read and dropped, so that the close sends no reset that
// could destroy the answer before the client read it.  Bounded in time and bytes, unlike
// libfcgi's own close, which waits up to 2 s for the client.
void closeConnection(int fd) {
  ::shutdown(fd, SHUT_WR);
  char scrap[4096];
  const int64_t deadline = monotonicMs() + 100;
  for (size_t dropped = 0; dropped < size_t{256} * 1024;) {
    int64_t left = deadline - monotonicMs();
    if (left <= 0) break;
    pollfd p{fd, POLLIN, 0};
    int ready = ::poll(&p, 1, static_cast<int>(left));
    if (ready < 0 && errno == EINTR) continue;
    if (ready <= 0) break;
    ssize_t n = ::recv(fd, scrap, sizeof scrap, MSG_DONTWAIT);
    if (n <= 0) break;
    dropped += static_cast<size_t>(n);
  }
  ::close(fd);
}

void wipeReader(FCGX_Stream* in) {
  if (in == nullptr || in->data == nullptr) return;
  auto* head = static_cast<StreamDataHead*>(in->data);
  if (head->buff != nullptr && head->bufflen > 0 && head->bufflen <= 65536 + 8)
    ::explicit_bzero(head->buff, static_cast<size_t>(head->bufflen));
}

// ---- state the signal handlers read (set before each request) ----
volatile sig_atomic_t g_stop = 0;
volatile sig_atomic_t g_inRequest = 0;  // between the alarm's arming and the request's end
volatile sig_atomic_t g_answerStarted = 0;
volatile sig_atomic_t g_counted = 0;  // the request is counted already
volatile sig_atomic_t g_connFd = -1;
char g_timeoutAnswer[4096];
size_t g_timeoutLength = 0;
SharedCounters* g_counters = nullptr;
int g_slot = 0;
char g_transaction[72];
int64_t g_startMs = 0;
int64_t g_limitMs = 0;

void onStop(int) {
  g_stop = 1;
}

// The request passed its time limit: the 504 page goes out unless the answer already
// started, the request is counted, and the worker ends (the master starts another).  Only
// async-signal-safe calls and lock-free atomics.  The alarm is armed once per request and
// never disarmed (one call per request): one that rings between requests, or the one of
// the previous request just before the next re-arms it, is ignored.
void onTimeout(int) {
  if (!g_inRequest || monotonicMs() - g_startMs < g_limitMs / 2) return;
  if (!g_answerStarted && g_connFd >= 0) {
    size_t done = 0;
    while (done < g_timeoutLength) {
      ssize_t n = ::write(g_connFd, g_timeoutAnswer + done, g_timeoutLength - done);
      if (n <= 0) break;
      done += static_cast<size_t>(n);
    }
  }
  if (g_counters != nullptr) {
    g_counters->timeouts.fetch_add(1);
    if (!g_counted)
      countRequest(*g_counters, g_transaction, 504, 0,
                   static_cast<double>(monotonicMs() - g_startMs) / 1000.0);
  }
  ::_exit(kExitTimeout);
}

void putHeader(std::string& out, uint8_t type, uint16_t id, size_t length, size_t padding) {
  const char h[8] = {1,
                     static_cast<char>(type),
                     static_cast<char>(id >> 8),
                     static_cast<char>(id & 0xff),
                     static_cast<char>((length >> 8) & 0xff),
                     static_cast<char>(length & 0xff),
                     static_cast<char>(padding),
                     0};
  out.append(h, 8);
}

// A whole answer as FastCGI records: the CGI answer on FCGI_STDOUT, its end, and
// FCGI_END_REQUEST (request complete).
std::string answerRecords(uint16_t id, std::string_view answer) {
  std::string out;
  while (!answer.empty()) {
    size_t n = answer.size() < 65535 ? answer.size() : 65535;
    size_t pad = (8 - n % 8) % 8;
    putHeader(out, kStdout, id, n, pad);
    out.append(answer.substr(0, n));
    out.append(pad, '\0');
    answer.remove_prefix(n);
  }
  putHeader(out, kStdout, id, 0, 0);
  putHeader(out, kEndRequest, id, 8, 0);
  out.append(8, '\0');  // app status 0, FCGI_REQUEST_COMPLETE
  return out;
}

// One line to standard error in one write; control characters never reach the log.
void writeLine(std::string_view text) {
  std::string out;
  out.reserve(text.size() + 1);
  for (char c : text) out.push_back(static_cast<unsigned char>(c) < 0x20 || c == 0x7f ? '?' : c);
  out.push_back('\n');
  size_t done = 0;
  while (done < out.size()) {
    ssize_t n = ::write(2, out.data() + done, out.size() - done);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return;
    done += static_cast<size_t>(n);
  }
}

int statusOf(const std::string& answer) {
  size_t end = answer.find("\n\n");
  size_t at = answer.find("Status: ");
  if (at == std::string::npos || (end != std::string::npos && at > end)) return 200;
  return std::atoi(answer.c_str() + at + 8);
}

// The registry value BASE_DIR of the registry file `registry` ("" for the process's own).
std::string baseDirOf(const std::string& registry) {
  if (!registry.empty()) ::setenv("ZTK_REGISTRY", registry.c_str(), 1);
  ztk::reg::Key* key = nullptr;
  std::string dir;
  if (ztk::reg::openKey("SOFTWARE\\Corvane\\ObjectHarbor\\CURRENT_VERSION", &key) ==
      ztk::reg::Status::ok) {
    char value[512];
    uint32_t type = 0, size = sizeof value;
    if (ztk::reg::queryValue(key, "BASE_DIR", &type, value, &size) == ztk::reg::Status::ok &&
        type == ztk::reg::typeString)
      dir.assign(value, ::strnlen(value, size));
  }
  ztk::reg::closeKey(key);
  return dir;
}

class Worker {
 public:
  Worker(const ServerOptions& options, int listenFd, SharedCounters& counters, int slot)
      : options_(options),
        pid_(std::to_string(::getpid())),
        listenFd_(listenFd),
        counters_(counters),
        slot_(slot),
        peek_(kMaxStartBytes, '\0') {
    // Several servers behind one load balancer are told apart by ZTK_NODE.
    if (const char* n = std::getenv("ZTK_NODE"); n != nullptr && *n != '\0')
      node_ = std::string(" node=") + n;
    if (const char* r = std::getenv("ZTK_REGISTRY")) {
      hadRegistry_ = true;
      registry_ = r;
    }
    ztkcgi::PageSpec page;
    page.status = 504;
    page.reason = "Gateway Timeout";
    page.title = "Transaction gateway";
    page.notice = "The transaction did not answer in time; try again later.";
    timeoutPage_ = ztkcgi::renderPage(page);
    addPeriodicTasks();
  }

  int run();

 private:
  enum class Start { kReady, kRefused, kClosed, kStop };
  Start waitForStart(int fd, GuardResult& result, bool kept);
  void watchListener();
  bool acceptConnection(FCGX_Request& req);
  void serve(FCGX_Request& req);
  std::string answer(FCGX_Request& req, std::string& transaction, int& hostCode);
  std::string statusAnswer();
  long conversationFiles();
  void refuse(int fd, const GuardResult& result);
  void runPeriodic();
  void addPeriodicTasks();
  void reapConversations();
  void log(std::string_view text) const {
    writeLine(logTimeStamp() + node_ + " worker=" + std::to_string(slot_) + " pid=" + pid_ + " " +
              std::string(text));
  }
  Slot& slot() { return counters_.slots[slot_]; }

  const ServerOptions& options_;
  std::string pid_;   // the worker's process ID, for the log
  std::string node_;  // " node=NAME", or empty
  std::string step_;  // the conversation step of the request being served
  int listenFd_;
  int epollFd_ = -1;  // the listening socket, watched by this worker alone (watchListener)
  SharedCounters& counters_;
  int slot_;
  std::string peek_;
  SiteCache cache_;
  bool hadRegistry_ = false;
  std::string registry_;
  std::string timeoutPage_;
  sigset_t waitMask_{};  // the mask while waiting: SIGTERM let through
  std::vector<PeriodicTask> tasks_;
  uint64_t served_ = 0;
  // The worker's kept host connections, for the transactions whose configuration (or the
  // installation's registry value CONNTYPE) asks for them; closed when the worker ends.
  TcpZepaPool hostConnections_;
};

void Worker::addPeriodicTasks() {
  // One process of the instance reaps: the worker of slot 0 (its replacement takes over).
  if (slot_ == 0)
    tasks_.push_back({"reaper", options_.reapIntervalS, [this] { reapConversations(); }, 0});
  tasks_.push_back({"host-connections", 1, [this] { hostConnections_.closeIdle(); }, 0});
}

// Reaps, for each registry that a transaction of the site names (or the process's own),
// the installation's conversations older than its REAPAFTER; nothing where it is unset.
void Worker::reapConversations() {
  std::set<std::string> registries;
  if (DIR* d = ::opendir(options_.site.c_str())) {
    while (dirent* e = ::readdir(d)) {
      std::string_view name = e->d_name;
      if (name.front() == '.' || !name.ends_with(".conf")) continue;
      ztkcgi::CgiConfig config;
      std::string why;
      if (cache_.config(options_.site + "/" + std::string(name), config, why) ==
          ztkcgi::CgiError::kNone)
        registries.insert(config.registry);
    }
    ::closedir(d);
  }
  for (const std::string& registry : registries) {
    if (registry.empty()) {
      if (hadRegistry_)
        ::setenv("ZTK_REGISTRY", registry_.c_str(), 1);
      else
        ::unsetenv("ZTK_REGISTRY");
    }
    const std::string base = baseDirOf(registry);
    int64_t seconds = 0;
    if (base.empty() || ZTKReaper::reapAfter(&seconds) == 0) continue;
    const std::string dir = base + "/samples/Txrzepa/Portico/";
    ZTKReaper::reap(
        dir.c_str(), seconds, 0,
        [](void* self, const char* line) {
          static_cast<const Worker*>(self)->log(std::string("reaper: ") + line);
        },
        this);
  }
  if (hadRegistry_)
    ::setenv("ZTK_REGISTRY", registry_.c_str(), 1);
  else
    ::unsetenv("ZTK_REGISTRY");
}

void Worker::runPeriodic() {
  if (tasks_.empty()) return;
  const int64_t now = monotonicMs();
  for (PeriodicTask& t : tasks_) {
    if (t.lastMs != 0 && now - t.lastMs < static_cast<int64_t>(t.everySeconds) * 1000) continue;
    t.lastMs = now;
    if (t.run) t.run();
  }
}

// Waits for the whole start of the next request on `fd` and checks it.  Peeks only: libfcgi
// reads the start itself, from the descriptor, in FCGX_Accept_r.  Looks before it waits:
// the web server mostly sends the start with its connection.  A stop ends the wait only on
// a `kept` connection, between its requests: a connection just taken from the socket is
// answered first.
Worker::Start Worker::waitForStart(int fd, GuardResult& result, bool kept) {
  const sigset_t* mask = kept ? &waitMask_ : nullptr;
  const int64_t limit = static_cast<int64_t>(options_.requestTimeoutS) * 1000;
  const int64_t deadline = monotonicMs() + (limit < kStartTimeoutMs ? limit : kStartTimeoutMs);
  size_t seen = 0;
  for (;;) {
    int64_t left = deadline - monotonicMs();
    if (left <= 0) return Start::kClosed;
    ssize_t got = ::recv(fd, peek_.data(), peek_.size(), MSG_PEEK | MSG_DONTWAIT);
    if (got < 0 && errno == EINTR) continue;
    if (got < 0 && errno == EAGAIN) {
      // A request the client sent before the stop is served; only an idle connection ends.
      if (kept && g_stop && seen == 0) return Start::kStop;
      pollfd p{fd, POLLIN, 0};
      timespec ts{static_cast<time_t>(left / 1000), static_cast<long>((left % 1000) * 1000000)};
      int ready = ::ppoll(&p, 1, &ts, mask);
      if (ready < 0 && errno == EINTR) continue;
      if (ready <= 0) return Start::kClosed;
      continue;
    }
    if (got <= 0) return Start::kClosed;
    result = checkRequestStart(std::string_view(peek_.data(), static_cast<size_t>(got)));
    // The peek may have copied the body too (a password): wiped at once.
    ::explicit_bzero(peek_.data(), static_cast<size_t>(got));
    if (result.verdict == Verdict::kReady) return Start::kReady;
    if (result.verdict == Verdict::kRefuse) return Start::kRefused;
    if (static_cast<size_t>(got) == seen) {
      // Nothing new since the last look: the bytes stay queued, so wait a moment.
      timespec pause{0, 2000000};
      ::ppoll(nullptr, 0, &pause, mask);
    }
    seen = static_cast<size_t>(got);
  }
}

// A refused request start: an error answer when the request is known, then the close.
void Worker::refuse(int fd, const GuardResult& result) {
  counters_.refusedStreams.fetch_add(1);
  log(std::string("refused a FastCGI record stream: ") + result.reason);
  if (result.requestId != 0) {
    ztkcgi::PageSpec page;
    page.status = 400;
    page.reason = "Bad Request";
    page.title = "Transaction gateway";
    page.notice = "The request could not be read.";
    std::string records = answerRecords(result.requestId, ztkcgi::renderPage(page));
    (void)::send(fd, records.data(), records.size(), MSG_NOSIGNAL | MSG_DONTWAIT);
    countRequest(counters_, "", 400, 0, 0);
  }
}

// Each worker watches the listening socket through an epoll registration of its own, marked
// exclusive: a connection wakes one waiting worker, not all of them.  With a plain poll
// every idle worker woke and all but one found nothing to accept, 26 wasted calls per
// request with 15 workers (bench row "ztk-fcgi lighttpd / floor lighttpd, 1 client").  A
// kernel without EPOLLEXCLUSIVE (before 4.5) gets the plain registration.
void Worker::watchListener() {
  epollFd_ = ::epoll_create1(EPOLL_CLOEXEC);
  if (epollFd_ < 0) {
    log(std::string("cannot watch the listening socket: ") + std::strerror(errno));
    std::_Exit(kExitBroken);
  }
  epoll_event ev{};
  ev.events = EPOLLIN | EPOLLEXCLUSIVE;
  ev.data.fd = listenFd_;
  if (::epoll_ctl(epollFd_, EPOLL_CTL_ADD, listenFd_, &ev) != 0) {
    ev.events = EPOLLIN;
    if (::epoll_ctl(epollFd_, EPOLL_CTL_ADD, listenFd_, &ev) != 0) {
      log(std::string("cannot watch the listening socket: ") + std::strerror(errno));
      std::_Exit(kExitBroken);
    }
  }
}

bool Worker::acceptConnection(FCGX_Request& req) {
  for (;;) {
    if (g_stop) return false;
    epoll_event ev{};
    int ready = ::epoll_pwait(epollFd_, &ev, 1, 1000, &waitMask_);
    if (g_stop) return false;
    if (ready <= 0) {
      runPeriodic();
      continue;
    }
    if ((ev.events & EPOLLERR) != 0) {
      log("the listening socket failed");
      std::_Exit(kExitBroken);
    }
    int fd = ::accept4(listenFd_, nullptr, nullptr, SOCK_CLOEXEC);
    if (fd < 0) continue;  // another worker took it, or the client left already
    req.ipcFd = fd;
    req.keepConnection = 1;  // so that FCGX_Accept_r takes this connection as it is
    return true;
  }
}

long Worker::conversationFiles() {
  // Every transaction of the site, not only those this worker has served: the count must
  // not depend on which worker answers.
  if (DIR* site = ::opendir(options_.site.c_str())) {
    while (dirent* e = ::readdir(site)) {
      std::string_view name = e->d_name;
      if (name.size() <= 5 || name[0] == '.' || name.substr(name.size() - 5) != ".conf") continue;
      ztkcgi::CgiConfig config;
      std::string why;
      (void)cache_.config(options_.site + "/" + std::string(name), config, why);
    }
    ::closedir(site);
  }
  std::set<std::string> dirs;
  for (const auto& [path, config] : cache_.configs()) {
    std::string base = baseDirOf(config.registry);
    if (!base.empty()) dirs.insert(base + "/samples/Txrzepa/Portico/ztkdata");
  }
  long count = 0;
  for (const std::string& dir : dirs) {
    DIR* d = ::opendir(dir.c_str());
    if (d == nullptr) continue;
    while (dirent* e = ::readdir(d))
      if (e->d_name[0] != '.') ++count;
    ::closedir(d);
  }
  return count;
}

std::string Worker::statusAnswer() {
  return "Content-Type: text/plain; version=0.0.4; charset=utf-8\n\n" +
         renderStatus(counters_, conversationFiles());
}

std::string Worker::answer(FCGX_Request& req, std::string& transaction, int& hostCode) {
  const char* script = FCGX_GetParam("SCRIPT_NAME", req.envp);
  if (!options_.statusPath.empty() && script != nullptr && options_.statusPath == script) {
    transaction = "status";
    return statusAnswer();
  }
  transaction = transactionOf(script);
  std::string configFile = options_.site + "/" + transaction + ".conf";
  if (transaction.empty() || !cache_.present(configFile)) {
    ztkcgi::PageSpec page;
    page.status = 404;
    page.reason = "Not Found";
    page.title = "Transaction gateway";
    page.notice = "There is no such transaction.";
    if (transaction.empty())
      log("request for an invalid transaction name refused");
    else
      log(transaction + ": no configuration file " + configFile);
    return ztkcgi::renderPage(page);
  }
  // Each request starts from the process's own registry setting; the transaction's
  // configuration sets its own (ztkcgi::runCgi).
  if (hadRegistry_)
    ::setenv("ZTK_REGISTRY", registry_.c_str(), 1);
  else
    ::unsetenv("ZTK_REGISTRY");

  ztkcgi::CgiOutcome outcome;
  ztkcgi::CgiContext ctx;
  ctx.env = [&req](const char* name) -> const char* { return FCGX_GetParam(name, req.envp); };
  ctx.body.read = [&req](char* buf, size_t n) -> long {
    int got = FCGX_GetStr(buf, static_cast<int>(n < INT_MAX ? n : INT_MAX), req.in);
    if (got <= 0 && FCGX_GetError(req.in) != 0) return -1;
    return got;
  };
  ctx.body.hasExtra = [&req] { return FCGX_GetChar(req.in) != EOF; };
  ctx.configFile = configFile;
  ctx.log = [this](std::string_view line) { log(std::string(line)); };
  ctx.files = &cache_;
  ctx.outcome = &outcome;
  ctx.pool = &hostConnections_;
  std::string out = ztkcgi::runCgi(ctx);
  hostCode = outcome.hostCode;
  step_ = outcome.step;
  return out;
}

// Reads the rest of the request's stdin stream while it is already there (in libfcgi's
// buffer or the socket's); true at its end.  A read that could wait for the client is
// never started: libfcgi reads the socket only when its buffer is empty.
bool drainBody(FCGX_Request& req) {
  char scrap[4096];
  size_t dropped = 0;
  while (!FCGX_HasSeenEOF(req.in) && FCGX_GetError(req.in) == 0 && dropped <= kMaxDrain) {
    int got = 0;
    if (req.in->rdNext < req.in->stop) {
      // The rest of the current record's content lies in the buffer.
      size_t n = static_cast<size_t>(req.in->stop - req.in->rdNext);
      got = FCGX_GetStr(scrap, static_cast<int>(n < sizeof scrap ? n : sizeof scrap), req.in);
    } else {
      if (!readerHasBytes(req.in)) {
        pollfd p{req.ipcFd, POLLIN, 0};
        if (::poll(&p, 1, 0) <= 0) break;
      }
      got = FCGX_GetChar(req.in) == EOF ? 0 : 1;
    }
    if (got < 0) break;
    dropped += static_cast<size_t>(got);
  }
  ::explicit_bzero(scrap, sizeof scrap);
  return FCGX_HasSeenEOF(req.in) && FCGX_GetError(req.in) == 0;
}

void Worker::serve(FCGX_Request& req) {
  const int64_t startUs = monotonicUs();
  const int64_t start = monotonicMs();
  slot().busySinceMs.store(start);
  slot().state.store(static_cast<int>(SlotState::kBusy));
  g_startMs = start;
  g_limitMs = static_cast<int64_t>(options_.requestTimeoutS) * 1000;
  g_transaction[0] = '\0';
  g_answerStarted = 0;
  g_counted = 0;
  std::string records = answerRecords(static_cast<uint16_t>(req.requestId), timeoutPage_);
  if (records.size() <= sizeof g_timeoutAnswer) {
    std::copy(records.begin(), records.end(), g_timeoutAnswer);
    g_timeoutLength = records.size();
  }
  g_connFd = req.ipcFd;
  g_inRequest = 1;
  ::alarm(static_cast<unsigned>(options_.requestTimeoutS));

  {
    const char* script = FCGX_GetParam("SCRIPT_NAME", req.envp);
    std::string name = transactionOf(script);
    std::snprintf(g_transaction, sizeof g_transaction, "%s", name.c_str());
  }
  std::string transaction;
  int hostCode = 0;
  std::string out = answer(req, transaction, hostCode);
  g_answerStarted = 1;
  FCGX_PutStr(out.data(), static_cast<int>(out.size()), req.out);
  const int status = statusOf(out);
  out.clear();
  out.shrink_to_fit();
  // Counted, logged and idle before FCGI_END_REQUEST goes out: a client that has its
  // answer finds the request on the status page and in the log.
  const double seconds = static_cast<double>(monotonicUs() - startUs) / 1e6;
  countRequest(counters_, transaction, status, hostCode, seconds);
  g_counted = 1;
  slot().requests.fetch_add(1);
  char tail[96];
  std::snprintf(tail, sizeof tail, " status=%d host=%d duration_ms=%.3f", status, hostCode,
                seconds * 1000.0);
  log("transaction=" + (transaction.empty() ? std::string("-") : transaction) +
      (step_.empty() ? std::string() : " " + step_) + tail);
  step_.clear();
  slot().state.store(static_cast<int>(SlotState::kIdle));
  // What is left of the body (a GET's empty stdin record, a refused body) is read and
  // dropped when it is there already; otherwise the connection is closed, so that the rest
  // never passes for the start of the next request.
  // The answer is complete (FCGI_END_REQUEST sent) before anything else may wait.
  FCGX_FClose(req.err);
  FCGX_FClose(req.out);
  const bool keep = req.keepConnection && drainBody(req);
  wipeReader(req.in);
  // libfcgi keeps the connection open (our close is the bounded one), unless it found
  // the connection broken, which it closes at once (detached: no waiting).
  req.keepConnection = 1;
  req.detached = 1;
  FCGX_Finish_r(&req);
  req.detached = 0;
  if (!keep && req.ipcFd >= 0) {
    closeConnection(req.ipcFd);
    req.ipcFd = -1;
  }
  g_inRequest = 0;  // the alarm stays armed (onTimeout)
  g_connFd = -1;
}

int Worker::run() {
  g_counters = &counters_;
  g_slot = slot_;
  // SIGTERM only arrives while the worker waits (ppoll), never in the middle of a request.
  sigset_t block;
  sigemptyset(&block);
  sigaddset(&block, SIGTERM);
  ::sigprocmask(SIG_BLOCK, &block, &waitMask_);
  sigdelset(&waitMask_, SIGTERM);
  struct sigaction sa {};
  sa.sa_handler = onStop;
  sigemptyset(&sa.sa_mask);
  ::sigaction(SIGTERM, &sa, nullptr);
  sa.sa_handler = onTimeout;
  // An alarm between requests is ignored, and what the worker was doing goes on.
  sa.sa_flags = SA_RESTART;
  ::sigaction(SIGALRM, &sa, nullptr);
  ::signal(SIGPIPE, SIG_IGN);
  ::signal(SIGHUP, SIG_IGN);
  ::signal(SIGINT, SIG_IGN);
  ::signal(SIGQUIT, SIG_IGN);
  ::signal(SIGCHLD, SIG_DFL);

  // The long-lived process keeps the converters, registry values and trace-log settings
  // between requests (ZTKTran.h).
  ztkTranKeepInstallation(true);

  watchListener();
  FCGX_Init();
  FCGX_Request req;
  FCGX_InitRequest(&req, -1, 0);  // no listening socket of its own: connections come from here
  slot().state.store(static_cast<int>(SlotState::kIdle));
  for (;;) {
    const bool kept = req.ipcFd >= 0;
    if (!kept && !acceptConnection(req)) break;
    GuardResult guard;
    Start start = waitForStart(req.ipcFd, guard, kept);
    if (start != Start::kReady) {
      if (start == Start::kRefused) refuse(req.ipcFd, guard);
      closeConnection(req.ipcFd);
      req.ipcFd = -1;
      if (start == Start::kStop) break;
      continue;
    }
    req.detached = 1;  // a connection libfcgi gives up on is closed at once
    if (FCGX_Accept_r(&req) != 0) {
      if (req.ipcFd >= 0) ::close(req.ipcFd);
      req.ipcFd = -1;
      continue;
    }
    serve(req);
    wipeStack();
    ++served_;
    runPeriodic();
    if (options_.maxRequests != 0 && served_ >= options_.maxRequests) {
      if (req.ipcFd >= 0) ::close(req.ipcFd);
      log("recycled after " + std::to_string(served_) + " requests");
      return kExitRecycled;
    }
    if (g_stop) break;
  }
  if (req.ipcFd >= 0) ::close(req.ipcFd);
  return kExitStopped;
}

}  // namespace

int runWorker(const ServerOptions& options, int listenFd, SharedCounters& counters, int slot) {
  Worker worker(options, listenFd, counters, slot);
  return worker.run();
}

}  // namespace ztkfcgi
