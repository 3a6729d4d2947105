// Where the conversation records are kept: the state files below the installation
// directory (the default), or one key per conversation in a Redis server shared by several
// web servers.  Internal to ztktran: ZTKConvState reaches the store through these calls.
//
// The store is named by the registry value STATESTORE of the driver's key (docs/registry.md):
// absent or "file" for the state files, "redis://HOST:PORT/DB" for Redis, "rediss://..." for
// Redis over TLS.  Every record is the same twelve-line text in either store.  A Redis key
// lives for CONVTTL minutes after the step that last wrote or read it.
#ifndef ZTK_TRAN_ZTKCONVSTORE_H
#define ZTK_TRAN_ZTKCONVSTORE_H

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

namespace ztk::store {

struct Settings {
  bool redis = false;       // false: the state files
  std::string problem;      // why a STATESTORE setting cannot be used ("" when it can)
  std::string host;         // Redis: host name or address
  uint16_t port = 6379;     //        TCP port
  int db = 0;               //        database number, selected after connecting
  bool tls = false;         //        "rediss://"
  std::string authFile;     //        STATESTOREAUTH: file holding the password, or ""
  int64_t ttlMs = 3600000;  //        CONVTTL in milliseconds
  int timeoutMs = 2000;     //        STATESTORETIMEOUT: connect, handshake, each command
  std::string caFile;       // TLS:   STATESTORECAFILE, or "" for the system's trust store
  std::string certFile;     //        STATESTORECERTFILE, STATESTOREKEYFILE: the client's
  std::string keyFile;      //        certificate and key, for a server that asks for one
};

// The store named by the registry now (read again on every call, as the driver reads the
// installation directory once per request).
Settings settings();

// The registry texts the store reads (null: value absent).
struct RegistryTexts {
  const char* store = nullptr;       // STATESTORE
  const char* authFile = nullptr;    // STATESTOREAUTH
  const char* ttlMinutes = nullptr;  // CONVTTL
  const char* timeoutMs = nullptr;   // STATESTORETIMEOUT
  const char* caFile = nullptr;      // STATESTORECAFILE
  const char* certFile = nullptr;    // STATESTORECERTFILE
  const char* keyFile = nullptr;     // STATESTOREKEYFILE
};

// Interprets the registry texts; settings() feeds it.
Settings parseSettings(const RegistryTexts& given);

enum class Result {
  kDone,
  kExists,       // create: the name is taken
  kGone,         // no record of that name
  kChanged,      // rewrite, remove: the record is no longer the text this request read
  kCorrupt,      // read: the key holds something that is not a text
  kUnavailable,  // the store could not be reached, refused, or did not answer in time
};

// One Redis operation each; `why` receives the store's own words for kUnavailable and
// kCorrupt (never a password).  `expected` null: whatever the record holds.
Result create(const Settings& s, std::string_view convID, std::string_view text, std::string* why);
Result read(const Settings& s, std::string_view convID, std::string* text, std::string* why);
Result rewrite(const Settings& s, std::string_view convID, const std::string* expected,
               std::string_view text, std::string* why);
Result remove(const Settings& s, std::string_view convID, const std::string* expected,
              std::string* why);

// The conversation IDs that have a key now (SCAN: a key made or removed meanwhile may or
// may not be listed).  False with `why` when the store cannot be asked.
bool conversationIDs(const Settings& s, std::vector<std::string>* ids, std::string* why);

// The key of a conversation.
std::string keyOf(std::string_view convID);

// The text a record last read from or wrote to the store, kept beside the record (whose
// layout is fixed) for the compare-and-set of its next rewrite or removal.
void remember(const void* record, std::string text);
bool recall(const void* record, std::string* text);
void forget(const void* record);

// Drops this thread's connection (the next operation connects afresh).
void disconnect();

}  // namespace ztk::store

#endif
