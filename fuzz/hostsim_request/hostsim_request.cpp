// One request frame as the host simulator reads it: the checker, then the sample host for
// a data request that passes, then the reply encoder.
#include <cstddef>
#include <cstdint>
#include <span>
#include <string>

#include "check.h"
#include "defs.h"
#include "host.h"
#include "reply.h"

namespace {

hostsim::Host& sampleHost() {
  static hostsim::Host* host = [] {
    hostsim::Definitions defs;
    std::string error;
    hostsim::loadDefinitions(std::string(ZTK_SOURCE_DIR) + "/tools/hostsim/sample-transactions.defs", defs,
                             error);
    return new hostsim::Host(std::move(defs));
  }();
  return *host;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  hostsim::Request req = hostsim::parseRequest(std::span<const uint8_t>(data, size), "TXR1");
  if (!req.ok() || req.kind != hostsim::RequestKind::Data) return 0;
  hostsim::Outcome out = sampleHost().run(req);
  hostsim::ReplySpec spec;
  spec.txrName = "TXR1";
  spec.mod = out.mod;
  spec.lterm = req.lterm;
  spec.sync = req.sync;
  spec.conversation = out.conversation;
  spec.convId = out.convId;
  spec.segments = out.segments;
  spec.returnCode = out.returnCode;
  spec.reason = out.reason;
  hostsim::encodeReply(spec);
  return 0;
}
