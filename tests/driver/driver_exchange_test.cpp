// The driver end to end: the sample transactions run through doTXR, the client and the
// format service against the host simulator, and every failure of the exchange path
// reaches the error list with the code the description of that failure gives.
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <functional>
#include <memory>
#include <random>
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
  Txn(std::string d, Fields f, std::string n = "",
      std::function<void(ZTKPGFFormat&)> fmt = nullptr,
      std::function<void(ZTKTranIn&)> rq = nullptr)
      : desc(std::move(d)), fields(std::move(f)), name(std::move(n)), format(std::move(fmt)),
        request(std::move(rq)) {}

  std::string desc;                                // sample descriptor, e.g. "partinq"
  Fields fields;                                   // form fields in order
  std::string name;                                // request name; empty: none
  std::function<void(ZTKPGFFormat&)> format;       // changes to the loaded descriptor
  std::function<void(ZTKTranIn&)> request;         // changes to the filled request
};

// A port on which nobody listens while the object lives: bound, never listening.
class DeadPort {
public:
  DeadPort() {
    std::random_device seed;
    std::mt19937 pick(seed());
    std::uniform_int_distribution<int> ports(2000, 9999);
    for (int attempt = 0; attempt < 64 && port_ == 0; ++attempt) {
      fd_ = socket(AF_INET, SOCK_STREAM, 0);
      sockaddr_in a{};
      a.sin_family = AF_INET;
      a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
      int p = ports(pick);
      a.sin_port = htons(static_cast<uint16_t>(p));
      if (bind(fd_, reinterpret_cast<sockaddr*>(&a), sizeof a) == 0) {
        port_ = p;
      } else {
        close(fd_);
        fd_ = -1;
      }
    }
  }
  ~DeadPort() {
    if (fd_ >= 0) close(fd_);
  }
  std::string port() const { return std::to_string(port_); }

private:
  int fd_ = -1;
  int port_ = 0;
};

class DriverExchange : public ::testing::Test {
protected:
  void startSim(std::vector<std::string> extra = {}) {
    sim_.reset();
    sim_ = std::make_unique<HostSimChild>((install_.root() / "hostsim.log").string(),
                                          std::move(extra));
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
  EXPECT_EQ(r.records(),
            (Records{{0, ""}, {1011, kTerminationFailed}, {std::stoi(code), text}}));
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
       {{"CUSTNO", "C00002"},  {"CUSTNAME", "NORTHWIND SUPPLY"},
        {"ORDNO", "00020001"}, {"ORDDATE", "20261020"}, {"AMOUNT", "0000310.00"},
        {"STATUS", "INVOICED"}, {"ORDNO", "00020002"}, {"ORDDATE", "20261118"},
        {"AMOUNT", "0000099.90"}, {"STATUS", "SHIPPED"}, {"ORDNO", "00020003"},
        {"ORDDATE", "20261209"}, {"AMOUNT", "0002250.00"}, {"STATUS", "OPEN"}}},
      {"reply of one segment for an unknown customer",
       {"ordlist", {{"CUSTNO", "C99999"}}},
       "ORDLSTM&ORDLSTP",
       {{"CUSTNO", "C99999"}, {"CUSTNAME", "CUSTOMER NOT FOUND"}}},
      {"default output page of the host",
       {"status", {{"SYSTEM", "SYS1"}}},
       "ZTKMO1&ZTKMO1",
       {{"LINE", "SYSTEM SYS1 ACTIVE"}, {"LINE", "NO MESSAGES QUEUED"}}},
      {"system message for a code the host does not know",
       {"partinq", {{"PARTNO", "AB100"}},
        "", [](ZTKPGFFormat& f) { f.inputPages[0].tranCode = "NOSUCH"; }},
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

// Each failure of the exchange path: its code, and whether the host was reached.
TEST_F(DriverExchange, EveryFailureOfTheExchangeReachesTheErrorList) {
  struct Row {
    const char* what;
    Txn txn;
    std::vector<std::string> faults;  // simulator faults
    std::string code;
    std::string text;
    int requests;                     // data requests the host saw
  };
  const Row rows[] = {
      {"converter cannot be opened",
       {"partinq", {{"PARTNO", "AB100"}}, "", [](ZTKPGFFormat& f) { f.convType = 14; }},
       {}, "2501", "", 0},
      {"an option is rejected",
       {"partinq", {{"PARTNO", "AB100"}}, "", nullptr, [](ZTKTranIn& rq) { rq.setPort("12345"); }},
       {}, "2005", "", 0},
      {"input formatting fails",
       {"partinq", {{"PARTNO", "AB100"}}, "", nullptr,
        [](ZTKTranIn& rq) { rq.setInLPageName("NOSUCH"); }},
       {}, "8121", "Input LPAGE is not described for this transaction.", 0},
      {"no input segments",
       {"partinq", {{"PARTNO", "AB100"}}, "",
        [](ZTKPGFFormat& f) { f.inputPages[0].segments.clear(); }},
       {}, "1001", "No segments in the input.", 0},
      {"receive fails on a closed connection",
       {"partinq", {{"PARTNO", "AB100"}}}, {"--fault", "close=0"}, "9999", kInternal, 1},
      {"receive fails on a negative acknowledgement",
       {"partinq", {{"PARTNO", "AB100"}}}, {"--fault", "sense=4711"}, "", "", 1},
      {"receive fails on a ROVA error",
       {"partinq", {{"PARTNO", "AB100"}}}, {"--fault", "rova=8,44"}, "", "", 1},
      {"no reply segment",
       {"partinq", {{"PARTNO", "AB100"}}}, {"--fault", "noappl"}, "1002",
       "No data returned from host application.", 1},
      {"output formatting fails",
       {"ordlist", {{"CUSTNO", "C00001"}}, "",
        [](ZTKPGFFormat& f) { f.outputFormats[0].segments.back().repeat = false; }},
       {}, "8123", "Reply has more segments than its output format describes.", 1},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.what);
    startSim(row.faults);
    Result r = run(row.txn);
    expectErrorList(r, row.code, row.text.empty() ? r.text() : row.text);
    EXPECT_EQ(sim().count("REQ"), row.requests) << sim().log();
  }
}

TEST_F(DriverExchange, ConnectFailureIsShownAsAnInternalError) {
  DeadPort dead;
  install_.enableTrace("PARTINQ");
  Result r = run({"partinq", {{"PARTNO", "AB100"}}, "PARTINQ"}, dead.port());
  expectErrorList(r, "9999", kInternal);
  // The transport's own code is kept in the trace log only.
  std::string trace = install_.readTrace("PARTINQ");
  EXPECT_NE(trace.find("<< ERROR >> 97"), std::string::npos) << trace;
  EXPECT_NE(trace.find("<< ERROR >> 9999 : An internal error has occured."), std::string::npos)
      << trace;
}

// A request whose trace file exists logs the driver's steps at depth 1 below doTXR, with
// the client's and the format service's blocks between them; another request name does
// not write into it.
TEST_F(DriverExchange, TraceLogOfARequestWhoseTraceFileExists) {
  startSim();
  install_.enableTrace("PARTINQ");
  Result other = run({"partinq", {{"PARTNO", "AB100"}}, "OTHER"});
  EXPECT_EQ(other.name, "PARTOUTM&PARTOUTP");
  EXPECT_EQ(install_.readTrace("PARTINQ"), "");

  Result r = run({"partinq", {{"PARTNO", "AB100"}}, "PARTINQ"});
  EXPECT_EQ(r.name, "PARTOUTM&PARTOUTP");
  std::string trace = install_.readTrace("PARTINQ");
  // Lines without their time stamp, in order.
  std::vector<std::string> lines;
  std::istringstream in(trace);
  for (std::string line; std::getline(in, line);) {
    std::size_t blank = line.find(' ');
    if (blank != std::string::npos && line.find(" : ") != std::string::npos)
      lines.push_back(line.substr(blank + 1));
  }
  const std::string wanted[] = {
      "ZTKTRN : Entering : ZTKTran::doTXR",
      ". ZTKTRN : Formatting the input message",
      ". ZTKFMT : Entering : ZTKPGFFormat::formatIn",
      ". ZTKTRN : Formatting the output message",
      ". ZTKFMT : Entering : ZTKPGFFormat::formatOut",
      "ZTKTRN : Exiting : ZTKTran::doTXR",
  };
  std::size_t at = 0;
  for (const std::string& w : wanted) {
    while (at < lines.size() && lines[at] != w) ++at;
    EXPECT_LT(at, lines.size()) << "missing or out of order: " << w << "\n" << trace;
  }
  EXPECT_EQ(trace.find("<< ERROR >>"), std::string::npos) << trace;
}

}  // namespace
