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

constexpr std::size_t kMaxFileSize = std::size_t{1024} * 1024;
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

// The start of the next line when the line ends at `p`, the first character past the
// blanks, else null.  Only a CR, LF or NUL may end a line there.
const char* lineEndPast(const char* p) {
  if ((kCharClasses[static_cast<unsigned char>(*p)] & kWordEnd) == 0) return nullptr;
  return lineEndAt(p);
}

// Whether a word ends at `p`: at a blank or at the end of the line.
bool wordEndsAt(const char* p) {
  const unsigned char c = kCharClasses[static_cast<unsigned char>(*p)];
  return (c & kBlankChar) != 0 || ((c & kWordEnd) != 0 && lineEndAt(p) != nullptr);
}

// One word of a line and the classes that all its characters share.
struct Word {
  std::string_view text;
  unsigned char classes = 0;

  // Whether the word (not empty) is a word of `kind`.
  bool is(const WordKind& kind) const {
    return text.size() <= kind.maxLength && (classes & kind.charClass) != 0;
  }
};

// The words after a line's keyword are read one at a time, as its keyword asks for them.
// Skips the blanks at `p`: false when the line ends after them, with `p` at the start of
// the next line; else true with `p` at the next word.
bool moreWords(const char*& p) {
  while (isBlank(*p)) ++p;
  if (const char* next = lineEndPast(p)) {
    p = next;
    return false;
  }
  return true;
}

// The word at `p`, which moves past it.
Word takeWord(const char*& p) {
  Word w;
  const char* start = p;
  p = wordEnd(p, &w.classes);
  w.text = std::string_view(start, static_cast<std::size_t>(p - start));
  return w;
}

// Exactly one word after the keyword: true with it in `*w`.
bool oneWord(const char*& p, Word* w) {
  if (!moreWords(p)) return false;
  *w = takeWord(p);
  return !moreWords(p);
}

// The rest of the line from the word at `p` without the line end and trailing blanks (a
// field's label); `p` moves to the start of the next line.
std::string_view restOfLine(const char*& p, const char* textEnd) {
  const char* next = nextLine(p, textEnd);
  const char* end = next;
  if (end[-1] == '\n') --end;
  if (end[-1] == '\r') --end;      // not the first character at p, which ends no line
  while (isBlank(end[-1])) --end;  // stops at the non-blank at p
  std::string_view rest(p, static_cast<std::size_t>(end - p));
  p = next;
  return rest;
}

// Whether the text at `p` starts with `keyword`.  The bytes are compared one at a time from
// the first, so that a comparison stops at the NUL after the text.
template <std::size_t N, std::size_t... I>
bool sameBytes(const char* p, const char (&keyword)[N], std::index_sequence<I...>) {
  return ((p[I] == keyword[I]) && ...);
}

// Whether the word at `p` is `keyword`; if so `p` moves past it.
template <std::size_t N>
bool keywordAt(const char*& p, const char (&keyword)[N]) {
  if (!sameBytes(p, keyword, std::make_index_sequence<N - 1>{}) || !wordEndsAt(p + N - 1)) {
    return false;
  }
  p += N - 1;
  return true;
}

// The numeric settings: their range and where they go, in the order of their bits in the
// settings seen.  Each is given at most once; the descriptor's name counts as a setting too
// (bit 0 of the settings seen).
struct SettingRow {
  int low;
  int high;
  unsigned char ZTKPGFSettings::*target;
};

enum Setting : std::size_t {
  kConvType,
  kTranOptions,
  kNonConversational,
  kSyncConfirm,
  kBinaryPassword
};

constexpr SettingRow kSettings[] = {
    {0, 13, &ZTKPGFSettings::convType},         {0, 1, &ZTKPGFSettings::tranOptions},
    {0, 1, &ZTKPGFSettings::nonConversational}, {0, 1, &ZTKPGFSettings::syncConfirm},
    {0, 1, &ZTKPGFSettings::binaryPassword},
};

// Names seen so far; the views point into the text being parsed, which outlives the parser.
// A descriptor names a few pages and fields per block: the first names are kept in place
// and searched in turn, and only a long list moves to a tree.
class NameSet {
 public:
  // False when `name` was seen before.
  bool add(std::string_view name) {
    if (many_ == nullptr) {
      if (inFew(name)) return false;
      if (count_ < kFew) {
        few_[count_++] = Name{name.data(), name.size()};
        return true;
      }
      many_ = std::make_unique<std::set<std::string_view, std::less<>>>();
      for (const Name& n : few_) many_->insert(std::string_view(n.data, n.size));
    }
    return many_->insert(name).second;
  }
  bool contains(std::string_view name) const {
    return many_ == nullptr ? inFew(name) : many_->count(name) != 0;
  }
  void clear() {
    count_ = 0;
    many_.reset();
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
      // The size and the last character first: names of one size often differ there.
      if (few_[i].size == name.size() && few_[i].data[name.size() - 1] == name.back() &&
          std::memcmp(few_[i].data, name.data(), name.size()) == 0) {
        return true;
      }
    }
    return false;
  }

  Name few_[kFew];
  std::size_t count_ = 0;
  // The tree, made only for a long list: a parser then costs nothing to set up and end.
  std::unique_ptr<std::set<std::string_view, std::less<>>> many_;
};

// Parses straight into the descriptor; the caller empties it again after a failure.
class Parser {
 public:
  Parser(ZTKPGFDesc& out, ZTKError* err) : out_(out), err_(err) {}

  // `text` is followed by a NUL.  Each line is read once: the blanks and keyword at its
  // start, then the words its keyword takes.
  bool run(std::string_view text) {
    const char* p = text.data();
    end_ = p + text.size();
    while (p != end_) {
      ++lineNo_;
      while (p[0] == ' ' && p[1] == ' ') p += 2;  // the usual indentation, two at a time
      while (isBlank(*p)) ++p;
      if (const char* next = lineEndPast(p)) {
        p = next;  // a blank line
        continue;
      }
      if (*p == '#') {
        p = nextLine(p, end_);  // a comment
        continue;
      }
      if (!line(p)) return false;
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

  // The handlers below read the words after the keyword at `p` and, when they succeed,
  // leave `p` at the start of the next line.
  bool setting(const char*& p, Setting which) {
    if (block_ != Block::None) return fail(ZTKPGF_OUT_OF_PLACE);
    const unsigned bit = 2u << which;
    if ((settingsSeen_ & bit) != 0) return fail(ZTKPGF_REPEATED);
    settingsSeen_ |= bit;
    const SettingRow& row = kSettings[which];
    Word value;
    int v = 0;
    if (!oneWord(p, &value) || !parseNumber(value.text, row.low, row.high, &v)) {
      return fail(ZTKPGF_BAD_VALUE);
    }
    out_.settings.*row.target = static_cast<unsigned char>(v);
    return true;
  }

  // One name argument for a keyword inside a block, given once.  The block is checked
  // before its target is reached, so that a keyword outside every block never touches a
  // page that does not exist.  `*value` gets the name.
  bool blockValue(const char*& p, Block where, std::string ZTKPGFInPage::*inField,
                  std::string ZTKPGFOutFormat::*outField, const WordKind& kind, Word* value) {
    if (block_ != where) return fail(ZTKPGF_OUT_OF_PLACE);
    std::string& target = where == Block::LPage ? out_.inputPages.back().*inField
                                                : out_.outputFormats.back().*outField;
    if (!target.empty()) return fail(ZTKPGF_REPEATED);
    if (!oneWord(p, value) || !value->is(kind)) return fail(ZTKPGF_BAD_VALUE);
    target.assign(value->text);
    return true;
  }

  bool closeSegment() {
    if (segments_ == nullptr || segments_->empty()) return true;
    return !segments_->back().fields.empty() || fail(ZTKPGF_INCOMPLETE);
  }

  bool startBlock(const char*& p, bool lpage) {
    if (block_ != Block::None) return fail(ZTKPGF_OUT_OF_PLACE);
    Word name;
    if (!oneWord(p, &name) || !name.is(kName)) return fail(ZTKPGF_BAD_VALUE);
    if (!(lpage ? lpages_ : mods_).add(name.text)) return fail(ZTKPGF_REPEATED);
    // Room for a file's usual few blocks at once.
    if (lpage) {
      if (out_.inputPages.empty()) out_.inputPages.reserve(4);
      ZTKPGFInPage& page = out_.inputPages.emplace_back();
      page.lpage = name.text;
      segments_ = &page.segments;
      block_ = Block::LPage;
    } else {
      if (out_.outputFormats.empty()) out_.outputFormats.reserve(4);
      ZTKPGFOutFormat& format = out_.outputFormats.emplace_back();
      format.mod = name.text;
      segments_ = &format.segments;
      block_ = Block::Mod;
    }
    fields_.clear();
    return true;
  }

  bool segment(const char*& p) {
    if (block_ == Block::None) return fail(ZTKPGF_OUT_OF_PLACE);
    bool repeat = false;
    if (moreWords(p)) {
      if (takeWord(p).text != "REPEAT" || moreWords(p)) return fail(ZTKPGF_BAD_VALUE);
      repeat = true;
    }
    if (repeat && block_ != Block::Mod) return fail(ZTKPGF_OUT_OF_PLACE);
    if (!closeSegment()) return false;
    if (!segments_->empty() && segments_->back().repeat) return fail(ZTKPGF_OUT_OF_PLACE);
    if (segments_->empty()) segments_->reserve(4);
    segments_->emplace_back().repeat = repeat;
    // The first input segment starts with the transaction code.
    segmentUsed_ = block_ == Block::LPage && segments_->size() == 1 ? kTranCodeLength : 0;
    return true;
  }

  // FIELD name length [label]: the label is the rest of the line, else the name.
  bool field(const char*& p) {
    if (block_ == Block::None || segments_->empty()) return fail(ZTKPGF_OUT_OF_PLACE);
    if (!moreWords(p)) return fail(ZTKPGF_BAD_VALUE);
    const Word name = takeWord(p);
    if (!moreWords(p)) return fail(ZTKPGF_BAD_VALUE);
    const Word lengthWord = takeWord(p);
    int length = 0;
    if (!name.is(kFieldName) || !parseNumber(lengthWord.text, 1, kMaxFieldLength, &length)) {
      return fail(ZTKPGF_BAD_VALUE);
    }
    if (!fields_.add(name.text)) return fail(ZTKPGF_REPEATED);
    const std::size_t used = segmentUsed_ + static_cast<std::size_t>(length);
    if (used > static_cast<std::size_t>(kMaxSegmentLength)) return fail(ZTKPGF_BAD_VALUE);
    segmentUsed_ = used;
    const std::string_view label = moreWords(p) ? restOfLine(p, end_) : name.text;
    std::vector<ZTKPGFField>& fields = segments_->back().fields;
    // Room for a segment's usual few fields at once, instead of growing by one, two, four.
    if (fields.empty()) fields.reserve(8);
    ZTKPGFField& added = fields.emplace_back();
    added.name = name.text;
    added.length = length;
    added.label = label;
    return true;
  }

  bool endBlock(const char*& p) {
    if (block_ == Block::None) return fail(ZTKPGF_OUT_OF_PLACE);
    if (moreWords(p)) return fail(ZTKPGF_BAD_VALUE);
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

  bool descriptorName(const char*& p) {
    if (block_ != Block::None) return fail(ZTKPGF_OUT_OF_PLACE);
    if ((settingsSeen_ & 1u) != 0) return fail(ZTKPGF_REPEATED);
    settingsSeen_ |= 1u;
    Word value;
    if (!oneWord(p, &value) || !value.is(kFieldName)) return fail(ZTKPGF_BAD_VALUE);
    out_.name.assign(value.text);
    return true;
  }

  bool page(const char*& p) {
    Word value;
    if (!blockValue(p, Block::Mod, nullptr, &ZTKPGFOutFormat::page, kName, &value)) return false;
    return pages_.add(value.text) || fail(ZTKPGF_REPEATED);
  }

  bool next(const char*& p) {
    Word value;
    if (!blockValue(p, Block::Mod, nullptr, &ZTKPGFOutFormat::nextLPage, kName, &value)) {
      return false;
    }
    // An LPAGE named before is there for good; a later one is looked for at the end.
    if (!lpages_.contains(value.text)) laterNext_.emplace_back(lineNo_, value.text);
    return true;
  }

  // The line whose keyword is at `p` (not blank, not a line end): the keywords are told
  // apart by their first character.
  bool line(const char*& p) {
    Word value;
    switch (*p) {
      case 'F':
        if (keywordAt(p, "FIELD")) return field(p);
        break;
      case 'S':
        if (keywordAt(p, "SEGMENT")) return segment(p);
        if (keywordAt(p, "SYNCCONFIRM")) return setting(p, kSyncConfirm);
        break;
      case 'E':
        if (keywordAt(p, "END")) return endBlock(p);
        break;
      case 'L':
        if (keywordAt(p, "LPAGE")) return startBlock(p, true);
        break;
      case 'M':
        if (keywordAt(p, "MID")) {
          return blockValue(p, Block::LPage, &ZTKPGFInPage::mid, nullptr, kName, &value);
        }
        if (keywordAt(p, "MOD")) return startBlock(p, false);
        break;
      case 'C':
        if (keywordAt(p, "CODE")) {
          return blockValue(p, Block::LPage, &ZTKPGFInPage::tranCode, nullptr, kTranCode, &value);
        }
        if (keywordAt(p, "CONVTYPE")) return setting(p, kConvType);
        break;
      case 'P':
        if (keywordAt(p, "PAGE")) return page(p);
        break;
      case 'N':
        if (keywordAt(p, "NEXT")) return next(p);
        if (keywordAt(p, "NONCONVERSATIONAL")) return setting(p, kNonConversational);
        break;
      case 'D':
        if (keywordAt(p, "DESCRIPTOR")) return descriptorName(p);
        break;
      case 'T':
        if (keywordAt(p, "TRANOPTIONS")) return setting(p, kTranOptions);
        break;
      case 'B':
        if (keywordAt(p, "BINARYPASSWORD")) return setting(p, kBinaryPassword);
        break;
      default:
        break;
    }
    return fail(ZTKPGF_UNKNOWN_KEYWORD);
  }

  ZTKPGFDesc& out_;
  ZTKError* err_;
  const char* end_ = nullptr;  // of the text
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
