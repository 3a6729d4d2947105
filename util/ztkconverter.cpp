#include <ztk/ZTKConverter.h>
#include <ztk/ZTKError.h>

#include "ztk_support.h"
#include "ztkutil_codes.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cctype>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <new>

namespace {

using Code = ztk::UtilCode;
using ztk::record;

// A table failure is its detail code followed by the general 2503.
void recordTable(ZTKError* err, Code detail) {
  record(err, detail);
  record(err, Code::TableNotValid);
}

constexpr ZTKLanguageRow kLanguages[ZTKConverter::kLanguageCount] = {
    {1, "ASCII to ASCII", "", 1252, 1252, 1252, 1252},
    {2, "U.S. English", "ctbluse.tbl", 37, 819, 37, 819},
    {3, "Latin1", "ctbllat1.tbl", 500, 819, 37, 819},
    {4, "Latin2", "ctbllat2.tbl", 870, 912, 37, 819},
    {5, "Hebrew", "ctblhbrw.tbl", 424, 916, 37, 819},
    {6, "Turkish", "ctblturk.tbl", 1026, 920, 37, 819},
    {7, "German", "ctblgrm.tbl", 273, 819, 37, 819},
    {8, "Danish-Norwegian", "ctbldan.tbl", 277, 819, 37, 819},
    {9, "Finland-Sweden", "ctblfin.tbl", 278, 819, 37, 819},
    {10, "Italian", "ctblita.tbl", 280, 819, 37, 819},
    {11, "Spanish", "ctblspn.tbl", 284, 819, 37, 819},
    {12, "U.K. English", "ctbluke.tbl", 285, 819, 37, 819},
    {13, "French", "ctblfrn.tbl", 297, 819, 37, 819},
    {14, "Icelandic", "ctblice.tbl", 871, 819, 37, 819},
};

// The 260-byte path area of one open: the table directory and "/" are composed once, and
// each file name is put behind them, so the directory is neither measured nor copied again
// for every table.  A path that does not fit is never cut.
class TablePath {
 public:
  explicit TablePath(const char* dir) : prefix_(std::strlen(dir) + 1) {
    if (prefix_ + 1 > sizeof path_) return;  // not even an empty name fits
    std::memcpy(path_, dir, prefix_ - 1);
    path_[prefix_ - 1] = '/';
  }
  // dir/name, or null when it does not fit in the area.
  const char* with(const char* name) {
    const size_t n = std::strlen(name);
    if (prefix_ + n + 1 > sizeof path_) return nullptr;
    std::memcpy(path_ + prefix_, name, n + 1);
    return path_;
  }

 private:
  size_t prefix_;
  char path_[ZTKConverter::kPathArea];
};

// A table or conversion ID file, read with plain descriptor calls: no stream and no
// stream buffer to set up, and no size query for a small table, since every request
// opens a conversion ID file and several tables.
class TableFile {
 public:
  TableFile() = default;
  TableFile(TablePath& dir, const char* name) { open(dir, name); }
  // Opens dir/name; false when the path does not fit or the file cannot be opened.
  bool open(TablePath& dir, const char* name) {
    if (const char* path = dir.with(name)) fd_ = ::open(path, O_RDONLY | O_CLOEXEC);
    return fd_ >= 0;
  }
  ~TableFile() {
    if (fd_ >= 0) ::close(fd_);
  }
  TableFile(const TableFile&) = delete;
  TableFile& operator=(const TableFile&) = delete;
  explicit operator bool() const { return fd_ >= 0; }
  int fd() const { return fd_; }

 private:
  int fd_ = -1;
};

// Whitespace as std::isspace sees it: the ASCII six are decided here, any other byte by
// the library, so that a byte of the upper half is classed as before in every locale.
inline bool isSpace(unsigned c) {
  constexpr uint64_t kAsciiSpaces = (uint64_t{1} << ' ') | (uint64_t{1} << '\t') |
                                    (uint64_t{1} << '\n') | (uint64_t{1} << '\v') |
                                    (uint64_t{1} << '\f') | (uint64_t{1} << '\r');
  if (c <= ' ') return (kAsciiSpaces >> c) & 1u;
  return c >= 0x80 && std::isspace(static_cast<int>(c));
}

inline bool isDigit(char c) {
  return static_cast<unsigned>(c - '0') <= 9u;
}

inline bool isHexDigit(char c) {
  return isDigit(c) || static_cast<unsigned>((c | 0x20) - 'a') <= 5u;
}

// Whitespace-separated words of the conversion ID file.
class WordReader {
 public:
  static constexpr size_t kMaxWord = 32;
  explicit WordReader(const TableFile& f) : fd_(f.fd()) {}

  // Reads the next word into `out` and its length into `length`; false at the end of the
  // file, for a word longer than kMaxWord or one holding a NUL byte.  The position is kept
  // in locals while bytes are stored to `out`, which may alias any member.
  bool next(char (&out)[kMaxWord + 1], size_t& length) {
    size_t at = at_, end = end_;
    for (;; ++at) {
      if (at == end) {
        if (!refill()) return false;
        at = 0;
        end = end_;
      }
      if (!isSpace(buffer_[at])) break;
    }
    size_t n = 0;
    for (;; ++at) {
      if (at == end) {
        at = 0;
        if (!refill()) break;
        end = end_;
      }
      const unsigned char c = buffer_[at];
      if (c <= ' ' || c >= 0x80) {  // a printable ASCII byte is always part of the word
        if (isSpace(c)) break;
        if (c == 0) return false;
      }
      if (n == kMaxWord) return false;
      out[n++] = static_cast<char>(c);
    }
    at_ = at;
    out[n] = '\0';
    length = n;
    return true;
  }

 private:
  // Reads the next part of the file; false at its end or on a read error, after which the
  // file is not read again.
  bool refill() {
    at_ = end_ = 0;
    if (fd_ < 0) return false;
    const ssize_t got = ztk::retryOnEintr([&] { return ::read(fd_, buffer_, sizeof buffer_); });
    if (got <= 0) {
      fd_ = -1;
      return false;
    }
    end_ = static_cast<size_t>(got);
    return true;
  }

  int fd_;
  unsigned char buffer_[4096];
  size_t at_ = 0, end_ = 0;
};

// A word of the ID file: its text (NUL-terminated, no NUL inside) and its length.
struct Word {
  char text[WordReader::kMaxWord + 1];
  size_t length = 0;
  bool read(WordReader& in) { return in.next(text, length); }
};

// The value of a word of decimal digits and nothing else, at most `max`.
bool parseDecimal(const Word& w, uint64_t max, uint64_t& value) {
  return ztk::parseDecimal<uint64_t>({w.text, w.length}, max, value);
}

// The value of a word of hexadecimal digits after an optional "0x" or "0X", at most
// UINT32_MAX; false for anything else.
bool parseHex32(const Word& w, uint32_t& value) {
  size_t i = 0;
  if (w.text[0] == '0' && (w.text[1] == 'x' || w.text[1] == 'X')) i = 2;
  if (i == w.length) return false;
  uint64_t v = 0;
  for (; i < w.length; ++i) {
    const char c = w.text[i];
    if (!isHexDigit(c)) return false;
    v = (v << 4) | static_cast<unsigned>(isDigit(c) ? c - '0' : (c | 0x20) - 'a' + 10);
    if (v > UINT32_MAX) return false;
  }
  value = static_cast<uint32_t>(v);
  return true;
}

template <size_t N>
bool copyName(const Word& w, char (&field)[N]) {
  if (w.length == 0 || w.length >= N) return false;
  std::memcpy(field, w.text, w.length + 1);
  return true;
}

// Reads one entry's nine fields; false when the file ends early or a field is malformed.
bool readEntry(WordReader& in, ZTKConvIDEntry& e) {
  Word w;
  uint64_t v = 0;
  if (!w.read(in) || !parseDecimal(w, UINT16_MAX, v)) return false;
  e.fromCCSID = static_cast<uint16_t>(v);
  if (!w.read(in) || !parseDecimal(w, UINT16_MAX, v)) return false;
  e.toCCSID = static_cast<uint16_t>(v);
  if (!w.read(in) || !parseDecimal(w, UINT16_MAX, v)) return false;
  e.conversionKind = static_cast<uint16_t>(v);
  return w.read(in) && copyName(w, e.dbcsTableName) && w.read(in) &&
         parseHex32(w, e.dbcsTableSize) && w.read(in) && copyName(w, e.sbcsTableName) &&
         w.read(in) && parseHex32(w, e.sbcsTableSize) && w.read(in) &&
         copyName(w, e.headerTableName) && w.read(in) && parseHex32(w, e.headerTableSize);
}

// Allocates an image for at most `size` bytes of `f`, no more than the file holds, so that
// an absurd size field never claims memory the file cannot fill.  A size field up to
// kSmallImage is taken as it is, without asking the file's size: the read stops at the
// file's end all the same, and the tables every request opens are that small.
unsigned char* allocImage(const TableFile& f, uint32_t size, uint32_t& capacity) {
  constexpr uint32_t kUnknownSizeCap = 1u << 24;
  constexpr uint32_t kSmallImage = 64u * 1024u;
  struct stat st;
  if (size <= kSmallImage)
    capacity = size;
  else if (fstat(f.fd(), &st) == 0 && S_ISREG(st.st_mode))
    capacity = static_cast<uint32_t>(std::min<uint64_t>(size, static_cast<uint64_t>(st.st_size)));
  else
    capacity = std::min(size, kUnknownSizeCap);
  return static_cast<unsigned char*>(std::malloc(std::max<uint32_t>(capacity, 1)));
}

// Reads the image; false when nothing arrived or the read failed.
bool readImage(const TableFile& f, unsigned char* image, uint32_t capacity, uint32_t& length) {
  size_t n = 0;
  while (n < capacity) {
    const ssize_t got = ztk::retryOnEintr([&] { return ::read(f.fd(), image + n, capacity - n); });
    if (got < 0) {
      length = static_cast<uint32_t>(n);
      return false;
    }
    if (got == 0) break;
    n += static_cast<size_t>(got);
  }
  length = static_cast<uint32_t>(n);
  return n > 0;
}

// The tables of an earlier entry of this open that were read from the same file under the
// same size field, or null.  ID files name the same null tables in every entry: each is
// read once per open and copied for the later entries.
template <std::size_t N>
const ZTKTableSet* earlierImage(const ZTKConvIDEntry* entries, const ZTKTableSet* sets, int index,
                                char (ZTKConvIDEntry::*name)[N], uint32_t ZTKConvIDEntry::*size,
                                unsigned char* ZTKTableSet::*image) {
  const ZTKConvIDEntry& e = entries[index];
  for (int j = 0; j < index; ++j) {
    if (sets[j].*image != nullptr && entries[j].*size == e.*size &&
        std::strcmp(entries[j].*name, e.*name) == 0)
      return &sets[j];
  }
  return nullptr;
}

// A copy of `from`'s image into `to`; false when there is no storage.
bool copyImage(const ZTKTableSet& from, ZTKTableSet& to, unsigned char* ZTKTableSet::*image,
               uint32_t ZTKTableSet::*length) {
  const uint32_t n = from.*length;
  auto* copy = static_cast<unsigned char*>(std::malloc(std::max<uint32_t>(n, 1)));
  if (!copy) return false;
  std::memcpy(copy, from.*image, n);
  to.*image = copy;
  to.*length = n;
  return true;
}

// A double-byte image is usable when it holds row 0 and every row that row 0 names.
bool dbcsImageValid(const unsigned char* image, uint32_t length) {
  if (length < 256) return false;
  unsigned maxRow = *std::max_element(image, image + 256);
  return length >= 512u * (maxRow + 1u);
}

// target[i] = table[source[i]] for i < n.  Eight source bytes are read before any of
// them is translated, so that a target that is the source itself converts as a whole;
// each translated byte is then stored as it is looked up, one load and one store a byte
// (assembling them into one wide store costs a shift and an or per byte).  The table is
// the converter's own image and never a caller's target.
void translateBytes(const unsigned char* table, const unsigned char* source, unsigned char* target,
                    unsigned long n) {
  unsigned long i = 0;
  for (; i + 8 <= n; i += 8) {
    unsigned char bytes[8];
    for (unsigned k = 0; k < 8; ++k) bytes[k] = source[i + k];
    for (unsigned k = 0; k < 8; ++k) target[i + k] = table[bytes[k]];
  }
  for (; i < n; ++i) target[i] = table[source[i]];
}

// Loads the three tables of entry `index`; false after recording a failure.
bool loadEntry(ZTKConverter& c, TablePath& dir, int index, ZTKError* err) {
  const ZTKConvIDEntry* idEntries = c.idEntries;
  const ZTKTableSet* loadedTables = c.loadedTables;
  const ZTKConvIDEntry& e = idEntries[index];
  ZTKTableSet& set = c.loadedTables[index];
  const bool translates = e.fromCCSID != e.toCCSID;

  // A table an earlier entry already read is copied from it instead; the single-byte
  // table of an entry that does not translate is never read, so it is not opened.
  const ZTKTableSet* dbcsFrom =
      earlierImage(idEntries, loadedTables, index, &ZTKConvIDEntry::dbcsTableName,
                   &ZTKConvIDEntry::dbcsTableSize, &ZTKTableSet::dbcsTable);
  const ZTKTableSet* sbcsFrom =
      translates ? earlierImage(idEntries, loadedTables, index, &ZTKConvIDEntry::sbcsTableName,
                                &ZTKConvIDEntry::sbcsTableSize, &ZTKTableSet::sbcsTable)
                 : nullptr;
  const ZTKTableSet* headerFrom =
      earlierImage(idEntries, loadedTables, index, &ZTKConvIDEntry::headerTableName,
                   &ZTKConvIDEntry::headerTableSize, &ZTKTableSet::headerTable);

  TableFile dbcs, sbcs, header;
  if (!dbcsFrom && !dbcs.open(dir, e.dbcsTableName)) {
    recordTable(err, Code::DbcsFileMissing);
    return false;
  }
  if (translates && !sbcsFrom && !sbcs.open(dir, e.sbcsTableName)) {
    recordTable(err, Code::SbcsFileMissing);
    return false;
  }
  if (!headerFrom && !header.open(dir, e.headerTableName)) {
    recordTable(err, Code::HeaderFileMissing);
    return false;
  }

  uint32_t dbcsCap = 0, sbcsCap = 0, headerCap = 0;
  const bool stored =
      (dbcsFrom ? copyImage(*dbcsFrom, set, &ZTKTableSet::dbcsTable, &ZTKTableSet::dbcsLength)
                : (set.dbcsTable = allocImage(dbcs, e.dbcsTableSize, dbcsCap)) != nullptr) &&
      (!translates ||
       (sbcsFrom ? copyImage(*sbcsFrom, set, &ZTKTableSet::sbcsTable, &ZTKTableSet::sbcsLength)
                 : (set.sbcsTable = allocImage(sbcs, e.sbcsTableSize, sbcsCap)) != nullptr)) &&
      (headerFrom
           ? copyImage(*headerFrom, set, &ZTKTableSet::headerTable, &ZTKTableSet::headerLength)
           : (set.headerTable = allocImage(header, e.headerTableSize, headerCap)) != nullptr);
  if (!stored) {
    record(err, Code::NoStorage);
    return false;
  }

  if (!dbcsFrom && !readImage(dbcs, set.dbcsTable, dbcsCap, set.dbcsLength)) {
    recordTable(err, Code::DbcsFileUnreadable);
    return false;
  }
  if (translates && !sbcsFrom && !readImage(sbcs, set.sbcsTable, sbcsCap, set.sbcsLength)) {
    recordTable(err, Code::SbcsFileUnreadable);
    return false;
  }
  if (!headerFrom && !readImage(header, set.headerTable, headerCap, set.headerLength)) {
    recordTable(err, Code::HeaderFileUnreadable);
    return false;
  }

  // Refuse images that the entry's kind would read past; entries of equal CCSIDs are
  // copied and never read their tables, unknown kinds are refused by convert.
  if (translates) {
    const bool usesSbcs = e.conversionKind == 1 || e.conversionKind == 3 || e.conversionKind == 4;
    const bool usesDbcs = e.conversionKind >= 2 && e.conversionKind <= 4;
    if (usesSbcs && set.sbcsLength < 256) {
      recordTable(err, Code::SbcsFileUnreadable);
      return false;
    }
    if (usesDbcs && !dbcsImageValid(set.dbcsTable, set.dbcsLength)) {
      recordTable(err, Code::DbcsFileUnreadable);
      return false;
    }
  }
  set.conversionKey = uint64_t{e.fromCCSID} * 100000u + e.toCCSID;
  return true;
}

// The row of `value` in the converter's language table, or null.
const ZTKLanguageRow* rowOf(const ZTKConverter& c, ZTKCnvsn value) {
  for (const ZTKLanguageRow& row : c.languageTable)
    if (row.value == value) return &row;
  return nullptr;
}

// One bounds decision up front, then a tight indexing loop: the first targetLength bytes
// are written before a too-small target is reported, as byte-wise checks would.
inline unsigned long translateSBCS(const unsigned char* table, ZTKError* err,
                                   const unsigned char*& source, unsigned long& sourceLength,
                                   unsigned char*& target, unsigned long& targetLength) {
  const unsigned long n = std::min(sourceLength, targetLength);
  translateBytes(table, source, target, n);
  source += n;
  target += n;
  sourceLength -= n;
  targetLength -= n;
  if (sourceLength > 0) {
    record(err, Code::TargetExceeded);
    return 0;
  }
  return n;
}

// ZTKConverter::convert with the language row already looked up (null for a language the
// table does not hold).  The public conversion calls share it, so that a short header
// field costs one row look-up and no further calls before its bytes are translated.
inline unsigned long convertWith(ZTKConverter& c, const ZTKLanguageRow* row, ZTKError* err,
                                 int fromCCSID, int toCCSID, const char* source,
                                 unsigned long sourceLength, char* target,
                                 unsigned long targetLength) {
  if (!row) {
    record(err, Code::ConvertBeforeOpen);
    return 0;
  }
  if (fromCCSID == toCCSID) {
    if (targetLength < sourceLength) {
      record(err, Code::TargetExceeded);
      return 0;
    }
    if (sourceLength > 0) std::memcpy(target, source, sourceLength);
    return sourceLength;
  }
  if (!c.loadedTables || !c.idEntries) {
    record(err, Code::ConvertBeforeOpen);
    return 0;
  }
  int index = -1;
  if (fromCCSID >= 0 && fromCCSID <= UINT16_MAX && toCCSID >= 0 && toCCSID <= UINT16_MAX) {
    const uint64_t key =
        static_cast<uint64_t>(fromCCSID) * 100000u + static_cast<uint64_t>(toCCSID);
    for (int32_t i = 0; i < c.entryCount; ++i) {
      if (c.loadedTables[i].conversionKey == key) {
        index = i;
        break;
      }
    }
  }
  if (index < 0) {
    recordTable(err, Code::CcsidPairMissing);
    return 0;
  }

  auto src = reinterpret_cast<const unsigned char*>(source);
  auto tgt = reinterpret_cast<unsigned char*>(target);
  switch (c.idEntries[index].conversionKind) {
    case 1:
      return translateSBCS(c.loadedTables[index].sbcsTable, err, src, sourceLength, tgt,
                           targetLength);
    case 2:
      return c.PureDBCS(err, src, sourceLength, tgt, targetLength, index);
    case 3:
      return c.HostToPCMixed(err, src, sourceLength, tgt, targetLength, index);
    case 4:
      return c.PCToHostMixed(err, src, sourceLength, tgt, targetLength, c.leadRangeList(index),
                             index);
    default:
      recordTable(err, Code::ConversionKindNotValid);
      return 0;
  }
}

}  // namespace

const char* ZTKConverter::errorText(int code) {
  return ztk::kUtilCodeTable.find(code);
}

namespace {
// entryCount of a converter whose table path could not be copied (no open has run yet).
constexpr int32_t kPathNotStored = -1;
}  // namespace

ZTKConverter::ZTKConverter(const char* path)
    : tablePath(ztk::copyText(path)),
      loadedTables(nullptr),
      idEntries(nullptr),
      entryCount(0),
      language(0),
      pcEndian(0),
      hostEndian(0) {
  std::copy(std::begin(kLanguages), std::end(kLanguages), languageTable);
  // A path that could not be copied is not a missing one: open reports the storage.
  if (path != nullptr && tablePath == nullptr) entryCount = kPathNotStored;
}

ZTKConverter::~ZTKConverter() {
  releaseTables();
  std::free(tablePath);
}

const ZTKLanguageRow* ZTKConverter::languageRow(ZTKCnvsn value) const {
  return rowOf(*this, value);
}

void ZTKConverter::releaseTables() {
  if (loadedTables) {
    for (int32_t i = 0; i < entryCount; ++i) {
      std::free(loadedTables[i].dbcsTable);
      std::free(loadedTables[i].sbcsTable);
      std::free(loadedTables[i].headerTable);
    }
  }
  delete[] loadedTables;
  delete[] idEntries;
  loadedTables = nullptr;
  idEntries = nullptr;
  entryCount = 0;
}

int ZTKConverter::open(ZTKCnvsn lang, int endian, ZTKError* err) {
  if (idEntries || loadedTables) {
    record(err, Code::PriorOpen);
    return err->error();
  }
  if (endian != 1 && endian != 2) {
    record(err, Code::EndianUnknown);
    return err->error();
  }
  pcEndian = endian;
  hostEndian = 2;
  language = lang;
  if (lang == 1) return 0;

  const ZTKLanguageRow* row = rowOf(*this, lang);
  if (!row) {
    record(err, Code::LanguageNotValid);
    return err->error();
  }
  if (!tablePath) {
    record(err, entryCount == kPathNotStored ? Code::NoStorage : Code::TablePathMissing);
    return err->error();
  }
  TablePath dir(tablePath);
  TableFile idFile(dir, row->idFileName);
  if (!idFile) {
    record(err, Code::TableNotValid);
    return err->error();
  }

  WordReader in(idFile);
  Word w;
  uint64_t count = 0;
  if (!w.read(in) || !parseDecimal(w, kMaxEntryCount, count) || count == 0) {
    recordTable(err, Code::IdFileNotValid);
    return err->error();
  }
  idEntries = new (std::nothrow) ZTKConvIDEntry[count]();
  loadedTables = new (std::nothrow) ZTKTableSet[count]();
  if (!idEntries || !loadedTables) {
    releaseTables();
    record(err, Code::NoStorage);
    return err->error();
  }
  entryCount = static_cast<int32_t>(count);

  for (int32_t i = 0; i < entryCount; ++i) {
    if (!readEntry(in, idEntries[i])) {
      recordTable(err, Code::IdFileNotValid);
      break;
    }
    if (!loadEntry(*this, dir, i, err)) break;
  }
  return err->error();
}

int ZTKConverter::close(ZTKError* err) {
  if (idEntries && loadedTables) {
    releaseTables();
  } else if (language != 0 && language != 1) {
    record(err, Code::CloseBeforeOpen);
    releaseTables();
  }
  return err->error();
}

namespace {

// A conversion with one CCSID pair of the converter's language row (the user data or the
// control data pair, named by its two fields): PC to host converts from the PC CCSID,
// host to PC the other way; any other direction converts nothing.
using CCSIDField = uint16_t ZTKLanguageRow::*;
template <CCSIDField pcField, CCSIDField hostField>
int convertByPair(ZTKConverter& c, ZTKDirection direction, const char* source,
                  unsigned long sourceLength, char* target, unsigned long targetLength,
                  unsigned long* convertedLength, ZTKError* err) {
  const ZTKLanguageRow* row = rowOf(c, c.language);
  const int pc = row ? row->*pcField : 0;
  const int host = row ? row->*hostField : 0;
  unsigned long n = 0;
  if (direction == PCToHost)
    n = convertWith(c, row, err, pc, host, source, sourceLength, target, targetLength);
  else if (direction == HostToPC)
    n = convertWith(c, row, err, host, pc, source, sourceLength, target, targetLength);
  if (convertedLength) *convertedLength = n;
  return err->code;
}

}  // namespace

int ZTKConverter::convertUserData(ZTKDirection direction, int /*reserved*/, const char* source,
                                  unsigned long sourceLength, char* target,
                                  unsigned long targetLength, unsigned long* convertedLength,
                                  ZTKError* err) {
  return convertByPair<&ZTKLanguageRow::userPCCCSID, &ZTKLanguageRow::userHostCCSID>(
      *this, direction, source, sourceLength, target, targetLength, convertedLength, err);
}

int ZTKConverter::convertControlData(ZTKDirection direction, const char* source,
                                     unsigned long sourceLength, char* target,
                                     unsigned long targetLength, unsigned long* convertedLength,
                                     ZTKError* err) {
  return convertByPair<&ZTKLanguageRow::controlPCCCSID, &ZTKLanguageRow::controlHostCCSID>(
      *this, direction, source, sourceLength, target, targetLength, convertedLength, err);
}

int ZTKConverter::convertES(uint16_t value, uint16_t* out, ZTKError* err) {
  if (pcEndian == 1 && hostEndian == 2)
    *out = static_cast<uint16_t>((value >> 8) | (value << 8));
  else if (pcEndian == hostEndian)
    *out = value;
  else
    record(err, Code::EndianUnknown);
  return err->code;
}

int ZTKConverter::convertEL(uint32_t value, uint32_t* out, ZTKError* err) {
  if (pcEndian == 1 && hostEndian == 2)
    *out = (value >> 24) | ((value >> 8) & 0xFF00u) | ((value << 8) & 0xFF0000u) | (value << 24);
  else if (pcEndian == hostEndian)
    *out = value;
  else
    record(err, Code::EndianUnknown);
  return err->code;
}

unsigned long ZTKConverter::convert(ZTKError* err, int fromCCSID, int toCCSID, const char* source,
                                    unsigned long sourceLength, char* target,
                                    unsigned long targetLength) {
  return convertWith(*this, rowOf(*this, language), err, fromCCSID, toCCSID, source, sourceLength,
                     target, targetLength);
}

std::span<const unsigned char> ZTKConverter::leadRangeList(int index) const {
  const ZTKTableSet& set = loadedTables[index];
  if (!set.headerTable) return {};
  size_t n = 0;
  while (n < set.headerLength && n < 4 && set.headerTable[n] != 0) ++n;
  return {set.headerTable, n & ~size_t{1}};
}

unsigned long ZTKConverter::PureSBCS(ZTKError* err, const unsigned char*& source,
                                     unsigned long& sourceLength, unsigned char*& target,
                                     unsigned long& targetLength, int index) {
  return translateSBCS(loadedTables[index].sbcsTable, err, source, sourceLength, target,
                       targetLength);
}

unsigned long ZTKConverter::PureDBCS(ZTKError* err, const unsigned char*& source,
                                     unsigned long& sourceLength, unsigned char*& target,
                                     unsigned long& targetLength, int index) {
  unsigned long consumed = 0, written = 0;
  while (sourceLength > 0) {
    if (targetLength < 2) {
      record(err, Code::TargetExceeded);
      return 0;
    }
    if (sourceLength < 2) {
      record(err, Code::SourceExceeded);
      return 0;
    }
    XltDBCSMacro(source, target, consumed, written, index);
    sourceLength -= 2;
    targetLength -= 2;
  }
  return written;
}

unsigned long ZTKConverter::HostToPCMixed(ZTKError* err, const unsigned char*& source,
                                          unsigned long& sourceLength, unsigned char*& target,
                                          unsigned long& targetLength, int index) {
  unsigned long consumed = 0, written = 0;
  // Look-ahead that never leaves the source: a position past its end matches nothing.
  auto isShiftInAt = [&](unsigned long k) { return k < sourceLength && source[k] == kShiftIn; };
  auto skip = [&] {
    ++source;
    --sourceLength;
    ++consumed;
  };
  while (sourceLength > 0 && targetLength > 0) {
    if (source[0] != kShiftOut) {
      XltSBCSMacro(source, target, consumed, written, index);
      --sourceLength;
      --targetLength;
      continue;
    }
    skip();
    if (isShiftInAt(0)) {
      skip();
      continue;
    }
    for (;;) {
      // A run holds whole pairs: one byte before shift-in or the source end is an
      // incomplete character, not a single byte to drop.
      if (sourceLength < 2 || isShiftInAt(1)) {
        record(err, Code::SourceExceeded);
        return 0;
      }
      if (targetLength < 2) {
        record(err, Code::TargetExceeded);
        return 0;
      }
      XltDBCSMacro(source, target, consumed, written, index);
      sourceLength -= 2;
      targetLength -= 2;
      if (isShiftInAt(0)) {
        skip();
        break;
      }
    }
  }
  return written;
}

unsigned long ZTKConverter::PCToHostMixed(ZTKError* err, const unsigned char*& source,
                                          unsigned long& sourceLength, unsigned char*& target,
                                          unsigned long& targetLength,
                                          std::span<const unsigned char> leadRanges, int index) {
  unsigned long consumed = 0, written = 0;
  auto isLead = [&](unsigned char b) {
    for (size_t r = 0; r + 1 < leadRanges.size(); r += 2)
      if (b >= leadRanges[r] && b <= leadRanges[r + 1]) return true;
    return false;
  };
  auto put = [&](unsigned char b) {
    *target++ = b;
    --targetLength;
    ++written;
  };
  auto pair = [&] {
    XltDBCSMacro(source, target, consumed, written, index);
    sourceLength -= 2;
    targetLength -= 2;
  };
  while (sourceLength > 0 && targetLength > 0) {
    if (!isLead(source[0])) {
      XltSBCSMacro(source, target, consumed, written, index);
      --sourceLength;
      --targetLength;
      continue;
    }
    if (sourceLength < 2) {
      record(err, Code::NoTrailByte);
      return 0;
    }
    if (targetLength < 3) {
      record(err, Code::NoRoomForShiftIn);
      return 0;
    }
    put(kShiftOut);
    pair();
    // Keep one target byte for the shift-in behind every further character.
    while (sourceLength > 0 && targetLength > 2 && isLead(source[0])) {
      if (sourceLength < 2) {
        record(err, Code::NoTrailByte);
        return 0;
      }
      pair();
    }
    if (targetLength == 0) {
      record(err, Code::NoRoomForShiftIn);
      return 0;
    }
    put(kShiftIn);
  }
  if (sourceLength > 0) {
    record(err, Code::TargetExceeded);
    return 0;
  }
  return written;
}
