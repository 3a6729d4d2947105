// Transaction definitions of the simulator, read from a small text file (README.md).
#pragma once

#include <cstdint>
#include <map>
#include <string>
#include <string_view>
#include <vector>

namespace hostsim {

struct FieldDef {
  std::string name;
  size_t length = 0;
};
using SegmentDef = std::vector<FieldDef>;

size_t segmentLength(const SegmentDef& seg);

// One screen: the input MID and its segments, the reply MOD and its segment layouts.
struct Screen {
  std::string mid;
  std::string mod;
  std::vector<SegmentDef> input;
  std::vector<SegmentDef> output;
};

// One injected fault; `nth` 0 applies it to every request it is attached to, N to the Nth.
struct Fault {
  enum class Kind {
    Sense,
    Rova,
    NoAppl,
    Close,
    Delay,
    BadLen,
    BadLL,
    Garbage,
    NoSync,
    BadConv,
    WideId,
    Reset,
    Refuse,
    Drop,  // the connection kept after this reply is closed at a chosen point (DropPoint)
    Stray  // stray bytes follow this reply on the connection
  };
  // Where Drop closes the kept connection: at once after the reply (before the next
  // request), with a reset at once, or after the first bytes of the next request.
  enum class DropPoint { Before, Reset, Inside };
  Kind kind = Kind::Delay;
  int64_t value = 0;
  std::string reason;                  // Rova only
  DropPoint drop = DropPoint::Before;  // Drop only
  uint64_t nth = 0;
  std::string code;  // [CODE:] on the command line: only that transaction's requests
  std::string plan;  // as written, for the log
};

// Parses one fault in the form [CODE:]KIND[=ARGS][@N]; false with `error` set when malformed.
// A CODE is accepted only when `allowCode` (the command line; in a transaction it is implied).
bool parseFault(std::string_view plan, Fault& out, std::string& error, bool allowCode = false);

enum class SyncRule { Any, None, Confirm };

struct Transaction {
  std::string code;
  std::string handler;
  SyncRule sync = SyncRule::Any;
  int ccsid = 37;  // host code page of the user data (the "greet" handler's text)
  std::vector<Screen> screens;
  std::vector<Fault> faults;
};

struct Definitions {
  std::string txrName = "TXR1";
  std::vector<Transaction> transactions;
  // Data records by table name ("part", "customer", ...), each a row of values.
  std::map<std::string, std::vector<std::vector<std::string>>> records;

  const Transaction* find(std::string_view code) const;
};

// Parses definition text; false with `error` naming the line when malformed.
bool parseDefinitions(std::string_view text, Definitions& out, std::string& error);
// Reads and parses a definition file.
bool loadDefinitions(const std::string& path, Definitions& out, std::string& error);

}  // namespace hostsim
