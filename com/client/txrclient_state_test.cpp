#include <ztk/TXRClient.h>
#include <ztk/ZTKConverter.h>
#include <ztk/ZTKError.h>
#include <ztk/ZTKSegments.h>

#include <gtest/gtest.h>

#include <cstdlib>
#include <functional>
#include <memory>
#include <string>
#include <vector>

namespace {

constexpr TXRClientState kStates[] = {NEW,          BUSY,      CONNECTED,    SENT,       RECEIVED,
                                      RESPONSE_DUE, RESPONDED, DISCONNECTED, CONV_EXITED};
constexpr const char* kStateNames[] = {"NEW",       "BUSY",         "CONNECTED",
                                       "SENT",      "RECEIVED",     "RESPONSE_DUE",
                                       "RESPONDED", "DISCONNECTED", "CONV_EXITED"};

constexpr uint16_t bit(TXRClientState s) {
  return static_cast<uint16_t>(1u << s);
}
constexpr uint16_t kAll = 0x1FF;
constexpr uint16_t kBeforeConnect = bit(NEW) | bit(DISCONNECTED);

// A client with a transport that is never opened: every accepted operation runs into the
// first check after the state check, which the table names.
struct Subject {
  ZTKConverter converter{nullptr};
  TXRClient client{ZTK_ROVA, &converter};
  ZTKError err{nullptr};
};

using Operation = std::function<int(Subject&)>;

int setString(Subject& s, const char* name, const char* value) {
  return s.client.setStringOption(name, value, &s.err);
}

struct Row {
  const char* operation;
  Operation run;
  uint16_t acceptedIn;
  int refusal;
  int acceptedCode;       // what the operation reports once past its state check
  int stateWhenAccepted;  // -1: unchanged
};

const std::vector<Row>& rows() {
  static const std::vector<Row> kRows = {
      {"connect", [](Subject& s) { return s.client.connect(&s.err); }, kBeforeConnect, 2018, 2017,
       -1},
      {"disconnect", [](Subject& s) { return s.client.disconnect(&s.err); },
       bit(BUSY) | bit(CONNECTED) | bit(RECEIVED) | bit(RESPONDED) | bit(CONV_EXITED), 2024, 0,
       DISCONNECTED},
      {"send",
       [](Subject& s) {
         ZTKSegments segs("MID");
         return s.client.send(&segs, &s.err);
       },
       bit(CONNECTED) | bit(RECEIVED) | bit(RESPONDED) | bit(CONV_EXITED), 2019, 2020, BUSY},
      {"receive",
       [](Subject& s) {
         ZTKSegments* out = nullptr;
         return s.client.receive(&out, &s.err);
       },
       bit(SENT), 2021, TXR_NO_REPLY, BUSY},
      {"sendResponse", [](Subject& s) { return s.client.sendResponse(ZTK_ACK, &s.err); },
       bit(RESPONSE_DUE), 2023, 2020, BUSY},
      {"exitConversation", [](Subject& s) { return s.client.exitConversation(ZTK_ABORT, &s.err); },
       bit(CONNECTED) | bit(SENT) | bit(RECEIVED) | bit(RESPONSE_DUE) | bit(RESPONDED), 2028, 9900,
       BUSY},
      {"set HOSTNAME", [](Subject& s) { return setString(s, "HOSTNAME", "h"); }, kBeforeConnect,
       2010, 0, -1},
      {"set PORT", [](Subject& s) { return setString(s, "PORT", "1"); }, kBeforeConnect, 2011, 0,
       -1},
      {"set TXRNAME", [](Subject& s) { return setString(s, "TXRNAME", "T"); }, kBeforeConnect, 2012,
       0, -1},
      {"set RUNAME", [](Subject& s) { return setString(s, "RUNAME", "R"); }, kBeforeConnect, 2013,
       0, -1},
      {"set USERID", [](Subject& s) { return setString(s, "USERID", "U"); }, kBeforeConnect, 2014,
       0, -1},
      {"set GROUP", [](Subject& s) { return setString(s, "GROUP", "G"); }, kBeforeConnect, 2015, 0,
       -1},
      {"set PASSWORD", [](Subject& s) { return setString(s, "PASSWORD", "P"); }, kBeforeConnect,
       2016, 0, -1},
      {"set LTERMOVERRIDE", [](Subject& s) { return setString(s, "LTERMOVERRIDE", "L"); },
       kAll & ~bit(SENT), 2032, 0, -1},
      {"set PASSDATATYPE",
       [](Subject& s) { return setString(s, "PASSDATATYPE", "PASSWORDBINARY"); }, kAll & ~bit(SENT),
       2031, 0, -1},
      {"set SYNCLEVEL", [](Subject& s) { return setString(s, "SYNCLEVEL", "CONFIRM"); },
       kAll & ~bit(SENT), 2025, 0, -1},
      {"set TRANTYPE", [](Subject& s) { return setString(s, "TRANTYPE", "CONVERSATION"); }, kAll, 0,
       0, -1},
      {"set CONNTYPE", [](Subject& s) { return setString(s, "CONNTYPE", "PERSISTENT"); }, kAll, 0,
       0, -1},
      {"set CONVSTATE", [](Subject& s) { return setString(s, "CONVSTATE", "INCONVERSATION"); },
       kAll, 0, 0, -1},
      {"set CONVID",
       [](Subject& s) {
         ZTKByteValue id("0123456789abcdef", 16);
         return s.client.setByteOption("CONVID", &id, &s.err);
       },
       kAll, 0, 0, -1},
      {"set CONNECTTIMEOUT", [](Subject& s) { return setString(s, "CONNECTTIMEOUT", "10"); }, kAll,
       0, 0, -1},
      {"set IOTIMEOUT", [](Subject& s) { return setString(s, "IOTIMEOUT", "30"); }, kAll, 0, 0, -1},
      {"set TLS", [](Subject& s) { return setString(s, "TLS", "REQUIRED"); }, kAll, 0, 0, -1},
      {"get options",
       [](Subject& s) {
         std::free(s.client.getStringOption("USERID"));
         delete s.client.getByteOption("CONVID");
         return 0;
       },
       kAll, 0, 0, -1},
  };
  return kRows;
}

TEST(ClientStates, EveryOperationInEveryState) {
  for (const Row& row : rows()) {
    for (TXRClientState st : kStates) {
      SCOPED_TRACE(std::string(row.operation) + " in " + kStateNames[st]);
      Subject s;
      s.client.state = st;
      const int rc = row.run(s);
      const bool accepted = (row.acceptedIn & bit(st)) != 0;
      if (accepted) {
        EXPECT_EQ(rc, row.acceptedCode);
        EXPECT_EQ(s.client.state, row.stateWhenAccepted < 0 ? st : row.stateWhenAccepted);
      } else {
        EXPECT_EQ(rc, row.refusal);
        EXPECT_EQ(s.client.state, st);
      }
    }
  }
}

TEST(ClientStates, RefusalTextsComeFromTheCodeTable) {
  struct Case {
    int rowIndex;
    TXRClientState state;
    const char* text;
  };
  const Case cases[] = {
      {0, SENT, "State of TXRClient object is invalid for invocation of connect method."},
      {1, NEW, "State of TXRClient object is invalid for invocation of disconnect method."},
      {2, NEW, "State of TXRClient object is invalid for invocation of send method."},
      // receive reports the text that names the send method.
      {3, RECEIVED, "State of TXRClient object is invalid for invocation of send method."},
      {4, RECEIVED, "State of TXRClient object is invalid for invocation of sendResponse method."},
      {5, NEW, "State of TXRClient object is invalid for invocation of exitConversation method."},
      {6, CONNECTED, "HOSTNAME cannot be changed after connect."},
      {13, SENT, "The LTERMOVERRIDE option cannnot be changed between send and receive."},
      {15, SENT, "The SYNCLEVEL option cannnot be changed between send and receive."},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(rows()[static_cast<size_t>(c.rowIndex)].operation);
    Subject s;
    s.client.state = c.state;
    rows()[static_cast<size_t>(c.rowIndex)].run(s);
    std::unique_ptr<char, decltype(&std::free)> msg(s.client.getStringOption("REASONMSG"),
                                                    &std::free);
    ASSERT_NE(msg, nullptr);
    EXPECT_STREQ(msg.get(), c.text);
    EXPECT_STREQ(s.err.errorStr(), c.text);
  }
}

TEST(ClientStates, RejectedKindReportsOnEveryExchangeOperation) {
  ZTKConverter converter(nullptr);
  TXRClient client(static_cast<ZTKClientType>(2), &converter);
  EXPECT_EQ(client.transport, nullptr);
  ZTKError err(nullptr);
  ZTKSegments segs("MID");
  ZTKSegments* out = nullptr;
  EXPECT_EQ(client.connect(&err), 2003);
  EXPECT_EQ(client.send(&segs, &err), 2003);
  EXPECT_EQ(client.receive(&out, &err), 2003);
  EXPECT_EQ(client.sendResponse(ZTK_ACK, &err), 2003);
  EXPECT_EQ(client.exitConversation(ZTK_COMMIT, &err), 2003);
  EXPECT_EQ(client.disconnect(&err), 2003);
  EXPECT_EQ(client.state, NEW);
  EXPECT_EQ(out, nullptr);
}

TEST(ClientStates, NoConverterMeansNoHostObject) {
  TXRClient client(ZTK_ROVA, nullptr);
  ZTKError err(nullptr);
  EXPECT_EQ(client.connect(&err), 2022);
  client.state = CONNECTED;
  EXPECT_EQ(client.disconnect(&err), 2022);
  EXPECT_EQ(client.state, CONNECTED);
}

TEST(ClientStates, PersistentConversationKeepsTheConnection) {
  struct Case {
    const char* connType;
    const char* tranType;
    const char* convState;
    int code;
  };
  const Case cases[] = {
      {"PERSISTENT", "CONVERSATION", "INCONVERSATION", 2024},
      {"NONPERSISTENT", "CONVERSATION", "INCONVERSATION", 0},
      {"PERSISTENT", "NONCONVERSATION", "INCONVERSATION", 0},
      {"PERSISTENT", "CONVERSATION", "NOTINCONVERSATION", 0},
      {nullptr, "CONVERSATION", "INCONVERSATION", 0},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.connType != nullptr ? c.connType : "(no CONNTYPE)");
    Subject s;
    if (c.connType != nullptr) setString(s, "CONNTYPE", c.connType);
    setString(s, "TRANTYPE", c.tranType);
    setString(s, "CONVSTATE", c.convState);
    s.client.state = RECEIVED;
    EXPECT_EQ(s.client.disconnect(&s.err), c.code);
    EXPECT_EQ(s.client.state, c.code == 0 ? DISCONNECTED : RECEIVED);
  }
}

TEST(ClientStates, ConnectionOptionsChangeAgainAfterDisconnect) {
  Subject s;
  EXPECT_EQ(setString(s, "HOSTNAME", "first"), 0);
  s.client.state = CONNECTED;
  EXPECT_EQ(setString(s, "HOSTNAME", "second"), 2010);
  std::unique_ptr<char, decltype(&std::free)> v(s.client.getStringOption("HOSTNAME"), &std::free);
  EXPECT_STREQ(v.get(), "first");
  EXPECT_EQ(s.client.disconnect(&s.err), 0);
  EXPECT_EQ(setString(s, "HOSTNAME", "second"), 0);
}

TEST(ClientStates, SendWithoutSegmentsStaysBusyUntilDisconnect) {
  Subject s;
  for (auto [n, v] : {std::pair{"HOSTNAME", "h"},
                      {"PORT", "1"},
                      {"TXRNAME", "T"},
                      {"RUNAME", "R"},
                      {"PASSDATATYPE", "PASSWORDTEXT"},
                      {"SYNCLEVEL", "NONE"},
                      {"TRANTYPE", "NONCONVERSATION"},
                      {"CONNTYPE", "NONPERSISTENT"}}) {
    ASSERT_EQ(setString(s, n, v), 0) << n;
  }
  s.client.state = CONNECTED;
  EXPECT_EQ(s.client.send(nullptr, &s.err), 2006);
  EXPECT_EQ(s.client.state, BUSY);
  EXPECT_EQ(s.client.send(nullptr, &s.err), 2019);
  ZTKSegments empty("MID");
  s.client.state = CONNECTED;
  EXPECT_EQ(s.client.send(&empty, &s.err), 2007);
  EXPECT_EQ(s.client.disconnect(&s.err), 0);
  EXPECT_EQ(s.client.state, DISCONNECTED);
}

}  // namespace
