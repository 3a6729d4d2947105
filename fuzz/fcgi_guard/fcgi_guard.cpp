// Fuzz target: the bytes a web server (or anyone reaching the socket) sends ztk-fcgi before
// a request starts.  The check must decide on every input without reading past it, decide
// alike on every longer input once it refused or passed a prefix, and pass only what
// libfcgi then reads to a whole request without waiting for more: a passed start is handed
// to FCGX_Accept_r over a socket pair whose other end is closed, as the worker hands it,
// and every name-value pair must be found among its parameters.
#include <fcgiapp.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "fcgi_guard.h"

namespace {

using ztkfcgi::GuardResult;
using ztkfcgi::Verdict;

uint32_t length(std::string_view s, size_t& at) {
  auto b = [&](size_t i) { return static_cast<uint32_t>(static_cast<unsigned char>(s[i])); };
  if (b(at) < 0x80) return b(at++);
  uint32_t n = ((b(at) & 0x7f) << 24) | (b(at + 1) << 16) | (b(at + 2) << 8) | b(at + 3);
  at += 4;
  return n;
}

// The name-value pairs of the params records in the passed start (the check found them
// whole).
std::vector<std::pair<std::string, std::string>> pairsOf(std::string_view start) {
  std::string params;
  size_t at = 0;
  while (at + 8 <= start.size()) {
    const auto* h = reinterpret_cast<const unsigned char*>(start.data() + at);
    size_t n = static_cast<size_t>((h[4] << 8) | h[5]);
    if (h[1] == ztkfcgi::kParams) params.append(start.substr(at + 8, n));
    at += 8 + n + h[6];
  }
  std::vector<std::pair<std::string, std::string>> out;
  for (size_t p = 0; p < params.size();) {
    uint32_t nl = length(params, p);
    uint32_t vl = length(params, p);
    out.emplace_back(params.substr(p, nl), params.substr(p + nl, vl));
    p += nl + vl;
  }
  return out;
}

void throughLibfcgi(std::string_view start) {
  static const bool ready = FCGX_Init() == 0;
  if (!ready || start.size() > 128 * 1024) return;
  int sv[2];
  if (::socketpair(AF_UNIX, SOCK_STREAM, 0, sv) != 0) return;
  int room = 1 << 20;
  ::setsockopt(sv[1], SOL_SOCKET, SO_SNDBUF, &room, sizeof room);
  size_t done = 0;
  while (done < start.size()) {
    ssize_t n = ::send(sv[1], start.data() + done, start.size() - done, MSG_NOSIGNAL);
    if (n <= 0) break;
    done += static_cast<size_t>(n);
  }
  // Never a wait: libfcgi meets the end of the stream instead; what it answers (to
  // FCGI_GET_VALUES) still has a reader.
  ::shutdown(sv[1], SHUT_WR);
  if (done != start.size()) {
    ::close(sv[0]);
    ::close(sv[1]);
    return;
  }
  FCGX_Request req;
  FCGX_InitRequest(&req, -1, 0);
  req.ipcFd = sv[0];
  req.keepConnection = 1;
  req.detached = 1;
  if (FCGX_Accept_r(&req) != 0) std::abort();  // passed, yet libfcgi could not read it
  for (const auto& [name, value] : pairsOf(start)) {
    if (name.find('\0') != std::string::npos || name.find('=') != std::string::npos) continue;
    // A name given twice is found with one of its values.
    if (FCGX_GetParam(name.c_str(), req.envp) == nullptr) std::abort();
  }
  req.keepConnection = 0;
  FCGX_Finish_r(&req);
  if (req.ipcFd >= 0) ::close(req.ipcFd);
  ::close(sv[1]);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  std::string_view bytes(reinterpret_cast<const char*>(data), size);
  GuardResult whole = ztkfcgi::checkRequestStart(bytes);
  if (whole.verdict == Verdict::kReady && whole.used > size) std::abort();
  // A prefix that was decided is decided alike with everything after it.
  for (size_t cut : {size / 2, size > 8 ? size - 8 : size_t{0}, size > 0 ? size - 1 : size_t{0}}) {
    GuardResult part = ztkfcgi::checkRequestStart(bytes.substr(0, cut));
    if (part.verdict == Verdict::kNeedMore) continue;
    if (part.verdict != whole.verdict) std::abort();
    if (part.verdict == Verdict::kReady && part.used != whole.used) std::abort();
    if (part.verdict == Verdict::kRefuse && std::strcmp(part.reason, whole.reason) != 0)
      std::abort();
  }
  if (whole.verdict == Verdict::kReady) throughLibfcgi(bytes.substr(0, whole.used));
  return 0;
}
