/*
 * Answers a client's requests the way the transaction programs of a host would, from screens and
 * data records held in memory. Host::run takes one request through fixed steps: read the code,
 * find the transaction and screen, check the request against them, decode the input, then call the
 * handler named in the definitions. Violations are collected on the request, and a handler runs
 * only when there are none. Records and open conversations are shared by all requests and guarded
 * by mu_, which run holds while a handler works. Conversations live from the first acctcnv reply
 * to its last screen, or until exitConversation ends them.
 */
#include "host.h"

#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <ctime>

#include "codepage.h"

namespace hostsim {
namespace {

// Looks through all segments of a screen. validate uses it for input, where a handler finds a
// field by name whichever segment carried it.
bool hasField(const std::vector<SegmentDef>& segs, std::string_view name) {
  for (const SegmentDef& s : segs)
    for (const FieldDef& f : s)
      if (f.name == name) return true;
  return false;
}

// Looks in one segment only. validate uses it for output, because handlers fill a given segment by
// its index.
bool hasField(const SegmentDef& s, std::string_view name) {
  return std::any_of(s.begin(), s.end(), [&](const FieldDef& f) { return f.name == name; });
}

// Lays the values out in the order and widths of the layout. A field without a value becomes
// blanks, so handlers set only what they know, and a value whose name is not in the layout is
// ignored.
Bytes buildSegment(const SegmentDef& layout, const std::map<std::string, std::string>& values) {
  std::string text;
  for (const FieldDef& f : layout) {
    auto it = values.find(f.name);
    text +=
        padRight(it == values.end() ? std::string_view{} : std::string_view(it->second), f.length);
  }
  return toHost(text);
}

std::string trimBoth(std::string_view s) {
  while (!s.empty() && s.front() == ' ') s.remove_prefix(1);
  while (!s.empty() && s.back() == ' ') s.remove_suffix(1);
  return std::string(s);
}

// Pads on the left: "12" with width 6 and '0' gives "000012". A text that is too long loses its
// leading characters and keeps the last ones, so the result always has exactly the given width.
std::string rightAlign(const std::string& s, size_t width, char fill) {
  if (s.size() >= width) return s.substr(s.size() - width);
  return std::string(width - s.size(), fill) + s;
}

// False for an empty string, so callers need no separate check for a blank field.
bool digitsOnly(const std::string& s) {
  return !s.empty() && std::all_of(s.begin(), s.end(), [](char c) { return c >= '0' && c <= '9'; });
}

const char* const kPromptAmount = "ENTER AMOUNT TO DEPOSIT";
const char* const kPromptConfirm = "CONFIRM DEPOSIT (Y/N)";
const char* const kPromptBadAmount = "INVALID AMOUNT - ENTER N TO CANCEL";

}  // namespace

// What one handler demands of its screens and of a request. validate checks the definitions
// against it once, and run reads the two flags for each request to decide which checks and
// decoding to do.
struct Host::Handler {
  std::string_view name;
  size_t screens;  // 0: any number
  // Per screen: the input fields and the output fields of each output segment, "" = none.
  std::vector<std::vector<std::string_view>> fields;
  Outcome (Host::*run)(const Call&);
  bool checksMid = true;   // the request's MID must name the screen
  bool readsInput = true;  // the input segments are read into fields by the screen's layout
};

// In a field list the first "|" ends the input fields and each later one moves to the next output
// segment. For ordlist, CUSTNAME must therefore be in output segment 0 and ORDNO in segment 1. The
// table is static, so the pointers findHandler returns stay valid.
const std::vector<Host::Handler>& Host::handlers() {
  static const std::vector<Handler> rules = {
      {"partinq",
       1,
       {{"PARTNO", "|", "PARTNO", "DESCR", "QTY", "PRICE", "LOCATION"}},
       &Host::partinq},
      {"ordlist",
       1,
       {{"CUSTNO", "|", "CUSTNO", "CUSTNAME", "|", "ORDNO", "ORDDATE", "AMOUNT", "STATUS"}},
       &Host::ordlist},
      {"acctcnv",
       3,
       {{"ACCTNO", "|", "ACCTNO", "NAME", "BALANCE", "PROMPT"},
        {"AMOUNT", "|", "ACCTNO", "OLDBAL", "NEWBAL", "PROMPT"},
        {"CONFIRM", "|", "MESSAGE"}},
       &Host::acctcnv},
      {"status", 1, {{"SYSTEM", "|", "LINE"}}, &Host::status},
      {"partupd", 1, {{"PARTNO", "QTY", "|", "PARTNO", "QTY", "MESSAGE"}}, &Host::partupd},
      {"echo", 0, {}, &Host::echo, false, false},
      {"greet", 1, {{"NAME", "|", "GREETING", "NAME"}}, &Host::greet, true, false},
  };
  return rules;
}

const Host::Handler* Host::findHandler(std::string_view name) {
  for (const Handler& h : handlers())
    if (h.name == name) return &h;
  return nullptr;
}

// Converts a decimal text to cents without floating point. Outer blanks and one leading plus are
// dropped, and either side of the point may be missing, but not both. Returns false and leaves
// cents untouched for anything else.
bool parseMoney(const std::string& text, int64_t& cents) {
  std::string s = trimBoth(text);
  if (!s.empty() && s[0] == '+') s.erase(0, 1);
  auto dot = s.find('.');
  std::string whole = s.substr(0, dot);
  std::string frac = dot == std::string::npos ? "" : s.substr(dot + 1);
  if (whole.empty() && frac.empty()) return false;
  // At most 12 digits before the point keeps both stoll and the multiplication by 100 far inside
  // 64 bits.
  if ((!whole.empty() && !digitsOnly(whole)) || frac.size() > 2 ||
      (!frac.empty() && !digitsOnly(frac)) || whole.size() > 12)
    return false;
  // A short fraction is filled on the right: "3.5" has the fraction "5", which becomes "50" and
  // gives 350 cents. Without this it would count as 5 cents.
  frac.resize(2, '0');
  cents = (whole.empty() ? 0 : std::stoll(whole)) * 100 + std::stoll(frac);
  return true;
}

// The sign is written separately because the whole part of a small negative amount is 0 and would
// lose it: -5 cents gives "-0.05".
std::string formatMoney(int64_t cents) {
  char buf[32];
  std::snprintf(buf, sizeof buf, "%s%lld.%02lld", cents < 0 ? "-" : "",
                static_cast<long long>(std::llabs(cents) / 100),
                static_cast<long long>(std::llabs(cents) % 100));
  return buf;
}

Host::Host(Definitions defs) : defs_(std::move(defs)) {
  auto now = std::chrono::system_clock::now().time_since_epoch();
  // Start time and process ID are mixed so that hosts started in the same second can still differ.
  // newConversationId uses only the low 24 bits.
  salt_ = static_cast<uint32_t>(std::chrono::duration_cast<std::chrono::seconds>(now).count()) ^
          (static_cast<uint32_t>(getpid()) << 16);
}

// Stops at the first transaction that does not fit its handler and describes it in error. Handlers
// rely on this check: they index output segments and fetch input fields with at(), which throws
// for a name that was never filled.
bool Host::validate(std::string& error) const {
  for (const Transaction& t : defs_.transactions) {
    const Handler* rule = findHandler(t.handler);
    if (!rule) {
      error = "transaction " + t.code + ": unknown handler \"" + t.handler + "\"";
      return false;
    }
    if (rule->screens && t.screens.size() != rule->screens) {
      error = "transaction " + t.code + ": handler " + t.handler + " needs " +
              std::to_string(rule->screens) + " screens";
      return false;
    }
    for (size_t i = 0; i < t.screens.size(); ++i) {
      const Screen& s = t.screens[i];
      if (s.input.empty() || s.output.empty()) {
        error = "transaction " + t.code + ": screen " + s.mid + " needs input and output";
        return false;
      }
      // A handler without field lists, such as echo, takes whatever the screen defines.
      if (i >= rule->fields.size()) continue;
      size_t out = 0;
      bool inInput = true;
      for (std::string_view f : rule->fields[i]) {
        if (f == "|") {
          // The first bar only leaves the input part, so out stays 0 for the first output segment
          // and grows from the second bar on.
          if (!inInput) ++out;
          inInput = false;
          continue;
        }
        bool ok =
            inInput ? hasField(s.input, f) : out < s.output.size() && hasField(s.output[out], f);
        if (!ok) {
          error = "transaction " + t.code + ": screen " + s.mid + " lacks " +
                  (inInput ? "input" : "output") + " field " + std::string(f);
          return false;
        }
      }
    }
  }
  return true;
}

// The first value of a row is its key, and the first match wins when keys repeat. The pointer
// leads into the shared records, so changes made through it are seen by later requests, and
// callers must hold mu_.
std::vector<std::string>* Host::findRecord(const std::string& table, const std::string& key) {
  auto it = defs_.records.find(table);
  if (it == defs_.records.end()) return nullptr;
  for (auto& row : it->second)
    if (!row.empty() && row[0] == key) return &row;
  return nullptr;
}

size_t Host::openConversations() const {
  std::lock_guard lock(mu_);
  return conversations_.size();
}

// Second half: bytes 2-3 carry a 12-bit number that differs for every ID handed out in the
// same hundredth of a second (b2 below 81), byte 4 the hour plus 24 times the day modulo 4
// (below 100), bytes 5-7 minutes, seconds and hundredths.  When more than 1296 IDs fall
// into one hundredth the stamp moves on by one hundredth, so the eight-character name made
// from bytes 2-7 never repeats within four days.  The first half holds a per-process salt and
// a counter, so whole IDs never repeat.
ConvId Host::newConversationId() {
  using namespace std::chrono;
  int64_t tick = duration_cast<milliseconds>(system_clock::now().time_since_epoch()).count() / 10;
  // If the clock was set back, numbering continues from the last stamp used. Going back could hand
  // out a stamp and number already given away.
  if (tick < lastTick_) tick = lastTick_;
  if (tick == lastTick_) {
    // The first ID of a stamp has number 0, so 0 to 1295 make 1296 IDs and the next one moves to
    // the following hundredth. 1296 is 36 times 36, the count of values two radix-36 digits can
    // show.
    if (++inTick_ >= 1296) {
      ++tick;
      inTick_ = 0;
    }
  } else {
    inTick_ = 0;
  }
  lastTick_ = tick;
  ++idCounter_;
  time_t secs = static_cast<time_t>(tick / 100);
  std::tm tm{};
  localtime_r(&secs, &tm);
  // Days are counted in local time so that the day changes together with tm_hour. With UTC days
  // the pair of day and hour could repeat or jump around midnight.
  int64_t day = static_cast<int64_t>(secs + tm.tm_gmtoff) / 86400;
  ConvId id{};
  id[0] = 0xE9;  // never all zeros or all blanks
  id[1] = static_cast<uint8_t>(salt_ >> 16);
  id[2] = static_cast<uint8_t>(salt_ >> 8);
  id[3] = static_cast<uint8_t>(salt_);
  // The low 32 bits of the counter, highest byte first. Bits 32 to 47 follow in bytes 8 and 9.
  for (int i = 0; i < 4; ++i)
    id[4 + static_cast<size_t>(i)] = static_cast<uint8_t>(idCounter_ >> (24 - 8 * i));
  id[8] = static_cast<uint8_t>(idCounter_ >> 40);
  id[9] = static_cast<uint8_t>(idCounter_ >> 32);
  // The upper bits of the number within the stamp. For 291 (hex 123) this byte is 18 (hex 12), and
  // the 3 goes to the high half of the next byte, whose low half comes from the counter.
  id[10] = static_cast<uint8_t>(inTick_ >> 4);
  id[11] = static_cast<uint8_t>(((inTick_ & 0x0F) << 4) | (idCounter_ & 0x0F));
  id[12] = static_cast<uint8_t>(tm.tm_hour + 24 * (day % 4));
  id[13] = static_cast<uint8_t>(tm.tm_min);
  id[14] = static_cast<uint8_t>(tm.tm_sec);
  id[15] = static_cast<uint8_t>(tick % 100);
  return id;
}

// Raises bytes of an ID past their normal ranges so that the name made from it grows longer. Byte
// 12 is at most 95 and byte 10 at most 80, so the sums stay below 256. The open conversation moves
// to the new ID, since the client will send that one back.
ConvId Host::widenConversationId(const ConvId& id, int nameLength) {
  std::lock_guard lock(mu_);
  ConvId wide = id;
  wide[12] = static_cast<uint8_t>(wide[12] + 100);                       // three digits
  if (nameLength >= 10) wide[10] = static_cast<uint8_t>(wide[10] + 81);  // three radix-36 digits
  if (auto it = conversations_.find(id); it != conversations_.end()) {
    // Copied before the erase, which ends the life of the entry that the iterator refers to.
    Conversation c = it->second;
    conversations_.erase(it);
    conversations_[wide] = c;
  }
  return wide;
}

namespace {

// The transaction code: the first 8 bytes of message 1's application data.  False with a
// violation when it holds fewer.
bool readCode(Request& req, Outcome& o) {
  const Message& first = req.messages[0];
  // Later steps cut these 8 bytes off message 1 without checking its length again, so this test
  // has to come first.
  if (first.appl.size() < 8) {
    req.violate("INPUTLEN", "message 1 application data holds " +
                                std::to_string(first.appl.size()) +
                                " bytes, fewer than the 8-byte transaction code");
    return false;
  }
  o.code = trimRight(fromHost(first.appl.first(8)));
  return true;
}

}  // namespace

// The transaction and screen the request answers: the next screen of its conversation, or
// the first of the transaction its code names.  False with `o` the answer when there is none.
bool Host::findTarget(Outcome& o, Call& call) {
  Request& req = call.req;
  if (req.conversation) {
    auto it = conversations_.find(req.convId);
    if (it == conversations_.end()) {
      o.kind = Outcome::Kind::RovaError;
      o.returnCode = kUnknownConvReturnCode;
      o.reason = kUnknownConvReason;
      o.note = "unknown conversation";
      return false;
    }
    // Points at the key inside the table and is usable only while the conversation stays there.
    call.convId = &it->first;
    // The stored code decides which transaction continues. A different code in the request is
    // recorded as a violation but does not switch the transaction.
    call.transaction = defs_.find(it->second.code);
    call.screenIndex = it->second.nextScreen;
    if (o.code != it->second.code)
      req.violate("CONVTRAN",
                  "transaction code \"" + o.code + "\" in conversation of " + it->second.code);
  } else {
    call.transaction = defs_.find(o.code);
    // An unknown code is no protocol violation: the client gets an ordinary one-segment screen
    // with the message, and false only keeps run from calling a handler.
    if (!call.transaction) {
      o.mod = "ZTKMO1";
      o.segments.push_back(toHost(padRight("TRANSACTION " + o.code + " NOT DEFINED", 79)));
      o.note = "undefined transaction";
      return false;
    }
  }
  if (!call.transaction || call.screenIndex >= call.transaction->screens.size()) {
    req.violate("CONVTRAN", "conversation has no next screen");
    return false;
  }
  return true;
}

// The screen's MID and the transaction's synchronisation level against the request's.
void Host::checkScreen(const Handler* handler, Call& call) {
  Request& req = call.req;
  const Transaction* t = call.transaction;
  const Screen& screen = call.screen();
  // Without a known handler the MID is still checked. Handlers that clear checksMid, such as echo,
  // accept any MID.
  if ((handler == nullptr || handler->checksMid) && req.mid != screen.mid)
    req.violate("MIDNAME", "MID \"" + req.mid + "\", expected \"" + screen.mid + "\" for " +
                               t->code + " screen " + std::to_string(call.screenIndex + 1));
  if (t->sync == SyncRule::Confirm && !req.sync)
    req.violate(
        "SYNCREQ",
        t->code + " runs under synchronisation level CONFIRM; the request lacks the sync flag");
  if (t->sync == SyncRule::None && req.sync)
    req.violate("SYNCREQ",
                t->code + " runs without synchronisation; the request carries the sync flag");
}

// The input segments into fields by the screen's layout, one segment per input message.
void Host::readInput(Call& call) {
  Request& req = call.req;
  const Screen& screen = call.screen();
  if (req.messages.size() != screen.input.size())
    req.violate("SEGCOUNT", std::to_string(req.messages.size()) + " input segments, " + screen.mid +
                                " has " + std::to_string(screen.input.size()));
  // Runs to the shorter of the two counts, so after a count mismatch the segments that do exist
  // are still checked for length.
  for (size_t i = 0; i < req.messages.size() && i < screen.input.size(); ++i) {
    std::span<const uint8_t> data = req.messages[i].appl;
    // Only message 1 starts with the 8-byte transaction code. The layouts describe the fields
    // after it.
    if (i == 0) data = data.subspan(8);
    size_t want = segmentLength(screen.input[i]);
    // Lengths must match exactly, since fields are cut out by position alone. A segment of another
    // length is skipped whole, which also keeps subspan inside the data.
    if (data.size() != want) {
      req.violate("INPUTLEN", "input segment " + std::to_string(i + 1) + " holds " +
                                  std::to_string(data.size()) + " field bytes, " + screen.mid +
                                  " has " + std::to_string(want));
      continue;
    }
    size_t off = 0;
    for (const FieldDef& f : screen.input[i]) {
      call.in[f.name] = fromHost(data.subspan(off, f.length));
      off += f.length;
    }
  }
}

Outcome Host::run(Request& req) {
  // Held until the handler returns, so handlers and the helpers they call use records and
  // conversations without locking again.
  std::lock_guard lock(mu_);
  Outcome o;
  Call call(req);
  if (!readCode(req, o) || !findTarget(o, call)) return o;
  o.transaction = call.transaction;
  // A handler the definitions do not name (they were not validated) answers as echo does.
  const Handler* handler = findHandler(call.transaction->handler);
  checkScreen(handler, call);
  // Runs even if checkScreen found something, so one pass can report screen, sync and length
  // violations together.
  if (handler == nullptr || handler->readsInput) readInput(call);
  // From here on every input segment had the length of its layout, or the handler reads the raw
  // messages itself. With a violation the outcome carries the code and transaction but no reply
  // segments.
  if (!req.ok()) return o;
  Outcome r = (this->*(handler != nullptr ? handler->run : &Host::echo))(call);
  // Handlers build a fresh Outcome, so the transaction and code found earlier are put in again.
  r.transaction = call.transaction;
  r.code = o.code;
  return r;
}

Outcome Host::partinq(const Call& c) {
  const Screen& s = c.screen();
  const Fields& in = c.in;
  Outcome o;
  o.mod = s.mod;
  std::string key = trimBoth(in.at("PARTNO"));
  Fields out{{"PARTNO", in.at("PARTNO")}};
  // A part row holds number, description, quantity, price and location. A shorter row is treated
  // like a missing part. Either way the client gets the normal screen, with the text in DESCR and
  // the other fields blank.
  if (auto* row = findRecord("part", key); row && row->size() >= 5) {
    out["DESCR"] = (*row)[1];
    out["QTY"] = (*row)[2];
    out["PRICE"] = (*row)[3];
    out["LOCATION"] = (*row)[4];
  } else {
    out["DESCR"] = "PART NOT FOUND";
    o.note = "part not found";
  }
  o.segments.push_back(buildSegment(s.output[0], out));
  return o;
}

Outcome Host::ordlist(const Call& c) {
  const Screen& s = c.screen();
  const Fields& in = c.in;
  Outcome o;
  o.mod = s.mod;
  std::string key = trimBoth(in.at("CUSTNO"));
  Fields head{{"CUSTNO", in.at("CUSTNO")}};
  auto* cust = findRecord("customer", key);
  head["CUSTNAME"] = cust && cust->size() >= 2 ? (*cust)[1] : "CUSTOMER NOT FOUND";
  o.segments.push_back(buildSegment(s.output[0], head));
  if (!cust) {
    o.note = "customer not found";
    return o;
  }
  // One further segment for each order row whose first value is the customer number, in the order
  // of the definitions. A customer without orders gets the head segment alone.
  for (const auto& row : defs_.records["order"]) {
    if (row.size() < 5 || row[0] != key) continue;
    o.segments.push_back(buildSegment(
        s.output[1],
        {{"ORDNO", row[1]}, {"ORDDATE", row[2]}, {"AMOUNT", row[3]}, {"STATUS", row[4]}}));
  }
  return o;
}

// A deposit in three steps, one call for each screen: look up the account and open a conversation,
// take the amount, then post or cancel. What has to survive between the calls is kept in the
// Conversation entry, which is found again by its ID.
Outcome Host::acctcnv(const Call& call) {
  const Transaction& t = *call.transaction;
  const size_t screen = call.screenIndex;
  const Fields& in = call.in;
  const ConvId* id = call.convId;
  const Screen& s = t.screens[screen];
  Outcome o;
  o.mod = s.mod;
  if (screen == 0) {
    std::string key = trimBoth(in.at("ACCTNO"));
    auto* acct = findRecord("account", key);
    int64_t balance = 0;
    // The balance text must parse as well, because the later steps calculate with it. An account
    // that fails here opens no conversation, so nothing is left to clean up.
    if (!acct || acct->size() < 3 || !parseMoney((*acct)[2], balance)) {
      o.segments.push_back(
          buildSegment(s.output[0], {{"ACCTNO", in.at("ACCTNO")}, {"NAME", "ACCOUNT NOT FOUND"}}));
      o.note = "account not found, conversation not started";
      return o;
    }
    ConvId fresh = newConversationId();
    // The entry starts with screen index 1 as the next one, the looked-up balance, and an amount
    // not yet valid.
    conversations_[fresh] = Conversation{t.code, 1, key, balance, 0, false};
    o.conversation = true;
    o.convId = fresh;
    o.note = "conversation started";
    o.segments.push_back(
        buildSegment(s.output[0], {{"ACCTNO", in.at("ACCTNO")},
                                   {"NAME", (*acct)[1]},
                                   {"BALANCE", rightAlign(formatMoney(balance), 12, ' ')},
                                   {"PROMPT", kPromptAmount}}));
    return o;
  }
  // at() finds the entry because findTarget saw it under the same lock.
  Conversation& c = conversations_.at(*id);
  o.convId = *id;
  if (screen == 1) {
    // An invalid amount does not end the conversation. The flag is stored, the prompt changes, and
    // the next screen can then only cancel.
    c.amountValid = parseMoney(in.at("AMOUNT"), c.amount);
    c.nextScreen = 2;
    o.conversation = true;
    Fields out{{"ACCTNO", c.account}, {"OLDBAL", rightAlign(formatMoney(c.oldBalance), 12, ' ')}};
    if (c.amountValid) {
      // Only a preview: with 1500.00 and a deposit of 100.00 the screen shows 1600.00, while the
      // account row keeps its old value until the last step.
      out["NEWBAL"] = rightAlign(formatMoney(c.oldBalance + c.amount), 12, ' ');
      out["PROMPT"] = kPromptConfirm;
    } else {
      out["PROMPT"] = kPromptBadAmount;
    }
    o.segments.push_back(buildSegment(s.output[0], out));
    o.note = c.amountValid ? "amount " + formatMoney(c.amount) : "invalid amount";
    return o;
  }
  // Anything other than a single Y, blanks aside, cancels. So does a Y after an invalid amount.
  bool post = trimBoth(in.at("CONFIRM")) == "Y" && c.amountValid;
  if (post) {
    if (auto* acct = findRecord("account", c.account); acct && acct->size() >= 3)
      (*acct)[2] = formatMoney(c.oldBalance + c.amount);
  }
  o.segments.push_back(
      buildSegment(s.output[0], {{"MESSAGE", post ? "DEPOSIT POSTED" : "DEPOSIT CANCELLED"}}));
  o.note = post ? "deposit posted, conversation ended" : "deposit cancelled, conversation ended";
  // The conversation ends whether posted or cancelled, so a later request with this ID is answered
  // as unknown. c and id refer into the erased entry and must not be used after this.
  conversations_.erase(*id);
  return o;
}

Outcome Host::status(const Call& c) {
  const Screen& s = c.screen();
  const Fields& in = c.in;
  Outcome o;
  o.mod = s.mod;
  o.segments.push_back(
      buildSegment(s.output[0], {{"LINE", "SYSTEM " + trimBoth(in.at("SYSTEM")) + " ACTIVE"}}));
  // Both segments use the layout of output segment 0, so the reply is the same line repeated with
  // different text.
  o.segments.push_back(buildSegment(s.output[0], {{"LINE", "NO MESSAGES QUEUED"}}));
  return o;
}

Outcome Host::partupd(const Call& c) {
  const Screen& s = c.screen();
  const Fields& in = c.in;
  Outcome o;
  o.mod = s.mod;
  std::string key = trimBoth(in.at("PARTNO"));
  std::string qty = trimBoth(in.at("QTY"));
  Fields out{{"PARTNO", in.at("PARTNO")}, {"QTY", in.at("QTY")}};
  auto* row = findRecord("part", key);
  // The checks run in this order, so an unknown part is reported even when the quantity is wrong
  // too. In both error cases QTY goes back as it was typed and no onResponse is set.
  if (!row || row->size() < 5) {
    out["MESSAGE"] = "PART NOT FOUND";
  } else if (!digitsOnly(qty) || qty.size() > 6) {
    out["MESSAGE"] = "INVALID QUANTITY";
  } else {
    // Stored with six digits: "25" becomes "000025". The check above allows at most 6 digits, so
    // rightAlign cuts nothing off.
    std::string newQty = rightAlign(qty, 6, '0');
    out["QTY"] = newQty;
    out["MESSAGE"] = "QUANTITY UPDATED";
    // The update becomes visible only when the client acknowledges the reply.
    o.onResponse = [this, key, newQty](bool ack) -> std::string {
      if (!ack) return "update of " + key + " backed out";
      std::lock_guard lock(mu_);
      if (auto* r = findRecord("part", key)) (*r)[2] = newQty;
      return "update of " + key + " committed, quantity " + newQty;
    };
  }
  o.note = out["MESSAGE"];
  o.segments.push_back(buildSegment(s.output[0], out));
  return o;
}

Outcome Host::echo(const Call& c) {
  const Screen& s = c.screen();
  const Request& req = c.req;
  Outcome o;
  o.mod = s.mod;
  for (size_t i = 0; i < req.messages.size(); ++i) {
    std::span<const uint8_t> data = req.messages[i].appl;
    if (i == 0) data = data.subspan(8);
    o.segments.emplace_back(data.begin(), data.end());
    // A segment without data gets one host blank, so none of the segments sent back is empty.
    if (o.segments.back().empty()) o.segments.back().push_back(hostByte(' '));
  }
  return o;
}

// The text of a transaction in its own host code page: the greeting of its record
// ("greeting CODE | TEXT", UTF-8) and the name it was sent, both back as host text.  The
// note logs the name as the host read it.
Outcome Host::greet(const Call& c) {
  const Transaction& t = *c.transaction;
  const Screen& s = c.screen();
  const Request& req = c.req;
  Outcome o;
  o.mod = s.mod;
  const SegmentDef& inLayout = s.input[0];
  std::span<const uint8_t> data = req.messages[0].appl.subspan(8);
  // A wrong count or length is only noted, not refused, because this handler skips readInput. The
  // greeting is still sent.
  if (req.messages.size() != 1 || data.size() != segmentLength(inLayout)) {
    o.note = "greet: one input segment of " + std::to_string(segmentLength(inLayout)) +
             " bytes expected";
  }
  std::string name;
  size_t off = 0;
  for (const FieldDef& f : inLayout) {
    // The name is read only if the field lies completely inside the data. Otherwise it stays empty
    // and goes back as such. The bytes are decoded with the transaction's own code page, which is
    // why readInput is not used here.
    if (f.name == "NAME" && off + f.length <= data.size())
      name = trimRight(utf8FromHost(data.subspan(off, f.length), t.ccsid));
    off += f.length;
  }
  auto* row = findRecord("greeting", t.code);
  // Without a record for this transaction code the greeting falls back to a fixed word.
  std::string greeting = row && row->size() >= 2 ? (*row)[1] : "HELLO";
  Bytes seg;
  for (const FieldDef& f : s.output[0]) {
    // The field length goes into the conversion, since the number of bytes in a host code page can
    // differ from the number in UTF-8.
    Bytes part = hostFromUtf8(f.name == "GREETING" ? greeting
                              : f.name == "NAME"   ? name
                                                   : "",
                              t.ccsid, f.length);
    seg.insert(seg.end(), part.begin(), part.end());
  }
  o.segments.push_back(std::move(seg));
  // A length problem noted above is kept and not overwritten by the name.
  if (o.note.empty())
    o.note = "greet: name \"" + name + "\" (CCSID " + std::to_string(t.ccsid) + ")";
  return o;
}

// Ends a conversation from outside its screens and returns a text for the log. Commit and abort do
// the same to the data, namely nothing: a deposit is posted only by the confirm screen of acctcnv,
// so one still open is dropped.
std::string Host::exitConversation(const Request& req) {
  std::lock_guard lock(mu_);
  const char* what = req.kind == RequestKind::Commit ? "commit" : "abort";
  if (!req.conversation) return std::string(what) + " without a conversation ID";
  auto it = conversations_.find(req.convId);
  if (it == conversations_.end())
    return std::string(what) + " of a conversation the host does not know (ignored)";
  // Built before the erase because it reads the code from the entry.
  std::string note = std::string(what) + " ends conversation of " + it->second.code;
  conversations_.erase(it);
  return note;
}

}  // namespace hostsim
