// ztk-txr reap --older-than AGE [--dry-run]: aborts on the host, and removes the state
// files of, the conversations of the registry's installation whose last page is at least
// AGE old.  One line per such conversation on standard output.
#include "txr.h"

#include <cstdio>
#include <cstdlib>
#include <string>
#include <string_view>

#include <ztk/ZTKReaper.h>
#include <ztk/ZTKTran.h>

namespace txr {
namespace {

constexpr const char* kUsage =
    "usage: ztk-txr reap --older-than AGE [--dry-run]\n"
    "  AGE: seconds, or a number with s, m, h or d (30m, 2h)\n";

}  // namespace

int reapCommand(int argc, char** argv) {
  constexpr int kExitFailed = kExitTransactionFailed;
  std::string age;
  bool dryRun = false;
  for (int i = 1; i < argc; ++i) {
    std::string_view arg = argv[i];
    if (arg == "--dry-run") {
      dryRun = true;
    } else if (arg == "--older-than" && i + 1 < argc) {
      age = argv[++i];
    } else if (arg.starts_with("--older-than=")) {
      age = std::string(arg.substr(arg.find('=') + 1));
    } else {
      std::fputs(kUsage, stderr);
      return kExitUsage;
    }
  }
  int64_t seconds = 0;
  if (ZTKReaper::parseAge(age.c_str(), &seconds) == 0) {
    std::fprintf(stderr, "ztk-txr reap: %s is no age\n%s", age.empty() ? "\"\"" : age.c_str(),
                 kUsage);
    return kExitUsage;
  }
  ZTKTran tran(nullptr);
  char* dir = tran.getZTKPath();
  if (dir == nullptr) {
    std::fputs(
        "ztk-txr reap: no installation directory: set BASE_DIR in the registry file "
        "(ZTK_REGISTRY, default /etc/ztk/registry)\n",
        stderr);
    return kExitFailed;
  }
  const ZTKReaper::Counts counts = ZTKReaper::reap(
      dir, seconds, dryRun ? 1 : 0, [](void*, const char* line) { std::printf("%s\n", line); },
      nullptr);
  std::free(dir);
  std::printf("%s %d, kept %d, failed %d\n", dryRun ? "would reap" : "reaped", counts.reaped,
              counts.kept, counts.failed);
  return counts.failed == 0 ? kExitOk : kExitFailed;
}

}  // namespace txr
