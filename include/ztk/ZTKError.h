// ZTKError: the error holder of one request and the writer of its trace log.
//
// A fallible operation records a code and a message with addErr and returns; the caller
// tests error().  The holder keeps the latest error and a history of up to 20 entries
// (exportText), and, when constructed with the path of an existing trace file, appends
// time-stamped, indented lines to it.  The file is never created.
#ifndef ZTK_ZTKERROR_H
#define ZTK_ZTKERROR_H

#include <ztk/export.h>
#include <cstdint>
#include <cstdio>

class ZTKUtil;

// Component that writes a trace line; selects the line's tag.
enum COMPID : int {
  COM = 1,  // "ZTKCOM"
  UTL = 2,  // "ZTKUTL"
  FMT = 3,  // "ZTKFMT"
  MSG = 4,  // "ZTKMSG"
  LPG = 5,  // "ZTKLPG"
  SEG = 6,  // "ZTKSEG"
  FLD = 7,  // "ZTKFLD"
  TRN = 8   // "ZTKTRN"; any other value writes "ZTK???"
};

// One history entry: 100 bytes, a code and 96 blank-padded characters (no NUL).
struct ZTKErrorEntry {
  int32_t code;
  char text[96];
};

class ZTK_EXPORT ZTKError {
 public:
  // `tracePath` may be null; a file that does not exist means no log.  When the
  // environment names the request (ZTK_REQUEST_ID: 1 to 32 letters, digits, "-", "_"),
  // the log's opening lines are followed by the line "ZTKUTL : Request ID <id>".
  explicit ZTKError(const char* tracePath);
  ~ZTKError();
  ZTKError(const ZTKError&) = delete;
  ZTKError& operator=(const ZTKError&) = delete;

  int error();       // the latest code, 0 for none
  char* errorStr();  // the latest text when error() is not 0, else null (owned here)
  void reset();      // error() becomes 0; the history is kept
  // Records an error; the most recent call always wins.  `message` may be null.
  void addErr(int code, const char* message);
  void logEntry(COMPID component, const char* where);
  void logMsg(COMPID component, const char* message);
  void logExit(COMPID component, const char* where);
  // The history as `count` records of exactly 100 characters, a 4-character code field
  // and the 96-character text, in a new 2001-byte block the caller frees.  A code whose
  // decimal text is wider than 4 characters (a raw sockets code such as 10061) widens the
  // code field to its length and shortens the text by as much, so that every record stays
  // exactly 100 characters and no digit of the code is lost.
  char* exportText();

  int32_t code;
  char text[100];
  int16_t count;
  ZTKErrorEntry entries[20];
  FILE* log;
  int depth;
  ZTKUtil* util;

 private:
  void writeLinePrefix();
};

#endif
