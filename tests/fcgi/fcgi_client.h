// A small FastCGI client for the tests of ztk-fcgi: it builds records byte by byte (so that
// a test can also send cut, malformed or oversized streams), sends them over TCP or a unix
// socket and reads the answer records back.
#ifndef ZTK_TESTS_FCGI_CLIENT_H
#define ZTK_TESTS_FCGI_CLIENT_H

#include <cstdint>
#include <map>
#include <string>

namespace ztktest {

// Record types (FastCGI 1.0).
enum : uint8_t {
  kFcgiBegin = 1,
  kFcgiAbort = 2,
  kFcgiEnd = 3,
  kFcgiParams = 4,
  kFcgiStdin = 5,
  kFcgiStdout = 6,
  kFcgiStderr = 7,
  kFcgiGetValues = 9,
  kFcgiGetValuesResult = 10,
};

// One record: header, content, `padding` zero bytes.
std::string fcgiRecord(uint8_t type, uint16_t id, const std::string& content, uint8_t padding = 0,
                       uint8_t version = 1);
// FCGI_BEGIN_REQUEST for `role` (1 responder), flags 1 to keep the connection.
std::string fcgiBegin(uint16_t id, uint16_t role = 1, uint8_t flags = 0);
// One name-value pair as the params stream encodes it.
std::string fcgiPair(const std::string& name, const std::string& value);
// The params stream of `params`, in records of at most 65535 bytes, and its empty end.
std::string fcgiParams(uint16_t id, const std::map<std::string, std::string>& params);
// The stdin stream of `body` and its empty end.
std::string fcgiStdin(uint16_t id, const std::string& body);
// A whole request: begin, params, stdin.
std::string fcgiRequest(uint16_t id, const std::map<std::string, std::string>& params,
                        const std::string& body, uint8_t flags = 0);

struct FcgiReply {
  bool ended = false;       // FCGI_END_REQUEST arrived
  bool closed = false;      // the connection was closed (before or after the end)
  int protocolStatus = -1;  // of FCGI_END_REQUEST
  std::string out;          // FCGI_STDOUT joined: the CGI answer
  std::string err;          // FCGI_STDERR joined
  std::string raw;          // every byte read
};

// One connection to ztk-fcgi.  `address` is "HOST:PORT" or "unix:PATH".
class FcgiConnection {
 public:
  explicit FcgiConnection(const std::string& address);
  ~FcgiConnection();
  FcgiConnection(const FcgiConnection&) = delete;
  FcgiConnection& operator=(const FcgiConnection&) = delete;
  bool ok() const { return fd_ >= 0; }
  // Sends the bytes (false when the connection is gone).
  bool send(const std::string& bytes);
  // Reads until FCGI_END_REQUEST of `id` (and, with `toClose`, until the server closes),
  // or the close, or `timeoutMs`.
  FcgiReply read(uint16_t id, int timeoutMs = 30000, bool toClose = false);
  void close();

 private:
  int fd_ = -1;
  std::string pending_;
};

// One request on a new connection; the reply.
FcgiReply fcgiCall(const std::string& address, const std::map<std::string, std::string>& params,
                   const std::string& body = "", int timeoutMs = 30000);

}  // namespace ztktest

#endif
