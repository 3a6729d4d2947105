// ZTKTran: the transaction driver.  One doTXR call runs one web request: it finds the
// installation directory, opens the request's trace log, prepares the code page
// converter and the host client, has the format service build the input segments,
// exchanges them with the host, and returns the output field list or the error list
// "ZTKErrOut" (three nodes "ErrCode", "ErrString", "ErrBuffer").
#ifndef ZTK_ZTKTRAN_H
#define ZTK_ZTKTRAN_H

#include <ztk/ZTKConverter.h>
#include <ztk/ZTKUtil.h>
#include <ztk/export.h>

class ZTKDList;
class ZTKError;
class ZTKTranIn;
class ZTKPGFFormat;
class ZTKConvState;
class TXRClient;
class TcpZepaPool;

// The installation cache of a long-lived process; off by default.  While it is off, every
// doTXR call reads the registry file, looks for the trace log and opens the converter
// afresh, and the library keeps nothing from one call to the next.  A server that runs
// many requests in one process (samples/fcgi, ztk-fcgi) switches it on once; doTXR then
// keeps, and uses again while their files are unchanged:
//   - per registry file ($ZTK_REGISTRY at the call) and key: the opened key;
//   - per installation directory, language and byte order: the opened converter;
//   - per trace log path: whether the file exists.
// "Unchanged" means the same device, inode, size and modification time, looked at (stat)
// at most once a second, so an edited, replaced or deleted file takes effect at the next
// look with the errors a fresh read gives.  Nothing that failed to load is kept.  Switching
// the cache off releases all it holds.  Not thread-safe: doTXR calls of one process must
// not run at once while it is on.
ZTK_EXPORT void ztkTranKeepInstallation(bool keep);

class ZTK_EXPORT ZTKTran {
 public:
  // Stores the request (borrowed, never freed here); `converter` starts null.
  explicit ZTKTran(ZTKTranIn* request);
  ~ZTKTran();  // frees nothing
  ZTKTran(const ZTKTran&) = delete;
  ZTKTran& operator=(const ZTKTran&) = delete;

  // Runs the transaction.  `formValues` is the list of the request's export(); a
  // conversational transaction takes the hidden-field nodes out of it.  `format` stays the
  // caller's.  Returns the output field list or the error list; the caller owns the list
  // and its nodes (deleteAll, then delete).  Null only when storage runs out even for the
  // error list.
  ZTKDList* doTXR(ZTKDList* formValues, ZTKPGFFormat* format);

  // The installation directory (registry value BASE_DIR of the key
  // SOFTWARE\Corvane\ObjectHarbor\CURRENT_VERSION followed by "/samples/Txrzepa/Portico/")
  // in a new malloc'd text the caller frees; null when it cannot be found.
  char* getZTKPath();

  // Conversion type 0..13 of the format object gives language selector 1..14; any other
  // value gives 0, which the converter refuses.
  ZTKCnvsn mapCONVType(CONVType type);

  // Ends a failed request's host conversation: sends an abort over the open connection
  // (`connected` 1) or a new one and deletes the state file.  Every argument may be null
  // and stays the caller's.  Returns a new error holder without trace log whose latest
  // error is the request's; a failed abort is recorded before it, followed by 1011.
  ZTKError* killConversation(ZTKConvState* state, TXRClient* client, const char* installDir,
                             int connected, ZTKError* requestError);

  // Builds the conversation state of the request from its six hidden fields and removes
  // those nodes from `formValues`.  Null with 1003 when an argument is missing; otherwise
  // the state built so far (the caller deletes it), with any failure recorded in `err`.
  ZTKConvState* buildStateObj(ZTKDList* formValues, const char* installDir, ZTKError* err);

  // 1 when `pageName` is one of the host's default output pages (ZTKMO1..ZTKMO5,
  // ZTKDSPO1), after recording 1010 with the text of `outputFields`; otherwise 0.
  int isDefaultLPage(const char* pageName, ZTKDList* outputFields, ZTKError* err);

  ZTKTranIn* request;       // the request object given to the constructor (borrowed)
  ZTKConverter* converter;  // the converter of the running doTXR call; null outside it
  // Kept host connections of a long-lived process (ztk/TcpZepaPool.h), borrowed; null (the
  // default) connects anew for every request, as a CGI program does.  With a pool a
  // non-conversational request uses CONNTYPE "PERSISTENT" and a kept connection when
  // keepConnections says so; a conversational one never does.
  TcpZepaPool* connectionPool;
  // With a pool: 1 keeps connections, 0 never, -1 (the default) as the installation's
  // registry value CONNTYPE says ("PERSISTENT"; unset or "NONPERSISTENT": never).
  int keepConnections;
};

#endif
