// The fault matrix: sample transactions through doTXR, the client and the format service
// against a host simulator that misbehaves in each way it can, and against hosts that
// cannot be reached.  Every fault gives its documented error list (the latest code and
// text, and the lower codes in the trace log), never a crash, and under the sanitizer
// build no leak and no bad access.
#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cstdio>
#include <fstream>
#include <memory>
#include <regex>
#include <sstream>
#include <string>
#include <vector>

#include <ztk/ZTKDList.h>
#include <ztk/ZTKError.h>
#include <ztk/ZTKTran.h>
#include <ztk/ZTKTranIn.h>
#include <ztk/ZTKUtil.h>
#include <ztk/ztkpgf.h>

#include "driver_fixture.h"
#include "hostsim_process.h"

namespace {

using ztktest::containsInOrder;
using ztktest::HostsimProcess;
using ztktest::Result;
using ztktest::ScratchInstall;
using ztktest::takeResult;
using ztktest::traceCodes;
using Fields = std::vector<std::pair<std::string, std::string>>;
using Records = std::vector<std::pair<int, std::string>>;

constexpr const char* kTerminationFailed = "Attempt to terminate Portico conversation failed.";
constexpr const char* kOpenFailed = "The TCP/IP network has returned an error during open.";
constexpr const char* kSendFailed = "The TCP/IP network has returned an error during send.";
constexpr const char* kReceiveFailed = "The TCP/IP network has returned an error during receive.";
constexpr const char* kTruncated = "The reply message is truncated or its length is invalid.";
constexpr const char* kNoAppl = "No application data.";

std::string descriptor(const std::string& name) {
  const char* src = std::getenv("ZTK_SOURCE_DIR");
  return std::string(src ? src : ZTK_SOURCE_DIR) + "/samples/descriptors/" + name + ".desc";
}

struct Txn {
  std::string desc;  // sample descriptor
  std::string code;  // its transaction code
  Fields fields;
  std::string page;  // the output list's name when all goes well
};

const Txn kPartinq{"partinq", "PARTINQ", {{"PARTNO", "AB100"}}, "PARTOUTM&PARTOUTP"};
const Txn kOrdlist{"ordlist", "ORDLIST", {{"CUSTNO", "C00002"}}, "ORDLSTM&ORDLSTP"};
const Txn kPartupd{"partupd", "PARTUPD", {{"PARTNO", "AB300"}, {"QTY", "7"}}, "PARTUPM&PARTUPP"};

std::string readText(const ztktest::fs::path& p) {
  std::ifstream in(p, std::ios::binary);
  std::stringstream s;
  s << in.rdbuf();
  return s.str();
}

// How many lines of the simulator's log carry `event`.
int countEvent(const std::string& log, const std::string& event) {
  std::istringstream in(log);
  int n = 0;
  for (std::string line; std::getline(in, line);)
    if (line.find("] " + event + " ") != std::string::npos) ++n;
  return n;
}

class FaultMatrix : public ::testing::Test {
 protected:
  // One request named "FAULTS" to `host`:`port`, its trace log switched on afresh.
  Result run(const Txn& t, const std::string& host, const std::string& port) {
    install_.enableTrace("FAULTS");
    auto format = std::make_unique<ZTKPGFFormat>();
    ZTKError loadErr(nullptr);
    EXPECT_EQ(format->load(descriptor(t.desc).c_str(), &loadErr), 0) << t.desc;
    ZTKTranIn request("FAULTS");
    request.setHost(host.c_str());
    request.setPort(port.c_str());
    request.setTXR("TXR1");
    char ru[9] = {};
    request.setRUname(ZTKUtil().getRUname(ru));
    for (const auto& [field, value] : t.fields) request.setAttr(field.c_str(), value.c_str());
    ZTKTran tran(&request);
    Result r = takeResult(tran.doTXR(request.exportList(), format.get()));
    trace_ = install_.readTrace("FAULTS");
    ++tried_;
    return r;
  }
  Result run(const Txn& t, const HostsimProcess& sim) {
    return run(t, "127.0.0.1", sim.portText());
  }

  std::unique_ptr<HostsimProcess> startSim(std::vector<std::string> args, const std::string& log) {
    args.insert(args.begin(), {"--log", (install_.root() / log).string()});
    auto sim = std::make_unique<HostsimProcess>(args);
    EXPECT_TRUE(sim->ok()) << sim->error();
    return sim;
  }

  // The length of the reply the simulator sends for `t` when nothing goes wrong.
  size_t replyLength(const Txn& t) {
    auto sim = startSim({}, "measure-" + t.code + ".log");
    Result r = run(t, *sim);
    EXPECT_EQ(r.name, t.page) << r.at("ErrString");
    sim->stop();
    std::smatch m;
    std::string log = readText(install_.root() / ("measure-" + t.code + ".log"));
    if (!std::regex_search(log, m, std::regex(" REP len=([0-9]+) code=" + t.code))) {
      ADD_FAILURE() << log;
      return 0;
    }
    return std::stoul(m[1]);
  }

  // The error list of a failure outside a conversation: three nodes, the code of four
  // digits, the records "", 1011 and the failure itself.
  static void expectErrorList(const Result& r, int code, const std::string& text) {
    ASSERT_EQ(r.name, "ZTKErrOut");
    EXPECT_EQ(r.order, (std::vector<std::string>{"ErrCode", "ErrString", "ErrBuffer"}));
    EXPECT_EQ(r.code(), std::to_string(code));
    EXPECT_EQ(r.text(), text);
    std::string recorded = text;
    recorded.erase(recorded.find_last_not_of(' ') + 1);
    EXPECT_EQ(r.records(), (Records{{0, ""}, {1011, kTerminationFailed}, {code, recorded}}));
  }

  ScratchInstall install_;
  std::string trace_;
  int tried_ = 0;
};

// The host closes the connection after every byte offset of its reply short of the whole:
// each cut is 9740 (zero received length) and 2703.  The whole reply then goes through.
// One simulator cuts the Nth request of each transaction after N-1 bytes.
TEST_F(FaultMatrix, ReplyCutAfterEveryByteOffset) {
  const Txn* txns[] = {&kPartinq, &kOrdlist, &kPartupd};
  std::vector<size_t> lengths;
  std::vector<std::string> args;
  for (const Txn* t : txns) {
    lengths.push_back(replyLength(*t));
    ASSERT_GT(lengths.back(), 12u + 32u) << t->code;
    for (size_t k = 0; k < lengths.back(); ++k)
      args.insert(args.end(), {"--fault", t->code + ":close=" + std::to_string(k) + "@" +
                                              std::to_string(k + 1)});
  }
  auto sim = startSim(args, "cuts.log");
  ASSERT_TRUE(sim->ok());
  int cuts = 0;
  for (size_t i = 0; i < std::size(txns); ++i) {
    const Txn& t = *txns[i];
    for (size_t k = 0; k < lengths[i]; ++k) {
      SCOPED_TRACE(t.code + " cut after " + std::to_string(k) + " of " +
                   std::to_string(lengths[i]) + " bytes");
      Result r = run(t, *sim);
      expectErrorList(r, 2703, kReceiveFailed);
      EXPECT_TRUE(containsInOrder(traceCodes(trace_), {9740, 2703})) << trace_;
      ++cuts;
      if (HasFailure()) return;
    }
    Result whole = run(t, *sim);
    EXPECT_EQ(whole.name, t.page) << t.code << " " << whole.at("ErrString");
  }
  EXPECT_EQ(cuts, static_cast<int>(lengths[0] + lengths[1] + lengths[2]));
  // Under CONFIRM only the whole reply was acknowledged, so only its update was kept.  The
  // simulator logs the acknowledgement once it has read it, after the client went on: a
  // stop before that would throw it away.
  const std::filesystem::path cutsLog = install_.root() / "cuts.log";
  for (int i = 0; i < 3000 && countEvent(readText(cutsLog), "ACK") < 1; ++i) usleep(10000);
  sim->stop();
  std::string log = readText(cutsLog);
  EXPECT_EQ(countEvent(log, "ACK"), 1) << log;
  RecordProperty("faults", tried_);
  std::printf("fault matrix: %d replies cut at every offset (%zu, %zu and %zu bytes)\n", cuts,
              lengths[0], lengths[1], lengths[2]);
}

// Every other fault of the host, one simulator each, and the hosts that cannot be reached.
TEST_F(FaultMatrix, EveryOtherFaultGivesItsErrorList) {
  const size_t n = replyLength(kPartinq);
  ASSERT_GT(n, 12u + 32u);
  auto lie = [&](long delta) { return "badlen=" + std::to_string(delta); };
  struct Row {
    const char* what;
    const Txn* txn;
    std::vector<std::string> faults;
    int code;
    std::string text;
    std::vector<int> trace;  // lower codes in the trace log, in order
  };
  const Row rows[] = {
      {"one garbage byte", &kPartinq, {"garbage=1"}, 2602, kTruncated, {2602}},
      {"a garbage message control block", &kPartinq, {"garbage=32"}, 2602, kTruncated, {2602}},
      {"garbage of a reply's size", &kPartinq, {"garbage=427"}, 2602, kTruncated, {2602}},
      {"much garbage", &kOrdlist, {"garbage=4000"}, 2602, kTruncated, {2602}},
      {"negative acknowledgement with a sense code",
       &kPartinq,
       {"sense=4711"},
       2601,
       "TXR/ZEPA returned sense code: 1267",
       {2601}},
      {"negative acknowledgement with the highest sense code",
       &kOrdlist,
       {"sense=0xFFFF"},
       2601,
       "TXR/ZEPA returned sense code: FFFF",
       {2601}},
      {"negative acknowledgement without a sense code",
       &kPartinq,
       {"sense=0"},
       2009,
       kNoAppl,
       {2009}},
      {"ROVA error", &kPartinq, {"rova=8,44"}, 2600, "ROVA returned error : 44      ", {2600}},
      {"ROVA error of the highest code",
       &kPartupd,
       {"rova=4294967295,ABCDEFGH"},
       2600,
       "ROVA returned error : ABCDEFGH",
       {2600}},
      {"reply without application data", &kPartinq, {"noappl"}, 2009, kNoAppl, {2009}},
      {"length promises more than comes", &kPartinq, {lie(50)}, 2703, kReceiveFailed, {9740, 2703}},
      {"length promises one byte more", &kPartinq, {lie(1)}, 2703, kReceiveFailed, {9740, 2703}},
      {"length ends inside the message", &kPartinq, {lie(-20)}, 2602, kTruncated, {2602}},
      {"length ends one byte short", &kPartinq, {lie(-1)}, 2602, kTruncated, {2602}},
      {"length of a bare prefix",
       &kPartinq,
       {lie(12 - static_cast<long>(n))},
       2009,
       kNoAppl,
       {2009}},
      {"length below the prefix",
       &kPartinq,
       {lie(11 - static_cast<long>(n))},
       2703,
       kReceiveFailed,
       {9758, 2703}},
      {"length zero", &kPartinq, {lie(-static_cast<long>(n))}, 2703, kReceiveFailed, {9758, 2703}},
      // Longer than the reply size limit (1 MiB by default): refused at the prefix.
      {"length one byte over 1 MiB",
       &kPartinq,
       {lie((1L << 20) + 1 - static_cast<long>(n))},
       2703,
       kReceiveFailed,
       {9766, 2703}},
      {"length of 256 MiB", &kOrdlist, {lie(256L << 20)}, 2703, kReceiveFailed, {9766, 2703}},
      {"length of 4 GiB", &kPartupd, {lie(4294967295L)}, 2703, kReceiveFailed, {9766, 2703}},
      {"application data length past the frame", &kPartinq, {"badll=9"}, 2602, kTruncated, {2602}},
      {"application data length below its own 4 bytes",
       &kPartinq,
       {"badll=-500"},
       2602,
       kTruncated,
       {2602}},
      {"connection reset instead of the reply",
       &kPartinq,
       {"reset"},
       2703,
       kReceiveFailed,
       {9738, 2703}},
      {"CONFIRM reply without the sync flag",
       &kPartupd,
       {"nosync"},
       2027,
       "Invalid message from host for SYNCLEVEL = CONFIRM.",
       {2027}},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.what);
    std::vector<std::string> args;
    for (const std::string& f : row.faults) args.insert(args.end(), {"--fault", f});
    auto sim = startSim(args, "fault.log");
    ASSERT_TRUE(sim->ok());
    Result r = run(*row.txn, *sim);
    expectErrorList(r, row.code, row.text);
    EXPECT_TRUE(containsInOrder(traceCodes(trace_), row.trace)) << trace_;
  }

  {  // the host accepts the connection and closes it at once: the send or the receive fails
    SCOPED_TRACE("connection closed as it is accepted");
    auto sim = startSim({"--fault", "refuse"}, "refuse.log");
    Result r = run(kPartinq, *sim);
    ASSERT_TRUE(r.isError());
    if (r.code() == "2702")
      expectErrorList(r, 2702, kSendFailed);
    else
      expectErrorList(r, 2703, kReceiveFailed);
  }
  {  // nothing listens on the port: 10061, recorded as 9724, then 2700
    SCOPED_TRACE("connection refused");
    int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t len = sizeof a;
    ASSERT_EQ(::bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a), 0);
    ASSERT_EQ(::getsockname(fd, reinterpret_cast<sockaddr*>(&a), &len), 0);
    // Bound but not listening: a connection to it is refused while the socket holds the port.
    Result r = run(kPartinq, "127.0.0.1", std::to_string(ntohs(a.sin_port)));
    ::close(fd);
    expectErrorList(r, 2700, kOpenFailed);
    EXPECT_TRUE(containsInOrder(traceCodes(trace_), {9724, 2700})) << trace_;
  }
  {  // a host name no resolver knows (the reserved top-level name "invalid"): 11001, recorded
     // as 9712, then 2700 (a resolver that cannot answer at all gives 11002, 9713)
    SCOPED_TRACE("host name cannot be resolved");
    Result r = run(kPartinq, "no-such-host.invalid", "4000");
    expectErrorList(r, 2700, kOpenFailed);
    std::vector<int> codes = traceCodes(trace_);
    EXPECT_TRUE(containsInOrder(codes, {9712, 2700}) || containsInOrder(codes, {9713, 2700}))
        << trace_;
  }
  RecordProperty("faults", tried_);
  std::printf("fault matrix: %zu host faults and 3 unreachable hosts\n", std::size(rows));
}

}  // namespace
