// Request frames as the host simulator reads them from one connection: each frame (its
// length from the request prefix; a length that cannot frame takes the rest) goes through
// the checker; a data request that passes runs on a fresh sample host and its reply is
// encoded; an ACK or NACK settles the last reply's pending work; an exit ends the
// conversation.  A continuing request gets the ID the host handed out last, so that the
// later screens of a conversation are reached.
#include <cstddef>
#include <cstdint>
#include <span>
#include <string>

#include "check.h"
#include "defs.h"
#include "host.h"
#include "reply.h"

namespace {

const hostsim::Definitions& sampleDefinitions() {
  static const hostsim::Definitions* defs = [] {
    auto* d = new hostsim::Definitions;
    std::string error;
    if (!hostsim::loadDefinitions(
            std::string(ZTK_SOURCE_DIR) + "/tools/hostsim/sample-transactions.defs", *d, error))
      __builtin_trap();
    return d;
  }();
  return *defs;
}

uint32_t frameLength(std::span<const uint8_t> b) {
  return (uint32_t{b[0]} << 24) | (uint32_t{b[1]} << 16) | (uint32_t{b[2]} << 8) | b[3];
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  hostsim::Host host(sampleDefinitions());
  std::span<const uint8_t> rest(data, size);
  hostsim::ConvId lastId{};
  bool haveId = false;
  std::function<std::string(bool)> pending;
  while (!rest.empty()) {
    size_t n = rest.size();
    if (n >= 4) {
      uint32_t total = frameLength(rest);
      if (total >= hostsim::kRequestPrefixSize && total <= n) n = total;
    }
    std::span<const uint8_t> frame = rest.first(n);
    rest = rest.subspan(n);

    hostsim::Request req = hostsim::parseRequest(frame, host.definitions().txrName);
    if (req.conversation && haveId) req.convId = lastId;
    if (!req.ok()) continue;
    if (req.kind == hostsim::RequestKind::Ack || req.kind == hostsim::RequestKind::Nack) {
      if (pending) pending(req.kind == hostsim::RequestKind::Ack);
      pending = nullptr;
      continue;
    }
    if (req.kind == hostsim::RequestKind::Commit || req.kind == hostsim::RequestKind::Abort) {
      host.exitConversation(req);
      continue;
    }
    if (req.kind != hostsim::RequestKind::Data) continue;
    hostsim::Outcome out = host.run(req);
    if (!req.ok()) continue;
    if (out.conversation) {
      lastId = out.convId;
      haveId = true;
    }
    pending = std::move(out.onResponse);
    hostsim::ReplySpec plan;
    plan.txrName = host.definitions().txrName;
    plan.mod = out.mod;
    plan.lterm = req.lterm;
    plan.sync = req.sync;
    plan.conversation = out.conversation;
    plan.convId = out.convId;
    plan.segments = out.segments;
    if (out.kind == hostsim::Outcome::Kind::RovaError) {
      plan.returnCode = out.returnCode;
      plan.reason = out.reason;
    }
    hostsim::Bytes reply = hostsim::encodeReply(plan);
    if (reply.size() < hostsim::kReplyPrefixSize || frameLength(reply) != reply.size())
      __builtin_trap();
  }
  return 0;
}
