// The simulated host: sample transaction handlers, data tables and conversations.
#pragma once

#include <array>
#include <cstdint>
#include <functional>
#include <map>
#include <mutex>
#include <string>
#include <string_view>
#include <vector>

#include "check.h"
#include "defs.h"

namespace hostsim {

using ConvId = std::array<uint8_t, 16>;

// What the host answers to one data request.
struct Outcome {
  enum class Kind { Reply, RovaError };
  Kind kind = Kind::Reply;
  const Transaction* transaction = nullptr;  // null for an unknown code or conversation
  std::string code;                          // the transaction code as sent
  std::string mod;
  std::vector<Bytes> segments;  // application data in host form, one per reply message
  bool conversation = false;    // the reply carries the conversation flag
  ConvId convId{};
  uint32_t returnCode = 0;
  std::string reason;
  std::string note;  // for the log
  // Called with true on the ACK, false on the NACK (or none), for CONFIRM work.
  std::function<std::string(bool ack)> onResponse;
};

// Return code and reason of an answer to a request that breaks a rule.
inline constexpr uint32_t kViolationReturnCode = 12;
// Return code and reason for a conversation the host does not know.
inline constexpr uint32_t kUnknownConvReturnCode = 8;
inline constexpr const char* kUnknownConvReason = "00000044";

class Host {
 public:
  explicit Host(Definitions defs);

  // Checks that every transaction names a known handler with the screens and fields it needs.
  bool validate(std::string& error) const;
  const Definitions& definitions() const { return defs_; }

  // Runs one checked data request; adds to `req.violations` when its content breaks a rule
  // of the transaction (the caller then answers with a ROVA error instead).
  Outcome run(Request& req);
  // Ends the conversation named by an exit message; returns the log note.
  std::string exitConversation(const Request& req);
  // A fresh, unique 16-byte conversation ID (layout in README.md).
  ConvId newConversationId();
  // The open conversation `id` under an ID whose state file name has `nameLength` (9 or
  // 10) characters instead of 8 (byte 12 above 99, and for 10 byte 10 above 80); returns
  // that ID.  An ID the host does not hold is only widened.
  ConvId widenConversationId(const ConvId& id, int nameLength);
  size_t openConversations() const;

 private:
  struct Conversation {
    std::string code;
    size_t nextScreen = 0;
    std::string account;
    int64_t oldBalance = 0;
    int64_t amount = 0;
    bool amountValid = false;
  };
  using Fields = std::map<std::string, std::string>;
  // Where a data request lands: its transaction, the screen it answers, the conversation
  // it carries on and its input fields.
  struct Call {
    explicit Call(Request& r) : req(r) {}
    Request& req;
    const Transaction* transaction = nullptr;
    size_t screenIndex = 0;
    const ConvId* convId = nullptr;
    Fields in;
    const Screen& screen() const { return transaction->screens[screenIndex]; }
  };
  // A handler: its name in the definitions, what it needs of them and its function.
  struct Handler;
  static const std::vector<Handler>& handlers();
  static const Handler* findHandler(std::string_view name);

  bool findTarget(Outcome& o, Call& call);
  static void checkScreen(const Handler* handler, Call& call);
  static void readInput(Call& call);

  Outcome partinq(const Call& c);
  Outcome ordlist(const Call& c);
  Outcome acctcnv(const Call& c);
  Outcome status(const Call& c);
  Outcome partupd(const Call& c);
  Outcome echo(const Call& c);
  Outcome greet(const Call& c);
  std::vector<std::string>* findRecord(const std::string& table, const std::string& key);

  Definitions defs_;
  mutable std::mutex mu_;
  std::map<ConvId, Conversation> conversations_;
  uint64_t idCounter_ = 0;
  int64_t lastTick_ = -1;
  uint32_t inTick_ = 0;
  uint32_t salt_ = 0;
};

// Money in cents from text such as "1500.00", "20", "+3.5"; false when not a valid amount.
bool parseMoney(const std::string& text, int64_t& cents);
std::string formatMoney(int64_t cents);

}  // namespace hostsim
