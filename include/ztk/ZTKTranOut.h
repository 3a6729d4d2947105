// ZTKTranOut: the base of every output page; ZTKErrOut: the error page.
//
// A page turns the list that ZTKTran::doTXR returned into an HTML fragment.  Pages write
// to no stream and report no errors.  Texts returned by genHTML are malloc'd and freed by
// the caller; node chains returned by genList belong to the caller (delete each node).
//
// Every value written into a page is HTML-escaped (& < > " ' become &amp; &lt; &gt; &quot;
// &#39;): host output and error texts can carry what a user typed.  The page text is sized
// for the escaped values, so it never ends early and is never written past its end.
#ifndef ZTK_ZTKTRANOUT_H
#define ZTK_ZTKTRANOUT_H

#include <ztk/ZTKDList.h>
#include <ztk/export.h>
#include <cstdint>

class ZTKLNode;

class ZTK_EXPORT ZTKTranOut {
 public:
  // Copies `name` into pageName and derives outputKind from it: "ZTKErrOut" 1, "ZTKMO1" to
  // "ZTKMO5" 2 to 6, "ZTKDSPO1" 7, any other text 0, null 8 (pageName stays null).
  // attrList becomes a new empty list named "ZTKTranO".
  explicit ZTKTranOut(const char* name);
  // Releases pageName and the empty list the constructor made; never an imported list.
  virtual ~ZTKTranOut();
  ZTKTranOut(const ZTKTranOut&) = delete;
  ZTKTranOut& operator=(const ZTKTranOut&) = delete;

  // Attaches `list` (borrowed, not copied) as attrList and points convID, ruName,
  // dateTime, millisecs and lPageName at the data of its nodes of those names ("ConvID",
  // "RUName", "DateTime", "Millisecs", "LPageName"); a name not found keeps its field.
  void importList(ZTKDList* list);
  // The data of the attrList node `name` (not a copy), or null when there is none.
  char* getAttr(const char* name);

  // The page's HTML text (malloc'd, the caller frees it); the base returns null.
  virtual char* genHTML();
  // A chain of copies of the page's nodes (the caller owns them); the base returns null.
  virtual ZTKLNode* genList();
  // Returns null.
  virtual void* genDisplayList();
  // Returns 0 and ignores `page`.
  virtual int displayLpg(void* page);

  char* convID;        // borrowed: data of the imported "ConvID" node, or null
  char* ruName;        // borrowed: "RUName"
  char* dateTime;      // borrowed: "DateTime"
  char* millisecs;     // borrowed: "Millisecs"
  char* lPageName;     // borrowed: "LPageName"
  char* pageName;      // owned copy of the constructor's name, or null
  uint8_t outputKind;  // page kind derived from the name (see the constructor)
  ZTKDList* attrList;  // the page's list: its own empty one, or the imported one

 protected:
  bool copyFailed;  // a copy of the constructor could not be stored: genHTML gives null

 private:
  ZTKDList ownList;  // the page's own empty list, released with the page
};

class ZTK_EXPORT ZTKErrOut : public ZTKTranOut {
 public:
  // Takes the first three nodes off `errList` by position (with the driver's list
  // "ErrCode", "ErrString", "ErrBuffer") and destroys them; their texts become returnCode,
  // message and diagnostic (null for a node without data or a list that ran out).  Further
  // nodes and the list itself stay the caller's.  A null list gives an empty page.
  explicit ZTKErrOut(ZTKDList* errList);
  // returnCode becomes `code` in decimal, message a copy of `text` (null allowed),
  // diagnostic null.
  ZTKErrOut(int code, const char* text);
  ~ZTKErrOut() override;

  // The error table: the frame, then one row per non-null field ("Return Code",
  // "Message", "Diagnostic Information"), values escaped.  A new text on every call.
  char* genHTML() override;
  // Three new nodes "errCode", "errString", "errBuffer" (length without terminator, 0 and
  // no data for a null field), chained by next; prev links are null.
  ZTKLNode* genList() override;

  char* returnCode;  // owned; the return code in decimal (a longer text from a list is
                     // kept whole)
  char* message;     // owned
  char* diagnostic;  // owned; for driver errors the error history's export text
};

#endif
