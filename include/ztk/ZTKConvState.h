// ZTKConvState: the record of one open host conversation and its state file.
//
// Between two web requests of a conversation the web server keeps one twelve-line text file,
// <path>/ztkdata/<convID>.DAT, that says which host conversation it is, when the last page
// was sent and which input page comes next.  Operations record failures in the given
// ZTKError and never throw; texts they return come from malloc and are freed by the caller.
// Writers of a state file exclude one another and never leave a reader a partial file.
#ifndef ZTK_ZTKCONVSTATE_H
#define ZTK_ZTKCONVSTATE_H

#include <ztk/export.h>
#include <cstdint>

class ZTKError;

class ZTK_EXPORT ZTKConvState {
 public:
  // Empty record (every member null or 0) with a copy of `path`, the installation directory.
  // Throws std::bad_alloc, as the new-expression that makes it would, when the copy cannot
  // be stored.
  explicit ZTKConvState(const char* path);
  // Record read from the state file of `convID` below `path`.  Failures are recorded in
  // `err` (1080 when the file does not exist); the record keeps what was read before them.
  ZTKConvState(const char* path, const char* convID, ZTKError* err);
  ~ZTKConvState();
  ZTKConvState(const ZTKConvState&) = delete;
  ZTKConvState& operator=(const ZTKConvState&) = delete;

  // Text setters: null clears the member; otherwise the length must be 1 to the member's
  // limit (8, 8, 10, 7, 250, 8), else 9088 is recorded and the member is left unchanged.
  void setConvID(const char* value, ZTKError* err);
  void setRUName(const char* value, ZTKError* err);
  void setInLPageName(const char* value, ZTKError* err);
  void setZTKTerm(const char* value, ZTKError* err);
  void setHostName(const char* value, ZTKError* err);
  void setDataStore(const char* value, ZTKError* err);
  // Copy the 8 bytes at `half` (null clears the member).
  void setConvIDP1(const void* half);
  void setConvIDP2(const void* half);
  void setDateTime(int64_t seconds);
  void setMillisecs(uint16_t millis);
  void setPort(uint16_t value);

  // The members as they are (null when not set); the record keeps ownership.
  char* getConvID();
  unsigned char* getConvIDP1();
  unsigned char* getConvIDP2();
  char* getRUName();
  int64_t getDateTime();
  uint16_t getMillisecs();
  char* getInLPageName();
  char* getZTKTerm();
  char* getHostName();
  uint16_t getPort();
  char* getDataStore();

  // Creates the state file, which must not exist yet (9091 when it does; 1082 on a full disk).
  void saveState(ZTKError* err);
  // Rewrites the existing state file (1085 when it is gone, 1084 while another process
  // writes it, 1083 on a full disk).
  void updateState(ZTKError* err);
  // Deletes the state file (1086 without convID, 1087 when it is gone).
  void deleteState(ZTKError* err);
  // 1 when the state file agrees with this record on convID, RU name and time stamp; the
  // file's host conversation ID, host, port and data store are then taken over.  0 when it
  // does not: `*fileConvID` (16 ID bytes and a NUL) and `*fileRUName` then receive new texts
  // the caller frees, and no error is recorded for the difference.
  int isInSync(ZTKError* err, char** fileConvID, char** fileRUName);
  // The file's twelve lines in a new 366-byte buffer the caller frees (null without memory).
  char* prepareState(ZTKError* err);
  // <path>/ztkdata/<convID>.DAT in a new text the caller frees.  Null, with 9082, unless
  // `convID` is 1 to 8 characters of A-Z and 0-9 and the path is set.
  char* buildFName(const char* convID, ZTKError* err);

 private:
  char* convID;
  unsigned char* convIDP1;
  unsigned char* convIDP2;
  char* ruName;
  int64_t dateTime;
  uint16_t millisecs;
  char* inLPageName;
  char* ztkTerm;
  char* hostName;
  uint16_t port;
  char* dataStore;
  char* path;

  friend class ZTKConvStateReader;
  bool setText(char*& member, const char* value, int limit, int setter, ZTKError* err);
  void writeState(bool create, ZTKError* err);
};

#endif
