// The message format service: ZTKPGFDesc (library ztkpgf) holds the screen and message
// descriptors of one transaction, loaded from a descriptor file (docs/descriptor-format.md);
// ZTKPGFFormat (library ztkfmt) turns form values into input segments and reply segments
// into named output fields with them.
//
// Conventions: fallible operations take the request's ZTKError first, record a code of
// 8100 to 8199 (table: ZTKPGFDesc::errorText) or the converter's own code, and return.
// Returned lists and their nodes belong to the caller.
#ifndef ZTK_ZTKPGF_H
#define ZTK_ZTKPGF_H

#include <string>
#include <vector>

#include <ztk/ZTKUtil.h>
#include <ztk/export.h>

class ZTKConverter;
class ZTKDList;
class ZTKError;

// The format service's error codes.
enum ZTKPGFErrorCode : int {
  ZTKPGF_FILE_UNREADABLE = 8100,    // the descriptor file cannot be opened or read
  ZTKPGF_UNKNOWN_KEYWORD = 8101,    // a line starts with a word that is no keyword
  ZTKPGF_BAD_VALUE = 8102,          // a name, number or length is missing or invalid
  ZTKPGF_REPEATED = 8103,           // a setting, LPAGE, MOD, page or block keyword twice
  ZTKPGF_OUT_OF_PLACE = 8104,       // a keyword outside the block it belongs to
  ZTKPGF_INCOMPLETE = 8105,         // a block lacks END, MID, CODE, PAGE, a segment or field
  ZTKPGF_NO_INPUT_PAGE = 8106,      // the descriptor describes no input page
  ZTKPGF_FILE_TOO_LARGE = 8107,     // the descriptor file exceeds 1 MiB
  ZTKPGF_NO_CONVERTER = 8120,       // formatIn or formatOut without a converter
  ZTKPGF_UNKNOWN_LPAGE = 8121,      // the form names an input LPAGE that is not described
  ZTKPGF_NO_REPLY = 8122,           // formatOut without a reply list
  ZTKPGF_TOO_MANY_SEGMENTS = 8123,  // the reply has more segments than its format describes
  ZTKPGF_NOT_LOADED = 8124,         // formatIn before a descriptor was loaded
};

// One field: its name (the form field and output node name), length in host bytes and
// the label a form or page shows for it.
struct ZTKPGFField {
  std::string name;
  int length = 0;
  std::string label;
};

// One message segment: its fields at fixed offsets, in order.  `repeat` (last output
// segment only) applies the layout to every further reply segment.
struct ZTKPGFSegment {
  std::vector<ZTKPGFField> fields;
  bool repeat = false;
  int length() const {  // sum of the field lengths
    int n = 0;
    for (const ZTKPGFField& f : fields) n += f.length;
    return n;
  }
};

// An input page: LPAGE name, MID (names the input segments), the transaction code that
// starts the first segment, and the segments.
struct ZTKPGFInPage {
  std::string lpage;
  std::string mid;
  std::string tranCode;
  std::vector<ZTKPGFSegment> segments;
};

// An output format: the reply's MOD name, the output page it is shown on, the input LPAGE
// that follows it (empty: none) and the segment layouts.
struct ZTKPGFOutFormat {
  std::string mod;
  std::string page;
  std::string nextLPage;
  std::vector<ZTKPGFSegment> segments;
};

// The transaction's settings as the descriptor gives them.
struct ZTKPGFSettings {
  CONVType convType = 1;                // 0..13, language convType + 1
  unsigned char tranOptions = 1;        // 0: the other four flags are not used
  unsigned char nonConversational = 1;  // 1: one request per transaction
  unsigned char syncConfirm = 0;        // 1: synchronisation level CONFIRM
  unsigned char binaryPassword = 0;     // 1: password data type binary
};

class ZTK_EXPORT ZTKPGFDesc {
 public:
  ZTKPGFDesc() = default;
  ~ZTKPGFDesc() = default;
  ZTKPGFDesc(const ZTKPGFDesc&) = delete;
  ZTKPGFDesc& operator=(const ZTKPGFDesc&) = delete;

  // Loads the descriptor file at `path` (or the descriptor text), replacing what was
  // loaded.  Returns err's code: 0, or 8100..8107 with the line number in the text, after
  // which the descriptor is empty.
  int load(const char* path, ZTKError* err);
  int parse(const char* text, ZTKError* err);

  // The input LPAGE that follows the output page `outputPageName`, or null (unknown page,
  // a page without a next LPAGE, a null name).  The text stays the descriptor's.
  char* getNextInLPageName(const char* outputPageName);

  // Look-ups by name; null when not described.
  const ZTKPGFInPage* findInputPage(const char* lpage) const;
  const ZTKPGFOutFormat* findOutputFormat(const char* mod) const;
  const ZTKPGFOutFormat* findOutputPage(const char* page) const;
  // The input page a request is for: the one its "LPageName" value names (null when that
  // page is not described), else the one the list's name names, else the first.
  const ZTKPGFInPage* selectInputPage(ZTKDList* formValues) const;
  // The page for a MOD that no output format describes: the MOD itself when it is one of
  // the default output pages ZTKMO1..ZTKMO5, ZTKDSPO1, otherwise "ZTKDSPO1".
  static const char* defaultPage(const char* mod);
  // The text of a format service code, null for a code not in the table.
  static const char* errorText(int code);

  std::string name;                            // the descriptor's name (DESCRIPTOR)
  ZTKPGFSettings settings;                     // conversion type and transaction options
  std::vector<ZTKPGFInPage> inputPages;        // in file order
  std::vector<ZTKPGFOutFormat> outputFormats;  // in file order
};

class ZTK_EXPORT ZTKPGFFormat : public ZTKPGFDesc {
 public:
  // Empty: no descriptor, convType 0 and every flag 0 until load or parse.
  ZTKPGFFormat() = default;
  ~ZTKPGFFormat() = default;

  // As ZTKPGFDesc::load and parse; on success also copies the descriptor's settings into
  // the members below.
  int load(const char* path, ZTKError* err);
  int parse(const char* text, ZTKError* err);

  // Turns the form values into the input segments of the selected input page (see
  // selectInputPage): the first segment starts with the transaction code; each field is
  // converted PC to host and blank-padded or cut to its length.  Returns a new list named
  // with the MID, one node "SegIn" per segment, or null after recording an error.
  // Remembers `converter` (borrowed) for formatOut.
  ZTKDList* formatIn(ZTKError* err, ZTKDList* formValues, ZTKConverter* converter);
  // Turns the reply segments (one "SegOut" node each, the list named with the MOD) into
  // output fields named as the descriptor names them, converted host to PC with trailing
  // blanks and zero bytes trimmed.  The list is named MOD + "&" + output page.  An
  // undescribed MOD gives one node "LINE" per segment on defaultPage(MOD).  Null after an
  // error.
  ZTKDList* formatOut(ZTKError* err, ZTKDList* replyList);
  // Sets the converter formatOut uses (formatIn sets it too).
  void setConverter(ZTKConverter* converter) { converter_ = converter; }

  CONVType convType = 0;                // code page conversion (0..13)
  unsigned char tranOptions = 0;        // when 0, the four flags below are ignored
  unsigned char nonConversational = 0;  // not 0: non-conversational transaction
  unsigned char syncConfirm = 0;        // 1: synchronisation level "CONFIRM"
  unsigned char binaryPassword = 0;     // 1: "PASSDATATYPE" "PASSWORDBINARY"

 private:
  void copySettings();
  ZTKConverter* converter_ = nullptr;
};

#endif
