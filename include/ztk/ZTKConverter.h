// ZTKConverter: code page conversion between the web server (PC) side and the host, and
// byte order conversion of 16- and 32-bit header numbers.  Table driven: open() loads the
// conversion ID file of a language and the table files it names from the table directory.
//
// Every fallible operation records into the caller's ZTKError and returns its error().
#ifndef ZTK_ZTKCONVERTER_H
#define ZTK_ZTKCONVERTER_H

#include <cstdint>
#include <ztk/export.h>

class ZTKError;

// Language selector: 1 "ASCII to ASCII" (no tables) .. 14 "Icelandic".
using ZTKCnvsn = unsigned char;

enum ZTKDirection : unsigned char { PCToHost = 0, HostToPC = 1 };

class ZTK_EXPORT ZTKConverter {
public:
  explicit ZTKConverter(const char* tablePath);  // copies the path; opens nothing
  ~ZTKConverter();                               // callers close() first
  ZTKConverter(const ZTKConverter&) = delete;
  ZTKConverter& operator=(const ZTKConverter&) = delete;

  // Validates language and byte order (1 little-endian, 2 big-endian) and loads the
  // language's tables.
  int open(ZTKCnvsn language, int endian, ZTKError* err);
  // Releases all table storage.
  int close(ZTKError* err);
  // Converts with the language's user data CCSID pair.  `*convertedLength` receives the
  // bytes written to `target` (0 after a failure).  `reserved` has no effect.
  int convertUserData(ZTKDirection direction, int reserved, const char* source,
                      unsigned long sourceLength, char* target, unsigned long targetLength,
                      unsigned long* convertedLength, ZTKError* err);
  // The same with the control data pair; used for the text fields of message headers.
  int convertControlData(ZTKDirection direction, const char* source,
                         unsigned long sourceLength, char* target, unsigned long targetLength,
                         unsigned long* convertedLength, ZTKError* err);
  // Byte order conversion between PC and host of a 16-/32-bit value (its own inverse).
  int convertES(uint16_t value, uint16_t* out, ZTKError* err);
  int convertEL(uint32_t value, uint32_t* out, ZTKError* err);
  // Common converter: returns the number of target bytes written, 0 after a failure.
  unsigned long convert(ZTKError* err, int fromCCSID, int toCCSID, const char* source,
                        unsigned long sourceLength, char* target, unsigned long targetLength);

  // The members below are the converter's own state; see the implementation.
  struct Impl;
  Impl* impl;
};

#endif
