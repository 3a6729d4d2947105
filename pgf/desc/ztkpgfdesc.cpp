#include <ztk/ztkpgf.h>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <iterator>
#include <memory>
#include <set>
#include <string_view>
#include <utility>

#include <ztk/ZTKDList.h>
#include <ztk/ZTKError.h>

namespace {

struct ErrorRow {
  int code;
  const char* text;
};

constexpr ErrorRow kErrors[] = {
    {ZTKPGF_FILE_UNREADABLE, "Descriptor file cannot be read."},
    {ZTKPGF_UNKNOWN_KEYWORD, "Descriptor line starts with an unknown keyword."},
    {ZTKPGF_BAD_VALUE, "Descriptor value is missing or invalid."},
    {ZTKPGF_REPEATED, "Descriptor repeats a setting or name."},
    {ZTKPGF_OUT_OF_PLACE, "Descriptor keyword is out of place."},
    {ZTKPGF_INCOMPLETE, "Descriptor block is incomplete."},
    {ZTKPGF_NO_INPUT_PAGE, "Descriptor describes no input page."},
    {ZTKPGF_FILE_TOO_LARGE, "Descriptor file is too large."},
    {ZTKPGF_NO_CONVERTER, "No code page converter for the format service."},
    {ZTKPGF_UNKNOWN_LPAGE, "Input LPAGE is not described for this transaction."},
    {ZTKPGF_NO_REPLY, "No reply for the format service."},
    {ZTKPGF_TOO_MANY_SEGMENTS, "Reply has more segments than its output format describes."},
    {ZTKPGF_NOT_LOADED, "No descriptor is loaded for this transaction."},
};

constexpr std::size_t kMaxFileSize = 1024 * 1024;
constexpr int kMaxFieldLength = 4096;
constexpr int kMaxSegmentLength = 32000;
constexpr std::size_t kTranCodeLength = 8;
constexpr std::size_t kMaxNameLength = 8;
constexpr std::size_t kMaxFieldNameLength = 16;
constexpr std::size_t kReadBufferSize = 8192;

constexpr const char* kDefaultPages[] = {"ZTKMO1", "ZTKMO2", "ZTKMO3",
                                         "ZTKMO4", "ZTKMO5", "ZTKDSPO1"};
constexpr const char* kFallbackPage = "ZTKDSPO1";

// The characters each kind of word may hold, one table for every check below.
enum : unsigned char {
  kNameChar = 1,
  kFieldNameChar = 2,
  kCodeChar = 4,
  kBlankChar = 8,
  kWordEnd = 16,  // a blank, or a CR, LF or NUL, one of which ends every line in the text
};

constexpr std::array<unsigned char, 256> makeCharClasses() {
  std::array<unsigned char, 256> classes{};
  for (int c = 0; c < 256; ++c) {
    // LPAGE, MID, MOD and page names: A-Z 0-9 @ # $.
    const bool name =
        (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '@' || c == '#' || c == '$';
    // Field names: those and a-z _.
    const bool fieldName = name || (c >= 'a' && c <= 'z') || c == '_';
    // Transaction codes: printable characters without blanks.
    const bool code = c >= 0x21 && c <= 0x7e;
    const bool blank = c == ' ' || c == '\t';
    const bool wordEnd = blank || c == '\r' || c == '\n' || c == '\0';
    classes[static_cast<std::size_t>(c)] = static_cast<unsigned char>(
        (name ? kNameChar : 0) | (fieldName ? kFieldNameChar : 0) | (code ? kCodeChar : 0) |
        (blank ? kBlankChar : 0) | (wordEnd ? kWordEnd : 0));
  }
  return classes;
}

constexpr std::array<unsigned char, 256> kCharClasses = makeCharClasses();

// What a word of each kind may be: its longest length and the class all its characters
// have.
struct WordKind {
  std::size_t maxLength;
  unsigned char charClass;
};

// LPAGE, MID, MOD and page names: 1 to 8 of A-Z 0-9 @ # $.
constexpr WordKind kName{kMaxNameLength, kNameChar};
// Field names: 1 to 16 of A-Z a-z 0-9 _ @ # $.
constexpr WordKind kFieldName{kMaxFieldNameLength, kFieldNameChar};
// Transaction codes: 1 to 8 printable characters without blanks.
constexpr WordKind kTranCode{kTranCodeLength, kCodeChar};

bool parseNumber(std::string_view s, int low, int high, int* out) {
  if (s.empty() || s.size() > 6) return false;
  int v = 0;
  for (char c : s) {
    if (c < '0' || c > '9') return false;
    v = v * 10 + (c - '0');
  }
  if (v < low || v > high) return false;
  *out = v;
  return true;
}

bool isBlank(char c) {
  return (kCharClasses[static_cast<unsigned char>(c)] & kBlankChar) != 0;
}

// At `p`, in a text followed by a NUL: the start of the next line when a line ends there
// (a LF, a CR before a LF or the NUL, the NUL itself), else null.
const char* lineEndAt(const char* p) {
  switch (*p) {
    case '\n':
      return p + 1;
    case '\0':
      return p;
    case '\r':
      if (p[1] == '\n') return p + 2;
      if (p[1] == '\0') return p + 1;
      return nullptr;
    default:
      return nullptr;
  }
}

// The end of the word at `p`; `*classes` gets the classes that all its characters share.
const char* wordEnd(const char* p, unsigned char* classes) {
  unsigned char all = 0xff;
  for (;;) {
    unsigned char c;
    while (((c = kCharClasses[static_cast<unsigned char>(*p)]) & kWordEnd) == 0) {
      all &= c;
      ++p;
    }
    if ((c & kBlankChar) != 0 || lineEndAt(p) != nullptr) break;
    all &= c;  // a CR inside the line belongs to the word
    ++p;
  }
  *classes = all;
  return p;
}

// The start of the line after the one that `p` is in.
const char* nextLine(const char* p, const char* textEnd) {
  const void* nl = std::memchr(p, '\n', static_cast<std::size_t>(textEnd - p));
  return nl != nullptr ? static_cast<const char*>(nl) + 1 : textEnd;
}

// The words of one line that a keyword looks at: the first three, and the text from the
// fourth word to the end of the line without trailing blanks (a field's label).  `count`
// stops at 4, which stands for "four or more": no keyword takes more than three words
// before its label.
struct Words {
  std::string_view word[3];
  unsigned char classes[3] = {};  // of each word's characters
  std::string_view rest;
  std::size_t count = 0;

  // Whether word `i` (not empty) is a word of `kind`.
  bool is(std::size_t i, const WordKind& kind) const {
    return word[i].size() <= kind.maxLength && (classes[i] & kind.charClass) != 0;
  }

  // Splits the line at `p` of a text that ends at `textEnd`, where a NUL follows it, and
  // returns the start of the next line.  The scans stop at the line's end by its
  // characters; a comment line stops after its first word.
  const char* split(const char* p, const char* textEnd) {
    count = 0;
    rest = {};
    for (;;) {
      while (isBlank(*p)) ++p;
      // Past the blanks only a CR, LF or NUL may end the line.
      if ((kCharClasses[static_cast<unsigned char>(*p)] & kWordEnd) != 0) {
        if (const char* next = lineEndAt(p)) return next;
      }
      if (count == 3) break;
      const char* start = p;
      p = wordEnd(p, &classes[count]);
      word[count++] = std::string_view(start, static_cast<std::size_t>(p - start));
      if (count == 1 && *start == '#') return nextLine(p, textEnd);
    }
    const char* next = nextLine(p, textEnd);
    const char* end = next;
    if (end[-1] == '\n') --end;
    if (end[-1] == '\r') --end;      // not the first character at p, which ends no line
    while (isBlank(end[-1])) --end;  // stops at the non-blank at p
    rest = std::string_view(p, static_cast<std::size_t>(end - p));
    count = 4;
    return next;
  }
};

enum class Keyword {
  Unknown,
  Descriptor,
  ConvType,
  TranOptions,
  NonConversational,
  SyncConfirm,
  BinaryPassword,
  LPage,
  Mod,
  Mid,
  Code,
  Page,
  Next,
  Segment,
  Field,
  End,
};

template <std::size_t N>
bool is(std::string_view word, const char (&keyword)[N]) {
  return std::memcmp(word.data(), keyword, N - 1) == 0;
}

// Keywords are told apart by their length first, then by their bytes.
Keyword keywordOf(std::string_view w) {
  switch (w.size()) {
    case 3:
      if (is(w, "END")) return Keyword::End;
      if (is(w, "MID")) return Keyword::Mid;
      if (is(w, "MOD")) return Keyword::Mod;
      break;
    case 4:
      if (is(w, "PAGE")) return Keyword::Page;
      if (is(w, "CODE")) return Keyword::Code;
      if (is(w, "NEXT")) return Keyword::Next;
      break;
    case 5:
      if (is(w, "FIELD")) return Keyword::Field;
      if (is(w, "LPAGE")) return Keyword::LPage;
      break;
    case 7:
      if (is(w, "SEGMENT")) return Keyword::Segment;
      break;
    case 8:
      if (is(w, "CONVTYPE")) return Keyword::ConvType;
      break;
    case 10:
      if (is(w, "DESCRIPTOR")) return Keyword::Descriptor;
      break;
    case 11:
      if (is(w, "TRANOPTIONS")) return Keyword::TranOptions;
      if (is(w, "SYNCCONFIRM")) return Keyword::SyncConfirm;
      break;
    case 14:
      if (is(w, "BINARYPASSWORD")) return Keyword::BinaryPassword;
      break;
    case 17:
      if (is(w, "NONCONVERSATIONAL")) return Keyword::NonConversational;
      break;
    default:
      break;
  }
  return Keyword::Unknown;
}

// The numeric settings: their range and where they go.  Each is given at most once; the
// descriptor's name counts as a setting too (bit 0 of the settings seen).
struct SettingRow {
  Keyword keyword;
  int low;
  int high;
  unsigned char ZTKPGFSettings::*target;
};

constexpr SettingRow kSettings[] = {
    {Keyword::ConvType, 0, 13, &ZTKPGFSettings::convType},
    {Keyword::TranOptions, 0, 1, &ZTKPGFSettings::tranOptions},
    {Keyword::NonConversational, 0, 1, &ZTKPGFSettings::nonConversational},
    {Keyword::SyncConfirm, 0, 1, &ZTKPGFSettings::syncConfirm},
    {Keyword::BinaryPassword, 0, 1, &ZTKPGFSettings::binaryPassword},
};

// Names seen so far; the views point into the text being parsed, which outlives the parser.
// A descriptor names a few pages and fields per block: the first names are kept in place
// and searched in turn, and only a long list moves to a tree.
class NameSet {
 public:
  // False when `name` was seen before.
  bool add(std::string_view name) {
    if (many_.empty()) {
      if (inFew(name)) return false;
      if (count_ < kFew) {
        few_[count_++] = Name{name.data(), name.size()};
        return true;
      }
      for (const Name& n : few_) many_.insert(std::string_view(n.data, n.size));
    }
    return many_.insert(name).second;
  }
  bool contains(std::string_view name) const {
    return many_.empty() ? inFew(name) : many_.count(name) != 0;
  }
  void clear() {
    count_ = 0;
    many_.clear();
  }

 private:
  // Plain pointer and size, so that the room for the first names costs nothing to set up.
  struct Name {
    const char* data;
    std::size_t size;
  };
  static constexpr std::size_t kFew = 32;

  bool inFew(std::string_view name) const {
    for (std::size_t i = 0; i < count_; ++i) {
      if (few_[i].size == name.size() && std::memcmp(few_[i].data, name.data(), name.size()) == 0) {
        return true;
      }
    }
    return false;
  }

  Name few_[kFew];
  std::size_t count_ = 0;
  std::set<std::string_view, std::less<>> many_;
};

// Parses straight into the descriptor; the caller empties it again after a failure.
class Parser {
 public:
  Parser(ZTKPGFDesc& out, ZTKError* err) : out_(out), err_(err) {}

  // `text` is followed by a NUL.
  bool run(std::string_view text) {
    Words w;
    const char* p = text.data();
    const char* const end = p + text.size();
    while (p != end) {
      ++lineNo_;
      p = w.split(p, end);
      if (w.count == 0 || w.word[0].front() == '#') continue;
      if (!line(w)) return false;
    }
    if (block_ != Block::None) return fail(ZTKPGF_INCOMPLETE);
    if (out_.inputPages.empty()) return fail(ZTKPGF_NO_INPUT_PAGE);
    // A NEXT given before the LPAGE it names, in file order.
    for (const auto& [lineNo, next] : laterNext_) {
      if (!lpages_.contains(next)) {
        lineNo_ = lineNo;
        return fail(ZTKPGF_BAD_VALUE);
      }
    }
    return true;
  }

 private:
  enum class Block { None, LPage, Mod };

  bool fail(int code) {
    char where[32];
    std::snprintf(where, sizeof where, " (line %d)", lineNo_);
    std::string message = std::string(ZTKPGFDesc::errorText(code)) + where;
    if (err_ != nullptr) err_->addErr(code, message.c_str());
    return false;
  }

  bool setting(const Words& w, unsigned bit, int low, int high, unsigned char* target) {
    if (block_ != Block::None) return fail(ZTKPGF_OUT_OF_PLACE);
    if ((settingsSeen_ & bit) != 0) return fail(ZTKPGF_REPEATED);
    settingsSeen_ |= bit;
    int v = 0;
    if (w.count != 2 || !parseNumber(w.word[1], low, high, &v)) return fail(ZTKPGF_BAD_VALUE);
    *target = static_cast<unsigned char>(v);
    return true;
  }

  // One name argument for a keyword inside a block, given once.  The block is checked
  // before its target is reached, so that a keyword outside every block never touches a
  // page that does not exist.
  bool blockValue(const Words& w, Block where, std::string ZTKPGFInPage::*inField,
                  std::string ZTKPGFOutFormat::*outField, const WordKind& kind) {
    if (block_ != where) return fail(ZTKPGF_OUT_OF_PLACE);
    std::string& target = where == Block::LPage ? out_.inputPages.back().*inField
                                                : out_.outputFormats.back().*outField;
    if (!target.empty()) return fail(ZTKPGF_REPEATED);
    if (w.count != 2 || !w.is(1, kind)) return fail(ZTKPGF_BAD_VALUE);
    target.assign(w.word[1]);
    return true;
  }

  bool closeSegment() {
    if (segments_ == nullptr || segments_->empty()) return true;
    return !segments_->back().fields.empty() || fail(ZTKPGF_INCOMPLETE);
  }

  bool startBlock(const Words& w, bool lpage) {
    if (block_ != Block::None) return fail(ZTKPGF_OUT_OF_PLACE);
    if (w.count != 2 || !w.is(1, kName)) return fail(ZTKPGF_BAD_VALUE);
    if (!(lpage ? lpages_ : mods_).add(w.word[1])) return fail(ZTKPGF_REPEATED);
    // Room for a file's usual few blocks at once.
    if (lpage) {
      if (out_.inputPages.empty()) out_.inputPages.reserve(4);
      ZTKPGFInPage& page = out_.inputPages.emplace_back();
      page.lpage.assign(w.word[1]);
      segments_ = &page.segments;
      block_ = Block::LPage;
    } else {
      if (out_.outputFormats.empty()) out_.outputFormats.reserve(4);
      ZTKPGFOutFormat& format = out_.outputFormats.emplace_back();
      format.mod.assign(w.word[1]);
      segments_ = &format.segments;
      block_ = Block::Mod;
    }
    fields_.clear();
    return true;
  }

  bool segment(const Words& w) {
    if (block_ == Block::None) return fail(ZTKPGF_OUT_OF_PLACE);
    const bool repeat = w.count == 2 && w.word[1] == "REPEAT";
    if (w.count > 2 || (w.count == 2 && !repeat)) return fail(ZTKPGF_BAD_VALUE);
    if (repeat && block_ != Block::Mod) return fail(ZTKPGF_OUT_OF_PLACE);
    if (!closeSegment()) return false;
    if (!segments_->empty() && segments_->back().repeat) return fail(ZTKPGF_OUT_OF_PLACE);
    if (segments_->empty()) segments_->reserve(4);
    segments_->emplace_back().repeat = repeat;
    // The first input segment starts with the transaction code.
    segmentUsed_ = block_ == Block::LPage && segments_->size() == 1 ? kTranCodeLength : 0;
    return true;
  }

  bool field(const Words& w) {
    if (block_ == Block::None || segments_->empty()) return fail(ZTKPGF_OUT_OF_PLACE);
    int length = 0;
    if (w.count < 3 || !w.is(1, kFieldName) ||
        !parseNumber(w.word[2], 1, kMaxFieldLength, &length)) {
      return fail(ZTKPGF_BAD_VALUE);
    }
    if (!fields_.add(w.word[1])) return fail(ZTKPGF_REPEATED);
    const std::size_t used = segmentUsed_ + static_cast<std::size_t>(length);
    if (used > static_cast<std::size_t>(kMaxSegmentLength)) return fail(ZTKPGF_BAD_VALUE);
    segmentUsed_ = used;
    std::vector<ZTKPGFField>& fields = segments_->back().fields;
    // Room for a segment's usual few fields at once, instead of growing by one, two, four.
    if (fields.empty()) fields.reserve(8);
    fields.push_back(
        ZTKPGFField{std::string(w.word[1]), length, std::string(w.count > 3 ? w.rest : w.word[1])});
    return true;
  }

  bool endBlock(const Words& w) {
    if (block_ == Block::None) return fail(ZTKPGF_OUT_OF_PLACE);
    if (w.count != 1) return fail(ZTKPGF_BAD_VALUE);
    if (!closeSegment()) return false;
    bool complete = block_ == Block::LPage ? !out_.inputPages.back().mid.empty() &&
                                                 !out_.inputPages.back().tranCode.empty() &&
                                                 !out_.inputPages.back().segments.empty()
                                           : !out_.outputFormats.back().page.empty() &&
                                                 !out_.outputFormats.back().segments.empty();
    if (!complete) return fail(ZTKPGF_INCOMPLETE);
    block_ = Block::None;
    segments_ = nullptr;
    return true;
  }

  bool line(const Words& w) {
    const Keyword key = keywordOf(w.word[0]);
    switch (key) {
      case Keyword::Field:
        return field(w);
      case Keyword::Segment:
        return segment(w);
      case Keyword::End:
        return endBlock(w);
      case Keyword::LPage:
        return startBlock(w, true);
      case Keyword::Mod:
        return startBlock(w, false);
      case Keyword::Mid:
        return blockValue(w, Block::LPage, &ZTKPGFInPage::mid, nullptr, kName);
      case Keyword::Code:
        return blockValue(w, Block::LPage, &ZTKPGFInPage::tranCode, nullptr, kTranCode);
      case Keyword::Page:
        if (!blockValue(w, Block::Mod, nullptr, &ZTKPGFOutFormat::page, kName)) return false;
        return pages_.add(w.word[1]) || fail(ZTKPGF_REPEATED);
      case Keyword::Next:
        if (!blockValue(w, Block::Mod, nullptr, &ZTKPGFOutFormat::nextLPage, kName)) {
          return false;
        }
        // An LPAGE named before is there for good; a later one is looked for at the end.
        if (!lpages_.contains(w.word[1])) laterNext_.emplace_back(lineNo_, w.word[1]);
        return true;
      case Keyword::Descriptor:
        if (block_ != Block::None) return fail(ZTKPGF_OUT_OF_PLACE);
        if ((settingsSeen_ & 1u) != 0) return fail(ZTKPGF_REPEATED);
        settingsSeen_ |= 1u;
        if (w.count != 2 || !w.is(1, kFieldName)) return fail(ZTKPGF_BAD_VALUE);
        out_.name.assign(w.word[1]);
        return true;
      case Keyword::Unknown:
        return fail(ZTKPGF_UNKNOWN_KEYWORD);
      default:
        break;
    }
    for (std::size_t i = 0; i < std::size(kSettings); ++i) {
      const SettingRow& row = kSettings[i];
      if (row.keyword == key) {
        return setting(w, 2u << i, row.low, row.high, &(out_.settings.*row.target));
      }
    }
    return fail(ZTKPGF_UNKNOWN_KEYWORD);
  }

  ZTKPGFDesc& out_;
  ZTKError* err_;
  int lineNo_ = 0;
  Block block_ = Block::None;
  std::vector<ZTKPGFSegment>* segments_ = nullptr;  // of the block being read
  std::size_t segmentUsed_ = 0;                     // bytes of its last segment so far
  unsigned settingsSeen_ = 0;
  NameSet lpages_, mods_, pages_, fields_;
  std::vector<std::pair<int, std::string_view>> laterNext_;
};

void clearDesc(ZTKPGFDesc& d) {
  d.name.clear();
  d.settings = ZTKPGFSettings{};
  d.inputPages.clear();
  d.outputFormats.clear();
}

// Parses `text`, which a NUL follows, into `d`, which is empty again after a failure.
int parseText(ZTKPGFDesc& d, std::string_view text, ZTKError* err) {
  Parser parser(d, err);
  if (parser.run(text)) return 0;
  clearDesc(d);
  return err->error();
}

bool equals(const std::string& s, const char* name) {
  return name != nullptr && s == name;
}

}  // namespace

const char* ZTKPGFDesc::errorText(int code) {
  for (const ErrorRow& row : kErrors) {
    if (row.code == code) return row.text;
  }
  return nullptr;
}

int ZTKPGFDesc::parse(const char* text, ZTKError* err) {
  clearDesc(*this);
  if (err == nullptr) return -1;
  if (text == nullptr) {
    err->addErr(ZTKPGF_BAD_VALUE, errorText(ZTKPGF_BAD_VALUE));
    return err->error();
  }
  return parseText(*this, text, err);
}

int ZTKPGFDesc::load(const char* path, ZTKError* err) {
  clearDesc(*this);
  if (err == nullptr) return -1;
  // Plain descriptor calls: the CGI program loads one descriptor per request.
  const int fd = path != nullptr ? ::open(path, O_RDONLY | O_CLOEXEC) : -1;
  if (fd < 0) {
    err->logMsg(FMT, path != nullptr ? path : "(no descriptor path)");
    err->addErr(ZTKPGF_FILE_UNREADABLE, errorText(ZTKPGF_FILE_UNREADABLE));
    return err->error();
  }
  // A descriptor usually fits the buffer on the stack; a larger one moves to the heap, in
  // buffers growing up to one byte over the largest file allowed.  The last byte of a
  // buffer is kept for the NUL after the text.
  // A regular file gives less than asked for only at its end; a pipe or a device may give
  // a part at a time, and is read until a read returns nothing.
  struct stat st {};
  const bool regular = ::fstat(fd, &st) == 0 && S_ISREG(st.st_mode);
  char small[kReadBufferSize];
  std::unique_ptr<char[]> large;
  char* buffer = small;
  std::size_t capacity = sizeof small;
  std::size_t used = 0;
  bool bad = false;
  for (;;) {
    ssize_t got = ::read(fd, buffer + used, capacity - 1 - used);
    if (got < 0 && errno == EINTR) continue;
    if (got <= 0) {
      bad = got < 0;
      break;
    }
    used += static_cast<std::size_t>(got);
    if (used > kMaxFileSize) {
      ::close(fd);
      err->addErr(ZTKPGF_FILE_TOO_LARGE, errorText(ZTKPGF_FILE_TOO_LARGE));
      return err->error();
    }
    if (used < capacity - 1) {
      if (regular) break;  // its end: no further read to see it
      continue;
    }
    const std::size_t bigger = std::min(capacity * 4, kMaxFileSize + 2);
    std::unique_ptr<char[]> next(new char[bigger]);
    std::memcpy(next.get(), buffer, used);
    large = std::move(next);
    buffer = large.get();
    capacity = bigger;
  }
  ::close(fd);
  if (bad || std::memchr(buffer, '\0', used) != nullptr) {
    err->addErr(ZTKPGF_FILE_UNREADABLE, errorText(ZTKPGF_FILE_UNREADABLE));
    return err->error();
  }
  buffer[used] = '\0';
  return parseText(*this, std::string_view(buffer, used), err);
}

char* ZTKPGFDesc::getNextInLPageName(const char* outputPageName) {
  for (ZTKPGFOutFormat& f : outputFormats) {
    if (equals(f.page, outputPageName)) return f.nextLPage.empty() ? nullptr : f.nextLPage.data();
  }
  return nullptr;
}

const ZTKPGFInPage* ZTKPGFDesc::findInputPage(const char* lpage) const {
  for (const ZTKPGFInPage& p : inputPages) {
    if (equals(p.lpage, lpage)) return &p;
  }
  return nullptr;
}

const ZTKPGFOutFormat* ZTKPGFDesc::findOutputFormat(const char* mod) const {
  for (const ZTKPGFOutFormat& f : outputFormats) {
    if (equals(f.mod, mod)) return &f;
  }
  return nullptr;
}

const ZTKPGFOutFormat* ZTKPGFDesc::findOutputPage(const char* page) const {
  for (const ZTKPGFOutFormat& f : outputFormats) {
    if (equals(f.page, page)) return &f;
  }
  return nullptr;
}

const ZTKPGFInPage* ZTKPGFDesc::selectInputPage(ZTKDList* formValues) const {
  if (inputPages.empty()) return nullptr;
  if (formValues != nullptr) {
    ZTKLNode* named = formValues->findNamed("LPageName");
    if (named != nullptr && named->data != nullptr && named->data[0] != '\0') {
      return findInputPage(named->data);
    }
    if (const ZTKPGFInPage* p = findInputPage(formValues->name)) return p;
  }
  return &inputPages.front();
}

const char* ZTKPGFDesc::defaultPage(const char* mod) {
  if (mod != nullptr) {
    for (const char* page : kDefaultPages) {
      if (std::strcmp(page, mod) == 0) return page;
    }
  }
  return kFallbackPage;
}
