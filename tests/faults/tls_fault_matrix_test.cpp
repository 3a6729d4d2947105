// The host client with "TLS" "REQUIRED" against the host simulator serving TLS, which cuts
// its reply after every byte offset, resets, lies about lengths or answers garbage.  Inside
// TLS every fault gives the records it gives on a plain connection: the simulator ends the
// session with the TLS close alert, so a cut reply reads as the end of the data (9740, then
// 2703); a reset is the sockets failure underneath (9738, then 2703).
#include <gtest/gtest.h>

#include <cstdio>
#include <filesystem>
#include <fstream>
#include <memory>
#include <regex>
#include <sstream>
#include <string>
#include <vector>

#include <ztk/TXRClient.h>
#include <ztk/ZTKConverter.h>
#include <ztk/ZTKError.h>
#include <ztk/ZTKSegments.h>

#include "hostsim_process.h"
#include "tls_certs.h"

namespace {

namespace fs = std::filesystem;
using ztktest::HostsimProcess;

// Sends one inquiry at a time over TLS to a simulator told to spoil its reply, then compares the
// return code and the last error records with the expected ones. The fixture makes the
// certificates, starts simulators and measures an unspoiled reply; inquire plays the whole client
// side and returns an Outcome. Both tests measure first, because the reply length sets the number
// of cuts in one and a false length in the other. Only the end of the record list is compared, so
// earlier records don't matter.
std::vector<int> codes(const ZTKError& e) {
  std::vector<int> out;
  for (int i = 0; i < e.count; ++i) out.push_back(e.entries[i].code);
  return out;
}

// The size check comes first, since stepping back further than the list is long would be
// undefined. With three records and a tail of two, the comparison starts at the second record.
bool endsWith(const std::vector<int>& all, const std::vector<int>& tail) {
  return all.size() >= tail.size() &&
         std::equal(tail.begin(), tail.end(), all.end() - static_cast<long>(tail.size()));
}

// A file that can't be opened reads as empty text.
std::string readText(const fs::path& p) {
  std::ifstream in(p, std::ios::binary);
  std::stringstream s;
  s << in.rdbuf();
  return s.str();
}

// A fresh scratch folder per test.
fs::path scratch() {
  const auto* info = testing::UnitTest::GetInstance()->current_test_info();
  // The process id keeps test programs running at the same time out of each other's folders.
  fs::path dir = fs::temp_directory_path() /
                 ("ztk-tlsfaults-" + std::string(info->name()) + "-" + std::to_string(::getpid()));
  // Clears what an earlier process with the same id may have left.
  fs::remove_all(dir);
  fs::create_directories(dir);
  return dir;
}

// One inquiry of part AB100 over TLS to 127.0.0.1:`port`, the simulator's certificate
// verified against `caFile`.  Returns receive's code (or the failing step's) and the records.
struct Outcome {
  int rc = -1;
  std::vector<int> records;
  std::string mod;
};

// Each step runs only if the one before returned 0, so rc keeps the first failing code. It stays
// -1 when the converter doesn't open.
Outcome inquire(unsigned short port, const std::string& caFile) {
  std::string tables = std::string(ZTK_SOURCE_DIR) + "/tables";
  ZTKConverter converter(tables.c_str());
  ZTKError err(nullptr);
  Outcome out;
  if (converter.open(2, 1, &err) != 0) {
    out.records = codes(err);
    return out;
  }
  {
    // The inner block destroys the client before the converter it points to is closed.
    TXRClient client(ZTK_ROVA, &converter);
    // Kept in a named string because the options array holds only a pointer to its characters.
    const std::string portText = std::to_string(port);
    const std::pair<const char*, const char*> options[] = {
        {"HOSTNAME", "127.0.0.1"},
        {"PORT", portText.c_str()},
        {"TXRNAME", "TXR1"},
        {"RUNAME", "RUFAULTS"},
        {"USERID", "USER01"},
        {"GROUP", "GROUP1"},
        {"PASSWORD", "SECRET1"},
        {"PASSDATATYPE", "PASSWORDTEXT"},
        {"LTERMOVERRIDE", "LTERM01"},
        {"SYNCLEVEL", "NONE"},
        {"TRANTYPE", "NONCONVERSATION"},
        {"CONNTYPE", "NONPERSISTENT"},
        {"TLS", "REQUIRED"},
        {"TLSCAFILE", caFile.c_str()},
        {"IOTIMEOUT", "120"},
    };
    for (auto [name, value] : options)
      EXPECT_EQ(client.setStringOption(name, value, &err), 0) << name;
    out.rc = client.connect(&err);
    if (out.rc == 0) {
      // "PARTINQ " "AB100   " in the host's code page.
      std::string pc = "PARTINQ AB100   ";
      // Sixteen characters go into a buffer of sixteen bytes, and the segment is given that full
      // length.
      std::string host(pc.size(), '\0');
      unsigned long n = 0;
      converter.convertUserData(PCToHost, 0, pc.data(), pc.size(), host.data(), host.size(), &n,
                                &err);
      ZTKSegments segments("PARTINM");
      // The segment is allocated here and deleted by the loop after send, whether or not send
      // succeeded.
      segments.addSegment(new ZTKSegment(host.data(), static_cast<int>(host.size())));
      out.rc = client.send(&segments, &err);
      while (ZTKSegment* s = segments.removeSegment()) delete s;
    }
    if (out.rc == 0) {
      ZTKSegments* reply = nullptr;
      out.rc = client.receive(&reply, &err);
      // Tests the pointer and not rc, so a reply handed over along with an error is released too.
      if (reply) {
        // The name is released with free, not delete; a null name gives an empty mod.
        std::unique_ptr<char, decltype(&std::free)> mod(reply->getMDName(), &std::free);
        out.mod = mod ? mod.get() : "";
        while (ZTKSegment* s = reply->removeSegment()) delete s;
        delete reply;
      }
    }
    // Runs after a failed step as well. Its result is not kept, so it can't hide the code of that
    // step.
    client.disconnect(&err);
  }
  // Copied after disconnect, so records it adds to err are included.
  out.records = codes(err);
  converter.close(&err);
  return out;
}

class TlsFaults : public testing::Test {
 protected:
  void SetUp() override {
    dir_ = scratch();
    std::string error;
    // A fatal failure here keeps the test body from running without certificates.
    ASSERT_TRUE(ztktest::TestCertificates::standard(dir_ / "pki", pki_, error)) << error;
  }
  void TearDown() override {
    // With an error code, a failed removal doesn't throw out of the teardown.
    std::error_code ec;
    fs::remove_all(dir_, ec);
  }
  std::unique_ptr<HostsimProcess> startTls(std::vector<std::string> faults,
                                           const std::string& log) {
    std::vector<std::string> args = {"--log",          (dir_ / log).string(), "--tls-cert",
                                     pki_.server.cert, "--tls-key",           pki_.server.key};
    // Each fault gets its own "--fault" option, in the order given.
    for (const std::string& f : faults) args.insert(args.end(), {"--fault", f});
    auto sim = std::make_unique<HostsimProcess>(args);
    EXPECT_TRUE(sim->ok()) << sim->error();
    return sim;
  }
  // The length of the inquiry's reply, from the log of a simulator without faults.
  size_t replyLength() {
    auto sim = startTls({}, "measure.log");
    Outcome o = inquire(sim->port(), pki_.ca.cert);
    EXPECT_EQ(o.rc, 0);
    EXPECT_EQ(o.mod, "PARTOUTM");
    sim->stop();
    std::smatch m;
    std::string log = readText(dir_ / "measure.log");
    if (!std::regex_search(log, m, std::regex(" REP len=([0-9]+) code=PARTINQ"))) {
      ADD_FAILURE() << log;
      // Zero makes the callers' length check fail, so they stop there.
      return 0;
    }
    return std::stoul(m[1]);
  }

  fs::path dir_;
  ztktest::TestTlsFiles pki_;
};

TEST_F(TlsFaults, ReplyCutAfterEveryByteOffsetInsideTls) {
  const size_t n = replyLength();
  // Also guards against a loop that runs zero times and passes without testing anything.
  ASSERT_GT(n, 12u + 32u);
  std::vector<std::string> faults;
  // Offset 0 gives "close=0@1", offset 1 gives "close=1@2", and so on: the number after the @
  // follows the inquiries, counted from 1. The list and the inquiry loop must therefore keep the
  // same order, with one inquiry per fault.
  for (size_t k = 0; k < n; ++k)
    faults.push_back("close=" + std::to_string(k) + "@" + std::to_string(k + 1));
  auto sim = startTls(faults, "cuts.log");
  ASSERT_TRUE(sim->ok());
  for (size_t k = 0; k < n; ++k) {
    SCOPED_TRACE("cut after " + std::to_string(k) + " of " + std::to_string(n) + " bytes");
    Outcome o = inquire(sim->port(), pki_.ca.cert);
    EXPECT_EQ(o.rc, 2703);
    EXPECT_TRUE(endsWith(o.records, {9740, 2703})) << testing::PrintToString(o.records);
    // One wrong offset ends the test, which spares a failure for each later one.
    if (HasFailure()) return;
  }
  // Inquiry n + 1 has no fault listed, so it must succeed and shows that the simulator survived
  // the cuts.
  Outcome whole = inquire(sim->port(), pki_.ca.cert);
  EXPECT_EQ(whole.rc, 0) << testing::PrintToString(whole.records);
  EXPECT_EQ(whole.mod, "PARTOUTM");
  sim->stop();
  std::string log = readText(dir_ / "cuts.log");
  // A failed handshake would mean that a reply was lost before the cut under test.
  EXPECT_EQ(log.find("TLS handshake failed"), std::string::npos) << log;
  std::printf("TLS fault matrix: %zu replies cut at every offset\n", n);
}

TEST_F(TlsFaults, EveryOtherFaultGivesThePlainRecordsInsideTls) {
  const size_t n = replyLength();
  ASSERT_GT(n, 12u + 32u);
  // The "badlen" value is added to the true length. For a reply of 120 bytes, 11 - 120 = -109
  // leaves a stated length of 11. The cast to long matters, because unsigned arithmetic would wrap
  // instead of going negative.
  struct Row {
    const char* what;
    std::string fault;
    int rc;
    std::vector<int> tail;  // the last records
  } rows[] = {
      {"garbage", "garbage=100", 2602, {2602}},
      {"negative acknowledgement with a sense code", "sense=4711", 2601, {2601}},
      {"ROVA error", "rova=8,44", 2600, {2600}},
      {"reply without application data", "noappl", 2009, {2009}},
      {"length promises more than comes", "badlen=50", 2703, {9740, 2703}},
      {"length ends inside the message", "badlen=-20", 2602, {2602}},
      {"length below the prefix",
       "badlen=" + std::to_string(11 - static_cast<long>(n)),
       2703,
       {9758, 2703}},
      {"application data length past the frame", "badll=9", 2602, {2602}},
      {"connection reset instead of the reply", "reset", 2703, {9738, 2703}},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.what);
    // A new simulator for each row keeps one fault from affecting the next.
    auto sim = startTls({row.fault}, "fault.log");
    ASSERT_TRUE(sim->ok());
    Outcome o = inquire(sim->port(), pki_.ca.cert);
    EXPECT_EQ(o.rc, row.rc) << testing::PrintToString(o.records);
    EXPECT_TRUE(endsWith(o.records, row.tail)) << testing::PrintToString(o.records);
  }
  std::printf("TLS fault matrix: %zu host faults\n", std::size(rows));
}

}  // namespace
