// What the two fuzz targets of ZTKTran::doTXR (driver_form, driver_reply) check of its
// output list.
#ifndef ZTK_FUZZ_DRIVER_CHECKS_H
#define ZTK_FUZZ_DRIVER_CHECKS_H

#include <ztk/ZTKConvState.h>
#include <ztk/ZTKDList.h>
#include <ztk/ZTKError.h>

#include <cstddef>
#include <cstdlib>
#include <cstring>
#include <string>

namespace ztkfuzz {

inline std::string nodeText(ZTKDList* list, const char* name) {
  ZTKLNode* n = list->findNamed(name);
  return n != nullptr && n->data != nullptr && n->length > 0
             ? std::string(n->data, static_cast<std::size_t>(n->length))
             : std::string();
}

// A page rather than the error list.
inline bool isPage(ZTKDList* out) {
  return out->name == nullptr || std::strcmp(out->name, "ZTKErrOut") != 0;
}

// The conversation a page carries on ("" for none, or at its end).
inline std::string carriedConversation(ZTKDList* out) {
  const std::string convID = isPage(out) ? nodeText(out, "ConvID") : std::string();
  return convID == "ZTKEXIT" ? std::string() : convID;
}

// Aborts unless the state file of conversation `convID` in `installDir` agrees with the
// page's hidden fields, since the next request depends on both.
inline void checkStateFile(const std::string& installDir, const std::string& convID,
                           ZTKDList* out) {
  ZTKError err(nullptr);
  ZTKConvState file(installDir.c_str(), convID.c_str(), &err);
  const char* ru = file.getRUName();
  const char* lpage = file.getInLPageName();
  if (err.error() != 0 || ru == nullptr || nodeText(out, "RUName") != ru ||
      nodeText(out, "DateTime") != std::to_string(file.getDateTime()) ||
      nodeText(out, "Millisecs") != std::to_string(file.getMillisecs()) ||
      nodeText(out, "LPageName") != (lpage != nullptr ? lpage : ""))
    std::abort();
}

// Reads every byte of every node so that the sanitizers check it; aborts on a node whose
// length and data disagree.
inline void touchNodes(ZTKDList* out) {
  volatile unsigned sink = 0;
  for (ZTKLNode* n = out->first; n != nullptr; n = n->next) {
    if (n->length < 0 || (n->length > 0 && n->data == nullptr)) std::abort();
    for (int i = 0; i < n->length; ++i) sink = sink + static_cast<unsigned char>(n->data[i]);
  }
}

}  // namespace ztkfuzz

#endif
