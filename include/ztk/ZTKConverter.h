// ZTKConverter: code page conversion between the web server (PC) side and the host, and
// byte order conversion of 16- and 32-bit header numbers.  Table driven: open() loads the
// conversion ID file of a language and the table files it names from the table directory.
//
// Every fallible operation records into the caller's ZTKError and returns its error().
//
// Table files.  A table path is the table directory, "/" and the file name, composed in a
// 260-byte area including its NUL; a longer path is never cut: it counts as a file that
// cannot be opened (2503 alone for the conversion ID file, 9504/9505/9506 then 2503 for a
// table file).  The conversion ID file holds a decimal entry count (1 to 10000), then nine
// whitespace-separated fields per entry: from, to and kind in decimal (0..65535), and per
// table a name (at most 13, 15 and 15 characters) and a size in hexadecimal (optional
// "0x", 32 bits).  A count or field that is missing, not a number, out of range or a name
// longer than its field is refused with 9500 then 2503.
//
// Table images.  An image holds the bytes that arrived, at most its size field and never
// more than the file has.  open() refuses, for an entry whose CCSIDs differ, images that
// its kind would read past: a single-byte table under 256 bytes for kinds 1, 3 and 4
// (9502 then 2503), a double-byte table under 512 x (highest row number + 1) bytes for
// kinds 2, 3 and 4 (9501 then 2503).  The header table of kind 4 gives the lead-byte
// ranges: its bytes up to the first NUL or the image end, at most two (low, high) pairs;
// further bytes and an unpaired last byte are ignored.
#ifndef ZTK_ZTKCONVERTER_H
#define ZTK_ZTKCONVERTER_H

#include <ztk/export.h>
#include <cstddef>
#include <cstdint>
#include <span>

class ZTKError;

// Language selector: 1 "ASCII to ASCII" (no tables) .. 14 "Icelandic".
using ZTKCnvsn = unsigned char;

enum ZTKDirection : unsigned char { PCToHost = 0, HostToPC = 1 };

// One row of the fixed language table: display name, conversion ID file (empty for
// "ASCII to ASCII") and the host / PC CCSIDs of user data and of control data.
struct ZTKLanguageRow {
  ZTKCnvsn value;
  const char* languageName;
  const char* idFileName;
  uint16_t userHostCCSID;
  uint16_t userPCCCSID;
  uint16_t controlHostCCSID;
  uint16_t controlPCCCSID;
};

// One entry of a conversion ID file.  Names are NUL-terminated.
struct ZTKConvIDEntry {
  uint16_t fromCCSID;
  uint16_t toCCSID;
  uint16_t conversionKind;  // 1 pure SBCS, 2 pure DBCS, 3 host-to-PC mixed, 4 PC-to-host mixed
  char dbcsTableName[14];
  uint32_t dbcsTableSize;
  char sbcsTableName[16];
  uint32_t sbcsTableSize;
  char headerTableName[16];
  uint32_t headerTableSize;
};

// The loaded tables of one entry (same index).  Images are malloc'd and owned by the
// converter; a length is the number of bytes the image holds.  conversionKey is
// from x 100000 + to, held in 64 bits so that no two CCSID pairs share a key; it stays 0
// until the entry has loaded completely, so a partly loaded entry never matches.
struct ZTKTableSet {
  uint64_t conversionKey;
  unsigned char* dbcsTable;
  unsigned char* sbcsTable;
  unsigned char* headerTable;
  uint32_t dbcsLength;
  uint32_t sbcsLength;
  uint32_t headerLength;
};

class ZTK_EXPORT ZTKConverter {
 public:
  static constexpr int kLanguageCount = 14;
  static constexpr int32_t kMaxEntryCount = 10000;
  static constexpr unsigned kPathArea = 260;  // bytes for a composed path, NUL included
  static constexpr unsigned char kShiftOut = 0x0E;
  static constexpr unsigned char kShiftIn = 0x0F;

  // Copies the path (none when null) and builds the language table; opens nothing.
  explicit ZTKConverter(const char* tablePath);
  // Releases the path copy and any table storage a missing close() left behind.
  ~ZTKConverter();
  ZTKConverter(const ZTKConverter&) = delete;
  ZTKConverter& operator=(const ZTKConverter&) = delete;

  // Validates language and byte order (1 little-endian, 2 big-endian) and loads the
  // language's tables; 2500 while tables are loaded, 2501, 2502, 2503, 2510, 2511, 95xx.
  // Returns the holder's code; 0 after language 1, which loads nothing.
  int open(ZTKCnvsn language, int endian, ZTKError* err);
  // Releases all table storage; 2504 after an open that loaded nothing for language 2..14.
  int close(ZTKError* err);
  // Converts with the language's user data CCSID pair.  `*convertedLength` receives the
  // bytes written to `target` (0 after a failure).  `reserved` has no effect.  Another
  // direction value converts nothing, records nothing and sets the count to 0.
  int convertUserData(ZTKDirection direction, int reserved, const char* source,
                      unsigned long sourceLength, char* target, unsigned long targetLength,
                      unsigned long* convertedLength, ZTKError* err);
  // The same with the control data pair; used for the text fields of message headers.
  int convertControlData(ZTKDirection direction, const char* source, unsigned long sourceLength,
                         char* target, unsigned long targetLength, unsigned long* convertedLength,
                         ZTKError* err);
  // Byte order conversion between PC and host of a 16-/32-bit value (its own inverse):
  // reversed for PC 1 / host 2, copied when both orders agree, else 2502.
  int convertES(uint16_t value, uint16_t* out, ZTKError* err);
  int convertEL(uint32_t value, uint32_t* out, ZTKError* err);
  // Common converter: returns the number of target bytes written, 0 after a failure
  // (2505, 2506, 2507..2509, 9507/9508 then 2503).  Equal CCSIDs copy without a table.
  // Source and target must not overlap; bytes written before a failure stay in target.
  unsigned long convert(ZTKError* err, int fromCCSID, int toCCSID, const char* source,
                        unsigned long sourceLength, char* target, unsigned long targetLength);

  // The four conversion kinds over table set `index`.  Each consumes from `source`,
  // writes to `target`, advances both cursors and lowers both lengths (bytes left), and
  // returns the bytes written, 0 after a failure.
  // Kind 1: byte for byte; 2505 when the target is shorter than the source.
  unsigned long PureSBCS(ZTKError* err, const unsigned char*& source, unsigned long& sourceLength,
                         unsigned char*& target, unsigned long& targetLength, int index);
  // Kind 2: byte pairs; 2505 when fewer than two target bytes remain for a pair, 2507 for
  // an odd last byte (the pairs before it are translated).
  unsigned long PureDBCS(ZTKError* err, const unsigned char*& source, unsigned long& sourceLength,
                         unsigned char*& target, unsigned long& targetLength, int index);
  // Kind 3: drops shift-out/shift-in, translates pairs inside a run and single bytes
  // outside.  2507 when a run ends (shift-in or source end) with fewer than two bytes of
  // a character, 2505 when a pair does not fit.  A target that fills up outside a run ends
  // the conversion without an error; the result is then the target length.
  unsigned long HostToPCMixed(ZTKError* err, const unsigned char*& source,
                              unsigned long& sourceLength, unsigned char*& target,
                              unsigned long& targetLength, int index);
  // Kind 4: wraps every run of lead-byte characters in shift-out/shift-in.  `leadRanges`
  // holds (low, high) byte pairs.  2509 for a lead byte without a trail byte, 2508 when
  // shift-out, a character and shift-in do not fit, 2505 when source bytes are left over.
  unsigned long PCToHostMixed(ZTKError* err, const unsigned char*& source,
                              unsigned long& sourceLength, unsigned char*& target,
                              unsigned long& targetLength,
                              std::span<const unsigned char> leadRanges, int index);
  // Translate one single-byte or one double-byte character and advance cursors and
  // positions by 1 or 2.  They check nothing: the caller guarantees the bytes exist.
  void XltSBCSMacro(const unsigned char*& source, unsigned char*& target, unsigned long& sourcePos,
                    unsigned long& targetPos, int index) {
    *target++ = loadedTables[index].sbcsTable[*source++];
    ++sourcePos;
    ++targetPos;
  }
  void XltDBCSMacro(const unsigned char*& source, unsigned char*& target, unsigned long& sourcePos,
                    unsigned long& targetPos, int index) {
    const unsigned char* table = loadedTables[index].dbcsTable;
    const unsigned char* pair =
        table + std::size_t{512} * table[source[0]] + std::size_t{2} * source[1];
    target[0] = pair[0];
    target[1] = pair[1];
    source += 2;
    target += 2;
    sourcePos += 2;
    targetPos += 2;
  }
  // The lead-byte ranges of table set `index`: its header image up to the first NUL or
  // the image end, cut to at most two whole pairs.
  std::span<const unsigned char> leadRangeList(int index) const;
  // The converter's message for `code` (2500..2511, 9500..9508), or null.
  static const char* errorText(int code);
  // The row of the language table for `value`, or null when it has none.
  const ZTKLanguageRow* languageRow(ZTKCnvsn value) const;

  char* tablePath;            // owned copy of the table directory, or null
  ZTKTableSet* loadedTables;  // entryCount sets, or null
  ZTKConvIDEntry* idEntries;  // entryCount entries, or null
  int32_t entryCount;
  ZTKCnvsn language;   // set by the last open that passed its endian check
  int32_t pcEndian;    // 1 LSB first, 2 MSB first; 0 until open
  int32_t hostEndian;  // 2 after open; 0 until then
  ZTKLanguageRow languageTable[kLanguageCount];

 private:
  void releaseTables();
};

#endif
