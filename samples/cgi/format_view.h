// What the sample CGI program needs to know of a transaction's screen descriptor: the
// format object for the driver, whether the transaction is conversational, the input
// fields of an input page, and the input page that follows an output page.
#ifndef ZTK_SAMPLES_CGI_FORMAT_VIEW_H
#define ZTK_SAMPLES_CGI_FORMAT_VIEW_H

#include <memory>
#include <string>
#include <vector>

#include "html_page.h"

class ZTKPGFFormat;

namespace ztkcgi {

class FormatView {
 public:
  FormatView();
  ~FormatView();
  FormatView(const FormatView&) = delete;
  FormatView& operator=(const FormatView&) = delete;

  // Loads the descriptor file.  Returns false with a reason in `why` when it cannot.
  bool load(const std::string& path, std::string& why);
  // The loaded format object (owned here), null before a successful load.
  ZTKPGFFormat* format() { return format_.get(); }
  // True for a conversational transaction.
  bool conversational() const;
  // The PC CCSID of the transaction's language (its CONVTYPE): of the user data, or with
  // `control` of the header texts (user ID, password).  0 when the language has no row.
  int pcCcsid(bool control) const;
  // The input fields of the input page `lpage`, as labelled inputs sized by the field
  // lengths.  False when the descriptor has no such input page.
  bool inputFields(const std::string& lpage, std::vector<InputSpec>& inputs) const;
  // The input page that follows the output page `outputPage`, or "" when none.
  std::string nextInLPage(const std::string& outputPage) const;
  // True when the descriptor has an output format shown on the page `outputPage`.
  bool describesOutputPage(const std::string& outputPage) const;
  // The label of the output field `field` on the page `outputPage`; the field name when
  // the descriptor gives none.
  std::string label(const std::string& outputPage, const std::string& field) const;

 private:
  std::unique_ptr<ZTKPGFFormat> format_;
};

}  // namespace ztkcgi

#endif
