// The Redis side of the conversation store, plain or over TLS.  Each thread keeps one
// connection and opens a new one after any failure of the old: a reply that comes after
// its time limit must not be taken for the answer to the next command.  Rewrites and
// removals compare the record with the text this request read and change it in the same
// step, in a short Lua script.
#include "ztkconvstore.h"

#include <hiredis/hiredis.h>
#include <unistd.h>

#include <ztk/TcpZepa.h>

#include <charconv>
#include <cstdio>
#include <cstring>
#include <fstream>
#include <memory>
#include <mutex>
#include <unordered_map>
#include <vector>

#include "protocol/tcpzepa_clock.h"
#include "protocol/tcpzepa_tls.h"
#include "registry/ztk_registry.h"
#include "ztkinstall.h"
#include "ztksock.h"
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
//
// One transport for both schemes: a socket of the sockets layer, for rediss:// with a TLS
// session of the host connection's over it (verified the same way: the chain against
// STATESTORECAFILE or the system's store, the name against the URL's host, TLS 1.2 or
// later), and hiredis's command writer and reply reader on top.  hiredis's own connection
// would do for redis:// alone, but its TLS came after the hiredis this system builds on,
// and it limits each read and write rather than the whole command; one path gives both
// schemes the same time limits (the whole command within STATESTORETIMEOUT), the same
// address fallback and the same failure words, and costs the plain path nothing.

namespace sock = ztk::sock;
namespace tcpclock = ztk::tcpclock;

constexpr int kRefused = sock::codeNumber(sock::WsaCode::ConnectionRefused);
constexpr int kReset = sock::codeNumber(sock::WsaCode::ConnectionReset);

// The words of a connection failure, one row per code.  Codes the table lacks are network
// failures named by their Windows Sockets code.
struct FailureWords {
  int code;
  const char* words;
};
constexpr FailureWords kFailureWords[] = {
    {ztk::tls::kSetupFailed,
     "TLS could not be prepared: check the files STATESTORECAFILE, STATESTORECERTFILE and "
     "STATESTOREKEYFILE name, or the system's trust store"},
    {ztk::tls::kHandshakeFailed,
     "the TLS handshake failed: is this a TLS port of Redis (tls-port), and does it accept "
     "this client (STATESTORECERTFILE)?"},
    {ztk::tls::kUntrusted,
     "the server's certificate is not trusted: name its authority in STATESTORECAFILE"},
    {ztk::tls::kNameMismatch, "the server's certificate does not name the host of STATESTORE"},
    {ztk::tls::kFailed, "the TLS connection failed"},
    {TCP_ZERO_RECEIVED, "the server closed the connection"},
    {sock::kTimedOut, "no answer within STATESTORETIMEOUT"},
    {sock::kHostNotFound, "the host name does not resolve"},
    {kRefused, "the connection was refused: is Redis listening there?"},
    {kReset, "the server reset the connection"},
};

bool isTlsCode(int code) {
  return code >= ztk::tls::kSetupFailed && code <= ztk::tls::kFailed;
}

// "Redis: HOST:PORT: words (code)", with a hint where the likely cause is a port of the
// other kind: a plain port behind rediss:// never completes the handshake, a TLS port
// behind redis:// drops the connection.
std::string failure(const std::string& where, int code, bool tls, bool handshake) {
  std::string words = "network failure";
  for (const FailureWords& row : kFailureWords)
    if (row.code == code) words = row.words;
  std::string text = "Redis: " + where + ": " + words + " (" + std::to_string(code) + ")";
  if (handshake && !isTlsCode(code))
    text += " during the TLS handshake: is this a TLS port of Redis (tls-port)?";
  else if (!tls && (code == kReset || code == TCP_ZERO_RECEIVED))
    text += ": a TLS port behind redis://? use rediss://";
  return text;
}

struct ReaderFree {
  void operator()(redisReader* r) const { redisReaderFree(r); }
};
// A command's wire bytes, wiped before they go back when they carry the password.
struct CommandFree {
  size_t wipe = 0;
  void operator()(char* c) const {
    if (wipe > 0) explicit_bzero(c, wipe);
    redisFreeCommand(c);
  }
};

struct Connection {
  sock::Handle fd = sock::kInvalidHandle;
  bool started = false;  // the sockets layer was started for it
  bool tls = false;
  ztk::tls::Session session;
  std::unique_ptr<redisReader, ReaderFree> reader;  // set once the connection is made
  int timeoutMs = 0;
  std::string where;     // host:port, for the failure words
  std::string endpoint;  // what it was opened for: URL, files, auth file
  pid_t pid = 0;         // a forked child opens its own
  std::string rewriteSha, removeSha;

  Connection() = default;
  ~Connection() { drop(); }
  Connection(const Connection&) = delete;
  Connection& operator=(const Connection&) = delete;

  void drop() {
    // A forked child lets its copy of the parent's session go without a closing alert,
    // which would end the parent's connection too.
    if (pid == getpid())
      session.close();
    else
      session.discard();
    if (fd != sock::kInvalidHandle) sock::closeSocket(fd);
    fd = sock::kInvalidHandle;
    if (started) sock::cleanup();
    started = false;
    tls = false;
    reader.reset();
    endpoint.clear();
    rewriteSha.clear();
    removeSha.clear();
  }
};

thread_local Connection tl_connection;

// Connects to the first address of the host that takes the connection, then, for
// rediss://, runs the handshake; false with `why` (the connection dropped) when it fails.
bool open(Connection& c, const Settings& s, std::string* why) {
  c.pid = getpid();
  c.where = (s.host.find(':') != std::string::npos ? "[" + s.host + "]" : s.host) + ":" +
            std::to_string(s.port);
  c.timeoutMs = s.timeoutMs;
  int code = sock::startup(0x0101, nullptr);
  c.started = code == 0;
  std::vector<sock::Address> addresses;
  if (code == 0) code = sock::resolveAll(s.host.c_str(), s.port, &addresses);
  for (const sock::Address& a : code == 0 ? addresses : std::vector<sock::Address>{}) {
    if (c.fd != sock::kInvalidHandle) sock::closeSocket(c.fd);
    c.fd = sock::openStream(a.family());
    code = c.fd == sock::kInvalidHandle                 ? sock::lastError()
           : sock::connectTo(c.fd, a, s.timeoutMs) != 0 ? sock::lastError()
                                                        : 0;
    if (code == 0) break;
  }
  bool handshake = false;
  if (code == 0 && s.tls) {
    // The server answered: what its TLS says is final.  Nothing goes out in the clear.
    c.tls = true;
    handshake = true;
    code = c.session.start(
        c.fd,
        {.caFile = s.caFile, .serverName = s.host, .certFile = s.certFile, .keyFile = s.keyFile},
        tcpclock::deadlineAfter(s.timeoutMs));
  }
  if (code == 0) {
    c.reader.reset(redisReaderCreate());
    if (c.reader == nullptr) {
      *why = "Redis: no memory for a connection";
      c.drop();
      return false;
    }
    return true;
  }
  *why = failure(c.where, code, s.tls, handshake);
  c.drop();
  return false;
}

// Sends all of `data` before `deadline`: 0, or the code of the failure.
int sendAll(Connection& c, std::string_view data, int64_t deadline) {
  while (!data.empty()) {
    int code = 0;
    long n = 0;
    if (c.tls) {
      n = c.session.write(data.data(), data.size(), deadline, &code);
    } else if (sock::waitReady(c.fd, true, tcpclock::msLeft(deadline)) != 0) {
      return sock::lastError();
    } else {
      n = sock::sendSome(c.fd, data.data(), data.size(), true);
      if (n == sock::kSocketError) code = sock::lastError();
      if (code == sock::kWouldBlock) continue;
    }
    if (n < 0) return code;
    if (n == 0) return TCP_ZERO_RECEIVED;
    data.remove_prefix(static_cast<size_t>(n));
  }
  return 0;
}

// Receives what has come, waiting until `deadline`: the count, or -1 with `*code` (also
// when the server closed the connection).
long receive(Connection& c, char* data, size_t length, int64_t deadline, int* code) {
  long n = 0;
  if (c.tls) {
    n = c.session.read(data, length, deadline, code);
  } else if (sock::waitReady(c.fd, false, tcpclock::msLeft(deadline)) != 0) {
    *code = sock::lastError();
    return -1;
  } else {
    n = sock::recvSome(c.fd, data, length);
    if (n == sock::kSocketError) *code = sock::lastError();
  }
  if (n == 0) *code = TCP_ZERO_RECEIVED;
  return n > 0 ? n : -1;
}

struct ReplyFree {
  void operator()(redisReply* r) const { freeReplyObject(r); }
};
using Reply = std::unique_ptr<redisReply, ReplyFree>;

// Runs one command: all of it and its reply within STATESTORETIMEOUT.  Null after a
// failure (the connection is dropped, `why` set): a reply that comes late must not be
// taken for the answer to the next command.  `secret`: the command carries the password.
Reply command(Connection& c, const std::vector<std::string_view>& args, std::string* why,
              bool secret = false) {
  std::vector<const char*> argv;
  std::vector<size_t> lens;
  for (auto a : args) {
    argv.push_back(a.data());
    lens.push_back(a.size());
  }
  char* wire = nullptr;
  const int length =
      redisFormatCommandArgv(&wire, static_cast<int>(argv.size()), argv.data(), lens.data());
  std::unique_ptr<char, CommandFree> held(
      wire, CommandFree{secret && length > 0 ? static_cast<size_t>(length) : 0});
  if (length < 0) {
    *why = "Redis: no memory for a command";
    c.drop();
    return nullptr;
  }
  const int64_t deadline = tcpclock::deadlineAfter(c.timeoutMs);
  int code = sendAll(c, {wire, static_cast<size_t>(length)}, deadline);
  while (code == 0) {
    void* reply = nullptr;
    if (redisReaderGetReply(c.reader.get(), &reply) != REDIS_OK) {
      *why = "Redis: " + c.where + ": " + c.reader->errstr +
             (c.tls ? "" : ": a TLS port behind redis://? use rediss://");
      c.drop();
      return nullptr;
    }
    if (reply != nullptr) return Reply(static_cast<redisReply*>(reply));
    char buffer[16384];
    const long n = receive(c, buffer, sizeof buffer, deadline, &code);
    // A feed that fails leaves its error in the reader for the next GetReply.
    if (n > 0) redisReaderFeed(c.reader.get(), buffer, static_cast<size_t>(n));
  }
  *why = failure(c.where, code, c.tls, false);
  c.drop();
  return nullptr;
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
  Connection& c = tl_connection;
  std::string endpoint = (s.tls ? "rediss://" : "redis://") + s.host + ":" +
                         std::to_string(s.port) + "/" + std::to_string(s.db);
  for (const std::string* file : {&s.authFile, &s.caFile, &s.certFile, &s.keyFile}) {
    endpoint += '\0';
    endpoint += *file;
  }
  // A forked child closes only its copy of the parent's socket.
  if (c.reader != nullptr && (c.endpoint != endpoint || c.pid != getpid())) c.drop();
  c.timeoutMs = s.timeoutMs;
  if (c.reader != nullptr) return &c;

  if (!open(c, s, why)) return nullptr;
  c.endpoint = endpoint;
  if (!s.authFile.empty()) {
    std::string secret;
    if (!readSecret(s.authFile, &secret, why)) {
      c.drop();
      return nullptr;
    }
    Reply r = command(c, {"AUTH", secret}, why, true);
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

Settings parseSettings(const RegistryTexts& given) {
  Settings s;
  if (given.store == nullptr || std::string_view(given.store) == "file") return s;
  s.redis = true;
  std::string_view url(given.store);
  if (!parseUrl(url, &s)) {
    s.problem =
        "STATESTORE is neither \"file\" nor redis://HOST:PORT/DB or rediss://HOST:PORT/DB "
        "(db 0 to 15): " +
        std::string(url);
    return s;
  }
  if (given.authFile != nullptr) {
    s.authFile = given.authFile;
    if (s.authFile.empty()) s.problem = "STATESTOREAUTH names no file";
  }
  int64_t n = kDefaultTtlMinutes;
  if (given.ttlMinutes != nullptr && (!parseInt(given.ttlMinutes, 525600, &n) || n == 0))
    s.problem = "CONVTTL is not a number of minutes from 1 to 525600";
  s.ttlMs = n * 60000;
  n = kDefaultTimeoutMs;
  if (given.timeoutMs != nullptr && (!parseInt(given.timeoutMs, 600000, &n) || n == 0))
    s.problem = "STATESTORETIMEOUT is not a number of milliseconds from 1 to 600000";
  s.timeoutMs = static_cast<int>(n);
  // The TLS files: each, when given, must name something, and a certificate goes with its
  // key.  A plain store takes none of them rather than ignore them.
  const struct {
    const char* name;
    const char* text;
    std::string* into;
  } files[] = {{"STATESTORECAFILE", given.caFile, &s.caFile},
               {"STATESTORECERTFILE", given.certFile, &s.certFile},
               {"STATESTOREKEYFILE", given.keyFile, &s.keyFile}};
  for (const auto& f : files) {
    if (f.text == nullptr) continue;
    *f.into = f.text;
    if (f.into->empty()) s.problem = std::string(f.name) + " names no file";
    if (!s.tls)
      s.problem = std::string(f.name) + " is for a rediss:// store; STATESTORE is redis://";
  }
  if (s.certFile.empty() != s.keyFile.empty())
    s.problem = "STATESTORECERTFILE and STATESTOREKEYFILE go together: give both or neither";
  return s;
}

Settings settings() {
  // A long-lived server keeps the key (ztkTranKeepInstallation); a CGI process reads it.
  ztk::reg::Key* key = ztk::install::registryKey(kZtkRegistryKey);
  const bool kept = key != nullptr;
  if (!kept && ztk::reg::openKey(kZtkRegistryKey, &key) != ztk::reg::Status::ok) return {};
  RegistryTexts given;
  const struct {
    const char* name;
    const char** text;
  } values[] = {{"STATESTORE", &given.store},         {"STATESTOREAUTH", &given.authFile},
                {"CONVTTL", &given.ttlMinutes},       {"STATESTORETIMEOUT", &given.timeoutMs},
                {"STATESTORECAFILE", &given.caFile},  {"STATESTORECERTFILE", &given.certFile},
                {"STATESTOREKEYFILE", &given.keyFile}};
  std::string texts[std::size(values)];
  for (size_t i = 0; i < std::size(values); ++i)
    if (stringValue(key, values[i].name, &texts[i])) *values[i].text = texts[i].c_str();
  if (!kept) ztk::reg::closeKey(key);
  return parseSettings(given);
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
