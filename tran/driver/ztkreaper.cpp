// ZTKReaper (see ztk/ZTKReaper.h).
//
// Per state file: try the writers' lock without waiting (a file a request is writing is in
// use: kept), read the file (the readers' shared lock), and when its last page is old
// enough take the writers' lock again, check that the name still leads to the same file (a
// rewrite replaces the file: the conversation has moved on), abort the conversation on the
// host over a connection of its own, and remove the file while the lock is held.  A
// request that reads the file meanwhile waits for the lock and then finds it gone.
#include <ztk/ZTKReaper.h>

#include <dirent.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <bit>
#include <cerrno>
#include <charconv>
#include <cstdlib>
#include <cstring>
#include <string>
#include <string_view>
#include <vector>

#include <ztk/TXRClient.h>
#include <ztk/ZTKConvState.h>
#include <ztk/ZTKConverter.h>
#include <ztk/ZTKError.h>
#include <ztk/ZTKSegments.h>
#include <ztk/ZTKTran.h>
#include <ztk/ZTKUtil.h>

#include "registry/ztk_registry.h"
#include "ztkconvstate_fs.h"
#include "ztkconvstate_lock.h"
#include "ztkconvstore.h"
#include "ztktran_codes.h"
#include "ztktran_work.h"

namespace {

using ztk::kStaleTempSeconds;
using ztk::lockStateFile;
using ztk::removeStaleTemps;
using Counts = ZTKReaper::Counts;
using Code = ztk::TranCode;
using ztk::codeNumber;

// Hands one line to the caller's function, when there is one.
struct Lines {
  ZTKReaper::LineFn fn;
  void* context;
  void operator()(const std::string& text) const {
    if (fn != nullptr) fn(context, text.c_str());
  }
};

constexpr const char* kBaseKey = "SOFTWARE\\Corvane\\ObjectHarbor\\CURRENT_VERSION";
constexpr int64_t kMaxAge = int64_t{366} * 86400;
constexpr int kIdSize = 16;
constexpr int kHalf = 8;
// The abort carries only names (RU name, TXR name) of A-Z and 0-9, which every host code
// page of the converter writes alike: the language of the sample descriptors serves all.
constexpr ZTKCnvsn kAbortLanguage = 2;
constexpr int kLocalByteOrder = std::endian::native == std::endian::little ? 1 : 2;
// Without settings of its own the reaper does not wait on a host for ever: one
// conversation that hangs must not hold the rest.
constexpr const char* kConnectSeconds = "10";
constexpr const char* kIoSeconds = "30";

struct Freer {
  void operator()(void* p) const { std::free(p); }
};

// The ConvID of a state file name "NAME.DAT", empty for any other name.
std::string convIDOf(std::string_view file) {
  constexpr std::string_view kDat = ".DAT";
  if (file.size() <= kDat.size() || file.substr(file.size() - kDat.size()) != kDat) return {};
  std::string_view id = file.substr(0, file.size() - kDat.size());
  if (id.size() > 8) return {};
  for (char c : id)
    if (!((c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9'))) return {};
  return std::string(id);
}

std::string errorText(ZTKError& err) {
  const char* text = err.errorStr();
  return std::to_string(err.error()) + " " + (text ? text : "");
}

// Sends the abort of the conversation `state` describes over a new connection; "" when
// it went out, else why not.
std::string abortOnHost(const char* installDir, ztk::reg::Key* registry, ZTKConvState& state) {
  ZTKError err(nullptr);
  ZTKConverter converter(installDir);
  if (converter.open(kAbortLanguage, kLocalByteOrder, &err) != 0 || err.error() != 0)
    return errorText(err);
  TXRClient client(ZTK_ROVA, &converter);
  const std::string port = std::to_string(state.getPort());
  unsigned char id[kIdSize];
  std::memset(id, ' ', kIdSize);
  if (state.getConvIDP1()) std::memcpy(id, state.getConvIDP1(), kHalf);
  if (state.getConvIDP2()) std::memcpy(id + kHalf, state.getConvIDP2(), kHalf);
  ZTKByteValue convID(id, kIdSize);
  const std::pair<const char*, const char*> options[] = {
      {"HOSTNAME", state.getHostName()}, {"PORT", port.c_str()},
      {"TXRNAME", state.getDataStore()}, {"RUNAME", state.getRUName()},
      {"PASSDATATYPE", "PASSWORDTEXT"},  {"SYNCLEVEL", "NONE"},
      {"CONNTYPE", "NONPERSISTENT"},     {"TRANTYPE", "CONVERSATION"},
      {"CONVSTATE", "INCONVERSATION"},   {"CONNECTTIMEOUT", kConnectSeconds},
      {"IOTIMEOUT", kIoSeconds},
  };
  for (const auto& [name, value] : options)
    if (client.setStringOption(name, value, &err) != 0) return errorText(err);
  if (client.setByteOption("CONVID", &convID, &err) != 0) return errorText(err);
  if (!ztkTranConnectionOptions(registry, &client, &err)) return errorText(err);
  if (client.connect(&err) != 0 || err.error() != 0) return errorText(err);
  if (client.exitConversation(ZTK_ABORT, &err) != 0 || err.error() != 0) {
    std::string why = errorText(err);
    ZTKError ignored(nullptr);
    client.disconnect(&ignored);
    return why;
  }
  ZTKError ignored(nullptr);
  client.disconnect(&ignored);
  converter.close(&ignored);
  return {};
}

bool sameInode(const struct stat& a, const struct stat& b) {
  return a.st_dev == b.st_dev && a.st_ino == b.st_ino;
}

// Takes and releases the writers' lock of `path` to see whether a request holds it, noting
// the file's identity in *st.  False (with a line when it is no plain disappearance) when
// the file cannot be reaped now.
bool lockedFile(const std::string& path, const std::string& id, struct stat* st, const Lines& line,
                Counts& counts) {
  const int fd = lockStateFile(path.c_str());
  if (fd < 0) {
    if (errno == ENOENT) return false;
    if (errno == EWOULDBLOCK) {
      line("kept " + id + ": in use");
      ++counts.kept;
    } else {
      line("failed " + id + ": " + std::strerror(errno) + "; left as it is");
      ++counts.failed;
    }
    return false;
  }
  const bool ok = ::fstat(fd, st) == 0;
  ::close(fd);
  return ok;
}

// The one line naming a conversation old enough to reap.
std::string describe(const std::string& id, int64_t age, ZTKConvState& state) {
  return id + " (last page " + std::to_string(age) + "s ago, " +
         (state.getHostName() ? state.getHostName() : "?") + ":" + std::to_string(state.getPort()) +
         " " + (state.getDataStore() ? state.getDataStore() : "?") + ")";
}

// The records of a conversation store (Redis) have no lock: a record old enough is claimed
// by a compare-and-set rewrite of its time stamp (a request that read it before then fails
// its own rewrite; one that reads it after finds its page out of step), aborted on the
// host, and then removed only while it still holds the claimed text.
// Whether the record `id`, read into `state` with `err`, is to be reaped now: one ended
// meanwhile or younger than the limit is passed over, an unreadable one counted as failed,
// and in a dry run a due one reported and counted.  `what` takes its description.
bool dueForReap(const std::string& id, ZTKConvState& state, ZTKError& err, int64_t olderThanSeconds,
                bool dryRun, const Lines& line, Counts& counts, std::string& what) {
  if (err.error() == codeNumber(Code::StateFileNotFound))
    return false;  // ended by its own request meanwhile
  if (err.error() != 0) {
    line("failed " + id + ": unreadable (" + errorText(err) + "); left as it is");
    ++counts.failed;
    return false;
  }
  ZTKtimeb now{};
  ZTKUtil().ZTKftime(&now);
  const int64_t age = now.seconds - state.getDateTime();
  if (age < olderThanSeconds) return false;
  what = describe(id, age, state);
  if (!dryRun) return true;
  line("would reap " + what);
  ++counts.reaped;
  return false;
}

Counts reapStore(const ztk::store::Settings& store, const char* installDir,
                 int64_t olderThanSeconds, int dryRun, const Lines& line) {
  Counts counts;
  std::vector<std::string> ids;
  std::string why;
  if (!ztk::store::conversationIDs(store, &ids, &why)) {
    line("failed: cannot list the conversation store: " + why);
    ++counts.failed;
    return counts;
  }
  std::sort(ids.begin(), ids.end());
  ztk::reg::Key* registry = nullptr;
  if (!dryRun && ztk::reg::openKey(kBaseKey, &registry) != ztk::reg::Status::ok) registry = nullptr;
  for (const std::string& id : ids) {
    ZTKError err(nullptr);
    ZTKConvState state(installDir, id.c_str(), &err);
    std::string what;
    if (!dueForReap(id, state, err, olderThanSeconds, dryRun != 0, line, counts, what)) continue;
    const uint16_t millis = state.getMillisecs();
    state.setMillisecs(static_cast<uint16_t>((millis + 1) % 1000));
    state.updateState(&err);
    if (err.error() == codeNumber(Code::UpdatePermissionDenied) ||
        err.error() == codeNumber(Code::UpdateStateFileNotFound)) {
      if (err.error() == codeNumber(Code::UpdatePermissionDenied)) {
        line("kept " + id + ": changed meanwhile");
        ++counts.kept;
      }
      continue;
    }
    if (err.error() != 0) {
      line("failed " + id + ": cannot claim it (" + errorText(err) + "); left as it is");
      ++counts.failed;
      continue;
    }
    const std::string abortWhy = abortOnHost(installDir, registry, state);
    if (!abortWhy.empty()) {
      // Given back as it was, so that its page still goes on.
      ZTKError ignored(nullptr);
      state.setMillisecs(millis);
      state.updateState(&ignored);
      std::string text = "failed " + id;
      text.append(": the abort did not go out (")
          .append(abortWhy)
          .append("); left for the next run");
      line(text);
      ++counts.failed;
      continue;
    }
    state.deleteState(&err);
    if (err.error() != 0 && err.error() != codeNumber(Code::DeleteStateFileNotFound)) {
      line("failed " + id + ": aborted, but the record stays (" + errorText(err) + ")");
      ++counts.failed;
    } else {
      line("reaped " + what);
      ++counts.reaped;
    }
  }
  ztk::reg::closeKey(registry);
  return counts;
}

}  // namespace

int ZTKReaper::parseAge(const char* text, int64_t* seconds) {
  if (text == nullptr) return 0;
  std::string_view s(text);
  int64_t unit = 1;
  if (!s.empty()) {
    switch (s.back()) {
      case 's':
        s.remove_suffix(1);
        break;
      case 'm':
        unit = 60;
        s.remove_suffix(1);
        break;
      case 'h':
        unit = 3600;
        s.remove_suffix(1);
        break;
      case 'd':
        unit = 86400;
        s.remove_suffix(1);
        break;
      default:
        break;
    }
  }
  if (s.empty() || s.front() < '0' || s.front() > '9') return 0;
  int64_t n = 0;
  auto [end, ec] = std::from_chars(s.data(), s.data() + s.size(), n);
  if (ec != std::errc{} || end != s.data() + s.size() || n > kMaxAge / unit) return 0;
  *seconds = n * unit;
  return 1;
}

int ZTKReaper::reapAfter(int64_t* seconds) {
  ztk::reg::Key* key = nullptr;
  if (ztk::reg::openKey(kBaseKey, &key) != ztk::reg::Status::ok) return 0;
  char value[64] = {};
  uint32_t type = ztk::reg::typeNone;
  uint32_t size = sizeof value;
  const bool read =
      ztk::reg::queryValue(key, "REAPAFTER", &type, value, &size) == ztk::reg::Status::ok &&
      type == ztk::reg::typeString && strnlen(value, sizeof value) < sizeof value;
  ztk::reg::closeKey(key);
  int64_t age = 0;
  if (!read || parseAge(value, &age) == 0 || age == 0) return 0;
  *seconds = age;
  return 1;
}

ZTKReaper::Counts ZTKReaper::reap(const char* installDir, int64_t olderThanSeconds, int dryRun,
                                  LineFn lineFn, void* context) {
  const Lines line{lineFn, context};
  Counts counts;
  if (installDir == nullptr) return counts;
  const ztk::store::Settings store = ztk::store::settings();
  if (!store.problem.empty()) {
    line("failed: the conversation store cannot be used: " + store.problem);
    ++counts.failed;
    return counts;
  }
  if (store.redis) return reapStore(store, installDir, olderThanSeconds, dryRun, line);
  const std::string stateDir = std::string(installDir) + "ztkdata";
  std::vector<std::string> names;
  if (DIR* dir = ::opendir(stateDir.c_str())) {
    while (const dirent* e = ::readdir(dir)) {
      std::string id = convIDOf(e->d_name);
      if (!id.empty()) names.push_back(std::move(id));
    }
    ::closedir(dir);
  } else {
    line("failed: cannot read " + stateDir + ": " + std::strerror(errno));
    ++counts.failed;
    return counts;
  }
  std::sort(names.begin(), names.end());

  ztk::reg::Key* registry = nullptr;
  if (!dryRun && ztk::reg::openKey(kBaseKey, &registry) != ztk::reg::Status::ok) registry = nullptr;
  for (const std::string& id : names) {
    std::string path = stateDir;
    path.append("/").append(id).append(".DAT");
    // Tried first without waiting: a file a request holds is in use and is not even read.
    struct stat before {};
    if (!lockedFile(path, id, &before, line, counts)) continue;
    ZTKError err(nullptr);
    ZTKConvState state(installDir, id.c_str(), &err);
    std::string what;
    if (!dueForReap(id, state, err, olderThanSeconds, dryRun != 0, line, counts, what)) continue;
    // Locked again for good; the file must be the one read (a rewrite replaces it).
    const int fd = lockStateFile(path.c_str());
    struct stat locked {};
    if (fd < 0 || ::fstat(fd, &locked) != 0 || !sameInode(before, locked)) {
      const bool busy = fd < 0 && errno == EWOULDBLOCK;
      if (fd >= 0) ::close(fd);
      line("kept " + id + (busy ? ": in use" : ": changed meanwhile"));
      ++counts.kept;
      continue;
    }
    const std::string why = abortOnHost(installDir, registry, state);
    if (!why.empty()) {
      ::close(fd);
      std::string text = "failed " + id;
      text.append(": the abort did not go out (").append(why).append("); left for the next run");
      line(text);
      ++counts.failed;
      continue;
    }
    if (::unlink(path.c_str()) != 0) {
      line("failed " + id + ": aborted, but the file stays (" + std::strerror(errno) + ")");
      ++counts.failed;
    } else {
      line("reaped " + what);
      ++counts.reaped;
    }
    ::close(fd);
  }
  ztk::reg::closeKey(registry);
  if (!dryRun) {
    counts.temps = removeStaleTemps(stateDir.c_str(), kStaleTempSeconds);
    if (counts.temps > 0)
      line("removed " + std::to_string(counts.temps) + " stale temporary files");
  }
  return counts;
}
