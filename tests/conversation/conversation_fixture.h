// A web server in miniature for conversation tests: each request is a CGI process of its
// own (a forked child that runs doTXR once and hands its result list back over a pipe),
// against the host simulator and a scratch installation with its state folder.
#ifndef ZTK_TESTS_CONVERSATION_FIXTURE_H
#define ZTK_TESTS_CONVERSATION_FIXTURE_H

#include <gtest/gtest.h>
#include <poll.h>
#include <signal.h>
#include <sys/inotify.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstdint>
#include <cstring>
#include <fstream>
#include <functional>
#include <memory>
#include <set>
#include <sstream>
#include <string>
#include <utility>
#include <vector>

#include <ztk/ZTKDList.h>
#include <ztk/ZTKError.h>
#include <ztk/ZTKTran.h>
#include <ztk/ZTKTranIn.h>
#include <ztk/ZTKUtil.h>
#include <ztk/ztkpgf.h>

#include "driver/ztkconvstate_fs.h"
#include "driver_fixture.h"
#include "hostsim_process.h"

namespace ztktest {

using Fields = std::vector<std::pair<std::string, std::string>>;

// The simulator's log text of an abort that ended a conversation of the sample.
constexpr const char* kAbortDone = "abort ends conversation of ACCTCNV";

// The six hidden fields a page carries into the next request.  An empty value is sent as
// an empty field.
struct Hidden {
  std::string convID, ruName, dateTime, millisecs, lpage, term;

  static Hidden first(const std::string& ruName) {
    return {"ZTKINIT", ruName, "ZTKINIT", "ZTKINIT", "ACCTL1", "ZTKCONT"};
  }
  // What the result page of a successful request carries.
  static Hidden of(const Result& r) {
    auto get = [&](const char* k) {
      auto it = r.data.find(k);
      return it == r.data.end() ? std::string() : it->second;
    };
    return {get("ConvID"),    get("RUName"),    get("DateTime"),
            get("Millisecs"), get("LPageName"), get("ZTKTERM")};
  }
};

inline std::string readText(const fs::path& p) {
  std::ifstream in(p, std::ios::binary);
  std::stringstream s;
  s << in.rdbuf();
  return s.str();
}

inline std::string sampleDescriptor() {
  const char* src = std::getenv("ZTK_SOURCE_DIR");
  return readText(fs::path(src ? src : ZTK_SOURCE_DIR) / "samples" / "descriptors" /
                  "acctcnv.desc");
}

namespace wire {

inline void put32(std::string& out, uint32_t v) {
  for (int i = 0; i < 4; ++i) out.push_back(static_cast<char>(v >> (8 * i)));
}
inline void putText(std::string& out, const char* p, std::size_t n) {
  put32(out, static_cast<uint32_t>(n));
  out.append(p ? p : "", p ? n : 0);
}
inline bool get32(const std::string& in, std::size_t& at, uint32_t& v) {
  if (in.size() - at < 4) return false;
  v = 0;
  for (std::size_t i = 0; i < 4; ++i)
    v |= uint32_t{static_cast<unsigned char>(in[at + i])} << (8 * i);
  at += 4;
  return true;
}
inline bool getText(const std::string& in, std::size_t& at, std::string& s) {
  uint32_t n = 0;
  if (!get32(in, at, n) || in.size() - at < n) return false;
  s = in.substr(at, n);
  at += n;
  return true;
}

// The list as bytes: its name, then per node its name, its length and its data.
inline std::string encode(ZTKDList* list) {
  std::string out;
  putText(out, list->name, list->name ? std::strlen(list->name) : 0);
  for (ZTKLNode* n = list->first; n; n = n->next) {
    putText(out, n->name, n->name ? std::strlen(n->name) : 0);
    put32(out, static_cast<uint32_t>(n->length));
    putText(out, n->data, n->data ? static_cast<std::size_t>(n->length) : 0);
  }
  return out;
}

inline Result decode(const std::string& in) {
  Result r;
  std::size_t at = 0;
  if (!getText(in, at, r.name)) {
    r.name = "<no result: the request process failed>";
    return r;
  }
  std::string name, data;
  uint32_t length = 0;
  while (at < in.size() && getText(in, at, name) && get32(in, at, length) &&
         getText(in, at, data)) {
    r.order.push_back(name);
    r.data[name] = data;
    r.length[name] = static_cast<int>(length);
    r.fields.emplace_back(name, data);
  }
  return r;
}

}  // namespace wire

// One web request of the sample conversation.
struct WebRequest {
  std::string descriptorText;  // the format service's descriptor
  std::string port;            // of the host simulator
  Hidden hidden;
  Fields fields;                            // the visible form fields
  ztk::StateFileSystem* stateFS = nullptr;  // the request process's file system (null: POSIX)
};

// Runs `rq` in this process and returns the encoded result list.
inline std::string runHere(const WebRequest& rq) {
  ZTKPGFFormat format;
  ZTKError loadErr(nullptr);
  if (format.parse(rq.descriptorText.c_str(), &loadErr) != 0) return {};
  ZTKTranIn request(nullptr);
  request.setHost("127.0.0.1");
  request.setPort(rq.port.c_str());
  request.setTXR("TXR1");
  request.setRUname(rq.hidden.ruName.c_str());
  request.setConvIDFN(rq.hidden.convID.c_str());
  request.setDateTime(rq.hidden.dateTime.c_str());
  request.setMillisecs(rq.hidden.millisecs.c_str());
  request.setInLPageName(rq.hidden.lpage.c_str());
  request.setZtkTerm(rq.hidden.term.c_str());
  for (const auto& [field, value] : rq.fields) request.setAttr(field.c_str(), value.c_str());
  ZTKTran tran(&request);
  ZTKDList* list = tran.doTXR(request.exportList(), &format);
  std::string out = list ? wire::encode(list) : std::string();
  if (list) {
    list->deleteAll();
    delete list;
  }
  return out;
}

inline bool writeAll(int fd, const std::string& s) {
  std::size_t done = 0;
  while (done < s.size()) {
    ssize_t n = ::write(fd, s.data() + done, s.size() - done);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return false;
    done += static_cast<std::size_t>(n);
  }
  return true;
}

// Runs `rq` as a CGI process of its own and returns its result list.
inline Result runInProcess(const WebRequest& rq) {
  int pipefd[2];
  if (::pipe(pipefd) != 0) return wire::decode({});
  pid_t pid = ::fork();
  if (pid == 0) {
    ::close(pipefd[0]);
    if (rq.stateFS) ztk::setStateFileSystem(rq.stateFS);
    bool ok = writeAll(pipefd[1], runHere(rq));
    ::close(pipefd[1]);
    ::_exit(ok ? 0 : 1);
  }
  ::close(pipefd[1]);
  std::string got;
  char buf[4096];
  for (;;) {
    ssize_t n = ::read(pipefd[0], buf, sizeof buf);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) break;
    got.append(buf, static_cast<std::size_t>(n));
  }
  ::close(pipefd[0]);
  int status = 0;
  while (::waitpid(pid, &status, 0) < 0 && errno == EINTR) {
  }
  if (!WIFEXITED(status) || WEXITSTATUS(status) != 0) return wire::decode({});
  return wire::decode(got);
}

// Lines of the simulator's log whose event (the word after the connection tag) is `event`
// and whose text contains `part`.
inline int countLog(const std::string& log, const std::string& event,
                    const std::string& part = "") {
  std::istringstream in(log);
  std::string line;
  int n = 0;
  while (std::getline(in, line)) {
    auto tag = line.find("] ");
    if (tag == std::string::npos) continue;
    std::string rest = line.substr(tag + 2);
    if (rest.compare(0, event.size() + 1, event + " ") == 0 &&
        rest.find(part, event.size()) != std::string::npos)
      ++n;
  }
  return n;
}

// A count of the simulator's STOP line ("requests", "violations", "open-conversations"),
// -1 when the log has no such line.
inline long stopCount(const std::string& log, const std::string& key) {
  auto at = log.rfind("] STOP ");
  if (at == std::string::npos) return -1;
  auto k = log.find(" " + key + "=", at);
  if (k == std::string::npos) return -1;
  return std::strtol(log.c_str() + k + key.size() + 2, nullptr, 10);
}

// Waits until `done` holds, re-checking whenever `file` changes, up to a generous bound.
// The simulator logs a conversation exit or an acknowledgement after the client has gone
// on, so its log line may come a little later than the request's end.
inline bool eventually(const fs::path& file, const std::function<bool()>& done) {
  int fd = ::inotify_init1(IN_CLOEXEC | IN_NONBLOCK);
  if (fd < 0) return done();
  // Watched before the first check, so that no change between a check and the wait is lost.
  bool watching = ::inotify_add_watch(fd, file.c_str(), IN_MODIFY | IN_CLOSE_WRITE) >= 0;
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(60);
  bool held = done();
  while (!held && watching) {
    auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
        deadline - std::chrono::steady_clock::now());
    if (left.count() <= 0) break;
    pollfd p{fd, POLLIN, 0};
    if (::poll(&p, 1, static_cast<int>(left.count())) < 0 && errno != EINTR) break;
    char events[4096];
    while (::read(fd, events, sizeof events) > 0) {
    }
    held = done();
  }
  ::close(fd);
  return held;
}

// Runs `rq` in a request process that is killed (SIGKILL) as soon as the simulator's log at
// `log` shows the fault `fault` holding its reply: the host has taken the step, the request
// never learns it.  False when the process was not killed so.
inline bool killWhileHostAnswers(const WebRequest& rq, const fs::path& log,
                                 const std::string& fault) {
  const pid_t pid = ::fork();
  if (pid == 0) {
    if (rq.stateFS) ztk::setStateFileSystem(rq.stateFS);
    runHere(rq);
    ::_exit(0);
  }
  const bool held = eventually(log, [&] { return countLog(readText(log), "FAULT", fault) == 1; });
  ::kill(pid, SIGKILL);
  int status = 0;
  while (::waitpid(pid, &status, 0) < 0 && errno == EINTR) {
  }
  return held && WIFSIGNALED(status);
}

// Every name in a folder.
inline std::set<std::string> listing(const fs::path& dir) {
  std::set<std::string> names;
  std::error_code ec;
  for (const auto& e : fs::directory_iterator(dir, ec)) names.insert(e.path().filename().string());
  return names;
}

// A scratch installation with the host simulator: this machine's RU name, the simulator
// (started afresh, with an empty log, by each startSim) and the state folder.
class ConversationRun : public ::testing::Test {
 protected:
  ConversationRun() {
    char ru[9] = {};
    ru_ = ZTKUtil().getRUname(ru);
  }

  void startSim(std::vector<std::string> extra = {}) {
    sim_.reset();
    std::error_code ec;
    fs::remove(logPath(), ec);
    std::vector<std::string> args = {"--log", logPath()};
    args.insert(args.end(), extra.begin(), extra.end());
    sim_ = std::make_unique<HostsimProcess>(args);
    ASSERT_TRUE(sim_->ok()) << sim_->error();
  }
  // Keeps the conversations' records in the Redis server at `url` instead of state files.
  void useRedisStore(const std::string& url) {
    install_.writeRegistry("BASE_DIR = REG_SZ:" + install_.base().string() +
                           "\nSTATESTORE = REG_SZ:" + url + "\nSTATESTORETIMEOUT = REG_SZ:500\n");
  }
  std::string logPath() const { return (install_.root() / "hostsim.log").string(); }
  std::string log() const { return readText(logPath()); }
  fs::path stateDir() const { return install_.dir() / "ztkdata"; }

  ScratchInstall install_;
  std::unique_ptr<HostsimProcess> sim_;
  std::string ru_;
};

}  // namespace ztktest

#endif
