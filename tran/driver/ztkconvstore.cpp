// The Redis side of the conversation store.  Each thread keeps one connection and opens a
// new one after any failure of the old: a reply that comes after its time limit must not
// be taken for the answer to the next command.  Rewrites and removals compare the record
// with the text this request read and change it in the same step, in a short Lua script.
#include "ztkconvstore.h"

#include <hiredis/hiredis.h>
#include <pthread.h>
#include <signal.h>
#include <sys/time.h>
#include <unistd.h>

#include <charconv>
#include <cstdio>
#include <cstring>
#include <fstream>
#include <memory>
#include <mutex>
#include <unordered_map>
#include <vector>

#include "registry/ztk_registry.h"
#include "ztkinstall.h"
#include "ztktran_work.h"

namespace ztk::store {

namespace {

constexpr std::string_view kKeyPrefix = "ztkdata:";
constexpr int64_t kDefaultTtlMinutes = 60;
constexpr int kDefaultTimeoutMs = 2000;
constexpr int kMaxDb = 15;

// KEYS[1] the record; ARGV[1] the text read, ARGV[2] "1" when it is to be compared,
// ARGV[3] the new text, ARGV[4] the time to live in ms.  0: no record, -1: changed.
constexpr const char* kRewriteScript =
    "local t = redis.call('TYPE', KEYS[1]).ok\n"
    "if t == 'none' then return 0 end\n"
    "if ARGV[2] == '1' and (t ~= 'string' or redis.call('GET', KEYS[1]) ~= ARGV[1]) then\n"
    "  return -1\n"
    "end\n"
    "redis.call('SET', KEYS[1], ARGV[3], 'PX', ARGV[4])\n"
    "return 1\n";
// The same for a removal: ARGV[1] the text read, ARGV[2] "1" when it is to be compared.
constexpr const char* kRemoveScript =
    "local t = redis.call('TYPE', KEYS[1]).ok\n"
    "if t == 'none' then return 0 end\n"
    "if ARGV[2] == '1' and (t ~= 'string' or redis.call('GET', KEYS[1]) ~= ARGV[1]) then\n"
    "  return -1\n"
    "end\n"
    "redis.call('DEL', KEYS[1])\n"
    "return 1\n";

bool parseInt(std::string_view text, int64_t max, int64_t* out) {
  if (text.empty() || text.size() > 18) return false;
  int64_t v = 0;
  auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), v);
  if (ec != std::errc{} || end != text.data() + text.size() || v < 0 || v > max) return false;
  *out = v;
  return true;
}

// "redis://HOST:PORT/DB" or "rediss://...", PORT and /DB optional; HOST may be "[v6]".
bool parseUrl(std::string_view url, Settings* s) {
  std::string_view rest;
  if (url.starts_with("redis://")) {
    rest = url.substr(8);
  } else if (url.starts_with("rediss://")) {
    rest = url.substr(9);
    s->tls = true;
  } else {
    return false;
  }
  if (rest.find('@') != std::string_view::npos) return false;  // credentials belong elsewhere
  std::string_view db;
  if (auto slash = rest.find('/'); slash != std::string_view::npos) {
    db = rest.substr(slash + 1);
    rest = rest.substr(0, slash);
  }
  std::string_view port;
  if (rest.starts_with("[")) {
    auto close = rest.find(']');
    if (close == std::string_view::npos) return false;
    s->host = std::string(rest.substr(1, close - 1));
    rest = rest.substr(close + 1);
    if (!rest.empty()) {
      if (rest.front() != ':') return false;
      port = rest.substr(1);
    }
  } else {
    auto colon = rest.find(':');
    s->host = std::string(rest.substr(0, colon));
    if (colon != std::string_view::npos) port = rest.substr(colon + 1);
  }
  if (s->host.empty()) return false;
  int64_t n = 0;
  if (!port.empty()) {
    if (!parseInt(port, 65535, &n) || n == 0) return false;
    s->port = static_cast<uint16_t>(n);
  }
  if (!db.empty()) {
    if (!parseInt(db, kMaxDb, &n)) return false;
    s->db = static_cast<int>(n);
  }
  return true;
}

// A REG_SZ text of the registry key, or false when the value is absent.  A value of
// another type reads as "" so that it is refused rather than ignored.
bool stringValue(ztk::reg::Key* key, const char* name, std::string* out) {
  char value[1024];
  uint32_t type = ztk::reg::typeNone;
  uint32_t size = sizeof value;
  ztk::reg::Status st = ztk::reg::queryValue(key, name, &type, value, &size);
  if (st != ztk::reg::Status::ok && st != ztk::reg::Status::moreData) return false;
  if (st == ztk::reg::Status::ok && type == ztk::reg::typeString &&
      strnlen(value, sizeof value) < sizeof value)
    *out = value;
  else
    out->clear();
  return true;
}

// --- the thread's connection --------------------------------------------------------

struct Connection {
  redisContext* ctx = nullptr;
  std::string endpoint;  // what it was opened for: host, port, db, auth file
  pid_t pid = 0;         // a forked child opens its own
  std::string rewriteSha, removeSha;

  ~Connection() { drop(); }
  void drop() {
    if (ctx != nullptr) redisFree(ctx);
    ctx = nullptr;
    rewriteSha.clear();
    removeSha.clear();
  }
};

thread_local Connection tl_connection;

struct ReplyFree {
  void operator()(redisReply* r) const { freeReplyObject(r); }
};
using Reply = std::unique_ptr<redisReply, ReplyFree>;

timeval toTimeval(int ms) {
  timeval tv{};
  tv.tv_sec = ms / 1000;
  tv.tv_usec = static_cast<suseconds_t>(ms % 1000) * 1000;
  return tv;
}

// hiredis writes with write(2): a server that went away must not end the process with
// SIGPIPE.  The signal is held for the length of a call and one it raised is taken back.
class NoSigpipe {
 public:
  NoSigpipe() {
    sigemptyset(&pipe_);
    sigaddset(&pipe_, SIGPIPE);
    sigset_t pending;
    sigpending(&pending);
    wasPending_ = sigismember(&pending, SIGPIPE) == 1;
    pthread_sigmask(SIG_BLOCK, &pipe_, &old_);
  }
  ~NoSigpipe() {
    sigset_t pending;
    sigpending(&pending);
    if (!wasPending_ && sigismember(&pending, SIGPIPE) == 1) {
      timespec zero{};
      sigtimedwait(&pipe_, nullptr, &zero);
    }
    pthread_sigmask(SIG_SETMASK, &old_, nullptr);
  }
  NoSigpipe(const NoSigpipe&) = delete;
  NoSigpipe& operator=(const NoSigpipe&) = delete;

 private:
  sigset_t pipe_{}, old_{};
  bool wasPending_ = false;
};

// Runs one command.  Null after an I/O failure (the connection is dropped, `why` set).
Reply command(Connection& c, const std::vector<std::string_view>& args, std::string* why) {
  std::vector<const char*> argv;
  std::vector<size_t> lens;
  for (auto a : args) {
    argv.push_back(a.data());
    lens.push_back(a.size());
  }
  NoSigpipe hold;
  auto* r = static_cast<redisReply*>(
      redisCommandArgv(c.ctx, static_cast<int>(argv.size()), argv.data(), lens.data()));
  if (r == nullptr) {
    *why = std::string("Redis: ") + (c.ctx->errstr[0] != '\0' ? c.ctx->errstr : "no reply");
    c.drop();
  }
  return Reply(r);
}

bool isError(const Reply& r, std::string* why) {
  if (r->type != REDIS_REPLY_ERROR) return false;
  *why = "Redis: " + std::string(r->str, r->len);
  return true;
}

// The password: the first line of the file, without its line end.
bool readSecret(const std::string& file, std::string* secret, std::string* why) {
  std::ifstream in(file, std::ios::binary);
  if (!in) {
    *why = "Redis: the password file " + file + " cannot be read";
    return false;
  }
  std::getline(in, *secret);
  if (!secret->empty() && secret->back() == '\r') secret->pop_back();
  if (secret->empty()) {
    *why = "Redis: the password file " + file + " is empty";
    return false;
  }
  return true;
}

void wipe(std::string& s) {
  explicit_bzero(s.data(), s.size());
  s.clear();
}

// The thread's connection for `s`, opened when it has none; null with `why` when it cannot.
Connection* connection(const Settings& s, std::string* why) {
  if (!s.problem.empty()) {
    *why = s.problem;
    return nullptr;
  }
  if (s.tls) {
    // hiredis 0.14 carries no TLS; nothing goes out in the clear instead.
    *why = "Redis: rediss:// is not available in this build (hiredis without TLS)";
    return nullptr;
  }
  Connection& c = tl_connection;
  std::string endpoint =
      s.host + ":" + std::to_string(s.port) + "/" + std::to_string(s.db) + " " + s.authFile;
  // A forked child closes only its copy of the parent's socket.
  if (c.ctx != nullptr && (c.endpoint != endpoint || c.pid != getpid())) c.drop();
  if (c.ctx != nullptr) return &c;

  c.ctx = redisConnectWithTimeout(s.host.c_str(), s.port, toTimeval(s.timeoutMs));
  if (c.ctx == nullptr) {
    *why = "Redis: no memory for a connection";
    return nullptr;
  }
  if (c.ctx->err != 0 || redisSetTimeout(c.ctx, toTimeval(s.timeoutMs)) != REDIS_OK) {
    *why = "Redis: " + s.host + ":" + std::to_string(s.port) + ": " + c.ctx->errstr;
    c.drop();
    return nullptr;
  }
  c.endpoint = endpoint;
  c.pid = getpid();
  if (!s.authFile.empty()) {
    std::string secret;
    if (!readSecret(s.authFile, &secret, why)) {
      c.drop();
      return nullptr;
    }
    Reply r = command(c, {"AUTH", secret}, why);
    wipe(secret);
    if (r == nullptr) return nullptr;
    if (isError(r, why)) {
      c.drop();
      return nullptr;
    }
  }
  if (s.db != 0) {
    std::string db = std::to_string(s.db);
    Reply r = command(c, {"SELECT", db}, why);
    if (r == nullptr) return nullptr;
    if (isError(r, why)) {
      c.drop();
      return nullptr;
    }
  }
  return &c;
}

// Runs a script by its digest, loading it the first time on this connection and again
// after the server lost it.
Reply script(Connection& c, const char* body, std::string* sha,
             std::vector<std::string_view> keysAndArgs, std::string* why) {
  if (sha->empty()) {
    Reply r = command(c, {"SCRIPT", "LOAD", body}, why);
    if (r == nullptr) return nullptr;
    if (isError(r, why)) return r;
    if (r->type != REDIS_REPLY_STRING) {
      *why = "Redis: SCRIPT LOAD gave no digest";
      return nullptr;
    }
    sha->assign(r->str, r->len);
  }
  std::vector<std::string_view> args = {"EVALSHA", *sha, "1"};
  args.insert(args.end(), keysAndArgs.begin(), keysAndArgs.end());
  Reply r = command(c, args, why);
  if (r != nullptr && r->type == REDIS_REPLY_ERROR &&
      std::string_view(r->str, r->len).starts_with("NOSCRIPT")) {
    args[0] = "EVAL";
    args[1] = body;
    r = command(c, args, why);
  }
  return r;
}

Result fromScript(const Reply& r, std::string* why) {
  if (r == nullptr) return Result::kUnavailable;
  if (isError(r, why)) return Result::kUnavailable;
  if (r->type != REDIS_REPLY_INTEGER) {
    *why = "Redis: unexpected reply to the script";
    return Result::kUnavailable;
  }
  return r->integer == 1 ? Result::kDone : r->integer == 0 ? Result::kGone : Result::kChanged;
}

// --- texts kept beside their records ------------------------------------------------

std::mutex g_kept_mutex;
std::unordered_map<const void*, std::string> g_kept;

}  // namespace

Settings parseSettings(const char* store, const char* authFile, const char* ttlMinutes,
                       const char* timeoutMs) {
  Settings s;
  if (store == nullptr || std::string_view(store) == "file") return s;
  s.redis = true;
  std::string_view url(store);
  if (!parseUrl(url, &s)) {
    s.problem =
        "STATESTORE is neither \"file\" nor redis://HOST:PORT/DB (db 0 to 15): " + std::string(url);
    return s;
  }
  if (authFile != nullptr) {
    s.authFile = authFile;
    if (s.authFile.empty()) s.problem = "STATESTOREAUTH names no file";
  }
  int64_t n = kDefaultTtlMinutes;
  if (ttlMinutes != nullptr && (!parseInt(ttlMinutes, 525600, &n) || n == 0))
    s.problem = "CONVTTL is not a number of minutes from 1 to 525600";
  s.ttlMs = n * 60000;
  n = kDefaultTimeoutMs;
  if (timeoutMs != nullptr && (!parseInt(timeoutMs, 600000, &n) || n == 0))
    s.problem = "STATESTORETIMEOUT is not a number of milliseconds from 1 to 600000";
  s.timeoutMs = static_cast<int>(n);
  return s;
}

Settings settings() {
  // A long-lived server keeps the key (ztkTranKeepInstallation); a CGI process reads it.
  ztk::reg::Key* key = ztk::install::registryKey(kZtkRegistryKey);
  const bool kept = key != nullptr;
  if (!kept && ztk::reg::openKey(kZtkRegistryKey, &key) != ztk::reg::Status::ok) return {};
  std::string values[4];
  const char* names[4] = {"STATESTORE", "STATESTOREAUTH", "CONVTTL", "STATESTORETIMEOUT"};
  const char* given[4] = {};
  for (int i = 0; i < 4; ++i)
    if (stringValue(key, names[i], &values[i])) given[i] = values[i].c_str();
  if (!kept) ztk::reg::closeKey(key);
  return parseSettings(given[0], given[1], given[2], given[3]);
}

bool conversationIDs(const Settings& s, std::vector<std::string>* ids, std::string* why) {
  Connection* c = connection(s, why);
  if (c == nullptr) return false;
  std::string cursor = "0";
  const std::string match = std::string(kKeyPrefix) + "*";
  do {
    Reply r = command(*c, {"SCAN", cursor, "MATCH", match, "COUNT", "500"}, why);
    if (r == nullptr || isError(r, why)) return false;
    if (r->type != REDIS_REPLY_ARRAY || r->elements != 2 ||
        r->element[0]->type != REDIS_REPLY_STRING || r->element[1]->type != REDIS_REPLY_ARRAY) {
      *why = "Redis: unexpected reply to SCAN";
      return false;
    }
    cursor.assign(r->element[0]->str, r->element[0]->len);
    const redisReply* keys = r->element[1];
    for (size_t i = 0; i < keys->elements; ++i)
      if (keys->element[i]->type == REDIS_REPLY_STRING)
        ids->emplace_back(keys->element[i]->str + kKeyPrefix.size(),
                          keys->element[i]->len - kKeyPrefix.size());
  } while (cursor != "0");
  return true;
}

std::string keyOf(std::string_view convID) {
  std::string key(kKeyPrefix);
  key += convID;
  return key;
}

Result create(const Settings& s, std::string_view convID, std::string_view text, std::string* why) {
  Connection* c = connection(s, why);
  if (c == nullptr) return Result::kUnavailable;
  std::string key = keyOf(convID);
  std::string ttl = std::to_string(s.ttlMs);
  Reply r = command(*c, {"SET", key, text, "PX", ttl, "NX"}, why);
  if (r == nullptr || isError(r, why)) return Result::kUnavailable;
  return r->type == REDIS_REPLY_NIL ? Result::kExists : Result::kDone;
}

Result read(const Settings& s, std::string_view convID, std::string* text, std::string* why) {
  Connection* c = connection(s, why);
  if (c == nullptr) return Result::kUnavailable;
  std::string key = keyOf(convID);
  std::string ttl = std::to_string(s.ttlMs);
  // Reading renews the time to live: a step that only reads is a step all the same.
  Reply r = command(*c, {"GETEX", key, "PX", ttl}, why);
  if (r == nullptr) return Result::kUnavailable;
  if (r->type == REDIS_REPLY_ERROR) {
    bool wrongType = std::string_view(r->str, r->len).starts_with("WRONGTYPE");
    isError(r, why);
    return wrongType ? Result::kCorrupt : Result::kUnavailable;
  }
  if (r->type == REDIS_REPLY_NIL) return Result::kGone;
  if (r->type != REDIS_REPLY_STRING) {
    *why = "Redis: unexpected reply to GETEX";
    return Result::kUnavailable;
  }
  text->assign(r->str, r->len);
  return Result::kDone;
}

Result rewrite(const Settings& s, std::string_view convID, const std::string* expected,
               std::string_view text, std::string* why) {
  Connection* c = connection(s, why);
  if (c == nullptr) return Result::kUnavailable;
  std::string key = keyOf(convID);
  std::string ttl = std::to_string(s.ttlMs);
  std::string_view old = expected != nullptr ? std::string_view(*expected) : "";
  return fromScript(script(*c, kRewriteScript, &c->rewriteSha,
                           {key, old, expected != nullptr ? "1" : "0", text, ttl}, why),
                    why);
}

Result remove(const Settings& s, std::string_view convID, const std::string* expected,
              std::string* why) {
  Connection* c = connection(s, why);
  if (c == nullptr) return Result::kUnavailable;
  std::string key = keyOf(convID);
  std::string_view old = expected != nullptr ? std::string_view(*expected) : "";
  return fromScript(
      script(*c, kRemoveScript, &c->removeSha, {key, old, expected != nullptr ? "1" : "0"}, why),
      why);
}

void remember(const void* record, std::string text) {
  std::lock_guard<std::mutex> lock(g_kept_mutex);
  g_kept[record] = std::move(text);
}

bool recall(const void* record, std::string* text) {
  std::lock_guard<std::mutex> lock(g_kept_mutex);
  auto it = g_kept.find(record);
  if (it == g_kept.end()) return false;
  *text = it->second;
  return true;
}

void forget(const void* record) {
  std::lock_guard<std::mutex> lock(g_kept_mutex);
  if (!g_kept.empty()) g_kept.erase(record);
}

void disconnect() {
  tl_connection.drop();
}

}  // namespace ztk::store
