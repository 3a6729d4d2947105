// The driver with a connection pool (ZTKTran::connectionPool): which requests keep their
// host connection, as keepConnections and the registry value CONNTYPE say, and that a
// CONNTYPE value the client refuses fails the request.  Without a pool nothing changes.
#include <fstream>
#include <memory>
#include <sstream>
#include <string>

#include <ztk/TcpZepaPool.h>
#include <ztk/ZTKDList.h>
#include <ztk/ZTKError.h>
#include <ztk/ZTKTran.h>
#include <ztk/ZTKTranIn.h>
#include <ztk/ZTKUtil.h>
#include <ztk/ztkpgf.h>

#include "driver_fixture.h"
#include "hostsim_process.h"

namespace {

using ztktest::HostsimProcess;
using ztktest::Result;
using ztktest::ScratchInstall;
using ztktest::takeResult;

class DriverKeptConnections : public ::testing::Test {
 protected:
  void SetUp() override {
    log_ = install_.root() / "hostsim.log";
    sim_ = std::make_unique<HostsimProcess>(std::vector<std::string>{"--log", log_.string()});
    ASSERT_TRUE(sim_->ok()) << sim_->error();
  }
  void registry(const std::string& values) {
    install_.writeRegistry("BASE_DIR = REG_SZ:" + install_.base().string() + "\n" + values);
  }
  // PARTINQ for part AB100 through doTXR with `pool` and `keep`.
  Result inquire(TcpZepaPool* pool, int keep) {
    const char* src = std::getenv("ZTK_SOURCE_DIR");
    const std::string desc =
        std::string(src ? src : ZTK_SOURCE_DIR) + "/samples/descriptors/partinq.desc";
    auto format = std::make_unique<ZTKPGFFormat>();
    ZTKError loadErr(nullptr);
    EXPECT_EQ(format->load(desc.c_str(), &loadErr), 0);
    ZTKTranIn request("KEPT");
    request.setHost("127.0.0.1");
    const std::string port = sim_->portText();
    request.setPort(port.c_str());
    request.setTXR("TXR1");
    char ru[9] = {};
    request.setRUname(ZTKUtil().getRUname(ru));
    request.setAttr("PARTNO", "AB100");
    ZTKTran tran(&request);
    tran.connectionPool = pool;
    tran.keepConnections = keep;
    return takeResult(tran.doTXR(request.exportList(), format.get()));
  }
  int opens() {
    sim_->stop();
    std::ifstream in(log_);
    int n = 0;
    for (std::string line; std::getline(in, line);) n += line.find("] OPEN ") != std::string::npos;
    return n;
  }
  ScratchInstall install_;
  std::filesystem::path log_;
  std::unique_ptr<HostsimProcess> sim_;
};

TEST_F(DriverKeptConnections, KeepConnectionsAndTheRegistryDecide) {
  const struct {
    const char* what;
    std::string registry;
    bool pool;
    int keep;
    int kept;  // connections the pool holds after two requests
  } rows[] = {
      {"no pool", "CONNTYPE = REG_SZ:PERSISTENT\n", false, 1, 0},
      {"the request says keep", "", true, 1, 1},
      {"the request says never", "CONNTYPE = REG_SZ:PERSISTENT\n", true, 0, 0},
      {"the installation says keep", "CONNTYPE = REG_SZ:PERSISTENT\n", true, -1, 1},
      {"the installation says never", "CONNTYPE = REG_SZ:NONPERSISTENT\n", true, -1, 0},
      {"nothing says", "", true, -1, 0},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(row.what);
    registry(row.registry);
    TcpZepaPool pool;
    for (int i = 0; i < 2; ++i) {
      const Result r = inquire(row.pool ? &pool : nullptr, row.keep);
      EXPECT_EQ(r.name, "PARTOUTM&PARTOUTP") << r.at("ErrBuffer");
    }
    EXPECT_EQ(pool.idle(), row.kept);
    EXPECT_EQ(pool.stats().reused, row.kept == 1 ? 1u : 0u);
  }
  EXPECT_GT(opens(), 0);
}

TEST_F(DriverKeptConnections, ACONNTYPEValueTheClientRefusesFailsTheRequest) {
  registry("CONNTYPE = REG_SZ:SOMETIMES\n");
  TcpZepaPool pool;
  const Result r = inquire(&pool, -1);
  EXPECT_EQ(r.code(), "2005");
  EXPECT_EQ(opens(), 0);
}

}  // namespace
