#include <ztk/ZTKError.h>
#include <ztk/ZTKUtil.h>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cstdlib>
#include <cstring>
#include <new>
#include <string_view>

namespace {

constexpr int kMaxEntries = 20;
constexpr size_t kEntryText = sizeof(ZTKErrorEntry::text);  // 96
// Four characters of code and 96 of text.
constexpr size_t kRecord = 100;

const char* tagOf(COMPID component) {
  static constexpr const char* kTags[] = {"ZTK???", "ZTKCOM", "ZTKUTL", "ZTKFMT", "ZTKMSG",
                                          "ZTKLPG", "ZTKSEG", "ZTKFLD", "ZTKTRN"};
  int i = static_cast<int>(component);
  return (i >= 1 && i <= 8) ? kTags[i] : kTags[0];
}

bool validRequestId(const char* id) {
  if (id == nullptr) return false;
  std::string_view v(id);
  return !v.empty() && v.size() <= 32 && std::all_of(v.begin(), v.end(), [](char c) {
    return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || c == '-' ||
           c == '_';
  });
}

}  // namespace

ZTKError::ZTKError(const char* tracePath)
    : code(0), text{}, count(0), log(nullptr), depth(0), util(new (std::nothrow) ZTKUtil) {
  // Each entry is set once, to code 0 and a blank text, without first being zeroed.
  for (auto& e : entries) {
    e.code = 0;
    std::memset(e.text, ' ', kEntryText);
  }
  if (tracePath == nullptr) return;
  // Only an existing file is opened: tracing is switched on by creating the file.  Every
  // write appends (O_APPEND), so that the requests of several processes tracing into one
  // file at once never write over each other's lines; each line leaves in one write.  Only
  // a regular file under the name itself is written: never one a symbolic link leads to
  // (another file the process may write), and a FIFO neither hangs the open nor is used.
  const int fd = ::open(tracePath, O_WRONLY | O_APPEND | O_CLOEXEC | O_NOFOLLOW | O_NONBLOCK);
  if (fd < 0) return;
  struct stat st {};
  if (::fstat(fd, &st) != 0 || !S_ISREG(st.st_mode) ||
      ::fcntl(fd, F_SETFL, O_APPEND) != 0) {  // O_NONBLOCK served the open only
    ::close(fd);
    return;
  }
  log = ::fdopen(fd, "a");
  if (log == nullptr) {
    ::close(fd);
    return;
  }
  char* date = util != nullptr ? util->getDate(DATE_YYDDD) : nullptr;
  std::fprintf(log, "\n%s\n", date != nullptr ? date : "");
  std::free(date);
  writeLinePrefix();
  std::fputs("Beginning an instance of execution\n\n", log);
  std::fflush(log);
  // The web front's name of the request, so that its error log line leads here.
  // Built in place: the constructor has no way to report storage running out.
  if (const char* id = std::getenv("ZTK_REQUEST_ID"); validRequestId(id)) {
    char line[sizeof "Request ID " + 32];
    std::snprintf(line, sizeof line, "Request ID %s", id);
    logMsg(UTL, line);
  }
}

ZTKError::~ZTKError() {
  if (log != nullptr) {
    char* date = util != nullptr ? util->getDate(DATE_YYDDD) : nullptr;
    std::fprintf(log, "\n%s\n", date != nullptr ? date : "");
    std::free(date);
    writeLinePrefix();
    std::fputs("Ending an instance of execution\n", log);
    std::fflush(log);
    std::fclose(log);
  }
  delete util;
}

void ZTKError::writeLinePrefix() {
  char* time = util != nullptr ? util->getTime(0) : nullptr;
  std::fprintf(log, "%s ", time != nullptr ? time : "");
  std::free(time);
}

int ZTKError::error() {
  return code;
}

// Points into this object, so the next addErr changes what the caller sees. Code 0 gives null even
// if a message came with it.
char* ZTKError::errorStr() {
  return code != 0 ? text : nullptr;
}

// The history and count stay, so exportText still returns the earlier entries.
void ZTKError::reset() {
  code = 0;
}

void ZTKError::addErr(int newCode, const char* message) {
  ZTKErrorEntry* entry;
  if (count < kMaxEntries) {
    entry = &entries[count++];
  } else {
    // Once full, the last slot is reused: after 25 errors the history holds 1 to 19 and 25.
    entry = &entries[kMaxEntries - 1];
  }
  entry->code = newCode;
  code = newCode;
  // Blanking first keeps the tail of a longer, overwritten message out of the entry, which is
  // padded with blanks and has no terminator.
  std::memset(entry->text, ' ', kEntryText);
  std::memset(text, 0, sizeof text);
  if (message != nullptr) {
    // The cut to 96 applies to the stored copies; the trace line below gets the whole message.
    size_t n = std::min(std::strlen(message), kEntryText);
    std::memcpy(entry->text, message, n);
    std::memcpy(text, message, n);
  }
  if (log != nullptr) {
    writeLinePrefix();
    for (int i = 0; i < depth; ++i) std::fputs(". ", log);
    std::fprintf(log, "<< ERROR >> %d : %s\n", newCode, message != nullptr ? message : "");
    std::fflush(log);
  }
}

void ZTKError::logEntry(COMPID component, const char* where) {
  if (log == nullptr) return;
  writeLinePrefix();
  for (int i = 0; i < depth; ++i) std::fputs(". ", log);
  // Raised after the indent is written, so the entering line stands at the caller's level and what
  // follows is one step deeper.
  ++depth;
  std::fprintf(log, "%s : Entering : %s\n", tagOf(component), where != nullptr ? where : "");
  std::fflush(log);
}

void ZTKError::logMsg(COMPID component, const char* message) {
  if (log == nullptr) return;
  writeLinePrefix();
  for (int i = 0; i < depth; ++i) std::fputs(". ", log);
  std::fprintf(log, "%s : %s\n", tagOf(component), message != nullptr ? message : "");
  std::fflush(log);
}

void ZTKError::logExit(COMPID component, const char* where) {
  if (log == nullptr) return;
  // Lowered before writing, so the exit line aligns with its entry line. An unmatched exit stays
  // at 0.
  if (depth > 0) --depth;
  writeLinePrefix();
  for (int i = 0; i < depth; ++i) std::fputs(". ", log);
  std::fprintf(log, "%s : Exiting : %s\n", tagOf(component), where != nullptr ? where : "");
  std::fflush(log);
}

// The caller must release the result with free; it is null when memory runs out.
char* ZTKError::exportText() {
  char* out = static_cast<char*>(std::malloc(kMaxEntries * kRecord + 1));
  if (out == nullptr) return nullptr;
  ZTKUtil u;
  for (int i = 0; i < kMaxEntries; ++i) {
    char* rec = out + static_cast<size_t>(i) * kRecord;
    if (i >= count) {
      std::memset(rec, ' ', kRecord);
      continue;
    }
    // Fits the longest int, "-2147483648", with its terminator: 12 bytes.
    char digits[12];
    u.itoa(entries[i].code, digits, 10);
    size_t width = std::strlen(digits);
    if (width <= 4) {
      // Right-aligns the code, so -1 becomes two blanks and "-1".
      std::memset(rec, ' ', 4 - width);
      // NOLINTNEXTLINE(bugprone-not-null-terminated-result): a fixed-width field
      std::memcpy(rec + 4 - width, digits, width);
      std::memcpy(rec + 4, entries[i].text, kEntryText);
    } else {
      // A code wider than its field keeps all its digits; the text gives up the room.
      std::memcpy(rec, digits, width);
      // Code 10061 takes 5 characters and leaves 95 for text, so the copy stays within the 96 of
      // the entry.
      std::memcpy(rec + width, entries[i].text, kRecord - width);
    }
  }
  // Ends the string after the used records: offset 200 for two entries, or the extra byte at 2000
  // when full.
  out[static_cast<size_t>(count) * kRecord] = '\0';
  return out;
}
