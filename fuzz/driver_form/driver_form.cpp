// Fuzz target: the form and hidden-field path of ZTKTran::doTXR against the host
// simulator, a child process on a loopback port the system picks (read back from its first
// output line).  It runs apart so that its threads neither blur the coverage nor hold
// memory while the leak check looks.
//
// Input: the first byte picks the sample descriptor (bits 0-2: partinq, ordlist, acctcnv,
// status, partupd), with bit 3 switches the request's trace log on and with bit 4 gives
// the request a password that the log must never show; the rest is lines
// "NAME=VALUE" as a browser's form would give them.  A line whose name starts with '!'
// sets a request value instead of a form field: !ConvID, !RUName, !DateTime, !Millisecs,
// !LPageName, !ZTKTERM (the hidden fields), !User, !Group, !Password.  The connection
// settings are fixed.  Before each run the state file ztkdata/FUZZ0001.DAT holds a
// conversation at screen ACCTL2 (the values below), so that hidden fields can name a
// conversation the driver finds; every other state file is removed again after the run.
// A page that carries on a conversation must have its state file, agreeing with the
// page's hidden fields.
#include <stdlib.h>

#include <ztk/ZTKConvState.h>
#include <ztk/ZTKDList.h>
#include <ztk/ZTKError.h>
#include <ztk/ZTKTran.h>
#include <ztk/ZTKTranIn.h>
#include <ztk/ztkpgf.h>
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <memory>
#include <string>
#include <string_view>

#include "driver_checks.h"
#include "hostsim_process.h"
#include "scratch_install.h"

namespace {

namespace fs = std::filesystem;

constexpr const char* kDescriptors[] = {"partinq", "ordlist", "acctcnv", "status", "partupd"};
constexpr const char* kStateName = "FUZZ0001.DAT";
constexpr std::string_view kSecret = "Qx7-Kp9w";
// The state file of conversation FUZZ0001 (ID halves, RU name, time stamp, next page), then
// the host, its port and the data store.
constexpr const char* kStateHead = "FUZZ0001\n1\n2\n3\n4\nZTKFUZZ1\n1700000000\n5\nACCTL2\n";

struct World {
  ztktest::ScratchInstall install{{.prefix = "ztkfuzz-driver"}};
  std::string installDir = install.dir().string();
  ztktest::HostsimProcess host{
      {"--defs", std::string(ZTK_SOURCE_DIR) + "/tools/hostsim/sample-transactions.defs", "--log",
       "/dev/null"}};
  std::string port = host.portText();

  World() {
    // libFuzzer ends without running destructors.
    install.removeAfterExit();
    if (!host.ok()) {
      std::fprintf(stderr, "the host simulator did not start: %s\n", host.error().c_str());
      std::abort();
    }
  }

  // The log of a request without a name.
  std::string traceText() const { return install.readTrace("trace"); }
  void trace(bool on) const {
    if (on)
      install.enableTrace("trace");
    else
      install.disableTrace("trace");
  }

  void resetState() const {
    install.clearState();
    std::ofstream(install.stateDir() / kStateName, std::ios::binary) << kStateHead << "127.0.0.1\n"
                                                                     << port << "\nTXR1\n";
  }
};

World& world() {
  static World w;
  return w;
}

void checkState(const World& w, ZTKDList* out) {
  const std::string convID = ztkfuzz::carriedConversation(out);
  if (!convID.empty()) ztkfuzz::checkStateFile(w.installDir, convID, out);
}

void apply(ZTKTranIn& request, std::string_view name, const std::string& value) {
  if (name.empty() || name[0] != '!') {
    request.setAttr(std::string(name).c_str(), value.c_str());
    return;
  }
  name.remove_prefix(1);
  const char* v = value.c_str();
  if (name == "ConvID")
    request.setConvIDFN(v);
  else if (name == "RUName")
    request.setRUname(v);
  else if (name == "DateTime")
    request.setDateTime(v);
  else if (name == "Millisecs")
    request.setMillisecs(v);
  else if (name == "LPageName")
    request.setInLPageName(v);
  else if (name == "ZTKTERM")
    request.setZtkTerm(v);
  else if (name == "User")
    request.setUser(v);
  else if (name == "Group")
    request.setGroup(v);
  else if (name == "Password")
    request.setPassword(v);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size < 1 || size > 8192) return 0;
  World& w = world();
  w.resetState();
  w.trace((data[0] & 8) != 0);

  const std::string descriptor = std::string(ZTK_SOURCE_DIR) + "/samples/descriptors/" +
                                 kDescriptors[(data[0] & 7) % std::size(kDescriptors)] + ".desc";
  ZTKPGFFormat format;
  ZTKError loadErr(nullptr);
  if (format.load(descriptor.c_str(), &loadErr) != 0) std::abort();

  ZTKTranIn request(nullptr);
  request.setHost("127.0.0.1");
  request.setPort(w.port.c_str());
  request.setTXR("TXR1");
  request.setRUname("ZTKFUZZ1");
  const bool secret = (data[0] & 16) != 0;
  if (secret) {
    request.setUser("FUZZUSR");
    request.setPassword(std::string(kSecret).c_str());
  }
  // Form values may hold any byte but NUL, which ends a C text.
  std::string_view rest(reinterpret_cast<const char*>(data + 1), size - 1);
  while (!rest.empty()) {
    const std::size_t end = rest.find('\n');
    std::string_view line = rest.substr(0, end);
    rest = end == std::string_view::npos ? std::string_view() : rest.substr(end + 1);
    const std::size_t eq = line.find('=');
    std::string_view name = line.substr(0, eq);
    std::string value(eq == std::string_view::npos ? std::string_view() : line.substr(eq + 1));
    if (name.find('\0') != std::string_view::npos) continue;
    value = value.substr(0, value.find('\0'));
    apply(request, name, value);
  }

  ZTKTran tran(&request);
  ZTKDList* out = tran.doTXR(request.exportList(), &format);
  if (out == nullptr || tran.converter != nullptr) std::abort();
  ztkfuzz::touchNodes(out);
  checkState(w, out);
  // The log may show what the input says, but never the password it did not say.
  const std::string_view input(reinterpret_cast<const char*>(data), size);
  if (secret && (data[0] & 8) != 0 && input.find(kSecret) == std::string_view::npos &&
      w.traceText().find(kSecret) != std::string::npos)
    std::abort();
  out->deleteAll();
  delete out;
  return 0;
}
