#include <ztk/TXRClient.h>
#include <ztk/ZTKConverter.h>
#include <ztk/ZTKDList.h>
#include <ztk/ZTKError.h>
#include <ztk/ZTKSegments.h>

#include <gtest/gtest.h>
#include <unistd.h>

#include <cctype>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <functional>
#include <memory>
#include <string>
#include <utility>
#include <vector>

#include "com_testkit.h"

namespace {

struct Free {
  void operator()(void* p) const { std::free(p); }
};
using Text = std::unique_ptr<char, Free>;

std::string get(TXRClient& c, const char* name) {
  Text v(c.getStringOption(name));
  return v ? std::string(v.get()) : std::string("<null>");
}

// The history entries of an error holder, newest last, as {code, trimmed text}.
std::vector<std::pair<int, std::string>> history(const ZTKError& e) {
  std::vector<std::pair<int, std::string>> out;
  for (int i = 0; i < e.count; ++i) {
    std::string t(e.entries[i].text, sizeof e.entries[i].text);
    t.erase(t.find_last_not_of(' ') + 1);
    out.emplace_back(e.entries[i].code, t);
  }
  return out;
}

// Counter index of each settable option, in the client's counter order.
int counterOf(const std::string& name) {
  static const char* const kOrder[] = {
      "HOSTNAME", "PORT",         "TXRNAME",   "RUNAME",   "LTERMOVERRIDE", "USERID", "GROUP",
      "PASSWORD", "PASSDATATYPE", "SYNCLEVEL", "TRANTYPE", "CONNTYPE",      "CONVID", "CONVSTATE"};
  for (int i = 0; i < TXRClient::kCounters; ++i) {
    if (name == kOrder[i]) return i;
  }
  return -1;
}

// Every string option at its boundaries: one row per option and one value per case.
struct LengthRule {
  const char* name;
  size_t min, max;
};
const LengthRule kLengthRules[] = {
    {"HOSTNAME", 1, 250},    {"PORT", 1, 5},   {"TXRNAME", 1, 8}, {"RUNAME", 1, 8},
    {"LTERMOVERRIDE", 1, 8}, {"USERID", 1, 8}, {"GROUP", 1, 8},   {"PASSWORD", 1, 8},
};

struct WordRule {
  const char* name;
  const char* words[2];
};
const WordRule kWordRules[] = {
    {"PASSDATATYPE", {"PASSWORDTEXT", "PASSWORDBINARY"}},
    {"SYNCLEVEL", {"NONE", "CONFIRM"}},
    {"TRANTYPE", {"CONVERSATION", "NONCONVERSATION"}},
    {"CONNTYPE", {"PERSISTENT", "NONPERSISTENT"}},
    {"CONVSTATE", {"INCONVERSATION", "NOTINCONVERSATION"}},
};

struct ValueCase {
  std::string label;
  bool isNull;
  std::string value;
  bool accepted;
};

std::string lower(std::string s) {
  for (char& ch : s) ch = static_cast<char>(std::tolower(static_cast<unsigned char>(ch)));
  return s;
}

std::vector<ValueCase> casesFor(const LengthRule& r) {
  return {{"min", false, std::string(r.min, 'a'), true},
          {"max", false, std::string(r.max, 'b'), true},
          {"below min", false, std::string(r.min - 1, 'c'), false},
          {"past max", false, std::string(r.max + 1, 'd'), false},
          {"empty", false, "", false},
          {"null", true, "", false}};
}

std::vector<ValueCase> casesFor(const WordRule& r) {
  return {{"first word", false, r.words[0], true},
          {"second word", false, r.words[1], true},
          {"lower case", false, lower(r.words[0]), false},
          {"one past", false, std::string(r.words[1]) + "S", false},
          {"one short", false, std::string(r.words[0]).substr(1), false},
          {"empty", false, "", false},
          {"null", true, "", false}};
}

void checkStringCase(const char* name, const ValueCase& c) {
  SCOPED_TRACE(std::string(name) + " " + c.label);
  TXRClient client(ZTK_ROVA, nullptr);
  ZTKError err(nullptr);
  const int counter = counterOf(name);
  const std::string before = get(client, name);
  const char* value = c.isNull ? nullptr : c.value.c_str();
  const int rc = client.setStringOption(name, value, &err);
  if (c.accepted) {
    EXPECT_EQ(rc, 0);
    EXPECT_EQ(get(client, name), c.value);
    EXPECT_EQ(client.setCount[counter], 1u);
    EXPECT_EQ(get(client, "REASONMSG"), "<null>");
    return;
  }
  EXPECT_EQ(rc, 2005);
  EXPECT_EQ(get(client, name), before);  // the previous value (or default) stays
  EXPECT_EQ(client.setCount[counter], 0u);
  auto h = history(err);
  ASSERT_FALSE(h.empty());
  EXPECT_EQ(h.back().first, 2005);
  EXPECT_EQ(get(client, "REASONMSG"), h.back().second);
  if (c.isNull) {
    EXPECT_EQ(h.size(), 1u);  // a null value has no 9907 detail
    return;
  }
  ASSERT_EQ(h.size(), 2u);
  EXPECT_EQ(h[0].first, 9907);
  std::string expected = std::string("Invalid option(value) is ") + name + "(";
  if (std::string(name) == "PASSWORD") {
    expected += ")";
  } else {
    expected += c.value.empty() ? "null" : c.value.substr(0, 100 - (25 + std::strlen(name) + 2));
    expected += ")";
  }
  EXPECT_EQ(h[0].second, expected.substr(0, 96));
}

TEST(ClientOptions, EveryStringOptionAtItsBoundaries) {
  for (const LengthRule& r : kLengthRules) {
    for (const ValueCase& c : casesFor(r)) checkStringCase(r.name, c);
  }
  for (const WordRule& r : kWordRules) {
    for (const ValueCase& c : casesFor(r)) checkStringCase(r.name, c);
  }
}

TEST(ClientOptions, ConvIdAtItsBoundaries) {
  struct Case {
    const char* label;
    bool nullObject;
    bool nullData;
    int length;
    bool accepted;
  };
  const Case cases[] = {
      {"min", false, false, 1, true},
      {"max", false, false, 16, true},
      {"empty", false, false, 0, false},
      {"past max", false, false, 17, false},
      {"negative", false, false, -1, false},
      {"null object", true, false, 0, false},
      {"length without data", false, true, 5, false},
      {"max without data", false, true, 16, false},
  };
  unsigned char bytes[32];
  for (int i = 0; i < 32; ++i) bytes[i] = static_cast<unsigned char>(0xF0 - i);
  for (const Case& c : cases) {
    SCOPED_TRACE(c.label);
    TXRClient client(ZTK_ROVA, nullptr);
    ZTKError err(nullptr);
    ZTKByteValue value(bytes, c.length);
    if (c.nullData) {
      std::free(value.data);
      value.data = nullptr;
    }
    const int rc = client.setByteOption("convid", c.nullObject ? nullptr : &value, &err);
    std::unique_ptr<ZTKByteValue> got(client.getByteOption("CONVID"));
    if (c.accepted) {
      EXPECT_EQ(rc, 0);
      ASSERT_NE(got, nullptr);
      EXPECT_EQ(got->length, c.length);
      EXPECT_NE(got->data, value.data);
      EXPECT_EQ(0, std::memcmp(got->data, bytes, static_cast<size_t>(c.length)));
      EXPECT_EQ(client.setCount[counterOf("CONVID")], 1u);
    } else {
      EXPECT_EQ(rc, 2005);
      EXPECT_EQ(got, nullptr);
      EXPECT_EQ(client.setCount[counterOf("CONVID")], 0u);
    }
  }
}

TEST(ClientOptions, NamesAreMatchedWithoutCaseButReadExactly) {
  TXRClient client(ZTK_ROVA, nullptr);
  ZTKError err(nullptr);
  EXPECT_EQ(client.setStringOption("hostname", "host.example", &err), 0);
  EXPECT_EQ(get(client, "hostname"), "<null>");
  EXPECT_EQ(get(client, "HOSTNAME"), "host.example");
  EXPECT_EQ(client.setStringOption("HostName", "other", &err), 0);
  EXPECT_EQ(get(client, "HOSTNAME"), "other");
  EXPECT_EQ(client.setCount[counterOf("HOSTNAME")], 2u);
}

// Names at the edges of the table: the longest ones in any case, one letter more or less,
// a first character outside the letters, the first five characters of a row and more.
TEST(ClientOptions, NamesAtTheEdgesOfTheTable) {
  struct Case {
    const char* name;
    const char* value;
    int code;
  };
  const Case cases[] = {
      {"connecttimeout", "5", 0},
      {"TlsServerName", "h.example", 0},
      {"tls", "NONE", 0},
      {"CONNECTTIMEOUTS", "5", 2004},
      {"connecttimeout5", "5", 2004},
      {"HOSTNAMEX", "h", 2004},
      {"HOST", "h", 2004},
      {"@PORT", "1", 2004},
      {"[TLS", "NONE", 2004},
      {"PORT\xff", "1", 2004},
      {"P", "1", 2004},
      // Names that share their first five characters with a row, or are shorter.
      {"GROUP", "g", 0},
      {"GROUPS", "g", 2004},
      {"GROU", "g", 2004},
      {"TLSC", "x", 2004},
      {"TLSCAFILE", "/ca.pem", 0},
      {"PASSW", "x", 2004},
      {"PASSWORDS", "x", 2004},
      {"CONVS", "x", 2004},
      {"CONVSTATE", "INCONVERSATION", 0},
      {"PORT", "1", 0},
      {"PORTS", "1", 2004},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    TXRClient client(ZTK_ROVA, nullptr);
    ZTKError err(nullptr);
    EXPECT_EQ(client.setStringOption(c.name, c.value, &err), c.code);
  }
}

TEST(ClientOptions, UnknownAndInternalNamesAreRefused) {
  struct Case {
    const char* name;
    bool byteSetter;
  };
  const Case cases[] = {{"REASONMSG", false}, {"REASONDIAG", false}, {"", false},
                        {nullptr, false},     {"CONVID", false},     {"NOSUCH", false},
                        {"HOSTNAME", true},   {"REASONMSG", true},   {nullptr, true}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name != nullptr ? c.name : "(null)");
    TXRClient client(ZTK_ROVA, nullptr);
    ZTKError err(nullptr);
    ZTKByteValue v("abcd", 4);
    const int rc = c.byteSetter ? client.setByteOption(c.name, &v, &err)
                                : client.setStringOption(c.name, "VALUE", &err);
    EXPECT_EQ(rc, 2004);
    EXPECT_EQ(get(client, "REASONMSG"),
              "The option name input to setStringOption or setByteOption is not valid for"
              " client type ZTK_ROVA.");
  }
}

// The connection options beyond the counted ones: time limits in seconds (one to four
// digits, "0" for none) and TLS.  Unset by default, never counted.
TEST(ClientOptions, ConnectionOptionsAreCheckedAndNotCounted) {
  struct Case {
    const char* name;
    const char* value;
    bool accepted;
  };
  const std::string longPath = "/" + std::string(4094, 'p');
  const std::string tooLongPath = longPath + "p";
  const std::string longName(253, 'n');
  const std::string tooLongName = longName + "n";
  const Case cases[] = {
      {"CONNECTTIMEOUT", "10", true},
      {"CONNECTTIMEOUT", "9999", true},
      {"CONNECTTIMEOUT", "0", true},
      {"CONNECTTIMEOUT", "10000", false},
      {"CONNECTTIMEOUT", "", false},
      {"CONNECTTIMEOUT", "1s", false},
      {"CONNECTTIMEOUT", "-1", false},
      {"CONNECTTIMEOUT", " 5", false},
      {"IOTIMEOUT", "30", true},
      {"IOTIMEOUT", "0030", true},
      {"IOTIMEOUT", "3.5", false},
      {"IOTIMEOUT", "+3", false},
      {"TLS", "NONE", true},
      {"TLS", "REQUIRED", true},
      {"TLS", "required", false},
      {"TLS", "OPTIONAL", false},
      {"TLSCAFILE", "/etc/ca.pem", true},
      {"TLSCAFILE", longPath.c_str(), true},
      {"TLSCAFILE", tooLongPath.c_str(), false},
      {"TLSCAFILE", "", false},
      {"TLSSERVERNAME", "host.example", true},
      {"TLSSERVERNAME", longName.c_str(), true},
      {"TLSSERVERNAME", tooLongName.c_str(), false},
      {"MAXREPLYSIZE", "1048576", true},
      {"MAXREPLYSIZE", "0", true},
      {"MAXREPLYSIZE", "9999999999", true},
      {"MAXREPLYSIZE", "10000000000", false},
      {"MAXREPLYSIZE", "1M", false},
      {"MAXREPLYSIZE", "-1", false},
      {"MAXREPLYSIZE", "", false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(std::string(c.name) + "=" + std::string(c.value).substr(0, 20));
    TXRClient client(ZTK_ROVA, nullptr);
    ZTKError err(nullptr);
    EXPECT_EQ(get(client, c.name), "<null>");  // no default is stored
    const int rc = client.setStringOption(c.name, c.value, &err);
    if (c.accepted) {
      EXPECT_EQ(rc, 0);
      EXPECT_EQ(get(client, c.name), c.value);
    } else {
      EXPECT_EQ(rc, 2005);
      EXPECT_EQ(get(client, c.name), "<null>");
      auto h = history(err);
      ASSERT_EQ(h.size(), 2u);
      EXPECT_EQ(h[0].first, 9907);
      EXPECT_EQ(h[0].second.rfind(std::string("Invalid option(value) is ") + c.name + "(", 0), 0u);
    }
    for (uint32_t n : client.setCount) EXPECT_EQ(n, 0u);
    ZTKByteValue bytes("10", 2);
    EXPECT_EQ(client.setByteOption(c.name, &bytes, &err), 2004);
  }
}

TEST(ClientOptions, DefaultsAreStoredButNotCounted) {
  TXRClient client(ZTK_ROVA, nullptr);
  for (const char* name : {"USERID", "GROUP", "PASSWORD", "LTERMOVERRIDE"}) {
    EXPECT_EQ(get(client, name), "        ") << name;
  }
  EXPECT_EQ(get(client, "CONVSTATE"), "NOTINCONVERSATION");
  for (uint32_t n : client.setCount) EXPECT_EQ(n, 0u);
  ASSERT_NE(client.optionList, nullptr);
  EXPECT_STREQ(client.optionList->name, "ZTK_ROVA");
}

TEST(ClientOptions, InvalidValueTextIsCutToOneHundredCharacters) {
  char path[] = "/tmp/ztk-client-trace-XXXXXX";
  const int fd = mkstemp(path);
  ASSERT_GE(fd, 0);
  close(fd);
  {
    TXRClient client(ZTK_ROVA, nullptr);
    ZTKError err(path);
    EXPECT_EQ(client.setStringOption("HOSTNAME", std::string(300, 'h').c_str(), &err), 2005);
  }
  FILE* f = std::fopen(path, "r");
  ASSERT_NE(f, nullptr);
  std::string found;
  char line[512];
  while (std::fgets(line, sizeof line, f) != nullptr) {
    std::string l(line);
    const auto at = l.find("Invalid option(value) is ");
    if (at != std::string::npos) found = l.substr(at, l.find('\n') - at);
  }
  std::fclose(f);
  std::remove(path);
  EXPECT_EQ(found.size(), 100u);
  EXPECT_EQ(found, "Invalid option(value) is HOSTNAME(" + std::string(65, 'h') + ")");
}

TEST(ClientOptions, PasswordNeverAppearsInReasonsOrTrace) {
  char path[] = "/tmp/ztk-client-trace-XXXXXX";
  const int fd = mkstemp(path);
  ASSERT_GE(fd, 0);
  close(fd);
  const std::string secret = "Sesame99x";  // 9 characters: refused
  std::string reasons;
  {
    TXRClient client(ZTK_ROVA, nullptr);
    ZTKError err(path);
    EXPECT_EQ(client.setStringOption("PASSWORD", secret.c_str(), &err), 2005);
    reasons = get(client, "REASONMSG") + get(client, "REASONDIAG");
    EXPECT_EQ(client.setStringOption("PASSWORD", "Sesame99", &err), 0);
    EXPECT_EQ(client.setStringOption("PORT", "123456", &err), 2005);
    reasons += get(client, "REASONMSG") + get(client, "REASONDIAG");
  }
  std::string trace;
  FILE* f = std::fopen(path, "r");
  ASSERT_NE(f, nullptr);
  char buf[4096];
  size_t n;
  while ((n = std::fread(buf, 1, sizeof buf, f)) > 0) trace.append(buf, n);
  std::fclose(f);
  std::remove(path);
  EXPECT_NE(reasons.find("Invalid option(value) is PASSWORD()"), std::string::npos);
  EXPECT_EQ(reasons.find("Sesame"), std::string::npos);
  EXPECT_EQ(trace.find("Sesame"), std::string::npos);
  EXPECT_NE(trace.find("PASSWORD()"), std::string::npos);
}

TEST(ClientOptions, ReasonOptionsFollowTheLastOperation) {
  TXRClient client(ZTK_ROVA, nullptr);
  ZTKError err(nullptr);
  EXPECT_EQ(client.setStringOption("SYNCLEVEL", "confirm", &err), 2005);
  // REASONMSG is the holder's current text, which keeps the first 96 characters of the
  // 97-character message.
  EXPECT_EQ(get(client, "REASONMSG"),
            std::string("The option value input to setStringOption or setByteOption is not valid"
                        " for client type ZTK_ROVA.")
                .substr(0, 96));
  const std::string diag = get(client, "REASONDIAG");
  ASSERT_EQ(diag.size(), 200u);  // two 100-character records
  EXPECT_EQ(diag.substr(0, 4), "9907");
  EXPECT_EQ(diag.substr(4, 36), "Invalid option(value) is SYNCLEVEL(c");
  EXPECT_EQ(diag.substr(100, 4), "2005");
  EXPECT_EQ(client.setStringOption("SYNCLEVEL", "CONFIRM", &err), 0);
  EXPECT_EQ(get(client, "REASONMSG"), "<null>");
  EXPECT_EQ(get(client, "REASONDIAG"), diag);  // the history is kept across resets
}

// The option list in order, "NAME" or "NAME=value" for a value of at most 8 bytes (blanks
// shown as '_'), "NAME=" for an empty one; the cursor's node is marked with a leading '*'.
std::string listing(const TXRClient& c) {
  std::string out;
  for (ZTKLNode* n = c.optionList->first; n != nullptr; n = n->next) {
    if (!out.empty()) out += ' ';
    if (n == c.optionList->current) out += '*';
    out += n->name;
    if (n->length == 0) {
      out += '=';
    } else if (n->length <= 8) {
      out += '=';
      for (int i = 0; i < n->length; ++i) out += n->data[i] == ' ' ? '_' : n->data[i];
    }
  }
  return out;
}

// A stored option moves to the end of the list, then REASONMSG and REASONDIAG do; the first
// node of a name is the one that takes the value, also beside nodes a caller added; the
// cursor moves as ZTKDList::remove moves it.
TEST(ClientOptions, StoringKeepsTheListOrderAndCursor) {
  TXRClient client(ZTK_ROVA, nullptr);
  ZTKError err(nullptr);
  ZTKByteValue id("ab", 2);
  struct Step {
    const char* what;
    std::function<void()> act;
    const char* listed;
  };
  const Step steps[] = {
      {"defaults", [] {},
       "*LTERMOVERRIDE=________ USERID=________ GROUP=________ PASSWORD=________ CONVSTATE"},
      {"new option", [&] { EXPECT_EQ(client.setStringOption("hostname", "h1", &err), 0); },
       "*LTERMOVERRIDE=________ USERID=________ GROUP=________ PASSWORD=________ CONVSTATE "
       "HOSTNAME=h1 REASONMSG= REASONDIAG="},
      {"stored option", [&] { EXPECT_EQ(client.setStringOption("USERID", "u1", &err), 0); },
       "*LTERMOVERRIDE=________ GROUP=________ PASSWORD=________ CONVSTATE HOSTNAME=h1 USERID=u1 "
       "REASONMSG= REASONDIAG="},
      // From here on REASONDIAG keeps the history of the refusal.
      {"refused value", [&] { EXPECT_EQ(client.setStringOption("PORT", "123456", &err), 2005); },
       "*LTERMOVERRIDE=________ GROUP=________ PASSWORD=________ CONVSTATE HOSTNAME=h1 USERID=u1 "
       "REASONMSG REASONDIAG"},
      {"cursor on REASONDIAG",
       [&] {
         client.optionList->getLast();
         EXPECT_EQ(client.setStringOption("GROUP", "g1", &err), 0);
       },
       "LTERMOVERRIDE=________ PASSWORD=________ CONVSTATE HOSTNAME=h1 USERID=u1 *GROUP=g1 "
       "REASONMSG= REASONDIAG"},
      {"cursor on the stored option",
       [&] {
         client.optionList->getFirst();
         EXPECT_EQ(client.setStringOption("LTERMOVERRIDE", "lt", &err), 0);
       },
       "*PASSWORD=________ CONVSTATE HOSTNAME=h1 USERID=u1 GROUP=g1 LTERMOVERRIDE=lt REASONMSG= "
       "REASONDIAG"},
      {"a caller's second USERID",
       [&] {
         client.optionList->addNode(new ZTKLNode("USERID", 2, "u9"));
         EXPECT_EQ(client.setStringOption("USERID", "u2", &err), 0);
       },
       "*PASSWORD=________ CONVSTATE HOSTNAME=h1 GROUP=g1 LTERMOVERRIDE=lt USERID=u9 USERID=u2 "
       "REASONMSG= REASONDIAG"},
      {"a caller's second REASONMSG",
       [&] {
         client.optionList->addNode(new ZTKLNode("REASONMSG", 1, "x"));
         EXPECT_EQ(client.setByteOption("convid", &id, &err), 0);
       },
       "*PASSWORD=________ CONVSTATE HOSTNAME=h1 GROUP=g1 LTERMOVERRIDE=lt USERID=u9 USERID=u2 "
       "REASONMSG=x CONVID=ab REASONMSG= REASONDIAG"},
      // The caller's REASONMSG now comes first: it takes the operation's text.
      {"an operation", [&] { EXPECT_EQ(client.connect(&err), 2022); },
       "*PASSWORD=________ CONVSTATE HOSTNAME=h1 GROUP=g1 LTERMOVERRIDE=lt USERID=u9 USERID=u2 "
       "CONVID=ab REASONMSG= REASONMSG REASONDIAG"},
      {"addOption2List", [&] { client.addOption2List("CONVSTATE", "IN", 2); },
       "*PASSWORD=________ HOSTNAME=h1 GROUP=g1 LTERMOVERRIDE=lt USERID=u9 USERID=u2 CONVID=ab "
       "REASONMSG= REASONMSG REASONDIAG CONVSTATE=IN"},
  };
  for (const Step& step : steps) {
    step.act();
    EXPECT_EQ(listing(client), step.listed) << step.what;
  }
  EXPECT_EQ(get(client, "USERID"), "u9");
  ZTKLNode* reason = client.optionList->last->prev->prev;
  EXPECT_STREQ(reason->data, "Invalid host object for connect or disconnect.");
}

// An operation that stores the reasons they already hold leaves the list as storing them
// again would: the same order, the cursor moved as the two moves would move it.
TEST(ClientOptions, RepeatedOperationLeavesTheListAsStoringWould) {
  struct Case {
    const char* cursor;  // where the cursor is before the second operation
    std::function<void(ZTKDList*)> place;
    std::function<void(TXRClient&)> second;
    const char* listed;
  };
  auto connect = [](TXRClient& c) { EXPECT_EQ(c.connect(nullptr), 2022); };
  const Case cases[] = {
      {"on REASONDIAG", [](ZTKDList* l) { l->current = l->last; }, connect,
       "LTERMOVERRIDE=________ USERID=________ GROUP=________ PASSWORD=________ CONVSTATE "
       "HOSTNAME=h1 *REASONMSG REASONDIAG"},
      {"nowhere", [](ZTKDList* l) { l->current = nullptr; }, connect,
       "LTERMOVERRIDE=________ USERID=________ GROUP=________ PASSWORD=________ CONVSTATE "
       "HOSTNAME=h1 *REASONMSG REASONDIAG"},
      {"on REASONMSG", [](ZTKDList* l) { l->current = l->last->prev; }, connect,
       "LTERMOVERRIDE=________ USERID=________ GROUP=________ PASSWORD=________ CONVSTATE "
       "HOSTNAME=h1 *REASONMSG REASONDIAG"},
      {"on HOSTNAME", [](ZTKDList* l) { l->current = l->last->prev->prev; }, connect,
       "LTERMOVERRIDE=________ USERID=________ GROUP=________ PASSWORD=________ CONVSTATE "
       "*HOSTNAME=h1 REASONMSG REASONDIAG"},
      {"behind a caller's node",
       [](ZTKDList* l) {
         l->current = l->last;
         l->addNode(new ZTKLNode("MINE", 1, "m"));
       },
       connect,
       "LTERMOVERRIDE=________ USERID=________ GROUP=________ PASSWORD=________ CONVSTATE "
       "HOSTNAME=h1 *MINE=m REASONMSG REASONDIAG"},
      {"other reasons", [](ZTKDList* l) { l->current = l->last; },
       [](TXRClient& c) { EXPECT_EQ(c.disconnect(nullptr), 2022); },
       "LTERMOVERRIDE=________ USERID=________ GROUP=________ PASSWORD=________ CONVSTATE "
       "HOSTNAME=h1 *REASONMSG REASONDIAG"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.cursor);
    TXRClient client(ZTK_ROVA, nullptr);
    ASSERT_EQ(client.setStringOption("HOSTNAME", "h1", nullptr), 0);
    connect(client);
    const std::string firstMsg = get(client, "REASONMSG");
    c.place(client.optionList);
    c.second(client);
    EXPECT_EQ(listing(client), c.listed);
    EXPECT_EQ(get(client, "REASONMSG"), firstMsg);
  }
}

// After a set that succeeded the reasons end the list: the next set puts its option in
// front of them, wherever the cursor is and whether the option is new, stored elsewhere or
// stored right there already.
TEST(ClientOptions, ASetAfterASetLeavesTheListAsStoringAndMovingWould) {
  struct Case {
    const char* what;
    std::function<void(ZTKDList*)> place;  // the cursor, before the second set
    const char* name;                      // the second set's option
    const char* listed;
  };
  const Case cases[] = {
      {"new, cursor nowhere", [](ZTKDList* l) { l->current = nullptr; }, "PORT",
       "LTERMOVERRIDE=________ USERID=________ GROUP=________ PASSWORD=________ CONVSTATE "
       "HOSTNAME=h1 *PORT=v2 REASONMSG= REASONDIAG="},
      {"new, cursor on REASONMSG", [](ZTKDList* l) { l->current = l->last->prev; }, "PORT",
       "LTERMOVERRIDE=________ USERID=________ GROUP=________ PASSWORD=________ CONVSTATE "
       "HOSTNAME=h1 *PORT=v2 REASONMSG= REASONDIAG="},
      {"new, cursor on REASONDIAG", [](ZTKDList* l) { l->current = l->last; }, "PORT",
       "LTERMOVERRIDE=________ USERID=________ GROUP=________ PASSWORD=________ CONVSTATE "
       "HOSTNAME=h1 *PORT=v2 REASONMSG= REASONDIAG="},
      {"new, cursor on HOSTNAME", [](ZTKDList* l) { l->current = l->last->prev->prev; }, "PORT",
       "LTERMOVERRIDE=________ USERID=________ GROUP=________ PASSWORD=________ CONVSTATE "
       "*HOSTNAME=h1 PORT=v2 REASONMSG= REASONDIAG="},
      {"stored before the reasons, cursor on it",
       [](ZTKDList* l) { l->current = l->last->prev->prev; }, "hostname",
       "LTERMOVERRIDE=________ USERID=________ GROUP=________ PASSWORD=________ CONVSTATE "
       "*HOSTNAME=v2 REASONMSG= REASONDIAG="},
      {"stored before the reasons, cursor nowhere", [](ZTKDList* l) { l->current = nullptr; },
       "HOSTNAME",
       "LTERMOVERRIDE=________ USERID=________ GROUP=________ PASSWORD=________ CONVSTATE "
       "*HOSTNAME=v2 REASONMSG= REASONDIAG="},
      {"stored first, cursor on it", [](ZTKDList* l) { l->current = l->first; }, "LTERMOVERRIDE",
       "*USERID=________ GROUP=________ PASSWORD=________ CONVSTATE HOSTNAME=h1 LTERMOVERRIDE=v2 "
       "REASONMSG= REASONDIAG="},
      {"stored in the middle, cursor on REASONDIAG", [](ZTKDList* l) { l->current = l->last; },
       "GROUP",
       "LTERMOVERRIDE=________ USERID=________ PASSWORD=________ CONVSTATE HOSTNAME=h1 *GROUP=v2 "
       "REASONMSG= REASONDIAG="},
      {"stored in the middle, cursor on it", [](ZTKDList* l) { l->current = l->first->next->next; },
       "GROUP",
       "LTERMOVERRIDE=________ USERID=________ *PASSWORD=________ CONVSTATE HOSTNAME=h1 GROUP=v2 "
       "REASONMSG= REASONDIAG="},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    TXRClient client(ZTK_ROVA, nullptr);
    ZTKError err(nullptr);
    ASSERT_EQ(client.setStringOption("HOSTNAME", "h1", &err), 0);
    c.place(client.optionList);
    ASSERT_EQ(client.setStringOption(c.name, "v2", &err), 0);
    EXPECT_EQ(listing(client), c.listed);
    EXPECT_EQ(client.optionList->last->prev->prev->next, client.optionList->last->prev);
    EXPECT_EQ(client.optionList->first->prev, nullptr);
  }
}

// The reasons of an operation go to the first nodes of their names, also when a caller put
// one of its own at the front of the list, and after an operation that found the reason
// nodes with the options it reads (connect, send, receive).
TEST(ClientOptions, AnOperationStoresItsReasonsInTheFirstNodesOfTheirNames) {
  ztk::testkit::com::LoopbackPeer peer(
      [](int fd) { ztk::testkit::com::LoopbackPeer::recvAll(fd); });
  ZTKConverter conv(nullptr);
  struct Case {
    const char* what;
    const char* reasonName;  // of the caller's node
    std::function<int(TXRClient&)> run;
    int code;
  };
  const Case cases[] = {
      {"connect", "REASONMSG", [](TXRClient& c) { return c.connect(nullptr); }, 0},
      {"send", "REASONDIAG",
       [](TXRClient& c) {
         c.state = CONNECTED;
         ZTKSegments segments("MID");
         return c.send(&segments, nullptr);
       },
       2020},
      {"receive", "REASONMSG",
       [](TXRClient& c) {
         c.state = SENT;
         ZTKSegments* out = nullptr;
         return c.receive(&out, nullptr);
       },
       TXR_NO_REPLY},
      {"disconnect", "REASONDIAG",
       [](TXRClient& c) {
         c.state = CONNECTED;
         return c.disconnect(nullptr);
       },
       0},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    TXRClient client(ZTK_ROVA, &conv);
    const std::pair<const char*, std::string> options[] = {
        {"HOSTNAME", "127.0.0.1"}, {"PORT", peer.port()}, {"TXRNAME", "T1"}, {"RUNAME", "R1"}};
    for (const auto& [name, value] : options)
      ASSERT_EQ(client.setStringOption(name, value.c_str(), nullptr), 0) << name;
    ZTKDList* list = client.optionList;
    ZTKLNode* ownMsg = list->last->prev;
    ZTKLNode* ownDiag = list->last;
    ASSERT_STREQ(ownMsg->name, "REASONMSG");
    ASSERT_STREQ(ownDiag->name, "REASONDIAG");
    // The caller's node goes first, with a value no operation stores.
    auto* mine = new ZTKLNode(c.reasonName, 4, "mine");
    mine->next = list->first;
    list->first->prev = mine;
    list->first = mine;
    EXPECT_EQ(c.run(client), c.code);
    const bool isMsg = std::string(c.reasonName) == "REASONMSG";
    // The caller's node took the value and moved to the end, as the other reason did.
    EXPECT_EQ(isMsg ? list->last->prev : list->last, mine);
    EXPECT_EQ(isMsg ? list->last : list->last->prev, isMsg ? ownDiag : ownMsg);
    EXPECT_NE(std::string(mine->length > 0 ? mine->data : ""), "mine");
    // The client's own node of that name kept its place and its empty value.
    ZTKLNode* own = isMsg ? ownMsg : ownDiag;
    EXPECT_EQ(own->length, 0);
    EXPECT_NE(own, list->last);
    EXPECT_NE(own, list->last->prev);
  }
}

TEST(ClientOptions, RequiredOptionChecks) {
  TXRClient client(ZTK_ROVA, nullptr);
  ZTKError err(nullptr);
  EXPECT_EQ(client.allROVAOptionsSet(&err), 0);  // TRANTYPE never set: nothing recorded
  EXPECT_EQ(err.count, 0);

  client.setStringOption("HOSTNAME", "h", &err);
  err.count = 0;
  EXPECT_EQ(client.allConnectOptionsSet(&err), 0);
  auto h = history(err);
  ASSERT_EQ(h.size(), 3u);
  EXPECT_EQ(h[0], std::make_pair(9908, std::string("Missing option is PORT")));
  EXPECT_EQ(h[1], std::make_pair(9908, std::string("Missing option is TXRNAME")));
  EXPECT_EQ(h[2], std::make_pair(9908, std::string("Missing option is RUNAME")));

  for (auto [n, v] : {std::pair{"PORT", "1"}, {"TXRNAME", "T"}, {"RUNAME", "R"}}) {
    client.setStringOption(n, v, &err);
  }
  EXPECT_EQ(client.allConnectOptionsSet(&err), 1);

  client.setStringOption("TRANTYPE", "CONVERSATION", &err);
  err.count = 0;
  EXPECT_EQ(client.allROVAOptionsSet(&err), 0);
  h = history(err);
  std::vector<std::string> missing;
  for (auto& [code, text] : h) missing.push_back(text);
  EXPECT_EQ(missing,
            (std::vector<std::string>{"Missing option is PASSDATATYPE",
                                      "Missing option is SYNCLEVEL", "Missing option is CONNTYPE",
                                      "Missing option is CONVID", "Missing option is CONVSTATE"}));

  for (auto [n, v] : {std::pair{"PASSDATATYPE", "PASSWORDTEXT"},
                      {"SYNCLEVEL", "NONE"},
                      {"CONNTYPE", "PERSISTENT"},
                      {"CONVSTATE", "NOTINCONVERSATION"}}) {
    client.setStringOption(n, v, &err);
  }
  ZTKByteValue id("0123456789abcdef", 16);
  client.setByteOption("CONVID", &id, &err);
  EXPECT_EQ(client.allROVAOptionsSet(&err), 1);
  client.setStringOption("TRANTYPE", "NONCONVERSATION", &err);
  EXPECT_EQ(client.allROVAOptionsSet(&err), 1);
}

TEST(ClientOptions, RejectedKindReportsOnEverySetter) {
  TXRClient client(static_cast<ZTKClientType>(2), nullptr);
  ZTKError err(nullptr);
  ZTKByteValue id("x", 1);
  EXPECT_EQ(client.clientType, 0);
  EXPECT_EQ(client.setStringOption("HOSTNAME", "h", &err), 2003);
  EXPECT_EQ(client.setByteOption("CONVID", &id, &err), 2003);
  // The reasons are stored even on this client.
  EXPECT_EQ(get(client, "REASONMSG"), "The client type is invalid or not supported.");
  EXPECT_EQ(get(client, "USERID"), "<null>");  // no defaults
}

TEST(ClientOptions, NullHolderIsTolerated) {
  TXRClient client(ZTK_ROVA, nullptr);
  EXPECT_EQ(client.setStringOption("PORT", "123456", nullptr), 2005);
  EXPECT_EQ(client.setStringOption("PORT", "12345", nullptr), 0);
  EXPECT_EQ(client.connect(nullptr), 2022);
}

}  // namespace
