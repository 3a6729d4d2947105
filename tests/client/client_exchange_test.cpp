// The host client against ztk-hostsim over loopback.  The simulator checks every field of
// every request against its rule and logs what it saw (with hex dumps); a request that
// breaks a rule is answered with a ROVA error, so a client fault fails these tests.  The
// log is read after the simulator has stopped, when every line of it is written.
#include <ztk/TXRClient.h>
#include <ztk/TcpZepa.h>
#include <ztk/ZTKConverter.h>
#include <ztk/ZTKError.h>
#include <ztk/ZTKSegments.h>

#include <gtest/gtest.h>

#include "hostsim_client_support.h"
#include "tls_testkit.h"

#include <cstdlib>
#include <cstring>
#include <memory>
#include <string>
#include <vector>

namespace {

using clienttest::Event;
using clienttest::field;
using clienttest::FullBacklog;
using clienttest::Proxy;
using clienttest::Simulator;

// Each Session sets these as client options. The tests look for kRuName, kUserId, kGroup and
// kLterm again in the simulator's log, so a value changed here changes both sides together;
// kRuNameHost, the host form of kRuName, is written out separately and must be changed by hand.
constexpr char kTxrName[] = "TXR1";
constexpr char kRuName[] = "RUCLT01";
constexpr char kUserId[] = "USER01";
constexpr char kGroup[] = "GRP01";
constexpr char kLterm[] = "LTERM1";

std::string tables() {
  return std::string(ZTK_SOURCE_DIR) + "/tables";
}

// The option text comes back as a C string that the caller frees. An unset option gives a null
// pointer, which std::string cannot take, so it becomes "<null>"; that also keeps an unset option
// apart from an empty one.
std::string get(TXRClient& c, const char* name) {
  std::unique_ptr<char, decltype(&std::free)> v(c.getStringOption(name), &std::free);
  return v ? std::string(v.get()) : std::string("<null>");
}

// Lists the recorded codes by index, oldest first, so back() is the latest. A Session uses one
// ZTKError for all its calls, and the list can hold records of earlier calls too.
std::vector<int> codes(const ZTKError& e) {
  std::vector<int> out;
  for (int i = 0; i < e.count; ++i) out.push_back(e.entries[i].code);
  return out;
}

// An aggregate, so a test names just the options it changes and the others keep these defaults. It
// holds plain pointers: a string whose c_str() goes into `extra` must live until the Session has
// been constructed.
struct Settings {
  const char* sync = "NONE";
  const char* tranType = "NONCONVERSATION";
  const char* connType = "NONPERSISTENT";
  // Further options, set after the others (a later HOSTNAME replaces the loopback).
  std::vector<std::pair<const char*, const char*>> extra = {};
};

// What receive handed back, converted to the web server's code page.
struct Reply {
  // When receive hands back no segment list, `rc` is the one member that is set, and `mod` and
  // `segments` stay empty. The failure tests check for exactly that.
  int rc = -1;
  std::string mod;
  std::vector<std::string> segments;
};

// One client configured for the simulator, with the sample transactions' code page
// (language 2: CCSID 37 on the host, 819 here).
class Session {
 public:
  // Opens the converter before anything else, since toHost and toPC depend on it. Failures are
  // reported with EXPECT because GoogleTest's ASSERT macros return from the function and cannot be
  // used in a constructor; the test body then goes on and fails at its own checks.
  Session(uint16_t port, const Settings& s) : client_(ZTK_ROVA, &converter_) {
    EXPECT_EQ(converter_.open(2, 1, &err), 0) << err.errorStr();
    const std::string portText = std::to_string(port);
    // The port is passed as text, and `portText` is a named variable so that its characters are
    // still there when the loop below reads the table.
    const std::pair<const char*, const char*> options[] = {
        {"HOSTNAME", "127.0.0.1"}, {"PORT", portText.c_str()},
        {"TXRNAME", kTxrName},     {"RUNAME", kRuName},
        {"USERID", kUserId},       {"GROUP", kGroup},
        {"PASSWORD", "SECRET1"},   {"PASSDATATYPE", "PASSWORDTEXT"},
        {"LTERMOVERRIDE", kLterm}, {"SYNCLEVEL", s.sync},
        {"TRANTYPE", s.tranType},  {"CONNTYPE", s.connType},
    };
    for (auto [name, value] : options) {
      EXPECT_EQ(client_.setStringOption(name, value, &err), 0) << name;
    }
    for (auto [name, value] : s.extra) {
      EXPECT_EQ(client_.setStringOption(name, value, &err), 0) << name;
    }
    // The std::string makes this a comparison of the characters; comparing the two pointers would
    // depend on where the literals are stored.
    if (std::string(s.tranType) == "CONVERSATION") {
      // A conversation's first request: no conversation yet, an identifier of blanks.
      EXPECT_EQ(client_.setStringOption("CONVSTATE", "NOTINCONVERSATION", &err), 0);
      // Sixteen bytes of 0x20, the length of the identifier field. The conversation test finds the
      // same bytes at offset 78 of its first request.
      ZTKByteValue blanks("                ", 16);
      EXPECT_EQ(client_.setByteOption("CONVID", &blanks, &err), 0);
    }
  }
  ~Session() { converter_.close(&err); }
  // The client was given the address of this object's converter, so a copied client would go on
  // using the converter of the Session it was copied from.
  Session(const Session&) = delete;
  Session& operator=(const Session&) = delete;

  TXRClient& client() { return client_; }

  std::string toHost(const std::string& pc) { return convert(PCToHost, pc); }
  std::string toPC(const std::string& host) { return convert(HostToPC, host); }

  // Sends one input segment per text (converted to the host's code page) named `mid`.
  int send(const char* mid, const std::vector<std::string>& texts) {
    // Builds the segment list in the host's code page, sends it and empties it again. A failed
    // send is reported through the return value and `err`, not as a test failure, so each test
    // decides what it expects.
    ZTKSegments segments(mid);
    for (const std::string& t : texts) {
      const std::string host = toHost(t);
      segments.addSegment(new ZTKSegment(host.data(), static_cast<int>(host.size())));
    }
    // The result is kept while the segments are taken out and deleted. This happens after the
    // call, because the client reads the list during send, and it happens whether or not the send
    // worked.
    const int rc = client_.send(&segments, &err);
    while (ZTKSegment* s = segments.removeSegment()) delete s;
    return rc;
  }

  // Copies the reply into plain strings and then deletes everything the client handed over, so a
  // Reply can be kept and compared after the next exchange.
  Reply receive() {
    Reply r;
    ZTKSegments* out = nullptr;
    r.rc = client_.receive(&out, &err);
    if (out == nullptr) return r;
    std::unique_ptr<char, decltype(&std::free)> mod(out->getMDName(), &std::free);
    r.mod = mod ? mod.get() : "";
    // Reads all the segments before the removal loop below deletes them. `length` gives the size
    // of the data, so no terminator is needed.
    for (ZTKSegment* s = out->getFirstSegment(); s != nullptr; s = out->getNextSegment(s)) {
      r.segments.push_back(
          toPC(std::string(reinterpret_cast<char*>(s->data), static_cast<size_t>(s->length))));
    }
    while (ZTKSegment* s = out->removeSegment()) delete s;
    delete out;
    return r;
  }

  // Shared by every call made through the Session and by the tests. Records add up over the calls,
  // which is why tests that check codes look at the end of the list or note the count beforehand.
  ZTKError err{nullptr};

 private:
  std::string convert(ZTKDirection d, const std::string& in) {
    // The output gets as many bytes as the input, which is enough because both code pages use one
    // byte per character. The string is then cut to the length the converter reports.
    std::string out(in.size(), '\0');
    unsigned long n = 0;
    // A separate error object keeps conversion records out of `err`, whose contents the tests
    // compare.
    ZTKError e(nullptr);
    converter_.convertUserData(d, 0, in.data(), in.size(), out.data(), out.size(), &n, &e);
    EXPECT_EQ(e.error(), 0);
    out.resize(n);
    return out;
  }

  // Must be declared before client_: members are built in this order and destroyed in reverse, so
  // the converter exists for the whole life of the client that points to it.
  ZTKConverter converter_{tables().c_str()};
  TXRClient client_;
};

// Fills with blanks up to exactly n characters: pad("AB100", 8) adds three. A longer text would be
// cut to n, so the fields after it keep their columns.
std::string pad(std::string s, size_t n) {
  s.resize(n, ' ');
  return s;
}

// The sample transactions' requests the tests send: PARTINQ for part AB100 (message
// PARTINM), PARTUPD of AB200 by 10 (PUPDM, answered under CONFIRM), and ECHO's three
// messages (ECHOIN).
const std::string kInquiry = pad("PARTINQ", 8) + pad("AB100", 8);
// Fixed columns: 8 bytes of transaction code, 8 of part number and 6 digits of quantity, 22 bytes
// in all.
const std::string kUpdate = pad("PARTUPD", 8) + pad("AB200", 8) + "000010";
// The lengths are 21, 6 and 300. Three messages give a first, a middle and a last one, and 300
// makes an LL of 304 (0x0130), which needs both bytes of that field.
const std::vector<std::string> kEchoInput = {pad("ECHO", 8) + "FIRST SEGMENT", "SECOND",
                                             std::string(300, 'X')};

// The events of one kind, in log order.
std::vector<Event> only(const std::vector<Event>& events, const std::string& kind) {
  // The result holds copies, hex dump bytes included, so its indexes count events of this kind
  // alone and it does not depend on the full log.
  std::vector<Event> out;
  for (const Event& e : events) {
    if (e.kind == kind) out.push_back(e);
  }
  return out;
}

// No request of the run broke a rule of the simulator.
void expectNoViolations(const std::vector<Event>& events) {
  // ADD_FAILURE does not stop the loop, so every violation in the log is reported, not just the
  // first.
  for (const Event& e : only(events, "VIOLATION")) ADD_FAILURE() << "violation: " << e.text;
}

// Reads four bytes, most significant first: 00 00 02 06 gives 518. The casts come before the
// shifts so that a top byte of 0x80 or more is not shifted into the sign bit of an int. There is
// no range check, so callers assert the frame's size first.
uint32_t be32(const std::vector<uint8_t>& b, size_t at) {
  return static_cast<uint32_t>(b[at]) << 24 | static_cast<uint32_t>(b[at + 1]) << 16 |
         static_cast<uint32_t>(b[at + 2]) << 8 | b[at + 3];
}
uint16_t be16(const std::vector<uint8_t>& b, size_t at) {
  return static_cast<uint16_t>(b[at] << 8 | b[at + 1]);
}
// Copies n bytes from offset `at`. Both ends must lie within the vector, because iterators past
// its end are undefined behaviour.
std::vector<uint8_t> bytesAt(const std::vector<uint8_t>& b, size_t at, size_t n) {
  return {b.begin() + static_cast<long>(at), b.begin() + static_cast<long>(at + n)};
}

// CCSID 37 forms of the prefix texts, written out here rather than taken from the
// converter under test.
const std::vector<uint8_t> kGatewayId = {0x5C, 0xE9, 0xE3, 0xD2, 0xC7, 0xE3, 0xE6, 0x5C};
// The name has seven characters; the eighth byte is 0x40, the blank of CCSID 37, which fills the
// field.
const std::vector<uint8_t> kRuNameHost = {0xD9, 0xE4, 0xC3, 0xD3, 0xE3, 0xF0, 0xF1, 0x40};

// The request prefix and the header fields the client fills in, read at their offsets
// from the bytes the simulator received.
void expectRequestFrame(const std::vector<uint8_t>& f, const std::vector<size_t>& dataLengths,
                        uint8_t messageType) {
  // These add up to 466 bytes of headers in the first message, where later messages have 32. With
  // its 4 bytes of LL and ZZ, a single 16-byte input makes a frame of 32 + 466 + 4 + 16 = 518
  // bytes. The echo input makes 32 + 491 + 42 + 336 = 901.
  constexpr size_t kFirstHeaders = 32 + 72 + 106 + 256;
  size_t total = 32;
  for (size_t i = 0; i < dataLengths.size(); ++i) {
    total += (i == 0 ? kFirstHeaders : 32) + 4 + dataLengths[i];
  }
  // Everything below indexes the frame without checks, so a wrong size must end the function here.
  // ASSERT returns from this helper only; the calling test continues.
  ASSERT_EQ(f.size(), total);
  // The length field counts the whole frame, its own four bytes included.
  EXPECT_EQ(be32(f, 0), total);
  // 28 is the 32-byte prefix without the four length bytes in front of it.
  EXPECT_EQ(be16(f, 4), 28);
  EXPECT_EQ(be16(f, 6), 0);
  EXPECT_EQ(bytesAt(f, 8, 8), kGatewayId);
  EXPECT_EQ(bytesAt(f, 16, 3), (std::vector<uint8_t>{0, 0, 0}));
  EXPECT_EQ(f[19], 0x40);
  EXPECT_EQ(f[20], 0xC0);
  EXPECT_EQ(bytesAt(f, 21, 3), (std::vector<uint8_t>{0, 0, 0}));
  EXPECT_EQ(bytesAt(f, 24, 8), kRuNameHost);

  // `at` is the start of the current message. For the echo input it moves from 32 to 523 and then
  // 565, and would end at 901, the frame's size.
  size_t at = 32;
  const size_t n = dataLengths.size();
  for (size_t i = 0; i < n; ++i) {
    SCOPED_TRACE("message " + std::to_string(i + 1));
    // A lone message carries 0xA0, which is the first flag 0x80 and the last flag 0x20 together.
    // Three messages carry 0x80, 0x40 and 0x20.
    const uint8_t chain = n == 1 ? 0xA0 : i == 0 ? 0x80 : i + 1 == n ? 0x20 : 0x40;
    // The caller's message type applies to the first message; the ones after it are data messages
    // of type 0x40.
    EXPECT_EQ(f[at + 1], i == 0 ? messageType : 0x40) << "message type";
    EXPECT_EQ(f[at + 14], chain) << "chain flags";
    EXPECT_EQ(f[at + 15], i == 0 ? 0xF0 : 0x10) << "segment flags";
    EXPECT_EQ(be16(f, at + 28), i + 1) << "segment number";
    const size_t appl = at + (i == 0 ? kFirstHeaders : 32);
    // LL counts itself and ZZ as well as the data, so 16 bytes of input give 20.
    EXPECT_EQ(be16(f, appl), dataLengths[i] + 4) << "LL";
    EXPECT_EQ(be16(f, appl + 2), 0) << "ZZ";
    at = appl + 4 + dataLengths[i];
  }
}

// ---- Requests and replies ----------------------------------------------------------------

TEST(ClientExchange, SingleSegmentInquiry) {
  Simulator sim;
  Session s(sim.port(), {});
  TXRClient& c = s.client();
  ASSERT_EQ(c.connect(&s.err), 0) << s.err.errorStr();
  EXPECT_EQ(c.state, CONNECTED);
  const std::string& input = kInquiry;
  ASSERT_EQ(s.send("PARTINM", {input}), 0) << s.err.errorStr();
  EXPECT_EQ(c.state, SENT);
  Reply r = s.receive();
  ASSERT_EQ(r.rc, 0) << s.err.errorStr();
  EXPECT_EQ(c.state, RECEIVED);
  EXPECT_EQ(get(c, "REASONMSG"), "<null>");
  EXPECT_EQ(r.mod, "PARTOUTM");
  ASSERT_EQ(r.segments.size(), 1u);
  // The fields are 8 + 30 + 6 + 9 + 10 = 63 bytes, the same 63 that the host fault test uses to
  // work out the length of this reply.
  EXPECT_EQ(r.segments[0], pad("AB100", 8) + pad("HEX BOLT M8 X 40", 30) + "001250" + "000000.35" +
                               pad("BIN A-12", 10));
  EXPECT_EQ(c.disconnect(&s.err), 0);
  EXPECT_EQ(c.state, DISCONNECTED);

  // Comes after disconnect because the simulator waits for the end of every connection it logged.
  // With the client still connected it would wait up to 60 seconds and then report a failure.
  const std::vector<Event> log = sim.stopAndReadLog();
  expectNoViolations(log);
  const std::vector<Event> requests = only(log, "REQ");
  ASSERT_EQ(requests.size(), 1u);
  const Event& req = requests[0];
  // 518 for this input, as the simulator read it; expectRequestFrame below works the length out
  // again from the raw bytes.
  EXPECT_EQ(field(req.text, "len"), std::to_string(32 + 466 + 4 + input.size()));
  EXPECT_EQ(field(req.text, "ru"), kRuName);
  EXPECT_EQ(field(req.text, "msgs"), "1");
  EXPECT_EQ(field(req.text, "code"), "PARTINQ");
  EXPECT_EQ(field(req.text, "mid"), "PARTINM");
  EXPECT_EQ(field(req.text, "sync"), "0");
  EXPECT_EQ(field(req.text, "conv"), "0");
  EXPECT_EQ(field(req.text, "user"), kUserId);
  EXPECT_EQ(field(req.text, "group"), kGroup);
  EXPECT_EQ(field(req.text, "lterm"), kLterm);
  EXPECT_EQ(field(req.text, "pass"), "1");
  EXPECT_NE(req.text.find(" nonpersistent"), std::string::npos) << req.text;
  expectRequestFrame(req.bytes, {input.size()}, 0x40);
}

TEST(ClientExchange, MultiSegmentRequestAndReply) {
  // The echo transaction answers one reply message per request message, with the same
  // bytes (the first without its transaction code); it is one of the sample transactions.
  Simulator sim;
  Session s(sim.port(), {.sync = "NONE", .tranType = "NONCONVERSATION", .connType = "PERSISTENT"});
  TXRClient& c = s.client();
  ASSERT_EQ(c.connect(&s.err), 0) << s.err.errorStr();
  const std::vector<std::string>& input = kEchoInput;
  ASSERT_EQ(s.send("ECHOIN", input), 0) << s.err.errorStr();
  Reply r = s.receive();
  ASSERT_EQ(r.rc, 0) << s.err.errorStr();
  EXPECT_EQ(r.mod, "ECHOOUT");
  EXPECT_EQ(r.segments, (std::vector<std::string>{"FIRST SEGMENT", "SECOND", input[2]}));

  // A second transaction on the same connection after RECEIVED.
  ASSERT_EQ(s.send("PARTINM", {pad("PARTINQ", 8) + pad("CX900", 8)}), 0) << s.err.errorStr();
  r = s.receive();
  ASSERT_EQ(r.rc, 0) << s.err.errorStr();
  ASSERT_EQ(r.segments.size(), 1u);
  // Skips the 8-byte part number; the description that follows is compared over its 16 characters.
  EXPECT_EQ(r.segments[0].substr(8, 16), "GEARBOX ASSEMBLY");

  // A reply of four segments.
  ASSERT_EQ(s.send("ORDINM", {pad("ORDLIST", 8) + "C00002"}), 0) << s.err.errorStr();
  r = s.receive();
  ASSERT_EQ(r.rc, 0) << s.err.errorStr();
  EXPECT_EQ(r.mod, "ORDLSTM");
  ASSERT_EQ(r.segments.size(), 4u);
  EXPECT_EQ(r.segments[0], "C00002" + pad("NORTHWIND SUPPLY", 30));
  // The adjacent literals join into one text before pad is added: 8 + 8 + 10 + 10 = 36 bytes, as
  // long as the first segment's 6 + 30.
  EXPECT_EQ(r.segments[3],
            "00020003"
            "20261209"
            "0002250.00" +
                pad("OPEN", 10));
  EXPECT_EQ(c.disconnect(&s.err), 0);

  const std::vector<Event> log = sim.stopAndReadLog();
  expectNoViolations(log);
  const std::vector<Event> requests = only(log, "REQ");
  ASSERT_EQ(requests.size(), 3u);
  EXPECT_EQ(field(requests[0].text, "msgs"), "3");
  // The blank in front matters: "persistent" alone would also be found inside "nonpersistent".
  EXPECT_NE(requests[0].text.find(" persistent"), std::string::npos) << requests[0].text;
  expectRequestFrame(requests[0].bytes, {input[0].size(), input[1].size(), input[2].size()}, 0x40);
  // Every request of the connection went over one connection.
  for (const Event& e : requests) EXPECT_EQ(e.conn, requests[0].conn);
}

// ---- Synchronisation level CONFIRM ----------------------------------------------------------

TEST(ClientExchange, ConfirmIsAcknowledged) {
  Simulator sim;
  Session s(sim.port(), {.sync = "CONFIRM"});
  TXRClient& c = s.client();
  ASSERT_EQ(c.connect(&s.err), 0) << s.err.errorStr();
  ASSERT_EQ(s.send("PUPDM", {kUpdate}), 0) << s.err.errorStr();
  Reply r = s.receive();
  ASSERT_EQ(r.rc, 0) << s.err.errorStr();
  EXPECT_EQ(c.state, RESPONSE_DUE);
  EXPECT_EQ(r.mod, "PARTUPM");
  // The refusal must leave the connection and the state alone, since the acknowledgement still has
  // to go out on it.
  EXPECT_EQ(c.disconnect(&s.err), 2024);  // the response is due first
  EXPECT_EQ(c.sendResponse(ZTK_ACK, &s.err), 0) << s.err.errorStr();
  EXPECT_EQ(c.state, RESPONDED);
  EXPECT_EQ(c.disconnect(&s.err), 0);

  const std::vector<Event> log = sim.stopAndReadLog();
  expectNoViolations(log);
  const std::vector<Event> requests = only(log, "REQ");
  ASSERT_EQ(requests.size(), 2u);
  EXPECT_EQ(field(requests[0].text, "sync"), "1");
  // rfind with position 0 tries the start of the text and nowhere else, so this checks for a
  // prefix. The acknowledgement is logged as a request (REQ) and also, as checked further down, as
  // an ACK event of its own.
  EXPECT_EQ(requests[1].text.rfind("ACK ", 0), 0u) << requests[1].text;
  EXPECT_EQ(field(requests[1].text, "ru"), kRuName);
  // The acknowledgement: one control message behind the prefix, response type 0x20 with
  // the ACK flag.
  const std::vector<uint8_t>& ack = requests[1].bytes;
  ASSERT_EQ(ack.size(), 32u + 466u);
  // 498 bytes: the prefix and one full set of headers, with no LL, ZZ or data behind them.
  EXPECT_EQ(be32(ack, 0), 32u + 466u);
  EXPECT_EQ(bytesAt(ack, 24, 8), kRuNameHost);
  EXPECT_EQ(ack[32 + 1], 0x20);
  EXPECT_EQ(ack[32 + 2], 0x80);
  EXPECT_EQ(only(log, "ACK").size(), 1u);
  EXPECT_EQ(requests[0].conn, requests[1].conn);
}

// A reply that lacks the sync flag is an error under CONFIRM, but the host still waits for an
// answer. The client must therefore send a NACK from within receive, hand back no segments and end
// in RESPONDED, so that disconnect works without a call to sendResponse.
TEST(ClientExchange, ConfirmReplyWithoutSyncFlagIsRefusedWithANack) {
  Simulator sim;
  // Between client and simulator: the reply's state data loses its sync flag (frame
  // offset 12 + 32 + 4).
  Proxy proxy(sim.port(), [](std::vector<uint8_t>& reply) {
    // 12 bytes of reply prefix, 32 of message header and 4 into the state data make offset 48. The
    // size check leaves a shorter frame, such as a bare prefix, unaltered.
    if (reply.size() > 48) reply[48] = 0x00;
  });
  // The client connects to the proxy's port, and the proxy connects on to the simulator.
  Session s(proxy.port(), {.sync = "CONFIRM"});
  TXRClient& c = s.client();
  ASSERT_EQ(c.connect(&s.err), 0) << s.err.errorStr();
  ASSERT_EQ(s.send("PUPDM", {kUpdate}), 0) << s.err.errorStr();
  Reply r = s.receive();
  EXPECT_EQ(r.rc, 2027);
  EXPECT_STREQ(s.err.errorStr(), "Invalid message from host for SYNCLEVEL = CONFIRM.");
  EXPECT_TRUE(r.segments.empty());
  EXPECT_EQ(c.state, RESPONDED);  // the NACK went out
  EXPECT_EQ(get(c, "REASONMSG"), "Invalid message from host for SYNCLEVEL = CONFIRM.");
  EXPECT_EQ(c.disconnect(&s.err), 0);
  // Returns once both directions have ended, so it must follow the disconnect; before it, the
  // proxy would still be waiting for the client to close.
  proxy.join();

  const std::vector<Event> log = sim.stopAndReadLog();
  expectNoViolations(log);
  const std::vector<Event> requests = only(log, "REQ");
  ASSERT_EQ(requests.size(), 2u);
  EXPECT_EQ(requests[1].text.rfind("NACK ", 0), 0u) << requests[1].text;
  const std::vector<uint8_t>& nack = requests[1].bytes;
  ASSERT_EQ(nack.size(), 32u + 466u);
  EXPECT_EQ(nack[32 + 1], 0x20);
  EXPECT_EQ(nack[32 + 2], 0x40);
  EXPECT_EQ(only(log, "NACK").size(), 1u);
}

// ---- Conversations ------------------------------------------------------------------------

TEST(ClientExchange, ConversationFollowsTheHostsFlagAndIdentifier) {
  Simulator sim;
  Session s(sim.port(), {.tranType = "CONVERSATION", .connType = "PERSISTENT"});
  TXRClient& c = s.client();
  ASSERT_EQ(c.connect(&s.err), 0) << s.err.errorStr();

  // Screen 1 opens the conversation: the reply has the flag and the host's identifier.
  ASSERT_EQ(s.send("ACCTM1I", {pad("ACCTCNV", 8) + "10000001"}), 0) << s.err.errorStr();
  Reply r = s.receive();
  ASSERT_EQ(r.rc, 0) << s.err.errorStr();
  EXPECT_EQ(r.mod, "ACCTM1");
  EXPECT_EQ(get(c, "CONVSTATE"), "INCONVERSATION");
  // The caller owns the returned object, and each call gives one to delete; the unique_ptr takes
  // care of that here and at the reset below.
  std::unique_ptr<ZTKByteValue> id(c.getByteOption("CONVID"));
  ASSERT_NE(id, nullptr);
  ASSERT_EQ(id->length, 16);
  // A copy, because `id` is replaced later and the identifier is still needed for the comparisons
  // with the third reply and the logged requests.
  const std::vector<uint8_t> hostId(id->data, id->data + 16);
  // The blanks set by the Session must have been replaced by what the host sent.
  EXPECT_NE(hostId, std::vector<uint8_t>(16, 0x20));
  EXPECT_EQ(c.disconnect(&s.err), 2024);  // a persistent connection stays in a conversation
  EXPECT_EQ(c.state, RECEIVED);

  // Screen 2 continues it: the request carries both flags and the identifier.
  ASSERT_EQ(s.send("ACCTM2I", {pad("ACCTCNV", 8) + pad("250.00", 10)}), 0) << s.err.errorStr();
  r = s.receive();
  ASSERT_EQ(r.rc, 0) << s.err.errorStr();
  EXPECT_EQ(r.mod, "ACCTM2");
  EXPECT_EQ(get(c, "CONVSTATE"), "INCONVERSATION");

  // Screen 3 ends it: no flag, CONVSTATE follows, CONVID keeps the host's identifier.
  ASSERT_EQ(s.send("ACCTM3I", {pad("ACCTCNV", 8) + "Y"}), 0) << s.err.errorStr();
  r = s.receive();
  ASSERT_EQ(r.rc, 0) << s.err.errorStr();
  EXPECT_EQ(r.mod, "ACCTM3");
  ASSERT_EQ(r.segments.size(), 1u);
  EXPECT_EQ(r.segments[0], pad("DEPOSIT POSTED", 60));
  EXPECT_EQ(get(c, "CONVSTATE"), "NOTINCONVERSATION");
  id.reset(c.getByteOption("CONVID"));
  ASSERT_NE(id, nullptr);
  EXPECT_EQ(std::vector<uint8_t>(id->data, id->data + 16), hostId);
  EXPECT_EQ(c.disconnect(&s.err), 0);

  const std::vector<Event> log = sim.stopAndReadLog();
  expectNoViolations(log);
  const std::vector<Event> requests = only(log, "REQ");
  ASSERT_EQ(requests.size(), 3u);
  // The first request carries the blank identifier without the flags (message type 0x40),
  // the next ones the flag, the data message type 0x80 and the host's identifier.
  EXPECT_EQ(field(requests[0].text, "conv"), "0");
  // 16 bytes of input: the code padded to 8 and the 8-digit account number.
  expectRequestFrame(requests[0].bytes, {16}, 0x40);
  // The identifier starts at 32 + 32 + 6 + 8 = 78. The bytes are 0x20 and not the host's blank
  // 0x40, so the option goes out as it was set, without conversion.
  EXPECT_EQ(bytesAt(requests[0].bytes, 32 + 32 + 6 + 8, 16), std::vector<uint8_t>(16, 0x20));
  for (size_t i = 1; i < 3; ++i) {
    SCOPED_TRACE("request " + std::to_string(i + 1));
    EXPECT_EQ(field(requests[i].text, "conv"), "1");
    EXPECT_EQ(requests[i].bytes[32 + 32 + 2], 0x80);
    EXPECT_EQ(requests[i].bytes[32 + 1], 0x80);
    EXPECT_EQ(bytesAt(requests[i].bytes, 32 + 32 + 6 + 8, 16), hostId);
  }
}

// Leaves a conversation after its first screen, once with commit and once with abort. The two
// requests differ in one flag byte, and either way the client must be able to disconnect
// afterwards.
TEST(ClientExchange, ExitConversationWithCommitAndAbort) {
  struct Case {
    ZTKexitConvType type;
    const char* logged;
    uint8_t commitFlag;
  };
  const Case cases[] = {{ZTK_COMMIT, "EXIT-COMMIT", 0x80}, {ZTK_ABORT, "EXIT-ABORT", 0x40}};
  for (const Case& k : cases) {
    SCOPED_TRACE(k.logged);
    // A new simulator for each case gives each its own log, so the counts of two requests and one
    // exit event hold for that case alone.
    Simulator sim;
    Session s(sim.port(), {.tranType = "CONVERSATION", .connType = "NONPERSISTENT"});
    TXRClient& c = s.client();
    ASSERT_EQ(c.connect(&s.err), 0) << s.err.errorStr();
    ASSERT_EQ(s.send("ACCTM1I", {pad("ACCTCNV", 8) + "10000002"}), 0) << s.err.errorStr();
    ASSERT_EQ(s.receive().rc, 0) << s.err.errorStr();
    ASSERT_EQ(get(c, "CONVSTATE"), "INCONVERSATION");
    std::unique_ptr<ZTKByteValue> id(c.getByteOption("CONVID"));
    ASSERT_NE(id, nullptr);
    const std::vector<uint8_t> hostId(id->data, id->data + 16);

    EXPECT_EQ(c.exitConversation(k.type, &s.err), 0) << s.err.errorStr();
    EXPECT_EQ(c.state, CONV_EXITED);
    // The client's own state is already reset here, yet the request checked below carries the
    // conversation flag and the host's identifier: they must be taken before the reset.
    EXPECT_EQ(get(c, "CONVSTATE"), "NOTINCONVERSATION");
    EXPECT_EQ(c.disconnect(&s.err), 0);

    const std::vector<Event> log = sim.stopAndReadLog();
    expectNoViolations(log);
    const std::vector<Event> requests = only(log, "REQ");
    ASSERT_EQ(requests.size(), 2u);
    EXPECT_EQ(requests[1].text.rfind(std::string(k.logged) + " ", 0), 0u) << requests[1].text;
    const std::vector<uint8_t>& exit = requests[1].bytes;
    ASSERT_EQ(exit.size(), 32u + 466u);
    EXPECT_EQ(exit[32 + 1], 0x08);
    EXPECT_EQ(exit[32 + 3], k.commitFlag);
    EXPECT_EQ(exit[32 + 32 + 2], 0x80);  // the conversation flag
    EXPECT_EQ(bytesAt(exit, 32 + 32 + 6 + 8, 16), hostId);
    const std::vector<Event> ended = only(log, k.logged);
    ASSERT_EQ(ended.size(), 1u);
    EXPECT_NE(ended[0].text.find("ends conversation of ACCTCNV"), std::string::npos)
        << ended[0].text;
  }
}

// ---- Host faults ---------------------------------------------------------------------------

TEST(ClientExchange, HostFaultsFailTheReceive) {
  // PARTINQ's reply: a 12-byte prefix and one message of 32 + 72 + 256 + 4 + 63 bytes.
  constexpr int kPartinqBody = 32 + 72 + 256 + 4 + 63;
  struct Case {
    const char* label;
    std::vector<std::string> faults;
    const char* sync;
    std::vector<int> history;  // the records of the receive, oldest first
    int state;
    bool nackSent;
  };
  // Under CONFIRM a faulty reply is answered with a NACK, which takes the client to RESPONDED.
  // When the host has closed the connection there is nobody to answer, so no NACK goes out and the
  // state stays BUSY, as it does without CONFIRM. The bare prefix case takes 427 from the frame
  // length, which leaves the 12 bytes of the prefix.
  const Case cases[] = {
      {"sense code", {"sense=4660"}, "NONE", {2601}, BUSY, false},
      {"sense code under CONFIRM", {"sense=4660"}, "CONFIRM", {2601}, RESPONDED, true},
      {"ROVA error", {"rova=16,BADTHING"}, "NONE", {2600}, BUSY, false},
      {"no application data", {"noappl"}, "NONE", {2009}, BUSY, false},
      {"no application data under CONFIRM", {"noappl"}, "CONFIRM", {2009}, RESPONDED, true},
      {"a bare reply prefix",
       {"badlen=-" + std::to_string(kPartinqBody)},
       "NONE",
       {2009},
       BUSY,
       false},
      {"host closes mid-reply", {"close=100"}, "NONE", {9740, 2703}, BUSY, false},
      {"host closes mid-reply under CONFIRM", {"close=100"}, "CONFIRM", {9740, 2703}, BUSY, false},
      {"message cut by the frame length", {"badlen=-10"}, "NONE", {2602}, BUSY, false},
  };
  for (const Case& k : cases) {
    SCOPED_TRACE(k.label);
    Simulator sim(k.faults);
    Session s(sim.port(), {.sync = k.sync});
    TXRClient& c = s.client();
    ASSERT_EQ(c.connect(&s.err), 0) << s.err.errorStr();
    // The message name and the input must change together: PUPDM goes with the update, PARTINM
    // with the inquiry.
    const char* mid = std::string(k.sync) == "CONFIRM" ? "PUPDM" : "PARTINM";
    const std::string& input = std::string(k.sync) == "CONFIRM" ? kUpdate : kInquiry;
    ASSERT_EQ(s.send(mid, {input}), 0) << s.err.errorStr();
    // Marks where the records of receive begin, so that anything recorded by connect or send is
    // left out of the comparison.
    const int before = s.err.count;
    Reply r = s.receive();
    EXPECT_EQ(r.rc, k.history.back());
    EXPECT_TRUE(r.segments.empty());
    EXPECT_EQ(c.state, k.state);
    std::vector<int> recorded = codes(s.err);
    recorded.erase(recorded.begin(), recorded.begin() + before);
    // A reply message with an error may record the converter's or codec's detail first.
    ASSERT_GE(recorded.size(), k.history.size());
    // Compares the last records with the expected ones: for {9740, 2703} the last two. The size
    // check above keeps the start of this range inside the vector.
    EXPECT_EQ(
        std::vector<int>(recorded.end() - static_cast<long>(k.history.size()), recorded.end()),
        k.history);
    EXPECT_NE(get(c, "REASONMSG"), "<null>");
    EXPECT_EQ(c.disconnect(&s.err), 0);

    const std::vector<Event> log = sim.stopAndReadLog();
    const std::vector<Event> requests = only(log, "REQ");
    ASSERT_FALSE(requests.empty());
    // back() needs at least one request, which the assertion above makes sure of. A NACK, when
    // there is one, is the last request of the run.
    const bool nack = requests.back().text.rfind("NACK ", 0) == 0;
    EXPECT_EQ(nack, k.nackSent);
    EXPECT_EQ(requests.size(), k.nackSent ? 2u : 1u);
  }
}

TEST(ClientExchange, ReplyEndingBeforeItsLastMessageIsIncomplete) {
  // ORDLIST for C00001: four messages; the last is 32 + 4 + 36 bytes.  A frame length
  // short by exactly that ends the reply after message three, none of them marked last.
  Simulator sim({"badlen=-72"});
  Session s(sim.port(), {});
  TXRClient& c = s.client();
  ASSERT_EQ(c.connect(&s.err), 0) << s.err.errorStr();
  ASSERT_EQ(s.send("ORDINM", {pad("ORDLIST", 8) + "C00001"}), 0) << s.err.errorStr();
  Reply r = s.receive();
  EXPECT_EQ(r.rc, TXR_REPLY_INCOMPLETE);
  EXPECT_EQ(get(c, "REASONMSG"), "The reply from the host is incomplete.");
  // Three whole messages arrived, but a reply without its last message is given back as nothing at
  // all, not in part.
  EXPECT_TRUE(r.segments.empty());
  EXPECT_EQ(c.state, BUSY);
  EXPECT_EQ(c.disconnect(&s.err), 0);
}

TEST(ClientExchange, RefusedConnectionKeepsTheState) {
  // A bound socket that does not listen refuses connections for as long as it is held.
  clienttest::BoundPort closed;
  Session s(closed.port(), {});
  TXRClient& c = s.client();
  // The second attempt shows that a failed connect leaves the client in NEW, from where it can be
  // tried again on the same object.
  for (int attempt = 1; attempt <= 2; ++attempt) {
    SCOPED_TRACE("attempt " + std::to_string(attempt));
    EXPECT_EQ(c.connect(&s.err), 2700);
    EXPECT_EQ(c.state, NEW);
    const std::vector<int> recorded = codes(s.err);
    ASSERT_GE(recorded.size(), 2u);
    // The cause is recorded first and the 2700 that connect returns comes last, so the cause is
    // the second record from the end. The position holds on the second attempt too, when the
    // records of the first are still in the list.
    EXPECT_EQ(recorded[recorded.size() - 2], 9724);  // connection refused
    EXPECT_EQ(get(c, "REASONMSG"), std::string(s.err.errorStr()));
  }
  ZTKSegments segs("PARTINM");
  EXPECT_EQ(c.send(&segs, &s.err), 2019);
}

// ---- Time limits ---------------------------------------------------------------------------

std::vector<int> lastCodes(const ZTKError& e, size_t n) {
  std::vector<int> all = codes(e);
  if (all.size() > n) all.erase(all.begin(), all.end() - static_cast<long>(n));
  return all;
}

TEST(ClientTimeLimits, AConnectThatGetsNoAnswerTimesOut) {
  // Must stay alive during connect: the full queue of its listening socket is what keeps the
  // answer from coming.
  FullBacklog silent;
  const std::string port = std::to_string(silent.port());
  Session s(silent.port(), {.extra = {{"CONNECTTIMEOUT", "1"}}});
  TXRClient& c = s.client();
  EXPECT_EQ(c.connect(&s.err), 2700);
  EXPECT_EQ(lastCodes(s.err, 2), (std::vector<int>{9726, 2700}));
  EXPECT_EQ(c.state, NEW);
  std::string diag = get(c, "REASONDIAG");
  EXPECT_NE(diag.find("The request timed out."), std::string::npos) << diag;
}

TEST(ClientTimeLimits, AReplyThatDoesNotComeTimesOut) {
  // The simulator holds every reply back for a minute; the client waits one second.
  Simulator sim({"delay=60000"});
  Session s(sim.port(), {.extra = {{"IOTIMEOUT", "1"}}});
  TXRClient& c = s.client();
  ASSERT_EQ(c.connect(&s.err), 0) << s.err.errorStr();
  ASSERT_EQ(s.send("PARTINM", {kInquiry}), 0) << s.err.errorStr();
  Reply r = s.receive();
  EXPECT_EQ(r.rc, 2703);
  // Receive returns the same 2703 as when the host closes the connection; the record before it
  // tells the two apart, 9726 for a timeout and 9740 for a close.
  EXPECT_EQ(lastCodes(s.err, 2), (std::vector<int>{9726, 2703}));
  EXPECT_TRUE(r.segments.empty());
  EXPECT_EQ(c.state, BUSY);
  EXPECT_EQ(get(c, "REASONMSG"), "The TCP/IP network has returned an error during receive.");
  EXPECT_EQ(c.disconnect(&s.err), 0);
  // The simulator is still holding its reply; stopping it ends the wait.
}

TEST(ClientTimeLimits, ExchangesWithinTheLimitsAreUnchanged) {
  // With both limits set every read and write waits through poll; the bytes on the wire
  // and the outcome stay those of the exchange without limits.
  Simulator sim;
  Session s(sim.port(), {.sync = "CONFIRM",
                         .connType = "PERSISTENT",
                         .extra = {{"CONNECTTIMEOUT", "30"}, {"IOTIMEOUT", "60"}}});
  TXRClient& c = s.client();
  ASSERT_EQ(c.connect(&s.err), 0) << s.err.errorStr();
  ASSERT_EQ(s.send("PUPDM", {kUpdate}), 0) << s.err.errorStr();
  Reply r = s.receive();
  ASSERT_EQ(r.rc, 0) << s.err.errorStr();
  EXPECT_EQ(r.mod, "PARTUPM");
  EXPECT_EQ(c.sendResponse(ZTK_ACK, &s.err), 0) << s.err.errorStr();
  // Changed on the open connection, after the acknowledgement is out. The echo that follows asks
  // for no response, so disconnect can come straight after its receive.
  ASSERT_EQ(c.setStringOption("SYNCLEVEL", "NONE", &s.err), 0);
  const std::vector<std::string>& input = kEchoInput;
  ASSERT_EQ(s.send("ECHOIN", input), 0) << s.err.errorStr();
  r = s.receive();
  ASSERT_EQ(r.rc, 0) << s.err.errorStr();
  ASSERT_EQ(r.segments.size(), 3u);
  EXPECT_EQ(r.segments[2], std::string(300, 'X'));
  EXPECT_EQ(c.disconnect(&s.err), 0);

  const std::vector<Event> log = sim.stopAndReadLog();
  expectNoViolations(log);
  const std::vector<Event> requests = only(log, "REQ");
  // The update, its acknowledgement and the echo, in that order; the indexes below rely on it.
  ASSERT_EQ(requests.size(), 3u);
  EXPECT_EQ(requests[1].text.rfind("ACK ", 0), 0u) << requests[1].text;
  expectRequestFrame(requests[2].bytes, {input[0].size(), input[1].size(), input[2].size()}, 0x40);
}

// ---- TLS ---------------------------------------------------------------------------------

TEST(ClientTls, AnInquiryTravelsInsideTls) {
  ztk::testkit::tls::Pki pki;
  ASSERT_TRUE(pki.ok()) << pki.error();
  Simulator sim;
  ztk::testkit::tls::Terminator tls(pki, sim.port());
  const std::string ca = pki.caFile();
  Session s(tls.port(), {.extra = {{"HOSTNAME", "localhost"},
                                   {"TLS", "REQUIRED"},
                                   {"TLSCAFILE", ca.c_str()},
                                   {"IOTIMEOUT", "60"}}});
  TXRClient& c = s.client();
  ASSERT_EQ(c.connect(&s.err), 0) << s.err.errorStr();
  const std::string& input = kInquiry;
  ASSERT_EQ(s.send("PARTINM", {input}), 0) << s.err.errorStr();
  Reply r = s.receive();
  ASSERT_EQ(r.rc, 0) << s.err.errorStr();
  EXPECT_EQ(r.mod, "PARTOUTM");
  ASSERT_EQ(r.segments.size(), 1u);
  EXPECT_EQ(c.disconnect(&s.err), 0);
  EXPECT_EQ(tls.handshakes(), 1);

  const std::vector<Event> log = sim.stopAndReadLog();
  expectNoViolations(log);
  const std::vector<Event> requests = only(log, "REQ");
  ASSERT_EQ(requests.size(), 1u);
  expectRequestFrame(requests[0].bytes, {input.size()}, 0x40);
}

TEST(ClientTls, AHostThatFailsVerificationIsNeverSpokenTo) {
  ztk::testkit::tls::Pki pki;
  ASSERT_TRUE(pki.ok()) << pki.error();
  Simulator sim;
  ztk::testkit::tls::Terminator tls(pki, sim.port());
  const std::string ca = pki.caFile();
  const std::string otherCa = pki.otherCaFile();
  struct Case {
    const char* label;
    bool plainHost;
    std::vector<std::pair<const char*, const char*>> options;
    int code;
  };
  const Case cases[] = {
      {"a wrong host name",
       false,
       {{"TLSCAFILE", ca.c_str()}, {"TLSSERVERNAME", "wrong.example"}},
       9764},
      {"an untrusted authority", false, {{"TLSCAFILE", otherCa.c_str()}}, 9763},
      {"a plain-text host", true, {{"TLSCAFILE", ca.c_str()}}, 9762},
  };
  for (const Case& k : cases) {
    SCOPED_TRACE(k.label);
    Settings settings;
    settings.extra = {{"HOSTNAME", "localhost"}, {"TLS", "REQUIRED"}};
    settings.extra.insert(settings.extra.end(), k.options.begin(), k.options.end());
    Session s(k.plainHost ? sim.port() : tls.port(), settings);
    TXRClient& c = s.client();
    EXPECT_EQ(c.connect(&s.err), 2700);
    EXPECT_EQ(lastCodes(s.err, 2), (std::vector<int>{k.code, 2700}));
    EXPECT_EQ(c.state, NEW);
    ZTKSegments segs("PARTINM");
    EXPECT_EQ(c.send(&segs, &s.err), 2019);
  }
  EXPECT_EQ(tls.handshakes(), 0);
}

TEST(ClientTls, TheSimulatorsOwnTlsIsVerifiedLikeAnyHost) {
  ztk::testkit::tls::Pki pki;
  ASSERT_TRUE(pki.ok()) << pki.error();
  Simulator sim({}, "", {"--tls-cert", pki.serverCert(), "--tls-key", pki.serverKey()});
  const std::string ca = pki.caFile();
  {
    Session s(sim.port(), {.connType = "PERSISTENT",
                           .extra = {{"TLS", "REQUIRED"}, {"TLSCAFILE", ca.c_str()}}});
    TXRClient& c = s.client();
    ASSERT_EQ(c.connect(&s.err), 0) << s.err.errorStr();  // 127.0.0.1, its IP entry
    for (int round = 0; round < 2; ++round) {
      ASSERT_EQ(s.send("ORDINM", {pad("ORDLIST", 8) + "C00001"}), 0) << s.err.errorStr();
      Reply r = s.receive();
      ASSERT_EQ(r.rc, 0) << s.err.errorStr();
      EXPECT_EQ(r.mod, "ORDLSTM");
      EXPECT_EQ(r.segments.size(), 4u);
    }
    EXPECT_EQ(c.disconnect(&s.err), 0);
  }
  {
    Session s(sim.port(), {.extra = {{"TLS", "REQUIRED"},
                                     {"TLSCAFILE", ca.c_str()},
                                     {"TLSSERVERNAME", "ztk-host.example"}}});
    EXPECT_EQ(s.client().connect(&s.err), 2700);
    EXPECT_EQ(lastCodes(s.err, 2), (std::vector<int>{9764, 2700}));
  }
}

// ---- IPv6 -------------------------------------------------------------------------------

TEST(ClientIPv6, TheHostOnTheIPv6LoopbackIsReachedByAddressAndAsLocalhost) {
  Simulator sim({}, "", {"--bind", "::1"});
  // A simulator that did not start leaves its port at 0, and the test must not go on to bind or
  // connect to that.
  ASSERT_NE(sim.port(), 0);
  // "localhost" tries 127.0.0.1 first: held refusing there, the client goes on to ::1.
  const int held = clienttest::refuseOnIPv4(sim.port());
  std::vector<const char*> names = {"::1"};
  // When the port was already taken on IPv4, "localhost" could reach whatever holds it, so that
  // name is tried only if the port could be held here.
  if (held >= 0) names.push_back("localhost");
  for (const char* name : names) {
    SCOPED_TRACE(name);
    Session s(sim.port(), {.extra = {{"HOSTNAME", name}, {"CONNECTTIMEOUT", "30"}}});
    TXRClient& c = s.client();
    ASSERT_EQ(c.connect(&s.err), 0) << s.err.errorStr();
    EXPECT_EQ(s.err.count, 0);
    ASSERT_EQ(s.send("PARTINM", {kInquiry}), 0) << s.err.errorStr();
    Reply r = s.receive();
    ASSERT_EQ(r.rc, 0) << s.err.errorStr();
    EXPECT_EQ(r.mod, "PARTOUTM");
    EXPECT_EQ(c.disconnect(&s.err), 0);
  }
  if (held >= 0) close(held);
  const std::vector<Event> log = sim.stopAndReadLog();
  expectNoViolations(log);
  // One inquiry per name: two when "localhost" was tried as well, otherwise one.
  EXPECT_EQ(only(log, "REQ").size(), names.size());
}

}  // namespace
