// The working set of one ZTKTran::doTXR call and the hooks through which the
// conversational steps take part in it.  Internal to the library: not installed.
//
// doTXR creates every object below, hands the set to the hooks, and releases all of it
// in its teardown (the output field list only when it is not the result).  A hook that
// fails records its error in `error` and returns error->error(); doTXR then goes to its
// final step.
#ifndef ZTK_TRAN_ZTKTRAN_WORK_H
#define ZTK_TRAN_ZTKTRAN_WORK_H

#include <cstdlib>
#include <vector>

class ZTKTran;
class ZTKTranIn;
class ZTKPGFFormat;
class ZTKUtil;
class ZTKError;
class ZTKDList;
class ZTKConvState;
class TXRClient;
class ZTKSegments;

struct ZTKTranWork {
  ZTKTran* tran = nullptr;            // the driver (its request and converter)
  ZTKTranIn* request = nullptr;       // borrowed
  ZTKPGFFormat* format = nullptr;     // borrowed
  ZTKDList* formValues = nullptr;     // borrowed; the conversational set-up takes nodes out

  ZTKUtil* util = nullptr;            // owned
  char* installDir = nullptr;         // owned (malloc), ends with "/"; null when not found
  char* tracePath = nullptr;          // owned (malloc); null when no trace log is possible
  ZTKError* error = nullptr;          // owned; the request's error holder and trace log
  TXRClient* client = nullptr;        // owned
  ZTKConvState* state = nullptr;      // owned; made by the conversational set-up
  int connected = 0;                  // 1 while the client holds an open connection
  bool conversational = false;        // TRANTYPE "CONVERSATION" was set

  ZTKDList* inputList = nullptr;      // owned with its nodes: formatIn's result
  ZTKSegments* inputSegments = nullptr;   // owned with its segments
  ZTKSegments* outputSegments = nullptr;  // owned with its segments: receive's result
  ZTKDList* replyList = nullptr;      // owned with its nodes: the "SegOut" nodes
  ZTKDList* outputFields = nullptr;   // formatOut's result; the call's result on success
  char* outputPageName = nullptr;     // owned (malloc): output list name after its first "&"

  // Temporary texts of the conversational steps (malloc'd); freed by the teardown.
  char* hostConvIDP1 = nullptr;       // first 8 bytes of the host's conversation ID
  char* hostConvIDP2 = nullptr;       // last 8 bytes
  char* fileConvID = nullptr;         // handed out by ZTKConvState::isInSync
  char* fileRUName = nullptr;         // handed out by ZTKConvState::isInSync
  std::vector<void*> temps;           // any further malloc'd block to free at teardown

  // Keeps a malloc'd block until the teardown; returns it.
  void* keep(void* block) {
    if (block) temps.push_back(block);
    return block;
  }
};

// Conversational set-up, run right after "TRANTYPE" "CONVERSATION" was set on the client:
// builds `state` from the hidden fields, checks it against its state file and sets
// "CONVSTATE" and "CONVID".  Returns error->error().
int ztkConversationSetUp(ZTKTranWork& work);

// Conversational post-processing, run after formatOut succeeded: creates, rewrites or
// deletes the state file from the host's reply.  Returns error->error().
int ztkConversationPostProcess(ZTKTranWork& work);

// Appends the six hidden-field nodes for the next page to `outputFields`; run by the final
// step of a conversational transaction that recorded no error.
void ztkConversationHiddenFields(ZTKTranWork& work);

// The driver's error table: the text of one of its codes (1000..1011, 9000..9006, 9999),
// or null for a code it does not own (1006, and 1010 whose text comes from the host).
const char* ztkTranErrorText(int code);

// Records `code` with its table text in `err` (code 0 with no text for an unknown code).
void ztkTranAddErr(ZTKError* err, int code);

#endif
