// The text-file registry.  See docs/registry.md for the format.
#include "ztk_registry.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cctype>
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <new>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

namespace ztk::reg {

// One value of a key.  Its name and bytes lie in the key's store.
struct Value {
  uint32_t nameAt;
  uint32_t nameSize;
  uint32_t type;
  uint32_t bytesAt;
  uint32_t bytesSize;
};

// The names and bytes of a key's values, one after the other.  A key's usual few short
// values fit in place; a larger store moves to the heap.
class ByteStore {
 public:
  const char* data() const { return onHeap_ ? heap_.data() : inline_; }
  std::size_t size() const { return size_; }
  void append(std::string_view bytes) {
    if (!onHeap_ && bytes.size() <= kInline - size_) {
      if (!bytes.empty()) std::memcpy(inline_ + size_, bytes.data(), bytes.size());
      size_ += bytes.size();
      return;
    }
    if (!onHeap_) {
      heap_.assign(inline_, size_);
      onHeap_ = true;
    }
    heap_.append(bytes);
    size_ += bytes.size();
  }
  void push_back(char c) { append(std::string_view(&c, 1)); }
  // Drops the bytes from `n` on (n no more than size()).
  void cut(std::size_t n) {
    size_ = n;
    if (onHeap_) heap_.resize(n);
  }

 private:
  static constexpr std::size_t kInline = 256;
  char inline_[kInline];  // the first size_ bytes are set while !onHeap_
  std::size_t size_ = 0;
  bool onHeap_ = false;
  std::string heap_;
};

struct Key {
  ByteStore store;  // the names and bytes of the values, one after the other

  std::string_view nameOf(const Value& v) const { return {store.data() + v.nameAt, v.nameSize}; }

  // The values in the order of their first appearance.  A key of up to kInlineValues
  // values keeps them in place; a larger one moves them to the heap.
  std::span<Value> values() {
    return more_.empty() ? std::span<Value>(inline_, count_) : std::span<Value>(more_);
  }
  void add(const Value& v) {
    if (count_ < kInlineValues) {
      inline_[count_++] = v;
      return;
    }
    if (more_.empty()) more_.assign(inline_, inline_ + kInlineValues);
    more_.push_back(v);
  }

 private:
  static constexpr std::size_t kInlineValues = 8;
  Value inline_[kInlineValues];  // the first count_ are set
  std::size_t count_ = 0;
  std::vector<Value> more_;
};

namespace {

constexpr const char* kDefaultPath = "/etc/ztk/registry";

constexpr struct {
  std::string_view word;
  uint32_t type;
} kTypes[] = {
    {"REG_SZ", typeString},     {"REG_EXPAND_SZ", typeExpandString},
    {"REG_BINARY", typeBinary}, {"REG_DWORD", typeDword},
    {"REG_QWORD", typeQword},
};

std::string_view trim(std::string_view s) {
  while (!s.empty() && std::isspace(static_cast<unsigned char>(s.front()))) s.remove_prefix(1);
  while (!s.empty() && std::isspace(static_cast<unsigned char>(s.back()))) s.remove_suffix(1);
  return s;
}

char upper(char c) {
  return static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
}

bool sameName(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  for (std::size_t i = 0; i < a.size(); ++i)
    if (a[i] != b[i] && upper(a[i]) != upper(b[i])) return false;
  return true;
}

// A key path character as key paths are compared: upper case, "/" as "\".
char keyPathChar(char c) {
  return c == '/' ? '\\' : upper(c);
}

// The part of a key path that names the key: without blanks at its ends, without a
// leading hive ("HKEY_LOCAL_MACHINE\" or "HKLM\", in any case and with "/" for "\") and
// without separators at its ends.  Two paths name the same key when their parts agree
// character by character under keyPathChar.
std::string_view keyPathCore(std::string_view path) {
  path = trim(path);
  for (std::string_view hive : {"HKEY_LOCAL_MACHINE\\", "HKLM\\"}) {
    if (path.size() < hive.size()) continue;
    std::size_t i = 0;
    while (i < hive.size() && keyPathChar(path[i]) == hive[i]) ++i;
    if (i == hive.size()) {
      path.remove_prefix(hive.size());
      break;
    }
  }
  while (!path.empty() && keyPathChar(path.front()) == '\\') path.remove_prefix(1);
  while (!path.empty() && keyPathChar(path.back()) == '\\') path.remove_suffix(1);
  return path;
}

bool sameKeyPath(std::string_view core, std::string_view wanted) {
  if (core.size() != wanted.size()) return false;
  if (core == wanted) return true;  // spelt alike, as a section usually is
  for (std::size_t i = 0; i < core.size(); ++i)
    if (core[i] != wanted[i] && keyPathChar(core[i]) != keyPathChar(wanted[i])) return false;
  return true;
}

std::optional<uint64_t> parseNumber(std::string_view text, uint64_t max) {
  text = trim(text);
  int base = 10;
  if (text.size() > 2 && text[0] == '0' && (text[1] == 'x' || text[1] == 'X')) {
    base = 16;
    text.remove_prefix(2);
  }
  if (text.empty()) return std::nullopt;
  uint64_t value = 0;
  for (char c : text) {
    int digit = std::isdigit(static_cast<unsigned char>(c)) ? c - '0'
                : base == 16 && std::isxdigit(static_cast<unsigned char>(c))
                    ? std::toupper(static_cast<unsigned char>(c)) - 'A' + 10
                    : -1;
    if (digit < 0) return std::nullopt;
    if (value > (max - static_cast<uint64_t>(digit)) / static_cast<uint64_t>(base))
      return std::nullopt;
    value = value * static_cast<uint64_t>(base) + static_cast<uint64_t>(digit);
  }
  return value;
}

int hexDigit(char c) {
  return std::isdigit(static_cast<unsigned char>(c)) ? c - '0' : upper(c) - 'A' + 10;
}

// Appends the bytes of pairs of hexadecimal digits, blanks and commas between them
// allowed; false for any other character or an odd count of digits.
bool appendHexBytes(std::string_view text, ByteStore& out) {
  int high = -1;
  for (char c : text) {
    if (c == ',' || std::isspace(static_cast<unsigned char>(c))) continue;
    if (!std::isxdigit(static_cast<unsigned char>(c))) return false;
    if (high < 0) {
      high = hexDigit(c);
    } else {
      out.push_back(static_cast<char>(high * 16 + hexDigit(c)));
      high = -1;
    }
  }
  return high < 0;
}

template <typename T>
void appendNumber(T value, ByteStore& out) {
  char bytes[sizeof value];
  std::memcpy(bytes, &value, sizeof value);
  out.append(std::string_view(bytes, sizeof value));
}

// The bytes of a value of type `type` from its payload, appended to `out`; false for a
// payload that does not parse (the caller drops what was appended).
bool appendBytes(uint32_t type, std::string_view payload, ByteStore& out) {
  switch (type) {
    case typeString:
    case typeExpandString:
      if (payload.size() >= 2 && payload.front() == '"' && payload.back() == '"')
        payload = payload.substr(1, payload.size() - 2);
      out.append(payload);
      out.push_back('\0');
      return true;
    case typeDword:
      if (auto n = parseNumber(payload, UINT32_MAX)) {
        appendNumber(static_cast<uint32_t>(*n), out);
        return true;
      }
      return false;
    case typeQword:
      if (auto n = parseNumber(payload, UINT64_MAX)) {
        appendNumber(static_cast<uint64_t>(*n), out);
        return true;
      }
      return false;
    case typeBinary:
      return appendHexBytes(payload, out);
    default:
      return false;
  }
}

// One "NAME = TYPE:payload" line into `key`; nothing for a line that does not parse.  Of
// two values of the same name the later one wins.
void storeValue(Key& key, std::string_view line) {
  std::size_t eq = line.find('=');
  if (eq == std::string_view::npos) return;
  std::string_view name = trim(line.substr(0, eq));
  std::string_view rest = trim(line.substr(eq + 1));
  std::size_t colon = rest.find(':');
  if (name.empty() || colon == std::string_view::npos) return;
  std::string_view word = trim(rest.substr(0, colon));
  std::string_view payload = rest.substr(colon + 1);

  for (const auto& t : kTypes) {
    if (!sameName(word, t.word)) continue;
    ByteStore& store = key.store;
    const std::size_t nameAt = store.size();
    store.append(name);
    const std::size_t bytesAt = store.size();
    if (!appendBytes(t.type, payload, store)) {
      store.cut(nameAt);
      return;
    }
    const Value v{static_cast<uint32_t>(nameAt), static_cast<uint32_t>(name.size()), t.type,
                  static_cast<uint32_t>(bytesAt), static_cast<uint32_t>(store.size() - bytesAt)};
    for (Value& old : key.values()) {
      if (sameName(key.nameOf(old), name)) {
        old = v;
        return;
      }
    }
    key.add(v);
    return;
  }
}

// The registry file's text.  A regular file that fits `buffer_` is read into it with one
// read: a read of a regular file that returns less than it was asked for has reached the
// end, so no further read is made to find it.  A larger file, or a pipe or device (which
// may give a part at a time), goes on into `spill_` until a read returns nothing.
class FileText {
 public:
  FileText() = default;
  FileText(const FileText&) = delete;
  FileText& operator=(const FileText&) = delete;

  // False when the file cannot be opened or read.
  bool read(const char* path) {
    int fd = ::open(path, O_RDONLY | O_CLOEXEC);
    if (fd < 0) return false;
    struct stat st {};
    regular_ = ::fstat(fd, &st) == 0 && S_ISREG(st.st_mode);
    bool ok = true;
    std::size_t got = 0;
    if (!readSome(fd, buffer_, sizeof buffer_, got)) {
      ok = false;
    } else if (got == sizeof buffer_ || (!regular_ && got > 0)) {
      spill_.assign(buffer_, got);
      ok = readRest(fd);
    } else {
      text_ = std::string_view(buffer_, got);
    }
    ::close(fd);
    if (!spill_.empty()) text_ = spill_;
    return ok;
  }

  std::string_view text() const { return text_; }

 private:
  // One read of up to `room` bytes, again when interrupted; false on an error.
  static bool readSome(int fd, char* at, std::size_t room, std::size_t& got) {
    for (;;) {
      ssize_t n = ::read(fd, at, room);
      if (n < 0 && errno == EINTR) continue;
      if (n < 0) return false;
      got = static_cast<std::size_t>(n);
      return true;
    }
  }

  // The rest of the file, a buffer at a time to the end.
  bool readRest(int fd) {
    for (;;) {
      std::size_t got = 0;
      if (!readSome(fd, buffer_, sizeof buffer_, got)) return false;
      spill_.append(buffer_, got);
      if (got == 0 || (regular_ && got < sizeof buffer_)) return true;
    }
  }

  bool regular_ = true;
  char buffer_[4096];
  std::string spill_;
  std::string_view text_;
};

}  // namespace

const char* registryPath() {
  const char* env = std::getenv("ZTK_REGISTRY");
  return env && *env ? env : kDefaultPath;
}

Status openKey(const char* keyPath, Key** key) {
  if (!key) return Status::badArgument;
  *key = nullptr;
  if (!keyPath) return Status::badArgument;
  auto* found = new (std::nothrow) Key;
  if (!found) return Status::noMemory;
  Status status = Status::noKey;
  try {
    FileText file;
    if (!file.read(registryPath())) {
      status = Status::noFile;
    } else {
      const std::string_view wanted = keyPathCore(keyPath);
      bool inside = false;
      std::string_view rest = file.text();
      while (!rest.empty()) {
        std::size_t end = rest.find('\n');
        std::string_view l = trim(rest.substr(0, end));
        rest.remove_prefix(end == std::string_view::npos ? rest.size() : end + 1);
        if (l.empty() || l.front() == '#' || l.front() == ';') continue;
        if (l.front() == '[') {
          inside = l.back() == ']' && sameKeyPath(keyPathCore(l.substr(1, l.size() - 2)), wanted);
          if (inside) status = Status::ok;
          continue;
        }
        if (inside) storeValue(*found, l);
      }
    }
  } catch (const std::bad_alloc&) {
    status = Status::noMemory;
  }
  if (status != Status::ok) {
    delete found;
    return status;
  }
  *key = found;
  return Status::ok;
}

Status queryValue(Key* key, const char* name, uint32_t* type, void* data, uint32_t* size) {
  if (!key || !name || !type || !size) return Status::badArgument;
  const std::string_view wanted = name;
  for (const Value& v : key->values()) {
    if (!sameName(key->nameOf(v), wanted)) continue;
    *type = v.type;
    const uint32_t needed = v.bytesSize;
    if (!data) {
      *size = needed;
      return Status::ok;
    }
    if (needed > *size) {
      *size = needed;
      return Status::moreData;
    }
    if (needed) std::memcpy(data, key->store.data() + v.bytesAt, needed);
    *size = needed;
    return Status::ok;
  }
  *type = typeNone;
  return Status::noValue;
}

void closeKey(Key* key) {
  delete key;
}

}  // namespace ztk::reg
