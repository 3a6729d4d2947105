// What the sample CGI program puts into the request object for one web request, decided
// from the server-side configuration and the decoded form alone.  The connection settings
// come from the configuration only; the browser's values for them are dropped.
#ifndef ZTK_SAMPLES_CGI_TRAN_PLAN_H
#define ZTK_SAMPLES_CGI_TRAN_PLAN_H

#include <functional>
#include <string>
#include <string_view>
#include <vector>

#include "cgi_config.h"
#include "cgi_errors.h"
#include "form_decode.h"

namespace ztkcgi {

// Hidden fields of a conversational page, in the order the runtime expects them.
inline constexpr std::string_view kHiddenNames[] = {"ConvID",    "RUName",    "DateTime",
                                                    "Millisecs", "LPageName", "ZTKTERM"};
// Form names of the typed-in credentials (used only when the configuration asks for them).
inline constexpr std::string_view kUserField = "ZTKUSER";
inline constexpr std::string_view kGroupField = "ZTKGROUP";
inline constexpr std::string_view kPasswordField = "ZTKPASSWORD";
// The first-page value of ConvID, DateTime and Millisecs, and the ends of ZTKTERM.
inline constexpr std::string_view kInit = "ZTKINIT";
inline constexpr std::string_view kExit = "ZTKEXIT";
inline constexpr std::string_view kContinue = "ZTKCONT";
inline constexpr std::string_view kEnd = "ZTKEND";

// True for a name that is never passed on as a form attribute: the hidden conversation
// fields and the page signature, the connection settings (ZTKHOST, ZTKPORT, ZTKTXR), the
// credentials, "".
bool isReservedName(std::string_view name);

struct TranPlan {
  std::string tranName;
  std::string host, port, txr;  // from the configuration, never from the form
  std::string ruName;
  bool hasCredentials = false;  // user, group and password below are to be set
  std::string user, group, password;
  std::string inLPageName;
  bool conversational = false;
  bool newConversation = false;  // a first page: ConvID "ZTKINIT"
  std::string convIDFN, dateTime, millisecs, ztkTerm;
  std::string signature;         // the page's signature in a running conversation, as sent
  std::vector<FormField> attrs;  // the input fields, in form order, last value of a name
};

// Makes a new RU name (ZTKUtil::getRUname in the program).
using RuNameMaker = std::function<std::string()>;

// Decides the request values.  For a new request (not conversational, or ConvID absent or
// "ZTKINIT") the RU name comes from `makeRUname` and the input page is the configured
// first LPAGE; in a running conversation both come from the hidden fields, which must be
// well formed (kBadHidden otherwise).  Returns kNone or the error.
CgiError planRequest(const CgiConfig& config, const std::vector<FormField>& fields,
                     bool conversational, const RuNameMaker& makeRUname, TranPlan& plan);

// The hidden fields of the first page of a conversation: "ZTKINIT" values, the first
// LPAGE, ZTKTERM "ZTKCONT".  The RU name is made when the page is sent.
std::vector<FormField> firstPageHidden(const CgiConfig& config);

}  // namespace ztkcgi

#endif
