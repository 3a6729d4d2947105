/*
 * Answers a page builder's questions about one transaction descriptor: its input fields, labels,
 * code pages and page sequence. Everything but load reads the descriptor that load stored, so load
 * has to succeed first. Until then the queries return a neutral result (false, 0, an empty string
 * or the field's own name) instead of failing.
 */
#include "format_view.h"

#include <ztk/ZTKConverter.h>
#include <ztk/ZTKError.h>
#include <ztk/ZTKTran.h>
#include <ztk/ztkpgf.h>

namespace ztkcgi {

FormatView::FormatView() = default;
FormatView::~FormatView() = default;

bool FormatView::load(const std::string& path, std::string& why) {
  // Loading goes into a local object, so a failure leaves an earlier descriptor in place and only
  // fills `why`.
  auto format = std::make_unique<ZTKPGFFormat>();
  ZTKError err(nullptr);
  if (format->load(path.c_str(), &err) != 0) {
    const char* text = err.errorStr();
    why = path + ": error " + std::to_string(err.error()) + " " + (text != nullptr ? text : "");
    return false;
  }
  format_ = std::move(format);
  return true;
}

bool FormatView::conversational() const {
  return format_ != nullptr && format_->tranOptions != 0 && format_->nonConversational == 0;
}

int FormatView::pcCcsid(bool control) const {
  if (format_ == nullptr) return 0;
  // The driver's own mapping and language table, so that the page and the runtime agree.
  ZTKCnvsn language = ZTKTran(nullptr).mapCONVType(format_->convType);
  ZTKConverter converter(nullptr);  // holds the table the row points into
  const ZTKLanguageRow* row = converter.languageRow(language);
  if (row == nullptr) return 0;
  // The number is copied out here, before the converter and its table are destroyed on return. A
  // result of 0 means no descriptor or no language row.
  return control ? row->controlPCCCSID : row->userPCCCSID;
}

// False means no descriptor or no such page; a page without fields gives true and an empty list.
// Fields of all segments are joined in descriptor order.
bool FormatView::inputFields(const std::string& lpage, std::vector<InputSpec>& inputs) const {
  inputs.clear();
  if (format_ == nullptr) return false;
  const ZTKPGFInPage* page = format_->findInputPage(lpage.c_str());
  if (page == nullptr) return false;
  for (const ZTKPGFSegment& segment : page->segments)
    for (const ZTKPGFField& field : segment.fields)
      inputs.push_back(
          {field.name, field.label.empty() ? field.name : field.label, field.length, false, {}});
  return true;
}

std::string FormatView::label(const std::string& outputPage, const std::string& field) const {
  if (format_ == nullptr) return field;
  const ZTKPGFOutFormat* out = format_->findOutputPage(outputPage.c_str());
  if (out == nullptr) return field;
  // The first field of that name wins, even if its label is empty and a later segment has one with
  // a label.
  for (const ZTKPGFSegment& segment : out->segments)
    for (const ZTKPGFField& f : segment.fields)
      if (f.name == field) return f.label.empty() ? field : f.label;
  return field;
}

bool FormatView::describesOutputPage(const std::string& outputPage) const {
  return format_ != nullptr && format_->findOutputPage(outputPage.c_str()) != nullptr;
}

std::string FormatView::nextInLPage(const std::string& outputPage) const {
  if (format_ == nullptr) return {};
  const char* next = format_->getNextInLPageName(outputPage.c_str());
  // A null must be caught here, as a std::string cannot be built from it; callers see an empty
  // name.
  return next != nullptr ? next : "";
}

}  // namespace ztkcgi
