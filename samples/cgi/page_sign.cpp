#include "page_sign.h"

#include <dlfcn.h>
#include <fcntl.h>
#include <openssl/crypto.h>
#include <openssl/evp.h>
#include <openssl/hmac.h>
#include <openssl/opensslv.h>
#include <openssl/rand.h>
#include <stdlib.h>
#include <string.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdint>
#include <cstring>
#include <mutex>

#include "registry/ztk_registry.h"

namespace ztkcgi {
namespace {

constexpr const char* kRegistryKey = "SOFTWARE\\Corvane\\ObjectHarbor\\CURRENT_VERSION";
// Sets the signed text apart from anything else the same key might ever sign.
constexpr std::string_view kDomain = "ztk-cgi conversation page 1";

enum class Read { kOk, kAbsent, kBad };

// libcrypto, loaded when a conversation page is first signed or checked: linked, it is
// mapped and relocated at the start of every request, inquiries too, which doubled the
// time of one (row "ztk-cgi / minimal C++" of make bench).  All null when it is missing.
struct Crypto {
  decltype(&::RAND_bytes) RAND_bytes = nullptr;
  decltype(&::HMAC) HMAC = nullptr;
  decltype(&::EVP_sha256) EVP_sha256 = nullptr;
  decltype(&::CRYPTO_memcmp) CRYPTO_memcmp = nullptr;
};

#define ZTK_CRYPTO_TEXT(x) #x
#define ZTK_CRYPTO_SONAME(v) "libcrypto.so." ZTK_CRYPTO_TEXT(v)

const Crypto& crypto() {
  static Crypto loaded;
  static std::once_flag once;
  std::call_once(once, [] {
    // Kept loaded for the life of the process, as a linked library would be.
    void* lib = ::dlopen(ZTK_CRYPTO_SONAME(OPENSSL_SHLIB_VERSION), RTLD_NOW | RTLD_LOCAL);
    if (lib == nullptr) return;
    Crypto c;
    c.RAND_bytes = reinterpret_cast<decltype(c.RAND_bytes)>(::dlsym(lib, "RAND_bytes"));
    c.HMAC = reinterpret_cast<decltype(c.HMAC)>(::dlsym(lib, "HMAC"));
    c.EVP_sha256 = reinterpret_cast<decltype(c.EVP_sha256)>(::dlsym(lib, "EVP_sha256"));
    c.CRYPTO_memcmp = reinterpret_cast<decltype(c.CRYPTO_memcmp)>(::dlsym(lib, "CRYPTO_memcmp"));
    if (c.RAND_bytes && c.HMAC && c.EVP_sha256 && c.CRYPTO_memcmp)
      loaded = c;
    else
      ::dlclose(lib);
  });
  return loaded;
}

std::string sysReason(const std::string& path, const char* what) {
  return path + ": " + what + ": " + std::strerror(errno);
}

// Reads one key file into `key`.
Read readKey(const std::string& path, unsigned char* key, std::string& why) {
  // No symbolic link, no FIFO that would hang the request, no descriptor left to a child.
  int fd = ::open(path.c_str(), O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC);
  if (fd < 0) {
    if (errno == ENOENT) return Read::kAbsent;
    why = sysReason(path, "cannot open the page key");
    return Read::kBad;
  }
  struct stat st {};
  Read result = Read::kBad;
  if (::fstat(fd, &st) != 0) {
    why = sysReason(path, "cannot examine the page key");
  } else if (!S_ISREG(st.st_mode)) {
    why = path + ": the page key is not a regular file";
  } else if ((st.st_mode & 077) != 0) {
    why = path + ": the page key may be read or written by others; chmod 600 it";
  } else if (st.st_size != static_cast<off_t>(kPageKeyBytes)) {
    why = path + ": the page key must hold exactly 32 bytes; remove it to have a new one made";
  } else {
    size_t have = 0;
    while (have < kPageKeyBytes) {
      ssize_t got = ::read(fd, key + have, kPageKeyBytes - have);
      if (got < 0 && errno == EINTR) continue;
      if (got <= 0) break;
      have += static_cast<size_t>(got);
    }
    if (have == kPageKeyBytes)
      result = Read::kOk;
    else
      why = path + ": the page key cannot be read whole";
  }
  ::close(fd);
  if (result != Read::kOk) ::explicit_bzero(key, kPageKeyBytes);
  return result;
}

bool writeAll(int fd, const unsigned char* data, size_t n) {
  size_t done = 0;
  while (done < n) {
    ssize_t put = ::write(fd, data + done, n - done);
    if (put < 0 && errno == EINTR) continue;
    if (put <= 0) return false;
    done += static_cast<size_t>(put);
  }
  return true;
}

// Makes a new key at `path`, or takes the one another process has just made.  The bytes
// go to a file of a fresh name first (created exclusively, mode 0600), which is then
// linked to `path`: the link fails when the name is taken, so two first requests at once
// agree on one key, and nobody ever reads a key file that is not yet whole.
Read createKey(const std::string& path, unsigned char* key, std::string& why) {
  const Crypto& c = crypto();
  if (c.RAND_bytes == nullptr || c.RAND_bytes(key, static_cast<int>(kPageKeyBytes)) != 1) {
    why = path + ": no random bytes for a new page key";
    return Read::kBad;
  }
  std::string temp = path + ".new-XXXXXX";
  int fd = ::mkostemp(temp.data(), O_CLOEXEC);  // O_CREAT | O_EXCL, mode 0600
  if (fd < 0) {
    ::explicit_bzero(key, kPageKeyBytes);
    why = sysReason(temp, "cannot create a new page key");
    return Read::kBad;
  }
  bool written = ::fchmod(fd, 0600) == 0 && writeAll(fd, key, kPageKeyBytes) && ::fsync(fd) == 0;
  written = ::close(fd) == 0 && written;
  Read result = Read::kBad;
  if (!written) {
    why = sysReason(temp, "cannot write a new page key");
  } else if (::link(temp.c_str(), path.c_str()) == 0) {
    result = Read::kOk;
  } else if (errno == EEXIST) {
    result = readKey(path, key, why);  // another request was first
    if (result == Read::kAbsent) why = path + ": the page key vanished while it was made";
  } else {
    why = sysReason(path, "cannot put the new page key in place");
  }
  ::unlink(temp.c_str());
  if (result != Read::kOk) ::explicit_bzero(key, kPageKeyBytes);
  return result == Read::kAbsent ? Read::kBad : result;
}

void appendValue(std::string& out, std::string_view value) {
  // Each value behind its length, so that no two lists of values give the same text.
  const auto n = static_cast<uint32_t>(value.size());
  for (int shift = 24; shift >= 0; shift -= 8)
    out.push_back(static_cast<char>((n >> shift) & 0xff));
  out.append(value);
}

}  // namespace

PageKeys::~PageKeys() {
  ::explicit_bzero(current_.data(), current_.size());
  ::explicit_bzero(previous_.data(), previous_.size());
}

PageKeys::Load PageKeys::load(const std::string& path, bool create, std::string& why) {
  hasCurrent_ = hasPrevious_ = false;
  Read got = readKey(path, current_.data(), why);
  if (got == Read::kAbsent) {
    if (!create) {
      why = path + ": there is no page key yet, so no page can have been signed";
      return Load::kAbsent;
    }
    got = createKey(path, current_.data(), why);
  }
  if (got != Read::kOk) return Load::kBroken;
  const std::string previousPath = path + std::string(kPreviousKeySuffix);
  Read previous = readKey(previousPath, previous_.data(), why);
  if (previous == Read::kBad) {
    ::explicit_bzero(current_.data(), current_.size());
    return Load::kBroken;
  }
  hasCurrent_ = true;
  hasPrevious_ = previous == Read::kOk;
  return Load::kLoaded;
}

std::string PageKeys::mac(const Key& key, const SignedValues& values) {
  std::string text(kDomain);
  for (std::string_view v : {values.tranName, values.convID, values.ruName, values.dateTime,
                             values.millisecs, values.lpage})
    appendValue(text, v);
  unsigned char digest[EVP_MAX_MD_SIZE];
  unsigned int length = 0;
  const Crypto& c = crypto();
  if (c.HMAC == nullptr || c.HMAC(c.EVP_sha256(), key.data(), static_cast<int>(key.size()),
                                  reinterpret_cast<const unsigned char*>(text.data()), text.size(),
                                  digest, &length) == nullptr)
    return {};
  static const char kHex[] = "0123456789abcdef";
  std::string out;
  out.reserve(size_t{2} * length);
  for (unsigned int i = 0; i < length; ++i) {
    out.push_back(kHex[digest[i] >> 4]);
    out.push_back(kHex[digest[i] & 15]);
  }
  return out;
}

std::string PageKeys::sign(const SignedValues& values) const {
  return hasCurrent_ ? mac(current_, values) : std::string();
}

bool PageKeys::verify(const SignedValues& values, std::string_view signature) const {
  auto matches = [&](const Key& key) {
    std::string expected = mac(key, values);
    return !expected.empty() && expected.size() == signature.size() &&
           crypto().CRYPTO_memcmp(expected.data(), signature.data(), expected.size()) == 0;
  };
  bool ok = false;
  if (hasCurrent_) ok = matches(current_);
  if (hasPrevious_) ok = matches(previous_) || ok;
  return ok;
}

bool loadCrypto() {
  return crypto().HMAC != nullptr;
}

bool pageKeyPath(const char* installDir, std::string& path, std::string& why) {
  ztk::reg::Key* key = nullptr;
  if (ztk::reg::openKey(kRegistryKey, &key) == ztk::reg::Status::ok) {
    char value[4096];
    uint32_t type = ztk::reg::typeNone;
    uint32_t size = sizeof value;
    const ztk::reg::Status st = ztk::reg::queryValue(key, kPageKeyValue, &type, value, &size);
    ztk::reg::closeKey(key);
    if (st != ztk::reg::Status::noValue) {
      const size_t length = st == ztk::reg::Status::ok ? ::strnlen(value, size) : 0;
      if (st != ztk::reg::Status::ok || type != ztk::reg::typeString || length == 0 ||
          length == size || value[0] != '/') {
        why = std::string("the registry value ") + kPageKeyValue +
              " must be the absolute path of the page key file (REG_SZ)";
        return false;
      }
      path.assign(value, length);
      return true;
    }
  }
  if (installDir == nullptr || *installDir == '\0') {
    why = "no installation directory (registry value BASE_DIR) for the page key";
    return false;
  }
  path = installDir;
  if (path.back() != '/') path.push_back('/');
  path += kPageKeyFileName;
  return true;
}

}  // namespace ztkcgi
