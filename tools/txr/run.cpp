// The "run" subcommand: one transaction, or one step of a conversation, through the
// transaction driver.
//
// Every run works in an installation view of its own, a temporary folder that is removed
// when the run ends or is stopped by a signal: a registry file that keeps every value of
// the registry in force and names the view as BASE_DIR, and an installation directory
// whose entries lead to the real one (or to the installed tables) except for its own
// trace/, where the request's trace log tells the root cause of a failure.
#include <fcntl.h>
#include <pthread.h>
#include <signal.h>
#include <stdlib.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cctype>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <mutex>
#include <sstream>
#include <string>
#include <string_view>
#include <system_error>
#include <thread>
#include <vector>

#include <ztk/ZTKDList.h>
#include <ztk/ZTKError.h>
#include <ztk/ZTKTran.h>
#include <ztk/ZTKTranIn.h>
#include <ztk/ZTKUtil.h>
#include <ztk/ztkpgf.h>

#include "txr.h"

namespace txr {
namespace {

namespace fs = std::filesystem;

constexpr const char* kUsage =
    "usage: ztk-txr --host HOST --port PORT --txr TXRNAME --desc DESCRIPTOR\n"
    "               [--dir INSTALLDIR] [--name TRANNAME] [--lpage LPAGE] [--ru RUNAME]\n"
    "               [--user USERID] [--group GROUP] [--password-env VARIABLE]\n"
    "               [--tls] [--tls-ca-file FILE] [--tls-server-name NAME]\n"
    "               [--connect-timeout SECONDS] [--io-timeout SECONDS]\n"
    "               [--state FILE [--end]] [--trace FILE] [FIELD=VALUE ...]\n"
    "       ztk-txr --help\n"
    "Runs one host transaction and prints its output fields (exit 0) or its error list\n"
    "(exit 1); wrong arguments or a broken installation exit 2.  See the README of\n"
    "ztk-txr (share/doc/ztk/ztk-txr.md) for every option.\n";

constexpr const char* kRegistryKey = "[SOFTWARE\\Corvane\\ObjectHarbor\\CURRENT_VERSION]";
constexpr const char* kInit = "ZTKINIT";
constexpr const char* kExit = "ZTKEXIT";
constexpr int kUserEnded = 1008;
constexpr const char* kHiddenNames[] = {"ConvID", "RUName", "DateTime", "Millisecs", "LPageName"};

struct Options {
  std::string host, port, txr, desc, dir, name, lpage, ru, user, group, passwordEnv;
  std::string tlsCaFile, tlsServerName, connectTimeout, ioTimeout, state, trace;
  bool tls = false;
  bool end = false;
  std::vector<std::pair<std::string, std::string>> fields;
};

enum class Parsed { kRun, kHelp, kWrong };

bool isSeconds(const std::string& s) {
  if (s.empty() || s.size() > 4) return false;
  for (char c : s)
    if (c < '0' || c > '9') return false;
  return true;
}

// Options take their value from the next argument or after "=" ("--host=h").
Parsed parse(int argc, char** argv, Options& o) {
  struct Named {
    std::string_view flag;
    std::string Options::*member;
  };
  static const Named named[] = {
      {"--host", &Options::host},
      {"--port", &Options::port},
      {"--txr", &Options::txr},
      {"--desc", &Options::desc},
      {"--dir", &Options::dir},
      {"--name", &Options::name},
      {"--lpage", &Options::lpage},
      {"--ru", &Options::ru},
      {"--user", &Options::user},
      {"--group", &Options::group},
      {"--password-env", &Options::passwordEnv},
      {"--tls-ca-file", &Options::tlsCaFile},
      {"--tls-server-name", &Options::tlsServerName},
      {"--connect-timeout", &Options::connectTimeout},
      {"--io-timeout", &Options::ioTimeout},
      {"--state", &Options::state},
      {"--trace", &Options::trace},
  };
  struct Switch {
    std::string_view flag;
    bool Options::*member;
  };
  static const Switch switches[] = {{"--tls", &Options::tls}, {"--end", &Options::end}};
  for (int i = 1; i < argc; ++i) {
    std::string_view arg = argv[i];
    if (arg == "--help" || arg == "-h") return Parsed::kHelp;
    if (arg.starts_with("--")) {
      std::string_view flag = arg.substr(0, arg.find('='));
      bool isSwitch = false;
      for (const Switch& s : switches) {
        if (s.flag == arg) {
          o.*(s.member) = true;
          isSwitch = true;
        }
      }
      if (isSwitch) continue;
      const Named* hit = nullptr;
      for (const Named& n : named)
        if (n.flag == flag) hit = &n;
      if (!hit) {
        std::fprintf(stderr, "ztk-txr: unknown option %.*s\n", static_cast<int>(flag.size()),
                     flag.data());
        return Parsed::kWrong;
      }
      if (flag.size() < arg.size()) {
        o.*(hit->member) = std::string(arg.substr(flag.size() + 1));
      } else if (i + 1 < argc) {
        o.*(hit->member) = argv[++i];
      } else {
        std::fprintf(stderr, "ztk-txr: %s needs a value\n", argv[i]);
        return Parsed::kWrong;
      }
      continue;
    }
    std::size_t eq = arg.find('=');
    if (eq == std::string_view::npos || eq == 0) {
      std::fprintf(stderr, "ztk-txr: expected FIELD=VALUE, got %s\n", argv[i]);
      return Parsed::kWrong;
    }
    o.fields.emplace_back(std::string(arg.substr(0, eq)), std::string(arg.substr(eq + 1)));
  }
  for (auto [flag, value] : {std::pair{"--host", &o.host}, std::pair{"--port", &o.port},
                             std::pair{"--txr", &o.txr}, std::pair{"--desc", &o.desc}}) {
    if (value->empty()) {
      std::fprintf(stderr, "ztk-txr: %s is required\n", flag);
      return Parsed::kWrong;
    }
  }
  for (auto [flag, value] : {std::pair{"--connect-timeout", &o.connectTimeout},
                             std::pair{"--io-timeout", &o.ioTimeout}}) {
    if (!value->empty() && !isSeconds(*value)) {
      std::fprintf(stderr, "ztk-txr: %s takes whole seconds, 0 to 9999 (0: no limit)\n", flag);
      return Parsed::kWrong;
    }
  }
  for (const std::string* v : {&o.tlsCaFile, &o.tlsServerName}) {
    if (v->find_first_of("\r\n") != std::string::npos) {
      std::fprintf(stderr, "ztk-txr: option values cannot hold line breaks\n");
      return Parsed::kWrong;
    }
  }
  if (o.end && o.state.empty()) {
    std::fprintf(stderr, "ztk-txr: --end needs the --state FILE of the conversation to end\n");
    return Parsed::kWrong;
  }
  return Parsed::kRun;
}

// ---- The temporary folder, removed at the end of the run or on a signal ----

std::mutex gScratchMutex;
fs::path gScratchRoot;  // guarded by gScratchMutex; empty when there is none

void removeScratch() {
  std::lock_guard lock(gScratchMutex);
  if (gScratchRoot.empty()) return;
  std::error_code ec;
  fs::remove_all(gScratchRoot, ec);  // removes the links, never what they lead to
  gScratchRoot.clear();
}

// The signals that stop a run (a time limit such as timeout(1) sends SIGTERM) are taken
// by a thread of their own, which removes the temporary folder before the process ends.
void watchSignals() {
  static sigset_t set;
  sigemptyset(&set);
  for (int s : {SIGINT, SIGTERM, SIGHUP, SIGQUIT, SIGALRM, SIGUSR1, SIGUSR2}) sigaddset(&set, s);
  pthread_sigmask(SIG_BLOCK, &set, nullptr);
  std::thread([] {
    int sig = 0;
    while (sigwait(&set, &sig) != 0) {
    }
    removeScratch();
    _exit(128 + sig);
  }).detach();
}

// A run killed outright (SIGKILL, a machine's time limit) cannot clean up: its folder,
// named with its process ID, is removed by the next run of the same user once no process
// of that ID is left.
void removeStaleScratch(const fs::path& tmp) {
  std::error_code ec;
  for (const auto& e : fs::directory_iterator(tmp, ec)) {
    const std::string name = e.path().filename().string();
    constexpr std::string_view kPrefix = "ztk-txr-";
    if (!name.starts_with(kPrefix)) continue;
    const std::size_t dash = name.find('-', kPrefix.size());
    if (dash == std::string::npos) continue;
    char* end = nullptr;
    const long pid = std::strtol(name.c_str() + kPrefix.size(), &end, 10);
    if (end != name.c_str() + dash || pid <= 0) continue;
    struct stat st {};
    if (::lstat(e.path().c_str(), &st) != 0 || !S_ISDIR(st.st_mode) || st.st_uid != ::getuid())
      continue;
    if (::kill(static_cast<pid_t>(pid), 0) == 0 || errno != ESRCH) continue;
    fs::remove_all(e.path(), ec);
  }
}

bool makeScratch(fs::path& root) {
  std::error_code ec;
  fs::path tmp = fs::temp_directory_path(ec);
  if (ec || tmp.empty()) tmp = "/tmp";
  removeStaleScratch(tmp);
  std::string tmpl = tmp / ("ztk-txr-" + std::to_string(::getpid()) + "-XXXXXX");
  std::lock_guard lock(gScratchMutex);
  if (!mkdtemp(tmpl.data())) {
    std::fprintf(stderr, "ztk-txr: cannot make a temporary folder %s: %s\n", tmpl.c_str(),
                 std::strerror(errno));
    return false;
  }
  gScratchRoot = root = tmpl;
  return true;
}

// ---- Where things are ----

fs::path programDir() {
  std::error_code ec;
  fs::path exe = fs::read_symlink("/proc/self/exe", ec);
  return ec ? fs::path() : exe.parent_path();
}

bool holdsTables(const fs::path& dir) {
  std::error_code ec;
  for (const auto& e : fs::directory_iterator(dir, ec))
    if (e.path().extension() == ".tbl") return true;
  return false;
}

std::string readFile(const fs::path& path, bool& ok) {
  std::ifstream in(path, std::ios::binary);
  std::ostringstream text;
  text << in.rdbuf();
  ok = static_cast<bool>(in) || in.eof();
  return text.str();
}

bool writeFile(const fs::path& path, const std::string& text, mode_t mode) {
  int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, mode);
  if (fd < 0) return false;
  std::size_t done = 0;
  while (done < text.size()) {
    ssize_t n = ::write(fd, text.data() + done, text.size() - done);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) break;
    done += static_cast<std::size_t>(n);
  }
  return ::close(fd) == 0 && done == text.size();
}

// The registry file in force, as the driver finds it; `named` tells whether the
// environment named it.
fs::path registryInForce(bool& named) {
  const char* env = std::getenv("ZTK_REGISTRY");
  named = env != nullptr && *env != '\0';
  return named ? fs::path(env) : fs::path("/etc/ztk/registry");
}

// ---- The conversation state kept between calls ----

struct Conversation {
  std::string values[std::size(kHiddenNames)];  // as kHiddenNames
  bool running = false;                         // the file holds a running conversation
};

bool loadConversation(const fs::path& file, Conversation& c) {
  std::error_code ec;
  if (!fs::exists(file, ec)) return true;
  bool ok = false;
  std::istringstream in(readFile(file, ok));
  if (!ok) {
    std::fprintf(stderr, "ztk-txr: cannot read %s\n", file.c_str());
    return false;
  }
  std::string line;
  int found = 0;
  while (std::getline(in, line)) {
    if (line.empty() || line[0] == '#') continue;
    std::size_t eq = line.find('=');
    for (std::size_t i = 0; eq != std::string::npos && i < std::size(kHiddenNames); ++i) {
      if (line.compare(0, eq, kHiddenNames[i]) == 0) {
        c.values[i] = line.substr(eq + 1);
        ++found;
      }
    }
  }
  if (found != static_cast<int>(std::size(kHiddenNames))) {
    std::fprintf(stderr,
                 "ztk-txr: %s is not a conversation state of ztk-txr; remove it to start a new "
                 "conversation\n",
                 file.c_str());
    return false;
  }
  c.running = true;
  return true;
}

bool saveConversation(const fs::path& file, const Conversation& c) {
  std::string text = "# ztk-txr conversation state: the hidden values of its last page\n";
  for (std::size_t i = 0; i < std::size(kHiddenNames); ++i)
    text += std::string(kHiddenNames[i]) + "=" + c.values[i] + "\n";
  fs::path tmp = file;
  tmp += ".new";
  std::error_code ec;
  if (!writeFile(tmp, text, 0600) || (fs::rename(tmp, file, ec), ec)) {
    fs::remove(tmp, ec);
    std::fprintf(stderr, "ztk-txr: cannot write %s\n", file.c_str());
    return false;
  }
  return true;
}

// ---- Output ----

std::string nodeText(const ZTKLNode* n) {
  return n && n->data && n->length > 0 ? std::string(n->data, static_cast<std::size_t>(n->length))
                                       : std::string();
}

// The first error the trace log records with another code than the one shown: the cause
// the shown code stands for ("9724 The connect request was rejected.").
std::string rootCause(const fs::path& traceLog, const std::string& shownCode) {
  bool ok = false;
  std::istringstream in(readFile(traceLog, ok));
  std::string line;
  constexpr std::string_view kMark = "<< ERROR >> ";
  while (std::getline(in, line)) {
    std::size_t at = line.find(kMark);
    if (at == std::string::npos) continue;
    std::string rest = line.substr(at + kMark.size());
    std::size_t colon = rest.find(" : ");
    if (colon == std::string::npos) continue;
    std::string code = rest.substr(0, colon);
    if (code == shownCode) continue;
    return code + " " + rest.substr(colon + 3);
  }
  return {};
}

// Host-side failures (2700..2799 and the connection layer's 97xx) name the host they were
// about; "Host not found" names the host itself.
std::string hostNote(const std::string& cause, const Options& o) {
  if (cause.starts_with("9712 ")) return " (unknown host " + o.host + ")";
  if (cause.starts_with("97")) return " (" + o.host + ":" + o.port + ")";
  return {};
}

struct Outcome {
  int status = kExitOk;
  std::string code;  // the error code, empty for an output page
  ZTKDList* list = nullptr;
};

Outcome report(ZTKDList* result, const fs::path& traceLog, const Options& o) {
  Outcome out;
  out.list = result;
  if (result->name && std::strcmp(result->name, "ZTKErrOut") == 0) {
    out.status = kExitTransactionFailed;
    out.code = nodeText(result->findNamed("ErrCode"));
    const std::string text = nodeText(result->findNamed("ErrString"));
    std::string cause = rootCause(traceLog, out.code);
    std::string line = "error " + out.code + ": " + text;
    if (!cause.empty()) line += " \u2014 " + cause + hostNote(cause, o);
    std::printf("%s\n", line.c_str());
    // The history: one 100-character record per line, trailing blanks dropped.
    const std::string history = nodeText(result->findNamed("ErrBuffer"));
    for (std::size_t at = 0; at + 100 <= history.size(); at += 100) {
      std::string_view rec(history.data() + at, 100);
      rec = rec.substr(0, rec.find_last_not_of(' ') + 1);
      std::printf("  %.*s\n", static_cast<int>(rec.size()), rec.data());
    }
    return out;
  }
  const char* name = result->name ? result->name : "";
  const char* amp = std::strchr(name, '&');
  std::printf("page %s\n", amp ? amp + 1 : name);
  for (ZTKLNode* n = result->first; n; n = n->next) {
    const std::string value = nodeText(n);
    std::printf("%s=%s\n", n->name ? n->name : "", value.c_str());
  }
  return out;
}

// ---- The run ----

class Run {
 public:
  explicit Run(Options o) : o_(std::move(o)) {}
  ~Run() {
    delete format_;
    removeScratch();
  }
  int go();

 private:
  bool findDescriptor();
  bool findInstallation();
  bool buildView();
  bool writeRegistry();
  void prepare(ZTKTranIn& request);
  int finish(Outcome& out);
  void keepTrace();
  bool conversationFileLeft() const;

  Options o_;
  ZTKPGFFormat* format_ = nullptr;
  std::string descPath_;
  bool conversational_ = false;
  Conversation conv_;
  fs::path stateFile_;
  fs::path stateData_;   // our own ztkdata/ beside the state file, when there is no installation
  fs::path installDir_;  // the real installation directory; empty: the installed tables
  fs::path tablesDir_;   // with an empty installDir_: the tables
  fs::path registry_;    // the registry in force, when there is one
  fs::path root_, view_, traceLog_;
};

bool Run::findDescriptor() {
  std::error_code ec;
  descPath_ = o_.desc;
  if (!fs::exists(descPath_, ec) && o_.desc.find('/') == std::string::npos) {
    std::string installed = installedDescriptor(o_.desc);
    if (!installed.empty()) descPath_ = installed;
  }
  format_ = new ZTKPGFFormat;
  ZTKError err(nullptr);
  if (format_->load(descPath_.c_str(), &err) != 0) {
    std::fprintf(stderr, "ztk-txr: %s: error %d: %s\n", descPath_.c_str(), err.error(),
                 err.errorStr() ? err.errorStr() : "");
    return false;
  }
  conversational_ = format_->tranOptions != 0 && format_->nonConversational == 0;
  if (conversational_ && o_.state.empty()) {
    std::fprintf(stderr,
                 "ztk-txr: %s is a conversation of several screens: give --state FILE, which "
                 "keeps it between calls (and --end to end it)\n",
                 descPath_.c_str());
    return false;
  }
  return true;
}

// The installation directory: --dir, else the one the registry in force names (BASE_DIR),
// else none: the installed tables and folders of the temporary view.  A registry without
// BASE_DIR may hold connection settings only.
bool Run::findInstallation() {
  bool named = false;
  fs::path reg = registryInForce(named);
  std::error_code ec;
  bool namesBase = false;
  if (fs::exists(reg, ec)) {
    bool ok = false;
    std::string text = readFile(reg, ok);
    for (char& c : text) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
    namesBase = text.find("BASE_DIR") != std::string::npos;
    if (!ok) {
      std::fprintf(stderr, "ztk-txr: cannot read the registry file %s\n", reg.c_str());
      return false;
    }
    registry_ = reg;
  } else if (named) {
    std::fprintf(stderr,
                 "ztk-txr: the registry file %s (ZTK_REGISTRY) does not exist: correct "
                 "ZTK_REGISTRY, or unset it and give --dir\n",
                 reg.c_str());
    return false;
  }
  if (!o_.dir.empty()) {
    installDir_ = fs::absolute(o_.dir, ec);
    if (ec || !fs::is_directory(installDir_)) {
      std::fprintf(stderr, "ztk-txr: --dir %s is not a directory\n", o_.dir.c_str());
      return false;
    }
  } else if (namesBase) {
    ZTKTranIn probe(nullptr);
    ZTKTran tran(&probe);
    char* path = tran.getZTKPath();
    if (!path) {
      std::fprintf(stderr,
                   "ztk-txr: the registry file %s names no usable installation (BASE_DIR): "
                   "correct it, or give --dir\n",
                   registry_.c_str());
      return false;
    }
    installDir_ = path;
    std::free(path);
  }
  if (!installDir_.empty()) {
    if (!holdsTables(installDir_)) {
      std::string tables = installedTablesDir();
      std::fprintf(stderr, "ztk-txr: %s holds no conversion tables (*.tbl)%s%s\n",
                   installDir_.c_str(), tables.empty() ? "" : ": copy them there from ",
                   tables.empty() ? "" : tables.c_str());
      return false;
    }
    return true;
  }
  tablesDir_ = installedTablesDir();
  if (tablesDir_.empty()) {
    std::fprintf(stderr,
                 "ztk-txr: no conversion tables found beside the program: give --dir with an "
                 "installation directory\n");
    return false;
  }
  return true;
}

// The view: BASE/samples/Txrzepa/Portico/ with a link for every entry of the installation
// directory (or every installed table) and a trace/ of its own.
bool Run::buildView() {
  std::error_code ec;
  view_ = root_ / "base" / "samples" / "Txrzepa" / "Portico";
  fs::create_directories(view_ / "trace", ec);
  if (ec) return false;
  const fs::path source = installDir_.empty() ? tablesDir_ : installDir_;
  for (const auto& e : fs::directory_iterator(source, ec)) {
    const fs::path name = e.path().filename();
    if (name == "trace" || (installDir_.empty() && name.extension() != ".tbl")) continue;
    fs::create_symlink(e.path(), view_ / name, ec);
    if (ec) return false;
  }
  if (ec) return false;
  if (installDir_.empty()) {
    // Conversation state files: beside the state file, so that they outlive this run.
    if (!stateData_.empty()) {
      if (::mkdir(stateData_.c_str(), 0700) != 0 && errno != EEXIST) return false;
      fs::create_directory_symlink(fs::absolute(stateData_), view_ / "ztkdata", ec);
    } else {
      fs::create_directory(view_ / "ztkdata", ec);
    }
    if (ec) return false;
  }
  traceLog_ = view_ / "trace" / ((o_.name.empty() ? std::string("trace") : o_.name) + ".tmp");
  return writeFile(traceLog_, "", 0600);
}

// A copy of the registry in force, then BASE_DIR naming the view and the connection
// settings given as options: later values of a name win, so every other value stays in
// force.
bool Run::writeRegistry() {
  std::string text;
  if (!registry_.empty()) {
    bool ok = false;
    text = readFile(registry_, ok);
    if (!ok) return false;
    text += "\n";
  }
  text += std::string(kRegistryKey) + "\nBASE_DIR = REG_SZ:" + (root_ / "base").string() + "\n";
  auto add = [&text](const char* name, const std::string& value) {
    if (!value.empty()) text += std::string(name) + " = REG_SZ:" + value + "\n";
  };
  add("TLS", o_.tls ? "REQUIRED" : "");
  add("TLSCAFILE", o_.tlsCaFile);
  add("TLSSERVERNAME", o_.tlsServerName);
  add("CONNECTTIMEOUT", o_.connectTimeout);
  add("IOTIMEOUT", o_.ioTimeout);
  const fs::path path = root_ / "registry";
  if (!writeFile(path, text, 0600)) return false;
  setenv("ZTK_REGISTRY", path.c_str(), 1);
  return true;
}

void Run::prepare(ZTKTranIn& request) {
  request.setHost(o_.host.c_str());
  request.setPort(o_.port.c_str());
  request.setTXR(o_.txr.c_str());
  if (!o_.user.empty()) request.setUser(o_.user.c_str());
  if (!o_.group.empty()) request.setGroup(o_.group.c_str());
  if (conv_.running) {
    request.setConvIDFN(conv_.values[0].c_str());
    request.setRUname(conv_.values[1].c_str());
    request.setDateTime(conv_.values[2].c_str());
    request.setMillisecs(conv_.values[3].c_str());
    request.setInLPageName(conv_.values[4].c_str());
    request.setZtkTerm(o_.end ? "ZTKEND" : "ZTKCONT");
  } else {
    char ruName[9] = {};
    if (o_.ru.empty()) ZTKUtil().getRUname(ruName);
    request.setRUname(o_.ru.empty() ? ruName : o_.ru.c_str());
    if (!o_.lpage.empty()) request.setInLPageName(o_.lpage.c_str());
    if (conversational_) {
      request.setConvIDFN(kInit);
      request.setDateTime(kInit);
      request.setMillisecs(kInit);
      request.setZtkTerm("ZTKCONT");
    }
  }
}

// Whether the conversation of the state file still has its state file in the installation.
bool Run::conversationFileLeft() const {
  if (!conv_.running) return false;
  std::error_code ec;
  return fs::exists(view_ / "ztkdata" / (conv_.values[0] + ".DAT"), ec);
}

// The user's own trace log (trace/NAME.tmp of the installation, or --trace) gets this
// request's log.
void Run::keepTrace() {
  fs::path target = o_.trace;
  std::error_code ec;
  if (target.empty() && !installDir_.empty()) {
    fs::path wanted = installDir_ / "trace" / traceLog_.filename();
    if (fs::exists(wanted, ec)) target = wanted;
  }
  if (target.empty()) return;
  bool ok = false;
  const std::string log = readFile(traceLog_, ok);
  std::ofstream out(target, std::ios::app | std::ios::binary);
  out << log;
  if (!out) std::fprintf(stderr, "ztk-txr: cannot append the trace log to %s\n", target.c_str());
}

int Run::finish(Outcome& out) {
  int status = out.status;
  keepTrace();
  if (!o_.state.empty()) {
    Conversation next;
    bool ended = false;
    if (out.code.empty()) {
      for (std::size_t i = 0; i < std::size(kHiddenNames); ++i)
        next.values[i] = nodeText(out.list->findNamed(kHiddenNames[i]));
      ended = next.values[0].empty() || next.values[0] == kExit;
    } else {
      if (o_.end && out.code == std::to_string(kUserEnded)) status = kExitOk;
      // A failure that left the conversation's file behind (an abort that could not be
      // sent) keeps the state, so that the next call continues or ends it.
      ended = !conversationFileLeft();
      next = conv_;
    }
    std::error_code ec;
    if (ended) {
      fs::remove(stateFile_, ec);
      if (!stateData_.empty()) fs::remove_all(stateData_, ec);
      if (conv_.running || out.code.empty()) std::printf("conversation ended\n");
    } else {
      next.running = true;
      if (!saveConversation(stateFile_, next)) status = kExitUsage;
      if (!out.code.empty())
        std::printf("conversation still open: run again with --state %s, or add --end\n",
                    stateFile_.c_str());
    }
  }
  return status;
}

int Run::go() {
  if (!o_.state.empty()) {
    stateFile_ = o_.state;
    if (!loadConversation(stateFile_, conv_)) return kExitUsage;
    if (o_.end && !conv_.running) {
      std::fprintf(stderr, "ztk-txr: %s holds no running conversation to end\n",
                   stateFile_.c_str());
      return kExitUsage;
    }
  }
  if (!findDescriptor() || !findInstallation()) return kExitUsage;
  if (installDir_.empty() && !o_.state.empty()) {
    stateData_ = stateFile_;
    stateData_ += ".ztkdata";
  }
  if (!makeScratch(root_)) return kExitUsage;
  if (!buildView() || !writeRegistry()) {
    std::fprintf(stderr, "ztk-txr: cannot prepare the temporary folder %s\n", root_.c_str());
    return kExitUsage;
  }

  ZTKTranIn request(o_.name.empty() ? nullptr : o_.name.c_str());
  prepare(request);
  if (!o_.passwordEnv.empty()) {
    const char* password = std::getenv(o_.passwordEnv.c_str());
    if (!password) {
      std::fprintf(stderr, "ztk-txr: %s is not set\n", o_.passwordEnv.c_str());
      return kExitUsage;
    }
    request.setPassword(password);
  }
  for (auto& [field, value] : o_.fields) request.setAttr(field.c_str(), value.c_str());

  ZTKDList* formValues = request.exportList();
  ZTKTran tran(&request);
  Outcome out = report(tran.doTXR(formValues, format_), traceLog_, o_);
  int status = finish(out);
  out.list->deleteAll();
  delete out.list;
  return status;
}

}  // namespace

std::string installedTablesDir() {
  const fs::path exe = programDir();
  std::vector<fs::path> places;
  if (!exe.empty()) {
    places.push_back(exe / ".." / "share" / "ztk" / "tables");
    places.push_back(exe / ".." / ".." / "share" / "ztk" / "tables");  // the build tree
  }
  places.push_back(fs::path(ZTK_TXR_DATADIR) / "tables");
  for (const fs::path& p : places)
    if (holdsTables(p)) return fs::weakly_canonical(p).string();
  return {};
}

std::string installedDescriptor(const std::string& name) {
  const fs::path exe = programDir();
  const std::string file = name.ends_with(".desc") ? name : name + ".desc";
  std::vector<fs::path> places;
  if (!exe.empty()) places.push_back(exe / ".." / "share" / "ztk" / "descriptors");
  places.push_back(fs::path(ZTK_TXR_DATADIR) / "descriptors");
  places.push_back(fs::path(ZTK_TXR_SOURCE_DESCRIPTORS));  // the build tree's sources
  std::error_code ec;
  for (const fs::path& p : places)
    if (fs::is_regular_file(p / file, ec)) return fs::weakly_canonical(p / file).string();
  return {};
}

int runCommand(int argc, char** argv) {
  Options o;
  switch (parse(argc, argv, o)) {
    case Parsed::kHelp:
      std::fputs(kUsage, stdout);
      return kExitOk;
    case Parsed::kWrong:
      std::fputs(kUsage, stderr);
      return kExitUsage;
    case Parsed::kRun:
      break;
  }
  watchSignals();
  Run run(std::move(o));
  return run.go();
}

}  // namespace txr
