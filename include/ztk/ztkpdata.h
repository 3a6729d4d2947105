// ZTKPassData: the password encoder that turns a user's password into the pass ticket of
// the first message of a transaction (library ztkpdata).
//
// This encoder passes the password through: the text ticket is the password as given and
// the binary ticket its bytes; the host checks them.  It holds no key and never logs,
// shows or stores what it is given.  Callers use a result only when it fits the ticket
// field and free every result they receive (after wiping it).
#ifndef ZTK_ZTKPDATA_H
#define ZTK_ZTKPDATA_H

#include <ztk/export.h>

class ZTK_EXPORT ZTKPassData {
 public:
  // `length` is the width of the pass ticket field the caller offers (8).
  explicit ZTKPassData(int length);
  ~ZTKPassData();
  ZTKPassData(const ZTKPassData&) = delete;
  ZTKPassData& operator=(const ZTKPassData&) = delete;

  // The text pass ticket for `userId` and `password` (NUL-terminated, web server code
  // page) as a new NUL-terminated malloc'd text, or null when `password` is null or
  // storage runs out.  Its length may exceed the field width; the caller checks.
  char* encrypt2Text(const char* userId, const char* password);
  // The binary pass ticket as new malloc'd bytes, its byte count stored through
  // `length`; null (and *length 0) when `password` or `length` is null or storage runs out.
  char* encrypt2Bin(const char* userId, const char* password, int* length);

  int fieldLength;  // the width given to the constructor
};

#endif
