#include "cgi_app.h"

#include <stdlib.h>
#include <string.h>
#include <sys/random.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <memory>

#include <ztk/ZTKDList.h>
#include <ztk/ZTKPages.h>
#include <ztk/ZTKTran.h>
#include <ztk/ZTKTranIn.h>
#include <ztk/ZTKTranOut.h>
#include <ztk/ZTKUtil.h>
#include <ztk/ztkpgf.h>

#include "cgi_config.h"
#include "charset.h"
#include "format_view.h"
#include "html_page.h"
#include "page_sign.h"
#include "request_guard.h"
#include "tran_plan.h"

namespace ztkcgi {
namespace {

constexpr std::string_view kErrorListName = "ZTKErrOut";

// The list that doTXR returned, with its nodes, released at the end of the request.
struct ResultList {
  ZTKDList* list = nullptr;
  ResultList() = default;
  ResultList(const ResultList&) = delete;
  ResultList& operator=(const ResultList&) = delete;
  ~ResultList() {
    if (list == nullptr) return;
    list->deleteAll();
    delete list;
  }
};

// A node's data up to its length or an earlier NUL byte.
std::string nodeText(const ZTKLNode* node) {
  if (node == nullptr || node->data == nullptr || node->length <= 0) return {};
  // The data need not end in a NUL byte, so the scan stops at length: with length 8 and "AB"
  // before a NUL, the result is "AB".
  return std::string(node->data, ::strnlen(node->data, static_cast<size_t>(node->length)));
}

// A page class's text, which the caller frees.
std::string takeText(char* text) {
  std::string out = text != nullptr ? text : "";
  std::free(text);
  return out;
}

// The output page name: the list name after its first "&", or the whole name.
std::string outputPageName(const char* listName) {
  if (listName == nullptr) return {};
  // Cut at the first "&", so "A&B&C" gives "B&C".
  const char* amp = std::strchr(listName, '&');
  return amp != nullptr ? amp + 1 : listName;
}

// The page classes for the host's default output formats.
std::string defaultPageHtml(const std::string& page, ZTKDList* list) {
  if (page == "ZTKMO1") return takeText(ZTKMO1(list).genHTML());
  if (page == "ZTKMO2") return takeText(ZTKMO2(list).genHTML());
  if (page == "ZTKMO3") return takeText(ZTKMO3(list).genHTML());
  if (page == "ZTKMO4") return takeText(ZTKMO4(list).genHTML());
  if (page == "ZTKMO5") return takeText(ZTKMO5(list).genHTML());
  return takeText(ZTKDSPO1(list).genHTML());
}

bool isDefaultPage(const std::string& page) {
  for (const char* name : {"ZTKMO1", "ZTKMO2", "ZTKMO3", "ZTKMO4", "ZTKMO5", "ZTKDSPO1"})
    if (page == name) return true;
  return false;
}

// A short random name for one request: it stands in the error log lines and, through
// ZTK_REQUEST_ID, in the request's trace log, so that the two can be matched.  One
// getrandom call: a std::random_device probed the processor (cpuid) at each construction
// and drew each digit apart, a fifth of a ztk-fcgi worker's time per request on a virtual
// machine (bench row "ztk-fcgi lighttpd / floor lighttpd, 1 client").
std::string newRequestId() {
  unsigned char bytes[6] = {};
  (void)::getrandom(bytes, sizeof bytes, 0);
  std::string id;
  for (unsigned char b : bytes) {
    id.push_back("0123456789abcdef"[b >> 4]);
    id.push_back("0123456789abcdef"[b & 15]);
  }
  return id;
}

// Names the request to the runtime (ZTK_REQUEST_ID).  putenv with one entry of our own that
// each request overwrites: setenv keeps a copy of every value it was ever given, which a
// long-lived process (ztk-fcgi) would pile up, one per request.
void exportRequestId(const std::string& id) {
  static char entry[64];
  std::snprintf(entry, sizeof entry, "ZTK_REQUEST_ID=%s", id.c_str());
  ::putenv(entry);
}

// Overwrites a secret before its storage is given back.
void wipe(std::string& secret) {
  // explicit_bzero is not optimised away, as a plain memset just before a release can be. It needs
  // the size, so it runs before clear.
  if (!secret.empty()) ::explicit_bzero(secret.data(), secret.size());
  secret.clear();
}

class App {
 public:
  explicit App(const CgiContext& context) : ctx_(context), requestId_(newRequestId()) {
    const char* script = ctx_.env("SCRIPT_NAME");
    script_ = script != nullptr ? script : "";
  }

  std::string run();
  std::string formPage();

 private:
  bool loadSettings();
  CgiError readConfig(CgiConfig& config, std::string& why) const {
    return ctx_.files != nullptr ? ctx_.files->config(ctx_.configFile, config, why)
                                 : loadConfig(ctx_.configFile, config, why);
  }
  // One line for the error log: the transaction and the request ID before the message.
  void log(const std::string& line) const {
    if (!ctx_.log) return;
    std::string name = configLoaded_ ? config_.transaction : std::string("-");
    ctx_.log(name + " [request " + requestId_ + "]: " + line);
  }
  PageSpec newPage() const;
  std::string refuse(CgiError code, const std::string& field = {});
  bool convertInput(TranPlan& plan, const std::vector<InputSpec>& inputs, std::string& bad);
  std::string errorPage(ZTKDList* errorList);
  std::string firstPage();
  FormSpec startForm();
  FormSpec formFor(const std::string& lpage, std::vector<FormField> hidden, bool conversation);
  std::string outputHtml(const std::string& page, ZTKDList* list);
  std::string transact(TranPlan& plan);
  bool loadPageKeys(bool create, CgiError& failure);
  CgiError checkPage(const TranPlan& plan);
  SignedValues signedValues(const std::vector<FormField>& hidden) const;

  const CgiContext& ctx_;
  std::string requestId_;
  std::string script_;
  const char* charset_ = nullptr;  // the PC code page of the transaction's user data
  CgiConfig config_;
  bool configLoaded_ = false;
  std::shared_ptr<FormatView> view_;
  bool conversational_ = false;
  PageKeys pageKeys_;
};

// A page with the site frame of the transaction: its display name, its host system, the
// URL of the style sheet and script.
PageSpec App::newPage() const {
  PageSpec page;
  if (!configLoaded_) {
    page.title = "Transaction gateway";
    page.assets = "/ztk";
    return page;
  }
  page.title = config_.title;
  page.hostLabel = config_.hostLabel;
  page.assets = config_.assets;
  return page;
}

std::string App::refuse(CgiError code, const std::string& field) {
  const CgiErrorInfo& info = cgiErrorInfo(code);
  PageSpec page = newPage();
  page.status = info.status;
  page.reason = std::string(info.reason);
  page.notice = std::string(info.text);
  // The row's "A field ..." names the field when it is known.
  if (!field.empty() && page.notice.starts_with("A field"))
    page.notice = "The field \u201C" + field + "\u201D" + page.notice.substr(7);
  page.noticeKind = NoticeKind::kError;
  if (code == CgiError::kGetNotAllowed)
    page.form = startForm();
  else if (configLoaded_ && code != CgiError::kNoDescriptor && code != CgiError::kBadConfig)
    page.startAgain = script_;
  return renderPage(page);
}

FormSpec App::formFor(const std::string& lpage, std::vector<FormField> hidden, bool conversation) {
  FormSpec form;
  form.action = script_;
  form.hidden = std::move(hidden);
  form.conversation = conversation;
  view_->inputFields(lpage, form.inputs);
  if (config_.credentials) {
    form.inputs.push_back({std::string(kUserField), "User ID", 8, false, {}});
    form.inputs.push_back({std::string(kPasswordField), "Password", 8, true, {}});
  }
  return form;
}

// The form that starts the transaction (for a conversation: its first page).
FormSpec App::startForm() {
  // The conversation flag is false even for a conversational transaction, since none is under way
  // yet; what differs is the set of hidden values.
  return formFor(config_.lpage,
                 conversational_ ? firstPageHidden(config_) : std::vector<FormField>{}, false);
}

std::string App::firstPage() {
  PageSpec page = newPage();
  page.form = startForm();
  return renderPage(page);
}

std::string App::outputHtml(const std::string& page, ZTKDList* list) {
  if (isDefaultPage(page) || !view_->describesOutputPage(page)) return defaultPageHtml(page, list);
  // The sample program's generic output page: the descriptor's labels beside the values.
  std::vector<FormField> rows;
  for (ZTKLNode* node = list->first; node != nullptr; node = node->next) {
    if (ZTKOutPage::isHiddenName(node->name)) continue;
    std::string name = node->name != nullptr ? node->name : "";
    rows.push_back({view_->label(page, name), fromCharset(nodeText(node), charset_)});
  }
  return renderFieldTable(rows);
}

// The outcome worded for the user, the driver's code and records folded away beneath it.
std::string App::errorPage(ZTKDList* errorList) {
  std::string code = nodeText(errorList->findNamed("ErrCode"));
  std::string message = nodeText(errorList->findNamed("ErrString"));
  std::string records = nodeText(errorList->findNamed("ErrBuffer"));
  // Made UTF-8 here, for the log and the page; the page class escapes them.
  auto shown = [&](const std::string& text) { return fromCharset(text, charset_); };
  log("host transaction failed with error " + code + " " + shown(message));
  if (ctx_.outcome != nullptr) ctx_.outcome->hostCode = std::atoi(code.c_str());
  const HostOutcome& outcome = hostOutcome(std::atoi(code.c_str()));
  PageSpec page = newPage();
  page.notice = std::string(outcome.text);
  page.noticeKind = outcome.notice ? NoticeKind::kNotice : NoticeKind::kError;
  std::string lines = errorRecordLines(records, !conversational_);
  ZTKDList shownList(std::string(kErrorListName).c_str());
  for (const auto& [name, value] : {std::pair{"ErrCode", shown(code)},
                                    {"ErrString", shown(message)},
                                    {"ErrBuffer", shown(lines)}})
    shownList.addNode(new ZTKLNode(name, static_cast<int>(value.size()), value.c_str()));
  ZTKErrOut error(&shownList);
  shownList.deleteAll();
  page.details = takeText(error.genHTML());
  page.detailsSummary = "Details for the operator (code " + code + ")";
  if (outcome.startAgain)
    page.startAgain = script_;
  else
    page.form = startForm();
  return renderPage(page);
}

// The keys that sign conversation pages.  A missing key file is made only for a new
// conversation: without one no page can have been signed, so a running conversation's
// page is then refused as forged (kBadSignature) rather than as a server fault.
bool App::loadPageKeys(bool create, CgiError& failure) {
  std::string path, why;
  char* installDir = ZTKTran(nullptr).getZTKPath();
  const bool found = pageKeyPath(installDir, path, why);
  std::free(installDir);
  PageKeys::Load loaded = found ? pageKeys_.load(path, create, why) : PageKeys::Load::kBroken;
  if (loaded == PageKeys::Load::kLoaded) return true;
  log(why);
  failure = loaded == PageKeys::Load::kAbsent ? CgiError::kBadSignature : CgiError::kNoPageKey;
  return false;
}

// What the signature of a page with these hidden fields (in kHiddenNames order) covers.
SignedValues App::signedValues(const std::vector<FormField>& hidden) const {
  return {config_.transaction, hidden[0].value, hidden[1].value,
          hidden[2].value,     hidden[3].value, hidden[4].value};
}

// Loads the page keys of a conversational transaction and checks a running
// conversation's page against its signature, before the runtime sees the page: a forged
// one reaches neither the host nor a state file.
CgiError App::checkPage(const TranPlan& plan) {
  CgiError failure = CgiError::kNone;
  if (!loadPageKeys(plan.newConversation, failure)) return failure;
  if (plan.newConversation) return CgiError::kNone;
  const SignedValues sent{config_.transaction, plan.convIDFN,  plan.ruName,
                          plan.dateTime,       plan.millisecs, plan.inLPageName};
  return pageKeys_.verify(sent, plan.signature) ? CgiError::kNone : CgiError::kBadSignature;
}

std::string App::transact(TranPlan& plan) {
  exportRequestId(requestId_);
  ZTKTranIn request(plan.tranName.c_str());
  request.setHost(plan.host.c_str());
  request.setPort(plan.port.c_str());
  request.setTXR(plan.txr.c_str());
  request.setRUname(plan.ruName.c_str());
  if (plan.hasCredentials && !plan.user.empty()) {
    request.setUser(plan.user.c_str());
    request.setPassword(plan.password.c_str());
    if (!plan.group.empty()) request.setGroup(plan.group.c_str());
  }
  wipe(plan.password);
  request.setInLPageName(plan.inLPageName.c_str());
  if (plan.conversational) {
    if (ctx_.outcome != nullptr)
      ctx_.outcome->step = "conv=" + plan.convIDFN + " page=" + plan.inLPageName;
    request.setConvIDFN(plan.convIDFN.c_str());
    request.setDateTime(plan.dateTime.c_str());
    request.setMillisecs(plan.millisecs.c_str());
    request.setZtkTerm(plan.ztkTerm.c_str());
  }
  for (const FormField& attr : plan.attrs) request.setAttr(attr.name.c_str(), attr.value.c_str());

  ZTKDList* formValues = request.exportList();
  ZTKTran tran(&request);
  tran.connectionPool = ctx_.pool;
  tran.keepConnections = config_.connections;
  ResultList result;
  result.list = tran.doTXR(formValues, view_->format());

  PageSpec page = newPage();
  if (result.list == nullptr) {  // never from a sound driver; answered as an internal error
    ZTKErrOut error(9999, "An internal error has occured.");
    page.notice = std::string(hostOutcome(0).text);
    page.noticeKind = NoticeKind::kError;
    page.details = takeText(error.genHTML());
    page.detailsSummary = "Details for the operator (code 9999)";
    page.form = startForm();
    return renderPage(page);
  }
  if (result.list->name != nullptr && result.list->name == kErrorListName)
    return errorPage(result.list);

  std::string outPage = outputPageName(result.list->name);
  page.fragment = outputHtml(outPage, result.list);
  if (isDefaultPage(outPage) || !view_->describesOutputPage(outPage))
    page.fragment = fromCharset(page.fragment, charset_);
  if (!plan.conversational) {
    page.form = startForm();
    return renderPage(page);
  }
  // The hidden values for the next page of the conversation, in their order.
  std::vector<FormField> hidden;
  for (std::string_view name : kHiddenNames)
    hidden.push_back(
        {std::string(name), nodeText(result.list->findNamed(std::string(name).c_str()))});
  const std::string& convID = hidden[0].value;
  const std::string& next = hidden[4].value;
  std::vector<InputSpec> probe;
  if (convID.empty() || convID == kExit || !view_->inputFields(next, probe)) {
    page.notice = "The conversation has ended.";
    page.form = startForm();
  } else {
    hidden[5].value = std::string(kContinue);
    std::string signature = pageKeys_.sign(signedValues(hidden));
    if (signature.empty()) log("the conversation page could not be signed");
    hidden.push_back({std::string(kSignatureField), std::move(signature)});
    page.form = formFor(next, std::move(hidden), true);
  }
  return renderPage(page);
}

// Loads the descriptor and checks the configured first input page against it.
bool App::loadSettings() {
  std::string why;
  view_ = ctx_.files != nullptr ? ctx_.files->descriptor(config_.descriptor, why)
                                : loadDescriptor(config_.descriptor, why);
  if (view_ == nullptr) {
    log(why);
    return false;
  }
  std::vector<InputSpec> inputs;
  if (!view_->inputFields(config_.lpage, inputs)) {
    log("the descriptor has no input page " + config_.lpage);
    return false;
  }
  conversational_ = view_->conversational();
  charset_ = pcCharset(view_->pcCcsid(false));
  if (charset_ == nullptr || pcCharset(view_->pcCcsid(true)) == nullptr) {
    log("the descriptor's CONVTYPE names a language without a known PC code page");
    return false;
  }
  return true;
}

// The typed-in values into the code pages the runtime works in: the input fields into the
// language's, the credentials into the header texts'.  False with the label of the first
// field that does not fit in `bad`.
bool App::convertInput(TranPlan& plan, const std::vector<InputSpec>& inputs, std::string& bad) {
  for (FormField& attr : plan.attrs) {
    std::string converted;
    if (!toCharset(attr.value, charset_, converted)) {
      for (const InputSpec& in : inputs)
        if (in.name == attr.name) bad = in.label;
      return false;
    }
    attr.value = std::move(converted);
  }
  const char* control = pcCharset(view_->pcCcsid(true));
  for (auto [value, label] : {std::pair{&plan.user, "User ID"}, {&plan.password, "Password"}}) {
    std::string converted;
    if (!toCharset(*value, control, converted)) {
      wipe(converted);
      bad = label;
      return false;
    }
    wipe(*value);
    *value = std::move(converted);
  }
  return true;
}

std::string App::formPage() {
  std::string why;
  if (readConfig(config_, why) != CgiError::kNone) {
    log(why);
    return {};
  }
  configLoaded_ = true;
  if (!loadSettings()) return {};
  std::string page = firstPage();
  return page.substr(page.find("\n\n") + 2);
}

std::string App::run() {
  std::string why;
  if (CgiError e = readConfig(config_, why); e != CgiError::kNone) {
    log(why);
    return refuse(e);
  }
  configLoaded_ = true;
  if (!config_.registry.empty()) ::setenv("ZTK_REGISTRY", config_.registry.c_str(), 1);
  if (config_.untitled)
    log(ctx_.configFile +
        " has no title: the pages show the transaction name; add a line "
        "\"title = NAME\" with the name users know the transaction by");

  CgiRequest request;
  CgiError read = ctx_.body.read ? readRequest(ctx_.env, ctx_.body, request)
                                 : readRequest(ctx_.env, ctx_.bodyFd, request);
  if (CgiError e = read; e != CgiError::kNone) {
    log("request refused: " + std::string(cgiErrorInfo(e).text));
    return refuse(e);
  }
  if (!loadSettings()) return refuse(CgiError::kNoDescriptor);
  if (!request.submitted) return firstPage();
  if (CgiError e = checkRequestSource(config_, request.method, ctx_.env); e != CgiError::kNone) {
    log("request refused: " + std::string(cgiErrorInfo(e).text));
    return refuse(e);
  }
  std::vector<InputSpec> inputs;

  TranPlan plan;
  CgiError e = planRequest(
      config_, request.fields, conversational_,
      [] {
        char ruName[16] = {};
        ZTKUtil().getRUname(ruName);
        return std::string(ruName);
      },
      plan);
  for (FormField& f : request.fields)
    if (f.name == kPasswordField) wipe(f.value);
  if (e == CgiError::kNone && conversational_) e = checkPage(plan);
  if (e != CgiError::kNone) {
    wipe(plan.password);
    log("request refused: " + std::string(cgiErrorInfo(e).text));
    return refuse(e);
  }
  if (!view_->inputFields(plan.inLPageName, inputs)) {
    wipe(plan.password);
    log("the form names an unknown input page");
    return refuse(CgiError::kUnknownPage);
  }
  // Only the fields of the input page are passed on; anything else the browser sent stays.
  std::erase_if(plan.attrs, [&](const FormField& a) {
    return std::none_of(inputs.begin(), inputs.end(),
                        [&](const InputSpec& in) { return in.name == a.name; });
  });
  if (std::string bad; !convertInput(plan, inputs, bad)) {
    wipe(plan.password);
    log("request refused: a character of field \"" + bad + "\" has no place in the code page");
    return refuse(CgiError::kBadCharacter, bad);
  }
  return transact(plan);
}

}  // namespace

std::shared_ptr<FormatView> loadDescriptor(const std::string& path, std::string& why) {
  auto view = std::make_shared<FormatView>();
  if (!view->load(path, why)) return nullptr;
  return view;
}

std::string runCgi(const CgiContext& context) {
  return App(context).run();
}

std::string formPage(const CgiContext& context) {
  return App(context).formPage();
}

}  // namespace ztkcgi
