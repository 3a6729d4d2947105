#include <ztk/ZTKUtil.h>

#include <sys/time.h>

#include <algorithm>
#include <cctype>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>

namespace {

constexpr char kDigits[] = "0123456789ABCDEFGHIJKLMNOPQRSTUVWXYZ";

char* allocText(size_t n) {
  return static_cast<char*>(std::malloc(n));
}

bool localNow(std::tm* out) {
  std::time_t now = std::time(nullptr);
  return localtime_r(&now, out) != nullptr;
}

// The digits of `value` in `radix` (2 to 36), a leading '-' when negative, and a NUL;
// returns the number of characters before the NUL.
size_t radixText(int value, char* str, unsigned radix) {
  // Work on the magnitude as unsigned so that the most negative int has one.
  bool negative = value < 0;
  unsigned int magnitude =
      negative ? 0u - static_cast<unsigned int>(value) : static_cast<unsigned int>(value);
  size_t n = 0;
  do {
    str[n++] = kDigits[magnitude % radix];
    magnitude /= radix;
  } while (magnitude > 0);
  if (negative) str[n++] = '-';
  str[n] = '\0';
  std::reverse(str, str + n);
  return n;
}

}  // namespace

char* ZTKUtil::itoa(int value, char* str, short radix) {
  if (radix < 2 || radix > 36) radix = 10;
  radixText(value, str, static_cast<unsigned>(radix));
  return str;
}

char* ZTKUtil::getTime(TimeType) {
  std::tm tm{};
  if (!localNow(&tm)) std::memset(&tm, 0, sizeof tm);
  return formatTime(&tm);
}

char* ZTKUtil::formatTime(const std::tm* when) {
  char* text = allocText(9);
  if (text == nullptr) return nullptr;
  char buf[48];
  std::snprintf(buf, sizeof buf, "%02d%s%02d%s%02d", when->tm_hour, ":", when->tm_min, ":",
                when->tm_sec);
  std::memcpy(text, buf, 8);
  text[8] = '\0';
  return text;
}

char* ZTKUtil::getDate(DateType type) {
  std::tm tm{};
  if (!localNow(&tm)) std::memset(&tm, 0, sizeof tm);
  return formatDate(&tm, type);
}

char* ZTKUtil::formatDate(const std::tm* when, DateType type) {
  bool slashed = type == DATE_MMDDYY || type == DATE_DDMMYY || type == DATE_YYMMDD;
  size_t size = slashed ? 9 : 7;
  char* text = allocText(size);
  if (text == nullptr) return nullptr;
  int yy = when->tm_year % 100;
  if (yy < 0) yy += 100;
  int mm = when->tm_mon + 1;
  int dd = when->tm_mday;
  char buf[48];
  switch (type) {
    case DATE_MMDDYY:
      std::snprintf(buf, sizeof buf, "%02d%s%02d%s%02d", mm, "/", dd, "/", yy);
      break;
    case DATE_DDMMYY:
      std::snprintf(buf, sizeof buf, "%02d%s%02d%s%02d", dd, "/", mm, "/", yy);
      break;
    case DATE_YYMMDD:
      std::snprintf(buf, sizeof buf, "%02d%s%02d%s%02d", yy, "/", mm, "/", dd);
      break;
    case DATE_YYDDD:
    default:
      std::snprintf(buf, sizeof buf, "%02d%s%03d", yy, ".", when->tm_yday + 1);
      break;
  }
  std::memcpy(text, buf, size - 1);
  text[size - 1] = '\0';
  return text;
}

void ZTKUtil::ZTKftime(ZTKtimeb* when) {
  struct timeval tv {};
  gettimeofday(&tv, nullptr);
  when->seconds = static_cast<int64_t>(tv.tv_sec);
  when->millitm = static_cast<uint16_t>(tv.tv_usec / 1000);
  std::time_t now = tv.tv_sec;
  std::tm tm{};
  if (localtime_r(&now, &tm) != nullptr) {
    // Minutes west of UTC, without the daylight saving shift, as the runtime reports it.
    long west = -tm.tm_gmtoff / 60;
    if (tm.tm_isdst > 0) west += 60;
    when->timezone = static_cast<int16_t>(west);
    when->dstflag = static_cast<int16_t>(tm.tm_isdst > 0 ? 1 : 0);
  } else {
    when->timezone = 0;
    when->dstflag = 0;
  }
}

char* ZTKUtil::getConvIDString(const void* id) {
  const auto* b = static_cast<const unsigned char*>(id);
  // Room for the longest result: 3 + 3 + 4 characters (N1 up to 4095 is "35R" in radix 36,
  // b4 up to 255) and the terminator.  Names the host makes have 8.
  char* text = allocText(11);
  if (text == nullptr) return nullptr;
  char part[34];
  int n1 = b[2] * 16 + (b[3] >> 4);
  itoa(n1, part, 36);
  size_t pos = 0;
  if (std::strlen(part) == 1) text[pos++] = '0';
  for (char* p = part; *p != '\0'; ++p) text[pos++] = *p;
  itoa(b[4], part, 10);
  if (std::strlen(part) == 1) text[pos++] = '0';
  for (char* p = part; *p != '\0'; ++p) text[pos++] = *p;
  int n3 = (b[5] * 60 + b[6]) * 100 + b[7];
  itoa(n3, part, 36);
  for (size_t fill = std::strlen(part); fill < 4; ++fill) text[pos++] = '0';
  for (char* p = part; *p != '\0'; ++p) text[pos++] = *p;
  text[pos] = '\0';
  return text;
}

char* ZTKUtil::getRUname(char* out) {
  // Only the UTC minute and the millisecond of now are used: the clock is read directly,
  // without the local time zone that ZTKftime also reports.  UTC counts every hour as
  // 3600 seconds from the epoch, so the minute is the seconds into the hour / 60 (times
  // before the epoch count back from the hour after them).
  struct timeval tv {};
  gettimeofday(&tv, nullptr);
  const auto millitm = static_cast<uint16_t>(tv.tv_usec / 1000);
  const int64_t secs = tv.tv_sec;
  const int64_t intoHour = ((secs % 3600) + 3600) % 3600;
  const char* server = std::getenv("SERVER_NAME");
  if (server == nullptr) server = "ZTKNOENV";
  return makeRUname(server, static_cast<int>(intoHour / 60), millitm, out);
}

char* ZTKUtil::makeRUname(const char* serverName, int utcMinute, int millitm, char* out) {
  // "ZTK", the last two radix-36 digits of the name's word sum (its only digit when it has
  // one), then utcMinute % 36 and millitm % 1000 in radix 36: at most 11 bytes with the NUL.
  char name[16] = "ZTK";
  size_t n = 3;
  char part[34];
  size_t len = radixText(cksumText(serverName), part, 36);
  const char* tail = len == 1 ? part : part + len - 2;
  const size_t tailLen = len == 1 ? 1 : 2;
  std::memcpy(name + n, tail, tailLen);
  n += tailLen;
  n += radixText(utcMinute % 36, name + n, 36);
  n += radixText(millitm % 1000, name + n, 36);
  std::memcpy(out, name, n + 1);
  return out;
}

int ZTKUtil::cksum(const void* data, int n) {
  const auto* p = static_cast<const unsigned char*>(data);
  uint32_t sum = 0;
  for (int i = 0; n > 0; i += 2, n -= 2) {
    sum += static_cast<uint32_t>(p[i]) | (static_cast<uint32_t>(p[i + 1]) << 8);
  }
  sum = (sum & 0xFFFF) + (sum >> 16);
  return static_cast<int>(sum & 0xFFFF);
}

int ZTKUtil::cksumText(const char* text) {
  // The word sum of a NUL-terminated text: an odd length takes its terminator as the high
  // byte of the last word, exactly as cksum reads it.
  ZTKUtil u;
  return u.cksum(text, static_cast<int>(std::strlen(text)));
}

char ZTKUtil::htoc(const char* digits) {
  auto value = [](unsigned char c) -> int { return c >= 'A' ? (c & 0xDF) - 55 : c - 48; };
  int v = 16 * value(static_cast<unsigned char>(digits[0])) +
          value(static_cast<unsigned char>(digits[1]));
  return static_cast<char>(static_cast<unsigned char>(v & 0xFF));
}

void ZTKUtil::unper(char* text, CONVType) {
  size_t r = 0;
  size_t w = 0;
  while (text[r] != '\0') {
    text[w] = text[r];
    // An escape needs two characters before the terminator; a shorter "%" stays as it is,
    // so the walk never passes the end of the text.
    if (text[r] == '%' && text[r + 1] != '\0' && text[r + 2] != '\0') {
      text[w] = htoc(text + r + 1);
      r += 2;
    }
    ++r;
    ++w;
  }
  text[w] = '\0';
}

char* ZTKUtil::strupr(char* text) {
  for (char* p = text; *p != '\0'; ++p) {
    *p = static_cast<char>(std::toupper(static_cast<unsigned char>(*p)));
  }
  return text;
}
