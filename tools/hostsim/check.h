// Decoding and strict checking of one request frame (request prefix and messages).
#pragma once

#include <array>
#include <cstdint>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "wire.h"

namespace hostsim {

// One broken rule: `reason` is the 8-character text sent back as the ROVA reason.
struct Violation {
  std::string reason;
  std::string text;
};

// One message of a request, as positions in the frame.
struct Message {
  size_t offset = 0;
  size_t size = 0;
  std::span<const uint8_t> mci, state, security, userData;
  bool hasAppl = false;
  std::span<const uint8_t> appl;  // the data behind LL and ZZ
};

enum class RequestKind { Invalid, Data, Ack, Nack, Commit, Abort };

const char* kindName(RequestKind kind);

// A decoded request; the text fields are PC text with trailing blanks removed.
struct Request {
  RequestKind kind = RequestKind::Invalid;
  std::string ruName;
  std::vector<Message> messages;
  std::string mid, lterm, dest, userId, group;
  bool conversation = false;
  bool sync = false;
  bool nonPersistent = false;
  uint8_t passDataFlags = 0;
  std::array<uint8_t, 16> convId{};
  std::vector<Violation> violations;
  std::vector<std::string> notes;  // oddities that break no rule, for the log

  bool ok() const { return violations.empty(); }
  void violate(std::string_view reason, std::string text);
};

// Decodes `frame` (the whole request, prefix included) and checks every field against its
// rule or default.  `txrName` is the destination every message must name.
Request parseRequest(std::span<const uint8_t> frame, std::string_view txrName);

}  // namespace hostsim
