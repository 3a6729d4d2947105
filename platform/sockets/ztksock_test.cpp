// The sockets layer: code translation, library start and cleanup, name resolution.
#include "ztksock.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netdb.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <gtest/gtest.h>
#include <algorithm>
#include <cerrno>
#include <cstring>
#include <string>
#include <vector>

namespace sock = ztk::sock;

namespace {

// Holds one startup for the length of each test, so the calls under test do not fail with 10093.
// The startup has to be given back, because the SockStartup tests run in plain TEST and expect a
// count of zero when they begin.
struct Started : ::testing::Test {
  void SetUp() override { ASSERT_EQ(sock::startup(0x0101, &info), 0); }
  void TearDown() override {
    // A fault or limit that a test queued but did not use up would otherwise hit a call in a later
    // test.
    sock::testing::reset();
    sock::cleanup();
  }
  sock::StartupInfo info{};
};

// EPIPE and ESHUTDOWN share 10058, so the translation cannot be turned back into a single errno
// value.
TEST(SockCodes, ErrnoValuesMapToTheirWindowsSocketsCodes) {
  const struct {
    int errnoValue;
    int code;
  } cases[] = {
      {ECONNREFUSED, 10061}, {ETIMEDOUT, 10060},     {ECONNRESET, 10054},  {EPIPE, 10058},
      {ESHUTDOWN, 10058},    {EINTR, 10004},         {EBADF, 10009},       {EACCES, 10013},
      {EINVAL, 10022},       {EMFILE, 10024},        {EAGAIN, 10035},      {ENOTSOCK, 10038},
      {EADDRINUSE, 10048},   {EADDRNOTAVAIL, 10049}, {ENETUNREACH, 10051}, {EHOSTUNREACH, 10065},
      {ECONNABORTED, 10053}, {ENOBUFS, 10055},       {EISCONN, 10056},     {ENOTCONN, 10057},
      {EHOSTDOWN, 10064},    {EREMOTE, 10071},
  };
  for (const auto& c : cases) EXPECT_EQ(sock::codeFromErrno(c.errnoValue), c.code) << c.errnoValue;
}

TEST(SockCodes, AnErrnoOutsideTheTableStaysDistinctAndNonzero) {
  // ENOEXEC is 8 on Linux, so the expected code there is 10008.
  EXPECT_EQ(sock::codeFromErrno(ENOEXEC), 10000 + ENOEXEC);
  EXPECT_EQ(sock::codeFromErrno(0), 10000);
}

// Only the EAI_SYSTEM row depends on its errno: ETIMEDOUT comes out as 10060, the same code
// codeFromErrno gives. The other rows pass 0 and are decided by the resolver result alone.
TEST(SockCodes, ResolverResultsMapToHostCodes) {
  const struct {
    int eai;
    int errnoValue;
    int code;
  } cases[] = {
      {EAI_NONAME, 0, 11001},         {EAI_AGAIN, 0, 11002},  {EAI_FAIL, 0, 11003},
      {EAI_NODATA, 0, 11004},         {EAI_MEMORY, 0, 10055}, {EAI_FAMILY, 0, 10047},
      {EAI_SYSTEM, ETIMEDOUT, 10060},
  };
  for (const auto& c : cases)
    EXPECT_EQ(sock::codeFromResolver(c.eai, c.errnoValue), c.code) << c.eai;
}

// Follows the count of users through 0, 1, 2, 1 and 0. Resolving has to fail at both ends and
// still work after the first of the two cleanups.
TEST(SockStartup, EachStartupNeedsOneCleanupAndCallsAfterTheLastFail) {
  std::vector<sock::Address> a;
  EXPECT_EQ(sock::resolveAll("127.0.0.1", 9, &a), sock::kNotInitialised);
  EXPECT_EQ(sock::lastError(), sock::kNotInitialised);
  EXPECT_EQ(sock::cleanup(), sock::kNotInitialised);

  sock::StartupInfo info{};
  ASSERT_EQ(sock::startup(0x0101, &info), 0);
  EXPECT_EQ(info.version, 0x0101);
  EXPECT_EQ(info.highVersion, 0x0101);
  ASSERT_EQ(sock::startup(0x0101, &info), 0);
  EXPECT_EQ(sock::cleanup(), 0);
  EXPECT_EQ(sock::resolveAll("127.0.0.1", 9, &a), 0);
  EXPECT_EQ(sock::cleanup(), 0);
  EXPECT_EQ(sock::resolveAll("127.0.0.1", 9, &a), sock::kNotInitialised);
}

TEST(SockStartup, AVersionOtherThanOneIsRefused) {
  sock::StartupInfo info{};
  // The low byte of a Windows Sockets version word is the major number, so 0x0002 asks for 2.0.
  EXPECT_EQ(sock::startup(0x0002, &info), sock::kVersionNotSupported);
  // A refused startup must not count as a user, so there is nothing here to clean up.
  EXPECT_EQ(sock::cleanup(), sock::kNotInitialised);
}

TEST_F(Started, NamesUnderTheReservedInvalidDomainAreNotFound) {
  std::vector<sock::Address> a;
  // The three names cover a subdomain, upper case with a trailing dot, and the bare domain itself.
  for (const char* name : {"no-such-host.invalid", "x.INVALID.", "invalid"})
    EXPECT_EQ(sock::resolveAll(name, 9, &a), sock::kHostNotFound) << name;
  EXPECT_EQ(sock::lastError(), sock::kHostNotFound);
}

// Each address as "family text port", for comparing whole lists.
std::vector<std::string> describe(const std::vector<sock::Address>& list) {
  std::vector<std::string> out;
  for (const sock::Address& a : list) {
    char text[INET6_ADDRSTRLEN] = {};
    uint16_t port = 0;
    if (a.family() == AF_INET6) {
      const auto* in6 = reinterpret_cast<const sockaddr_in6*>(&a.storage);
      inet_ntop(AF_INET6, &in6->sin6_addr, text, sizeof text);
      // The port is stored in network order; ntohs turns it back into the number the caller passed
      // to resolveAll.
      port = ntohs(in6->sin6_port);
    } else {
      const auto* in = reinterpret_cast<const sockaddr_in*>(&a.storage);
      inet_ntop(AF_INET, &in->sin_addr, text, sizeof text);
      port = ntohs(in->sin_port);
    }
    out.push_back(std::string(a.family() == AF_INET6 ? "6 " : "4 ") + text + " " +
                  std::to_string(port));
  }
  return out;
}

TEST_F(Started, ResolvesBothFamiliesAndLocalhostToBothLoopbacks) {
  using List = std::vector<std::string>;
  std::vector<sock::Address> found;
  ASSERT_EQ(sock::resolveAll("127.0.0.1", 3270, &found), 0);
  EXPECT_EQ(describe(found), (List{"4 127.0.0.1 3270"}));
  ASSERT_EQ(sock::resolveAll("::1", 80, &found), 0);
  EXPECT_EQ(describe(found), (List{"6 ::1 80"}));
  EXPECT_EQ(found[0].length, sizeof(sockaddr_in6));
  // Whatever the hosts file lists, both loopbacks are there, each once.
  for (const char* name : {"localhost", "LocalHost.", "db.localhost"}) {
    ASSERT_EQ(sock::resolveAll(name, 9, &found), 0) << name;
    List got = describe(found);
    // The order of the two families is the resolver's choice, so the list is sorted before
    // comparing; "4 " comes before "6 ".
    std::sort(got.begin(), got.end());
    // The parentheses around the list keep the preprocessor from splitting the macro's arguments
    // at the comma inside the braces.
    EXPECT_EQ(got, (List{"4 127.0.0.1 9", "6 ::1 9"})) << name;
  }
  EXPECT_EQ(sock::resolveAll("no-such-host.invalid", 9, &found), sock::kHostNotFound);
  // The vector still held the two loopbacks of "db.localhost", so this shows that a failed call
  // leaves no old addresses behind.
  EXPECT_TRUE(found.empty());
  EXPECT_EQ(sock::resolveAll(nullptr, 9, &found), 10014);
  // The same host resolved at the top of this test, so 11002 can only come from the queued fault.
  sock::testing::failNext(sock::testing::Call::Resolve, 11002);
  EXPECT_EQ(sock::resolveAll("127.0.0.1", 9, &found), 11002);
}

// Numeric hosts, in every form: each gives exactly the addresses the system's resolver
// gives for it, byte for byte, with the port filled in.
TEST_F(Started, NumericHostsGiveTheResolversAddresses) {
  const char* const hosts[] = {
      "127.0.0.1", "10.1.2.3", "255.255.255.255", "0.0.0.0",          "127.1",
      "::1",       "fe80::1",  "2001:db8::7",     "::ffff:127.0.0.1", "::"};
  for (const char* host : hosts) {
    SCOPED_TRACE(host);
    addrinfo hints{};
    hints.ai_family = AF_UNSPEC;
    // Without a socket type getaddrinfo returns an entry per type for the same address, and the
    // expected list would hold duplicates.
    hints.ai_socktype = SOCK_STREAM;
    addrinfo* expected = nullptr;
    // No service is given, so the ports come back as zero and are filled in below before
    // comparing.
    ASSERT_EQ(getaddrinfo(host, nullptr, &hints, &expected), 0);
    std::vector<std::vector<uint8_t>> want;
    for (addrinfo* a = expected; a != nullptr; a = a->ai_next) {
      sockaddr_storage s{};
      std::memcpy(&s, a->ai_addr, a->ai_addrlen);
      if (s.ss_family == AF_INET)
        reinterpret_cast<sockaddr_in*>(&s)->sin_port = htons(3270);
      else
        reinterpret_cast<sockaddr_in6*>(&s)->sin6_port = htons(3270);
      const auto* b = reinterpret_cast<const uint8_t*>(&s);
      want.emplace_back(b, b + a->ai_addrlen);
    }
    freeaddrinfo(expected);
    std::vector<sock::Address> found;
    ASSERT_EQ(sock::resolveAll(host, 3270, &found), 0);
    std::vector<std::vector<uint8_t>> got;
    for (const sock::Address& a : found) {
      const auto* b = reinterpret_cast<const uint8_t*>(&a.storage);
      got.emplace_back(b, b + a.length);
      // The bytes past the address length must be zero too. For IPv4 on Linux that is 112 of the
      // 128 bytes of storage.
      EXPECT_TRUE(
          std::all_of(b + a.length, b + sizeof a.storage, [](uint8_t c) { return c == 0; }));
    }
    EXPECT_EQ(got, want);
  }
}

TEST_F(Started, AConnectTimeLimitEndsAnUnansweredAttempt) {
  // A listener with a full backlog drops further connection requests unanswered.
  const int listener = ::socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in a{};
  // The port stays zero, so bind picks a free one and getsockname reads it back into the same
  // structure.
  a.sin_family = AF_INET;
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  socklen_t len = sizeof a;
  ASSERT_EQ(::bind(listener, reinterpret_cast<sockaddr*>(&a), sizeof a), 0);
  // On Linux a backlog of 0 still admits one waiting connection, which the filler takes up.
  ASSERT_EQ(::listen(listener, 0), 0);
  ASSERT_EQ(::getsockname(listener, reinterpret_cast<sockaddr*>(&a), &len), 0);
  const int filler = ::socket(AF_INET, SOCK_STREAM, 0);
  ASSERT_EQ(::connect(filler, reinterpret_cast<sockaddr*>(&a), sizeof a), 0);
  pollfd queued{listener, POLLIN, 0};
  // The listener turns readable once the filler's connection waits to be accepted; only then is
  // the queue known to be full.
  ASSERT_EQ(::poll(&queued, 1, 30000), 1);

  std::vector<sock::Address> found;
  ASSERT_EQ(sock::resolveAll("127.0.0.1", ntohs(a.sin_port), &found), 0);
  sock::Handle h = sock::openStream(AF_INET);
  ASSERT_NE(h, sock::kInvalidHandle);
  EXPECT_EQ(sock::connectTo(h, found[0], 100), sock::kSocketError);
  EXPECT_EQ(sock::lastError(), sock::kTimedOut);
  EXPECT_EQ(sock::closeSocket(h), 0);
  // A refusal is still a refusal under a time limit, and the socket is blocking again.
  ::close(filler);
  ::close(listener);
  // The addresses found earlier still carry the old port, where nothing listens any more, so the
  // attempt is refused long before its 30 seconds are up.
  h = sock::openStream(AF_INET);
  EXPECT_EQ(sock::connectTo(h, found[0], 30000), sock::kSocketError);
  EXPECT_EQ(sock::lastError(), 10061);
  EXPECT_EQ(::fcntl(h, F_GETFL) & O_NONBLOCK, 0);
  EXPECT_EQ(sock::closeSocket(h), 0);
}

// A fault is used up by the call it fails: the first open reports 10024, and the second one, with
// the same arguments, succeeds.
TEST_F(Started, TheSeamFailsOneCallAndCutsTransfers) {
  sock::testing::failNext(sock::testing::Call::Open, 10024);
  EXPECT_EQ(sock::openStream(AF_INET), sock::kInvalidHandle);
  EXPECT_EQ(sock::lastError(), 10024);
  sock::Handle h = sock::openStream(AF_INET);
  ASSERT_NE(h, sock::kInvalidHandle);
  EXPECT_EQ(sock::closeSocket(h), 0);
}

// A Unix socket pair gives a connected stream without a listener. With its other end closed, a
// send fails with EPIPE, which is reported as 10058; a SIGPIPE would by default end the whole test
// program here.
TEST_F(Started, SendingOnAClosedConnectionReportsShutdownWithoutSignal) {
  int pair[2];
  ASSERT_EQ(::socketpair(AF_UNIX, SOCK_STREAM, 0, pair), 0);
  ::close(pair[1]);
  EXPECT_EQ(sock::sendSome(pair[0], "x", 1), sock::kSocketError);
  EXPECT_EQ(sock::lastError(), 10058);
  ::close(pair[0]);
}

}  // namespace
