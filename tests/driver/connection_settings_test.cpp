// The installation's host connection settings: registry values beside BASE_DIR that the
// driver hands to the client ("CONNECTTIMEOUT", "IOTIMEOUT", "TLS", "TLSCAFILE",
// "TLSSERVERNAME", "MAXREPLYSIZE").  A sample inquiry through doTXR against the simulator shows
// each one taking effect; without them the existing suites show the plain behaviour.
#include <memory>
#include <regex>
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
#include "tls_testkit.h"

namespace {

using ztktest::containsInOrder;
using ztktest::HostsimProcess;
using ztktest::Result;
using ztktest::ScratchInstall;
using ztktest::takeResult;
using ztktest::traceCodes;

std::string descriptor(const std::string& name) {
  const char* src = std::getenv("ZTK_SOURCE_DIR");
  return std::string(src ? src : ZTK_SOURCE_DIR) + "/samples/descriptors/" + name + ".desc";
}

class ConnectionSettings : public ::testing::Test {
 protected:
  // The registry: BASE_DIR and the given connection values.
  void settings(const std::string& values) {
    install_.writeRegistry("BASE_DIR = REG_SZ:" + install_.base().string() + "\n" + values);
  }

  // PARTINQ for part AB100 to 127.0.0.1:`port`, with its trace log.
  Result inquire(const std::string& port) {
    install_.enableTrace("CONNSET");
    auto format = std::make_unique<ZTKPGFFormat>();
    ZTKError loadErr(nullptr);
    EXPECT_EQ(format->load(descriptor("partinq").c_str(), &loadErr), 0);
    ZTKTranIn request("CONNSET");
    request.setHost("127.0.0.1");
    request.setPort(port.c_str());
    request.setTXR("TXR1");
    char ru[9] = {};
    request.setRUname(ZTKUtil().getRUname(ru));
    request.setAttr("PARTNO", "AB100");
    ZTKTran tran(&request);
    Result r = takeResult(tran.doTXR(request.exportList(), format.get()));
    trace_ = install_.readTrace("CONNSET");
    return r;
  }

  ScratchInstall install_;
  std::string trace_;
};

TEST_F(ConnectionSettings, EachSettingReachesTheClient) {
  struct Case {
    const char* label;
    std::vector<std::string> simArgs;
    std::string values;
    int code;                // the error list's code
    std::vector<int> trace;  // in the trace log, in this order
  };
  const Case cases[] = {
      {"a reply held back past IOTIMEOUT",
       {"--fault", "delay=60000"},
       "IOTIMEOUT = REG_SZ:1\nCONNECTTIMEOUT = REG_SZ:10\n",
       2703,
       {9726, 2703}},
      {"TLS required of a host without it", {}, "TLS = REG_SZ:REQUIRED\n", 2700, {9762, 2700}},
      {"a setting the client refuses", {}, "TLS = REG_SZ:SOMETIMES\n", 2005, {9907, 2005}},
      {"a setting of the wrong type", {}, "IOTIMEOUT = REG_DWORD:30\n", 2005, {9907, 2005}},
      // The inquiry's reply is some 200 bytes: a limit below it refuses it at its prefix.
      {"a reply longer than MAXREPLYSIZE", {}, "MAXREPLYSIZE = REG_SZ:100\n", 2703, {9766, 2703}},
      {"a MAXREPLYSIZE the client refuses", {}, "MAXREPLYSIZE = REG_SZ:1MiB\n", 2005, {9907, 2005}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.label);
    HostsimProcess sim(c.simArgs);
    ASSERT_TRUE(sim.ok()) << sim.error();
    settings(c.values);
    Result r = inquire(sim.portText());
    ASSERT_TRUE(r.isError()) << r.name;
    EXPECT_EQ(r.code(), std::to_string(c.code)) << r.text();
    EXPECT_TRUE(containsInOrder(traceCodes(trace_), c.trace)) << trace_;
  }
}

TEST_F(ConnectionSettings, AReplyWithinMaxReplySizeGoesThrough) {
  HostsimProcess sim;
  ASSERT_TRUE(sim.ok()) << sim.error();
  settings("MAXREPLYSIZE = REG_SZ:4096\n");
  Result r = inquire(sim.portText());
  EXPECT_EQ(r.name, "PARTOUTM&PARTOUTP") << r.at("ErrString") << "\n" << trace_;
}

TEST_F(ConnectionSettings, AnInquiryOverVerifiedTls) {
  ztk::testkit::tls::Pki pki;
  ASSERT_TRUE(pki.ok()) << pki.error();
  HostsimProcess sim({"--tls-cert", pki.serverCert(), "--tls-key", pki.serverKey()});
  ASSERT_TRUE(sim.ok()) << sim.error();
  settings("TLS = REG_SZ:REQUIRED\nTLSCAFILE = REG_SZ:" + pki.caFile() +
           "\nCONNECTTIMEOUT = REG_SZ:30\nIOTIMEOUT = REG_SZ:60\n");
  Result r = inquire(sim.portText());
  EXPECT_EQ(r.name, "PARTOUTM&PARTOUTP") << r.at("ErrString") << "\n" << trace_;
  // The same host under another name is refused before anything is sent.
  settings("TLS = REG_SZ:REQUIRED\nTLSCAFILE = REG_SZ:" + pki.caFile() +
           "\nTLSSERVERNAME = REG_SZ:parts.example\n");
  r = inquire(sim.portText());
  ASSERT_TRUE(r.isError()) << r.name;
  EXPECT_EQ(r.code(), "2700");
  EXPECT_TRUE(containsInOrder(traceCodes(trace_), {9764, 2700})) << trace_;
}

}  // namespace
