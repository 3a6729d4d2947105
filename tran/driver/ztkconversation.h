// The conversational steps of doTXR: the hooks it calls with its working set.
#ifndef ZTK_TRAN_ZTKCONVERSATION_H
#define ZTK_TRAN_ZTKCONVERSATION_H

#include "ztktran_work.h"

// The three conversation hooks.  ztkconversation.cpp implements them; doTXR calls them
// only for a conversational transaction (the format object's tranOptions set and
// nonConversational clear).  Each hook may read every member of the set; what it may change
// is listed with it.  Whatever a hook creates it stores in the set (state, the temporary
// texts, keep()), never frees what the set holds, and leaves to doTXR's teardown.

// First hook, right after "TRANTYPE" "CONVERSATION" was set on the client and before the
// input formatting: builds `state` from the hidden fields (taking their nodes out of
// `formValues`), checks it against its state file and sets the client's "CONVSTATE",
// "CONVID" (and on a mismatch "RUNAME").  May set: state, fileConvID, fileRUName, temps,
// formValues' nodes, client options.  Returns error->error(); not 0 ends the exchange.
int ztkConversationSetUp(ZTKTranWork& work);

// Second hook, after formatOut succeeded (outputFields and outputPageName are set) and
// the connection is closed: creates, rewrites or deletes the state file from the host's
// reply.  May set: state's contents, hostConvIDP1, hostConvIDP2, temps; may reset the
// error holder after a deletion at the end of a conversation.  Returns error->error();
// not 0 makes the request fail.
int ztkConversationPostProcess(ZTKTranWork& work);

// Third hook, in the final step of a conversational request that recorded no error:
// appends the six hidden-field nodes for the next page to `outputFields`.  May set:
// outputFields' nodes.  Cannot fail.
void ztkConversationHiddenFields(ZTKTranWork& work);

// On failure doTXR calls ZTKTran::killConversation (same file) with state, client,
// installDir and connected, before the teardown.

#endif
