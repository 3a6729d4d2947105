/*
 * Checks one request frame and turns it into a Request holding its kind, the values it carries and
 * a list of violations. parseRequest drives the work: the prefix comes first, then splitMessages
 * cuts the rest into messages, and the first message's type picks checkData or checkControl. A
 * broken rule is recorded through Request::violate and checking goes on, so one frame can report
 * several; parsing gives up early when the prefix is cut short, the chain cannot be walked or the
 * kind cannot be told. Layout tables give field positions and defaults, and the checks name the
 * fields that may differ.
 */
#include "check.h"

#include <algorithm>
#include <cstdio>

#include "codepage.h"

namespace hostsim {
namespace {

// Shows at most 16 bytes so that a violation text stays short; 20 bytes print as 16 pairs followed
// by " ...".
std::string hexBytes(std::span<const uint8_t> b) {
  std::string out;
  char buf[4];
  size_t n = std::min<size_t>(b.size(), 16);
  for (size_t i = 0; i < n; ++i) {
    std::snprintf(buf, sizeof buf, "%02x", b[i]);
    if (i) out.push_back(' ');
    out += buf;
  }
  if (b.size() > n) out += " ...";
  return out;
}

std::string hex2(unsigned v) {
  char buf[8];
  std::snprintf(buf, sizeof buf, "0x%02X", v);
  return buf;
}

// Indexes count from 0 in the code and from 1 in the texts, so index 0 reads "message 1" plus the
// layout's name.
std::string where(size_t index, const Layout& layout) {
  return "message " + std::to_string(index + 1) + " " + std::string(layout.name);
}

bool contains(std::initializer_list<std::string_view> names, std::string_view n) {
  return std::find(names.begin(), names.end(), n) != names.end();
}

// Every field of `seg` not named in `skip` must hold its default.
void compareDefault(Request& r, std::span<const uint8_t> seg, const Layout& layout,
                    std::initializer_list<std::string_view> skip, std::string_view reason,
                    const std::string& place) {
  // `seg` must cover the whole layout, since subspan does not check its bounds. Callers therefore
  // test for an absent segment before they come here.
  Bytes image = defaultImage(layout);
  for (const Field& f : layout.fields) {
    // A skipped field gets no check at all here; the caller has to check it separately if its
    // value matters.
    if (contains(skip, f.name)) continue;
    auto got = seg.subspan(f.offset, f.size);
    auto want = std::span<const uint8_t>(image).subspan(f.offset, f.size);
    if (!std::equal(got.begin(), got.end(), want.begin()))
      r.violate(reason, place + " field " + std::string(f.name) + " is " + hexBytes(got) +
                            ", expected " + hexBytes(want));
  }
}

// A name field: printable text, left-aligned, blanks only after its last character.
bool nameShape(std::string_view text, bool mayBeBlank) {
  // Once a blank has been seen, a further character fails the name: "AB  " passes, while "A B" and
  // " AB" do not.
  bool blankSeen = false;
  size_t used = 0;
  for (char c : text) {
    auto u = static_cast<unsigned char>(c);
    if (c == ' ') {
      blankSeen = true;
      continue;
    }
    // Host names are plain printable characters; text sent unconverted (ASCII read as
    // EBCDIC) shows up as control or national characters.
    if (blankSeen || u < 0x21 || u > 0x7E) return false;
    ++used;
  }
  // Reached only by text that is all blank, empty or well formed, so `used` is 0 exactly when
  // there is no name.
  return mayBeBlank || used > 0;
}

void checkName(Request& r, std::span<const uint8_t> seg, const Layout& layout,
               std::string_view name, bool mayBeBlank, std::string_view reason,
               const std::string& place) {
  std::string text = getText(seg, layout, name);
  if (!nameShape(text, mayBeBlank))
    r.violate(reason, place + " field " + std::string(name) + " is not a " +
                          (mayBeBlank ? "" : "non-blank ") +
                          "left-aligned name: " + hexBytes(getRaw(seg, layout, name)));
}

void checkByteIn(Request& r, std::span<const uint8_t> seg, const Layout& layout,
                 std::string_view name, std::initializer_list<uint8_t> allowed,
                 std::string_view reason, const std::string& place) {
  // The value is narrowed to its low byte, so this suits one-byte fields only.
  auto v = static_cast<uint8_t>(getNumber(seg, layout, name));
  if (std::find(allowed.begin(), allowed.end(), v) != allowed.end()) return;
  std::string list;
  // Joins the allowed values for the text, for example "0x00 or 0x80".
  for (uint8_t a : allowed) list += (list.empty() ? "" : " or ") + hex2(a);
  r.violate(reason,
            place + " field " + std::string(name) + " is " + hex2(v) + ", expected " + list);
}

// Also true for an empty span.
bool allBytes(std::span<const uint8_t> b, uint8_t v) {
  return std::all_of(b.begin(), b.end(), [v](uint8_t x) { return x == v; });
}

// Needs a frame of at least kRequestPrefixSize bytes, which parseRequest ensures before the call.
void checkPrefix(Request& r, std::span<const uint8_t> frame) {
  auto prefix = frame.first(kRequestPrefixSize);
  uint32_t total = getU32(prefix, 0);
  // The length field counts the whole frame, prefix included. A mismatch is only reported:
  // splitMessages goes by the real frame size and never by this field.
  if (total != frame.size())
    r.violate("PFXLEN", "request prefix totalLength is " + std::to_string(total) + ", frame has " +
                            std::to_string(frame.size()) + " bytes");
  if (getU16(prefix, 4) != 28)
    r.violate("PFXLEN", "request prefix prefixLength is " + std::to_string(getU16(prefix, 4)) +
                            ", expected 28");
  // The three skipped fields have checks of their own around this call, with more specific reasons
  // or texts.
  compareDefault(r, prefix, kRequestPrefix, {"totalLength", "prefixLength", "ruName"}, "PFXFMT",
                 "request prefix");
  // Stored before its shape is checked, so the request carries the name even when it is reported
  // as malformed.
  r.ruName = trimRight(getText(prefix, kRequestPrefix, "ruName"));
  if (!nameShape(getText(prefix, kRequestPrefix, "ruName"), false))
    r.violate("RUNAME", "request prefix ruName is not a non-blank left-aligned name: " +
                            hexBytes(getRaw(prefix, kRequestPrefix, "ruName")));
}

// Splits the frame into messages by their segment flags and LL; false when the chain
// cannot be walked (the later checks would read garbage).
bool splitMessages(Request& r, std::span<const uint8_t> frame) {
  size_t off = kRequestPrefixSize;
  bool lastSeen = false;
  // Each round moves `off` forward by at least one MCI, so the walk ends. It stops at the first
  // message marked last, even when bytes remain; those are reported after the loop.
  while (off < frame.size() && !lastSeen) {
    size_t index = r.messages.size();
    std::string place = "message " + std::to_string(index + 1);
    if (frame.size() - off < kMciSize) {
      r.violate("MSGSHORT", place + " at offset " + std::to_string(off) + ": " +
                                std::to_string(frame.size() - off) + " bytes left, MCI needs 32");
      return false;
    }
    // The segments of a message are views into `frame`, not copies, so the frame's bytes must
    // outlive any use of them.
    Message m;
    m.offset = off;
    m.mci = frame.subspan(off, kMciSize);
    uint8_t flags = m.mci[15];
    // Unknown bits do not stop the walk, because only the known flags decide which segments
    // follow.
    if (flags & 0x0F)
      r.violate("SEGFLAGS", place + " MCI segmentFlags " + hex2(flags) + " has unknown bits");
    size_t pos = off + kMciSize;
    // Cuts the next `size` bytes off at `pos`. `pos` never exceeds the frame size, so the
    // subtraction cannot wrap around.
    auto take = [&](uint16_t size, std::span<const uint8_t>& out, const char* what) {
      if (frame.size() - pos < size) {
        r.violate("MSGSHORT", place + " " + what + " runs past the end of the frame");
        return false;
      }
      out = frame.subspan(pos, size);
      pos += size;
      return true;
    };
    // The order of these steps is the order of the segments in the frame. A segment whose flag is
    // off takes no bytes and its span stays empty, which later checks use as the sign that it is
    // absent.
    if ((flags & kHasState) && !take(kStateSize, m.state, "state data")) return false;
    if ((flags & kHasSecurity) && !take(kSecSize, m.security, "security data")) return false;
    if ((flags & kHasUserData) && !take(kUsdSize, m.userData, "user data")) return false;
    if (flags & kHasAppl) {
      // The four bytes of LL and ZZ must be there before either is read.
      if (frame.size() - pos < kApplPrefixSize) {
        r.violate("MSGSHORT", place + " application data prefix runs past the end of the frame");
        return false;
      }
      uint16_t ll = getU16(frame, pos);
      // LL counts its own four-byte prefix. LL 10 means 6 bytes of data, LL 4 means none, and
      // anything lower would make the data size below wrap around.
      if (ll < kApplPrefixSize || frame.size() - pos < ll) {
        r.violate("APPLLEN",
                  place + " application data LL " + std::to_string(ll) +
                      (ll < kApplPrefixSize ? " is below 4" : " runs past the end of the frame"));
        return false;
      }
      // ZZ plays no part in finding the next message, so a wrong value is reported and the walk
      // goes on.
      if (getU16(frame, pos + 2) != 0)
        r.violate("APPLLEN", place + " application data ZZ is " +
                                 std::to_string(getU16(frame, pos + 2)) + ", expected 0");
      m.hasAppl = true;
      m.appl = frame.subspan(pos + kApplPrefixSize, ll - kApplPrefixSize);
      pos += ll;
    }
    m.size = pos - off;
    // Only the last bit is looked at here; checkMciCommon later compares the complete chainFlags
    // byte.
    lastSeen = (m.mci[14] & kLast) != 0;
    r.messages.push_back(m);
    off = pos;
  }
  // Happens when the frame consists of the prefix alone.
  if (r.messages.empty()) {
    r.violate("CHAIN", "request holds no message");
    return false;
  }
  // The bytes ran out exactly at a message boundary, but no message closed the chain.
  if (!lastSeen) {
    r.violate("CHAIN", "the frame ends before a message marked last");
    return false;
  }
  // `off` stands just behind the last message, so any difference is surplus bytes.
  if (off != frame.size()) {
    r.violate("CHAIN",
              std::to_string(frame.size() - off) + " bytes follow the message marked last");
    return false;
  }
  return true;
}

// Checks the MCI parts that follow from a message's place in the request. The message type,
// response flags and commit flags depend on the request kind and are left to the callers.
void checkMciCommon(Request& r, const Message& m, size_t index, uint8_t chain, uint8_t segFlags,
                    uint16_t segNo) {
  std::string place = where(index, kMci);
  compareDefault(r, m.mci, kMci,
                 {"messageType", "responseFlags", "commitFlags", "chainFlags", "segmentFlags",
                  "segmentNumber"},
                 "MCIFIELD", place);
  // The whole byte must match, so an extra bit is a violation as much as a missing one.
  if (m.mci[14] != chain)
    r.violate("CHAIN", place + " chainFlags " + hex2(m.mci[14]) + ", expected " + hex2(chain));
  if (m.mci[15] != segFlags)
    r.violate("SEGFLAGS",
              place + " segmentFlags " + hex2(m.mci[15]) + ", expected " + hex2(segFlags));
  uint16_t no = getU16(m.mci, 28);
  if (no != segNo)
    r.violate("SEGNO", place + " segmentNumber " + std::to_string(no) + ", expected " +
                           std::to_string(segNo));
}

void checkDest(Request& r, const Message& m, std::string_view txrName, const std::string& place) {
  std::string dest = getText(m.userData, kUserData, "destinationName");
  // The field is compared at its full width of 8, so "ABC" has to arrive as "ABC" and five blanks.
  if (dest != padRight(txrName, 8))
    r.violate("DESTNAME", place + " destinationName \"" + trimRight(dest) + "\", expected \"" +
                              std::string(txrName) + "\"");
}

void checkData(Request& r, std::string_view txrName) {
  size_t n = r.messages.size();
  for (size_t i = 0; i < n; ++i) {
    const Message& m = r.messages[i];
    // One message must be first and last at once; three messages must be first, middle and last,
    // with segment numbers 1, 2 and 3.
    uint8_t chain = n == 1 ? (kFirst | kLast) : i == 0 ? kFirst : i + 1 == n ? kLast : kMiddle;
    // Only the first message carries state, security and user data; continuations hold application
    // data alone.
    uint8_t segFlags = i == 0 ? (kHasState | kHasSecurity | kHasUserData | kHasAppl) : kHasAppl;
    checkMciCommon(r, m, i, chain, segFlags, static_cast<uint16_t>(i + 1));
    std::string place = where(i, kMci);
    if (m.mci[2] != 0)
      r.violate("MSGTYPE", place + " responseFlags " + hex2(m.mci[2]) + " on a data message");
    if (m.mci[3] != 0)
      r.violate("MSGTYPE", place + " commitFlags " + hex2(m.mci[3]) + " on a data message");
    // A continuation must have the transaction type even when the first message has the data type.
    // The first message's own type is checked further down against its state flags.
    if (i > 0 && m.mci[1] != kTypeTransaction)
      r.violate("MSGTYPE",
                place + " messageType " + hex2(m.mci[1]) + " on a continuation, expected 0x40");
  }
  const Message& first = r.messages[0];
  // checkMciCommon has already reported the missing segment through its flags. Returning here
  // keeps the field reads below from running past an empty span.
  if (first.state.empty() || first.security.empty() || first.userData.empty()) return;

  std::string sp = where(0, kState);
  compareDefault(r, first.state, kState,
                 {"stateFlags", "syncFlags", "descriptorName", "conversationId", "ltermName"},
                 "STATEFLD", sp);
  checkByteIn(r, first.state, kState, "stateFlags", {0x00, 0x80}, "STATEFLD", sp);
  checkByteIn(r, first.state, kState, "syncFlags", {0x00, 0x01}, "STATEFLD", sp);
  checkName(r, first.state, kState, "descriptorName", false, "MIDNAME", sp);
  checkName(r, first.state, kState, "ltermName", true, "STATEFLD", sp);
  // Only the exact value 0x80 turns this on; any other value leaves it false, and checkByteIn has
  // reported it unless it is 0x00.
  r.conversation = first.state[2] == 0x80;
  r.sync = first.state[4] == 0x01;
  r.mid = trimRight(getText(first.state, kState, "descriptorName"));
  r.lterm = trimRight(getText(first.state, kState, "ltermName"));
  auto id = getRaw(first.state, kState, "conversationId");
  // The copy does not check the target's size, so convId must hold at least as many bytes as the
  // conversationId field.
  std::copy(id.begin(), id.end(), r.convId.begin());
  uint8_t type = first.mci[1];
  // The state flags decide which type is right: a conversation needs the data type, any other
  // request the transaction type.
  uint8_t wantType = r.conversation ? kTypeData : kTypeTransaction;
  if (type != wantType)
    r.violate("CONVFLAG", where(0, kMci) + " messageType " + hex2(type) + " with stateFlags " +
                              hex2(first.state[2]) + ", expected " + hex2(wantType));
  // A conversation's first request may carry any identifier the client holds (16 blanks
  // from the driver); the host starts a new conversation and ignores it.
  if (!r.conversation && !allBytes(id, 0x00) && !allBytes(id, 0x20))
    r.notes.push_back(sp + " conversationId " + hexBytes(id) +
                      " without the conversation flag (ignored)");

  std::string cp = where(0, kSecurity);
  compareDefault(r, first.security, kSecurity, {"userId", "groupName"}, "SECFLD", cp);
  // Both names may be all blank, but a name that is present has to be left-aligned and printable.
  checkName(r, first.security, kSecurity, "userId", true, "SECFLD", cp);
  checkName(r, first.security, kSecurity, "groupName", true, "SECFLD", cp);
  r.userId = trimRight(getText(first.security, kSecurity, "userId"));
  r.group = trimRight(getText(first.security, kSecurity, "groupName"));

  std::string up = where(0, kUserData);
  // passTicket is exempt from the default and has no check of its own here, so its content never
  // causes a violation.
  compareDefault(r, first.userData, kUserData,
                 {"destinationName", "passTicket", "socketFlags", "passDataFlags"}, "USDFIELD", up);
  checkDest(r, first, txrName, up);
  checkByteIn(r, first.userData, kUserData, "socketFlags", {0x00, 0x40}, "USDFIELD", up);
  checkByteIn(r, first.userData, kUserData, "passDataFlags", {0x01, 0x02}, "USDFIELD", up);
  // The raw byte is kept even if the check above rejected it.
  r.passDataFlags = first.userData[61];
  r.nonPersistent = first.userData[60] == 0x40;
  r.dest = trimRight(getText(first.userData, kUserData, "destinationName"));
}

// Handles the four kinds without application data: Ack, Nack, Commit and Abort. r.kind must be set
// before the call, since the texts and the state checks depend on it.
void checkControl(Request& r, std::string_view txrName) {
  if (r.messages.size() != 1) {
    r.violate("CHAIN", std::string("a ") + kindName(r.kind) +
                           " request must hold one message, it holds " +
                           std::to_string(r.messages.size()));
    return;
  }
  const Message& m = r.messages[0];
  checkMciCommon(r, m, 0, kFirst | kLast, kHasState | kHasSecurity | kHasUserData, 1);
  // Same guard as in checkData: the absent segment is already reported, and its fields cannot be
  // read.
  if (m.state.empty() || m.security.empty() || m.userData.empty()) return;
  bool exit = r.kind == RequestKind::Commit || r.kind == RequestKind::Abort;
  std::string sp = where(0, kState);
  // Commit and Abort may name a conversation and an lterm, whereas the state data of an Ack or
  // Nack must hold nothing but defaults.
  if (exit) {
    compareDefault(r, m.state, kState, {"stateFlags", "conversationId", "ltermName"}, "STATEFLD",
                   sp);
    checkByteIn(r, m.state, kState, "stateFlags", {0x00, 0x80}, "STATEFLD", sp);
    checkName(r, m.state, kState, "ltermName", true, "STATEFLD", sp);
    r.conversation = m.state[2] == 0x80;
    auto id = getRaw(m.state, kState, "conversationId");
    std::copy(id.begin(), id.end(), r.convId.begin());
    // Stricter than for data requests: without the conversation flag the identifier must be all
    // zero bytes. Sixteen blanks, which checkData accepts, are a violation here.
    if (!r.conversation && !allBytes(id, 0x00))
      r.violate("CONVFLAG", sp + " conversationId set without the conversation flag");
    r.lterm = trimRight(getText(m.state, kState, "ltermName"));
  } else {
    compareDefault(r, m.state, kState, {}, "STATEFLD", sp);
  }
  // No field is exempt, so a control request must not carry a user or group.
  compareDefault(r, m.security, kSecurity, {}, "SECFLD", where(0, kSecurity));
  std::string up = where(0, kUserData);
  compareDefault(r, m.userData, kUserData, {"destinationName"}, "USDFIELD", up);
  checkDest(r, m, txrName, up);
  r.dest = trimRight(getText(m.userData, kUserData, "destinationName"));
}

}  // namespace

const char* kindName(RequestKind kind) {
  // There is no default label, so a compiler can warn when a new kind lacks a case. Invalid, and
  // any value outside the enumeration, falls through to the return below.
  switch (kind) {
    case RequestKind::Data:
      return "DATA";
    case RequestKind::Ack:
      return "ACK";
    case RequestKind::Nack:
      return "NACK";
    case RequestKind::Commit:
      return "EXIT-COMMIT";
    case RequestKind::Abort:
      return "EXIT-ABORT";
    case RequestKind::Invalid:
      break;
  }
  return "INVALID";
}

void Request::violate(std::string_view reason, std::string text) {
  // Reasons are padded to 8 characters, so "CHAIN" is stored with three blanks and code comparing
  // reasons must allow for them.
  violations.push_back({padRight(reason, 8), std::move(text)});
}

Request parseRequest(std::span<const uint8_t> frame, std::string_view txrName) {
  Request r;
  // Has to come first, because checkPrefix takes the prefix from the frame without testing its
  // size.
  if (frame.size() < kRequestPrefixSize) {
    r.violate("PFXLEN", "request of " + std::to_string(frame.size()) +
                            " bytes is shorter than the 32-byte request prefix");
    return r;
  }
  checkPrefix(r, frame);
  // Beyond this point there is at least one message and the chain ends exactly at the end of the
  // frame, so messages[0] can be read.
  if (!splitMessages(r, frame)) return r;
  const Message& first = r.messages[0];
  uint8_t type = first.mci[1];
  std::string place = where(0, kMci);
  if (type == kTypeTransaction || type == kTypeData) {
    r.kind = RequestKind::Data;
    checkData(r, txrName);
  } else if (type == kTypeResponse) {
    uint8_t rsp = first.mci[2];
    // Exactly one of the two values is accepted; 0xC0, with both bits set, would leave it open
    // whether this is an Ack or a Nack.
    if (rsp != 0x80 && rsp != 0x40) {
      r.violate("MSGTYPE",
                place + " responseFlags " + hex2(rsp) + " on a response, expected 0x80 or 0x40");
      return r;
    }
    r.kind = rsp == 0x80 ? RequestKind::Ack : RequestKind::Nack;
    if (first.mci[3] != 0)
      r.violate("MSGTYPE", place + " commitFlags " + hex2(first.mci[3]) + " on a response");
    checkControl(r, txrName);
  } else if (type == kTypeExit) {
    uint8_t commit = first.mci[3];
    // As for responses, a byte that is neither value leaves the kind undecided, so the remaining
    // checks are not run.
    if (commit != 0x80 && commit != 0x40) {
      r.violate("MSGTYPE",
                place + " commitFlags " + hex2(commit) + " on an exit, expected 0x80 or 0x40");
      return r;
    }
    r.kind = commit == 0x80 ? RequestKind::Commit : RequestKind::Abort;
    if (first.mci[2] != 0)
      r.violate("MSGTYPE", place + " responseFlags " + hex2(first.mci[2]) + " on an exit");
    checkControl(r, txrName);
  } else {
    // Types are compared as whole bytes, so a combination such as 0xC0 ends up here too.
    r.violate("MSGTYPE", place + " messageType " + hex2(type) + " is not 0x40, 0x80, 0x20 or 0x08");
  }
  return r;
}

}  // namespace hostsim
