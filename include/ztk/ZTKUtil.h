// ZTKUtil: stateless text and time routines shared by the libraries.  Texts an operation
// allocates come from malloc and are freed by the caller.
#ifndef ZTK_ZTKUTIL_H
#define ZTK_ZTKUTIL_H

#include <ztk/export.h>
#include <cstdint>
#include <ctime>

// Code page conversion type of a screen format (0..13 select languages 1..14).
using CONVType = unsigned char;

// Time stamp with milliseconds.  `seconds` is 64-bit so that nothing wraps in 2038.
struct ZTKtimeb {
  int64_t seconds;   // seconds since 1970-01-01 00:00:00 UTC
  uint16_t millitm;  // milliseconds within that second, 0..999
  int16_t timezone;  // minutes west of UTC
  int16_t dstflag;   // non-zero while daylight saving time is in force
};

enum DateType : int {
  DATE_YYDDD = 0,   // 98.064
  DATE_MMDDYY = 1,  // 03/05/98
  DATE_DDMMYY = 2,  // 05/03/98
  DATE_YYMMDD = 3   // 98/03/05
};

using TimeType = int;  // not consulted; callers pass 0

class ZTK_EXPORT ZTKUtil {
 public:
  ZTKUtil() = default;
  ~ZTKUtil() = default;

  // Writes `value` in `radix` (2..36, digits 0-9A-Z) into `str`; returns `str`.
  // 12 bytes always suffice for radix 10, 34 for radix 2.
  char* itoa(int value, char* str, short radix);
  // Local time "HH:MM:SS" (new 9-byte text), null when out of memory.
  char* getTime(TimeType type);
  // Local date in the form `type` selects (new text), null when out of memory.
  char* getDate(DateType type);
  // Fills `when` with the current time.
  void ZTKftime(ZTKtimeb* when);
  // Base name of a conversation state file from bytes 2..7 of the eight at `id`
  // (new text), null when out of memory.
  char* getConvIDString(const void* id);
  // An RU name of 6 to 8 characters into `out` (room for 9 bytes); returns `out`.
  char* getRUname(char* out);
  // 16-bit word-sum checksum of `n` bytes read as little-endian words.  For an odd `n`
  // the byte after the `n` bytes is read too.
  int cksum(const void* data, int n);
  // The byte that the two characters at `digits` spell in hexadecimal.
  char htoc(const char* digits);
  // Decodes "%XX" escapes in place.
  void unper(char* text, CONVType type);
  // Upper-cases `text` in place; returns it.
  char* strupr(char* text);

  // The clock-free cores of getTime, getDate and getRUname, for callers that bring their
  // own time: the same texts for the given calendar time, UTC minute and milliseconds.
  static char* formatTime(const std::tm* when);
  static char* formatDate(const std::tm* when, DateType type);
  static char* makeRUname(const char* serverName, int utcMinute, int millitm, char* out);

 private:
  static int cksumText(const char* text);
};

#endif
