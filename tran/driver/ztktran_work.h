// The working set of one ZTKTran::doTXR call, which the conversational steps
// (ztkconversation.h) take part in.  Internal to the library: not installed.
//
// doTXR creates every object below, hands the set to the hooks, and releases all of it
// in its teardown (the output field list only when it is not the result).  The objects
// of the request itself (utilities, error holder, converter, client, the installation
// directory and trace path) live in the set; the pointers below lead to them.  A hook that
// fails records its error in `error` and returns error->error(); doTXR then goes to its
// final step.
#ifndef ZTK_TRAN_ZTKTRAN_WORK_H
#define ZTK_TRAN_ZTKTRAN_WORK_H

#include <cstdlib>
#include <memory>
#include <optional>
#include <vector>

#include <ztk/TXRClient.h>
#include <ztk/ZTKConverter.h>
#include <ztk/ZTKError.h>
#include <ztk/ZTKUtil.h>
#include <ztk/export.h>

class ZTKTran;
class ZTKTranIn;
class ZTKPGFFormat;
class ZTKDList;
class ZTKConvState;
class ZTKSegments;
namespace ztk::reg {
struct Key;
}

// The registry key of the installation and its settings.
inline constexpr const char* kZtkRegistryKey = "SOFTWARE\\Corvane\\ObjectHarbor\\CURRENT_VERSION";

struct ZTKTranWork {
  ZTKTran* tran = nullptr;         // the driver (its request and converter)
  ZTKTranIn* request = nullptr;    // borrowed
  ZTKPGFFormat* format = nullptr;  // borrowed
  ZTKDList* formValues = nullptr;  // borrowed; the conversational set-up takes nodes out

  ZTKUtil* util = nullptr;            // the set's own utilities
  ztk::reg::Key* registry = nullptr;  // owned; the installation's key, read once a request and
                                      // closed once the client has its settings
  char* installDir = nullptr;         // in installDirText, ends with "/"; null when not found
  char* tracePath = nullptr;          // in tracePathText; null when no trace log is possible
  ZTKError* error = nullptr;          // the request's error holder and trace log (requestError,
                                      // or after a failure the owned holder that replaced it)
  TXRClient* client = nullptr;        // the set's client, once made; outside a conversation
                                      // released (null) after the host exchange
  ZTKConvState* state = nullptr;      // owned; made by the conversational set-up
  int connected = 0;                  // 1 while the client holds an open connection
  bool conversational = false;        // TRANTYPE "CONVERSATION" was set
  bool syncConfirm = false;           // SYNCLEVEL "CONFIRM" was set

  // Each step's input is released (null) as soon as the step succeeded: the input list and
  // segments once sent, the reply's segments once in the reply list, that list once
  // formatted.
  ZTKDList* inputList = nullptr;          // owned with its nodes: formatIn's result
  ZTKSegments* inputSegments = nullptr;   // owned with its segments, taken from inputList
  ZTKSegments* outputSegments = nullptr;  // owned with its segments: receive's result
  ZTKDList* replyList = nullptr;          // owned with its nodes: the "SegOut" nodes
  ZTKDList* outputFields = nullptr;       // formatOut's result; the call's result on success
  char* outputPageName = nullptr;         // owned (malloc): output list name after its first "&"
                                          // (conversational requests only)

  // Temporary texts of the conversational steps (malloc'd); freed by the teardown.
  char* hostConvIDP1 = nullptr;  // first 8 bytes of the host's conversation ID
  char* hostConvIDP2 = nullptr;  // last 8 bytes
  char* fileConvID = nullptr;    // handed out by ZTKConvState::isInSync
  char* fileRUName = nullptr;    // handed out by ZTKConvState::isInSync
  std::vector<void*> temps;      // any further malloc'd block to free at teardown

  // The request's own objects, made and released by doTXR.
  ZTKUtil utilities;
  std::optional<ZTKError> requestError;
  std::optional<ZTKConverter> converter;  // ZTKTran::converter points here while it lives
  // With the installation cache on (ztkTranKeepInstallation): the converter opened by this
  // request and not kept (a failed open), or null; a kept converter is the cache's.
  std::unique_ptr<ZTKConverter> ownConverter;
  bool registryKept = false;  // `registry` is the cache's: never closed here
  std::optional<TXRClient> clientObject;
  char installDirText[259];  // written before installDir points at it
  char tracePathText[260];   // written before tracePath points at it

  // Keeps a malloc'd block until the teardown; returns it.
  void* keep(void* block) {
    if (!block) return block;
    try {
      temps.push_back(block);
    } catch (...) {
      std::free(block);
      throw;
    }
    return block;
  }
};

// The host connection settings of the installation: values of the registry key `key` (the
// key of BASE_DIR), each handed to `client` as the option of its name when present
// ("CONNECTTIMEOUT", "IOTIMEOUT", "TLS", "TLSCAFILE", "TLSSERVERNAME", "MAXREPLYSIZE").
// Missing values leave the client as it is (plain TCP, no time limits, replies up to
// 1 MiB).  A value that is not a usable REG_SZ text goes to the client empty, which
// refuses it (9907, 2005), so a broken setting fails the request instead of being
// dropped.  False when the client refused one; true for a null key.
bool ztkTranConnectionOptions(ztk::reg::Key* key, TXRClient* client, ZTKError* err);

// The reply list of the exchange: one "SegOut" node per output segment (a copy of its
// bytes) in a new list named with the reply's MOD name, stored at *replyList.  A segment
// of length 0 stops the walk with 1002, leaving the nodes made so far in *replyList; a
// reply without segments (or no container at all) gives 1002 with no list.  Logs
// "Formatting the output message" when the walk completes.  Returns err->error().
// Exported for the driver's own tests.
int ztkTranReplyList(ZTKSegments* outputSegments, ZTKDList** replyList, ZTKError* err);

#endif
