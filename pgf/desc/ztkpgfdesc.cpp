#include <ztk/ztkpgf.h>

#include <fcntl.h>
#include <unistd.h>

#include <array>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <iterator>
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

constexpr const char* kDefaultPages[] = {"ZTKMO1", "ZTKMO2", "ZTKMO3",
                                         "ZTKMO4", "ZTKMO5", "ZTKDSPO1"};
constexpr const char* kFallbackPage = "ZTKDSPO1";

bool isUpperNameChar(char c) {
  return (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '@' || c == '#' || c == '$';
}

// LPAGE, MID, MOD and page names: 1 to 8 of A-Z 0-9 @ # $.
bool isName(std::string_view s) {
  if (s.empty() || s.size() > kMaxNameLength) return false;
  for (char c : s) {
    if (!isUpperNameChar(c)) return false;
  }
  return true;
}

// Field names: 1 to 16 of A-Z a-z 0-9 _ @ # $.
bool isFieldName(std::string_view s) {
  if (s.empty() || s.size() > kMaxFieldNameLength) return false;
  for (char c : s) {
    if (!isUpperNameChar(c) && !(c >= 'a' && c <= 'z') && c != '_') return false;
  }
  return true;
}

// Transaction codes: 1 to 8 printable characters without blanks.
bool isTranCode(std::string_view s) {
  if (s.empty() || s.size() > kTranCodeLength) return false;
  for (char c : s) {
    if (c < 0x21 || c > 0x7e) return false;
  }
  return true;
}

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
  return c == ' ' || c == '\t';
}

// A line split into words; `rest(i)` is the text from word i to the end of the line.
// One object serves every line of a file, so its vectors are allocated once.
struct Words {
  std::string_view line;
  std::vector<std::size_t> starts;
  std::vector<std::string_view> words;

  void split(std::string_view l) {
    line = l;
    starts.clear();
    words.clear();
    std::size_t i = 0;
    while (i < line.size()) {
      while (i < line.size() && isBlank(line[i])) ++i;
      if (i >= line.size()) break;
      std::size_t start = i;
      while (i < line.size() && !isBlank(line[i])) ++i;
      starts.push_back(start);
      words.push_back(line.substr(start, i - start));
    }
  }
  std::string_view rest(std::size_t i) const {
    if (i >= words.size()) return {};
    std::string_view r = line.substr(starts[i]);
    while (!r.empty() && isBlank(r.back())) r.remove_suffix(1);
    return r;
  }
};

struct Parsed {
  std::string name;
  ZTKPGFSettings settings;
  std::vector<ZTKPGFInPage> inputPages;
  std::vector<ZTKPGFOutFormat> outputFormats;
};

// Names seen so far; the views point into the text being parsed, which outlives the parser.
// A descriptor names a few settings, pages and fields per block: the first names are kept
// in place and searched in turn, and only a long list moves to a tree.
class NameSet {
 public:
  // False when `name` was seen before.
  bool add(std::string_view name) {
    if (many_.empty()) {
      for (std::size_t i = 0; i < count_; ++i) {
        if (few_[i] == name) return false;
      }
      if (count_ < few_.size()) {
        few_[count_++] = name;
        return true;
      }
      many_.insert(few_.begin(), few_.end());
    }
    return many_.insert(name).second;
  }
  void clear() {
    count_ = 0;
    many_.clear();
  }

 private:
  std::array<std::string_view, 32> few_{};
  std::size_t count_ = 0;
  std::set<std::string_view, std::less<>> many_;
};

class Parser {
 public:
  Parser(Parsed& out, ZTKError* err) : out_(out), err_(err) {}

  bool run(std::string_view text) {
    Words w;
    while (!text.empty()) {
      std::size_t end = text.find('\n');
      std::string_view l = text.substr(0, end);
      text = end == std::string_view::npos ? std::string_view{} : text.substr(end + 1);
      ++lineNo_;
      if (!l.empty() && l.back() == '\r') l.remove_suffix(1);
      w.split(l);
      if (w.words.empty() || w.words[0].front() == '#') continue;
      if (!line(w)) return false;
    }
    if (block_ != Block::None) return fail(ZTKPGF_INCOMPLETE);
    if (out_.inputPages.empty()) return fail(ZTKPGF_NO_INPUT_PAGE);
    for (const auto& [lineNo, next] : nextRefs_) {
      bool found = false;
      for (const ZTKPGFInPage& p : out_.inputPages) found = found || p.lpage == next;
      if (!found) {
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

  bool setting(const Words& w, const char* key, NameSet& seen, int low, int high,
               unsigned char* target) {
    if (block_ != Block::None) return fail(ZTKPGF_OUT_OF_PLACE);
    if (!seen.add(key)) return fail(ZTKPGF_REPEATED);
    int v = 0;
    if (w.words.size() != 2 || !parseNumber(w.words[1], low, high, &v)) {
      return fail(ZTKPGF_BAD_VALUE);
    }
    *target = static_cast<unsigned char>(v);
    return true;
  }

  // One name argument for a keyword inside a block, given once.  The block is checked
  // before its target is reached, so that a keyword outside every block never touches a
  // page that does not exist.
  bool blockValue(const Words& w, Block where, std::string ZTKPGFInPage::*inField,
                  std::string ZTKPGFOutFormat::*outField, bool (*valid)(std::string_view)) {
    if (block_ != where) return fail(ZTKPGF_OUT_OF_PLACE);
    std::string& target = where == Block::LPage ? out_.inputPages.back().*inField
                                                : out_.outputFormats.back().*outField;
    if (!target.empty()) return fail(ZTKPGF_REPEATED);
    if (w.words.size() != 2 || !valid(w.words[1])) return fail(ZTKPGF_BAD_VALUE);
    target = std::string(w.words[1]);
    return true;
  }

  std::vector<ZTKPGFSegment>& segments() {
    return block_ == Block::LPage ? out_.inputPages.back().segments
                                  : out_.outputFormats.back().segments;
  }

  bool closeSegment() {
    if (block_ == Block::None || segments().empty()) return true;
    return !segments().back().fields.empty() || fail(ZTKPGF_INCOMPLETE);
  }

  bool line(const Words& w) {
    std::string_view key = w.words[0];
    if (key == "DESCRIPTOR") {
      if (block_ != Block::None) return fail(ZTKPGF_OUT_OF_PLACE);
      if (!seen_.add("DESCRIPTOR")) return fail(ZTKPGF_REPEATED);
      if (w.words.size() != 2 || !isFieldName(w.words[1])) return fail(ZTKPGF_BAD_VALUE);
      out_.name = std::string(w.words[1]);
      return true;
    }
    if (key == "CONVTYPE") return setting(w, "CONVTYPE", seen_, 0, 13, &out_.settings.convType);
    if (key == "TRANOPTIONS") {
      return setting(w, "TRANOPTIONS", seen_, 0, 1, &out_.settings.tranOptions);
    }
    if (key == "NONCONVERSATIONAL") {
      return setting(w, "NONCONVERSATIONAL", seen_, 0, 1, &out_.settings.nonConversational);
    }
    if (key == "SYNCCONFIRM") {
      return setting(w, "SYNCCONFIRM", seen_, 0, 1, &out_.settings.syncConfirm);
    }
    if (key == "BINARYPASSWORD") {
      return setting(w, "BINARYPASSWORD", seen_, 0, 1, &out_.settings.binaryPassword);
    }
    if (key == "LPAGE" || key == "MOD") {
      if (block_ != Block::None) return fail(ZTKPGF_OUT_OF_PLACE);
      if (w.words.size() != 2 || !isName(w.words[1])) return fail(ZTKPGF_BAD_VALUE);
      std::string name(w.words[1]);
      bool lpage = key == "LPAGE";
      if (!(lpage ? lpages_ : mods_).add(w.words[1])) return fail(ZTKPGF_REPEATED);
      if (lpage) {
        out_.inputPages.push_back(ZTKPGFInPage{name, {}, {}, {}});
      } else {
        out_.outputFormats.push_back(ZTKPGFOutFormat{name, {}, {}, {}});
      }
      block_ = lpage ? Block::LPage : Block::Mod;
      fields_.clear();
      return true;
    }
    if (key == "MID") return blockValue(w, Block::LPage, &ZTKPGFInPage::mid, nullptr, isName);
    if (key == "CODE") {
      return blockValue(w, Block::LPage, &ZTKPGFInPage::tranCode, nullptr, isTranCode);
    }
    if (key == "PAGE") {
      if (!blockValue(w, Block::Mod, nullptr, &ZTKPGFOutFormat::page, isName)) return false;
      return pages_.add(w.words[1]) || fail(ZTKPGF_REPEATED);
    }
    if (key == "NEXT") {
      if (!blockValue(w, Block::Mod, nullptr, &ZTKPGFOutFormat::nextLPage, isName)) {
        return false;
      }
      nextRefs_.emplace_back(lineNo_, out_.outputFormats.back().nextLPage);
      return true;
    }
    if (key == "SEGMENT") {
      if (block_ == Block::None) return fail(ZTKPGF_OUT_OF_PLACE);
      bool repeat = w.words.size() == 2 && w.words[1] == "REPEAT";
      if (w.words.size() > 2 || (w.words.size() == 2 && !repeat)) return fail(ZTKPGF_BAD_VALUE);
      if (repeat && block_ != Block::Mod) return fail(ZTKPGF_OUT_OF_PLACE);
      if (!closeSegment()) return false;
      if (!segments().empty() && segments().back().repeat) return fail(ZTKPGF_OUT_OF_PLACE);
      segments().push_back(ZTKPGFSegment{{}, repeat});
      return true;
    }
    if (key == "FIELD") {
      if (block_ == Block::None || segments().empty()) return fail(ZTKPGF_OUT_OF_PLACE);
      int length = 0;
      if (w.words.size() < 3 || !isFieldName(w.words[1]) ||
          !parseNumber(w.words[2], 1, kMaxFieldLength, &length)) {
        return fail(ZTKPGF_BAD_VALUE);
      }
      std::string name(w.words[1]);
      if (!fields_.add(w.words[1])) return fail(ZTKPGF_REPEATED);
      ZTKPGFSegment& seg = segments().back();
      int used = seg.length() + length;
      if (block_ == Block::LPage && segments().size() == 1) used += kTranCodeLength;
      if (used > kMaxSegmentLength) return fail(ZTKPGF_BAD_VALUE);
      std::string label(w.rest(3));
      if (label.empty()) label = name;
      // Room for a segment's usual few fields at once, instead of growing by one, two, four.
      if (seg.fields.empty()) seg.fields.reserve(8);
      seg.fields.push_back(ZTKPGFField{std::move(name), length, std::move(label)});
      return true;
    }
    if (key == "END") {
      if (block_ == Block::None) return fail(ZTKPGF_OUT_OF_PLACE);
      if (w.words.size() != 1) return fail(ZTKPGF_BAD_VALUE);
      if (!closeSegment()) return false;
      bool complete = block_ == Block::LPage ? !out_.inputPages.back().mid.empty() &&
                                                   !out_.inputPages.back().tranCode.empty() &&
                                                   !out_.inputPages.back().segments.empty()
                                             : !out_.outputFormats.back().page.empty() &&
                                                   !out_.outputFormats.back().segments.empty();
      if (!complete) return fail(ZTKPGF_INCOMPLETE);
      block_ = Block::None;
      return true;
    }
    return fail(ZTKPGF_UNKNOWN_KEYWORD);
  }

  Parsed& out_;
  ZTKError* err_;
  int lineNo_ = 0;
  Block block_ = Block::None;
  NameSet seen_, lpages_, mods_, pages_, fields_;
  std::vector<std::pair<int, std::string>> nextRefs_;
};

void clearDesc(ZTKPGFDesc& d) {
  d.name.clear();
  d.settings = ZTKPGFSettings{};
  d.inputPages.clear();
  d.outputFormats.clear();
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
  Parsed parsed;
  Parser parser(parsed, err);
  if (!parser.run(text)) return err->error();
  name = std::move(parsed.name);
  settings = parsed.settings;
  inputPages = std::move(parsed.inputPages);
  outputFormats = std::move(parsed.outputFormats);
  return 0;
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
  std::string text;
  char chunk[4096];
  bool bad = false;
  for (;;) {
    ssize_t got = ::read(fd, chunk, sizeof chunk);
    if (got < 0 && errno == EINTR) continue;
    if (got < 0) bad = true;
    if (got <= 0) break;
    text.append(chunk, static_cast<std::size_t>(got));
    if (text.size() > kMaxFileSize) {
      ::close(fd);
      err->addErr(ZTKPGF_FILE_TOO_LARGE, errorText(ZTKPGF_FILE_TOO_LARGE));
      return err->error();
    }
  }
  ::close(fd);
  if (bad || text.find('\0') != std::string::npos) {
    err->addErr(ZTKPGF_FILE_UNREADABLE, errorText(ZTKPGF_FILE_UNREADABLE));
    return err->error();
  }
  return parse(text.c_str(), err);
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
