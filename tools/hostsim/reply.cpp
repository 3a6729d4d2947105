/*
 * Turns a ReplySpec into the bytes of one reply frame: a prefix, then messages made from default
 * segment images with single fields overwritten. encodeReply picks one body shape, testing
 * garbage, NACK, return code and missing data in that order before it writes the segments. The
 * prefix comes last because it states the size of the finished body.
 */
#include "reply.h"

#include <algorithm>

namespace hostsim {
namespace {

void append(Bytes& out, const Bytes& part) {
  out.insert(out.end(), part.begin(), part.end());
}

Bytes headerMessage(const ReplySpec& plan, uint8_t type, uint8_t chain, bool withAppl) {
  // The flags tell the reader which segments follow, so they must match what is appended below.
  // kHasAppl is a promise the caller keeps by calling appendAppl next.
  uint8_t flags =
      kHasState | kHasUserData | (plan.fullHeaders ? kHasSecurity : 0) | (withAppl ? kHasAppl : 0);
  Bytes mci = defaultImage(kMci);
  setNumber(mci, kMci, "messageType", type);
  setNumber(mci, kMci, "chainFlags", chain);
  setNumber(mci, kMci, "segmentFlags", flags);
  setNumber(mci, kMci, "segmentNumber", 1);
  if (plan.nack) {
    setNumber(mci, kMci, "responseFlags", 0x40);
    setNumber(mci, kMci, "senseCode", plan.sense);
  }
  Bytes state = defaultImage(kState);
  setNumber(state, kState, "stateFlags", plan.conversation ? 0x80 : 0x00);
  setNumber(state, kState, "syncFlags", plan.sync ? 0x01 : 0x00);
  setText(state, kState, "descriptorName", plan.mod);
  setRaw(state, kState, "conversationId", plan.convId);
  setText(state, kState, "ltermName", plan.lterm);
  Bytes usd = defaultImage(kUserData);
  setText(usd, kUserData, "destinationName", plan.txrName);
  setNumber(usd, kUserData, "rovaReturnCode", plan.returnCode);
  if (plan.returnCode) setText(usd, kUserData, "rovaReason", plan.reason);

  Bytes msg = mci;
  append(msg, state);
  if (plan.fullHeaders) append(msg, defaultImage(kSecurity));
  append(msg, usd);
  return msg;
}

// The delta bends only the stated LL. With 10 data bytes and a delta of -20, 10 + 4 - 20 = -6 is
// clamped to 0, and all 10 bytes still follow.
void appendAppl(Bytes& msg, const Bytes& data, int64_t llDelta) {
  int64_t ll = static_cast<int64_t>(data.size()) + kApplPrefixSize + llDelta;
  ll = std::clamp<int64_t>(ll, 0, 65535);
  size_t at = msg.size();
  msg.resize(at + kApplPrefixSize, 0);
  putU16(msg, at, static_cast<uint16_t>(ll));
  append(msg, data);
}

}  // namespace

Bytes encodeReply(const ReplySpec& plan) {
  Bytes body;
  if (plan.garbage) {
    // The fixed start value makes the garbage the same in each run, so a failing test can be
    // repeated.
    uint32_t x = 0x2545F491u;
    for (size_t i = 0; i < plan.garbage; ++i) {
      x ^= x << 13;
      x ^= x >> 17;
      x ^= x << 5;
      body.push_back(static_cast<uint8_t>(x));
    }
  } else if (plan.nack) {
    body = headerMessage(plan, kTypeResponse, kFirst | kLast, false);
  } else if (plan.returnCode) {
    body = headerMessage(plan, kTypeData, kFirst | kLast, false);
  } else if (plan.noAppl || plan.segments.empty()) {
    body = headerMessage(plan, kTypeData, kFirst | kLast, true);
    appendAppl(body, {}, plan.llDelta);
  } else {
    size_t n = plan.segments.size();
    for (size_t i = 0; i < n; ++i) {
      // Three segments give first, middle, last; a single one carries both the first and the last
      // flag.
      uint8_t chain = n == 1 ? (kFirst | kLast) : i == 0 ? kFirst : i + 1 == n ? kLast : kMiddle;
      Bytes msg;
      if (i == 0) {
        msg = headerMessage(plan, kTypeData, chain, true);
      } else {
        msg = defaultImage(kMci);
        setNumber(msg, kMci, "messageType", kTypeData);
        setNumber(msg, kMci, "chainFlags", chain);
        setNumber(msg, kMci, "segmentFlags", kHasAppl);
        setNumber(msg, kMci, "segmentNumber", static_cast<uint32_t>(i + 1));
      }
      appendAppl(msg, plan.segments[i], i == 0 ? plan.llDelta : 0);
      append(body, msg);
    }
  }
  Bytes frame = defaultImage(kReplyPrefix);
  int64_t total = static_cast<int64_t>(kReplyPrefixSize + body.size()) + plan.lengthDelta;
  // Clamping keeps a large negative delta from wrapping round to a huge length.
  putU32(frame, 0, static_cast<uint32_t>(std::clamp<int64_t>(total, 0, 0xFFFFFFFF)));
  append(frame, body);
  return frame;
}

}  // namespace hostsim
