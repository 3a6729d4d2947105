// Signed conversation pages.  A running conversation comes back from the browser as hidden
// fields that name the conversation, its RU name, its time stamp and the page's input page;
// whoever could change them could end or derail another user's conversation, or skip a
// screen.  Each conversation page therefore carries one more hidden field: an HMAC-SHA256
// of those values under a key that only the server knows, kept in a file of its own.
#ifndef ZTK_SAMPLES_CGI_PAGE_SIGN_H
#define ZTK_SAMPLES_CGI_PAGE_SIGN_H

#include <array>
#include <cstddef>
#include <string>
#include <string_view>

namespace ztkcgi {

// The hidden field that carries the signature (64 lower-case hexadecimal digits).
inline constexpr std::string_view kSignatureField = "ZTKSIG";
// The registry value, beside BASE_DIR, that names the key file.
inline constexpr const char* kPageKeyValue = "PAGEKEYFILE";
// The key file in the installation directory when the registry names none.
inline constexpr std::string_view kPageKeyFileName = "pagekey";
// The previous key, still accepted until it is removed: the key file's name with this added.
inline constexpr std::string_view kPreviousKeySuffix = ".previous";
inline constexpr size_t kPageKeyBytes = 32;

// The values one signature covers.
struct SignedValues {
  std::string_view tranName;
  std::string_view convID;
  std::string_view ruName;
  std::string_view dateTime;
  std::string_view millisecs;
  std::string_view lpage;
};

// The current key and, while its file exists, the previous one; wiped when released.
class PageKeys {
 public:
  PageKeys() = default;
  ~PageKeys();
  PageKeys(const PageKeys&) = delete;
  PageKeys& operator=(const PageKeys&) = delete;

  // Reads the key at `path` and the previous key at `path` + ".previous" when that file
  // exists.  With `create`, a missing key file is made: 32 random bytes, mode 0600, put in
  // place whole so that a concurrent reader never sees a part.  A key file must be a
  // regular file of exactly 32 bytes that neither group nor others may read or write.
  // kLoaded, kAbsent (no key file and no `create`) or kBroken, the last two with a reason
  // for the server's log.
  enum class Load { kLoaded, kAbsent, kBroken };
  Load load(const std::string& path, bool create, std::string& why);

  // The signature of `values` under the current key.
  std::string sign(const SignedValues& values) const;

  // True when `signature` is the signature of `values` under the current or the previous
  // key.  Compared in constant time.
  bool verify(const SignedValues& values, std::string_view signature) const;

 private:
  using Key = std::array<unsigned char, kPageKeyBytes>;
  static std::string mac(const Key& key, const SignedValues& values);
  Key current_{};
  Key previous_{};
  bool hasCurrent_ = false;
  bool hasPrevious_ = false;
};

// Loads libcrypto, which signs the pages, now rather than with the first signed page;
// false when it is missing.  ztk-fcgi's master calls it before it forks, so that its workers
// share the one loaded copy.
bool loadCrypto();

// The key file of the installation: the registry value PAGEKEYFILE (REG_SZ, an absolute
// path) of the key that holds BASE_DIR, else `installDir` (ending in "/") + "pagekey".
// False with a reason when the value is unusable or neither is there.
bool pageKeyPath(const char* installDir, std::string& path, std::string& why);

}  // namespace ztkcgi

#endif
