// Conversation control and termination of the driver.  This build carries no
// conversation support: conversational transactions fail with an internal error, and the
// termination carries a failed request's error forward in its three-record form.
#include <cstring>

#include <ztk/ZTKDList.h>
#include <ztk/ZTKError.h>
#include <ztk/ZTKTran.h>

#include "ztktran_work.h"

namespace {

constexpr const char* kNoConversations =
    "ZTKTran::doTXR>Conversational transactions are not available.";

}  // namespace

ZTKError* ZTKTran::killConversation(ZTKConvState* /*state*/, TXRClient* /*client*/,
                                    const char* /*installDir*/, int /*connected*/,
                                    ZTKError* requestError) {
  auto* result = new ZTKError(nullptr);
  // Nothing to abort: the attempt counts as failed without a reason of its own.
  result->addErr(0, nullptr);
  ztkTranAddErr(result, 1011);
  if (requestError) {
    result->addErr(requestError->error(), requestError->errorStr());
  }
  return result;
}

ZTKConvState* ZTKTran::buildStateObj(ZTKDList* /*formValues*/, const char* /*installDir*/,
                                     ZTKError* err) {
  if (err) ztkTranAddErr(err, 1003);
  return nullptr;
}

int ZTKTran::isDefaultLPage(const char* pageName, ZTKDList* outputFields, ZTKError* err) {
  static constexpr const char* kDefaultPages[] = {"ZTKMO1", "ZTKMO2", "ZTKMO3",
                                                  "ZTKMO4", "ZTKMO5", "ZTKDSPO1"};
  if (!pageName) return 0;
  bool isDefault = false;
  for (const char* page : kDefaultPages) isDefault = isDefault || std::strcmp(pageName, page) == 0;
  if (!isDefault) return 0;
  char text[101] = {};
  std::size_t used = 0;
  for (ZTKLNode* n = outputFields ? outputFields->first : nullptr; n && used < 100; n = n->next) {
    std::size_t take = n->data && n->length > 0 ? static_cast<std::size_t>(n->length) : 0;
    if (take > 100 - used) take = 100 - used;
    if (take == 0) continue;
    std::memcpy(text + used, n->data, take);
    used += take;
  }
  if (err) err->addErr(1010, text);
  return 1;
}

int ztkConversationSetUp(ZTKTranWork& work) {
  work.error->addErr(9999, kNoConversations);
  return work.error->error();
}

int ztkConversationPostProcess(ZTKTranWork& work) {
  work.error->addErr(9999, kNoConversations);
  return work.error->error();
}

void ztkConversationHiddenFields(ZTKTranWork& /*work*/) {}
