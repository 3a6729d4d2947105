// The text-file registry.  See docs/registry.md for the format.
#include "ztk_registry.h"

#include <fcntl.h>
#include <unistd.h>

#include <cctype>
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <new>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace ztkreg {

struct Value {
  std::string name;
  uint32_t type;
  std::vector<unsigned char> bytes;
};

struct Key {
  std::vector<Value> values;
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

bool sameName(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  for (std::size_t i = 0; i < a.size(); ++i)
    if (std::toupper(static_cast<unsigned char>(a[i])) !=
        std::toupper(static_cast<unsigned char>(b[i])))
      return false;
  return true;
}

// Upper case, "\" as the only separator, no hive prefix, no separators at the ends.
std::string normalKeyPath(std::string_view path) {
  std::string out;
  for (char c : trim(path))
    out += c == '/' ? '\\' : static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
  for (std::string_view hive : {"HKEY_LOCAL_MACHINE\\", "HKLM\\"}) {
    if (out.starts_with(hive)) {
      out.erase(0, hive.size());
      break;
    }
  }
  while (!out.empty() && out.front() == '\\') out.erase(0, 1);
  while (!out.empty() && out.back() == '\\') out.pop_back();
  return out;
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

std::optional<std::vector<unsigned char>> parseHexBytes(std::string_view text) {
  std::vector<unsigned char> out;
  std::string digits;
  for (char c : text) {
    if (c == ',' || std::isspace(static_cast<unsigned char>(c))) continue;
    if (!std::isxdigit(static_cast<unsigned char>(c))) return std::nullopt;
    digits += c;
  }
  if (digits.size() % 2 != 0) return std::nullopt;
  for (std::size_t i = 0; i < digits.size(); i += 2)
    out.push_back(
        static_cast<unsigned char>(std::strtoul(digits.substr(i, 2).c_str(), nullptr, 16)));
  return out;
}

template <typename T>
std::vector<unsigned char> numberBytes(T value) {
  std::vector<unsigned char> out(sizeof value);
  std::memcpy(out.data(), &value, sizeof value);
  return out;
}

// One "NAME = TYPE:payload" line; nothing for a line that does not parse.
std::optional<Value> parseValue(std::string_view line) {
  std::size_t eq = line.find('=');
  if (eq == std::string_view::npos) return std::nullopt;
  std::string_view name = trim(line.substr(0, eq));
  std::string_view rest = trim(line.substr(eq + 1));
  std::size_t colon = rest.find(':');
  if (name.empty() || colon == std::string_view::npos) return std::nullopt;
  std::string_view word = trim(rest.substr(0, colon));
  std::string_view payload = rest.substr(colon + 1);

  for (const auto& t : kTypes) {
    if (!sameName(word, t.word)) continue;
    Value v{std::string(name), t.type, {}};
    switch (t.type) {
      case typeString:
      case typeExpandString:
        if (payload.size() >= 2 && payload.front() == '"' && payload.back() == '"')
          payload = payload.substr(1, payload.size() - 2);
        v.bytes.assign(payload.begin(), payload.end());
        v.bytes.push_back('\0');
        return v;
      case typeDword:
        if (auto n = parseNumber(payload, UINT32_MAX)) {
          v.bytes = numberBytes(static_cast<uint32_t>(*n));
          return v;
        }
        return std::nullopt;
      case typeQword:
        if (auto n = parseNumber(payload, UINT64_MAX)) {
          v.bytes = numberBytes(static_cast<uint64_t>(*n));
          return v;
        }
        return std::nullopt;
      case typeBinary:
        if (auto b = parseHexBytes(payload)) {
          v.bytes = std::move(*b);
          return v;
        }
        return std::nullopt;
      default:
        return std::nullopt;
    }
  }
  return std::nullopt;
}

void store(Key& key, Value v) {
  for (Value& old : key.values) {
    if (sameName(old.name, v.name)) {
      old = std::move(v);
      return;
    }
  }
  key.values.push_back(std::move(v));
}

// The whole file into `text`; false when it cannot be opened or read.  One open and a
// few reads: every request reads the registry once.
bool readFile(const char* path, std::string& text) {
  int fd = ::open(path, O_RDONLY | O_CLOEXEC);
  if (fd < 0) return false;
  char buffer[4096];
  bool ok = true;
  for (;;) {
    ssize_t got = ::read(fd, buffer, sizeof buffer);
    if (got < 0 && errno == EINTR) continue;
    if (got < 0) ok = false;
    if (got <= 0) break;
    text.append(buffer, static_cast<std::size_t>(got));
  }
  ::close(fd);
  return ok;
}

}  // namespace

const char* registryPath() {
  const char* env = std::getenv("ZTK_REGISTRY");
  return env && *env ? env : kDefaultPath;
}

Status openKey(const char* keyPath, Key** key) {
  if (!key) return Status::badArgument;
  *key = nullptr;
  if (!keyPath) return Status::badArgument;
  std::string text;
  if (!readFile(registryPath(), text)) return Status::noFile;

  const std::string wanted = normalKeyPath(keyPath);
  auto* found = new (std::nothrow) Key;
  if (!found) return Status::noMemory;
  bool seen = false;
  bool inside = false;
  std::string_view rest = text;
  while (!rest.empty()) {
    std::size_t end = rest.find('\n');
    std::string_view l = trim(rest.substr(0, end));
    rest.remove_prefix(end == std::string_view::npos ? rest.size() : end + 1);
    if (l.empty() || l.front() == '#' || l.front() == ';') continue;
    if (l.front() == '[') {
      inside = l.back() == ']' && normalKeyPath(l.substr(1, l.size() - 2)) == wanted;
      seen = seen || inside;
      continue;
    }
    if (!inside) continue;
    if (auto v = parseValue(l)) store(*found, std::move(*v));
  }
  if (!seen) {
    delete found;
    return Status::noKey;
  }
  *key = found;
  return Status::ok;
}

Status queryValue(Key* key, const char* name, uint32_t* type, void* data, uint32_t* size) {
  if (!key || !name || !type || !size) return Status::badArgument;
  for (const Value& v : key->values) {
    if (!sameName(v.name, name)) continue;
    *type = v.type;
    const auto needed = static_cast<uint32_t>(v.bytes.size());
    if (!data) {
      *size = needed;
      return Status::ok;
    }
    if (needed > *size) {
      *size = needed;
      return Status::moreData;
    }
    if (needed) std::memcpy(data, v.bytes.data(), needed);
    *size = needed;
    return Status::ok;
  }
  *type = typeNone;
  return Status::noValue;
}

void closeKey(Key* key) {
  delete key;
}

}  // namespace ztkreg
