// The generated output pages ZTKMO1 to ZTKMO5 and ZTKDSPO1.
//
// Each page shows the output field list of a successful transaction as an HTML table: one
// row per visible node of the list, in list order, labelled "OUT01", "OUT02", ... (ZTKMO1:
// "OUTLINE" on every row).  Nodes named like a hidden conversation value or connection
// setting ("ConvID", "RUName", "DateTime", "Millisecs", "LPageName", "ZTKTERM",
// "ZTKHOST", "ZTKPORT", "ZTKTXR", "ZTKUSER", "ZTKGROUP") get no row.  Besides, the
// constructor copies the first fields, by position and hidden ones included, into the
// page's fixed slots (each ends with a zero byte).
//
// Values are HTML-escaped like every page value (see ztk/ZTKTranOut.h).  The page text is
// allocated once, at the size its escaped rows need (the class's page capacity is no limit),
// so a long list never overflows it.  The output list is borrowed: it must outlive the page
// and is never released by it.
#ifndef ZTK_ZTKPAGES_H
#define ZTK_ZTKPAGES_H

#include <cstddef>
#include <initializer_list>
#include <span>

#include <ztk/ZTKTranOut.h>

// Common part of the generated pages; not constructed on its own.
class ZTK_EXPORT ZTKOutPage : public ZTKTranOut {
 public:
  ~ZTKOutPage() override;

  // The page text (malloc'd, the caller frees it): "<CENTER>\n", "<TABLE BORDER=5
  // CELLPADDING=6>\n", "<BR>\n", the rows, "<BR>\n", "</TABLE>\n", "</CENTER>\n".  A row's
  // value is the node's data up to its length or an earlier zero byte.  Null list: no rows.
  char* genHTML() override;
  // Copies of every node of the list, hidden ones included, chained by next (prev null);
  // null for a null or empty list.
  ZTKLNode* genList() override;

  // True when `name` is one of the eleven hidden names (exact comparison; null is shown).
  static bool isHiddenName(const char* name);

  ZTKDList* outList;  // borrowed output field list, may be null

 protected:
  // `numberedRows` false gives the "OUTLINE" label; `capacity` is the class's page capacity
  // in bytes with its terminator (kept as the class's figure; the text is sized by its rows).
  ZTKOutPage(const char* className, ZTKDList* list, bool numberedRows, std::size_t capacity);
  // Clears every slot, then copies into each the data of the next node, cut to the slot
  // size less one.
  void fillSlots(std::initializer_list<std::span<char>> slots);

 private:
  bool numberedRows_;
  [[maybe_unused]] std::size_t capacity_;  // the class figure; see the constructor
};

// A one-slot page whose rows are all labelled "OUTLINE"; page capacity 1920 bytes.
class ZTK_EXPORT ZTKMO1 : public ZTKOutPage {
 public:
  explicit ZTKMO1(ZTKDList* outList);
  char outline[120];
};

// Common part of the pages with 22 slots of 120 bytes; page capacity 27120 bytes.
class ZTK_EXPORT ZTKOut22Page : public ZTKOutPage {
 public:
  char out01[120];
  char out02[120];
  char out03[120];
  char out04[120];
  char out05[120];
  char out06[120];
  char out07[120];
  char out08[120];
  char out09[120];
  char out10[120];
  char out11[120];
  char out12[120];
  char out13[120];
  char out14[120];
  char out15[120];
  char out16[120];
  char out17[120];
  char out18[120];
  char out19[120];
  char out20[120];
  char out21[120];
  char out22[120];

 protected:
  ZTKOut22Page(const char* className, ZTKDList* outList);
};

class ZTK_EXPORT ZTKMO2 : public ZTKOut22Page {
 public:
  explicit ZTKMO2(ZTKDList* outList);
};

// A short first slot (38 bytes of data) and 21 of 120 bytes; page capacity 26320 bytes.
class ZTK_EXPORT ZTKMO3 : public ZTKOutPage {
 public:
  explicit ZTKMO3(ZTKDList* outList);
  char out01[39];  // 38 bytes of data
  char out02[120];
  char out03[120];
  char out04[120];
  char out05[120];
  char out06[120];
  char out07[120];
  char out08[120];
  char out09[120];
  char out10[120];
  char out11[120];
  char out12[120];
  char out13[120];
  char out14[120];
  char out15[120];
  char out16[120];
  char out17[120];
  char out18[120];
  char out19[120];
  char out20[120];
  char out21[120];
  char out22[120];
};

// Four slots of 120 bytes; page capacity 5520 bytes.
class ZTK_EXPORT ZTKMO4 : public ZTKOutPage {
 public:
  explicit ZTKMO4(ZTKDList* outList);
  char out01[120];
  char out02[120];
  char out03[120];
  char out04[120];
};

class ZTK_EXPORT ZTKMO5 : public ZTKOut22Page {
 public:
  explicit ZTKMO5(ZTKDList* outList);
};

class ZTK_EXPORT ZTKDSPO1 : public ZTKOut22Page {
 public:
  explicit ZTKDSPO1(ZTKDList* outList);
};

#endif
