#include <ztk/ztkpgf.h>

#include <cstring>
#include <memory>
#include <new>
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

// Room for one value at a time: on the stack for the usual short ones, on the heap for a
// longer one.  A call reuses it for all its values.
class Scratch {
 public:
  char* room(std::size_t n) {
    if (n <= sizeof small_) return small_;
    if (n > largeSize_) {
      large_.reset(new char[n]);
      largeSize_ = n;
    }
    return large_.get();
  }

 private:
  char small_[1024];
  std::unique_ptr<char[]> large_;
  std::size_t largeSize_ = 0;
};

// Converts `in` with the request's user data code pages into `scratch`; `*out` is the
// result.  False after the converter recorded an error.
bool convert(ZTKConverter* converter, ZTKDirection direction, std::string_view in, Scratch& scratch,
             std::string_view* out, ZTKError* err) {
  *out = {};
  if (in.empty()) return true;
  // Room for shift-out/shift-in insertion of mixed data as well as one-to-one tables.
  const std::size_t room = in.size() * 3 + 16;
  char* target = scratch.room(room);
  unsigned long converted = 0;
  int rc =
      converter->convertUserData(direction, 0, in.data(), in.size(), target, room, &converted, err);
  if (rc != 0) return false;  // the error's code, which the converter returns
  if (converted > room) converted = room;
  *out = std::string_view(target, converted);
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

// Puts `value` at `to`, blank-padded or cut to `length`; returns the end.
char* putFitted(char* to, std::string_view value, std::size_t length, char blank) {
  const std::size_t n = value.size() < length ? value.size() : length;
  if (n != 0) std::memcpy(to, value.data(), n);
  std::memset(to + n, blank, length - n);
  return to + length;
}

// Without its trailing blanks and zero bytes.  A value is often padded with many blanks:
// eight of them go at a time first.
std::string_view trimTrailing(std::string_view s) {
  constexpr std::string_view kEightBlanks = "        ";
  while (s.size() >= kEightBlanks.size() && s.ends_with(kEightBlanks)) {
    s.remove_suffix(kEightBlanks.size());
  }
  while (!s.empty() && (s.back() == ' ' || s.back() == '\0')) s.remove_suffix(1);
  return s;
}

// A list or node whose copy of a name or value could not be stored would pass on a blank
// one; running out of storage is the caller's to report instead.
void requireStored(const void* copy) {
  if (copy == nullptr) throw std::bad_alloc();
}

void addNode(ZTKDList* list, const char* name, std::string_view data) {
  std::unique_ptr<ZTKLNode> node(new ZTKLNode(name, static_cast<int>(data.size()), data.data()));
  requireStored(node->name);
  if (!data.empty()) requireStored(node->data);
  list->addNode(node.release());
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

  Scratch scratch;
  std::string_view hostBlank;
  if (!convert(converter, PCToHost, " ", scratch, &hostBlank, err)) return nullptr;
  char blank = hostBlank.size() == 1 ? hostBlank[0] : ' ';

  OwnedList segments(new ZTKDList(page->mid.c_str()));
  requireStored(segments->name);
  Scratch segmentRoom;
  std::string_view piece;
  for (std::size_t i = 0; i < page->segments.size(); ++i) {
    const ZTKPGFSegment& layout = page->segments[i];
    const std::size_t size =
        (i == 0 ? kTranCodeLength : 0) + static_cast<std::size_t>(layout.length());
    char* const data = segmentRoom.room(size);
    char* at = data;
    if (i == 0) {
      if (!convert(converter, PCToHost, page->tranCode, scratch, &piece, err)) return nullptr;
      at = putFitted(at, piece, kTranCodeLength, blank);
    }
    for (const ZTKPGFField& field : layout.fields) {
      if (!convert(converter, PCToHost, formValue(formValues, field.name), scratch, &piece, err)) {
        return nullptr;
      }
      at = putFitted(at, piece, static_cast<std::size_t>(field.length), blank);
    }
    addNode(segments.get(), kInputSegmentName,
            std::string_view(data, static_cast<std::size_t>(at - data)));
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
  const std::string_view modName = mod != nullptr ? mod : "";
  const std::string_view page =
      format != nullptr ? std::string_view(format->page) : defaultPage(mod);
  // MOD + "&" + page, on the stack unless a MOD name is unusually long.
  char nameRoom[64];
  std::string longName;
  const char* listName = nameRoom;
  if (modName.size() + 1 + page.size() < sizeof nameRoom) {
    std::memcpy(nameRoom, modName.data(), modName.size());
    nameRoom[modName.size()] = '&';
    std::memcpy(nameRoom + modName.size() + 1, page.data(), page.size());
    nameRoom[modName.size() + 1 + page.size()] = '\0';
  } else {
    longName.append(modName).append(1, '&').append(page);
    listName = longName.c_str();
  }
  OwnedList fields(new ZTKDList(listName));
  if (listName != nullptr) requireStored(fields->name);

  Scratch scratch;
  std::string_view value;
  std::size_t index = 0;
  for (ZTKLNode* seg = replyList->first; seg != nullptr; seg = seg->next, ++index) {
    std::string_view bytes;
    if (seg->data != nullptr && seg->length > 0) {
      bytes = std::string_view(seg->data, static_cast<std::size_t>(seg->length));
    }
    if (format == nullptr) {
      if (!convert(converter_, HostToPC, bytes, scratch, &value, err)) return nullptr;
      addNode(fields.get(), kDefaultFieldName, trimTrailing(value));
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
      if (!convert(converter_, HostToPC, part, scratch, &value, err)) return nullptr;
      addNode(fields.get(), field.name.c_str(), trimTrailing(value));
    }
  }
  return fields.release();
}
