// Encoder of the simulator's reply frames (reply prefix and messages).
#pragma once

#include <array>
#include <cstdint>
#include <string>
#include <vector>

#include "wire.h"

namespace hostsim {

struct ReplySpec {
  std::string txrName;
  std::string mod;
  std::string lterm;
  bool sync = false;          // the state data carries the sync flag
  bool conversation = false;  // the state data carries the conversation flag
  std::array<uint8_t, 16> convId{};
  std::vector<Bytes> segments;  // one reply message per segment

  uint32_t returnCode = 0;  // non-zero: one message with the ROVA error and no data
  std::string reason;
  bool nack = false;  // one response message, NACK with `sense`
  uint16_t sense = 0;
  bool noAppl = false;       // one message whose application data LL is 4
  bool fullHeaders = false;  // the first message carries security data too
  int64_t llDelta = 0;       // added to the first message's LL (the bytes stay)
  int64_t lengthDelta = 0;   // added to the reply prefix's total length
  size_t garbage = 0;        // replaces the messages by this many garbage bytes
};

// The whole reply frame.
Bytes encodeReply(const ReplySpec& plan);

}  // namespace hostsim
