// Fuzz target: what a bad host can send back to ZTKTran::doTXR.  A stub host on a
// loopback port the system picks answers every request with the input's bytes and closes
// its side; the driver, the client and the format service then make what they can of
// them: an output field list or the error list, never a crash.
//
// Input: the first byte picks a sample transaction and its form (bits 0-2: partinq,
// ordlist, status, partupd, or the first screen of acctcnv, which opens a conversation)
// and with bit 3 switches the request's trace log on; the rest is the
// reply, usually one reply frame (12-byte prefix and ZEPA messages).
//
// A page that carries on a conversation must have its state file, agreeing with the
// page's hidden fields, since the next request depends on both; any other page leaves no
// state file behind.
#include <arpa/inet.h>
#include <netinet/in.h>
#include <stdlib.h>
#include <sys/socket.h>
#include <unistd.h>

#include <ztk/ZTKConvState.h>
#include <ztk/ZTKDList.h>
#include <ztk/ZTKError.h>
#include <ztk/ZTKTran.h>
#include <ztk/ZTKTranIn.h>
#include <ztk/ztkpgf.h>
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <mutex>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "driver_checks.h"
#include "scratch_install.h"

namespace {

namespace fs = std::filesystem;

struct Transaction {
  const char* descriptor;
  std::vector<std::pair<const char*, const char*>> fields;
  bool conversation;
};

const Transaction kTransactions[] = {
    {"partinq", {{"PARTNO", "AB100"}}, false},
    {"ordlist", {{"CUSTNO", "C00001"}}, false},
    {"status", {{"SYSTEM", "PROD"}}, false},
    {"partupd", {{"PARTNO", "AB100"}, {"QTY", "000042"}}, false},
    {"acctcnv", {{"ACCTNO", "10000001"}}, true},
};

// Answers each connection's first request frame with the current reply, then reads
// whatever else comes (an acknowledgement, an abort) until the client closes.
class StubHost {
 public:
  StubHost() {
    listener_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t len = sizeof a;
    if (listener_ < 0 || ::bind(listener_, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0 ||
        ::listen(listener_, 16) != 0 ||
        ::getsockname(listener_, reinterpret_cast<sockaddr*>(&a), &len) != 0)
      std::abort();
    port_ = std::to_string(ntohs(a.sin_port));
    std::thread([this] { serve(); }).detach();  // lives as long as the process
  }
  const std::string& port() const { return port_; }
  void setReply(const uint8_t* data, std::size_t size) {
    std::lock_guard<std::mutex> lock(mu_);
    reply_.assign(reinterpret_cast<const char*>(data), size);
  }

 private:
  static bool readExactly(int fd, char* p, std::size_t n) {
    while (n > 0) {
      const ssize_t k = ::recv(fd, p, n, 0);
      if (k <= 0) return false;
      p += k;
      n -= static_cast<std::size_t>(k);
    }
    return true;
  }
  void serve() {
    static char request[70000];
    for (;;) {
      const int fd = ::accept4(listener_, nullptr, nullptr, SOCK_CLOEXEC);
      if (fd < 0) continue;
      // A request frame: its total length in the first four bytes, at most 65535.
      bool got = readExactly(fd, request, 4);
      const uint32_t total = got ? (uint32_t{static_cast<unsigned char>(request[0])} << 24 |
                                    uint32_t{static_cast<unsigned char>(request[1])} << 16 |
                                    uint32_t{static_cast<unsigned char>(request[2])} << 8 |
                                    uint32_t{static_cast<unsigned char>(request[3])})
                                 : 0;
      got = got && total >= 4 && total <= sizeof request && readExactly(fd, request + 4, total - 4);
      if (got) {
        std::lock_guard<std::mutex> lock(mu_);
        const char* p = reply_.data();
        std::size_t n = reply_.size();
        while (n > 0) {
          const ssize_t k = ::send(fd, p, n, MSG_NOSIGNAL);
          if (k <= 0) break;
          p += k;
          n -= static_cast<std::size_t>(k);
        }
      }
      ::shutdown(fd, SHUT_WR);
      while (::recv(fd, request, sizeof request, 0) > 0) {
      }
      ::close(fd);
    }
  }

  int listener_ = -1;
  std::string port_;
  std::mutex mu_;
  std::string reply_;
};

struct World {
  ztktest::ScratchInstall install{{.prefix = "ztkfuzz-reply"}};
  std::string installDir = install.dir().string();
  StubHost host;

  World() { install.removeAfterExit(); }  // libFuzzer ends without running destructors

  int stateFiles() const {
    int n = 0;
    std::error_code ec;
    for (const auto& e : fs::directory_iterator(install.stateDir(), ec))
      if (e.path().extension() == ".DAT") ++n;
    return n;
  }

  // The log of a request without a name: an empty one when `on`, else none.
  void trace(bool on) const {
    if (on)
      install.enableTrace("trace");
    else
      install.disableTrace("trace");
  }
};

World& world() {
  static World w;
  return w;
}

void checkState(const World& w, ZTKDList* out) {
  const std::string convID = ztkfuzz::carriedConversation(out);
  if (!convID.empty())
    ztkfuzz::checkStateFile(w.installDir, convID, out);
  else if (ztkfuzz::isPage(out) && w.stateFiles() != 0)
    std::abort();  // nothing to carry on, nothing kept
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size < 1 || size > 65536) return 0;
  World& w = world();
  w.trace((data[0] & 8) != 0);
  const Transaction& t = kTransactions[(data[0] & 7) % std::size(kTransactions)];
  w.host.setReply(data + 1, size - 1);

  const std::string descriptor =
      std::string(ZTK_SOURCE_DIR) + "/samples/descriptors/" + t.descriptor + ".desc";
  ZTKPGFFormat format;
  ZTKError loadErr(nullptr);
  if (format.load(descriptor.c_str(), &loadErr) != 0) std::abort();

  ZTKTranIn request(nullptr);
  request.setHost("127.0.0.1");
  request.setPort(w.host.port().c_str());
  request.setTXR("TXR1");
  request.setRUname("ZTKFUZZ2");
  if (t.conversation) {
    request.setConvIDFN("ZTKINIT");
    request.setDateTime("ZTKINIT");
    request.setMillisecs("ZTKINIT");
    request.setInLPageName("ACCTL1");
    request.setZtkTerm("ZTKCONT");
  }
  for (const auto& [name, value] : t.fields) request.setAttr(name, value);

  ZTKTran tran(&request);
  ZTKDList* out = tran.doTXR(request.exportList(), &format);
  if (out == nullptr || tran.converter != nullptr) std::abort();
  ztkfuzz::touchNodes(out);
  checkState(w, out);
  out->deleteAll();
  delete out;
  w.install.clearState();  // a conversation the reply opened leaves its state file
  return 0;
}
