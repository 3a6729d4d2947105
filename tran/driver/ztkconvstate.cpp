// ZTKConvState: the conversation record and its twelve-line state file.
//
// Locking: writers hold an exclusive flock on the state file and readers a shared one.  A
// file is never written in place: the new text goes to a temporary file (unnamed where the
// file system allows it), which is linked in under the final name (creation, failing when
// the name exists) or renamed over it (rewrite), so a reader sees the old text or the new
// one, never a part.  Only regular files are opened, never through a symbolic link.  Because
// a rewrite replaces the inode, whoever locks the file checks afterwards that the name
// still leads to the locked inode, and starts again when it does not.
#include <ztk/ZTKConvState.h>
#include <ztk/ZTKError.h>

#include <dirent.h>
#include <sys/file.h>
#include <sys/random.h>
#include <sys/stat.h>

#include <fcntl.h>
#include <algorithm>
#include <cerrno>
#include <charconv>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <limits>
#include <memory>
#include <new>
#include <string>
#include <string_view>

#include "ztk_support.h"
#include "ztkconvstate_fs.h"
#include "ztkconvstate_lock.h"
#include "ztkconvstore.h"
#include "ztktran_codes.h"

namespace {

using Code = ztk::TranCode;

// Where a failure happened: the text of the code-0 entry that precedes a 90xx code.
enum Where : int {
  kCtor,
  kSetConvID,
  kSetRUName,
  kSetInLPageName,
  kSetZTKTerm,
  kSetHostName,
  kSetDataStore,
  kSaveState,
  kUpdateState,
  kDeleteState,
  kInInSync,  // the historical name used by the convID check of isInSync
  kIsInSync,
  kPrepareState,
  kBuildFName,
};

constexpr const char* kWhere[] = {
    "ZTKConvState::ZTKConvState",   "ZTKConvState::setConvID",  "ZTKConvState::setRUName",
    "ZTKConvState::setInLPageName", "ZTKConvState::setZTKTerm", "ZTKConvState::setHostName",
    "ZTKConvState::setDataStore",   "ZTKConvState::saveState",  "ZTKConvState::updateState",
    "ZTKConvState::deleteState",    "ZTKConvState::inInSync",   "ZTKConvState::isInSync",
    "ZTKConvState::prepareState",   "ZTKConvState::buildFName",
};

constexpr int kBufferSize = 366;  // the file's text and its NUL
constexpr int kReadMax = kBufferSize - 1;
constexpr int kIdHalf = 8;
constexpr int kConvIDMax = 8;
constexpr int kRUNameMax = 8;
constexpr int kInLPageNameMax = 10;
constexpr int kZTKTermMax = 7;
constexpr int kHostNameMax = 250;
constexpr int kDataStoreMax = 8;
constexpr int kLockAttempts = 16;  // rewrites racing one open before it gives up
// What a null text member is written as: never a valid value (parentheses), one token.
constexpr std::string_view kNullToken = "(null)";

void recordAt(ZTKError* err, Where where, Code code) {
  err->addErr(0, kWhere[where]);
  record(err, code);
}

char* copyText(std::string_view text) {
  return ztk::copyBytes(text.data(), text.size());
}

bool sameText(const char* a, const char* b) {
  if (a == nullptr || b == nullptr) return a == b;
  return std::strcmp(a, b) == 0;
}

// A conversation ID names a file: only what getConvIDString makes is accepted.
bool validConvID(const char* id) {
  if (id == nullptr) return false;
  size_t n = std::strlen(id);
  if (n < 1 || n > 8) return false;
  return std::all_of(id, id + n,
                     [](char c) { return (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9'); });
}

uint32_t loadLE32(const unsigned char* p) {
  return uint32_t{p[0]} | uint32_t{p[1]} << 8 | uint32_t{p[2]} << 16 | uint32_t{p[3]} << 24;
}

void storeLE32(unsigned char* p, uint32_t v) {
  for (int i = 0; i < 4; ++i) p[i] = static_cast<unsigned char>(v >> (8 * i));
}

// Whitespace-delimited tokens of the file's text.
class Tokens {
 public:
  explicit Tokens(std::string_view text) : text_(text) {}
  bool next(std::string_view* token) {
    auto space = [](char c) { return c == ' ' || (c >= '\t' && c <= '\r'); };
    while (pos_ < text_.size() && space(text_[pos_])) ++pos_;
    if (pos_ == text_.size()) return false;
    size_t start = pos_;
    while (pos_ < text_.size() && !space(text_[pos_])) ++pos_;
    *token = text_.substr(start, pos_ - start);
    return true;
  }

 private:
  std::string_view text_;
  size_t pos_ = 0;
};

// An open, locked state file; closing it releases the lock.
class LockedFile {
 public:
  LockedFile() = default;
  ~LockedFile() { release(); }
  LockedFile(const LockedFile&) = delete;
  LockedFile& operator=(const LockedFile&) = delete;
  int fd() const { return fd_; }
  void adopt(int fd) {
    release();
    fd_ = fd;
  }
  void release() {
    if (fd_ >= 0) ztk::stateFileSystem()->close(fd_);
    fd_ = -1;
  }
  // The descriptor, no longer closed here.
  int detach() {
    const int fd = fd_;
    fd_ = -1;
    return fd;
  }

 private:
  int fd_ = -1;
};

enum class LockResult { kLocked, kBusy, kGone, kFailed };

// Opens `name` and locks it with `operation`, making sure the lock is on the file the name
// leads to after locking.  errno tells why for kGone and kFailed.
LockResult openLocked(const char* name, int flags, int operation, LockedFile* file) {
  ztk::StateFileSystem* fs = ztk::stateFileSystem();
  for (int attempt = 0; attempt < kLockAttempts; ++attempt) {
    int fd = fs->open(name, flags);
    if (fd < 0) return errno == ENOENT ? LockResult::kGone : LockResult::kFailed;
    file->adopt(fd);
    if (operation == LOCK_EX && (flags & O_ACCMODE) == O_RDWR) {
      // A writer gives way to no other writer: it fails at once when one holds the file.
      // Readers hold their shared lock only for one read, so the writer waits for them.
      if (fs->lock(fd, LOCK_EX | LOCK_NB) != 0) {
        if (errno != EWOULDBLOCK) return LockResult::kFailed;
        if (fs->lock(fd, LOCK_SH | LOCK_NB) != 0)
          return errno == EWOULDBLOCK ? LockResult::kBusy : LockResult::kFailed;
        if (fs->lock(fd, LOCK_EX) != 0) return LockResult::kFailed;
      }
    } else if (fs->lock(fd, operation) != 0) {
      return LockResult::kFailed;
    }
    int same = fs->sameFile(fd, name);
    if (same == 1) return LockResult::kLocked;
    // A file is never changed in place, so a reader may keep a text that was replaced
    // meanwhile: it is whole.  It only tries a few times for the newest.
    if (operation == LOCK_SH && attempt + 1 == kLockAttempts) return LockResult::kLocked;
    if (same < 0) return errno == ENOENT ? LockResult::kGone : LockResult::kFailed;
    file->release();  // rewritten meanwhile: lock the new file
  }
  // Other writers kept replacing the file: as busy as one holding it.
  return LockResult::kBusy;
}

enum class WriteResult { kDone, kNothing, kFull, kFailed };

bool diskFull(int error) {
  return error == ENOSPC || error == EDQUOT;
}

WriteResult writeAll(int fd, const char* text, size_t size) {
  ztk::StateFileSystem* fs = ztk::stateFileSystem();
  size_t done = 0;
  while (done < size) {
    const ssize_t n = ztk::retryOnEintr([&] { return fs->write(fd, text + done, size - done); });
    if (n < 0) return diskFull(errno) ? WriteResult::kFull : WriteResult::kFailed;
    if (n == 0) return done == 0 ? WriteResult::kNothing : WriteResult::kFailed;
    done += static_cast<size_t>(n);
  }
  if (fs->sync(fd) != 0) return diskFull(errno) ? WriteResult::kFull : WriteResult::kFailed;
  return WriteResult::kDone;
}

// The new text of a state file until it takes the file's name.  Unnamed (O_TMPFILE) where
// the file system allows it, so that a writer that dies leaves nothing behind; elsewhere a
// named file beside the state file (".NAME.DAT.XXXXXX"), removed unless it was moved into
// place, and by the next writer or the reaper once it is older than a minute.
class TempFile {
 public:
  explicit TempFile(const std::string& finalName) {
    dir_ = finalName.substr(0, finalName.rfind('/') + 1);
    prefix_ = dir_ + "." + finalName.substr(dir_.size()) + ".";
  }
  ~TempFile() {
    ztk::StateFileSystem* fs = ztk::stateFileSystem();
    if (fd_ >= 0) fs->close(fd_);
    if (named_ && !placed_) fs->unlink(name_.c_str());
  }
  TempFile(const TempFile&) = delete;
  TempFile& operator=(const TempFile&) = delete;
  bool create() {
    ztk::StateFileSystem* fs = ztk::stateFileSystem();
    fd_ = fs->makeUnnamed(dir_.c_str());
    if (fd_ >= 0) return true;
    if (diskFull(errno)) return false;
    ztk::removeStaleTemps(dir_.c_str(), ztk::kStaleTempSeconds);
    name_ = prefix_ + "XXXXXX";
    fd_ = fs->makeTemp(name_.data());
    named_ = fd_ >= 0;
    return named_;
  }
  int fd() const { return fd_; }
  // Puts the text under `name`, which must not exist.
  bool linkAs(const char* name) {
    ztk::StateFileSystem* fs = ztk::stateFileSystem();
    if (!named_) return fs->linkUnnamed(fd_, name) == 0;
    if (fs->link(name_.c_str(), name) != 0) return false;
    // Linked in beside the name: the temporary name goes, the file stays under the other.
    fs->unlink(name_.c_str());
    named_ = false;
    return true;
  }
  // Puts the text under `name` in place of the file there.  An unnamed file takes a
  // temporary name first: rename is what replaces a name in one step.
  bool renameOver(const char* name) {
    ztk::StateFileSystem* fs = ztk::stateFileSystem();
    for (int attempt = 0; !named_; ++attempt) {
      uint64_t bits = 0;
      if (attempt == kNameAttempts || ::getrandom(&bits, sizeof bits, 0) != sizeof bits)
        return false;
      std::string candidate = prefix_;
      for (int i = 0; i < 6; ++i, bits /= 36)
        candidate += "0123456789abcdefghijklmnopqrstuvwxyz"[bits % 36];
      if (fs->linkUnnamed(fd_, candidate.c_str()) == 0) {
        name_ = std::move(candidate);
        named_ = true;
      } else if (errno != EEXIST) {
        return false;
      }
    }
    if (fs->rename(name_.c_str(), name) != 0) return false;
    placed_ = true;
    return true;
  }

 private:
  static constexpr int kNameAttempts = 8;
  std::string dir_;
  std::string prefix_;  // of a temporary name
  std::string name_;    // the temporary name, when the file has one
  int fd_ = -1;
  bool named_ = false;
  bool placed_ = false;
};

using ztk::StateFileSystem;
using ztk::stateFileSystem;

// Before a state file is written: a new one must not be there yet, one being replaced is
// locked in `current` against other writers.  False after recording why not.
bool claimStateFile(const char* name, bool create, LockedFile* current, ZTKError* err) {
  const Where where = create ? kSaveState : kUpdateState;
  if (create) {
    int there = stateFileSystem()->exists(name);
    if (there != 0) {
      recordAt(err, where, there == 1 ? Code::StateFileExists : Code::StateOpenFailed);
      return false;
    }
    return true;
  }
  switch (openLocked(name, O_RDWR, LOCK_EX, current)) {
    case LockResult::kLocked:
      return true;
    case LockResult::kBusy:
      record(err, Code::UpdatePermissionDenied);
      return false;
    case LockResult::kGone:
      record(err, Code::UpdateStateFileNotFound);
      return false;
    case LockResult::kFailed:
      if (errno == EACCES || errno == EPERM)
        record(err, Code::UpdatePermissionDenied);
      else
        recordAt(err, where, Code::StateOpenFailed);
      return false;
  }
  return false;
}

// `text` into a new temporary file beside the state file.  False after recording why not.
bool writeTemp(TempFile& temp, const char* text, bool create, ZTKError* err) {
  const Where where = create ? kSaveState : kUpdateState;
  const Code full = create ? Code::SaveNoSpace : Code::UpdateNoSpace;
  if (!temp.create()) {
    if (diskFull(errno))
      record(err, full);
    else
      recordAt(err, where, Code::StateOpenFailed);
    return false;
  }
  // Locked from the start: a reader that opens the file as soon as it is linked in waits
  // until this writer is done with it.
  if (stateFileSystem()->lock(temp.fd(), LOCK_EX) != 0) {
    recordAt(err, where, Code::StateOpenFailed);
    return false;
  }
  switch (writeAll(temp.fd(), text, std::strlen(text))) {
    case WriteResult::kDone:
      return true;
    case WriteResult::kNothing:
      recordAt(err, where, Code::StateNothingWritten);
      return false;
    case WriteResult::kFull:
      record(err, full);
      return false;
    case WriteResult::kFailed:
      recordAt(err, where, Code::StateWriteFailed);
      return false;
  }
  return false;
}

// The written temporary file under the state file's name: linked in as a new file, or
// renamed over the one it replaces.
void placeTemp(TempFile& temp, const char* name, bool create, ZTKError* err) {
  const Where where = create ? kSaveState : kUpdateState;
  const Code full = create ? Code::SaveNoSpace : Code::UpdateNoSpace;
  if (create) {
    if (!temp.linkAs(name)) {
      if (diskFull(errno))
        record(err, full);
      else
        recordAt(err, where, errno == EEXIST ? Code::StateFileExists : Code::StateOpenFailed);
    }
  } else if (!temp.renameOver(name)) {
    if (diskFull(errno))
      record(err, full);
    else
      recordAt(err, where, Code::StateWriteFailed);
  }
}

// Writes the state file `name` with `text`: a new one (`create`) or in place of the one
// there, never leaving a half-written file under the name.
void writeStateFile(const char* name, const char* text, bool create, ZTKError* err) {
  LockedFile current;  // the file being replaced, locked against other writers
  if (!claimStateFile(name, create, &current, err)) return;
  TempFile temp{std::string(name)};
  if (writeTemp(temp, text, create, err)) placeTemp(temp, name, create, err);
}

// The file's text, at most kReadMax bytes, into `buffer`; false after recording a failure.
bool readStateFile(const char* name, char* buffer, int* got, ZTKError* err) {
  LockedFile file;
  switch (openLocked(name, O_RDONLY, LOCK_SH, &file)) {
    case LockResult::kLocked:
      break;
    case LockResult::kGone:
      record(err, Code::StateFileNotFound);
      return false;
    case LockResult::kBusy:
    case LockResult::kFailed:
      recordAt(err, kCtor, Code::StateOpenFailed);
      return false;
  }
  StateFileSystem* fs = stateFileSystem();
  while (*got < kReadMax) {
    const ssize_t n = ztk::retryOnEintr(
        [&] { return fs->read(file.fd(), buffer + *got, static_cast<size_t>(kReadMax - *got)); });
    if (n < 0) {
      if (errno == ENOENT || errno == ESTALE)
        record(err, Code::StateFileNotFound);
      else
        recordAt(err, kCtor, Code::StateReadFailed);
      return false;
    }
    if (n == 0) break;
    *got += static_cast<int>(n);
  }
  return true;
}

// --- the records in Redis, with the codes of the state files ---------------------------
//
// A store that cannot be reached, refuses or answers too late counts as the disk of the
// state files failing: a full disk for writes, a failed read or removal otherwise.  Its
// own words go to the trace log only.  A key holding no text reads as a damaged file.

void logStore(ZTKError* err, const std::string& why) {
  if (!why.empty()) err->logMsg(TRN, why.c_str());
}

bool readRecord(const ztk::store::Settings& store, const void* self, const char* convID,
                char* buffer, int* got, ZTKError* err) {
  std::string text, why;
  switch (ztk::store::read(store, convID, &text, &why)) {
    case ztk::store::Result::kDone:
      break;
    case ztk::store::Result::kGone:
      record(err, Code::StateFileNotFound);
      return false;
    case ztk::store::Result::kCorrupt:
      logStore(err, why);
      recordAt(err, kCtor, Code::StateScanFailed);
      return false;
    case ztk::store::Result::kExists:
    case ztk::store::Result::kChanged:
    case ztk::store::Result::kUnavailable:
      logStore(err, why);
      recordAt(err, kCtor, Code::StateReadFailed);
      return false;
  }
  *got = static_cast<int>(std::min<size_t>(text.size(), kReadMax));
  std::memcpy(buffer, text.data(), static_cast<size_t>(*got));
  ztk::store::remember(self, std::move(text));
  return true;
}

void writeRecord(const ztk::store::Settings& store, const void* self, bool create,
                 const char* convID, const char* text, ZTKError* err) {
  const Where where = create ? kSaveState : kUpdateState;
  std::string why, read;
  const bool hasRead = !create && ztk::store::recall(self, &read);
  ztk::store::Result result =
      create ? ztk::store::create(store, convID, text, &why)
             : ztk::store::rewrite(store, convID, hasRead ? &read : nullptr, text, &why);
  switch (result) {
    case ztk::store::Result::kDone:
      ztk::store::remember(self, text);
      return;
    case ztk::store::Result::kExists:
      recordAt(err, where, Code::StateFileExists);
      return;
    case ztk::store::Result::kGone:
      record(err, Code::UpdateStateFileNotFound);
      return;
    case ztk::store::Result::kChanged:  // another step of the conversation came first
      err->logMsg(TRN, "The conversation's record was rewritten by another request");
      record(err, Code::UpdatePermissionDenied);
      return;
    case ztk::store::Result::kCorrupt:
    case ztk::store::Result::kUnavailable:
      logStore(err, why);
      record(err, create ? Code::SaveNoSpace : Code::UpdateNoSpace);
      return;
  }
}

void removeRecord(const ztk::store::Settings& store, const void* self, const char* convID,
                  ZTKError* err) {
  std::string why, read;
  const bool hasRead = ztk::store::recall(self, &read);
  switch (ztk::store::remove(store, convID, hasRead ? &read : nullptr, &why)) {
    case ztk::store::Result::kDone:
      ztk::store::forget(self);
      return;
    case ztk::store::Result::kGone:
      record(err, Code::DeleteStateFileNotFound);
      return;
    case ztk::store::Result::kChanged:  // what this request read is gone all the same
      err->logMsg(TRN, "The conversation's record was rewritten by another request");
      record(err, Code::DeleteStateFileNotFound);
      return;
    case ztk::store::Result::kExists:
    case ztk::store::Result::kCorrupt:
    case ztk::store::Result::kUnavailable:
      logStore(err, why);
      recordAt(err, kDeleteState, Code::StateRemoveFailed);
      return;
  }
}

using Freer = ztk::FreeDeleter;

}  // namespace

namespace ztk {

int lockStateFile(const char* path) {
  LockedFile file;
  const LockResult got = openLocked(path, O_RDWR, LOCK_EX, &file);
  const int why = got == LockResult::kBusy   ? EWOULDBLOCK
                  : got == LockResult::kGone ? ENOENT
                                             : errno;
  if (got == LockResult::kLocked) return file.detach();
  file.release();
  errno = why;
  return -1;
}

int removeStaleTemps(const char* stateDir, int64_t olderThanSeconds) {
  DIR* dir = ::opendir(stateDir);
  if (dir == nullptr) return 0;
  const int at = ::dirfd(dir);
  const time_t now = ::time(nullptr);
  int removed = 0;
  constexpr std::string_view kSuffix = ".DAT.";
  while (const dirent* e = ::readdir(dir)) {
    // "." + a ConvID + ".DAT." + six characters, as TempFile names them.
    const std::string_view n(e->d_name);
    const size_t dat = n.rfind(kSuffix);
    if (n.size() < 2 || n[0] != '.' || dat == std::string_view::npos ||
        n.size() - dat - kSuffix.size() != 6 ||
        !validConvID(std::string(n.substr(1, dat - 1)).c_str()))
      continue;
    struct stat st {};
    if (::fstatat(at, e->d_name, &st, AT_SYMLINK_NOFOLLOW) != 0 || !S_ISREG(st.st_mode)) continue;
    if (now - st.st_mtime <= olderThanSeconds) continue;
    if (::unlinkat(at, e->d_name, 0) == 0) ++removed;
  }
  ::closedir(dir);
  return removed;
}

}  // namespace ztk

// Reads a state record's text into its fields, each through its setter.
class ZTKConvStateReader {
 public:
  // The twelve lines of `text` into `s`; false after a record (9084 for a line that is
  // missing or not a number where one belongs).
  static bool parse(ZTKConvState& s, const char* text, ZTKError* err);
};

bool ZTKConvStateReader::parse(ZTKConvState& s, const char* textIn, ZTKError* err) {
  Tokens tokens{std::string_view(textIn)};
  std::string_view token;
  unsigned char half[kIdHalf];
  auto text = [&](char*& member, int limit, int setter) {
    if (!tokens.next(&token)) return false;
    if (token == kNullToken) return s.setText(member, nullptr, limit, setter, err);
    // One character past the longest limit is enough for setText to refuse a longer value.
    char value[kHostNameMax + 2];
    const std::size_t n = std::min(token.size(), sizeof value - 1);
    std::memcpy(value, token.data(), n);
    value[n] = '\0';
    return s.setText(member, value, limit, setter, err);
  };
  auto word = [&](unsigned char* out) {
    uint32_t v = 0;
    if (!tokens.next(&token) || !ztk::parseDecimal<uint32_t>(token, UINT32_MAX, v)) return false;
    storeLE32(out, v);
    return true;
  };
  auto u16 = [&](uint16_t* out) {
    return tokens.next(&token) && ztk::parseDecimal<uint16_t>(token, UINT16_MAX, *out);
  };
  bool ok = text(s.convID, kConvIDMax, kSetConvID) && word(half) && word(half + 4);
  if (ok) s.setConvIDP1(half);
  ok = ok && word(half) && word(half + 4);
  if (ok) s.setConvIDP2(half);
  if (ok && (s.convIDP1 == nullptr || s.convIDP2 == nullptr)) {
    recordAt(err, kCtor, Code::StateNoStorage);
    return false;
  }
  ok = ok && text(s.ruName, kRUNameMax, kSetRUName);
  int64_t seconds = 0;
  ok = ok && tokens.next(&token) &&
       ztk::parseDecimal<int64_t>(token, std::numeric_limits<int64_t>::max(), seconds);
  if (ok) s.setDateTime(seconds);
  uint16_t number = 0;
  ok = ok && u16(&number);
  if (ok) s.setMillisecs(number);
  ok = ok && text(s.inLPageName, kInLPageNameMax, kSetInLPageName) &&
       text(s.hostName, kHostNameMax, kSetHostName) && u16(&number);
  if (ok) s.setPort(number);
  ok = ok && text(s.dataStore, kDataStoreMax, kSetDataStore);
  if (!ok && err->error() != ztk::codeNumber(Code::StateNoStorage))
    recordAt(err, kCtor, Code::StateScanFailed);
  return ok;
}

ZTKConvState::ZTKConvState(const char* pathIn)
    : convID(nullptr),
      convIDP1(nullptr),
      convIDP2(nullptr),
      ruName(nullptr),
      dateTime(0),
      millisecs(0),
      inLPageName(nullptr),
      ztkTerm(nullptr),
      hostName(nullptr),
      port(0),
      dataStore(nullptr),
      path(pathIn != nullptr ? copyText(pathIn) : nullptr) {
  // Like the new-expression that usually makes it: a record without its path is none.
  if (pathIn != nullptr && path == nullptr) throw std::bad_alloc();
}

ZTKConvState::ZTKConvState(const char* pathIn, const char* convIDIn, ZTKError* err)
    : ZTKConvState(static_cast<const char*>(nullptr)) {
  if (pathIn == nullptr || convIDIn == nullptr) {
    recordAt(err, kCtor, Code::StateMethodInputNotValid);
    return;
  }
  path = copyText(pathIn);
  std::unique_ptr<char, Freer> buffer(static_cast<char*>(std::malloc(kBufferSize)));
  if (path == nullptr || buffer == nullptr) {
    recordAt(err, kCtor, Code::StateNoStorage);
    return;
  }
  std::unique_ptr<char, Freer> name(buildFName(convIDIn, err));
  if (name == nullptr) return;

  int got = 0;
  const ztk::store::Settings store = ztk::store::settings();
  if (!(store.redis ? readRecord(store, this, convIDIn, buffer.get(), &got, err)
                    : readStateFile(name.get(), buffer.get(), &got, err)))
    return;
  if (got == 0) {
    recordAt(err, kCtor, Code::StateNothingRead);
    return;
  }
  buffer.get()[got] = '\0';
  // The text ends at the first NUL, as a C reader of the file would see it.
  ZTKConvStateReader::parse(*this, buffer.get(), err);
}

ZTKConvState::~ZTKConvState() {
  ztk::store::forget(this);
  for (void* p :
       {static_cast<void*>(convID), static_cast<void*>(convIDP1), static_cast<void*>(convIDP2),
        static_cast<void*>(ruName), static_cast<void*>(inLPageName), static_cast<void*>(ztkTerm),
        static_cast<void*>(hostName), static_cast<void*>(dataStore), static_cast<void*>(path)})
    std::free(p);
}

bool ZTKConvState::setText(char*& member, const char* value, int limit, int setter, ZTKError* err) {
  if (value == nullptr) {
    std::free(member);
    member = nullptr;
    return true;
  }
  size_t n = std::strlen(value);
  if (n < 1 || n > static_cast<size_t>(limit)) {
    recordAt(err, static_cast<Where>(setter), Code::StateLengthNotValid);
    return false;
  }
  char* copy = copyText(std::string_view(value, n));
  if (copy == nullptr) {
    recordAt(err, static_cast<Where>(setter), Code::StateNoStorage);
    return false;
  }
  std::free(member);
  member = copy;
  return true;
}

void ZTKConvState::setConvID(const char* value, ZTKError* err) {
  setText(convID, value, kConvIDMax, kSetConvID, err);
}
void ZTKConvState::setRUName(const char* value, ZTKError* err) {
  setText(ruName, value, kRUNameMax, kSetRUName, err);
}
void ZTKConvState::setInLPageName(const char* value, ZTKError* err) {
  setText(inLPageName, value, kInLPageNameMax, kSetInLPageName, err);
}
void ZTKConvState::setZTKTerm(const char* value, ZTKError* err) {
  setText(ztkTerm, value, kZTKTermMax, kSetZTKTerm, err);
}
void ZTKConvState::setHostName(const char* value, ZTKError* err) {
  setText(hostName, value, kHostNameMax, kSetHostName, err);
}
void ZTKConvState::setDataStore(const char* value, ZTKError* err) {
  setText(dataStore, value, kDataStoreMax, kSetDataStore, err);
}

namespace {
void setHalf(unsigned char*& member, const void* half) {
  if (half == nullptr) {
    std::free(member);
    member = nullptr;
    return;
  }
  if (member == nullptr) {
    member = static_cast<unsigned char*>(std::malloc(kIdHalf));
    if (member == nullptr) return;
  }
  std::memmove(member, half, kIdHalf);
}
}  // namespace

void ZTKConvState::setConvIDP1(const void* half) {
  setHalf(convIDP1, half);
}
void ZTKConvState::setConvIDP2(const void* half) {
  setHalf(convIDP2, half);
}
void ZTKConvState::setDateTime(int64_t seconds) {
  dateTime = seconds;
}
void ZTKConvState::setMillisecs(uint16_t millis) {
  millisecs = millis;
}
void ZTKConvState::setPort(uint16_t value) {
  port = value;
}

char* ZTKConvState::getConvID() {
  return convID;
}
unsigned char* ZTKConvState::getConvIDP1() {
  return convIDP1;
}
unsigned char* ZTKConvState::getConvIDP2() {
  return convIDP2;
}
char* ZTKConvState::getRUName() {
  return ruName;
}
int64_t ZTKConvState::getDateTime() {
  return dateTime;
}
uint16_t ZTKConvState::getMillisecs() {
  return millisecs;
}
char* ZTKConvState::getInLPageName() {
  return inLPageName;
}
char* ZTKConvState::getZTKTerm() {
  return ztkTerm;
}
char* ZTKConvState::getHostName() {
  return hostName;
}
uint16_t ZTKConvState::getPort() {
  return port;
}
char* ZTKConvState::getDataStore() {
  return dataStore;
}

char* ZTKConvState::buildFName(const char* id, ZTKError* err) try {
  if (!validConvID(id) || path == nullptr || path[0] == '\0') {
    recordAt(err, kBuildFName, Code::StateInputNotValid);
    return nullptr;
  }
  std::string name = std::string(path) + "/ztkdata/" + id + ".DAT";
  char* out = copyText(name);
  if (out == nullptr) recordAt(err, kBuildFName, Code::StateNoStorage);
  return out;
} catch (const std::bad_alloc&) {
  recordAt(err, kBuildFName, Code::StateNoStorage);
  return nullptr;
}

char* ZTKConvState::prepareState(ZTKError* err) try {
  ztk::MallocPtr<char> owned(static_cast<char*>(std::malloc(kBufferSize)));
  char* buffer = owned.get();
  if (buffer == nullptr) {
    recordAt(err, kPrepareState, Code::StateNoStorage);
    return nullptr;
  }
  size_t used = 0;
  bool failed = false;
  // One step per line; a step that writes nothing or does not fit fails with all after it.
  auto line = [&](std::string_view value) {
    if (failed || value.empty() || used + value.size() + 1 >= kBufferSize) {
      failed = true;
      return;
    }
    std::memcpy(buffer + used, value.data(), value.size());
    used += value.size();
    buffer[used++] = '\n';
  };
  auto text = [&](const char* value) { line(value != nullptr ? value : kNullToken); };
  auto half = [&](const unsigned char* id, int at) {
    line(std::to_string(id != nullptr ? loadLE32(id + at) : 0));
  };
  text(convID);
  half(convIDP1, 0);
  half(convIDP1, 4);
  half(convIDP2, 0);
  half(convIDP2, 4);
  text(ruName);
  // A time stamp before 1970 has no line of its own: the line holds an unsigned number.
  line(dateTime >= 0 ? std::to_string(dateTime) : std::string());
  line(std::to_string(millisecs));
  text(inLPageName);
  text(hostName);
  line(std::to_string(port));
  text(dataStore);
  buffer[used] = '\0';
  if (failed) recordAt(err, kPrepareState, Code::StateFormatFailed);
  return owned.release();
} catch (const std::bad_alloc&) {
  recordAt(err, kPrepareState, Code::StateNoStorage);
  return nullptr;
}

void ZTKConvState::saveState(ZTKError* err) try {
  writeState(true, err);
} catch (const std::bad_alloc&) {
  recordAt(err, kSaveState, Code::StateNoStorage);
}
void ZTKConvState::updateState(ZTKError* err) try {
  writeState(false, err);
} catch (const std::bad_alloc&) {
  recordAt(err, kUpdateState, Code::StateNoStorage);
}

void ZTKConvState::writeState(bool create, ZTKError* err) {
  const Where where = create ? kSaveState : kUpdateState;
  if (convID == nullptr) {
    recordAt(err, where, Code::StateNullConvId);
    return;
  }
  std::unique_ptr<char, Freer> text(prepareState(err));
  if (text == nullptr || err->error() != 0) return;
  std::unique_ptr<char, Freer> name(buildFName(convID, err));
  if (err->error() != 0 || name == nullptr) return;
  const ztk::store::Settings store = ztk::store::settings();
  if (store.redis) {
    writeRecord(store, this, create, convID, text.get(), err);
    return;
  }
  writeStateFile(name.get(), text.get(), create, err);
}

void ZTKConvState::deleteState(ZTKError* err) try {
  if (convID == nullptr) {
    record(err, Code::DeleteNoStateFile);
    return;
  }
  std::unique_ptr<char, Freer> name(buildFName(convID, err));
  if (name == nullptr) return;
  const ztk::store::Settings store = ztk::store::settings();
  if (store.redis) {
    removeRecord(store, this, convID, err);
    return;
  }
  // The lock makes the deletion wait for a writer, so that no rewrite brings the file back.
  LockedFile file;
  switch (openLocked(name.get(), O_RDONLY, LOCK_EX, &file)) {
    case LockResult::kGone:
      record(err, Code::DeleteStateFileNotFound);
      return;
    case LockResult::kLocked:
    case LockResult::kBusy:
    case LockResult::kFailed:  // unlocked (no read access) or locked: remove it all the same
      break;
  }
  if (stateFileSystem()->unlink(name.get()) != 0) {
    if (errno == ENOENT)
      record(err, Code::DeleteStateFileNotFound);
    else
      recordAt(err, kDeleteState, Code::StateRemoveFailed);
  }
} catch (const std::bad_alloc&) {
  recordAt(err, kDeleteState, Code::StateNoStorage);
}

int ZTKConvState::isInSync(ZTKError* err, char** fileConvID, char** fileRUName) try {
  if (fileConvID != nullptr) *fileConvID = nullptr;
  if (fileRUName != nullptr) *fileRUName = nullptr;
  if (convID == nullptr) {
    recordAt(err, kInInSync, Code::StateNullConvId);
    return 0;
  }
  ZTKConvState file(path, convID, err);
  if (err->error() != 0) return 0;
  // What was read is what this request's rewrite or removal will expect to find.
  if (std::string read; ztk::store::recall(&file, &read))
    ztk::store::remember(this, std::move(read));

  if (!sameText(convID, file.convID) || !sameText(ruName, file.ruName) ||
      dateTime != file.dateTime || millisecs != file.millisecs) {
    bool short_of_memory = false;
    if (fileConvID != nullptr && file.convIDP1 != nullptr && file.convIDP2 != nullptr) {
      auto* id = static_cast<char*>(std::malloc(2 * kIdHalf + 1));
      if (id != nullptr) {
        std::memcpy(id, file.convIDP1, kIdHalf);
        std::memcpy(id + kIdHalf, file.convIDP2, kIdHalf);
        id[kIdHalf + kIdHalf] = '\0';
      }
      short_of_memory = id == nullptr;
      *fileConvID = id;
    }
    if (fileRUName != nullptr && file.ruName != nullptr) {
      *fileRUName = copyText(file.ruName);
      short_of_memory = short_of_memory || *fileRUName == nullptr;
    }
    if (short_of_memory) recordAt(err, kIsInSync, Code::StateNoStorage);
    return 0;
  }
  setConvIDP1(file.convIDP1);
  setConvIDP2(file.convIDP2);
  if ((file.convIDP1 != nullptr && convIDP1 == nullptr) ||
      (file.convIDP2 != nullptr && convIDP2 == nullptr)) {
    recordAt(err, kIsInSync, Code::StateNoStorage);
    return 0;
  }
  if (file.hostName != nullptr) {
    setHostName(file.hostName, err);
    if (err->error() != 0) return 0;
  }
  setPort(file.port);
  if (file.dataStore != nullptr) {
    setDataStore(file.dataStore, err);
    if (err->error() != 0) return 0;
  }
  return 1;
} catch (const std::bad_alloc&) {
  recordAt(err, kIsInSync, Code::StateNoStorage);
  return 0;
}
