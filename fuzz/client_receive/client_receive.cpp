// Fuzz target: the reply path of the host client.  The first input byte picks the
// client's options (bit 0: SYNCLEVEL "CONFIRM", else "NONE"; bit 1: TRANTYPE
// "CONVERSATION", else "NONCONVERSATION"; bit 2: answer a reply that wants one with an ACK
// rather than leave it); the rest is everything the host sends on the connection before
// it closes.  The transport reads it from one end of a socket pair that stands in for
// the connection, so TcpZepa::recvOut, TXRClient::receive and the NACK or ACK after it
// run as they do against a host.
#include <sys/socket.h>
#include <unistd.h>

#include <ztk/TXRClient.h>
#include <ztk/TcpZepa.h>
#include <ztk/ZTKConverter.h>
#include <ztk/ZTKError.h>
#include <ztk/ZTKSegments.h>
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <string>

namespace {

ZTKConverter* hostConverter() {
  static ZTKConverter* conv = [] {
    auto* c = new ZTKConverter((std::string(ZTK_SOURCE_DIR) + "/tables").c_str());
    ZTKError err(nullptr);
    c->open(2, 1, &err);  // U.S. English: control data 819 <-> 37
    return c;
  }();
  return conv;
}

// Reads every byte of a block so that the sanitizers check it.
unsigned touch(const void* p, std::size_t n) {
  unsigned sum = 0;
  const auto* b = static_cast<const unsigned char*>(p);
  for (std::size_t i = 0; i < n; ++i) sum += b[i];
  return sum;
}

// Writes all of `data`; the socket buffer holds far more than the inputs run here.
bool writeAll(int fd, const uint8_t* data, std::size_t size) {
  while (size > 0) {
    const ssize_t n = ::write(fd, data, size);
    if (n <= 0) return false;
    data += n;
    size -= static_cast<std::size_t>(n);
  }
  return true;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size < 1 || size > 65536) return 0;
  const uint8_t flags = data[0];
  int fds[2];
  if (::socketpair(AF_UNIX, SOCK_STREAM, 0, fds) != 0) return 0;
  if (!writeAll(fds[1], data + 1, size - 1)) {
    ::close(fds[0]);
    ::close(fds[1]);
    return 0;
  }
  ::shutdown(fds[1], SHUT_WR);  // the host closes after its bytes

  {
    TXRClient client(ZTK_ROVA, hostConverter());
    ZTKError err(nullptr);
    const bool conversation = (flags & 2) != 0;
    client.setStringOption("HOSTNAME", "host.example", &err);
    client.setStringOption("PORT", "7001", &err);
    client.setStringOption("TXRNAME", "TXR1", &err);
    client.setStringOption("RUNAME", "ZTKRU1", &err);
    client.setStringOption("PASSDATATYPE", "PASSWORDTEXT", &err);
    client.setStringOption("SYNCLEVEL", (flags & 1) != 0 ? "CONFIRM" : "NONE", &err);
    client.setStringOption("TRANTYPE", conversation ? "CONVERSATION" : "NONCONVERSATION", &err);
    client.setStringOption("CONNTYPE", "NONPERSISTENT", &err);
    if (conversation) {
      ZTKByteValue id("0123456789ABCDEF", 16);
      client.setByteOption("CONVID", &id, &err);
      client.setStringOption("CONVSTATE", "INCONVERSATION", &err);
    }
    if (err.error() != 0) std::abort();  // the options above are all valid

    // The request went out: the connection is open and the reply is due.
    client.transport->socketHandle = fds[0];
    client.transport->connected = 1;
    client.state = SENT;

    ZTKSegments* out = nullptr;
    const int rc = client.receive(&out, &err);
    if ((rc == 0) != (out != nullptr)) std::abort();
    // A reply taken in leaves the client waiting for its response under CONFIRM only; a
    // delivered list holds at least one segment.
    if (rc == 0 && (client.state != ((flags & 1) != 0 ? RESPONSE_DUE : RECEIVED) ||
                    out->getFirstSegment() == nullptr))
      std::abort();
    volatile unsigned sink = 0;
    if (out != nullptr) {
      if (out->name != nullptr) sink = sink + touch(out->name, std::strlen(out->name));
      for (ZTKSegment* s = out->getFirstSegment(); s != nullptr; s = out->getNextSegment(s)) {
        if (s->length <= 0 || s->data == nullptr) std::abort();  // segments hold data
        sink = sink + touch(s->data, static_cast<std::size_t>(s->length));
      }
      while (ZTKSegment* s = out->removeSegment()) delete s;
      delete out;
    }
    char* reason = client.getStringOption("REASONDIAG");
    std::free(reason);
    if (client.state == RESPONSE_DUE && (flags & 4) != 0) client.sendResponse(ZTK_ACK, &err);
    ZTKByteValue* id = client.getByteOption("CONVID");
    if (id != nullptr && id->data != nullptr && id->length > 0)
      sink = sink + touch(id->data, static_cast<std::size_t>(id->length < 16 ? id->length : 16));
    delete id;
    // The client's destructor closes its end of the pair.
  }
  ::close(fds[1]);
  return 0;
}
