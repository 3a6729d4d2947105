// The transport with a pool against a peer played by the test itself on loopback (one
// thread: the kernel's buffers hold each side's bytes): a kept connection that fails before
// any byte of the request went out sends it once on a new connection; one that fails after
// the request went out fails it and opens nothing.
#include <arpa/inet.h>
#include <fcntl.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cstdlib>
#include <cstring>
#include <string>

#include <ztk/TcpZepa.h>
#include <ztk/TcpZepaPool.h>
#include <ztk/ZTKError.h>

namespace {

class Listener {
 public:
  Listener() {
    fd_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t len = sizeof a;
    if (::bind(fd_, reinterpret_cast<sockaddr*>(&a), sizeof a) == 0 && ::listen(fd_, 4) == 0 &&
        ::getsockname(fd_, reinterpret_cast<sockaddr*>(&a), &len) == 0)
      port_ = std::to_string(ntohs(a.sin_port));
  }
  ~Listener() { ::close(fd_); }
  Listener(const Listener&) = delete;
  Listener& operator=(const Listener&) = delete;
  const char* port() const { return port_.c_str(); }
  // The next connection in the backlog, or -1 when there is none.
  int accept() const { return ::accept4(fd_, nullptr, nullptr, SOCK_CLOEXEC | SOCK_NONBLOCK); }

 private:
  int fd_ = -1;
  std::string port_;
};

// A request of `n` bytes in a malloc'd buffer, as sendIn takes it.
char* request(std::size_t n, char fill) {
  auto* b = static_cast<char*>(std::malloc(n));
  std::memset(b, fill, n);
  return b;
}

// A 12-byte reply frame: its length, then eight bytes.
void reply(int fd) {
  const unsigned char frame[12] = {0, 0, 0, 12, 'R', 'E', 'P', 'L', 'Y', ' ', ' ', ' '};
  ASSERT_EQ(::write(fd, frame, sizeof frame), 12);
}

std::string readAll(int fd) {
  std::string got;
  char buf[256];
  for (ssize_t n; (n = ::read(fd, buf, sizeof buf)) > 0;) got.append(buf, static_cast<size_t>(n));
  return got;
}

// One exchange on a new connection that ends kept in `pool`; the peer's end in `*peer`.
void exchangeAndKeep(TcpZepa& t, TcpZepaPool& pool, const Listener& l, int* peer) {
  ZTKError err(nullptr);
  ASSERT_EQ(t.openCon(&err, "127.0.0.1", l.port()), 0);
  ASSERT_EQ(t.sendIn(&err, request(40, 'A'), 40), 40);
  *peer = l.accept();
  ASSERT_GE(*peer, 0);
  EXPECT_EQ(readAll(*peer), std::string(40, 'A'));
  reply(*peer);
  char* frame = t.recvOut(&err);
  ASSERT_NE(frame, nullptr);
  std::free(frame);
  t.markReusable();
  t.keepCon();
  EXPECT_EQ(pool.idle(), 1);
}

void resetAndClose(int fd) {
  linger hard{1, 0};
  ::setsockopt(fd, SOL_SOCKET, SO_LINGER, &hard, sizeof hard);
  ::close(fd);
}

TEST(TcpZepaPool, AKeptConnectionResetBeforeTheRequestSendsItOnceOnANewOne) {
  Listener l;
  TcpZepaPool pool;
  TcpZepa t(nullptr);
  t.setPool(&pool);
  int first = -1;
  exchangeAndKeep(t, pool, l, &first);

  ZTKError err(nullptr);
  ASSERT_EQ(t.openCon(&err, "127.0.0.1", l.port()), 0);  // the kept one passes the check
  EXPECT_EQ(pool.stats().reused, 1u);
  resetAndClose(first);  // and is reset before a byte of the request goes out
  EXPECT_EQ(t.sendIn(&err, request(40, 'B'), 40), 40) << err.errorStr();
  EXPECT_EQ(err.error(), 0);
  EXPECT_EQ(pool.stats().retried, 1u);
  const int second = l.accept();
  ASSERT_GE(second, 0);
  EXPECT_EQ(readAll(second), std::string(40, 'B'));
  EXPECT_LT(l.accept(), 0) << "one new connection";
  reply(second);
  char* frame = t.recvOut(&err);
  EXPECT_NE(frame, nullptr);
  std::free(frame);
  t.closeCon();
  ::close(second);
}

TEST(TcpZepaPool, AKeptConnectionThatFailsAfterTheRequestWentOutIsNotRetried) {
  Listener l;
  TcpZepaPool pool;
  TcpZepa t(nullptr);
  t.setPool(&pool);
  int first = -1;
  exchangeAndKeep(t, pool, l, &first);

  ZTKError err(nullptr);
  ASSERT_EQ(t.openCon(&err, "127.0.0.1", l.port()), 0);
  ::close(first);  // an orderly close the check did not see: the request goes out into it
  EXPECT_EQ(t.sendIn(&err, request(40, 'C'), 40), 40);
  EXPECT_EQ(t.recvOut(&err), nullptr);
  EXPECT_EQ(err.error(), TCP_RECEIVE_FAILED);
  EXPECT_EQ(pool.stats().retried, 0u);
  EXPECT_LT(l.accept(), 0) << "never sent again";
  t.keepCon();  // a failed connection is closed, not kept
  EXPECT_EQ(pool.idle(), 0);
}

TEST(TcpZepaPool, OnlyAConnectionBetweenExchangesIsKept) {
  Listener l;
  TcpZepaPool pool;
  TcpZepa t(nullptr);
  t.setPool(&pool);
  ZTKError err(nullptr);
  ASSERT_EQ(t.openCon(&err, "127.0.0.1", l.port()), 0);
  ASSERT_EQ(t.sendIn(&err, request(40, 'D'), 40), 40);
  t.keepCon();  // the reply is due
  EXPECT_EQ(pool.idle(), 0);
  EXPECT_EQ(t.connected, 0);

  // A transport without a pool closes as closeCon does.
  TcpZepa plain(nullptr);
  ASSERT_EQ(plain.openCon(&err, "127.0.0.1", l.port()), 0);
  plain.markReusable();
  plain.keepCon();
  EXPECT_EQ(plain.connected, 0);
  EXPECT_EQ(plain.socketHandle, -1);
  for (int fd; (fd = l.accept()) >= 0;) ::close(fd);
}

}  // namespace
