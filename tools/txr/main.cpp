// ztk-txr: runs one host transaction from the command line through the transaction
// driver and prints its output fields or its error list.  See README.md beside this file.
#include <stdlib.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <string>
#include <string_view>
#include <vector>

#include <ztk/ZTKDList.h>
#include <ztk/ZTKError.h>
#include <ztk/ZTKTran.h>
#include <ztk/ZTKTranIn.h>
#include <ztk/ZTKUtil.h>
#include <ztk/ztkpgf.h>

#include "reap.h"

namespace {

namespace fs = std::filesystem;

constexpr int kExitOk = 0;
constexpr int kExitTransactionFailed = 1;
constexpr int kExitUsage = 2;

constexpr const char* kUsage =
    "usage: ztk-txr --host HOST --port PORT --txr TXRNAME --desc DESCRIPTOR\n"
    "               [--dir INSTALLDIR] [--name TRANNAME] [--lpage LPAGE] [--ru RUNAME]\n"
    "               [--user USERID] [--group GROUP] [--password-env VARIABLE]\n"
    "               [FIELD=VALUE ...]\n";

struct Options {
  std::string host, port, txr, desc, dir, name, lpage, ru, user, group, passwordEnv;
  std::vector<std::pair<std::string, std::string>> fields;
};

// Options take their value from the next argument or after "=" ("--host=h").
bool parse(int argc, char** argv, Options& o) {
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
  };
  for (int i = 1; i < argc; ++i) {
    std::string_view arg = argv[i];
    if (arg == "--help" || arg == "-h") return false;
    if (arg.starts_with("--")) {
      std::string_view flag = arg.substr(0, arg.find('='));
      const Named* hit = nullptr;
      for (const Named& n : named)
        if (n.flag == flag) hit = &n;
      if (!hit) {
        std::fprintf(stderr, "ztk-txr: unknown option %.*s\n", static_cast<int>(flag.size()),
                     flag.data());
        return false;
      }
      if (flag.size() < arg.size()) {
        o.*(hit->member) = std::string(arg.substr(flag.size() + 1));
      } else if (i + 1 < argc) {
        o.*(hit->member) = argv[++i];
      } else {
        std::fprintf(stderr, "ztk-txr: %s needs a value\n", argv[i]);
        return false;
      }
      continue;
    }
    std::size_t eq = arg.find('=');
    if (eq == std::string_view::npos || eq == 0) {
      std::fprintf(stderr, "ztk-txr: expected FIELD=VALUE, got %s\n", argv[i]);
      return false;
    }
    o.fields.emplace_back(std::string(arg.substr(0, eq)), std::string(arg.substr(eq + 1)));
  }
  for (auto [flag, value] : {std::pair{"--host", &o.host}, std::pair{"--port", &o.port},
                             std::pair{"--txr", &o.txr}, std::pair{"--desc", &o.desc}}) {
    if (value->empty()) {
      std::fprintf(stderr, "ztk-txr: %s is required\n", flag);
      return false;
    }
  }
  return true;
}

// Points the driver at `dir` as its installation directory for this process: a scratch
// registry file whose BASE_DIR leads, through a symbolic link, to `dir`.
class ScratchRegistry {
 public:
  bool make(const std::string& dir) {
    std::error_code ec;
    fs::path target = fs::absolute(dir, ec);
    if (ec || !fs::is_directory(target)) {
      std::fprintf(stderr, "ztk-txr: %s is not a directory\n", dir.c_str());
      return false;
    }
    fs::path tmp = fs::temp_directory_path(ec);
    std::string tmpl = (tmp.empty() ? fs::path("/tmp") : tmp) / "ztk-txr-XXXXXX";
    if (!mkdtemp(tmpl.data())) {
      std::perror("ztk-txr: mkdtemp");
      return false;
    }
    root_ = tmpl;
    fs::path base = root_ / "base";
    fs::create_directories(base / "samples" / "Txrzepa", ec);
    if (!ec) fs::create_directory_symlink(target, base / "samples" / "Txrzepa" / "Portico", ec);
    fs::path registry = root_ / "registry";
    std::ofstream out(registry);
    out << "[SOFTWARE\\Corvane\\ObjectHarbor\\CURRENT_VERSION]\nBASE_DIR = REG_SZ:" << base.string()
        << "\n";
    out.close();
    if (ec || !out) {
      std::fprintf(stderr, "ztk-txr: cannot prepare a registry file in %s\n", root_.c_str());
      return false;
    }
    setenv("ZTK_REGISTRY", registry.c_str(), 1);
    return true;
  }
  ~ScratchRegistry() {
    if (root_.empty()) return;
    std::error_code ec;
    fs::remove_all(root_, ec);  // removes the link, never what it points at
  }

 private:
  fs::path root_;
};

// The format object of the transaction, from its descriptor file; null after printing why
// it cannot be loaded.
ZTKPGFFormat* loadFormat(const char* path) {
  auto* format = new ZTKPGFFormat;
  ZTKError err(nullptr);
  if (format->load(path, &err) != 0) {
    std::fprintf(stderr, "ztk-txr: %s: error %d: %s\n", path, err.error(),
                 err.errorStr() ? err.errorStr() : "");
    delete format;
    return nullptr;
  }
  return format;
}

void printData(const ZTKLNode* n) {
  if (n->data && n->length > 0)
    std::fwrite(n->data, 1, static_cast<std::size_t>(n->length), stdout);
}

int report(ZTKDList* result) {
  int rc = kExitOk;
  if (result->name && std::strcmp(result->name, "ZTKErrOut") == 0) {
    rc = kExitTransactionFailed;
    ZTKLNode* code = result->findNamed("ErrCode");
    ZTKLNode* text = result->findNamed("ErrString");
    ZTKLNode* history = result->findNamed("ErrBuffer");
    std::fputs("error ", stdout);
    if (code) printData(code);
    std::fputs(": ", stdout);
    if (text) printData(text);
    std::fputc('\n', stdout);
    // The history: one 100-character record per line, trailing blanks dropped.
    for (int at = 0; history && history->data && at + 100 <= history->length; at += 100) {
      std::string_view rec(history->data + at, 100);
      rec = rec.substr(0, rec.find_last_not_of(' ') + 1);
      std::printf("  %.*s\n", static_cast<int>(rec.size()), rec.data());
    }
  } else {
    const char* name = result->name ? result->name : "";
    const char* amp = std::strchr(name, '&');
    std::printf("page %s\n", amp ? amp + 1 : name);
    for (ZTKLNode* n = result->first; n; n = n->next) {
      std::printf("%s=", n->name ? n->name : "");
      printData(n);
      std::fputc('\n', stdout);
    }
  }
  result->deleteAll();
  delete result;
  return rc;
}

}  // namespace

int main(int argc, char** argv) {
  if (argc > 1 && std::string_view(argv[1]) == "reap") return reapCommand(argc - 1, argv + 1);
  Options o;
  if (!parse(argc, argv, o)) {
    std::fputs(kUsage, stderr);
    return kExitUsage;
  }
  ScratchRegistry registry;
  if (!o.dir.empty() && !registry.make(o.dir)) return kExitUsage;

  ZTKPGFFormat* format = loadFormat(o.desc.c_str());
  if (!format) return kExitUsage;

  ZTKTranIn request(o.name.empty() ? nullptr : o.name.c_str());
  request.setHost(o.host.c_str());
  request.setPort(o.port.c_str());
  request.setTXR(o.txr.c_str());
  char ruName[9] = {};
  if (o.ru.empty()) ZTKUtil().getRUname(ruName);
  request.setRUname(o.ru.empty() ? ruName : o.ru.c_str());
  if (!o.user.empty()) request.setUser(o.user.c_str());
  if (!o.group.empty()) request.setGroup(o.group.c_str());
  if (!o.passwordEnv.empty()) {
    const char* password = std::getenv(o.passwordEnv.c_str());
    if (!password) {
      std::fprintf(stderr, "ztk-txr: %s is not set\n", o.passwordEnv.c_str());
      delete format;
      return kExitUsage;
    }
    request.setPassword(password);
  }
  if (!o.lpage.empty()) request.setInLPageName(o.lpage.c_str());
  for (auto& [field, value] : o.fields) request.setAttr(field.c_str(), value.c_str());

  ZTKDList* formValues = request.exportList();
  ZTKTran tran(&request);
  int rc = report(tran.doTXR(formValues, format));
  delete format;
  return rc;
}
