// Framing of requests: a request that stops part-way (a message refused by its export)
// never gives storage back with the pass ticket in it.
#include "txrclient_internal.h"

#include <ztk/TXRClient.h>
#include <ztk/TcpZepa.h>
#include <ztk/ZepaMsg.h>

#include <gtest/gtest.h>

#include <algorithm>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <string>
#include <utility>
#include <vector>

#include "com_testkit.h"

namespace {

using ztk::testkit::com::codes;

// What the framing gave back, byte by byte, in the order given.
thread_local std::vector<ztk::testkit::com::Bytes> tReleased;

void keepAndFree(void* data, size_t length) {
  tReleased.push_back(ztk::testkit::com::bytesOf(static_cast<const char*>(data), length));
  std::free(data);
}

TEST(RequestFraming, RequestStoppedPartWayIsWipedBeforeItIsGivenBack) {
  ztk::testkit::com::HostConverter host;
  ASSERT_TRUE(host.opened) << host.err.error();
  constexpr size_t kPrefix = 32;
  constexpr size_t kFirst = 470;  // every header and LL/ZZ
  constexpr size_t kNext = 36;    // control information and LL/ZZ
  constexpr size_t kData = 4;     // the data of a message whose data was taken
  struct Case {
    const char* name;
    int messages;
    int refused;  // the message whose data was refused (1-based), 0 for none
  };
  const Case cases[] = {
      {"first of one", 1, 1},
      {"second of two", 2, 2},
      {"last of three", 3, 3},
      {"second of three", 3, 2},
      {"none: the transport takes it", 2, 0},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    tReleased.clear();
    TXRClient client(ZTK_ROVA, &host.conv);
    ASSERT_NE(client.transport, nullptr);
    client.transport->connected = 1;  // no socket: the send itself fails later
    std::vector<std::unique_ptr<ZepaMsg>> messages;
    for (int i = 1; i <= c.messages; ++i) {
      auto msg = std::make_unique<ZepaMsg>(4, static_cast<uint16_t>(i), &host.conv);
      if (i == 1) {
        msg->setFirst();
        msg->setPassTckt("USER01", "SECRET1", "PASSWORDTEXT");
      }
      // More data than the message holds is refused, and so is its export.
      const uint16_t length = i == c.refused ? 5 : 4;
      msg->setApplData("DATADATA", length);
      messages.push_back(std::move(msg));
    }
    messages.back()->setLast();
    ZTKError err(nullptr);
    std::vector<ZepaMsg*> order;
    for (const auto& m : messages) order.push_back(m.get());
    ztk::client::sendFramed(client, order, "RUNAME1", &host.conv, &err, nullptr, keepAndFree);
    if (c.refused == 0) {
      EXPECT_TRUE(tReleased.empty());
      EXPECT_NE(err.error(), ZEPA_MSG_TOO_LONG);
      continue;
    }
    EXPECT_EQ(codes(err), std::vector<int>{ZEPA_MSG_TOO_LONG});
    ASSERT_EQ(tReleased.size(), 1u);
    const ztk::testkit::com::Bytes& request = tReleased.front();
    const size_t count = static_cast<size_t>(c.messages);
    EXPECT_EQ(request.size(), kPrefix + kFirst + kNext * (count - 1) + kData * (count - 1));
    EXPECT_TRUE(std::all_of(request.begin(), request.end(), [](uint8_t b) { return b == 0; }));
  }
}

// A message read from a reply has no wire area of its own to export: the request keeps
// zeros where its bytes would be, never bytes left over from the heap.
TEST(RequestFraming, AMessageWithoutAWireAreaLeavesZerosInTheRequest) {
  ztk::testkit::com::HostConverter host;
  ASSERT_TRUE(host.opened) << host.err.error();
  // The reply message: a second message's wire form, read back.
  ZTKError err(nullptr);
  ZepaMsg built(4, 2, &host.conv);
  built.setLast();
  built.setApplData("REPL", 4);
  const size_t replySize = built.getExportSize();
  char* wire = built.exportWire(&err);
  ASSERT_NE(wire, nullptr);
  std::vector<char> reply(wire, wire + replySize);
  ZepaMsg read(0, 2, &host.conv);
  read.importWire(&err, reply.data(), reply.size());
  ASSERT_EQ(err.error(), 0) << err.errorStr();
  ASSERT_EQ(read.getExportSize(), replySize);

  ZepaMsg first(4, 1, &host.conv);
  first.setFirst();
  first.setApplData("DATA", 4);
  const size_t firstSize = first.getExportSize();
  ztk::testkit::com::Bytes seen;
  {
    ztk::testkit::com::LoopbackPeer peer(
        [&](int fd) { seen = ztk::testkit::com::LoopbackPeer::recvAll(fd); });
    TXRClient client(ZTK_ROVA, &host.conv);
    const std::pair<const char*, std::string> options[] = {
        {"HOSTNAME", "127.0.0.1"}, {"PORT", peer.port()}, {"TXRNAME", "TXR1"}, {"RUNAME", "RU1"}};
    for (const auto& [name, value] : options)
      ASSERT_EQ(client.setStringOption(name, value.c_str(), &err), 0) << name;
    ASSERT_EQ(client.connect(&err), 0) << err.errorStr();
    ZepaMsg* const order[] = {&first, &read};
    // Storage of the request's size given back dirty, for the request to be taken from.
    const size_t total = 32 + firstSize + replySize;
    void* dirty = std::malloc(total);
    ASSERT_NE(dirty, nullptr);
    std::memset(dirty, 0xAB, total);
    std::free(dirty);
    ztk::client::sendFramed(client, order, "RU1", &host.conv, &err);
    EXPECT_EQ(err.error(), 0) << err.errorStr();
  }  // the client closes its connection and the peer's thread is joined: `seen` is whole
  ASSERT_EQ(seen.size(), 32 + firstSize + replySize);
  EXPECT_EQ(seen[32], 0x01);  // the first message's architecture level
  EXPECT_TRUE(std::all_of(seen.end() - static_cast<long>(replySize), seen.end(),
                          [](uint8_t b) { return b == 0; }));
}

}  // namespace
