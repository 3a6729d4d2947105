/*
 * Reads the simulator's line-based definitions into transactions with their screens and faults,
 * plus tables of records, and parses single fault plans. loadDefinitions reads a file and passes
 * its text to parseDefinitions, which hands each trimmed line to parseLine. That one handles the
 * top-level keywords and, while a transaction is open, forwards the rest to parseTransactionLine.
 * The open transaction is carried from line to line in one pointer, set by "transaction" and
 * cleared by "end". Parsing stops at the first error, whose message gains the line number and then
 * the path on its way out.
 */
#include "defs.h"

#include "codepage.h"

#include <charconv>
#include <fstream>
#include <sstream>
#include <utility>

#include "wire.h"

namespace hostsim {
namespace {

std::string_view trim(std::string_view s) {
  while (!s.empty() && (s.front() == ' ' || s.front() == '\t')) s.remove_prefix(1);
  // The carriage return is dropped too, so files with CRLF line ends parse like those with LF.
  while (!s.empty() && (s.back() == ' ' || s.back() == '\t' || s.back() == '\r'))
    s.remove_suffix(1);
  return s;
}

std::vector<std::string> words(std::string_view s) {
  std::vector<std::string> out;
  std::istringstream in{std::string(s)};
  std::string w;
  while (in >> w) out.push_back(w);
  return out;
}

// Accepts an optional sign, then decimal or 0x hexadecimal digits: "-0x10" gives -16. Sign and
// prefix are removed by hand because std::from_chars takes neither "+" nor "0x".
bool parseInt(std::string_view s, int64_t& v) {
  int base = 10;
  bool neg = false;
  if (!s.empty() && (s[0] == '-' || s[0] == '+')) {
    neg = s[0] == '-';
    s.remove_prefix(1);
  }
  if (s.size() > 2 && s[0] == '0' && (s[1] == 'x' || s[1] == 'X')) {
    base = 16;
    s.remove_prefix(2);
  }
  if (s.empty()) return false;
  auto [p, ec] = std::from_chars(s.data(), s.data() + s.size(), v, base);
  // The whole text must be used up, so "12abc" is refused although its first digits parse.
  if (ec != std::errc() || p != s.data() + s.size()) return false;
  if (neg) v = -v;
  return true;
}

// Reads the words from index `from` on as the fields of one segment, in order. On failure `seg`
// may already hold the fields before the bad one, so callers must discard it.
bool parseSegment(const std::vector<std::string>& w, size_t from, SegmentDef& seg,
                  std::string& err) {
  for (size_t i = from; i < w.size(); ++i) {
    auto colon = w[i].find(':');
    int64_t len = 0;
    // The first colon splits the word, so "A:B:3" fails because "B:3" is no number. Lengths run
    // from 1 to 32000.
    if (colon == std::string::npos || colon == 0 ||
        !parseInt(std::string_view(w[i]).substr(colon + 1), len) || len <= 0 || len > 32000) {
      err = "field \"" + w[i] + "\" is not NAME:LENGTH";
      return false;
    }
    seg.push_back({w[i].substr(0, colon), static_cast<size_t>(len)});
  }
  if (seg.empty()) {
    err = "a segment needs at least one NAME:LENGTH field";
    return false;
  }
  return true;
}

}  // namespace

size_t segmentLength(const SegmentDef& seg) {
  size_t n = 0;
  for (const FieldDef& f : seg) n += f.length;
  return n;
}

// Takes a plan apart from the outside in: first a CODE: prefix, then the @N suffix, then the kind
// and its value, which the table checks. "ABC:rova=8,NOAUTH@2" gives code ABC, nth 2, value 8 and
// reason NOAUTH. `out` is reset first and may be partly filled when the result is false.
bool parseFault(std::string_view plan, Fault& out, std::string& error, bool allowCode) {
  out = Fault{};
  out.plan = std::string(plan);
  // Only a colon before the "=" marks a code; a later one belongs to the value. Without "=" the
  // second find gives npos, so "ABC:nosync" has a code as well.
  if (auto colon = plan.find(':'); colon != std::string_view::npos && colon < plan.find('=')) {
    if (!allowCode || colon == 0 || colon > 8) {
      error = "fault \"" + out.plan + "\": CODE: needs a transaction code of 1 to 8 characters" +
              (allowCode ? "" : " and is only taken on the command line");
      return false;
    }
    out.code = std::string(plan.substr(0, colon));
    plan = plan.substr(colon + 1);
  }
  // The first "@" counts, wherever it stands, so a rova reason cannot contain one.
  auto at = plan.find('@');
  if (at != std::string_view::npos) {
    int64_t n = 0;
    if (!parseInt(plan.substr(at + 1), n) || n <= 0) {
      error = "fault \"" + out.plan + "\": @N needs a positive request number";
      return false;
    }
    out.nth = static_cast<uint64_t>(n);
    plan = plan.substr(0, at);
  }
  auto eq = plan.find('=');
  std::string_view kind = plan.substr(0, eq);
  std::string_view arg = eq == std::string_view::npos ? std::string_view{} : plan.substr(eq + 1);
  struct Row {
    std::string_view name;
    Fault::Kind kind;
    bool needsArg;
    int64_t min, max;
  };
  // Both limits are inclusive. They are not looked at for kinds without a value, nor for drop,
  // which takes a word and returns before the number check.
  static constexpr Row rows[] = {
      {"sense", Fault::Kind::Sense, true, 0, 0xFFFF},
      {"rova", Fault::Kind::Rova, true, 1, 0xFFFFFFFF},
      {"noappl", Fault::Kind::NoAppl, false, 0, 0},
      {"close", Fault::Kind::Close, true, 0, 65535},
      {"delay", Fault::Kind::Delay, true, 0, 600000},
      // Up to the 32-bit field's whole range: a hostile host may promise up to 4 GiB.
      {"badlen", Fault::Kind::BadLen, true, -4294967295LL, 4294967295LL},
      {"badll", Fault::Kind::BadLL, true, -65535, 65535},
      {"garbage", Fault::Kind::Garbage, true, 1, 65000},
      {"nosync", Fault::Kind::NoSync, false, 0, 0},
      {"badconv", Fault::Kind::BadConv, false, 0, 0},
      {"wideid", Fault::Kind::WideId, true, 9, 10},
      {"reset", Fault::Kind::Reset, false, 0, 0},
      {"refuse", Fault::Kind::Refuse, false, 0, 0},
      {"drop", Fault::Kind::Drop, true, 0, 0},
      {"stray", Fault::Kind::Stray, true, 1, 65000},
  };
  for (const Row& row : rows) {
    if (row.name != kind) continue;
    out.kind = row.kind;
    if (row.kind == Fault::Kind::Refuse && !out.code.empty()) {
      error = "fault \"" + out.plan + "\": refuse acts on connections, not on a transaction";
      return false;
    }
    if (!row.needsArg) {
      if (!arg.empty()) {
        error = "fault \"" + out.plan + "\" takes no value";
        return false;
      }
      return true;
    }
    if (row.kind == Fault::Kind::Drop) {
      static constexpr std::pair<std::string_view, Fault::DropPoint> points[] = {
          {"before", Fault::DropPoint::Before},
          {"reset", Fault::DropPoint::Reset},
          {"inside", Fault::DropPoint::Inside}};
      for (const auto& [name, point] : points) {
        if (arg != name) continue;
        out.drop = point;
        return true;
      }
      error = "fault \"" + out.plan + "\": drop=before|reset|inside";
      return false;
    }
    std::string_view num = arg;
    // Only the first comma separates, so the reason may hold further commas. A missing comma
    // leaves it empty, which is refused like an empty reason.
    if (row.kind == Fault::Kind::Rova) {
      auto comma = arg.find(',');
      num = arg.substr(0, comma);
      out.reason = comma == std::string_view::npos ? "" : std::string(arg.substr(comma + 1));
      if (out.reason.empty() || out.reason.size() > 8) {
        error = "fault \"" + out.plan + "\": rova=RC,REASON needs a reason of 1 to 8 characters";
        return false;
      }
    }
    // The ranges of badlen and badll run from negative to positive, so zero lies inside them and
    // needs its own test. A missing value also ends here, because parseInt refuses empty text.
    if (!parseInt(num, out.value) || out.value < row.min || out.value > row.max ||
        ((row.kind == Fault::Kind::BadLen || row.kind == Fault::Kind::BadLL) && out.value == 0)) {
      error = "fault \"" + out.plan + "\": value out of range";
      return false;
    }
    return true;
  }
  error = "unknown fault \"" + out.plan + "\"";
  return false;
}

// Compares codes exactly and returns null when none matches. The result points into `transactions`
// and is no copy; parseLine uses it to refuse a code defined twice.
const Transaction* Definitions::find(std::string_view code) const {
  for (const Transaction& t : transactions)
    if (t.code == code) return &t;
  return nullptr;
}

namespace {

// "record TABLE VALUE | VALUE ...": one row of a data table.
bool parseRecord(std::string_view line, Definitions& out, std::string& why) {
  // Works on the line itself, not on its words, so that values keep their inner blanks. The 6 is
  // the length of "record", which parseLine has already matched.
  auto rest = trim(line.substr(6));
  auto sp = rest.find_first_of(" \t");
  // The comma expression stores the message and returns false; the parsers below use the same
  // form.
  if (sp == std::string_view::npos) return why = "record TABLE VALUE | VALUE ...", false;
  std::string table(rest.substr(0, sp));
  std::vector<std::string> row;
  std::string_view values = trim(rest.substr(sp));
  // Each bar ends a value, and empty values are kept so that columns stay in place: "record T a |
  // | b" adds the row "a", "", "b" to table T.
  while (true) {
    auto bar = values.find('|');
    row.emplace_back(trim(values.substr(0, bar)));
    if (bar == std::string_view::npos) break;
    values = values.substr(bar + 1);
  }
  out.records[table].push_back(std::move(row));
  return true;
}

bool parseSync(const std::vector<std::string>& w, Transaction& t, std::string& why) {
  static constexpr std::pair<std::string_view, SyncRule> rules[] = {
      {"any", SyncRule::Any}, {"none", SyncRule::None}, {"confirm", SyncRule::Confirm}};
  if (w.size() == 2)
    for (const auto& [name, rule] : rules)
      if (w[1] == name) return t.sync = rule, true;
  return why = "sync any|none|confirm", false;
}

// A line inside "transaction ... end": its sync rule, code page, screens, their segments
// and its faults.
bool parseTransactionLine(const std::vector<std::string>& w, Transaction& t, std::string& why) {
  const std::string& key = w[0];
  if (key == "sync") return parseSync(w, t, why);
  if (key == "ccsid") {
    // The order matters: at most five characters, all digits, means std::stoi can neither throw
    // nor overflow when the last test calls it.
    if (w.size() != 2 || w[1].empty() || w[1].size() > 5 ||
        w[1].find_first_not_of("0123456789") != std::string::npos ||
        !knownHostCcsid(std::stoi(w[1])))
      return why = "ccsid N, a host code page that iconv knows as CPN", false;
    t.ccsid = std::stoi(w[1]);
    return true;
  }
  if (key == "screen") {
    if (w.size() != 3 || w[1].size() > 8 || w[2].size() > 8)
      return why = "screen MID MOD, names of 1 to 8 characters", false;
    t.screens.push_back({w[1], w[2], {}, {}});
    return true;
  }
  if (key == "input" || key == "output") {
    // Segments attach to the screen named last, so a screen line must come first. Each input or
    // output line adds one segment to it.
    if (t.screens.empty()) return why = key + " before screen", false;
    SegmentDef seg;
    if (!parseSegment(w, 1, seg, why)) return false;
    Screen& s = t.screens.back();
    (key == "input" ? s.input : s.output).push_back(std::move(seg));
    return true;
  }
  if (key == "fault") {
    // The plan has to be a single word, so it cannot contain blanks.
    if (w.size() != 2) return why = "fault PLAN", false;
    Fault f;
    if (!parseFault(w[1], f, why)) return false;
    // parseFault accepts a refuse that has no code, so inside a transaction it must be turned away
    // here.
    if (f.kind == Fault::Kind::Refuse)
      return why = "refuse acts on connections: give it with --fault", false;
    t.faults.push_back(std::move(f));
    return true;
  }
  return why = "unknown keyword \"" + key + "\"", false;
}

// One line of the definitions (trimmed, not empty, no comment), `w` its words; `current`
// is the transaction being defined, if any.
bool parseLine(std::string_view line, const std::vector<std::string>& w, Definitions& out,
               Transaction*& current, std::string& why) {
  const std::string& key = w[0];
  if (key == "txrname") {
    if (w.size() != 2 || w[1].size() > 8)
      return why = "txrname takes one name of 1 to 8 characters", false;
    out.txrName = w[1];
    return true;
  }
  if (key == "transaction") {
    if (current) return why = "transaction inside a transaction (missing end)", false;
    if (w.size() != 3 || w[1].size() > 8)
      return why = "transaction CODE HANDLER, the code 1 to 8 characters", false;
    if (out.find(w[1])) return why = "transaction " + w[1] + " defined twice", false;
    out.transactions.push_back({});
    // This pointer into the container holds only while no transaction is added. That is ensured
    // because a second "transaction" is refused until "end" has cleared it.
    current = &out.transactions.back();
    current->code = w[1];
    current->handler = w[2];
    return true;
  }
  if (key == "end") {
    if (!current) return why = "end without transaction", false;
    if (current->screens.empty())
      return why = "transaction " + current->code + " has no screen", false;
    current = nullptr;
    return true;
  }
  if (key == "record") {
    if (current) return why = "record inside a transaction", false;
    return parseRecord(line, out, why);
  }
  if (!current) return why = "\"" + key + "\" outside a transaction", false;
  return parseTransactionLine(w, *current, why);
}

}  // namespace

// Clears `out` first; after a failure it still holds whatever was read before the bad line.
bool parseDefinitions(std::string_view text, Definitions& out, std::string& error) {
  out = Definitions{};
  Transaction* current = nullptr;
  size_t lineNo = 0;
  std::string why;
  while (!text.empty()) {
    auto nl = text.find('\n');
    std::string_view line = text.substr(0, nl);
    text = nl == std::string_view::npos ? std::string_view{} : text.substr(nl + 1);
    ++lineNo;
    line = trim(line);
    // A "#" starts a comment only at the beginning of a line; further on it is ordinary text.
    if (line.empty() || line[0] == '#') continue;
    // Every failing path below sets `why`, and the code after the loop relies on that: an empty
    // `why` means success.
    if (!parseLine(line, words(line), out, current, why)) break;
  }
  if (why.empty() && current) {
    ++lineNo;
    why = "transaction " + current->code + " is missing its end";
  }
  if (why.empty()) return true;
  error = "line " + std::to_string(lineNo) + ": " + why;
  return false;
}

bool loadDefinitions(const std::string& path, Definitions& out, std::string& error) {
  std::ifstream in(path, std::ios::binary);
  if (!in) {
    error = "cannot open " + path;
    return false;
  }
  std::ostringstream text;
  text << in.rdbuf();
  if (!parseDefinitions(text.str(), out, error)) {
    error = path + ": " + error;
    return false;
  }
  return true;
}

}  // namespace hostsim
