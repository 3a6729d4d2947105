#include <ztk/ztkpgf.h>

#include <cstring>
#include <memory>
#include <string>
#include <string_view>

#include <ztk/ZTKConverter.h>
#include <ztk/ZTKDList.h>
#include <ztk/ZTKError.h>

namespace {

constexpr std::size_t kTranCodeLength = 8;
constexpr const char* kInputSegmentName = "SegIn";
constexpr const char* kDefaultFieldName = "LINE";

struct ListDeleter {
  void operator()(ZTKDList* list) const {
    list->deleteAll();
    delete list;
  }
};
using OwnedList = std::unique_ptr<ZTKDList, ListDeleter>;

void record(ZTKError* err, int code) {
  err->addErr(code, ZTKPGFDesc::errorText(code));
}

// Converts `in` with the request's user data code pages.  False after the converter
// recorded an error.
bool convert(ZTKConverter* converter, ZTKDirection direction, std::string_view in, std::string* out,
             ZTKError* err) {
  out->clear();
  if (in.empty()) return true;
  // Room for shift-out/shift-in insertion of mixed data as well as one-to-one tables.
  std::string target(in.size() * 3 + 16, '\0');
  unsigned long converted = 0;
  int rc = converter->convertUserData(direction, 0, in.data(), in.size(), target.data(),
                                      target.size(), &converted, err);
  if (rc != 0 || err->error() != 0) return false;
  if (converted > target.size()) converted = target.size();
  target.resize(converted);
  *out = std::move(target);
  return true;
}

// The form value of a field: its data up to its length or an earlier zero byte.
std::string_view formValue(ZTKDList* formValues, const std::string& name) {
  if (formValues == nullptr) return {};
  ZTKLNode* node = formValues->findNamed(name.c_str());
  if (node == nullptr || node->data == nullptr || node->length <= 0) return {};
  std::size_t n = static_cast<std::size_t>(node->length);
  const void* zero = std::memchr(node->data, '\0', n);
  if (zero != nullptr) n = static_cast<std::size_t>(static_cast<const char*>(zero) - node->data);
  return {node->data, n};
}

void fitTo(std::string* s, std::size_t length, char blank) {
  if (s->size() > length) {
    s->resize(length);
  } else {
    s->append(length - s->size(), blank);
  }
}

void trimTrailing(std::string* s) {
  while (!s->empty() && (s->back() == ' ' || s->back() == '\0')) s->pop_back();
}

void addNode(ZTKDList* list, const char* name, const std::string& data) {
  list->addNode(new ZTKLNode(name, static_cast<int>(data.size()), data.data()));
}

// Entry and exit lines around a format service call.
class Traced {
 public:
  Traced(ZTKError* err, const char* where) : err_(err), where_(where) {
    err_->logEntry(FMT, where_);
  }
  ~Traced() { err_->logExit(FMT, where_); }
  Traced(const Traced&) = delete;
  Traced& operator=(const Traced&) = delete;

 private:
  ZTKError* err_;
  const char* where_;
};

}  // namespace

void ZTKPGFFormat::copySettings() {
  convType = settings.convType;
  tranOptions = settings.tranOptions;
  nonConversational = settings.nonConversational;
  syncConfirm = settings.syncConfirm;
  binaryPassword = settings.binaryPassword;
}

int ZTKPGFFormat::load(const char* path, ZTKError* err) {
  int rc = ZTKPGFDesc::load(path, err);
  if (rc == 0) copySettings();
  return rc;
}

int ZTKPGFFormat::parse(const char* text, ZTKError* err) {
  int rc = ZTKPGFDesc::parse(text, err);
  if (rc == 0) copySettings();
  return rc;
}

ZTKDList* ZTKPGFFormat::formatIn(ZTKError* err, ZTKDList* formValues, ZTKConverter* converter) {
  if (err == nullptr) return nullptr;
  Traced traced(err, "ZTKPGFFormat::formatIn");
  if (converter == nullptr) {
    record(err, ZTKPGF_NO_CONVERTER);
    return nullptr;
  }
  converter_ = converter;
  if (inputPages.empty()) {
    record(err, ZTKPGF_NOT_LOADED);
    return nullptr;
  }
  const ZTKPGFInPage* page = selectInputPage(formValues);
  if (page == nullptr) {
    record(err, ZTKPGF_UNKNOWN_LPAGE);
    return nullptr;
  }

  std::string hostBlank;
  if (!convert(converter, PCToHost, " ", &hostBlank, err)) return nullptr;
  char blank = hostBlank.size() == 1 ? hostBlank[0] : ' ';

  OwnedList segments(new ZTKDList(page->mid.c_str()));
  std::string piece;
  for (std::size_t i = 0; i < page->segments.size(); ++i) {
    std::string data;
    if (i == 0) {
      if (!convert(converter, PCToHost, page->tranCode, &piece, err)) return nullptr;
      fitTo(&piece, kTranCodeLength, blank);
      data += piece;
    }
    for (const ZTKPGFField& field : page->segments[i].fields) {
      if (!convert(converter, PCToHost, formValue(formValues, field.name), &piece, err)) {
        return nullptr;
      }
      fitTo(&piece, static_cast<std::size_t>(field.length), blank);
      data += piece;
    }
    addNode(segments.get(), kInputSegmentName, data);
  }
  return segments.release();
}

ZTKDList* ZTKPGFFormat::formatOut(ZTKError* err, ZTKDList* replyList) {
  if (err == nullptr) return nullptr;
  Traced traced(err, "ZTKPGFFormat::formatOut");
  if (converter_ == nullptr) {
    record(err, ZTKPGF_NO_CONVERTER);
    return nullptr;
  }
  if (replyList == nullptr) {
    record(err, ZTKPGF_NO_REPLY);
    return nullptr;
  }
  const char* mod = replyList->name;
  const ZTKPGFOutFormat* format = findOutputFormat(mod);
  std::string listName = std::string(mod != nullptr ? mod : "") + "&" +
                         (format != nullptr ? format->page : defaultPage(mod));
  OwnedList fields(new ZTKDList(listName.c_str()));

  std::string value;
  std::size_t index = 0;
  for (ZTKLNode* seg = replyList->first; seg != nullptr; seg = seg->next, ++index) {
    std::string_view bytes;
    if (seg->data != nullptr && seg->length > 0) {
      bytes = std::string_view(seg->data, static_cast<std::size_t>(seg->length));
    }
    if (format == nullptr) {
      if (!convert(converter_, HostToPC, bytes, &value, err)) return nullptr;
      trimTrailing(&value);
      addNode(fields.get(), kDefaultFieldName, value);
      continue;
    }
    const ZTKPGFSegment* layout = nullptr;
    if (index < format->segments.size()) {
      layout = &format->segments[index];
    } else if (format->segments.back().repeat) {
      layout = &format->segments.back();
    } else {
      record(err, ZTKPGF_TOO_MANY_SEGMENTS);
      return nullptr;
    }
    std::size_t offset = 0;
    for (const ZTKPGFField& field : layout->fields) {
      // A short segment leaves its last fields short or empty.
      std::string_view part = offset < bytes.size()
                                  ? bytes.substr(offset, static_cast<std::size_t>(field.length))
                                  : std::string_view{};
      offset += static_cast<std::size_t>(field.length);
      if (!convert(converter_, HostToPC, part, &value, err)) return nullptr;
      trimTrailing(&value);
      addNode(fields.get(), field.name.c_str(), value);
    }
  }
  return fields.release();
}
