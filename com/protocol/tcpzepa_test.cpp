// The TCP transport against a loopback peer that each test starts: framing of replies
// however they arrive, peers that close early, refused and unresolvable connections, and
// the words of every sockets failure.  The sockets layer's seam cuts transfers into
// pieces and makes single calls fail.
#include <ztk/TcpZepa.h>

#include <gtest/gtest.h>

#include <algorithm>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <string>
#include <vector>

#include "com_testkit.h"
#include "tls_testkit.h"
#include "ztksock.h"

namespace {

using ztk::testkit::com::Bytes;
using ztk::testkit::com::codes;
using ztk::testkit::com::LoopbackPeer;
namespace seam = ztk::sock::testing;

constexpr const char* kOpen = "The TCP/IP network has returned an error during open.";
constexpr const char* kSend = "The TCP/IP network has returned an error during send.";
constexpr const char* kReceive = "The TCP/IP network has returned an error during receive.";

// A reply frame of `total` bytes whose body counts 0, 1, 2, ...
Bytes frameOf(std::size_t total) {
  Bytes body(total - 12);
  for (std::size_t i = 0; i < body.size(); ++i) body[i] = static_cast<uint8_t>(i * 7 + 1);
  return ztk::testkit::com::replyFrame(body);
}

char* mallocCopy(const Bytes& b) {
  char* p = static_cast<char*>(std::malloc(b.size() > 0 ? b.size() : 1));
  std::memcpy(p, b.data(), b.size());
  return p;
}

// The host side of one request and its reply: reads the request's bytes into `seen`, sends
// `reply` (in pieces of `piece` bytes when not 0), then reads until the client closes.
LoopbackPeer::Script answer(const Bytes& request, const Bytes& reply, Bytes& seen,
                            std::size_t piece = 0) {
  return [&request, &reply, &seen, piece](int fd) {
    seen = LoopbackPeer::recvExactly(fd, request.size());
    const std::size_t step = piece == 0 ? reply.size() : piece;
    for (std::size_t at = 0; at < reply.size(); at += step)
      LoopbackPeer::sendAll(fd, reply.data() + at, std::min(step, reply.size() - at));
    LoopbackPeer::recvAll(fd);
  };
}

// Sends `request` through the open transport and expects `reply` back whole.
void expectExchange(TcpZepa& t, ZTKError& e, const Bytes& request, const Bytes& reply) {
  EXPECT_EQ(t.sendIn(&e, mallocCopy(request), request.size()), static_cast<int>(request.size()));
  char* got = t.recvOut(&e);
  ASSERT_NE(got, nullptr) << e.errorStr();
  EXPECT_EQ(ztk::testkit::com::bytesOf(got, reply.size()), reply);
  std::free(got);
}

// Holds `port` ("0": one the system picks) on the loopback of `family` without listening,
// so connections there are refused; -1 when the port is taken on that family.
int holdRefusing(int family, const std::string& port) {
  const int fd = ::socket(family, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_storage st{};
  socklen_t len = 0;
  const auto p = static_cast<uint16_t>(std::stoi(port));
  if (family == AF_INET6) {
    auto* a6 = reinterpret_cast<sockaddr_in6*>(&st);
    a6->sin6_family = AF_INET6;
    a6->sin6_addr = in6addr_loopback;
    a6->sin6_port = htons(p);
    len = sizeof *a6;
    const int only = 1;
    ::setsockopt(fd, IPPROTO_IPV6, IPV6_V6ONLY, &only, sizeof only);
  } else {
    auto* a4 = reinterpret_cast<sockaddr_in*>(&st);
    a4->sin_family = AF_INET;
    a4->sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    a4->sin_port = htons(p);
    len = sizeof *a4;
  }
  if (fd >= 0 && ::bind(fd, reinterpret_cast<sockaddr*>(&st), len) == 0) return fd;
  if (fd >= 0) ::close(fd);
  return -1;
}

// The port an IPv4 socket is bound to, "" when it cannot be read.
std::string portOf(int fd) {
  sockaddr_in a{};
  socklen_t len = sizeof a;
  if (::getsockname(fd, reinterpret_cast<sockaddr*>(&a), &len) != 0) return "";
  return std::to_string(ntohs(a.sin_port));
}

class Transport : public ::testing::Test {
 protected:
  void SetUp() override { ASSERT_TRUE(host.opened) << host.err.error(); }
  void TearDown() override { seam::reset(); }

  ztk::testkit::com::HostConverter host;
  ZTKError err{nullptr};
};

TEST_F(Transport, AReplyIsReadWholeHoweverItsPiecesArrive) {
  const std::vector<std::vector<std::size_t>> pieces = {
      {12, 200, 288}, {2, 1, 9, 488}, {3, 497}, {11, 1, 488}, {500}, {1, 1, 1, 1, 496},
  };
  for (const auto& cut : pieces) {
    const Bytes frame = frameOf(500);
    LoopbackPeer peer([&](int fd) {
      std::size_t at = 0;
      for (std::size_t n : cut) {
        LoopbackPeer::sendAll(fd, frame.data() + at, n);
        at += n;
      }
      LoopbackPeer::recvAll(fd);
    });
    // However the network delivers the bytes, no receive gets more than one piece.
    for (std::size_t n : cut) seam::limitNext(seam::Call::Recv, n);
    ZTKError e(nullptr);
    TcpZepa t(&host.conv);
    ASSERT_EQ(t.openCon(&e, "127.0.0.1", peer.port().c_str()), 0);
    char* got = t.recvOut(&e);
    ASSERT_NE(got, nullptr) << cut.size();
    EXPECT_EQ(ztk::testkit::com::bytesOf(got, 500), frame) << cut.size();
    EXPECT_EQ(e.count, 0);
    std::free(got);
    t.closeCon();
    EXPECT_EQ(t.connected, 0);
    seam::reset();
  }
}

TEST_F(Transport, APeerThatClosesEarlyGivesZeroReceivedLength) {
  for (std::size_t sent : {0u, 3u, 11u, 12u, 100u, 499u}) {
    const Bytes frame = frameOf(500);
    LoopbackPeer peer([&](int fd) { LoopbackPeer::sendAll(fd, frame.data(), sent); });
    ZTKError e(nullptr);
    TcpZepa t(&host.conv);
    ASSERT_EQ(t.openCon(&e, "127.0.0.1", peer.port().c_str()), 0);
    EXPECT_EQ(t.recvOut(&e), nullptr) << sent;
    EXPECT_EQ(codes(e), (std::vector<int>{9740, 2703})) << sent;
    EXPECT_EQ(ztk::testkit::com::entryText(e, 0), "TCPIP returned zero received length.");
    EXPECT_EQ(ztk::testkit::com::entryText(e, 1), kReceive);
    t.closeCon();
  }
}

// A reply buffer grows with the bytes that arrive: with the reply size limit raised to its
// largest, a length field that promises up to 4 GiB costs only what the host sent, and a
// frame far longer than the first part of the buffer still arrives whole.  The address
// space is limited to 1 GiB beyond what the process uses while the transport reads (not
// under the sanitizers, which reserve more).
TEST_F(Transport, AReplyBufferGrowsOnlyWithTheBytesThatArrive) {
  struct Case {
    uint32_t lengthField;
    std::size_t sent;
  };
  const Case cases[] = {{0xFFFFFFFFu, 100}, {0xF0000000u, 70000}, {300000, 300000},
                        {300000, 140000},   {65536, 65536},       {65537, 65537}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.lengthField);
    Bytes frame = frameOf(c.sent < 12 ? 12 : c.sent);
    for (std::size_t i = 0; i < 4; ++i)
      frame[i] = static_cast<uint8_t>(c.lengthField >> (24 - 8 * i));
    ZTKError e(nullptr);
    TcpZepa t(&host.conv);
    t.setMaxReplySize(UINT32_MAX);
    LoopbackPeer peer([&](int fd) { LoopbackPeer::sendAll(fd, frame.data(), c.sent); });
    ASSERT_EQ(t.openCon(&e, "127.0.0.1", peer.port().c_str()), 0);
    char* got = nullptr;
    {
      ztk::testkit::com::AddressSpaceLimit limit(std::size_t{1} << 30);
      got = t.recvOut(&e);
    }
    if (c.sent == c.lengthField) {
      ASSERT_NE(got, nullptr);
      EXPECT_EQ(ztk::testkit::com::bytesOf(got, c.sent), frame);
      EXPECT_EQ(e.count, 0);
    } else {
      EXPECT_EQ(got, nullptr);
      EXPECT_EQ(codes(e), (std::vector<int>{9740, 2703}));
    }
    std::free(got);
    t.closeCon();
  }
}

// A length field above the reply size limit (1 MiB unless set) is refused as soon as the
// prefix is in: the host sends the prefix alone and waits, so a transport that went on
// reading would hang, and one that took a buffer of that size would fail the limit on its
// address space.  A frame of exactly the limit arrives whole.
TEST_F(Transport, AReplyLongerThanTheSizeLimitIsRefusedAtItsPrefix) {
  struct Case {
    const char* what;
    uint32_t limit;  // 0: the default
    uint32_t lengthField;
    bool refused;
  };
  const Case cases[] = {
      {"1 MiB and one byte by default", 0, kTcpDefaultMaxReply + 1, true},
      {"4 GiB by default", 0, 0xFFFFFFFFu, true},
      {"256 MiB by default", 0, 256u << 20, true},
      {"exactly 1 MiB by default", 0, kTcpDefaultMaxReply, false},
      {"one byte over a small limit", 500, 501, true},
      {"a small limit exactly", 500, 500, false},
      {"the prefix alone under the smallest limit", 12, 12, false},
      {"4 GiB under a limit of 4 GiB - 2", 0xFFFFFFFEu, 0xFFFFFFFFu, true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    const Bytes frame = frameOf(c.refused ? 12 : c.lengthField);
    Bytes prefix(frame.begin(), frame.begin() + 12);
    for (size_t i = 0; i < 4; ++i) prefix[i] = static_cast<uint8_t>(c.lengthField >> (24 - 8 * i));
    const Bytes& sent = c.refused ? prefix : frame;
    LoopbackPeer peer([&](int fd) {
      LoopbackPeer::sendAll(fd, sent.data(), sent.size());
      LoopbackPeer::recvAll(fd);
    });
    ZTKError e(nullptr);
    TcpZepa t(&host.conv);
    if (c.limit != 0) t.setMaxReplySize(c.limit);
    ASSERT_EQ(t.openCon(&e, "127.0.0.1", peer.port().c_str()), 0);
    char* got = nullptr;
    {
      ztk::testkit::com::AddressSpaceLimit limit(std::size_t{64} << 20);
      got = t.recvOut(&e);
    }
    if (c.refused) {
      EXPECT_EQ(got, nullptr);
      EXPECT_EQ(codes(e), (std::vector<int>{TCP_REPLY_TOO_LONG, 2703}));
      EXPECT_EQ(ztk::testkit::com::entryText(e, 0),
                "The reply is longer than the client option MAXREPLYSIZE allows.");
      EXPECT_EQ(ztk::testkit::com::entryText(e, 1), kReceive);
    } else {
      ASSERT_NE(got, nullptr);
      EXPECT_EQ(ztk::testkit::com::bytesOf(got, frame.size()), frame);
      EXPECT_EQ(e.count, 0);
    }
    std::free(got);
    t.closeCon();
  }
}

TEST_F(Transport, AFrameLengthBelowTheReplyPrefixIsRefused) {
  for (uint32_t length : {0u, 4u, 11u}) {
    Bytes frame = frameOf(40);
    frame[0] = frame[1] = frame[2] = 0;
    frame[3] = static_cast<uint8_t>(length);
    LoopbackPeer peer([&](int fd) {
      LoopbackPeer::sendAll(fd, frame.data(), frame.size());
      LoopbackPeer::recvAll(fd);
    });
    ZTKError e(nullptr);
    TcpZepa t(&host.conv);
    ASSERT_EQ(t.openCon(&e, "127.0.0.1", peer.port().c_str()), 0);
    EXPECT_EQ(t.recvOut(&e), nullptr) << length;
    EXPECT_EQ(codes(e), (std::vector<int>{TCP_SHORT_FRAME, 2703})) << length;
    t.closeCon();
  }
}

TEST_F(Transport, ARequestGoesOutWholeAndTheBufferIsReleased) {
  Bytes request(512);
  for (std::size_t i = 0; i < request.size(); ++i) request[i] = static_cast<uint8_t>(i);
  Bytes received;
  {
    LoopbackPeer peer([&](int fd) { received = LoopbackPeer::recvAll(fd); });
    TcpZepa t(&host.conv);
    ASSERT_EQ(t.openCon(&err, "127.0.0.1", peer.port().c_str()), 0);
    seam::limitNext(seam::Call::Send, 300);
    EXPECT_EQ(t.sendIn(&err, mallocCopy(request), request.size()), 512);
    EXPECT_EQ(err.count, 0);
    t.closeCon();
  }
  EXPECT_EQ(received, request);
}

TEST_F(Transport, ASendThatMovesNoBytesGivesZeroSentLength) {
  LoopbackPeer peer([](int fd) { LoopbackPeer::recvAll(fd); });
  TcpZepa t(&host.conv);
  ASSERT_EQ(t.openCon(&err, "127.0.0.1", peer.port().c_str()), 0);
  seam::limitNext(seam::Call::Send, 100);
  seam::limitNext(seam::Call::Send, 0);
  EXPECT_EQ(t.sendIn(&err, mallocCopy(Bytes(300, 7)), 300), 100);
  EXPECT_EQ(codes(err), (std::vector<int>{9739, 2702}));
  EXPECT_EQ(ztk::testkit::com::entryText(err, 0), "TCPIP returned zero sent length.");
  t.closeCon();
}

TEST_F(Transport, EachTransportStartsTheSocketsLibraryAndCleansItUp) {
  // A transport whose own start failed reaches the network only while another holds it.
  auto probe = [&] {
    seam::failNext(seam::Call::Startup, 10091);
    TcpZepa t(&host.conv);
    seam::failNext(seam::Call::Connect, 10061);
    ZTKError e(nullptr);
    const int rc = t.openCon(&e, "127.0.0.1", "3270");
    t.closeCon();
    return rc;
  };
  auto first = std::make_unique<TcpZepa>(&host.conv);
  auto second = std::make_unique<TcpZepa>(&host.conv);
  EXPECT_EQ(first->started, 1);
  EXPECT_EQ(second->started, 1);
  first.reset();
  EXPECT_EQ(probe(), 10061) << "the second transport still holds the library";
  second.reset();
  EXPECT_EQ(probe(), 10093);
  seam::reset();
}

TEST_F(Transport, ARequestLongerThanItsLengthFieldIsRefused) {
  Bytes received = {1};
  {
    LoopbackPeer peer([&](int fd) { received = LoopbackPeer::recvAll(fd); });
    TcpZepa t(&host.conv);
    ASSERT_EQ(t.openCon(&err, "127.0.0.1", peer.port().c_str()), 0);
    EXPECT_EQ(t.sendIn(&err, mallocCopy(Bytes(65536, 0x40)), 65536), -1);
    EXPECT_EQ(codes(err), (std::vector<int>{TCP_REQUEST_TOO_LONG, 2702}));
    EXPECT_EQ(ztk::testkit::com::entryText(err, 1), kSend);
    t.closeCon();
  }
  EXPECT_TRUE(received.empty());
}

TEST_F(Transport, SendingToAPeerThatLeftReportsAnErrorAndRaisesNoSignal) {
  LoopbackPeer peer([](int) {});  // accepts and closes at once
  TcpZepa t(&host.conv);
  ASSERT_EQ(t.openCon(&err, "127.0.0.1", peer.port().c_str()), 0);
  // The zero-length receive shows that the peer has closed.
  EXPECT_EQ(t.recvOut(&err), nullptr);
  err.reset();
  int tries = 0;
  while (err.error() == 0 && tries++ < 10000) t.sendIn(&err, mallocCopy(Bytes(1000, 1)), 1000);
  ASSERT_NE(err.error(), 0);
  EXPECT_EQ(err.error(), 2702);
  const int cause = err.entries[err.count - 2].code;
  EXPECT_TRUE(cause == 9736 || cause == 9738) << cause;  // 10058 (EPIPE) or 10054
  t.closeCon();
}

TEST_F(Transport, ARefusedConnectionStillCountsAsOpen) {
  // A bound socket that does not listen refuses every connection.
  const int closedPort = holdRefusing(AF_INET, "0");
  ASSERT_GE(closedPort, 0);
  const std::string port = portOf(closedPort);
  ASSERT_FALSE(port.empty());

  TcpZepa t(&host.conv);
  EXPECT_EQ(t.openCon(&err, "127.0.0.1", port.c_str()), 10061);
  EXPECT_EQ(codes(err), (std::vector<int>{9724, 2700}));
  EXPECT_EQ(ztk::testkit::com::entryText(err, 0), "The connect request was rejected.");
  EXPECT_EQ(ztk::testkit::com::entryText(err, 1), kOpen);
  EXPECT_EQ(t.connected, 1);
  EXPECT_EQ(t.openCon(&err, "127.0.0.1", port.c_str()), 0);
  EXPECT_EQ(err.count, 2);
  t.closeCon();
  EXPECT_EQ(t.connected, 0);
  ::close(closedPort);
}

TEST_F(Transport, AnUnresolvableHostIsNotFound) {
  TcpZepa t(&host.conv);
  EXPECT_EQ(t.openCon(&err, "no-such-host.invalid", "3270"), 11001);
  EXPECT_EQ(codes(err), (std::vector<int>{9712, 2700}));
  EXPECT_EQ(ztk::testkit::com::entryText(err, 0), "Host not found.");
  EXPECT_EQ(t.connected, 0);
}

TEST_F(Transport, ASocketsCodeTheTableLacksIsReportedAsUnknown) {
  struct Case {
    seam::Call call;
    int code;
    int operationCode;
  };
  const Case cases[] = {
      {seam::Call::Connect, 12345, 2700},
      {seam::Call::Open, 10002, 2700},
      {seam::Call::Recv, 10999, 2703},
      {seam::Call::Send, 99, 2702},
  };
  for (const auto& c : cases) {
    LoopbackPeer peer([](int fd) { LoopbackPeer::recvAll(fd); });
    ZTKError e(nullptr);
    TcpZepa t(&host.conv);
    seam::failNext(c.call, c.code);
    int rc = t.openCon(&e, "127.0.0.1", peer.port().c_str());
    if (c.call == seam::Call::Recv) {
      EXPECT_EQ(t.recvOut(&e), nullptr);
    }
    if (c.call == seam::Call::Send) {
      EXPECT_EQ(t.sendIn(&e, mallocCopy(Bytes(8, 0)), 8), -1);
    }
    if (c.operationCode == 2700) {
      EXPECT_EQ(rc, c.code);
    }
    EXPECT_EQ(codes(e), (std::vector<int>{c.code, 9741, c.operationCode})) << c.code;
    EXPECT_EQ(ztk::testkit::com::entryText(e, 0), "TCPIP returned an unknown error.");
    EXPECT_EQ(ztk::testkit::com::entryText(e, 1), "TCPIP returned an unknown error.");
    t.closeCon();
    seam::reset();
  }
}

TEST_F(Transport, EverySocketsCodeIsReportedWithItsRow) {
  struct Case {
    int socketCode;
    int code;
    const char* text;
    bool operationMessage;
  };
  const Case cases[] = {
      {10004, 9717, "Request was canceled.", true},
      {10022, 9706, "An invalid socket is used.", false},
      {10037, 9705, "Connect already in progress.", false},
      {10053, 9737,
       "Virtual circuit aborted due to timeout/other failure. Application close socket - not "
       "useable.",
       true},
      {10054, 9738,
       "The virtual circuit was reset by the remote side executing a hard or abortive close.",
       true},
      {10056, 9707, "The socket is already connected.", false},
      {10058, 9736, "The socket has been shutdown.", true},
      {10060, 9726, "The request timed out.", true},
      {10064, 9713, "Host not found or server failed.", true},
      {10065, 9725, "The network is not reachable at this time.", true},
      {10093, 9701, "TCPIP has not been initialized.", false},
      {10101, 9754, "Disconnected.", true},
      {11002, 9713, "Host not found or server failed.", true},
      {11003, 9714, "Non recoverable error occured.", true},
      {11004, 9755, "Valid name, no data record of requested type.", true},
  };
  for (const auto& c : cases) {
    ZTKError e(nullptr);
    TcpZepa t(&host.conv);
    seam::failNext(seam::Call::Resolve, c.socketCode);
    EXPECT_EQ(t.openCon(&e, "localhost", "3270"), c.socketCode);
    std::vector<int> want = {c.code};
    if (c.operationMessage) want.push_back(2700);
    EXPECT_EQ(codes(e), want) << c.socketCode;
    EXPECT_EQ(ztk::testkit::com::entryText(e, 0), c.text) << c.socketCode;
  }
}

TEST_F(Transport, ATransportWhoseSocketsLibraryDidNotStartSays9701) {
  seam::failNext(seam::Call::Startup, 10091);
  TcpZepa t(&host.conv);
  EXPECT_EQ(t.started, 0);
  EXPECT_EQ(t.openCon(&err, "127.0.0.1", "3270"), 10093);
  EXPECT_EQ(codes(err), std::vector<int>{9701});
  EXPECT_EQ(t.connected, 0);
}

TEST_F(Transport, APortThatIsNotANumberIsRefusedBeforeAnythingOpens) {
  for (const char* port :
       {"http", "12ab", "", "0", "65536", "-1", " 80", static_cast<const char*>(nullptr)}) {
    ZTKError e(nullptr);
    TcpZepa t(&host.conv);
    EXPECT_EQ(t.openCon(&e, "127.0.0.1", port), TCP_BAD_PORT) << (port ? port : "null");
    EXPECT_EQ(codes(e), (std::vector<int>{TCP_BAD_PORT, 2700}));
    EXPECT_EQ(t.connected, 0);
  }
}

TEST_F(Transport, AClosedTransportSendsAndReceivesNothing) {
  TcpZepa t(&host.conv);
  EXPECT_EQ(t.started, 1);
  EXPECT_EQ(t.requestedVersion, 0x0101);
  EXPECT_EQ(t.sendIn(&err, mallocCopy(Bytes(10, 0)), 10), 0);
  EXPECT_EQ(t.recvOut(&err), nullptr);
  t.closeCon();
  EXPECT_EQ(err.count, 0);
}

TEST_F(Transport, ARequestAndItsReplyOverOneConnection) {
  const Bytes request = ztk::testkit::com::hex("00 00 00 2a 11*38");
  const Bytes reply = frameOf(64);
  Bytes seen;
  LoopbackPeer peer(answer(request, reply, seen));
  TcpZepa t(&host.conv);
  ASSERT_EQ(t.openCon(&err, "localhost", peer.port().c_str()), 0);
  EXPECT_EQ(t.serverAddress.sin_family, AF_INET);
  EXPECT_EQ(std::to_string(ntohs(t.serverAddress.sin_port)), peer.port());
  EXPECT_EQ(t.openCon(&err, "localhost", peer.port().c_str()), 0) << "already open";
  ASSERT_NO_FATAL_FAILURE(expectExchange(t, err, request, reply));
  EXPECT_EQ(err.count, 0);
  t.closeCon();
  EXPECT_EQ(seen, request);
}

// ---- Time limits ---------------------------------------------------------------------------

TEST_F(Transport, WithTimeLimitsRequestsAndRepliesStillMoveWhole) {
  // Waiting for each piece through poll must not change what arrives.
  const Bytes request(512, 0x5A);
  const Bytes reply = frameOf(500);
  Bytes seen;
  LoopbackPeer peer(answer(request, reply, seen, 100));
  TcpZepa t(&host.conv);
  t.setTimeLimits(30000, 30000);
  ASSERT_EQ(t.openCon(&err, "127.0.0.1", peer.port().c_str()), 0);
  seam::limitNext(seam::Call::Send, 300);
  EXPECT_EQ(t.sendIn(&err, mallocCopy(request), request.size()), 512);
  for (std::size_t n : {5u, 7u, 188u, 300u}) seam::limitNext(seam::Call::Recv, n);
  char* got = t.recvOut(&err);
  ASSERT_NE(got, nullptr);
  EXPECT_EQ(ztk::testkit::com::bytesOf(got, reply.size()), reply);
  std::free(got);
  EXPECT_EQ(err.count, 0);
  t.closeCon();
  EXPECT_EQ(seen, request);
}

TEST_F(Transport, AReplyThatDoesNotArriveInTimeIsATimeOut) {
  struct Case {
    const char* label;
    std::size_t sentBeforeSilence;  // bytes of the reply the peer sends, then nothing
  };
  const Case cases[] = {{"nothing at all", 0}, {"half a prefix", 6}, {"a prefix and part", 40}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.label);
    const Bytes reply = frameOf(500);
    LoopbackPeer peer([&](int fd) {
      LoopbackPeer::sendAll(fd, reply.data(), c.sentBeforeSilence);
      LoopbackPeer::recvAll(fd);  // until the client gives up and closes
    });
    ZTKError e(nullptr);
    TcpZepa t(&host.conv);
    t.setTimeLimits(kTcpNoTimeLimit, 200);
    EXPECT_EQ(t.ioTimeLimit, 200);
    EXPECT_EQ(t.connectTimeLimit, kTcpNoTimeLimit);
    ASSERT_EQ(t.openCon(&e, "127.0.0.1", peer.port().c_str()), 0);
    EXPECT_EQ(t.recvOut(&e), nullptr);
    EXPECT_EQ(codes(e), (std::vector<int>{9726, 2703}));
    EXPECT_EQ(ztk::testkit::com::entryText(e, 0), "The request timed out.");
    EXPECT_EQ(ztk::testkit::com::entryText(e, 1), kReceive);
    t.closeCon();
  }
}

TEST_F(Transport, ARequestTheHostDoesNotTakeInTimeIsATimeOut) {
  // The peer reads nothing until the client has given up; the largest request cannot fit
  // the buffers between them.
  const int listener = holdRefusing(AF_INET, "0");
  ASSERT_GE(listener, 0);
  const int small = 1;
  ASSERT_EQ(::setsockopt(listener, SOL_SOCKET, SO_RCVBUF, &small, sizeof small), 0);
  ASSERT_EQ(::listen(listener, 1), 0);
  const std::string port = portOf(listener);
  ASSERT_FALSE(port.empty());
  TcpZepa t(&host.conv);
  t.setTimeLimits(kTcpNoTimeLimit, 300);
  ASSERT_EQ(t.openCon(&err, "127.0.0.1", port.c_str()), 0);
  const int small2 = 1;
  ::setsockopt(t.socketHandle, SOL_SOCKET, SO_SNDBUF, &small2, sizeof small2);
  const int sent = t.sendIn(&err, mallocCopy(Bytes(65535, 0x33)), 65535);
  EXPECT_LT(sent, 65535);
  EXPECT_EQ(codes(err), (std::vector<int>{9726, 2702}));
  t.closeCon();
  ::close(listener);
}

TEST_F(Transport, WithoutTimeLimitsNothingIsBounded) {
  TcpZepa t(&host.conv);
  EXPECT_EQ(t.connectTimeLimit, kTcpNoTimeLimit);
  EXPECT_EQ(t.ioTimeLimit, kTcpNoTimeLimit);
  t.setTimeLimits(-5, -1);
  EXPECT_EQ(t.connectTimeLimit, kTcpNoTimeLimit);
  EXPECT_EQ(t.ioTimeLimit, kTcpNoTimeLimit);
}

// ---- IPv6 and hosts with several addresses ------------------------------------------------

TEST_F(Transport, AHostOnTheIPv6LoopbackIsReachedByAddressAndAsLocalhost) {
  for (const char* name : {"::1", "localhost"}) {
    SCOPED_TRACE(name);
    const Bytes request = ztk::testkit::com::hex("00 00 00 2a 11*38");
    const Bytes reply = frameOf(64);
    // A peer on ::1 only, with its port held refusing on 127.0.0.1 (tried first for
    // "localhost"); another port when that one is taken on IPv4.
    std::unique_ptr<LoopbackPeer> peer;
    int held = -1;
    Bytes seen;
    for (int attempt = 0; attempt < 20 && held < 0; ++attempt) {
      peer = std::make_unique<LoopbackPeer>(answer(request, reply, seen), AF_INET6);
      ASSERT_FALSE(peer->port().empty()) << "no IPv6 loopback";
      held = holdRefusing(AF_INET, peer->port());
    }
    ASSERT_GE(held, 0);
    ZTKError e(nullptr);
    TcpZepa t(&host.conv);
    ASSERT_EQ(t.openCon(&e, name, peer->port().c_str()), 0) << e.errorStr();
    EXPECT_EQ(e.count, 0);
    EXPECT_EQ(t.serverAddress6.sin6_family, AF_INET6);
    EXPECT_EQ(std::to_string(ntohs(t.serverAddress6.sin6_port)), peer->port());
    ASSERT_NO_FATAL_FAILURE(expectExchange(t, e, request, reply));
    t.closeCon();
    peer.reset();
    ::close(held);
    EXPECT_EQ(seen, request);
  }
}

TEST_F(Transport, EveryAddressIsTriedAndTheLastFailureIsReported) {
  // "localhost" gives 127.0.0.1 and ::1.  The first attempt fails through the seam with
  // 10065; the second is refused for real, and that is what the caller learns.
  std::string port;
  int held4 = -1;
  int held6 = -1;
  for (int attempt = 0; attempt < 20 && (held4 < 0 || held6 < 0); ++attempt) {
    if (held4 >= 0) ::close(held4);
    if (held6 >= 0) ::close(held6);
    held6 = -1;
    held4 = holdRefusing(AF_INET, "0");
    port = held4 < 0 ? "" : portOf(held4);
    if (port.empty()) continue;
    held6 = holdRefusing(AF_INET6, port);
  }
  ASSERT_GE(held4, 0);
  ASSERT_GE(held6, 0);
  TcpZepa t(&host.conv);
  seam::failNext(seam::Call::Connect, 10065);
  EXPECT_EQ(t.openCon(&err, "localhost", port.c_str()), 10061);
  EXPECT_EQ(codes(err), (std::vector<int>{9724, 2700}));
  EXPECT_EQ(t.serverAddress.sin_family, AF_INET);
  EXPECT_EQ(t.serverAddress6.sin6_family, AF_INET6);
  EXPECT_EQ(t.connected, 1);  // counts as open, as after any failed connect
  t.closeCon();
  EXPECT_EQ(t.connected, 0);
  ::close(held4);
  ::close(held6);
}

// ---- TLS ---------------------------------------------------------------------------------

// A plain peer behind a TLS endpoint with the throwaway authority's server certificate.
class TlsTransport : public Transport {
 protected:
  void SetUp() override {
    Transport::SetUp();
    ASSERT_TRUE(pki.ok()) << pki.error();
  }
  ztk::testkit::tls::Pki pki;
};

TEST_F(TlsTransport, ARequestAndItsReplyTravelInsideTls) {
  // By name (verified against the DNS entry) and by address (against the IP entry), with
  // and without time limits.
  struct Case {
    const char* host;
    const char* serverName;
    int limitMs;
  };
  const Case cases[] = {{"localhost", nullptr, kTcpNoTimeLimit}, {"127.0.0.1", "", 30000}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.host);
    const Bytes request = ztk::testkit::com::hex("00 00 00 2a 11*38");
    const Bytes reply = frameOf(3000);
    Bytes seen;
    {
      LoopbackPeer peer(answer(request, reply, seen));
      ztk::testkit::tls::Terminator tls(pki, static_cast<uint16_t>(std::stoi(peer.port())));
      ZTKError e(nullptr);
      TcpZepa t(&host.conv);
      t.setTimeLimits(c.limitMs, c.limitMs);
      t.setTls(1, pki.caFile().c_str(), c.serverName);
      EXPECT_EQ(t.tlsRequired, 1);
      ASSERT_EQ(t.openCon(&e, c.host, std::to_string(tls.port()).c_str()), 0) << e.errorStr();
      ASSERT_NO_FATAL_FAILURE(expectExchange(t, e, request, reply));
      EXPECT_EQ(e.count, 0);
      t.closeCon();
      EXPECT_EQ(tls.handshakes(), 1);
    }
    EXPECT_EQ(seen, request);
  }
}

TEST_F(TlsTransport, EveryVerificationFailureHasItsOwnCode) {
  // A host without TLS answers the client's greeting with a plain reply frame.
  LoopbackPeer plain([](int fd) {
    LoopbackPeer::recvExactly(fd, 5);
    const Bytes reply = frameOf(64);
    LoopbackPeer::sendAll(fd, reply.data(), reply.size());
    LoopbackPeer::recvAll(fd);
  });
  struct Case {
    const char* label;
    bool toPlainHost;
    std::string caFile;
    const char* serverName;
    int code;
    const char* text;
  };
  const Case cases[] = {
      {"another name", false, pki.caFile(), "wrong.example", TCP_TLS_NAME_MISMATCH,
       "The host's TLS certificate does not match the host name."},
      {"another address", false, pki.caFile(), "127.0.0.2", TCP_TLS_NAME_MISMATCH,
       "The host's TLS certificate does not match the host name."},
      {"an authority that signed nothing", false, pki.otherCaFile(), nullptr, TCP_TLS_UNTRUSTED,
       "The host's TLS certificate is not trusted."},
      {"the system's trust store", false, "", nullptr, TCP_TLS_UNTRUSTED,
       "The host's TLS certificate is not trusted."},
      {"a CA file that does not exist", false, pki.dir() + "/none.pem", nullptr, TCP_TLS_SETUP,
       "TLS could not be prepared: the CA file or trust store is unusable."},
      {"a host without TLS", true, pki.caFile(), nullptr, TCP_TLS_HANDSHAKE,
       "The TLS handshake with the host failed."},
  };
  LoopbackPeer upstream([](int fd) { LoopbackPeer::recvAll(fd); });
  ztk::testkit::tls::Terminator tls(pki, static_cast<uint16_t>(std::stoi(upstream.port())));
  for (const Case& c : cases) {
    SCOPED_TRACE(c.label);
    ZTKError e(nullptr);
    TcpZepa t(&host.conv);
    t.setTls(1, c.caFile.c_str(), c.serverName);
    const std::string port = c.toPlainHost ? plain.port() : std::to_string(tls.port());
    EXPECT_EQ(t.openCon(&e, "localhost", port.c_str()), c.code);
    EXPECT_EQ(codes(e), (std::vector<int>{c.code, 2700}));
    EXPECT_EQ(ztk::testkit::com::entryText(e, 0), c.text);
    EXPECT_EQ(ztk::testkit::com::entryText(e, 1), kOpen);
    // A connection whose TLS failed is closed at once: nothing goes out in the clear.
    EXPECT_EQ(t.connected, 0);
    EXPECT_EQ(t.sendIn(&e, mallocCopy(Bytes(40, 1)), 40), 0);
    t.closeCon();
  }
  EXPECT_EQ(tls.handshakes(), 0);
}

TEST_F(TlsTransport, SendingToAHostThatLeftFailsWithoutSignal) {
  // The host behind TLS closes at once; the TLS endpoint follows.  Sends then fail with a
  // code (the first may still be taken in), and SIGPIPE, which would end the test
  // program, never arrives.
  LoopbackPeer peer([](int) {});
  ztk::testkit::tls::Terminator tls(pki, static_cast<uint16_t>(std::stoi(peer.port())));
  TcpZepa t(&host.conv);
  t.setTls(1, pki.caFile().c_str(), nullptr);
  ASSERT_EQ(t.openCon(&err, "localhost", std::to_string(tls.port()).c_str()), 0) << err.errorStr();
  EXPECT_EQ(t.recvOut(&err), nullptr);  // the host's close
  EXPECT_EQ(codes(err), (std::vector<int>{9740, 2703}));
  int failures = 0;
  for (int i = 0; i < 50 && failures == 0; ++i) {
    ZTKError e(nullptr);
    if (t.sendIn(&e, mallocCopy(Bytes(4000, 9)), 4000) != 4000) ++failures;
    if (e.count > 0) {
      EXPECT_EQ(e.entries[e.count - 1].code, 2702);
    }
  }
  EXPECT_EQ(failures, 1);
  t.closeCon();
}

TEST_F(TlsTransport, ASilentHostInsideTlsTimesOut) {
  LoopbackPeer peer([](int fd) { LoopbackPeer::recvAll(fd); });
  ztk::testkit::tls::Terminator tls(pki, static_cast<uint16_t>(std::stoi(peer.port())));
  TcpZepa t(&host.conv);
  t.setTimeLimits(30000, 200);
  t.setTls(1, pki.caFile().c_str(), nullptr);
  ASSERT_EQ(t.openCon(&err, "localhost", std::to_string(tls.port()).c_str()), 0) << err.errorStr();
  EXPECT_EQ(t.recvOut(&err), nullptr);
  EXPECT_EQ(codes(err), (std::vector<int>{9726, 2703}));
  t.closeCon();

  // A host that takes the connection but never answers the TLS greeting: the connect time
  // limit bounds the handshake, and the connection is closed.
  LoopbackPeer mute([](int fd) { LoopbackPeer::recvAll(fd); });
  ZTKError e(nullptr);
  TcpZepa u(&host.conv);
  u.setTimeLimits(200, kTcpNoTimeLimit);
  u.setTls(1, pki.caFile().c_str(), nullptr);
  EXPECT_EQ(u.openCon(&e, "localhost", mute.port().c_str()), 10060);
  EXPECT_EQ(codes(e), (std::vector<int>{9726, 2700}));
  EXPECT_EQ(u.connected, 0);
}

TEST_F(Transport, WithoutTlsTheConnectionIsPlain) {
  // A transport that was never told about TLS speaks plain TCP, and so does one told
  // "not required" after "required".
  for (bool toggled : {false, true}) {
    Bytes seen;
    {
      LoopbackPeer peer([&](int fd) { seen = LoopbackPeer::recvExactly(fd, 4); });
      TcpZepa t(&host.conv);
      EXPECT_EQ(t.tlsRequired, 0);
      if (toggled) {
        t.setTls(1, "/nonexistent.pem", "x");
        t.setTls(0, nullptr, nullptr);
      }
      ASSERT_EQ(t.openCon(&err, "127.0.0.1", peer.port().c_str()), 0);
      EXPECT_EQ(t.sendIn(&err, mallocCopy(Bytes{1, 2, 3, 4}), 4), 4);
      t.closeCon();
    }
    EXPECT_EQ(seen, (Bytes{1, 2, 3, 4})) << toggled;
  }
}

}  // namespace
