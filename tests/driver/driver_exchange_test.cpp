// The driver end to end: the sample transactions run through doTXR, the client and the
// format service against the host simulator, and every failure of the exchange path
// reaches the error list with the code the description of that failure gives.
#include <cstdint>
#include <functional>
#include <memory>
#include <sstream>
#include <string>
#include <utility>
#include <vector>

#include <ztk/ZTKDList.h>
#include <ztk/ZTKError.h>
#include <ztk/ZTKTran.h>
#include <ztk/ZTKTranIn.h>
#include <ztk/ZTKUtil.h>
#include <ztk/ztkpgf.h>

#include "driver_fixture.h"
#include "hostsim_child.h"
#include "ztksock.h"

namespace {

using ztktest::HostSimChild;
using ztktest::Result;
using ztktest::ScratchInstall;
using ztktest::takeResult;
using Fields = std::vector<std::pair<std::string, std::string>>;
using Records = std::vector<std::pair<int, std::string>>;

constexpr const char* kTerminationFailed = "Attempt to terminate Portico conversation failed.";
constexpr const char* kInternal = "An internal error has occured.";

std::string descriptor(const std::string& name) {
  const char* src = std::getenv("ZTK_SOURCE_DIR");
  return std::string(src ? src : ZTK_SOURCE_DIR) + "/samples/descriptors/" + name + ".desc";
}

// One transaction as a CGI program would run it.
struct Txn {
  Txn(std::string d, Fields f, std::string n = "", std::function<void(ZTKPGFFormat&)> fmt = nullptr,
      std::function<void(ZTKTranIn&)> rq = nullptr)
      : desc(std::move(d)),
        fields(std::move(f)),
        name(std::move(n)),
        format(std::move(fmt)),
        request(std::move(rq)) {}

  std::string desc;                           // sample descriptor, e.g. "partinq"
  Fields fields;                              // form fields in order
  std::string name;                           // request name; empty: none
  std::function<void(ZTKPGFFormat&)> format;  // changes to the loaded descriptor
  std::function<void(ZTKTranIn&)> request;    // changes to the filled request
};

class DriverExchange : public ::testing::Test {
 protected:
  void startSim(std::vector<std::string> extra = {}) {
    sim_.reset();
    std::string log = "hostsim" + std::to_string(++sims_) + ".log";
    sim_ = std::make_unique<HostSimChild>((install_.root() / log).string(), std::move(extra));
  }
  HostSimChild& sim() { return *sim_; }

  // Runs `t` against the simulator, or against `port` when given.
  Result run(const Txn& t, const std::string& port = "") {
    auto format = std::make_unique<ZTKPGFFormat>();
    ZTKError loadErr(nullptr);
    EXPECT_EQ(format->load(descriptor(t.desc).c_str(), &loadErr), 0) << t.desc;
    if (t.format) t.format(*format);

    ZTKTranIn request(t.name.empty() ? nullptr : t.name.c_str());
    request.setHost("127.0.0.1");
    std::string p = !port.empty() ? port : sim_ ? sim_->port() : "1";
    request.setPort(p.c_str());
    request.setTXR("TXR1");
    char ru[9] = {};
    request.setRUname(ZTKUtil().getRUname(ru));
    for (const auto& [field, value] : t.fields) request.setAttr(field.c_str(), value.c_str());
    if (t.request) t.request(request);

    ZTKTran tran(&request);
    Result r = takeResult(tran.doTXR(request.exportList(), format.get()));
    EXPECT_EQ(tran.converter, nullptr);
    return r;
  }

  ScratchInstall install_;
  std::unique_ptr<HostSimChild> sim_;
  int sims_ = 0;
};

// An error list as the error page reads it: three nodes in their order, a code of four
// digits, the three records of a non-conversational failure.
void expectErrorList(const Result& r, const std::string& code, const std::string& text) {
  EXPECT_EQ(r.name, "ZTKErrOut");
  EXPECT_EQ(r.order, (std::vector<std::string>{"ErrCode", "ErrString", "ErrBuffer"}));
  EXPECT_EQ(r.code(), code);
  EXPECT_EQ(r.length.at("ErrCode"), 4);
  EXPECT_EQ(r.text(), text);
  ASSERT_EQ(r.buffer().size(), 300u);
  std::string recorded = text.substr(0, 96);
  recorded.erase(recorded.find_last_not_of(' ') + 1);
  EXPECT_EQ(r.records(),
            (Records{{0, ""}, {1011, kTerminationFailed}, {std::stoi(code), recorded}}));
}

TEST_F(DriverExchange, SampleTransactionsGiveTheirOutputFields) {
  struct Row {
    const char* what;
    Txn txn;
    std::string list;
    Fields fields;
  };
  const Row rows[] = {
      {"inquiry of a known part",
       {"partinq", {{"PARTNO", "AB100"}}},
       "PARTOUTM&PARTOUTP",
       {{"PARTNO", "AB100"},
        {"DESCR", "HEX BOLT M8 X 40"},
        {"QTY", "001250"},
        {"PRICE", "000000.35"},
        {"LOCATION", "BIN A-12"}}},
      {"inquiry of an unknown part",
       {"partinq", {{"PARTNO", "ZZ999"}}},
       "PARTOUTM&PARTOUTP",
       {{"PARTNO", "ZZ999"},
        {"DESCR", "PART NOT FOUND"},
        {"QTY", ""},
        {"PRICE", ""},
        {"LOCATION", ""}}},
      {"reply of four segments",
       {"ordlist", {{"CUSTNO", "C00002"}}},
       "ORDLSTM&ORDLSTP",
       {{"CUSTNO", "C00002"},
        {"CUSTNAME", "NORTHWIND SUPPLY"},
        {"ORDNO", "00020001"},
        {"ORDDATE", "20261020"},
        {"AMOUNT", "0000310.00"},
        {"STATUS", "INVOICED"},
        {"ORDNO", "00020002"},
        {"ORDDATE", "20261118"},
        {"AMOUNT", "0000099.90"},
        {"STATUS", "SHIPPED"},
        {"ORDNO", "00020003"},
        {"ORDDATE", "20261209"},
        {"AMOUNT", "0002250.00"},
        {"STATUS", "OPEN"}}},
      {"reply of one segment for an unknown customer",
       {"ordlist", {{"CUSTNO", "C99999"}}},
       "ORDLSTM&ORDLSTP",
       {{"CUSTNO", "C99999"}, {"CUSTNAME", "CUSTOMER NOT FOUND"}}},
      {"default output page of the host",
       {"status", {{"SYSTEM", "SYS1"}}},
       "ZTKMO1&ZTKMO1",
       {{"LINE", "SYSTEM SYS1 ACTIVE"}, {"LINE", "NO MESSAGES QUEUED"}}},
      {"system message for a code the host does not know",
       {"partinq",
        {{"PARTNO", "AB100"}},
        "",
        [](ZTKPGFFormat& f) { f.inputPages[0].tranCode = "NOSUCH"; }},
       "ZTKMO1&ZTKMO1",
       {{"LINE", "TRANSACTION NOSUCH NOT DEFINED"}}},
  };
  startSim();
  for (const Row& row : rows) {
    SCOPED_TRACE(row.what);
    Result r = run(row.txn);
    EXPECT_EQ(r.name, row.list) << r.at("ErrCode") << " " << r.at("ErrString");
    EXPECT_EQ(r.fields, row.fields);
  }
  ASSERT_TRUE(sim().settle()) << sim().log();
  EXPECT_EQ(sim().count("VIOLATION"), 0) << sim().log();
  EXPECT_EQ(sim().count("ACK"), 0) << "no acknowledgement below SYNCLEVEL NONE";
}

// Under SYNCLEVEL "CONFIRM" the reply is acknowledged once, and the host commits the
// update only on that acknowledgement.
TEST_F(DriverExchange, ConfirmAcknowledgesTheReplyOnce) {
  startSim();
  Result r = run({"partupd", {{"PARTNO", "AB200"}, {"QTY", "300"}}});
  EXPECT_EQ(r.name, "PARTUPM&PARTUPP") << r.at("ErrCode") << " " << r.at("ErrString");
  EXPECT_EQ(r.fields,
            (Fields{{"PARTNO", "AB200"}, {"QTY", "000300"}, {"MESSAGE", "QUANTITY UPDATED"}}));
  ASSERT_TRUE(sim().settle()) << sim().log();
  EXPECT_EQ(sim().count("ACK"), 1) << sim().log();
  EXPECT_NE(sim().log().find("update of AB200 committed, quantity 000300"), std::string::npos)
      << sim().log();
  EXPECT_EQ(sim().count("VIOLATION"), 0) << sim().log();

  Result after = run({"partinq", {{"PARTNO", "AB200"}}});
  ASSERT_EQ(after.name, "PARTOUTM&PARTOUTP");
  EXPECT_EQ(after.data["QTY"], "000300");
}

// The options the request and the descriptor give, as the host sees them in the request.
TEST_F(DriverExchange, RequestSettingsReachTheHost) {
  struct Row {
    const char* what;
    std::function<void(ZTKTranIn&)> request;
    std::function<void(ZTKPGFFormat&)> format;
    std::string seen;  // part of the simulator's REQ line
  };
  const Row rows[] = {
      {"no user ID and no group", nullptr, nullptr, "user= group="},
      {"empty user ID and group",
       [](ZTKTranIn& rq) {
         rq.setUser("");
         rq.setGroup("");
       },
       nullptr, "user= group="},
      {"user ID and group",
       [](ZTKTranIn& rq) {
         rq.setUser("JSMITH");
         rq.setGroup("STAFF");
       },
       nullptr, "user=JSMITH group=STAFF"},
  };
  startSim();
  for (const Row& row : rows) {
    SCOPED_TRACE(row.what);
    std::size_t before = sim().log().size();
    Result r = run({"partinq", {{"PARTNO", "AB100"}}, "", row.format, row.request});
    EXPECT_EQ(r.name, "PARTOUTM&PARTOUTP") << r.at("ErrCode") << " " << r.at("ErrString");
    std::string log = sim().log().substr(before);
    EXPECT_NE(log.find(" REQ "), std::string::npos) << log;
    EXPECT_NE(log.find(row.seen), std::string::npos) << log;
    EXPECT_NE(log.find("sync=0"), std::string::npos) << log;
    EXPECT_NE(log.find("nonpersistent"), std::string::npos) << log;
  }
}

// Each failure of the exchange path: its code and text as the error list shows them,
// and how many data requests the host saw.  Socket failures come from the sockets
// layer's test seam.
TEST_F(DriverExchange, EveryFailureOfTheExchangeReachesTheErrorList) {
  using ztk::sock::testing::Call;
  namespace seam = ztk::sock::testing;
  const auto partinq = [] { return Txn("partinq", {{"PARTNO", "AB100"}}); };
  struct Row {
    const char* what;
    Txn txn;
    std::vector<std::string> faults;  // simulator faults
    std::function<void()> sockets;    // socket failures to come
    std::string code;
    std::string text;
    int requests;
  };
  const Row rows[] = {
      {"converter cannot be opened",
       Txn("partinq", {{"PARTNO", "AB100"}}, "", [](ZTKPGFFormat& f) { f.convType = 14; }),
       {},
       nullptr,
       "2501",
       "Invalid language.",
       0},
      {"an option is rejected",
       Txn("partinq", {{"PARTNO", "AB100"}}, "", nullptr,
           [](ZTKTranIn& rq) { rq.setPort("123456"); }),  // six characters
       {},
       nullptr,
       "2005",  // the holder keeps 96 characters of a text
       "The option value input to setStringOption or setByteOption is not valid for client "
       "type ZTK_ROVA",
       0},
      {"input formatting fails",
       Txn("partinq", {{"PARTNO", "AB100"}}, "", nullptr,
           [](ZTKTranIn& rq) { rq.setInLPageName("NOSUCH"); }),
       {},
       nullptr,
       "8121",
       "Input LPAGE is not described for this transaction.",
       0},
      {"no input segments",
       Txn("partinq", {{"PARTNO", "AB100"}}, "",
           [](ZTKPGFFormat& f) { f.inputPages[0].segments.clear(); }),
       {},
       nullptr,
       "1001",
       "No segments in the input.",
       0},
      {"connect refused",
       partinq(),
       {},
       [] { seam::failNext(Call::Connect, 10061); },
       "2700",
       "The TCP/IP network has returned an error during open.",
       0},
      {"send fails with an internal socket code",
       partinq(),
       {},
       [] { seam::failNext(Call::Send, 10057); },
       "9999",
       kInternal,
       0},
      {"connection closed before the reply",
       partinq(),
       {"--fault", "close=0"},
       nullptr,
       "2703",
       "The TCP/IP network has returned an error during receive.",
       1},
      {"reply cut short",
       partinq(),
       {"--fault", "close=100"},
       nullptr,
       "2703",
       "The TCP/IP network has returned an error during receive.",
       1},
      {"negative acknowledgement from the host",
       partinq(),
       {"--fault", "sense=4711"},
       nullptr,
       "2601",
       "TXR/ZEPA returned sense code: 1267",
       1},
      {"ROVA error",
       partinq(),
       {"--fault", "rova=8,44"},
       nullptr,
       "2600",
       "ROVA returned error : 44      ",
       1},
      {"reply without application data",
       partinq(),
       {"--fault", "noappl"},
       nullptr,
       "2009",
       "No application data.",
       1},
      {"acknowledgement cannot be sent",
       Txn("partupd", {{"PARTNO", "AB100"}, {"QTY", "5"}}),
       {},
       [] {
         seam::limitNext(Call::Send, SIZE_MAX);  // the request goes through
         seam::limitNext(Call::Send, 0);         // the acknowledgement does not
       },
       "2702",
       "The TCP/IP network has returned an error during send.",
       1},
      {"output formatting fails",
       Txn("ordlist", {{"CUSTNO", "C00001"}}, "",
           [](ZTKPGFFormat& f) { f.outputFormats[0].segments.back().repeat = false; }),
       {},
       nullptr,
       "8123",
       "Reply has more segments than its output format describes.",
       1},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.what);
    startSim(row.faults);
    if (row.sockets) row.sockets();
    Result r = run(row.txn);
    seam::reset();
    expectErrorList(r, row.code, row.text);
    EXPECT_EQ(sim().count("REQ"), row.requests) << sim().log();
  }
}

// A failure whose latest code is 9000 or more is shown as 9999; the replaced code is kept
// in the trace log only, and the client's own lines show where it happened.
TEST_F(DriverExchange, InternalCodesAreReplacedAndKeptInTheTraceLog) {
  startSim();
  install_.enableTrace("PARTINQ");
  ztk::sock::testing::failNext(ztk::sock::testing::Call::Send, 10057);
  Result r = run({"partinq", {{"PARTNO", "AB100"}}, "PARTINQ"});
  ztk::sock::testing::reset();
  expectErrorList(r, "9999", kInternal);
  EXPECT_EQ(r.buffer().find("9730"), std::string::npos) << r.buffer();
  std::string trace = install_.readTrace("PARTINQ");
  EXPECT_NE(trace.find("<< ERROR >> 9730 : The socket is not connected."), std::string::npos)
      << trace;
  EXPECT_NE(trace.find("<< ERROR >> 9999 : An internal error has occured."), std::string::npos)
      << trace;
  EXPECT_NE(trace.find("ZTKTRN : Exiting : ZTKTran::doTXR"), std::string::npos) << trace;
}

// A request whose trace file exists logs the driver's steps at depth 1 below doTXR, with
// the client's and the format service's blocks between them; a request of another name
// does not write into it.
TEST_F(DriverExchange, TraceLogOfARequestWhoseTraceFileExists) {
  startSim();
  install_.enableTrace("PARTUPD");
  Result other = run({"partupd", {{"PARTNO", "AB100"}, {"QTY", "9"}}, "OTHER"});
  EXPECT_EQ(other.name, "PARTUPM&PARTUPP");
  EXPECT_EQ(install_.readTrace("PARTUPD"), "");
  EXPECT_FALSE(ztktest::fs::exists(install_.tracePath("OTHER")));

  Result r = run({"partupd", {{"PARTNO", "AB100"}, {"QTY", "9"}}, "PARTUPD"});
  EXPECT_EQ(r.name, "PARTUPM&PARTUPP");
  std::string trace = install_.readTrace("PARTUPD");
  // Each event line as {depth, text after the depth marks}, time stamp dropped.
  std::vector<std::pair<int, std::string>> lines;
  std::istringstream in(trace);
  for (std::string line; std::getline(in, line);) {
    std::size_t at = line.find(' ');
    if (at == std::string::npos || line.find(" : ") == std::string::npos) continue;
    std::string rest = line.substr(at + 1);
    int depth = 0;
    while (rest.rfind(". ", 0) == 0) {
      rest.erase(0, 2);
      ++depth;
    }
    lines.emplace_back(depth, rest);
  }
  struct Wanted {
    int depth;
    std::string text;  // the whole line text, or its end for the client's lines
  };
  const Wanted wanted[] = {
      {0, "ZTKTRN : Entering : ZTKTran::doTXR"},
      {1, "ZTKTRN : Formatting the input message"},
      {1, "ZTKFMT : Entering : ZTKPGFFormat::formatIn"},
      {1, "Entering : TXRClient::connect"},
      {1, "Entering : TXRClient::send"},
      {1, "Entering : TXRClient::receive"},
      {1, "ZTKTRN : Sending ACK message"},
      {1, "Entering : TXRClient::sendResponse"},
      {1, "Entering : TXRClient::disconnect"},
      {1, "ZTKTRN : Formatting the output message"},
      {1, "ZTKFMT : Entering : ZTKPGFFormat::formatOut"},
      {0, "ZTKTRN : Exiting : ZTKTran::doTXR"},
  };
  std::size_t at = 0;
  for (const Wanted& w : wanted) {
    while (at < lines.size() && !(lines[at].first == w.depth && lines[at].second.ends_with(w.text)))
      ++at;
    EXPECT_LT(at, lines.size()) << "missing or out of order: " << w.text << "\n" << trace;
  }
  EXPECT_EQ(trace.find("<< ERROR >>"), std::string::npos) << trace;
}

// The trace log's path is built in 260 bytes: a request whose path would need more runs
// without a log; a request without a name logs into trace/trace.tmp.
TEST_F(DriverExchange, TraceLogPathOfTheRequestName) {
  startSim();
  const std::size_t fixed = install_.installDir().size() + std::string("/trace/.tmp").size();
  const std::string fits(259 - fixed, 'N'), tooLong(260 - fixed, 'N');
  struct Row {
    const char* what;
    std::string name;       // request name; empty: none
    std::string traceName;  // the trace file switched on
    bool logged;
  };
  const Row rows[] = {
      {"no name", "", "trace", true},
      {"path of 259 bytes", fits, fits, true},
      {"path of 260 bytes", tooLong, tooLong, false},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.what);
    install_.enableTrace(row.traceName);
    Result r = run({"partinq", {{"PARTNO", "AB100"}}, row.name});
    EXPECT_EQ(r.name, "PARTOUTM&PARTOUTP") << r.at("ErrCode") << " " << r.at("ErrString");
    std::string trace = install_.readTrace(row.traceName);
    EXPECT_EQ(trace.find("Entering : ZTKTran::doTXR") != std::string::npos, row.logged) << trace;
  }
}

}  // namespace
