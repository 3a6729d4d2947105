#include "tran_plan.h"

#include <algorithm>
#include <unordered_map>

#include "page_sign.h"

namespace ztkcgi {
namespace {

constexpr std::string_view kConnectionNames[] = {"ZTKHOST", "ZTKPORT", "ZTKTXR"};

// Plain ASCII ranges do not depend on the locale, so a Latin-1 letter such as \xE9 is refused.
bool isAlnum(char c) {
  return (c >= '0' && c <= '9') || (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z');
}

bool allOf(std::string_view s, size_t maxLen, bool (*ok)(char)) {
  // The explicit empty test is needed because all_of is true for an empty range.
  return !s.empty() && s.size() <= maxLen && std::all_of(s.begin(), s.end(), ok);
}

bool isDigit(char c) {
  return c >= '0' && c <= '9';
}

// The hidden values end up in a state file name, a host option and numbers; only the
// shapes the runtime itself writes into a page are let through.
bool validHidden(std::string_view name, std::string_view value) {
  if (name == "ConvID") return allOf(value, 10, isAlnum);
  if (name == "RUName") return allOf(value, 8, isAlnum);
  if (name == "DateTime") return value == kInit || allOf(value, 20, isDigit);
  // Three digits hold 0 to 999, so "1000" is refused by its length.
  if (name == "Millisecs") return value == kInit || allOf(value, 3, isDigit);
  if (name == "LPageName") return allOf(value, 10, isAlnum);
  return allOf(value, 16, isAlnum);  // ZTKTERM
}

}  // namespace

bool isReservedName(std::string_view name) {
  if (name.empty()) return true;
  for (auto h : kHiddenNames)
    if (name == h) return true;
  for (auto c : kConnectionNames)
    if (name == c) return true;
  return name == kUserField || name == kGroupField || name == kPasswordField ||
         name == kSignatureField;
}

CgiError planRequest(const CgiConfig& config, const std::vector<FormField>& fields,
                     bool conversational, const RuNameMaker& makeRUname, TranPlan& plan) {
  TranPlan p;
  p.tranName = config.transaction;
  p.host = config.host;
  p.port = config.port;
  p.txr = config.txr;
  p.conversational = conversational;

  const std::string* convID = conversational ? lastValue(fields, "ConvID") : nullptr;
  if (conversational && convID != nullptr && *convID != kInit) {
    // A running conversation: every hidden value comes back from the last page.
    std::string values[std::size(kHiddenNames)];
    for (size_t i = 0; i < std::size(kHiddenNames); ++i) {
      const std::string* v = lastValue(fields, kHiddenNames[i]);
      if (v == nullptr || !validHidden(kHiddenNames[i], *v)) return CgiError::kBadHidden;
      values[i] = *v;
    }
    p.convIDFN = values[0];
    p.ruName = values[1];
    p.dateTime = values[2];
    p.millisecs = values[3];
    p.inLPageName = values[4];
    p.ztkTerm = values[5];
    if (const std::string* sig = lastValue(fields, kSignatureField)) p.signature = *sig;
  } else {
    p.newConversation = conversational;
    p.ruName = makeRUname();
    p.inLPageName = config.lpage;
    if (conversational) {
      p.convIDFN = kInit;
      p.dateTime = kInit;
      p.millisecs = kInit;
      p.ztkTerm = kContinue;
    }
  }

  // Taken only once nothing can fail: the copy of a password is the caller's to wipe.
  if (config.credentials) {
    p.hasCredentials = true;
    if (const std::string* v = lastValue(fields, kUserField)) p.user = *v;
    if (const std::string* v = lastValue(fields, kPasswordField)) p.password = *v;
    p.group = config.group;
  }

  // A name seen before keeps its place and takes the later value; looked up by hash, as a
  // form of 64 KiB may hold thousands of names.
  std::unordered_map<std::string_view, size_t> seen;
  for (const auto& f : fields) {
    if (isReservedName(f.name)) continue;
    auto [at, added] = seen.try_emplace(f.name, p.attrs.size());
    if (added)
      p.attrs.push_back(f);
    else
      p.attrs[at->second].value = f.value;
  }
  plan = std::move(p);
  return CgiError::kNone;
}

std::vector<FormField> firstPageHidden(const CgiConfig& config) {
  return {{"ConvID", std::string(kInit)},   {"RUName", std::string(kInit)},
          {"DateTime", std::string(kInit)}, {"Millisecs", std::string(kInit)},
          {"LPageName", config.lpage},      {"ZTKTERM", std::string(kContinue)}};
}

}  // namespace ztkcgi
